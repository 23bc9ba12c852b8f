// game_options.toml reader: TOML text in, the option list or the exact
// message out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <vector>

#include "config/game_options.h"
#include "config_test_util.h"

namespace {

// "" and the list, the reader's own message, or kTomlError.
std::string read_options(const std::string& text, std::vector<GameOptionSpec>* out = nullptr) {
  // The folder is needed only while the file is read. The caller's list is assigned only on
  // success, so it keeps its old content after a refusal.
  TempDir dir;
  const auto p = dir.write("game_options.toml", text);
  try {
    auto list = config_load_game_options_toml(p);
    if (out) *out = std::move(list);
    return "";
  } catch (const TomlError&) {
    return kTomlError;
  } catch (const std::out_of_range&) {
    // std::out_of_range derives from std::logic_error, so the runtime_error handler below would
    // not catch it. Library failures are reduced to one marker, which keeps the library's own
    // wording out of the tests.
    return kTomlError;
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

// The range numbers are printed even when has_range is false, so the cases also show that they
// stay 0 then.
std::string describe(const GameOptionSpec& o) {
  return fmt::format("{} {:#x} {} {:#x} {} {} {}", o.name, o.addr, o.size, o.init_store_pc, o.has_range, o.min, o.max);
}

}  // namespace

TEST(GameOptionsReader, Lists) {
  struct Case {
    const char* toml;
    std::vector<std::string> want;  // describe() of each entry
  };
  // max alone decides whether there is a range: min = 5 without max gives none and is not kept,
  // while max = 3 without min gives 0..3. Unknown keys are ignored, and two entries may share a
  // name.
  const Case cases[] = {
      {"", {}},
      {"title = \"x\"\n", {}},
      {"option = []\n", {}},
      {"[[option]]\nname = \"volume\"\naddr = \"8001F000\"\nsize = 1\n", {"volume 0x8001f000 1 0x0 false 0 0"}},
      {"[[option]]\nname = \"v\"\naddr = \"0x1F000\"\nsize = 2\nmin = 5\n", {"v 0x1f000 2 0x0 false 0 0"}},
      {"[[option]]\nname = \"v\"\naddr = \"1F000\"\nsize = 1\nmax = 3\ninit_store_pc = \"80012345\"\nextra = 1\n",
       {"v 0x1f000 1 0x80012345 true 0 3"}},
      {"[[option]]\nname = \"v\"\naddr = \"1\"\nsize = 1\nmin = -4\nmax = -4\n", {"v 0x1 1 0x0 true -4 -4"}},
      {"[[option]]\nname = \"a\"\naddr = \"1\"\nsize = 1\n[[option]]\nname = \"a\"\naddr = \"2\"\nsize = 4294967298\n",
       {"a 0x1 1 0x0 false 0 0", "a 0x2 2 0x0 false 0 0"}},
  };
  for (const Case& c : cases) {
    std::vector<GameOptionSpec> got;
    // The ASSERT stops here on a refusal, since the list would say nothing about the entries then.
    ASSERT_EQ(read_options(c.toml, &got), "") << c.toml;
    std::vector<std::string> described;
    for (const auto& o : got) described.push_back(describe(o));
    EXPECT_EQ(described, c.want) << c.toml;
  }
}

TEST(GameOptionsReader, Refusals) {
  // An absent min counts as 0, which is why max = -1 alone is refused. "100000000" has nine
  // hexadecimal digits and needs 33 bits. A missing required key or a value of the wrong type,
  // such as addr = 4096 without quotes, ends in the library's error instead.
  const std::pair<const char*, std::string> cases[] = {
      {"[[option]]\nname = \"speed\"\naddr = \"1\"\nsize = 4\n", "game_options [[option]] 'speed' size must be 1 or 2: 4"},
      {"[[option]]\nname = \"speed\"\naddr = \"1\"\nsize = 0\n", "game_options [[option]] 'speed' size must be 1 or 2: 0"},
      {"[[option]]\nname = \"v\"\naddr = \"1\"\nsize = 1\nmax = -1\n", "game_options 'v' max (-1) < min (0)"},
      {"[[option]]\nname = \"v\"\naddr = \"1\"\nsize = 1\nmin = 10\nmax = 9\n", "game_options 'v' max (9) < min (10)"},
      {"[[option]]\nname = \"v\"\naddr = \"zz\"\nsize = 1\n",
       "config field 'game_options [[option]] 'v' addr': expected hex string, got 'zz' (no hexadecimal digits)"},
      {"[[option]]\nname = \"v\"\naddr = \"1\"\nsize = 1\ninit_store_pc = \"100000000\"\n",
       "config field 'game_options 'v' init_store_pc': expected hex string, got '100000000' (value does not fit in 32 bits)"},
      // A good first entry does not survive a bad second one.
      {"[[option]]\nname = \"a\"\naddr = \"1\"\nsize = 1\n[[option]]\nname = \"b\"\naddr = \"1\"\nsize = 3\n",
       "game_options [[option]] 'b' size must be 1 or 2: 3"},
      {"[[option]]\nname = \"v\"\naddr = 4096\nsize = 1\n", kTomlError},
      {"[[option]]\naddr = \"1\"\nsize = 1\n", kTomlError},
      {"[[option]]\nname = \"v\"\naddr = \"1\"\n", kTomlError},
      {"[option]\nname = \"v\"\naddr = \"1\"\nsize = 1\n", kTomlError},
      {"option = [1]\n", kTomlError},
      {"[[option]]\nname = \"v\"\naddr = \"1\"\nsize = 1\nmax = 2.5\n", kTomlError},
      {"[[option]\n", kTomlError},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read_options(text), want) << text;
}

TEST(GameOptionsReader, NoFile) {
  TempDir dir;
  // An empty path or an absent file is normal and gives an empty list; something that exists but
  // is not a readable regular file must throw.
  EXPECT_TRUE(config_load_game_options_toml("").empty());
  EXPECT_TRUE(config_load_game_options_toml(dir.path() / "missing.toml").empty());
  EXPECT_ANY_THROW(config_load_game_options_toml(dir.path()));  // a folder cannot be read
  // A plain open of a pipe for reading waits for a writer, and none exists here, so a reader
  // without a check for this would hang the test.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.toml").c_str(), 0600), 0);
  EXPECT_ANY_THROW(config_load_game_options_toml(dir.path() / "pipe.toml"));  // nor a named pipe
}
