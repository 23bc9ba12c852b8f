// The manifest value rules: option values, conditions, safe package paths,
// hex and SHA-256 texts, the whole-file reader, integer encodings, MIPS
// guard pairs, canonical integers and the ordered-integer constraint.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "mods/mod_constraint.h"
#include "mods/mod_manifest.h"
#include "support/temp_dir.h"
#include "util/toml_doc.h"

using namespace TarnwheelV4;

namespace {

// Calls the manifest value helpers directly with literal inputs, most of them in tables that put
// accepted and refused values side by side at a limit. The tests share no state and can run in any
// order; only the file-reading test touches the disk, inside its own temporary folder. This helper
// supplies the integer options for the option, condition, encoding and ordering tests. They rely
// on its fixed feature "f" and on labels of the form "Label a", which the ordering messages
// repeat.
ModOption int_option(const char* id, int64_t min, int64_t max, int64_t step, const char* def = "0") {
  ModOption o;
  o.feature = "f";
  o.id = id;
  o.label = std::string("Label ") + id;
  o.type = ModOptionType::integer;
  o.min = min;
  o.max = max;
  o.step = step;
  o.default_value = def;
  return o;
}

}  // namespace

TEST(ModValues, OptionValueValid) {
  // Values must lie on the grid that starts at min: 35 is seven steps of 5 from 0, while 36 leaves
  // a remainder of 1. 105 is on the grid but beyond max. "035" and "+35" would read as 35, yet
  // they are refused because a number has one accepted spelling.
  const ModOption stepped = int_option("n", 0, 100, 5);
  for (const char* ok : {"0", "35", "100"}) EXPECT_TRUE(mod_option_value_valid(stepped, ok)) << ok;
  for (const char* bad : {"36", "035", "+35", "105", " 35", "35 ", "-0", "5.0", "", "-5"}) {
    EXPECT_FALSE(mod_option_value_valid(stepped, bad)) << bad;
  }
  EXPECT_FALSE(mod_option_value_valid(int_option("z", 0, 100, 0), "0"));  // step 0: nothing is valid
  // The whole 64-bit range with a step: the distance from min must not wrap.
  const ModOption wide = int_option("w", INT64_MIN, INT64_MAX, 2);
  // Counted from INT64_MIN, this value is 2^64 - 2 away, which is even and so on the grid, and
  // INT64_MAX is 2^64 - 1 away, which is odd. Neither distance fits a signed 64-bit integer.
  EXPECT_TRUE(mod_option_value_valid(wide, "9223372036854775806"));
  EXPECT_FALSE(mod_option_value_valid(wide, "9223372036854775807"));
  EXPECT_TRUE(mod_option_value_valid(wide, "-9223372036854775808"));

  ModOption flag;
  flag.type = ModOptionType::boolean;
  EXPECT_TRUE(mod_option_value_valid(flag, "true"));
  EXPECT_TRUE(mod_option_value_valid(flag, "false"));
  EXPECT_FALSE(mod_option_value_valid(flag, "True"));
  EXPECT_FALSE(mod_option_value_valid(flag, "1"));

  ModOption choice;
  choice.type = ModOptionType::choice;
  // The first text of a pair is the value and the second its label, so "Fast" is refused below.
  // The empty text is valid here because the list contains it.
  choice.choices = {{"fast", "Fast"}, {"", "Empty"}};
  EXPECT_TRUE(mod_option_value_valid(choice, "fast"));
  EXPECT_TRUE(mod_option_value_valid(choice, ""));
  EXPECT_FALSE(mod_option_value_valid(choice, "Fast"));
}

TEST(ModValues, Conditions) {
  std::vector<ModOption> options = {int_option("level", 0, 10, 1)};
  ModOption mode;
  mode.feature = "f";
  mode.id = "mode";
  mode.type = ModOptionType::choice;
  mode.choices = {{"a", "A"}, {"b", "B"}};
  options.push_back(mode);
  // This option exists but belongs to feature "g". The conditions below are read for feature "f",
  // so naming it gives the unknown-option error.
  ModOption other = int_option("elsewhere", 0, 1, 1);
  other.feature = "g";
  options.push_back(other);

  // A condition can come from the when_option and when_value pair, from the when table, or from
  // both. Naming level twice with "3" is accepted, while "3" against "4" is a conflict. Values are
  // held to the option's own rules, which is why "11" is out of range and "03" is refused for its
  // leading zero.
  struct Case {
    const char* toml;
    const char* error;  // empty: accepted
    const char* first;  // smallest option id of the map
  } cases[] = {
      {"", "", ""},
      {"when_option = \"level\"\nwhen_value = \"3\"", "", "level"},
      {"when_option = \"level\"\nwhen_value = \"3\"\nwhen = { level = \"3\", mode = \"b\" }", "", "level"},
      {"when = { mode = \"a\", level = \"10\" }", "", "level"},
      {"when_option = \"level\"", "patch condition requires both when_option and when_value", ""},
      {"when_value = \"3\"", "patch condition requires both when_option and when_value", ""},
      {"when_option = \"level\"\nwhen_value = \"3\"\nwhen = { level = \"4\" }", "patch has conflicting conditions for level",
       ""},
      {"when = { elsewhere = \"1\" }", "patch references unknown option", ""},
      {"when = { level = \"11\" }", "patch condition has invalid option value", ""},
      {"when = { level = \"03\" }", "patch condition has invalid option value", ""},
      {"when = { mode = \"c\" }", "patch condition has invalid option value", ""},
  };
  // A refusal arrives as a ModManifestError whose text is compared in full, and an error left
  // empty stands for acceptance. Another kind of exception would leave the loop and fail the test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml);
    const TomlValue doc = toml_parse_text(c.toml, "test");
    ModConditions conditions;
    std::string error;
    try {
      mod_manifest_read_conditions(doc, options, "f", conditions, "patch");
    } catch (const ModManifestError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    // The empty document is accepted but yields no condition, so begin() must not be read for it.
    // The row that writes mode before level still expects level first, because the result is
    // ordered by id and not by position.
    if (!*c.error && *c.first) {
      EXPECT_EQ(conditions.begin()->first, c.first);
    }
  }
  // A "when" value of another type is the TOML layer's error.
  const TomlValue doc = toml_parse_text("when = { level = 3 }", "test");
  ModConditions conditions;
  // Condition values are texts even for integer options, so a bare 3 is refused where "3" is
  // accepted.
  EXPECT_THROW(mod_manifest_read_conditions(doc, options, "f", conditions, "patch"), TomlError);
}

TEST(ModValues, SafeRelativePath) {
  // The 512-byte path is a named string: a temporary's c_str() inside the
  // loop's list would dangle once the list is built.
  const std::string longest(512, 'x');
  // Dot segments are allowed as long as the path still ends at something inside the root: a/../b
  // comes to b. By contrast a/.. comes to the root itself and a/b/.. to a folder, so both are
  // refused below. Backslashes separate like slashes, and ..x is an ordinary name.
  for (const char* ok : {"a", "a/b.bin", "a/./b", "a//b", "a/../b", "./a", "a\\b", "data/..x", longest.c_str()}) {
    EXPECT_TRUE(mod_manifest_safe_relative_path(ok)) << ok;
  }
  // The limit counts the whole path: each part is shorter than the accepted 512-byte name, and
  // only the sum 256 + 1 + 256 goes over.
  const std::string long_path = std::string(256, 'a') + "/" + std::string(256, 'b');  // 513 bytes
  for (const std::string& bad : {std::string(""), std::string("../a"), std::string("a/.."), std::string("."),
                                std::string("a/"), std::string("C:x"), std::string("c:/x"), std::string("/etc/x"),
                                std::string("\\x"), std::string("a\\..\\..\\b"), std::string("a/b/.."), long_path,
                                std::string(513, 'x')}) {
    EXPECT_FALSE(mod_manifest_safe_relative_path(bad)) << bad;
  }
}

TEST(ModValues, HexAndSha) {
  // The old byte must be gone after the first parse, which shows that the output is replaced and
  // not appended to.
  std::vector<uint8_t> bytes = {9};
  ASSERT_TRUE(mod_manifest_parse_hex("DE ad_be EF", bytes));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
  // Spaces and underscores are dropped before digits are paired, so "1 2" is the single byte 0x12.
  // An odd number of digits, as in "123", is refused.
  ASSERT_TRUE(mod_manifest_parse_hex("1 2", bytes));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x12}));
  // Separators alone succeed with no bytes, so a caller that needs data has to check for an empty
  // result itself.
  ASSERT_TRUE(mod_manifest_parse_hex(" _ ", bytes));
  EXPECT_TRUE(bytes.empty());
  EXPECT_FALSE(mod_manifest_parse_hex("0x12", bytes));
  EXPECT_FALSE(mod_manifest_parse_hex("123", bytes));
  EXPECT_FALSE(mod_manifest_parse_hex("zz", bytes));

  EXPECT_EQ(mod_sha256_hex("hello", 5), "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  EXPECT_TRUE(mod_manifest_is_sha256_text(mod_sha256_hex("", 0)));
  // Only lowercase digits pass, which gives each digest one spelling and lets two digests be
  // compared as plain strings.
  EXPECT_FALSE(mod_manifest_is_sha256_text("2CF24DBA5FB0A30E26E83B2AC5B9E29E1B161E5C1FA7425E73043362938B9824"));
  EXPECT_FALSE(mod_manifest_is_sha256_text(std::string(63, 'a')));

  EXPECT_TRUE(mod_manifest_is_identifier("a.b-c_9"));
  // 96 characters is the longest identifier accepted; the list below goes one over.
  EXPECT_TRUE(mod_manifest_is_identifier(std::string(96, 'a')));
  for (const std::string& bad : {std::string(""), std::string(".a"), std::string("a."), std::string("A"),
                                std::string("a b"), std::string(97, 'a')}) {
    EXPECT_FALSE(mod_manifest_is_identifier(bad)) << bad;
  }
  EXPECT_TRUE(mod_manifest_is_http_url("https://x"));
  EXPECT_TRUE(mod_manifest_is_http_url("http://"));
  EXPECT_FALSE(mod_manifest_is_http_url("HTTPS://x"));
  EXPECT_FALSE(mod_manifest_is_http_url("ftp://x"));
}

TEST(ModValues, ReadFileLimits) {
  tw_test::TempDir dir("tw-mods-");
  const auto exact = dir.path() / "exact.bin";
  const auto over = dir.path() / "over.bin";
  // truncate() needs an existing file, so both are created empty first and then extended to 256
  // MiB and to one byte more. The limit itself is still accepted.
  std::ofstream(exact).close();
  std::ofstream(over).close();
  // Sparse files: the size limit is taken from the size, not the content.
  ASSERT_EQ(truncate(exact.c_str(), 268435456), 0);
  ASSERT_EQ(truncate(over.c_str(), 268435457), 0);
  std::vector<uint8_t> bytes;
  std::string error;
  EXPECT_TRUE(mod_manifest_read_file(exact, bytes, &error)) << error;
  EXPECT_EQ(bytes.size(), 268435456u);
  // clear() alone keeps the capacity, so this asks for the 256 MiB to be released before the test
  // goes on.
  bytes.clear();
  bytes.shrink_to_fit();
  EXPECT_FALSE(mod_manifest_read_file(over, bytes, &error));
  EXPECT_EQ(error, "archive is too large");
  EXPECT_FALSE(mod_manifest_read_file(dir.path() / "missing.bin", bytes, &error));
  EXPECT_EQ(error, "cannot open " + (dir.path() / "missing.bin").string());
  EXPECT_FALSE(mod_manifest_read_file(dir.path(), bytes, &error));  // a folder is no file
  EXPECT_EQ(error, "cannot open " + dir.path().string());
  const auto empty = dir.write("empty.bin", "");
  // The leftover byte must vanish although the file has nothing to read, and the null error
  // pointer must be accepted.
  bytes = {1};
  EXPECT_TRUE(mod_manifest_read_file(empty, bytes, nullptr));
  EXPECT_TRUE(bytes.empty());
}

TEST(ModValues, EncodingsAndMipsPairs) {
  ModEncoding e{};
  EXPECT_TRUE(mod_manifest_encoding_kind("mips_lui_ori_u32", &e));
  EXPECT_EQ(e, ModEncoding::mips_lui_ori_u32);
  EXPECT_FALSE(mod_manifest_encoding_kind("U8", &e));
  EXPECT_FALSE(mod_manifest_encoding_kind("u64le", &e));

  // The addend shifts both ends of the option's range before they are held against the encoding:
  // -1..254 plus 1 is 0..255 and fits u8, while without the addend -1 is below zero. Signed
  // overflow is undefined in C++, so the wrapping rows must be caught before the addition is made.
  struct Case {
    int64_t min, max, addend;
    ModEncoding encoding;
    bool fits;
  } cases[] = {
      {0, 255, 0, ModEncoding::u8, true},
      {0, 255, 1, ModEncoding::u8, false},
      {-1, 254, 1, ModEncoding::u8, true},
      {-1, 255, 1, ModEncoding::u8, false},
      {-1, 254, 0, ModEncoding::u8, false},
      {0, 65535, 0, ModEncoding::u16le, true},
      {0, 65536, 0, ModEncoding::u16le, false},
      {0, 4294967295, 0, ModEncoding::u32le, true},
      {0, 4294967295, 0, ModEncoding::mips_lui_ori_u32, true},
      {INT64_MAX - 1, INT64_MAX, 2, ModEncoding::u32le, false},  // would wrap
      {INT64_MIN, 0, -1, ModEncoding::u32le, false},             // would wrap
      {10, 20, -10, ModEncoding::u8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.min) + ".." + std::to_string(c.max) + " + " + std::to_string(c.addend));
    // The default "0" takes no part: in the 10..20 row it would give -10, and that row still fits.
    EXPECT_EQ(mod_encoding_fits(int_option("n", c.min, c.max, 1), c.addend, c.encoding), c.fits);
  }

  // Lays two instruction words out low byte first, so 0x3C04801F is stored as 1F 80 04 3C.
  auto pair = [](uint32_t w0, uint32_t w1) {
    std::array<uint8_t, 8> g{};
    for (int i = 0; i < 4; ++i) {
      g[i] = static_cast<uint8_t>(w0 >> (8 * i));
      g[4 + i] = static_cast<uint8_t>(w1 >> (8 * i));
    }
    return mod_mips_linked_lui_ori(g.data());
  };
  // LUI puts 0x801F into the upper half of register 4, and ORI reads and writes the same register
  // to add 0x00A8, giving 0x801F00A8. The rows below each break one part of that link.
  EXPECT_TRUE(pair(0x3C04801F, 0x348400A8));
  EXPECT_FALSE(pair(0x3C04801F, 0x348500A8));  // ORI writes another register
  // The fields agree here, but MIPS register 0 reads as zero whatever is written to it, so the
  // pair could not hold a value.
  EXPECT_FALSE(pair(0x3C00801F, 0x340000A8));  // register 0
  EXPECT_FALSE(pair(0x3C24801F, 0x348400A8));  // LUI with rs set
  EXPECT_FALSE(pair(0x3C04801F, 0x248400A8));  // ADDIU, not ORI
}

TEST(ModValues, CanonicalIntegers) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  } cases[] = {
      {"0", true, 0},
      {"42", true, 42},
      {"-7", true, -7},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"12345678901234567890", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {" 42", false, 0},
      {"+42", false, 0},
      {"042", false, 0},
      {"007", false, 0},
      {"-0", false, 0},
      {"4.2", false, 0},
      {"1e3", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // No row expects 99, so an accepted text must really store its value. For refused texts v is
    // not checked.
    int64_t v = 99;
    EXPECT_EQ(mod_parse_canonical_int(c.text, &v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
}

TEST(ModValues, OrderedConstraint) {
  ModPackage p;
  p.options = {int_option("a", 0, 9, 1), int_option("b", 0, 9, 1), int_option("c", 0, 9, 1)};
  ModConstraint c;
  c.feature = "f";
  c.options = {"a", "b", "c"};
  std::map<std::string, std::string> values = {{"a", "1"}, {"b", "1"}, {"c", "2"}};
  // The lookup reads values by reference, so later edits to the map reach the next check without
  // building it again.
  const ModValueLookup lookup = [&](const std::string& id) { return values[id]; };
  std::string message = "untouched";
  // Equal neighbours are in order. The direction has not been set yet, so this also shows that the
  // default is nondecreasing.
  EXPECT_TRUE(mod_constraint_check_ordered(p, c, lookup, &message));
  EXPECT_EQ(message, "untouched");
  c.direction = ModOrderDirection::nonincreasing;
  // The pair a and b passes with 1 and 1; b with 1 below c with 2 is the one that fails, and the
  // message names just that pair.
  EXPECT_FALSE(mod_constraint_check_ordered(p, c, lookup, &message));
  EXPECT_EQ(message, "Label b must be greater than or equal to Label c");
  c.direction = ModOrderDirection::nondecreasing;
  values["c"] = "0";
  // The name ghost has a value but no option in the package. It equals c at 0, so the break
  // reported is b with 1 above c with 0.
  c.options = {"a", "b", "c", "ghost"};
  values["ghost"] = "0";
  EXPECT_FALSE(mod_constraint_check_ordered(p, c, lookup, &message));
  EXPECT_EQ(message, "Label b must be less than or equal to Label c");
  c.options = {"c", "ghost"};
  values["ghost"] = "-1";
  EXPECT_FALSE(mod_constraint_check_ordered(p, c, lookup, &message));
  EXPECT_EQ(message, "Label c must be less than or equal to ghost");  // no option record: the id
  // "+5" is not a canonical integer and "x" is no number, so the check fails on the values before
  // any order can be judged.
  values["a"] = "+5";
  values["b"] = "x";
  c.options = {"b", "a"};
  c.direction = ModOrderDirection::nonincreasing;
  EXPECT_FALSE(mod_constraint_check_ordered(p, c, lookup, &message));
  EXPECT_EQ(message, "constraint references a non-integer value");
  // A single option has no neighbour to compare with, so the check passes even though its value is
  // still "+5".
  c.options = {"a"};
  EXPECT_TRUE(mod_constraint_check_ordered(p, c, lookup, &message));
  c.kind = ModConstraintKind::requires_feature;
  message = "untouched";
  // A constraint of another kind returns false without writing a message, so false alone does not
  // mean that there is a text to show.
  EXPECT_FALSE(mod_constraint_check_ordered(p, c, lookup, &message));
  EXPECT_EQ(message, "untouched");
}
