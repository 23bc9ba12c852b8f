// In-game text translation over a translations folder written per test and
// a RAM buffer and VRAM of the test's own: loading and its summary line,
// the text-call write-back below the stack, the fixed RAM patches, the VRAM
// patches, the capture and the "xlate" report read back as JSON.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mods/mod_runtime.h"
#include "mods/mod_translate.h"
#include "psx_runtime.h"
#include "support/temp_dir.h"

using namespace TarnwheelV4;
using Bytes = std::vector<uint8_t>;

namespace {

// ---- The machine around the translation ---------------------------------------------

std::vector<uint8_t> g_ram(0x800000);
// VRAM as rows of 1024 sixteen-bit pixels, so pixel (x, y) sits at index y * 1024 + x throughout
// these tests.
std::vector<uint16_t> g_vram(1024 * 512);
// One write that the translation announced through the third memory link. The bytes are copied at
// that moment, so a later change to RAM does not alter what a test compares.
struct Report {
  uint32_t addr;
  Bytes bytes;
};
std::vector<Report> g_reports;
uint32_t g_frame = 0;

// The links are captureless lambdas over the globals above: RAM base, address mask, write report
// and frame number. The reports pile up in g_reports in the order they arrive, which lets tests
// check both their count and their sequence.
const XlateMemoryLinks kMemory = {
    [] { return g_ram.data(); }, [] { return 0x1FFFFFu; },
    [](uint32_t addr, const uint8_t* b, uint32_t n) { g_reports.push_back({addr, Bytes(b, b + n)}); },
    [] { return g_frame; }};
const XlateVramLinks kVram = {[](int32_t x, int32_t y) { return g_vram[size_t(y) * 1024 + x]; },
                              [](int32_t x, int32_t y, uint16_t v) { g_vram[size_t(y) * 1024 + x] = v; }};

// Folds a guest address into the buffer with the same mask that kMemory hands out, so 0x80050001
// becomes offset 0x50001.
uint8_t* ram(uint32_t addr) { return &g_ram[addr & 0x1FFFFF]; }
// Adds no terminator. A test that puts bare text such as kHello relies on the zeroed RAM behind it
// to end the string.
void put(uint32_t addr, const Bytes& b) { std::memcpy(ram(addr), b.data(), b.size()); }
Bytes get(uint32_t addr, size_t n) { return Bytes(ram(addr), ram(addr) + n); }

// Lower-case digits, two per byte, in the form of the report's "hex" field; comparing through it
// also makes a failed byte comparison readable.
std::string hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

// Runs a debug sub-command and parses its answer. The 1 MiB buffer leaves room for the whole
// report, since a text cut short would no longer parse as JSON.
nlohmann::json command(const char* sub) {
  std::vector<char> buf(1 << 20);
  const int n = xlate_debug_command(sub, buf.data(), static_cast<int>(buf.size()));
  EXPECT_GT(n, 0);
  return nlohmann::json::parse(std::string(buf.data(), size_t(n)));
}

// One translations folder per test; the files are written before loading.
class Translate : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both variables influence a load, so values from the shell that started the tests must not
    // reach it.
    unsetenv("PSX_LANG");
    unsetenv("PSX_XLATE_CAPTURE");
    // Zeroed RAM does two jobs: it removes strings left by the previous test, and it supplies the
    // zero byte before and after each string a test puts down.
    std::fill(g_ram.begin(), g_ram.end(), 0);
    std::fill(g_vram.begin(), g_vram.end(), 0);
    g_reports.clear();
    xlate_attach_memory(&kMemory);
    xlate_attach_vram(&kVram);
  }
  void TearDown() override {
    // Leave nothing applied or captured for the next test of this process.
    unsetenv("PSX_LANG");
    // Capture has to be set to 0 before the load below and removed after it; in the other order
    // the load would run without the explicit "off".
    setenv("PSX_XLATE_CAPTURE", "0", 1);
    // empty_ gets no translations folder, so this load finds no records and, as
    // EmptyOrMissingFolder checks for a removed folder, prints nothing.
    xlate_init(empty_.path().string().c_str(), "en");
    unsetenv("PSX_XLATE_CAPTURE");
  }

  // The name may contain a folder, as "sub/deep.toml" does. Writing a file has no effect on the
  // tables until the next load or reload.
  void file(const std::string& name, const std::string& text) { dir_.write("translations/" + name, text); }
  // Loads the folder; returns the summary line.
  std::string load(const char* language = "en") {
    // The summary goes to stderr, so capturing starts before the load and the captured text is
    // exactly what this load printed.
    testing::internal::CaptureStderr();
    xlate_init(dir_.path().string().c_str(), language);
    return testing::internal::GetCapturedStderr();
  }
  std::string root() const { return (dir_.path() / "translations").string(); }

  // A function entry with the given argument registers and stack pointer.
  PsxCpuContext call(uint32_t a0, uint32_t sp = 0x801FFF00u, uint32_t a1 = 0) {
    // Registers 4 and 5 are the first two arguments, 29 the stack pointer and 31 the return
    // address. The rest stay zero, so no other argument points at text. The context is returned
    // after the hook has run, and a changed gpr[4] or gpr[5] shows which argument was redirected.
    PsxCpuContext ctx{};
    ctx.gpr[4] = a0;
    ctx.gpr[5] = a1;
    ctx.gpr[29] = sp;
    ctx.gpr[31] = 0x80012345u;
    xlate_on_text_call(&ctx, 0x80011000u);
    return ctx;
  }
  // Enough entries that one of them runs the periodic patches.
  void periodic() {
    // With zero in each argument register the calls offer no string to translate, so a change in
    // RAM afterwards comes from the patches.
    PsxCpuContext ctx{};
    for (int i = 0; i < 512; ++i) xlate_on_text_call(&ctx, 0x80010000u);
  }

  // dir_ holds the files of the running test, while empty_ stays unused until TearDown loads from
  // it.
  tw_test::TempDir dir_{"tw-xlate-"};
  tw_test::TempDir empty_{"tw-xlate-none-"};
};

// "こんにちは" in Shift-JIS, nul-terminated in the game's data.
const Bytes kHello = {0x82, 0xB1, 0x82, 0xF1, 0x82, 0xC9, 0x82, 0xBF, 0x82, 0xCD};
// Deliberately not a multiple of 8, so that the rounding in kScratch matters.
constexpr uint32_t kSp = 0x801FFF04u;
// Where the hook is expected to put its copy: the stack pointer rounded down to 8, less 0x900. For
// kSp that is 0x801FFF00 - 0x900 = 0x801FF600. The default stack pointer of call() leads to the
// same address.
constexpr uint32_t kScratch = (kSp & ~7u) - 0x900u;

// ---- Loading ------------------------------------------------------------------------

TEST_F(Translate, LoaderKeepsValidRecordsAndPrintsTheSummary) {
  // Five entries survive: "Bonjour", "only english", the AB one, "first" and "second". The label
  // with width 3 is dropped. Of the VRAM patches only the last is kept: the first has 5 source
  // pixels for a 3 x 2 area, and the second has 2 pixels for 30 x 1 and would run past column
  // 1024. The last has English pixels alone and still counts under French.
  file("a.toml", R"(
[[entry]]
src_hex = "82b182f182c982bf82cd"
fr = "Bonjour"
en = "Hello"
[[entry]]
src_hex = "83418341"
en = "only english"
[[entry]]
src_hex = "8342"
fr = ""
en = "dropped: empty own text"
[[entry]]
src_hex = "83 43"
en = "dropped: space in hex"
[[entry]]
src_hex = "41424"
en = "one byte: AB from 41424"
[[entry]]
src_hex = "83448344"
fr = "first"
[[entry]]
src_hex = "83448344"
fr = "second"
ram_addr = 0x80030000
[[glyph_label]]
addr = 0x80031000
src_hex = "82a082a2"
fr = "OK"
width = 3
[[glyph_label]]
addr = 0x80031100
src_hex = "82a082a2"
fr = "OK"
[[vram_patch]]
src_hex = "01000200030004000500"
fr_hex = "010002000300040005000600"
x = 0
y = 0
w = 3
h = 2
[[vram_patch]]
src_hex = "01000200"
en_hex = "03000400"
x = 1000
y = 0
w = 30
h = 1
[[vram_patch]]
src_hex = "0100020003000400"
en_hex = "0500060007000800"
x = 16
y = 8
w = 2
h = 2
[[msg_sep]]
addr = 0x80032000
[[msg_sep]]
addr = 0
)");
  // Neither this file nor the next three add a record or count in "from 1 file(s)": a syntax
  // error, an "entry" that is not a list of tables, a wrong extension and a file in a subfolder.
  file("broken.toml", "[[entry]\nsrc_hex = \"4142\"\n");
  file("shape.toml", "entry = [1, 2]\n");
  file("notes.txt", "[[entry]]\nsrc_hex = \"41424344\"\nen = \"x\"\n");
  file("sub/deep.toml", "[[entry]]\nsrc_hex = \"41424344\"\nen = \"x\"\n");

  const std::string line = load("fr");
  EXPECT_EQ(line, "[xlate] loaded 5 entries + 1 glyph-labels + 1 vram-patches + 1 msg-inplace from 1 file(s) in " +
                      root() + " (lang=fr apply=on)\n");
  const nlohmann::json s = command("stats");
  EXPECT_EQ(s["lang"], "fr");
  EXPECT_EQ(s["apply"], true);
  EXPECT_EQ(s["table_entries"], 4);  // the repeated source counts once
  EXPECT_EQ(s["glyph_labels"], 1);
  EXPECT_EQ(s["glyph_pending"], 1);
  EXPECT_EQ(s["vram_patches"], 1);
  EXPECT_EQ(s["msg_inplace"], 1);
  EXPECT_EQ(s["msg_inplace_pending"], 1);
  const nlohmann::json g = command("glyph");
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0]["addr"], "80031100");
  // The label names no width; the reported 4 equals the length of its source, 82 A0 82 A2.
  EXPECT_EQ(g[0]["width"], 4);

  // The later record of a source wins; a record without French text falls
  // back to its English one.
  put(0x80040001u, {0x83, 0x44, 0x83, 0x44, 0});
  // A translated argument comes back pointing at the copy. "second" is six letters, hence twelve
  // bytes of full-width codes, and the comparison below also takes in the closing zero.
  EXPECT_EQ(call(0x80040001u, kSp).gpr[4], kScratch);
  const std::string second = "\x82\x93\x82\x85\x82\x83\x82\x8f\x82\x8e\x82\x84";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ram(kScratch)), second.size() + 1), second + '\0');
  put(0x80040101u, {0x83, 0x41, 0x83, 0x41, 0});
  EXPECT_EQ(call(0x80040101u, kSp).gpr[4], kScratch);
  EXPECT_EQ(get(kScratch, 4), (Bytes{0x82, 0x8F, 0x82, 0x8E}));  // "on..."
}

TEST_F(Translate, NativeLanguagesLoadEntriesOnlyAndNeverApply) {
  file("a.toml", R"(
[[entry]]
src_hex = "82b182f182c982bf82cd"
en = "Hello"
[[glyph_label]]
addr = 0x80031000
src_hex = "82a0"
en = "A"
[[msg_sep]]
addr = 0x80032000
)");
  // The entry is still counted under "jp", but the label and the separator are not, and apply is
  // off, so the text call further down leaves a0 on the game's string.
  EXPECT_EQ(load("jp"), "[xlate] loaded 1 entries + 0 glyph-labels + 0 vram-patches + 0 msg-inplace from 1 file(s) in " +
                            root() + " (lang=jp apply=off)\n");
  EXPECT_FALSE(xlate_apply_enabled());
  put(0x80040001u, kHello);
  EXPECT_EQ(call(0x80040001u, kSp).gpr[4], 0x80040001u);

  // An empty language is native too and reloads.
  ASSERT_NE(load("en").find("apply=on"), std::string::npos);
  testing::internal::CaptureStderr();
  xlate_set_language("");
  const std::string line = testing::internal::GetCapturedStderr();
  EXPECT_NE(line.find("(lang= apply=off)"), std::string::npos) << line;
  EXPECT_FALSE(xlate_apply_enabled());
}

TEST_F(Translate, LanguageFromTheEnvironmentWins) {
  file("a.toml", "[[entry]]\nsrc_hex = \"82b182f182c982bf82cd\"\nde = \"Hallo\"\nen = \"Hello\"\n");
  // Stays set through the later xlate_set_language("fr") as well, which is why that call changes
  // nothing; TearDown removes it.
  setenv("PSX_LANG", "de", 1);
  EXPECT_NE(load("fr").find("(lang=de apply=on)"), std::string::npos);
  testing::internal::CaptureStderr();
  xlate_set_language("fr");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // no reload
  EXPECT_EQ(xlate_language(), "de");
}

TEST_F(Translate, EmptyOrMissingFolder) {
  // A folder that exists without a TOML file still gives a summary line, with zeros, and apply
  // stays off although English is not a native language. Once the folder is gone, not even the
  // line appears.
  std::filesystem::create_directories(root());
  file("readme.md", "no translations here");
  EXPECT_EQ(load(), "[xlate] loaded 0 entries + 0 glyph-labels + 0 vram-patches + 0 msg-inplace from 0 file(s) in " +
                        root() + " (lang=en apply=off)\n");
  EXPECT_FALSE(xlate_apply_enabled());
  std::filesystem::remove_all(root());
  EXPECT_EQ(load(), "");  // silent
  EXPECT_FALSE(xlate_apply_enabled());
}

TEST(TranslateValues, HexPixelsKeysAndFullWidthCodes) {
  EXPECT_EQ(xlate_parse_hex("0aFf"), (Bytes{0x0A, 0xFF}));
  // A lone last digit is dropped, so "abc" gives AB and "a" gives nothing. A character that is not
  // a hex digit, be it the x of "0x41" or a space, empties the whole result.
  EXPECT_EQ(xlate_parse_hex("abc"), (Bytes{0xAB}));
  EXPECT_TRUE(xlate_parse_hex("a").empty());
  EXPECT_TRUE(xlate_parse_hex("0x41").empty());
  EXPECT_TRUE(xlate_parse_hex("41 42").empty());
  // Pixels are read low byte first: "3412" is 0x1234. Three bytes make no whole number of pixels,
  // and the list comes back empty instead of losing the odd byte.
  EXPECT_EQ(xlate_parse_u16_list("3412cdab"), (std::vector<uint16_t>{0x1234, 0xABCD}));
  EXPECT_TRUE(xlate_parse_u16_list("341256").empty());
  // FNV-1a with this system's basis.
  EXPECT_EQ(xlate_key(nullptr, 0), 0x14650FB0739D0383ull);
  const uint8_t a = 'a';
  // One FNV-1a step: XOR the byte in, then multiply by the 64-bit prime, wrapping at 64 bits. The
  // empty input above leaves the bare basis.
  EXPECT_EQ(xlate_key(&a, 1), (0x14650FB0739D0383ull ^ 'a') * 0x100000001B3ull);
  // Both ends of each run are checked, since digits and letters are consecutive codes: 0x824F + 9
  // = 0x8258 and 0x8260 + 25 = 0x8279. Characters without a code of their own here, such as '#',
  // '~' and tab, turn into the full-width space 0x8140.
  const std::pair<uint32_t, uint16_t> codes[] = {{'0', 0x824F}, {'9', 0x8258}, {'A', 0x8260}, {'Z', 0x8279},
                                                 {'a', 0x8281}, {'z', 0x829A}, {'!', 0x8149}, {'"', 0x8168},
                                                 {'?', 0x8148}, {'@', 0x8197}, {'_', 0x8151}, {' ', 0x8140},
                                                 {'#', 0x8140}, {'~', 0x8140}, {'\t', 0x8140}};
  for (const auto& [c, code] : codes) EXPECT_EQ(xlate_ascii_to_sjis(c), code) << c;
}

// ---- The text call ------------------------------------------------------------------

TEST_F(Translate, TextCallWritesTheCopyBelowTheStack) {
  file("a.toml", R"(
[[entry]]
src_hex = "82b182f182c982bf82cd"
en = "Hi!"
[[entry]]
src_hex = "82a082a282a4"
en = "A\nB"
[[entry]]
src_hex = "82a682a882a9"
en = "A\nB\rC\fD"
[[entry]]
src_hex = "82aa82ab82ac"
en = "caf\u00e9 \uff21\u3000"
[[entry]]
src_hex = "82ad82ae82af"
en = "X"
term = "none"
[[entry]]
src_hex = "82b082b282b3"
en = "Y"
term = "FFFF"
[[entry]]
src_hex = "616263"
en = "Z"
[[entry]]
src_hex = "82b482b50a82b6"
en = "LF"
)");
  ASSERT_NE(load().find("apply=on"), std::string::npos);

  struct Case {
    const char* what;
    Bytes guest;     // with its terminator
    Bytes expected;  // the copy with its terminator
  };
  // Codes in the copy go high byte first. "Hi!" becomes 82 67, 82 89, 81 49: H is 0x8260 + 7 and i
  // is 0x8281 + 8. Without a "term" in the entry the copy ends as the guest string did; with one,
  // the entry decides. The accented letter yields a single full-width space, while the full-width
  // A keeps its own code 0x8260.
  const Case cases[] = {
      {"nul string", {0x82, 0xB1, 0x82, 0xF1, 0x82, 0xC9, 0x82, 0xBF, 0x82, 0xCD, 0x00},
       {0x82, 0x67, 0x82, 0x89, 0x81, 0x49, 0x00}},
      {"0xFFFF string keeps its end, line feed 0xFEFF", {0x82, 0xA0, 0x82, 0xA2, 0x82, 0xA4, 0xFF, 0xFF},
       {0x82, 0x60, 0xFE, 0xFF, 0x82, 0x61, 0xFF, 0xFF}},
      {"nul string drops line feeds, CR and FF become codes", {0x82, 0xA6, 0x82, 0xA8, 0x82, 0xA9, 0x00},
       {0x82, 0x60, 0x82, 0x61, 0x10, 0xFC, 0x82, 0x62, 0x30, 0xFC, 0x82, 0x63, 0x00}},
      {"accent, full-width letter and ideographic space",
       {0x82, 0xAA, 0x82, 0xAB, 0x82, 0xAC, 0x00},
       {0x82, 0x83, 0x82, 0x81, 0x82, 0x86, 0x81, 0x40, 0x81, 0x40, 0x82, 0x60, 0x81, 0x40, 0x00}},
      {"entry term none still ends in one zero", {0x82, 0xAD, 0x82, 0xAE, 0x82, 0xAF, 0xFF, 0xFF},
       {0x82, 0x77, 0x00}},
      {"entry term ffff over a nul string", {0x82, 0xB0, 0x82, 0xB2, 0x82, 0xB3, 0x00}, {0x82, 0x78, 0xFF, 0xFF}},
      {"three printable ASCII characters are text", {'a', 'b', 'c', 0x00}, {0x82, 0x79, 0x00}},
      {"a line feed byte in a nul string is allowed", {0x82, 0xB4, 0x82, 0xB5, 0x0A, 0x82, 0xB6, 0x00},
       {0x82, 0x6B, 0x82, 0x65, 0x00}},
  };
  uint32_t addr = 0x80050001u;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put(addr, c.guest);
    // Hits accumulate over the loop, so each case compares with the count just before its own
    // call.
    const uint64_t hits = command("stats")["hits"];
    const PsxCpuContext ctx = call(addr, kSp);
    EXPECT_EQ(ctx.gpr[4], kScratch);
    EXPECT_EQ(hex(get(kScratch, c.expected.size())), hex(c.expected));
    EXPECT_EQ(command("stats")["hits"], hits + 1);
    // The source string itself is untouched.
    EXPECT_EQ(hex(get(addr, c.guest.size())), hex(c.guest));
    // Each string gets its own 0x100 bytes, which keeps a zero in front of it.
    addr += 0x100;
    // Overwrites the copy, so that the next case cannot pass on leftover bytes; its zero
    // terminator too must be freshly written.
    put(kScratch, Bytes(64, 0xEE));
  }
}

TEST_F(Translate, TextCallRefusals) {
  std::string big(600, 'x');
  // The refused double-byte strings have entries of their own, so an unchanged a0 comes from the
  // checks on the text and not from a failed lookup. The last source is 1022 hex digits, that is
  // 511 bytes of 0x44.
  file("a.toml", "[[entry]]\nsrc_hex = \"82b182f182c982bf82cd\"\nen = \"Hi!\"\n"
                 "[[entry]]\nsrc_hex = \"82a0\"\nen = \"one\"\n"
                 "[[entry]]\nsrc_hex = \"82a082a201\"\nen = \"ctl\"\n"
                 "[[entry]]\nsrc_hex = \"82a482a6\"\nen = \"" + big + "\"\n"
                 "[[entry]]\nsrc_hex = \"826782898149\"\nen = \"again\"\n"
                 "[[entry]]\nsrc_hex = \"" + std::string(1022, '4') + "\"\nen = \"511\"\n");
  ASSERT_NE(load().find("apply=on"), std::string::npos);
  const uint32_t s = 0x80060001u;
  put(s, kHello);

  // 0x80000800 - 0x900 would land below 0x80000000, the start of RAM.
  EXPECT_EQ(call(s, 0x80000800u).gpr[4], s) << "stack too low for the scratch block";
  // 0x80800A00 - 0x900 is 0x80800100, just past the 8 MiB that g_ram holds.
  EXPECT_EQ(call(s, 0x80800A00u).gpr[4], s) << "scratch block outside RAM";
  put(0x80060101u, {0x82, 0xA0, 0x00});
  EXPECT_EQ(call(0x80060101u, kSp).gpr[4], 0x80060101u) << "one double-byte character is no text";
  put(0x80060201u, {0x82, 0xA0, 0x82, 0xA2, 0x01, 0x00});
  EXPECT_EQ(call(0x80060201u, kSp).gpr[4], 0x80060201u) << "control byte";
  put(0x80060301u, {0x82, 0xA4, 0x82, 0xA6, 0x00});
  // 600 letters at two bytes each make 1200 bytes.
  EXPECT_EQ(call(0x80060301u, kSp).gpr[4], 0x80060301u) << "a copy over 512 bytes";
  put(0x80060401u, {0x41, 0x00});
  EXPECT_EQ(call(0x1F800000u).gpr[4], 0x1F800000u) << "outside RAM";
  EXPECT_EQ(call(0x80060401u, kSp).gpr[4], 0x80060401u) << "too short";

  // 511 bytes before the terminator are text; 512 without one are not.
  put(0x80061000u, Bytes(511, 0x44));
  // The zero that ends this string is the cleared RAM right behind it.
  EXPECT_EQ(call(0x80061000u, kSp).gpr[4], kScratch);
  put(0x80062000u, Bytes(512, 0x44));
  put(0x80062000u + 512, {0x00});
  EXPECT_EQ(call(0x80062000u, kSp).gpr[4], 0x80062000u);

  // A copy written by the hook is not translated again, even where its
  // bytes have an entry; other registers are handled independently.
  const PsxCpuContext first = call(s, kSp);
  ASSERT_EQ(first.gpr[4], kScratch);
  // The copy reads 82 67 82 89 81 49, which is the source of the "again" entry, so a0 offers the
  // hook a string with a match. It must stay as it is, while a1, which points at the game's own
  // string, is redirected in the same call.
  const PsxCpuContext second = call(kScratch, kSp, s);
  EXPECT_EQ(second.gpr[4], kScratch);
  EXPECT_EQ(second.gpr[5], kScratch);
}

TEST_F(Translate, LowByteFirstCodesWhenAsked) {
  // The switch is read once per process: the check runs in a fresh one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  file("a.toml", "[[entry]]\nsrc_hex = \"82b182f182c982bf82cd\"\nen = \"Hi!\"\n");
  // Runs in the child process. In "threadsafe" style the child starts the test program afresh and
  // repeats this test up to the EXPECT_EXIT, so SetUp and the file above exist there too.
  auto body = [&] {
    // Set inside the body, so the variable does not reach the parent process and its remaining
    // tests.
    setenv("PSX_XLATE_LE", "1", 1);
    load();
    put(0x80060001u, kHello);
    // The same "Hi!" with each code swapped: 0x8267 is stored as 67 82. Three codes and a single
    // zero make seven bytes.
    const bool ok = call(0x80060001u, kSp).gpr[4] == kScratch &&
                    get(kScratch, 7) == Bytes{0x67, 0x82, 0x89, 0x82, 0x49, 0x81, 0x00};
    // The exit code carries the verdict to the parent, which is why the result is gathered in a
    // bool instead of being checked with EXPECT here.
    std::exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

// ---- Fixed RAM patches --------------------------------------------------------------

TEST_F(Translate, GlyphLabelsWaitForTheirSourceThenFillTheBudget) {
  file("a.toml", R"(
[[glyph_label]]
addr = 0x80070000
src_hex = "82a082a2"
en = "OK"
width = 9
)");
  load();
  // RAM does not hold the label's source yet, so the pass below must leave the bytes alone, report
  // nothing and keep the label pending.
  put(0x80070000u, Bytes(9, 0x11));
  periodic();
  EXPECT_EQ(command("stats")["glyph_pending"], 1);
  EXPECT_EQ(get(0x80070000u, 9), Bytes(9, 0x11));
  EXPECT_TRUE(g_reports.empty());

  put(0x80070000u, {0x82, 0xA0, 0x82, 0xA2});
  periodic();
  // Low byte first: O is 0x826E and K is 0x826A, followed by two full-width spaces. Eight of the
  // nine bytes are used, since half a space is not written, and the ninth keeps its 0x11.
  const Bytes written = {0x6E, 0x82, 0x6A, 0x82, 0x40, 0x81, 0x40, 0x81};
  EXPECT_EQ(hex(get(0x80070000u, 9)), hex(written) + "11");
  ASSERT_EQ(g_reports.size(), 1u);
  // Reports carry the address without its segment bits: 0x80070000 arrives as 0x00070000.
  EXPECT_EQ(g_reports[0].addr, 0x00070000u);
  EXPECT_EQ(hex(g_reports[0].bytes), hex(written));
  const nlohmann::json s = command("stats");
  EXPECT_EQ(s["glyph_pending"], 0);
  EXPECT_EQ(s["glyph_patched"], 1);
}

TEST_F(Translate, InPlaceMessagesReportExactlyWhatTheyWrite) {
  // The text is padded with full-width spaces up to the source length
  // unless the terminator kind is none; what does not fit is cut a whole
  // character at a time.
  file("a.toml", R"(
[[entry]]
src_hex = "82a082a282a482a682a8"
en = "ABC"
ram_addr = 0x80080000
[[entry]]
src_hex = "82a082a282a482a682a9"
en = "ABC"
term = "none"
ram_addr = 0x80080100
[[entry]]
src_hex = "82a082a282a441"
en = "ABCDEF"
ram_addr = 0x80080200
[[entry]]
src_hex = "82a082a282a482a682aa"
en = "A\nB"
term = "ffff"
ram_addr = 0x80080300
)");
  load();
  struct Case {
    uint32_t addr;
    Bytes source;
    Bytes written;  // also what the text-image guard hears
    Bytes after;    // RAM from addr once applied
  };
  // In the first case ABC takes 6 of the 10 source bytes, two spaces fill the rest and the zero
  // goes behind the source, 11 bytes in all. With "none" the remaining source bytes survive and no
  // terminator is written. In the last case the line feed is stored as FE FF although the letters
  // are low byte first, and the end mark takes two more bytes, giving 12.
  const Case cases[] = {
      {0x80080000u, {0x82, 0xA0, 0x82, 0xA2, 0x82, 0xA4, 0x82, 0xA6, 0x82, 0xA8},
       {0x60, 0x82, 0x61, 0x82, 0x62, 0x82, 0x40, 0x81, 0x40, 0x81, 0x00},
       {0x60, 0x82, 0x61, 0x82, 0x62, 0x82, 0x40, 0x81, 0x40, 0x81, 0x00, 0x77}},
      {0x80080100u, {0x82, 0xA0, 0x82, 0xA2, 0x82, 0xA4, 0x82, 0xA6, 0x82, 0xA9},
       {0x60, 0x82, 0x61, 0x82, 0x62, 0x82},
       {0x60, 0x82, 0x61, 0x82, 0x62, 0x82, 0x82, 0xA6, 0x82, 0xA9, 0x77}},
      // Twelve bytes of text over seven: three characters go, no space fits
      // and the zero lands on the last source byte.
      {0x80080200u, {0x82, 0xA0, 0x82, 0xA2, 0x82, 0xA4, 0x41},
       {0x60, 0x82, 0x61, 0x82, 0x62, 0x82, 0x00},
       {0x60, 0x82, 0x61, 0x82, 0x62, 0x82, 0x00, 0x77}},
      {0x80080300u, {0x82, 0xA0, 0x82, 0xA2, 0x82, 0xA4, 0x82, 0xA6, 0x82, 0xAA},
       {0x60, 0x82, 0xFE, 0xFF, 0x61, 0x82, 0x40, 0x81, 0x40, 0x81, 0xFF, 0xFF},
       {0x60, 0x82, 0xFE, 0xFF, 0x61, 0x82, 0x40, 0x81, 0x40, 0x81, 0xFF, 0xFF, 0x77}},
  };
  for (const Case& c : cases) {
    // The filler goes in before the source, so the 0x77 at the end of each "after" proves that
    // nothing was written beyond the expected bytes.
    put(c.addr, Bytes(16, 0x77));
    put(c.addr, c.source);
  }
  periodic();
  // Must stop the test on failure, because the loop indexes four reports and pairs them with the
  // cases in file order.
  ASSERT_EQ(g_reports.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    EXPECT_EQ(hex(get(c.addr, c.after.size())), hex(c.after));
    EXPECT_EQ(g_reports[i].addr, c.addr & 0x1FFFFFFFu);
    EXPECT_EQ(hex(g_reports[i].bytes), hex(c.written));
  }
  const nlohmann::json s = command("stats");
  EXPECT_EQ(s["msg_inplace_patched"], 4);
  EXPECT_EQ(s["msg_inplace_pending"], 0);
}

TEST_F(Translate, SeparatorsNeedALowByteFirstFullWidthSpace) {
  file("a.toml", "[[msg_sep]]\naddr = 0x80090000\n[[msg_sep]]\naddr = 0x80090010\n");
  load();
  put(0x80090000u, {0x40, 0x81});
  put(0x80090010u, {0x81, 0x40});
  periodic();
  // 40 81 is the full-width space 0x8140 stored low byte first, and both bytes are replaced by the
  // end mark FF FF. The same bytes the other way round stay and raise no report.
  EXPECT_EQ(get(0x80090000u, 2), (Bytes{0xFF, 0xFF}));
  EXPECT_EQ(get(0x80090010u, 2), (Bytes{0x81, 0x40}));
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].addr, 0x00090000u);
}

// ---- VRAM patches -------------------------------------------------------------------

TEST_F(Translate, VramPatchesApplyInsideTheUploadedRectangle) {
  std::string src, rep;
  // Builds 256 pixels for a 16 x 16 patch, low byte first: pixel i is 0x1000 + i in the source and
  // 0x7C00 + i in the replacement, so each position has its own value.
  for (int i = 0; i < 256; ++i) {
    char b[16];
    std::snprintf(b, sizeof b, "%02x%02x", i & 0xFF, 0x10);
    src += b;
    std::snprintf(b, sizeof b, "%02x%02x", i & 0xFF, 0x7C);
    rep += b;
  }
  file("a.toml", "[[vram_patch]]\nx = 560\ny = 10\nw = 16\nh = 16\nsrc_hex = \"" + src + "\"\nen_hex = \"" + rep +
                     "\"\n");
  load();
  // Puts exactly the source pixels into columns 560 to 575 and rows 10 to 25.
  auto paint = [&] {
    for (int r = 0; r < 16; ++r)
      for (int c = 0; c < 16; ++c) g_vram[size_t(10 + r) * 1024 + 560 + c] = uint16_t(0x1000 | (r * 16 + c));
  };
  paint();
  // This upload covers columns 512 to 543, and the patch starts at 560. The next one, 64 wide,
  // reaches column 575.
  xlate_on_vram_upload(512, 0, 32, 64);  // the patch is not wholly inside
  EXPECT_EQ(g_vram[10 * 1024 + 560], 0x1000);
  // The last pixel of the patch. One mismatch holds back the entire patch, so the first pixel must
  // still be unpatched after the upload.
  g_vram[25 * 1024 + 575] = 0;  // VRAM differs from the source
  xlate_on_vram_upload(512, 0, 64, 64);
  EXPECT_EQ(g_vram[10 * 1024 + 560], 0x1000);
  paint();
  xlate_on_vram_upload(512, 0, 64, 64);
  EXPECT_EQ(g_vram[10 * 1024 + 560], 0x7C00);
  EXPECT_EQ(g_vram[25 * 1024 + 575], 0x7CFF);

  // The source pixels are needed again, because the "vpatch" command applies patches itself: it
  // reports one applied now, and the running total rises to 2.
  paint();
  const nlohmann::json v = command("vpatch");
  EXPECT_EQ(v["applied_now"], 1);
  ASSERT_EQ(v["patches"].size(), 1u);
  EXPECT_EQ(v["patches"][0], (nlohmann::json{{"x", 560}, {"y", 10}, {"w", 16}, {"h", 16}, {"applied", 2}}));
  EXPECT_EQ(command("stats")["vram_applied"], 2);
}

// ---- Capture and the report ---------------------------------------------------------

TEST_F(Translate, CaptureRecordsJapaneseStringsForTheReport) {
  // Has to be in place before load() for capture to be on afterwards.
  setenv("PSX_XLATE_CAPTURE", "1", 1);
  file("a.toml", "[[glyph_label]]\naddr = 0x800A0000\nsrc_hex = \"8140\"\nen = \"say \\\"hi\\\"\\\\\\t\"\n");
  load();
  ASSERT_TRUE(xlate_capture_enabled());
  const Bytes katakana = {0x83, 0x4A, 0x83, 0x69};  // two katakana
  const Bytes kanji = {0x88, 0xA0, 0x88, 0xA1, 0x88, 0xA2};
  put(0x800B0001u, katakana);                   // after 0x00
  put(0x800B0100u, {0x41, 0x83, 0x4C, 0x83, 0x6A, 0x00});  // after 0x41
  put(0x800B0201u, kanji);                      // no kana
  // The text starts at 0x800B0302, directly behind an FF FF end mark. That counts as a string
  // start just as a zero does, whereas the string behind 0x41 is not captured.
  put(0x800B0300u, {0xFF, 0xFF, 0x83, 0x4E, 0x83, 0x6B, 0xFF, 0xFF});

  g_frame = 7;
  for (int i = 0; i < 3; ++i) call(0x800B0001u, kSp, 0x800B0101u);
  g_frame = 9;
  // This context passes the strings in registers 6 and 7, the third and fourth arguments, and so
  // checks that those are captured too.
  PsxCpuContext ctx{};
  ctx.gpr[6] = 0x800B0001u;
  ctx.gpr[7] = 0x800B0201u;
  ctx.gpr[29] = kSp;
  ctx.gpr[31] = 0x80099999u;
  for (int i = 0; i < 2; ++i) xlate_on_text_call(&ctx, 0x80022222u);
  call(0x800B0302u, kSp);

  const nlohmann::json list = command("all");
  ASSERT_EQ(list.size(), 2u) << list.dump();
  nlohmann::json kata, ffff;
  // Tells the two records apart by their bytes, so the test does not depend on the order of the
  // list.
  for (const auto& r : list) (r["hex"] == hex(katakana) ? kata : ffff) = r;
  // Three calls through a0 and two through register 6 fall into one record. Its pc and ra are
  // those of the later calls.
  EXPECT_EQ(kata["count"], 5);
  EXPECT_EQ(kata["pc"], "80022222");
  EXPECT_EQ(kata["ra"], "80099999");
  EXPECT_EQ(kata["addr"], "800b0001");
  EXPECT_EQ(kata["len"], 4);
  EXPECT_EQ(kata["term"], "nul");
  EXPECT_EQ(kata["xl"], false);
  char key[17];
  // The hash covers the four text bytes without the terminator and is printed as 16 digits with
  // leading zeros.
  std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(xlate_key(katakana.data(), 4)));
  EXPECT_EQ(kata["hash"], key);
  EXPECT_EQ(ffff["term"], "ffff");
  EXPECT_EQ(ffff["hex"], "834e836b");
  EXPECT_EQ(command("stats")["distinct_captured"], 2);
  // A sub-command that is not exactly "stats" lists the captures.
  EXPECT_TRUE(command("Stats").is_array());

  // Translating one string takes it off the to-do list after a reload.
  file("b.toml", "[[entry]]\nsrc_hex = \"834a8369\"\nen = \"Kana\"\n");
  const nlohmann::json r = command("reload");
  EXPECT_EQ(r, (nlohmann::json{{"reloaded", true}, {"entries", 1}}));
  const nlohmann::json todo = command("todo");
  ASSERT_EQ(todo.size(), 1u);
  EXPECT_EQ(todo[0]["hex"], "834e836b");
  bool listed = false;
  for (const auto& rec : command("")) listed |= rec["hex"] == hex(katakana) && rec["xl"] == true;
  EXPECT_TRUE(listed);

  // Label texts come back whole through the JSON escapes.
  const nlohmann::json g = command("glyph");
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0]["en"], "say \"hi\"\\\t");
  EXPECT_EQ(g[0]["patched"], false);
}

TEST_F(Translate, ReportFitsTheCallersBuffer) {
  file("a.toml", "[[entry]]\nsrc_hex = \"82b182f182c982bf82cd\"\nen = \"Hi!\"\n");
  load();
  char small[16];
  // Filled with 'x' so that a length of 15 shows the report's own zero in the last byte.
  std::memset(small, 'x', sizeof small);
  const int n = xlate_debug_command("stats", small, sizeof small);
  // The return value is larger than what fits, so it tells the caller that the text was cut. A
  // null buffer or a size of zero gives 0 instead.
  EXPECT_GT(n, 15);
  EXPECT_EQ(std::strlen(small), 15u);
  EXPECT_EQ(std::string(small), std::string("{\"lang\":\"en\",\"a"));
  EXPECT_EQ(xlate_debug_command("stats", nullptr, 100), 0);
  EXPECT_EQ(xlate_debug_command("stats", small, 0), 0);
}

}  // namespace
