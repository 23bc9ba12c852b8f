// The entrycalls guest program (guest/entrycalls) run through the BIOS
// dispatch loop, the dispatcher, the interpreter and the real bus. Its
// functions are reached by JAL and JALR only, never through a kernel
// vector, and the program is entered by a JR from a loader stub in low RAM.
// With the watchers armed every interpreted call is a function entry: the
// function trace records the calls with their arguments, the text routine
// draws the translation, a mod entry hook replaces a function, the mod plan
// is applied when the game's entry is reached, and a draw-distance clamp
// fires at its site inside the game's text but not at the same code outside
// it. With nothing armed the calls run straight through and nothing is
// reported.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "core/bios_hooks.h"
#include "core/cpu_run.h"
#include "core/dispatch.h"
#include "core/dispatch_miss.h"
#include "core/draw_clamp.h"
#include "core/icache.h"
#include "core/mixed_call.h"
#include "mods/mod_hooks.h"
#include "mods/mod_launch.h"
#include "mods/mod_registry.h"
#include "mods/mod_runtime_state.h"
#include "mods/mod_translate.h"
#include "psx_runtime.h"
#include "support/guest_harness.h"
#include "support/temp_dir.h"

using namespace TarnwheelV4;

namespace {

constexpr uint32_t kLoader = 0x80001000u;     // lui/ori t0 = entry ; jr t0 ; nop
constexpr uint32_t kHookMagic = 0x484F4F4Bu;  // main's argument: the host hooks kHostFn
constexpr uint32_t kHostFn = 0x8F000000u;
constexpr uint32_t kOutside = 0x80180000u;    // where the program copies its clamp probe
constexpr uint32_t kClampMarker = 0x34007777u;  // ori zero,zero,0x7777: the word before the site
constexpr uint32_t kClampWord = 0x00801021u;    // addu v0,a0,zero
constexpr uint32_t kPlanMarker = 0x504C414Eu;

std::string exe_path() { return std::string(TW_BINARY_DIR) + "/guest/entrycalls/entrycalls.exe"; }

// The address of the word after the first `marker` in the program's text.
uint32_t after_marker(const std::vector<uint8_t>& exe, const tw_test::PsxExeHeader& h, uint32_t marker) {
  for (uint32_t off = 0; off + 8 <= h.t_size; off += 4) {
    uint32_t w;
    std::memcpy(&w, &exe[2048 + off], 4);
    if (w == marker) return h.t_addr + off + 4;
  }
  return 0;
}

// "key value" lines of the program's output (the last of each key).
std::map<std::string, std::string> lines_of(const std::string& out) {
  std::map<std::string, std::string> m;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const size_t sp = line.rfind(' ');
    if (sp != std::string::npos) m[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return m;
}

uint32_t hex_of(const std::string& s) { return static_cast<uint32_t>(std::stoul(s, nullptr, 16)); }

void host_fn(PsxCpuContext* ctx, uint32_t) { ctx->gpr[2] = ctx->gpr[4] * 2; }

class EntryCallsGuest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::ifstream(exe_path())) GTEST_SKIP() << "guest programs not built (TW_BUILD_GUEST off): " << exe_path();
    exe_ = tw_test::read_file(exe_path());
    ASSERT_TRUE(tw_test::parse_psx_exe(exe_, &header_));
    ASSERT_TRUE(tw_test::power_on_bus());
    ASSERT_TRUE(run_.load(exe_path(), &entry_));
    run_.install_tty_stub();
    psx_bus_attach_context(&run_.ctx);
    psx_dispatch_init();
    psx_icache_init();
    psx_interp_mixed_reset();
    psx_dispatch_entry_reset();
    psx_dispatch_set_game_text(header_.t_addr, header_.t_addr + header_.t_size);
    const uint32_t loader[] = {0x3C080000u | (entry_ >> 16), 0x35080000u | (entry_ & 0xFFFFu), 0x01000008u, 0};
    for (uint32_t i = 0; i < 4; ++i) psx_bus_host_write32(kLoader + 4 * i, loader[i]);
    clamp_site_ = after_marker(exe_, header_, kClampMarker);
    plan_word_ = after_marker(exe_, header_, kPlanMarker);
    ASSERT_NE(clamp_site_, 0u);
    ASSERT_NE(plan_word_, 0u);
  }
  void TearDown() override {
    psx_interp_drawdist_set_sites(nullptr, 0);
    psx_interp_drawdist_enable(0);
    psx_dispatch_set_game_text(0, 0);
    psx_dispatch_entry_reset();
    xlate_init(nullptr, nullptr);
    mod_hooks_reset();
    mod_registry_clear();
    ModRuntimeState& s = mod_runtime_state();
    s.catalog_open = false;
    s.active_plan = ModPlan{};
    s.entry_applied = false;
    psx_dispatch_entry_watch_refresh();
    psx_bus_set_sr_ptr(nullptr);
  }

  // Runs the program from the loader with main's argument `flags`; the
  // output's lines.
  std::map<std::string, std::string> run(uint32_t flags) {
    run_.ctx.gpr[4] = flags;
    psx_bios_dispatch(&run_.ctx, kLoader);  // returns when the program jumps to 0
    TW_EXPECT_GUEST_PASSED(run_.output());
    return lines_of(run_.output());
  }

  // The trace records of the function at `fn`.
  static std::vector<PsxFnTraceRecord> traced(uint32_t fn) {
    std::vector<PsxFnTraceRecord> out;
    for (uint64_t s = 0; s < psx_dispatch_fntrace_count(); ++s) {
      PsxFnTraceRecord r{};
      if (psx_dispatch_fntrace_get(s, &r) && r.target == fn) out.push_back(r);
    }
    return out;
  }

  std::vector<uint8_t> exe_;
  tw_test::PsxExeHeader header_;
  tw_test::GuestRun run_;
  uint32_t entry_ = 0, clamp_site_ = 0, plan_word_ = 0;
};

TEST_F(EntryCallsGuest, InterpretedCallsDriveEveryEntryWatcher) {
  // Function trace over every function.
  psx_dispatch_fntrace_arm(0xFFFFFFFFu);
  // A translation of the greeting.
  tw_test::TempDir dir("tw-entry-calls-");
  dir.write("translations/game.toml", "[[entry]]\nsrc_hex = \"82b182f182c982bf82cd\"\nen = \"HELLO\"\n");
  unsetenv("PSX_LANG");
  xlate_init(dir.path().string().c_str(), "en");
  ASSERT_TRUE(xlate_apply_enabled());
  // A mod feature with an entry hook, and a plan that writes the program's
  // plan word at the game's entry.
  ASSERT_TRUE(mod_registry_add_entry_hook("test.entry", kHostFn, host_fn));
  ModRuntimeState& s = mod_runtime_state();
  s.catalog_open = true;
  s.entry_address = entry_ & 0x1FFFFFFFu;
  s.entry_applied = s.entry_rejected = s.own_view = false;
  s.active_plan = ModPlan{};
  s.active_plan.ok = true;
  s.active_plan.fingerprint = "entry-calls";
  ModActiveFeature f;
  f.id = "test.entry";
  f.package = "pkg-test";
  f.feature = "main";
  s.active_plan.active_features = {f};
  ModPlanWrite w;
  w.target = ModWriteTarget::main_exe;
  w.address = plan_word_;
  w.expected = {0, 0, 0, 0};
  w.replacement = {0x78, 0x56, 0x34, 0x12};
  s.active_plan.writes = {w};
  mod_runtime_activate();
  // Clamp sites at the probe in the text and at its copy outside.
  const PsxDrawDistSite sites[] = {{clamp_site_, kClampWord, 4, 5}, {kOutside + 4, kClampWord, 4, 5}};
  ASSERT_EQ(psx_interp_drawdist_set_sites(sites, 2), 2u);
  psx_interp_drawdist_enable(1);

  testing::internal::CaptureStdout();
  const auto out = run(kHookMagic);
  testing::internal::GetCapturedStdout();

  EXPECT_EQ(out.at("sum"), "46");
  // The text routine, called by JAL, received the translation ("HELLO" in
  // full-width Shift-JIS); the game's own string stays as it was.
  EXPECT_EQ(out.at("drawn"), "82678264826b826b826e");
  EXPECT_EQ(out.at("clamp in"), "5") << "the site inside the game's text clamps a0 to 5";
  EXPECT_EQ(out.at("clamp out"), "60") << "the same code outside the text is left alone";
  EXPECT_EQ(out.at("plan"), "12345678") << "the plan was applied when the loader's JR reached the entry";
  EXPECT_EQ(out.at("host fn"), "42") << "the entry hook replaced the function at 0x8F000000";

  // The trace holds the calls with their arguments and return addresses.
  struct Expect {
    const char* name;
    uint32_t a0, a1;
    size_t calls;
  } const fns[] = {{"fn add3", 1, 2, 1}, {"fn twice", 20, 0, 1}, {"fn clamp_probe", 60, 0, 1}};
  for (const Expect& e : fns) {
    SCOPED_TRACE(e.name);
    const std::vector<PsxFnTraceRecord> r = traced(hex_of(out.at(e.name)));
    ASSERT_EQ(r.size(), e.calls);
    EXPECT_EQ(r[0].a0, e.a0);
    if (e.a1) {
      EXPECT_EQ(r[0].a1, e.a1);
    }
    EXPECT_GE(r[0].ra, header_.t_addr);
    EXPECT_LT(r[0].ra, header_.t_addr + header_.t_size);
  }
  const std::vector<PsxFnTraceRecord> text = traced(hex_of(out.at("fn draw_text")));
  ASSERT_EQ(text.size(), 1u);
  EXPECT_LT(text[0].a0, text[0].sp + 0x1000) << "a0 points at the translated copy below the stack pointer";
  EXPECT_EQ(traced(entry_).size(), 1u) << "the JR into the program";
  EXPECT_EQ(traced(kHostFn).size(), 1u);
  // The outside copy's call is a function entry too.
  EXPECT_EQ(traced(kOutside).size(), 1u);
  EXPECT_GT(psx_interp_mixed_counters().entries, 6u);
}

TEST_F(EntryCallsGuest, WithNothingWatchingNoCallIsReported) {
  psx_dispatch_entry_watch_refresh();
  ASSERT_EQ(psx_dispatch_entry_watch, 0);
  const auto out = run(0);
  EXPECT_EQ(out.at("sum"), "46");
  EXPECT_EQ(out.at("drawn"), "82b182f182c982bf82cd");
  EXPECT_EQ(out.at("clamp in"), "60");
  EXPECT_EQ(out.at("clamp out"), "60");
  EXPECT_EQ(out.at("plan"), "0");
  EXPECT_EQ(out.count("host fn"), 0u);
  EXPECT_EQ(psx_interp_mixed_counters().entries, 0u);
  EXPECT_EQ(psx_dispatch_fntrace_count(), 0u);
}

}  // namespace
