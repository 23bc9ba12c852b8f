/*
 * Checks code_site_fingerprint, the 32-bit digest of the configured code sites. One test compares
 * it with a digest computed by a separate Python script from the same file, for a configuration
 * that fills many sections and for an empty one. Another takes pairs of configurations and states
 * whether their digests must agree, which fixes what counts: order, repeats, address segments,
 * defaults. The last calls the list-hashing step directly and repeats its arithmetic by hand. The
 * Python comparison is skipped when the script cannot run; the other two tests do not depend on
 * it.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/wait.h>

#include <cstdio>

#include "ws_test_util.h"

namespace fs = std::filesystem;

namespace {

// Every section of the digest non-empty; lists out of order, with repeats
// and with segment aliases. Keys before the first header belong to [recompiler].
const std::string kRich = R"(mod_function_entry_funcs = ["80040000", "80030000", "80040000"]
mod_instruction_sites = ["00021000", "80020000"]
hot_funcs = ["80070000"]
load_charge_batch = true
load_charge_batch_funcs = ["80060004", "80060000", "80060004"]
[[recompiler.patch]]
id = "b"
address = "A0025000"
expected = "24020001"
replacement = "24020002"
note = "second"
[[recompiler.patch]]
id = "a"
address = "80024000"
expected = "00000000"
replacement = "24030004"
[netplay]
local_viewport = "vertical_split"
local_viewport_renderer = "projection"
local_viewport_width_sites = ["80027000", "80026000"]
[widescreen]
sprite_tag_funcs = ["80031000", "80030000"]
sprite_anchor_addr = "800A0000"
[[widescreen.signed_x_bound]]
address = "A0020008"
expected = "3C08FFFF"
[[widescreen.signed_x_bound]]
address = "80020004"
expected = "2408FF60"
[widescreen.cull]
bias_sites = ["80020010", "80020000", "80020010"]
bias_lower_sites = ["80020014"]
range_sites = ["1"]
a1_sites = ["2"]
screen_x_sites = ["3"]
slti_sites = ["4"]
slti_lower_sites = ["5"]
bltz_sites = ["6"]
negsub_sites = ["7"]
vxrange_sites = ["8"]
depth_sites = ["9"]
plane_nx_sites = ["A"]
xclip_load_sites = ["B"]
nclip_keep_sites = ["C"]
nclip_exact_sites = ["D"]
branch_keep_sites = ["E"]
bgez_sites = ["F", "F"]
clip_edge_x_load_sites = ["80028000"]
screen_w_imms = ["200", "140"]
guard_pixels = 12
activation_guard_pixels = 3
auto_screen_x = true
[[widescreen.cull.masked_reject]]
address = "A0029000"
expected = "14800003"
reject_mask = "FF"
[[widescreen.cull.masked_reject]]
address = "80028FFC"
expected = "14A00001"
reject_mask = "1"
[[widescreen.cull.keep]]
address = "8002A004"
expected = "0085102B"
result = 1
[[widescreen.cull.keep]]
address = "8002A000"
expected = "2882000A"
result = 0
[[widescreen.cull.scale]]
address = "8002B000"
expected = "0085102A"
operand = "rt"
half_extent = 160
[[widescreen.cull.angle]]
address = "8002C004"
expected = "24080010"
[[widescreen.cull.angle]]
address = "8002C000"
expected = "200803FF"
[widescreen.cull.aspect_cone]
forward_addr = "80100000"
object_type_offset = 12
object_reg = 16
x_reg = 8
z_reg = 9
y_reg = 10
hysteresis_pixels = 4
queue_reserve = 2
queue_count_addrs = ["80100010", "80100012", "80100014"]
queue_capacities = [4, 8, 16]
queue_type_masks = ["3", "4", "8"]
[[widescreen.cull.aspect_cone.sites]]
address = "8002D004"
expected = "0085102A"
cosine_threshold = 900
y_reg = 11
[[widescreen.cull.aspect_cone.sites]]
address = "8002D000"
expected = "28A202BC"
queue_guard = false
[widescreen.bg2d]
init_func = "80041000"
[widescreen.backdrop]
x_sites = ["80050008", "80050004"]
unsquash_funcs = ["80051000"]
[widescreen.dome]
call_sites = ["80052000"]
)";

// The digest of the file as the independent script computes it; "" when
// python3 with tomllib is not there.
std::string reference(const fs::path& file) {
  // The script's error output is merged into its normal output, so a failure can be shown in the
  // test message. The single quotes keep paths with spaces in one piece.
  const std::string cmd =
      fmt::format("python3 '{}/tests/config/fingerprint_reference.py' '{}' 2>&1", TW_SOURCE_DIR, file.string());
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return "";
  std::string out;
  // A line longer than the buffer arrives in several pieces, which the loop joins again.
  char buf[256];
  while (fgets(buf, sizeof buf, pipe)) out += buf;
  // pclose returns a wait status, not an exit code, so it has to be taken apart with the W macros.
  const int status = pclose(pipe);
  // 127 is the shell's code for a command it cannot find; 77 is likewise taken as "cannot run
  // here". Both, and a script ended by a signal, give "" and lead to a skip. Other non-zero codes
  // fail the test below.
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 77 || WEXITSTATUS(status) == 127) return "";
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Takes the text through the whole loader, so a pair of cases is compared after parsing and
// defaults and not as raw text.
uint32_t fingerprint(const std::string& text) { return load_ws_ok(text).code_site_fingerprint(); }

}  // namespace

// In kRich the short cull lists hold different addresses, 1 to F, so a digest that mixed up two of
// them or left one out would not match the script. The empty text covers what the defaults
// contribute.
TEST(Fingerprint, EqualsTheIndependentScript) {
  Project p;
  for (const std::string& text : {kRich, std::string()}) {
    const fs::path file = p.toml(kWsHead + text);
    GameConfig c;
    // Loading is checked before the script is tried, so a configuration that no longer loads fails
    // even where Python is missing.
    ASSERT_EQ(load_game(file, &c), "");
    const std::string want = reference(file);
    if (want.empty()) GTEST_SKIP() << "python3 with tomllib is needed for the reference digest";
    EXPECT_EQ(fmt::format("{:08X}", c.code_site_fingerprint()), want) << (text.empty() ? "empty" : "rich");
  }
}

TEST(Fingerprint, SameAndDifferentConfigurations) {
  const std::string cull = "[widescreen.cull]\n";
  // Left without an address so that a case can append its own; the appended keys still belong to
  // the table opened here. The masked_reject and signed_x_bound pieces work the same way.
  const std::string patch = "[[recompiler.patch]]\nid = \"p\"\nexpected = \"0\"\nreplacement = \"24020001\"\n";
  const std::string keep_a = "[[widescreen.cull.keep]]\naddress = \"8002A000\"\nexpected = \"2882000A\"\nresult = 0\n";
  const std::string keep_b = "[[widescreen.cull.keep]]\naddress = \"8002A004\"\nexpected = \"0085102B\"\nresult = 1\n";
  const std::string mr = "[[widescreen.cull.masked_reject]]\nexpected = \"14800003\"\nreject_mask = \"1\"\n";
  const std::string sxb = "[[widescreen.signed_x_bound]]\nexpected = \"3C08FFFF\"\n";
  struct Case {
    std::string a, b;
    bool same;
  };
  // Cull site lists are sorted and lose repeats, but load_charge_batch_funcs is only sorted: a
  // second 80060000 changes the digest. Segment bits are ignored for patches and masked_reject
  // (80024000 equals 00024000) but count in bias_sites and signed_x_bound. clip_edge_width matters
  // only together with clip_edge_x_load_sites: 320 equals leaving it out, 321 does not, and 5
  // without sites changes nothing. Writing screen_h_imms as F1 and E0 equals omitting it, while E0
  // alone differs. A patch's note and the sprite anchor address have no influence.
  const Case cases[] = {
      {cull + "bias_sites = [\"80020000\", \"80020010\"]\n",
       cull + "bias_sites = [\"80020010\", \"80020000\", \"80020010\"]\n", true},
      {cull + "bias_sites = [\"80020000\"]\n", cull + "bias_sites = [\"00020000\"]\n", false},  // as written
      {cull + "bias_lower_sites = []\n", "", true},
      {cull + "bias_sites = []\n", "", true},
      {cull + "bgez_sites = [\"1\", \"1\"]\n", cull + "bgez_sites = [\"1\"]\n", true},
      {"load_charge_batch_funcs = [\"80060000\", \"80060000\"]\n", "load_charge_batch_funcs = [\"80060000\"]\n", false},
      {"load_charge_batch_funcs = [\"80060004\", \"80060000\"]\n",
       "load_charge_batch_funcs = [\"80060000\", \"80060004\"]\n", true},
      {cull + "clip_edge_x_load_sites = [\"80028000\"]\n",
       cull + "clip_edge_x_load_sites = [\"80028000\"]\nclip_edge_width = 320\n", true},
      {cull + "clip_edge_x_load_sites = [\"80028000\"]\n",
       cull + "clip_edge_x_load_sites = [\"80028000\"]\nclip_edge_width = 321\n", false},
      {cull + "clip_edge_x_load_sites = [\"80028000\"]\nscreen_w_imms = []\n",
       cull + "clip_edge_x_load_sites = [\"80028000\"]\nclip_edge_width = 320\nscreen_w_imms = []\n", true},
      {cull + "clip_edge_width = 5\n", "", true},
      {patch + "address = \"80024000\"\nnote = \"one\"\n", patch + "address = \"00024000\"\nnote = \"two\"\n", true},
      {patch + "address = \"80024000\"\n", patch + "address = \"80024004\"\n", false},
      {mr + "address = \"A0029000\"\n", mr + "address = \"80029000\"\n", true},
      {sxb + "address = \"A0020008\"\n", sxb + "address = \"80020008\"\n", false},
      {keep_a + keep_b, keep_b + keep_a, true},
      {keep_a, keep_b, false},
      {"[widescreen.dome]\ncall_sites = [\"80052000\"]\n", "", true},
      {"hot_funcs = [\"80070000\"]\n", "", true},
      {"[data_shards]\nfuncs = [\"80070000\"]\n", "", true},
      {cull + "guard_pixels = 1\n", "", false},
      {cull + "auto_backdrop = true\n", "", false},
      {"[widescreen.bg2d]\ninit_func = \"80041000\"\n", "", false},
      {"[widescreen.bg2d]\nring_cols = 8\n", "", true},
      {"[widescreen]\nsprite_tag_funcs = [\"80030000\"]\nsprite_anchor_addr = \"800A0000\"\n",
       "[widescreen]\nsprite_tag_funcs = [\"80030000\"]\nsprite_anchor_addr = \"800B0000\"\n", true},
      {"[widescreen]\nnative_wide = false\n", "", true},
      {"mod_function_entry_funcs = [\"80030000\"]\n", "", false},
      {"mod_instruction_sites = []\n", "", true},
      {cull + "screen_h_imms = [\"F1\", \"E0\"]\n", "", true},
      {cull + "screen_h_imms = [\"E0\"]\n", "", false},
  };
  for (const Case& c : cases) {
    if (c.same) {
      EXPECT_EQ(fingerprint(c.a), fingerprint(c.b)) << c.a << "---\n" << c.b;
    } else {
      // The digest has 32 bits, so unequal settings could in principle collide; these pairs are
      // fixed and must come out different.
      EXPECT_NE(fingerprint(c.a), fingerprint(c.b)) << c.a << "---\n" << c.b;
    }
  }
}

// config_hash_site_list updates the running hash in place, so the three hashes start from the same
// value to be comparable. The list 3, 1, 3, 2 must act as 1, 2, 3.
TEST(Fingerprint, SiteListIsSortedAndFreedOfRepeats) {
  uint32_t a = 0x8FA669A6u, b = 0x8FA669A6u, empty = 0x8FA669A6u;
  config_hash_site_list(a, "x", {3, 1, 3, 2});
  config_hash_site_list(b, "x", {1, 2, 3});
  config_hash_site_list(empty, "x", {});
  EXPECT_EQ(a, b);
  // "x", zero byte, then the count 0 as four bytes, by hand.
  uint32_t h = 0x8FA669A6u;
  // An empty list still adds its name, a terminator and a zero count, so it is not the same as
  // skipping the list. Each step is XOR first, then multiply, wrapping at 32 bits. The first turns
  // 0x8FA669A6 into 0x8FA669DE before multiplying; the five zero bytes change nothing in the XOR
  // but still multiply, so their number matters.
  for (uint8_t byte : {uint8_t('x'), uint8_t(0), uint8_t(0), uint8_t(0), uint8_t(0), uint8_t(0)}) {
    h = (h ^ byte) * 16777619u;
  }
  EXPECT_EQ(empty, h);
}
