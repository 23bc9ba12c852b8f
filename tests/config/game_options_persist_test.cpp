// Persistent game options over the real memory map: values are placed in
// guest RAM with host stores through the bus, read back at save, and the
// options file and the JSON report are checked as text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "bus/bus.h"
#include "core/bus_links.h"
#include "config/game_options.h"
#include "config_test_util.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The comparisons of saved files begin with this exact line, so a change to the writer's wording
// must be repeated here.
const std::string kHeader = "# Persistent game options (issue #5). Written by the runtime on exit.\n";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// config_game_options_json returns the length of the whole report even when the buffer cuts it, so
// a length below the buffer size proves that nothing is missing. json::parse throws on malformed
// text, which makes each call a syntax check as well.
json report() {
  std::vector<char> buf(16384);
  const size_t n = config_game_options_json(buf.data(), buf.size());
  EXPECT_LT(n, buf.size());
  return json::parse(std::string(buf.data(), n));
}

// The armed options and the memory map are process-wide, so SetUp rebuilds the map for each test
// and TearDown disarms the options.
class GameOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    // Bus state is cleared before psx_mem_init, so that links left by an earlier test in the same
    // process do not reach this one.
    psx_bus_links = PsxBusLinks{};
    psx_bus_set_sr_ptr(nullptr);
    psx_mem_ram_8mb_reset();
    // The image is 512 KiB of zeros, the size of the console's BIOS ROM. The string is built with
    // an explicit length, since a plain C string would stop at the first zero byte.
    std::vector<char> bios(512 * 1024, 0);
    psx_mem_init(dir_.write("bios.bin", std::string(bios.data(), bios.size())).c_str());
    // This only names the path. No file exists there until a test writes one or a save creates it.
    options_ = (dir_.path() / "game.options").string();
  }
  // A count of 0 disarms, and in that case the array pointers may be null.
  void TearDown() override { config_game_options_arm(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0); }

  // volume: 1 byte at 0x8001F000, range 0..255; speed: 2 bytes at
  // 0x8001F002, no range; mode: 1 byte at 0x8001F004, range 1..3.
  void arm() {
    // The arrays are parallel: index i describes the same option in each of them, and that index
    // is also its place in the report's fields and in the saved file.
    const uint32_t addrs[] = {0x8001F000u, 0x8001F002u, 0x8001F004u};
    const int32_t sizes[] = {1, 2, 1};
    const char* const names[] = {"volume", "speed", "mode"};
    // The full int32 span stands for "no range", which is how speed can take a negative number.
    const int32_t mins[] = {0, INT32_MIN, 1};
    const int32_t maxs[] = {255, INT32_MAX, 3};
    config_game_options_arm(options_.c_str(), addrs, sizes, names, mins, maxs, 3);
  }
  TempDir dir_;
  std::string options_;
};

}  // namespace

TEST_F(GameOptions, ReadingTheOptionsFile) {
  struct Case {
    const char* what;
    std::string file;  // nullptr-like empty: no file at all
    // fopen tells that the file could be opened, while have_file stays 0 for a file of comments or
    // a refused version. matched counts accepted lines, not options: two volume lines give 2.
    // rejected counts values outside the range; an unknown name or a line without "=" adds to
    // neither.
    int fopen, have_file, matched, rejected, version_rejected;
    std::vector<std::pair<int, uint32_t>> valid_loaded;  // per option: valid, loaded when valid
  };
  // In the third row "volume =5" is not matched because of the blank before "=", 03 reads as 3,
  // and -7 is held as 0xFFFFFFF9 in 32 bits. In the version 2 row the volume read before the
  // version line stays valid although matched is 0, and the speed line after it is not taken.
  const Case cases[] = {
      {"no file", "", 0, 0, 0, 0, 0, {{0, 0}, {0, 0}, {0, 0}}},
      {"decimal and hex", "# c\n\nvolume=0x1F\r\nspeed=31\n", 1, 1, 2, 0, 0, {{1, 31}, {1, 31}, {0, 0}}},
      {"octal, sign, blank before =", "volume =5\nmode=03\nspeed=-7\n", 1, 1, 2, 0, 0, {{0, 0}, {1, 0xFFFFFFF9u}, {1, 3}}},
      {"out of range", "volume=300\nmode=0\nmode=2\n", 1, 1, 1, 2, 0, {{0, 0}, {0, 0}, {1, 2}}},
      {"later line replaces", "volume=1\nvolume=2\nunknown=4\nnoequals\n", 1, 1, 2, 0, 0, {{1, 2}, {0, 0}, {0, 0}}},
      {"version 2 stops at once", "volume=9\nformat_version=2\nspeed=3\n", 1, 0, 0, 0, 1, {{1, 9}, {0, 0}, {0, 0}}},
      {"version 0 and 1 anywhere", "format_version=0\nvolume=9\nformat_version=1\n", 1, 1, 1, 0, 0, {{1, 9}, {0, 0}, {0, 0}}},
      {"only comments", "# nothing\n", 1, 0, 0, 0, 0, {{0, 0}, {0, 0}, {0, 0}}},
  };
  for (const Case& c : cases) {
    // An empty case text writes nothing, so a file left by the case before it has to be removed
    // first.
    fs::remove(options_);
    if (!c.file.empty()) dir_.write("game.options", c.file);
    arm();
    const json r = report();
    EXPECT_EQ(r["count"], 3) << c.what;
    EXPECT_EQ(r["fopen"], c.fopen) << c.what;
    EXPECT_EQ(r["have_file"], c.have_file) << c.what;
    EXPECT_EQ(r["matched"], c.matched) << c.what;
    EXPECT_EQ(r["rejected"], c.rejected) << c.what;
    EXPECT_EQ(r["version_rejected"], c.version_rejected) << c.what;
    EXPECT_EQ(r["format_version"], 1);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(r["fields"][i]["valid"], c.valid_loaded[i].first) << c.what << " option " << i;
      // The loaded number is compared only for a valid option; for the others the test makes no
      // demand on it.
      if (c.valid_loaded[i].first) EXPECT_EQ(r["fields"][i]["loaded"], c.valid_loaded[i].second) << c.what << " option " << i;
    }
  }
}

TEST_F(GameOptions, SaveReadsGuestRam) {
  arm();
  // With no file loaded and zeros in RAM there is nothing to store, and that counts as success.
  ASSERT_TRUE(config_game_options_save());
  EXPECT_FALSE(fs::exists(options_)) << "no file for a game that never set an option";

  psx_bus_host_write16(0xA001F002u, 0x1234);  // KSEG1 form of the speed option
  ASSERT_TRUE(config_game_options_save());
  // One nonzero option is enough to write the lines of all three, in arming order. Values are
  // printed in decimal: 0x1234 becomes 4660.
  EXPECT_EQ(slurp(options_), kHeader + "format_version=1\nvolume=0\nspeed=4660\nmode=0\n");

  psx_bus_host_write8(0x0001F000u, 200);
  psx_bus_host_write8(0x8001F004u, 7);  // outside 1..3 in RAM: written as it is
  const json r = report();
  EXPECT_EQ(r["fields"][0]["cur"], 200);
  EXPECT_EQ(r["fields"][1]["cur"], 0x1234);
  EXPECT_EQ(r["fields"][2]["addr"], "0x8001F004");
  ASSERT_TRUE(config_game_options_save());
  EXPECT_EQ(slurp(options_), kHeader + "format_version=1\nvolume=200\nspeed=4660\nmode=7\n");

  // Next run: the file is read back; a later all-zero RAM still rewrites it.
  psx_mem_init((dir_.path() / "bios.bin").c_str());
  // Arming reads the file saved above: 200 and 4660 are accepted, while 7 fails the 1..3 range of
  // mode.
  arm();
  const json again = report();
  EXPECT_EQ(again["have_file"], 1);
  EXPECT_EQ(again["matched"], 2);  // mode=7 is out of range
  EXPECT_EQ(again["rejected"], 1);
  ASSERT_TRUE(config_game_options_save());
  // Arming did not copy 200 and 4660 into RAM, so the zeros found there replace them. The save is
  // not skipped this time because a file had been loaded.
  EXPECT_EQ(slurp(options_), kHeader + "format_version=1\nvolume=0\nspeed=0\nmode=0\n");
}

TEST_F(GameOptions, OverrideByPhysicalAddress) {
  dir_.write("game.options", "speed=77\n");
  arm();
  // The first three addresses are the same physical 0x0001F002 seen through different segments.
  // 0x8001F003 lies inside the two bytes of speed but gets the fallback -5, since only the
  // option's start address matches.
  const std::pair<uint32_t, int32_t> cases[] = {
      {0x8001F002u, 77}, {0xA001F002u, 77}, {0x0001F002u, 77},
      {0x8001F000u, -5},  // volume: nothing accepted from the file
      {0x8001F003u, -5},
  };
  for (const auto& [addr, want] : cases) EXPECT_EQ(config_game_option_override(addr, -5), want) << std::hex << addr;

  fs::remove(options_);
  // Arming again drops the value loaded before, so 77 must not come back.
  arm();
  EXPECT_EQ(config_game_option_override(0x8001F002u, -5), -5);  // no file loaded
}

TEST_F(GameOptions, ArmingLimits) {
  // Forty options are offered and 32 are kept. A name is cut to 31 characters, and a null name is
  // reported as "f".
  std::vector<uint32_t> addrs;
  std::vector<int32_t> sizes;
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) {
    addrs.push_back(0x80010000u + 4u * i);
    sizes.push_back(i % 3);  // anything but 2 means one byte
    names.push_back(i == 0 ? std::string(40, 'n') : "o" + std::to_string(i));
  }
  // The pointers are taken only after names is complete. A push_back may move the strings, and the
  // text of a short string moves with it, which would leave earlier c_str() pointers dangling.
  std::vector<const char*> name_ptrs;
  for (const auto& n : names) name_ptrs.push_back(n.c_str());
  name_ptrs[1] = nullptr;
  // Null min and max arrays give the options the full int32 range.
  config_game_options_arm(options_.c_str(), addrs.data(), sizes.data(), name_ptrs.data(), nullptr, nullptr, 40);
  const json r = report();
  EXPECT_EQ(r["count"], 32);
  ASSERT_EQ(r["fields"].size(), 32u);
  EXPECT_EQ(r["fields"][0]["name"], std::string(31, 'n'));
  EXPECT_EQ(r["fields"][1]["name"], "f");
  EXPECT_EQ(r["fields"][0]["size"], 1);
  EXPECT_EQ(r["fields"][2]["size"], 2);
  EXPECT_EQ(r["fields"][3]["min"], INT32_MIN);
  EXPECT_EQ(r["fields"][3]["max"], INT32_MAX);

  config_game_options_arm(options_.c_str(), addrs.data(), sizes.data(), name_ptrs.data(), nullptr, nullptr, 0);
  EXPECT_EQ(report()["count"], 0);
  EXPECT_EQ(report()["fields"].size(), 0u);
}

TEST_F(GameOptions, ArmFromReaderList) {
  // The limit 1LL << 40 does not fit in int32; a plain conversion would wrap it to 0, so the
  // expected result is INT32_MAX. The 9 and 9 of the second entry must be ignored because its
  // has_range is false.
  GameOptionSpec a{"a", 0x8001F000u, 1, 0, true, 0, 1LL << 40};
  GameOptionSpec b{"b", 0x8001F002u, 2, 0, false, 9, 9};
  config_game_options_arm_specs(options_, {a, b});
  const json r = report();
  EXPECT_EQ(r["fields"][0]["max"], INT32_MAX);  // clamped, not wrapped
  EXPECT_EQ(r["fields"][1]["min"], INT32_MIN);  // no range
  EXPECT_EQ(r["fields"][1]["size"], 2);
}

TEST_F(GameOptions, LongPathKeptWhole) {
  fs::path deep = dir_.path();
  // Six folder names of 200 characters each stay below the usual 255-character limit for one name,
  // yet bring the path above 1200 characters, more than a 1024-byte buffer could hold.
  for (int i = 0; i < 6; ++i) deep /= std::string(200, static_cast<char>('a' + i));
  fs::create_directories(deep);
  const std::string path = (deep / "game.options").string();
  ASSERT_GT(path.size(), 1100u);
  const uint32_t addr = 0x8001F000u;
  const int32_t size = 1;
  const char* name = "volume";
  config_game_options_arm(path.c_str(), &addr, &size, &name, nullptr, nullptr, 1);
  EXPECT_EQ(report()["path"], path);
  psx_bus_host_write8(addr, 9);
  ASSERT_TRUE(config_game_options_save());
  EXPECT_EQ(slurp(path), kHeader + "format_version=1\nvolume=9\n");
}

TEST_F(GameOptions, FailedSaveIsReported) {
  const std::string path = (dir_.path() / "no-such-folder" / "game.options").string();
  const uint32_t addr = 0x8001F000u;
  const int32_t size = 1;
  const char* name = "volume";
  config_game_options_arm(path.c_str(), &addr, &size, &name, nullptr, nullptr, 1);
  // The nonzero byte is needed: with zeros in RAM and no file loaded, the save would succeed
  // without trying to write.
  psx_bus_host_write8(addr, 9);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(config_game_options_save());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("tarnwheel: ", 0), 0u) << err;
  EXPECT_NE(err.find(path), std::string::npos) << err;
  // Exactly one newline means that the failure is reported as a single line.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST_F(GameOptions, JsonEscapesAndCuts) {
  const std::string folder = (dir_.path() / "q\"uote\\dir").string();
  fs::create_directories(folder);
  const std::string path = folder + "/game.options";
  const uint32_t addrs[] = {0x8001F000u, 0x8001F001u};
  const int32_t sizes[] = {1, 1};
  const char* const names[] = {"say \"hi\"\\\n", "plain"};
  config_game_options_arm(path.c_str(), addrs, sizes, names, nullptr, nullptr, 2);
  const json r = report();  // parses only when every text is escaped
  // The substr drops the four characters of "\dir" and "/dir" takes their place. The quote in the
  // folder name must survive unchanged.
  EXPECT_EQ(r["path"], folder.substr(0, folder.size() - 4) + "/dir/game.options");  // backslash shown as slash
  EXPECT_EQ(r["fields"][0]["name"], "say \"hi\"\\\n");

  std::vector<char> full(8192);
  const size_t n = config_game_options_json(full.data(), full.size());
  char small[40];
  // The fill makes a missing terminator visible, since the string would then run on into the X
  // characters. The buffer takes 39 characters and the zero byte, while the return value is still
  // the full length.
  std::memset(small, 'X', sizeof small);
  EXPECT_EQ(config_game_options_json(small, sizeof small), n);
  EXPECT_EQ(std::string(small), std::string(full.data(), sizeof small - 1));
  // A null buffer of size 0 is a way to ask for the length alone.
  EXPECT_EQ(config_game_options_json(nullptr, 0), n);
}

TEST_F(GameOptions, EmptyReport) {
  config_game_options_arm(options_.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, 0);
  // This test reads the raw text instead of using report(), because the parsed object would no
  // longer show the order of the keys.
  std::vector<char> buf(1024);
  const size_t n = config_game_options_json(buf.data(), buf.size());
  const std::string text(buf.data(), n);
  EXPECT_NE(text.find("\"fields\":[]}"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("{\"count\":0,\"have_file\":0,\"fopen\":0,", 0), 0u) << text;
}

TEST_F(GameOptions, SavedAtProcessExit) {
  // The way start-up uses it: the save runs from an exit handler, after the
  // game has stored its option in RAM.
  EXPECT_EXIT(
      {
        arm();
        std::atexit([] { config_game_options_save(); });
        psx_bus_host_write8(0x8001F004u, 2);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // The save ran in the child process of the death test, so the file is the only trace of it that
  // the parent can check.
  EXPECT_EQ(slurp(options_), kHeader + "format_version=1\nvolume=0\nspeed=0\nmode=2\n");
}
