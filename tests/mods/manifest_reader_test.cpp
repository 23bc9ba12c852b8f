// The manifest reader over small fixture manifests: one table row per
// reader message (the first broken rule wins), what a valid manifest reads
// into, and the quirks stored manifests rely on.
#include <gtest/gtest.h>

#include "mods/mod_store.h"
#include "support/temp_dir.h"

using namespace TarnwheelV4;

namespace {

// Digest of the five bytes SetUp writes to pkg/data/p.bin. The two must change together, or the
// overlay rows that expect acceptance fail on the checksum. The upper-case copy in the "overlay
// hash case" row is the same digest, so letter case is the one thing wrong there.
const char* const kHello = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";  // "hello"
// A well-formed lower-case hash for rows where only the shape counts. It is not the digest of any
// fixture file: the "derived disc" row passes with it although patch.vcdiff holds just "x", which
// shows that the reader does not compare that patch with its hash.
const std::string kSha(64, 'a');

// Changes the first occurrence only, and returns the text untouched when the search text is
// absent. After editing a builder below, check that the strings the rows search for still occur in
// it, and that the intended place still comes first; otherwise a row tests a different manifest
// from the one its label describes.
std::string sub(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Top-level keys, then one target (with a disc hash when disc is set).
std::string head(int fv, const std::string& top = "", bool disc = false) {
  // The extra keys must stand before [[target]], because in TOML a key after a table header
  // belongs to that table. The newline in front of [[target]] ends the last extra key, so callers
  // pass top without one. Text appended to the result lands inside the target table unless it
  // opens its own header.
  std::string t = "format_version = " + std::to_string(fv) +
                  "\nid = \"pkg\"\nversion = \"1.0.0\"\nname = \"Pkg\"\n" + top +
                  "\n[[target]]\ngame_id = \"SLUS-00001\"\n";
  // Still inside the open [[target]] table. Overlay rows set disc because the reader accepts
  // overlays only if each target has this hash; the "overlay without disc hash" row leaves it out
  // to get that message.
  if (disc) t += "disc_sha256 = \"" + kSha + "\"\n";
  return t;
}

// Feature "f" is the default owner in the option, patch, overlay and resource builders below. Its
// table is the last one open, so a row can add a feature key right behind it, as the channel rows
// do.
const std::string F = "[[feature]]\nid = \"f\"\nname = \"F\"\n";
const std::string G = "[[feature]]\nid = \"g\"\nname = \"G\"\n";
// The default bounds 0..255 are exactly what one unsigned byte holds. The bounds come last, so a
// caller can pass other text for them or append further option keys such as disabled_by.
std::string int_opt(const std::string& id, const std::string& bounds = "min = 0\nmax = 255\ndefault = 0",
                     const std::string& feature = "f") {
  // The id doubles as the label, so a message that names an option, such as "a must be less than
  // or equal to b", does not show which of the two the reader printed.
  return "[[option]]\nfeature = \"" + feature + "\"\nid = \"" + id + "\"\nlabel = \"" + id +
         "\"\ntype = \"integer\"\n" + bounds + "\n";
}
const std::string N = int_opt("n");
// Has no default and leaves its table open, so rows can append default or disabled_by lines
// directly.
const std::string ON = "[[option]]\nfeature = \"f\"\nid = \"on\"\nlabel = \"On\"\ntype = \"boolean\"\n";
// The choices are an inline array, which keeps the whole option in one table. Rows break it by
// substitution: default "c" is not among a and b, and renaming the key to xchoice makes the
// required key go missing.
const std::string MODE =
    "[[option]]\nfeature = \"f\"\nid = \"mode\"\nlabel = \"Mode\"\ntype = \"choice\"\ndefault = \"a\"\n"
    "choice = [{ value = \"a\", label = \"A\" }, { value = \"b\", label = \"B\" }]\n";
// A feature-style manifest at a format version with the given sections.
std::string fs_(int fv, const std::string& body, bool disc = false) { return head(fv, "", disc) + F + body; }
// The rest argument has to supply the replacement, and may add conditions or an order. With the
// default guard of four zero bytes, a literal replacement must be four bytes long too; three bytes
// give the equal-length message.
std::string main_patch(const std::string& rest, const std::string& expected = "00 00 00 00") {
  // The address is a multiple of four, which the instruction pair encoding needs. Rows that test
  // alignment or the address range substitute this exact spelling, 0x80010000.
  return "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = 0x80010000\nexpected = \"" + expected + "\"\n" +
         rest + "\n";
}
// Uses the guard bytes as the replacement as well, so the lengths agree and only the target, the
// offset or the range can be at fault. The offset is passed as text so that rows can write -1 or
// numbers beyond 32 bits.
std::string disc_patch(const std::string& target, const std::string& offset, const std::string& expected) {
  return "[[patch]]\nfeature = \"f\"\ntarget = \"" + target + "\"\noffset = " + offset + "\nexpected = \"" + expected +
         "\"\nreplace = \"" + expected + "\"\n";
}
// The defaults name a fixture file and its true digest, so a row can spoil one property and leave
// the others valid. Offset 4096 is 2 x 2048, the start of a user-data sector.
std::string overlay(const std::string& rest, const std::string& file = "data/p.bin", const char* sha = kHello) {
  return "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 4096\nfile = \"" + file + "\"\nsha256 = \"" +
         sha + "\"\n" + rest + "\n";
}
// Sets no format, which the reader accepts for a plain file from format version 5. Anything about
// media identity, defaults or source binding has to come from the caller.
std::string resource(const std::string& rest) {
  return "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\n" + rest + "\n";
}
// Has no feature key, since the reader takes derived discs only in packages without [[feature]]
// tables. The default patch name is a file that SetUp creates; a row that names another file gets
// the missing-asset message.
std::string derived(const std::string& rest, const std::string& patch = "patch.vcdiff") {
  return "[[derived_disc]]\npatch = \"" + patch + "\"\npatch_sha256 = \"" + kSha + "\"\noutput_size = 1000\n" +
         "output_sha256 = \"" + kSha + "\"\n" + rest + "\n";
}
// Stored little-endian: the words are 0x3C04801F and 0x348400A8, which together load 0x801F00A8.
// The immediates sit in bytes 0-1 and 4-5, while bytes 2-3 and 6-7 hold opcodes and registers. The
// overlap rows further down depend on this layout.
const std::string LUI_ORI = "1F 80 04 3C A8 00 84 34";  // lui a0,0x801F; ori a0,a0,0xA8

// One row of a table. Most rows break a single rule; where a row breaks several, its reason is the
// message of the rule that is checked first.
struct Case {
  // Printed through SCOPED_TRACE when a row fails, so labels should be distinct within a table.
  const char* what;
  std::string text;
  std::string reason;  // empty: the manifest is accepted
  // Do not set this together with an empty reason: every string starts with the empty string, so
  // such a row would pass whatever the reader said.
  bool prefix = false;  // reason is only the start of the message (TOML layer texts)
};

// read() puts a manifest beside the fixture files and turns the outcome into one string, and run()
// compares that string for each row. gtest builds a new fixture object for each TEST_F, so SetUp
// runs again before each table.
class ReaderFixture : public ::testing::Test {
 protected:
  // The payload files must exist before any manifest is read, because the reader opens overlay
  // payloads and looks for the derived disc patch while it validates. Paths that rows expect to be
  // missing, such as data/none.bin, must not be added here.
  void SetUp() override {
    // Five bytes; the digest kHello and the expected payload_size of 5 both depend on this exact
    // text, without a trailing newline.
    dir_.write("pkg/data/p.bin", "hello");
    dir_.write("pkg/empty.bin", "");
    dir_.write("pkg/patch.vcdiff", "x");
  }
  // The reader's result for a manifest text: "" when it was accepted.
  std::string read(const std::string& text, ModPackage* out = nullptr) {
    // Each call uses the same path, directly in pkg, so file names in a manifest resolve against
    // the fixture files above.
    const auto path = dir_.write("pkg/manifest.toml", text);
    ModPackage p;
    std::string error;
    const bool ok = ModPackageManager::read_manifest(path, p, &error);
    // Copied on failure as well, so a caller has to check the returned string before it relies on
    // the package.
    if (out) *out = p;
    if (ok) return "";
    const std::string lead = path.string() + ": ";
    // rfind with position 0 matches only at the start, so this checks that a rejection message
    // begins with the manifest path. The path is then cut off, because it lies in a temporary
    // directory and could not be written into a table.
    EXPECT_EQ(error.rfind(lead, 0), 0u) << error;
    return error.substr(lead.size());
  }
  // Uses EXPECT checks, so a failing row is reported and the rows after it still run.
  void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const std::string got = read(c.text);
      // Without prefix the whole text must match, which for an empty reason means that the
      // manifest was accepted. With prefix only the start counts, so wording and positions added
      // by the TOML layer may vary.
      if (c.prefix) EXPECT_EQ(got.rfind(c.reason, 0), 0u) << got;
      else EXPECT_EQ(got, c.reason);
    }
  }
  tw_test::TempDir dir_{"tw-mods-"};
};

}  // namespace

// Format versions 1 to 9 are the supported range, so 0 and 10 are refused. The second row breaks
// two rules, version 0 and an unknown channel, and expects the channel message; moving that check
// behind the version check would change the result.
TEST_F(ReaderFixture, IdentityAndFeatures) {
  // Some rows pin leniency that must survive: version "1.0.0." passes, so do a bare "builtin:" and
  // a dependency on the package itself, and a prepare key that is not a string is ignored even at
  // version 1. Leaving out [[feature]] gives an accepted legacy package, but an empty feature
  // array is an error, so the presence of the key matters and not just the number of features.
  run({
      {"minimal legacy package", head(1), ""},
      {"channel is read before the identity checks", head(0, "channel = \"beta\""),
       "channel must be stable, experimental or developer"},
      {"format_version 0", head(0), "unsupported format_version"},
      {"format_version 10", head(10), "unsupported format_version"},
      {"missing name", sub(head(1), "name = \"Pkg\"\n", ""), "required key \"name\" is missing", true},
      {"id of the wrong type", sub(head(1), "id = \"pkg\"", "id = 5"), "key \"id\": TOML value is an integer", true},
      {"syntax error", head(1) + "[[feature]\n", "Error while parsing table header", true},
      {"duplicate author link", head(1) + "[[author_link]]\nname = \"A\"\nurl = \"https://a\"\n"
                                          "[[author_link]]\nname = \"A\"\nurl = \"https://b\"\n",
       "empty or duplicate author link name"},
      {"empty author link name", head(1) + "[[author_link]]\nname = \"\"\nurl = \"https://a\"\n",
       "empty or duplicate author link name"},
      {"author link scheme", head(1) + "[[author_link]]\nname = \"A\"\nurl = \"ftp://a\"\n",
       "author link URL must use http or https"},
      {"source url scheme", head(1, "source_url = \"www.example.org\""), "source URL must use http or https"},
      {"package id", sub(head(1), "id = \"pkg\"", "id = \"Pkg\""), "invalid package id"},
      {"version", sub(head(1), "1.0.0", "1.2"), "invalid semantic version"},
      {"version with a trailing dot", sub(head(1), "1.0.0", "1.0.0."), ""},
      {"empty name", sub(head(1), "name = \"Pkg\"", "name = \"\""), "package name is empty"},
      {"resolver", head(1, "resolver = \"custom\""), "resolver must be declarative or builtin:<id>"},
      {"bare builtin: resolver", head(1, "resolver = \"builtin:\""), ""},
      {"save compatibility", head(1, "save_compatibility = \"private\""), "save_compatibility must be shared or isolated"},
      {"prepare before 9", head(8, "prepare = \"prep\""), "media preparation requires format_version 9 and a valid provider id"},
      {"prepare id", head(9, "prepare = \"Prep\""), "media preparation requires format_version 9 and a valid provider id"},
      {"prepare of another type is ignored", head(1, "prepare = 5"), ""},
      {"empty game id", sub(head(1), "game_id = \"SLUS-00001\"", "game_id = \"\""), "target game_id is empty"},
      {"no target", sub(head(1), "[[target]]\ngame_id = \"SLUS-00001\"\n", ""), "package has no [[target]] entries"},
      {"dependency id", head(1) + "[[dependency]]\nid = \"Other\"\n", "invalid dependency id"},
      {"dependency on itself", head(1) + "[[dependency]]\nid = \"pkg\"\n", ""},
      {"conflict id", head(1, "conflicts = [\"ok\", \"Not-ok\"]"), "invalid conflict id"},
      {"feature channel before 6", head(5) + F + "channel = \"stable\"\n", "per-feature channel requires format_version 6"},
      {"feature channel text", head(6) + F + "channel = \"beta\"\n", "channel must be stable, experimental or developer"},
      {"duplicate feature", head(1) + F + F, "invalid or duplicate feature id"},
      {"feature id", sub(head(1) + F, "id = \"f\"", "id = \".f\""), "invalid or duplicate feature id"},
      {"feature name", sub(head(1) + F, "name = \"F\"", "name = \"\""), "feature name is empty"},
      {"empty feature list", head(1, "feature = []"), "package has no [[feature]] entries"},
  });
}

// Option ids are unique within a feature, not within the package: "n" may exist in both f and g
// but not twice in f. disabled_by is looked up in the option's own feature and must name another
// option of type boolean, so a choice option and an option of the other feature get the same
// message.
TEST_F(ReaderFixture, Options) {
  // The step grid starts at min, and the default must lie on it. With min 0, max 10 and step 3 the
  // values are 0, 3, 6 and 9, so 9 passes and 10 fails although it equals max. A boolean default
  // is read as text: "yes" is refused, while a bare TOML true passes without taking effect, as
  // ValidPackageContents shows.
  run({
      {"unknown feature", fs_(1, int_opt("n", "min = 0\nmax = 1\ndefault = 0", "g")), "option references unknown feature"},
      {"same id in two features", head(1) + F + G + N + int_opt("n", "min = 0\nmax = 1\ndefault = 0", "g"), ""},
      {"same id in one feature", fs_(1, N + N), "invalid or duplicate option id"},
      {"option id", fs_(1, int_opt("N")), "invalid or duplicate option id"},
      {"choice default", fs_(1, sub(MODE, "default = \"a\"", "default = \"c\"")), "choice default is not declared"},
      {"choice without choices", fs_(1, sub(MODE, "choice = [", "xchoice = [")), "required key \"choice\"", true},
      {"integer on the step grid", fs_(1, int_opt("n", "min = 0\nmax = 10\nstep = 3\ndefault = 9")), ""},
      {"integer off the step grid", fs_(1, int_opt("n", "min = 0\nmax = 10\nstep = 3\ndefault = 10")),
       "invalid integer bounds/default"},
      {"integer max below min", fs_(1, int_opt("n", "min = 5\nmax = 4\ndefault = 5")), "invalid integer bounds/default"},
      {"integer step 0", fs_(1, int_opt("n", "min = 0\nmax = 4\nstep = 0\ndefault = 0")), "invalid integer bounds/default"},
      {"integer default outside", fs_(1, int_opt("n", "min = 0\nmax = 4\ndefault = 5")), "invalid integer bounds/default"},
      {"integer default as text", fs_(1, int_opt("n", "min = 0\nmax = 4\ndefault = \"1\"")), "key \"default\"", true},
      {"boolean default text", fs_(1, ON + "default = \"yes\"\n"), "boolean default must be true or false"},
      {"boolean default TOML true is lenient", fs_(1, ON + "default = true\n"), ""},
      {"unknown type", fs_(1, sub(ON, "boolean", "float")), "unknown option type"},
      {"disabled_by itself", fs_(1, ON + "disabled_by = \"on\"\n"), "option disabled_by references itself"},
      {"disabled_by a choice", fs_(1, MODE + ON + "disabled_by = \"mode\"\n"),
       "option disabled_by must name a boolean option in the same feature"},
      {"disabled_by another feature", head(1) + F + G + ON + sub(sub(ON, "\"f\"", "\"g\""), "\"on\"", "\"x\"") +
                                          "disabled_by = \"on\"\n",
       "option disabled_by must name a boolean option in the same feature"},
      {"disabled_by a boolean", fs_(1, ON + int_opt("n") + "disabled_by = \"on\"\n"), ""},
  });
}

// The version gates come in steps: 5 for resources, 8 for verified media, 9 for hidden, input and
// shared sources. A gate is checked before the details it guards, so the version 7 row reports the
// version although size and hash are missing as well.
TEST_F(ReaderFixture, Resources) {
  // A complete identity, from which rows spoil one part at a time. A size of 0 and 536870913, one
  // byte more than 512 MiB, are refused, and so is an upper-case hash. The folder format cannot
  // carry an identity, though it is valid without one.
  const std::string verified = "format = \"psx-disc\"\nsize = 1024\nsha256 = \"" + kSha + "\"";
  // A default may be a relative file or folder inside the package, but not one that climbs out
  // with "..", and verified media may not have a default. The shared_source rows set prepare in
  // the head so that the preparer rule is met and only the missing input_only or the upper-case id
  // can fail.
  run({
      {"before 5", fs_(4, resource("")), "resources require format_version 5"},
      {"plain file", fs_(5, resource("")), ""},
      {"verified media before 8", fs_(7, resource("format = \"psx-disc\"")), "verified media requires format_version 8"},
      {"verified media needs size", fs_(8, resource("format = \"psx-disc\"")), "required key \"size\"", true},
      {"verified media", fs_(8, resource(verified)), ""},
      {"verified media size 0", fs_(8, resource(sub(verified, "1024", "0"))), "invalid verified media identity or format"},
      {"verified media too large", fs_(8, resource(sub(verified, "1024", "536870913"))),
       "invalid verified media identity or format"},
      {"verified media upper-case hash", fs_(8, resource(sub(verified, kSha, std::string(64, 'A')))),
       "invalid verified media identity or format"},
      {"verified folder", fs_(8, resource(sub(verified, "psx-disc", "folder"))), "invalid verified media identity or format"},
      {"verified media with a default", fs_(8, resource(sub(verified, "psx-disc", "file") + "\ndefault = \"a.bin\"")),
       "resource default must be a safe package-relative file or folder"},
      {"unsafe default", fs_(5, resource("default = \"../a.bin\"")),
       "resource default must be a safe package-relative file or folder"},
      {"default folder", fs_(5, resource("format = \"folder\"\ndefault = \"textures\"")), ""},
      {"hidden before 9", fs_(8, resource("hidden = true")), "source bindings require format_version 9"},
      {"shared source without input", head(9, "prepare = \"prep\"") + F + resource("shared_source = \"disc\""),
       "shared_source requires an input resource and valid id"},
      {"shared source id", head(9, "prepare = \"prep\"") + F + resource("input_only = true\nshared_source = \"Disc\""),
       "shared_source requires an input resource and valid id"},
      {"input without preparer", fs_(9, resource("input_only = true")), "source inputs require a trusted preparer"},
      {"bound input", head(9, "prepare = \"prep\"") + F + resource("input_only = true\nshared_source = \"disc\""), ""},
      {"unknown feature", fs_(5, sub(resource(""), "\"f\"", "\"g\"")), "resource references unknown feature"},
      {"duplicate id", fs_(5, resource("") + resource("")), "invalid or duplicate resource id"},
      {"empty label", fs_(5, sub(resource(""), "\"R\"", "\"\"")), "resource label is empty"},
      {"format", fs_(5, resource("format = \"zip\"")), "unsupported resource format"},
  });
}

TEST_F(ReaderFixture, ConstraintsAndRequirements) {
  // The defaults are a = 5 and b = 3, so a nonincreasing order over a, b holds (5 >= 3) and a
  // nondecreasing one fails on the defaults alone. Changing either number can swap the outcome of
  // those rows.
  const std::string ab = int_opt("a", "min = 0\nmax = 9\ndefault = 5") + int_opt("b", "min = 0\nmax = 9\ndefault = 3");
  // The options are passed as TOML array text, which lets rows give one id, a repeated id or an
  // option of the wrong type.
  auto ordered = [](const std::string& direction, const std::string& options) {
    return "[[constraint]]\nfeature = \"f\"\nkind = \"ordered_integer\"\ndirection = \"" + direction +
           "\"\noptions = " + options + "\n";
  };
  // Makes feature f depend on feature g of the same package. A row has to add G itself, unless the
  // unknown feature is what it tests.
  auto needs = [](const std::string& rest) {
    return "[[constraint]]\nfeature = \"f\"\nkind = \"requires_feature\"\nrequires_feature = \"g\"\n" + rest + "\n";
  };
  // A requirement points to a feature of another package, so "other" and "x" need no definition in
  // the manifest. The "requirement on itself" row shows that the package's own id is refused in
  // favour of a constraint.
  auto requirement = [](const std::string& rest) {
    return "[[requirement]]\nfeature = \"f\"\npackage = \"other\"\nrequires_feature = \"x\"\n" + rest + "\n";
  };
  // requires_option is looked up in the required feature, not in the one that owns the constraint,
  // so the choice option has to belong to g for these rows.
  const std::string g_mode = sub(MODE, "\"f\"", "\"g\"");
  // The row with the constraint on unknown feature g declares neither a nor b, yet expects the
  // feature message, so ownership is checked before the options. requires_option and
  // requires_value must come as a pair, and so must when_option and when_value. The legacy
  // requirement row uses version 9 to get past the version 7 gate and reach the ownership rule.
  run({
      {"before 3", fs_(2, ab + ordered("nonincreasing", "[\"a\", \"b\"]")), "constraints require format_version 3"},
      {"ordered", fs_(3, ab + ordered("nonincreasing", "[\"a\", \"b\"]")), ""},
      {"unknown feature", fs_(3, sub(ordered("nonincreasing", "[\"a\", \"b\"]"), "\"f\"", "\"g\"")),
       "constraint references unknown feature"},
      {"direction", fs_(3, ab + ordered("down", "[\"a\", \"b\"]")),
       "ordered_integer direction must be nondecreasing or nonincreasing"},
      {"one option", fs_(3, ab + ordered("nonincreasing", "[\"a\"]")), "ordered_integer requires at least two options"},
      {"choice option", fs_(3, ab + MODE + ordered("nonincreasing", "[\"a\", \"mode\"]")),
       "ordered_integer must reference same-feature integer options"},
      {"duplicate", fs_(3, ab + ordered("nonincreasing", "[\"a\", \"b\", \"a\"]")), "ordered_integer contains a duplicate option"},
      {"defaults break it", fs_(3, ab + ordered("nondecreasing", "[\"a\", \"b\"]")),
       "constraint defaults are invalid: a must be less than or equal to b"},
      {"unknown kind", fs_(3, "[[constraint]]\nfeature = \"f\"\nkind = \"excludes\"\n"), "unknown constraint kind"},
      {"requires_feature before 4", head(3) + F + G + needs(""), "requires_feature constraints require format_version 4"},
      {"requires_feature", head(4) + F + G + needs(""), ""},
      {"requires unknown feature", fs_(4, needs("")), "requires_feature references unknown feature"},
      {"requires half an option", head(4) + F + G + needs("requires_option = \"mode\""),
       "requires_feature option constraint requires both requires_option and requires_value"},
      {"requires unknown option", head(4) + F + G + needs("requires_option = \"mode\"\nrequires_value = \"a\""),
       "requires_feature references unknown option"},
      {"requires invalid value", head(4) + F + G + g_mode + needs("requires_option = \"mode\"\nrequires_value = \"c\""),
       "requires_feature references invalid option value"},
      {"requires option value", head(4) + F + G + g_mode + needs("requires_option = \"mode\"\nrequires_value = \"b\""), ""},
      {"requirement in a legacy package", head(9) + requirement(""), "requirements require explicit [[feature]] ownership"},
      {"requirement before 7", fs_(6, requirement("")), "requirements require format_version 7"},
      {"requirement", fs_(7, requirement("version = \"^1.0.0\"")), ""},
      {"requirement unknown key", fs_(7, requirement("when_enabled = true")), "requirement has unknown field: when_enabled"},
      {"requirement unknown feature", fs_(7, sub(requirement(""), "\"f\"", "\"g\"")), "requirement references unknown feature"},
      {"requirement package id", fs_(7, sub(requirement(""), "\"other\"", "\"Other\"")), "requirement references an invalid id"},
      {"requirement feature id", fs_(7, sub(requirement(""), "\"x\"", "\"X\"")), "requirement references an invalid id"},
      {"requirement on itself", fs_(7, sub(requirement(""), "\"other\"", "\"pkg\"")),
       "requirement names its own package; use a requires_feature [[constraint]] instead"},
      {"requirement empty version", fs_(7, requirement("version = \"\"")), "requirement version is empty"},
      {"requirement condition", fs_(7, ON + requirement("when_option = \"on\"")),
       "requirement condition requires both when_option and when_value"},
      {"requirement condition value", fs_(7, ON + requirement("when = { on = \"yes\" }")),
       "requirement condition has invalid option value"},
  });
}

// Offsets count from the start of the expected bytes, and a value must end inside them. With a
// four-byte guard, a u16le at offset 2 ends at 4 and fits, and at offset 3 it would end at 5.
// Offset 5 starts behind the guard and has its own row, because a check written as size minus
// offset would wrap in unsigned arithmetic. Fields may not share a byte: u16le at 0 and at 1 both
// cover byte 1.
TEST_F(ReaderFixture, Patches) {
  // Left unclosed, so each row adds the encoding, any further keys and the closing brace. It names
  // option "n", which the row must declare in front of the patch with the range it wants to test.
  const std::string rf = "replace_from = { option = \"n\", encoding = ";
  // The full unsigned 16-bit range, so a u16le value always fits and the offset is the only thing
  // that can fail.
  const std::string n16 = int_opt("n", "min = 0\nmax = 65535\ndefault = 0");
  // The range and the addend are judged at both ends, not at the default. 0..255 plus 1 reaches
  // 256 and overflows a byte; -1..254 plus 1 becomes 0..255 and fits; -1..255 plus 1 reaches 256
  // again.
  const std::string n255 = int_opt("n", "min = 0\nmax = 255\ndefault = 0");
  // The full unsigned 32-bit range, which the two 16-bit immediates of a LUI/ORI pair can hold
  // together. As replace_from, the encoding takes a main_exe patch at an address divisible by four
  // whose guard is exactly the eight bytes of the pair. In the "guard not linked" row the second
  // instruction writes a1 instead of a0.
  const std::string nm = int_opt("n", "min = 0\nmax = 4294967295\ndefault = 0");
  // Sectors are 2048 bytes for disc_user and 2352 for disc_raw, also written "disc", so two bytes
  // at 2047 cross in the first but not in the second. Offset 8796093022208 is 2048 x 2^32, the
  // first sector number beyond 32 bits. Four bytes at 0xFFFFFFFC end exactly at the top of memory
  // and pass, five do not. In when_integer, eq and ne need a selectable value, so ne 3 fails on
  // the grid 0, 5, 10 while lt 3 is accepted.
  run({
      {"literal", fs_(1, main_patch("replace = \"01 02 03 04\"")), ""},
      {"unknown feature", fs_(1, sub(main_patch("replace = \"01 02 03 04\""), "\"f\"", "\"g\"")),
       "patch references unknown feature"},
      {"target", fs_(1, sub(main_patch("replace = \"01 02 03 04\""), "main_exe", "ram")),
       "patch target must be main_exe, disc_raw, or disc_user"},
      {"negative address", fs_(1, sub(main_patch("replace = \"01 02 03 04\""), "0x80010000", "-4")),
       "patch address is negative"},
      {"negative offset", fs_(1, disc_patch("disc", "-1", "00")), "patch offset is negative"},
      {"expected not hex", fs_(1, main_patch("replace = \"01\"", "0x00")), "patch expected must be non-empty hex"},
      {"expected empty", fs_(1, main_patch("replace = \"\"", " ")), "patch expected must be non-empty hex"},
      {"replace and fields", fs_(4, main_patch("replace = \"01 02 03 04\"\nfields = [{ replace = \"01\" }]")),
       "patch requires exactly one of replace, replace_from, or fields"},
      {"no replacement", fs_(1, main_patch("")), "patch requires exactly one of replace, replace_from, or fields"},
      {"replace length", fs_(1, main_patch("replace = \"01 02 03\"")),
       "patch expected/replace must be equal-length non-empty hex"},
      // replace_from
      {"replace_from before 2", fs_(1, N + main_patch(rf + "\"u8\" }")), "replace_from requires format_version 2"},
      {"replace_from u8", fs_(2, N + main_patch(rf + "\"u8\" }")), ""},
      {"replace_from unknown key", fs_(2, N + main_patch(rf + "\"u8\", scale = 2 }")),
       "replace_from has unknown field: scale"},
      {"replace_from negative offset", fs_(2, N + main_patch(rf + "\"u8\", offset = -1 }")),
       "replace_from offset must not be negative"},
      {"replace_from encoding", fs_(2, N + main_patch(rf + "\"u64le\" }")), "replace_from encoding is unsupported"},
      {"replace_from MIPS before 3", fs_(2, nm + main_patch(rf + "\"mips_lui_ori_u32\" }", LUI_ORI)),
       "typed MIPS encodings and omit_when_default require format_version 3"},
      {"omit_when_default before 3", fs_(2, N + main_patch(rf + "\"u8\", omit_when_default = true }")),
       "typed MIPS encodings and omit_when_default require format_version 3"},
      {"replace_from boolean option", fs_(2, ON + sub(main_patch(rf + "\"u8\" }"), "\"n\"", "\"on\"")),
       "replace_from must reference a same-feature integer option"},
      {"u16le at offset 3 of 4", fs_(2, n16 + main_patch(rf + "\"u16le\", offset = 3 }")),
       "replace_from value exceeds expected byte range"},
      {"u16le at offset 2 of 4", fs_(2, n16 + main_patch(rf + "\"u16le\", offset = 2 }")), ""},
      {"u16le at offset 5 of 4", fs_(2, n16 + main_patch(rf + "\"u16le\", offset = 5 }")),
       "replace_from value exceeds expected byte range"},
      {"u8 0..255 plus 1", fs_(2, n255 + main_patch(rf + "\"u8\", addend = 1 }")),
       "replace_from option range/addend does not fit encoding"},
      {"u8 -1..254 plus 1", fs_(2, int_opt("n", "min = -1\nmax = 254\ndefault = 0") + main_patch(rf + "\"u8\", addend = 1 }")),
       ""},
      {"u8 -1..255 plus 1", fs_(2, int_opt("n", "min = -1\nmax = 255\ndefault = 0") + main_patch(rf + "\"u8\", addend = 1 }")),
       "replace_from option range/addend does not fit encoding"},
      {"MIPS on a disc target", fs_(3, nm + sub(disc_patch("disc_raw", "0", LUI_ORI), "replace = \"" + LUI_ORI + "\"",
                                              rf + "\"mips_lui_ori_u32\" }")),
       "typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair at offset zero without an addend"},
      {"MIPS unaligned", fs_(3, nm + sub(main_patch(rf + "\"mips_lui_ori_u32\" }", LUI_ORI), "0x80010000", "0x80010002")),
       "typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair at offset zero without an addend"},
      {"MIPS with 12 guard bytes", fs_(3, nm + main_patch(rf + "\"mips_lui_ori_u32\" }", LUI_ORI + " 00 00 00 00")),
       "typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair at offset zero without an addend"},
      {"MIPS guard not linked", fs_(3, nm + main_patch(rf + "\"mips_lui_ori_u32\" }", "1F 80 04 3C A8 00 85 34")),
       "typed MIPS encoding guard is not a linked LUI/ORI register pair"},
      {"MIPS pair", fs_(3, nm + main_patch(rf + "\"mips_lui_ori_u32\", omit_when_default = true }", LUI_ORI)), ""},
      // sparse fields
      {"fields before 4", fs_(3, main_patch("fields = [{ replace = \"01\" }]")), "sparse patch fields require format_version 4"},
      {"fields empty", fs_(4, main_patch("fields = []")), "sparse patch fields must not be empty"},
      {"fields not an array", fs_(4, main_patch("fields = { replace = \"01\" }")), "key \"fields\"", true},
      {"field unknown key", fs_(4, main_patch("fields = [{ replace = \"01\", size = 1 }]")),
       "sparse patch field has unknown field: size"},
      {"field negative offset", fs_(4, main_patch("fields = [{ replace = \"01\", offset = -1 }]")),
       "sparse patch field offset must not be negative"},
      {"field with only an offset", fs_(4, main_patch("fields = [{ offset = 1 }]")),
       "sparse patch field requires exactly one of literal replace or option encoding"},
      {"field with option and replace", fs_(4, N + main_patch("fields = [{ replace = \"01\", option = \"n\" }]")),
       "sparse patch field requires exactly one of literal replace or option encoding"},
      {"field with replace and addend", fs_(4, main_patch("fields = [{ replace = \"01\", addend = 1 }]")),
       "sparse patch field requires exactly one of literal replace or option encoding"},
      {"literal field empty", fs_(4, main_patch("fields = [{ replace = \"\" }]")), "sparse patch literal field must be non-empty hex"},
      {"dynamic without encoding", fs_(4, N + main_patch("fields = [{ option = \"n\" }]")),
       "sparse dynamic field requires option and encoding"},
      {"dynamic without option", fs_(4, N + main_patch("fields = [{ encoding = \"u8\" }]")),
       "sparse dynamic field requires option and encoding"},
      {"dynamic encoding", fs_(4, N + main_patch("fields = [{ option = \"n\", encoding = \"s8\" }]")),
       "sparse dynamic field encoding is unsupported"},
      {"dynamic choice option", fs_(4, MODE + main_patch("fields = [{ option = \"mode\", encoding = \"u8\" }]")),
       "sparse dynamic field must reference a same-feature integer option"},
      {"dynamic fit", fs_(4, n255 + main_patch("fields = [{ option = \"n\", encoding = \"u8\", addend = 1 }]")),
       "sparse dynamic field option range/addend does not fit encoding"},
      {"dynamic MIPS short guard", fs_(4, nm + main_patch("fields = [{ option = \"n\", encoding = \"mips_lui_ori_u32\", offset = 4 }]",
                                                       LUI_ORI)),
       "sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an addend"},
      {"literal past the guard", fs_(4, main_patch("fields = [{ replace = \"01 02\", offset = 3 }]")),
       "sparse patch field exceeds expected guard"},
      {"u16le fields at 0 and 1 overlap", fs_(4, n16 + main_patch("fields = [{ option = \"n\", encoding = \"u16le\" }, "
                                                              "{ option = \"n\", encoding = \"u16le\", offset = 1 }]")),
       "sparse patch fields overlap"},
      {"MIPS field leaves bytes 2 and 3", fs_(4, nm + main_patch("fields = [{ option = \"n\", encoding = \"mips_lui_ori_u32\" }, "
                                                              "{ replace = \"AA\", offset = 2 }]",
                                                              LUI_ORI)),
       ""},
      {"MIPS field owns byte 4", fs_(4, nm + main_patch("fields = [{ option = \"n\", encoding = \"mips_lui_ori_u32\" }, "
                                                     "{ replace = \"AA\", offset = 5 }]",
                                                     LUI_ORI)),
       "sparse patch fields overlap"},
      // ranges
      {"disc_user at 2047 with 2 bytes", fs_(1, disc_patch("disc_user", "2047", "00 00")), "disc patch may not cross a sector boundary"},
      {"disc_user at 2046 with 2 bytes", fs_(1, disc_patch("disc_user", "2046", "00 00")), ""},
      {"disc_raw at 2047 with 2 bytes", fs_(1, disc_patch("disc_raw", "2047", "00 00")), ""},
      {"disc_raw at 2351 with 2 bytes", fs_(1, disc_patch("disc", "2351", "00 00")), "disc patch may not cross a sector boundary"},
      {"disc LBA past 32 bits", fs_(1, disc_patch("disc_user", "8796093022208", "00")), "disc patch LBA exceeds runtime index range"},
      {"main_exe at the top", fs_(1, sub(main_patch("replace = \"01 02 03 04\""), "0x80010000", "0xFFFFFFFC")), ""},
      {"main_exe past the top", fs_(1, sub(main_patch("replace = \"01 02 03 04 05\"", "00 00 00 00 00"), "0x80010000", "0xFFFFFFFC")),
       "main_exe patch exceeds 32-bit guest address space"},
      {"main_exe above 32 bits", fs_(1, sub(main_patch("replace = \"01 02 03 04\""), "0x80010000", "0x100000000")),
       "main_exe patch exceeds 32-bit guest address space"},
      // conditions and when_integer
      {"patch condition option", fs_(1, main_patch("replace = \"01 02 03 04\"\nwhen = { nothing = \"1\" }")),
       "patch references unknown option"},
      {"when_integer before 4", fs_(3, N + main_patch("replace = \"01 02 03 04\"\nwhen_integer = { option = \"n\", op = \"eq\", value = 1 }")),
       "when_integer requires format_version 4"},
      {"when_integer unknown key", fs_(4, N + main_patch("replace = \"01 02 03 04\"\nwhen_integer = { option = \"n\", op = \"eq\", value = 1, x = 1 }")),
       "when_integer has unknown field: x"},
      {"when_integer op", fs_(4, N + main_patch("replace = \"01 02 03 04\"\nwhen_integer = { option = \"n\", op = \"==\", value = 1 }")),
       "when_integer op must be eq, ne, lt, le, gt, or ge"},
      {"when_integer option", fs_(4, ON + main_patch("replace = \"01 02 03 04\"\nwhen_integer = { option = \"on\", op = \"eq\", value = 1 }")),
       "when_integer must reference a same-feature integer option"},
      {"when_integer bounds", fs_(4, N + main_patch("replace = \"01 02 03 04\"\nwhen_integer = { option = \"n\", op = \"lt\", value = 256 }")),
       "when_integer value is outside option bounds"},
      {"when_integer ne off the grid", fs_(4, int_opt("n", "min = 0\nmax = 10\nstep = 5\ndefault = 0") +
                                                  main_patch("replace = \"01 02 03 04\"\nwhen_integer = { option = \"n\", op = \"ne\", value = 3 }")),
       "when_integer equality value is not selectable"},
      {"when_integer lt off the grid", fs_(4, int_opt("n", "min = 0\nmax = 10\nstep = 5\ndefault = 0") +
                                                  main_patch("replace = \"01 02 03 04\"\nwhen_integer = { option = \"n\", op = \"lt\", value = 3 }")),
       ""},
  });
}

// Ownership runs in opposite directions here: overlays and plugins need an explicit [[feature]],
// and are refused in a legacy package even if it writes feature = "legacy", while a derived disc
// is refused as soon as the package has features.
TEST_F(ReaderFixture, OverlaysPluginsDerivedDiscs) {
  // The path is judged before the file is opened, so "../x.bin" is reported as unsafe, not as
  // missing. After C++ and TOML unescaping, the backslash row holds data\p.bin and still finds the
  // fixture. The hash of 64 b's is well formed, so that row gets past the format check and fails
  // on the content; substr(1) leaves 63 characters and fails on the format.
  run({
      {"overlay", fs_(4, overlay("when_feature = { package = \"other\", feature = \"x\", enabled = false }"), true), ""},
      {"overlay in a legacy package", head(9, "", true) + overlay(""), "disc overlays require explicit [[feature]] ownership"},
      {"overlay unknown feature", fs_(1, sub(overlay(""), "\"f\"", "\"g\""), true), "overlay references unknown feature"},
      {"overlay target disc", fs_(1, sub(overlay(""), "disc_user", "disc"), true), "overlay target must be disc_raw or disc_user"},
      {"overlay negative offset", fs_(1, sub(overlay(""), "4096", "-1"), true), "overlay offset is negative"},
      {"overlay unsafe file", fs_(1, overlay("", "../x.bin"), true), "overlay file path is unsafe"},
      {"overlay hash case", fs_(1, overlay("", "data/p.bin", "2CF24DBA5FB0A30E26E83B2AC5B9E29E1B161E5C1FA7425E73043362938B9824"), true),
       "overlay hashes must be lowercase SHA-256"},
      {"overlay expected hash", fs_(1, overlay("expected_sha256 = \"abc\""), true), "overlay hashes must be lowercase SHA-256"},
      {"overlay missing payload", fs_(1, overlay("", "data/none.bin"), true), "cannot open " + (dir_.path() / "pkg/data/none.bin").string()},
      {"overlay backslash path", fs_(1, overlay("", "data\\\\p.bin"), true), ""},
      {"overlay empty payload", fs_(1, overlay("", "empty.bin"), true), "overlay payload is empty"},
      {"overlay checksum", fs_(1, overlay("", "data/p.bin", std::string(64, 'b').c_str()), true), "overlay payload checksum failed"},
      {"overlay condition", fs_(1, overlay("when_option = \"on\"\nwhen_value = \"on\"") + "", true), "overlay references unknown option"},
      {"overlay when_feature before 4", fs_(3, overlay("when_feature = { package = \"o\", feature = \"x\", enabled = true }"), true),
       "overlay when_feature requires format_version 4"},
      {"overlay when_feature key", fs_(4, overlay("when_feature = { package = \"o\", feature = \"x\", enabled = true, v = 1 }"), true),
       "overlay when_feature has unknown field: v"},
      {"overlay when_feature id", fs_(4, overlay("when_feature = { package = \"O\", feature = \"x\", enabled = true }"), true),
       "overlay when_feature references an invalid id"},
      {"overlay without disc hash", fs_(1, overlay("")), "feature disc overlays require an exact disc_sha256 on every [[target]]"},
      {"disc hash not needed without overlays", fs_(1, ""), ""},
      // plugins
      {"plugin", fs_(5, "[[plugin]]\nfeature = \"f\"\nid = \"p\"\nnetplay = \"input\"\n"), ""},
      {"plugin in a legacy package", head(5) + "[[plugin]]\nfeature = \"legacy\"\nid = \"p\"\n", "plugins require explicit [[feature]] ownership"},
      {"plugin before 5", fs_(4, "[[plugin]]\nfeature = \"f\"\nid = \"p\"\n"), "plugins require format_version 5"},
      {"plugin unknown feature", fs_(5, "[[plugin]]\nfeature = \"g\"\nid = \"p\"\n"), "plugin references unknown feature"},
      {"plugin id", fs_(5, "[[plugin]]\nfeature = \"f\"\nid = \"P\"\n"), "invalid plugin id"},
      {"plugin netplay", fs_(5, "[[plugin]]\nfeature = \"f\"\nid = \"p\"\nnetplay = \"host\"\n"),
       "plugin netplay must be \"local_view\", \"input\" or \"host_output\""},
      // derived discs
      {"derived disc", head(1) + derived(""), ""},
      {"derived disc in a feature package", fs_(1, derived("")),
       "derived_disc is a legacy conversion artifact and may not be used by feature-style packages"},
      {"derived disc kind", head(1) + derived("kind = \"bsdiff\""), "derived_disc kind must be vcdiff"},
      {"derived disc unsafe", head(1) + derived("", "/tmp/patch.vcdiff"), "derived_disc patch path is unsafe"},
      {"derived disc hash", head(1) + sub(derived(""), "patch_sha256 = \"" + kSha, "patch_sha256 = \"" + kSha.substr(1)),
       "derived_disc hashes must be lowercase SHA-256"},
      {"derived disc size", head(1) + sub(derived(""), "1000", "0"), "derived_disc output_size must be positive"},
      {"derived disc missing", head(1) + derived("", "patches/missing.vcdiff"), "derived_disc patch asset is missing: patches/missing.vcdiff"},
  });
}

// Acceptance alone does not show what was stored, so this reads two valid manifests and checks the
// resulting fields: first a legacy package with defaults and odd keys, then a feature-style one
// with two overlays.
TEST_F(ReaderFixture, ValidPackageContents) {
  // Has no [[feature]] table, so the reader supplies the owner itself. The first option carries a
  // stray feature key and a TOML boolean default, and the first patch lists on2 before on; the
  // checks below depend on these details.
  const std::string text = head(9, "author = \"Ann\"\nsource_url = \"https://example.org\"\nchannel = \"experimental\"") +
                           "[[dependency]]\nid = \"base\"\n" +
                           "[[option]]\nid = \"on\"\nlabel = \"On\"\ntype = \"boolean\"\nfeature = \"elsewhere\"\n"
                           "default = true\n" +
                           "[[option]]\nid = \"on2\"\nlabel = \"On2\"\ntype = \"boolean\"\ndefault = \"true\"\n" +
                           "[[patch]]\ntarget = \"disc\"\noffset = 4704\nexpected = \"00\"\nreplace = \"01\"\n"
                           "when = { on2 = \"true\", on = \"false\" }\n" +
                           "[[patch]]\ntarget = \"main_exe\"\naddress = 0x80010000\nexpected = \"00\"\nreplace = \"01\"\n"
                           "order = -5\n";
  ModPackage p;
  ASSERT_EQ(read(text, &p), "");
  // The manifest sets source_url but no name for it, so this text is filled in by the reader.
  EXPECT_EQ(p.source_name, "Project page");
  // ASSERT stops the test here, since the checks that follow index into the list. The implied
  // feature takes its name, author and channel from the package.
  ASSERT_EQ(p.features.size(), 1u);
  EXPECT_EQ(p.features[0].id, "legacy");
  EXPECT_TRUE(p.features[0].legacy);
  EXPECT_EQ(p.features[0].name, "Pkg");
  EXPECT_EQ(p.features[0].author, "Ann");
  EXPECT_EQ(p.features[0].channel, ModChannel::experimental);
  ASSERT_EQ(p.options.size(), 2u);
  EXPECT_EQ(p.options[0].feature, "legacy");  // its own "feature" key is not read
  EXPECT_EQ(p.options[0].default_value, "false");  // a TOML boolean is no default text
  EXPECT_EQ(p.options[1].default_value, "true");
  // A dependency without a version is stored as the wildcard.
  EXPECT_EQ(p.dependencies[0].version, "*");
  ASSERT_EQ(p.patches.size(), 2u);
  // "disc" is another spelling of the raw target, not a target of its own.
  EXPECT_EQ(p.patches[0].target, ModWriteTarget::disc_raw);
  // Disc offsets share the address field with main_exe addresses, so target decides how to read
  // it. 4704 is 2 x 2352, the start of a raw sector.
  EXPECT_EQ(p.patches[0].address, 4704u);
  EXPECT_EQ(p.patches[0].order, 0);
  // The single pair holds "on" although the manifest writes on2 first, so the entry is taken in
  // key order and not in file order. Both conditions are kept in the list, which is where code
  // that needs the complete set has to look.
  EXPECT_EQ(p.patches[0].when_option, "on");
  EXPECT_EQ(p.patches[0].when_value, "false");
  EXPECT_EQ(p.patches[0].conditions.size(), 2u);
  // An explicit order is kept as written, negative numbers included.
  EXPECT_EQ(p.patches[1].order, -5);
  EXPECT_EQ(p.package_dir, dir_.path() / "pkg");

  ModPackage o;
  // The first overlay sets its order and the second does not, to tell an explicit value from the
  // default.
  ASSERT_EQ(read(fs_(4, overlay("order = 7") + overlay(""), true), &o), "");
  ASSERT_EQ(o.overlays.size(), 2u);
  // Taken from the file itself, as the manifest gives no size.
  EXPECT_EQ(o.overlays[0].payload_size, 5u);
  EXPECT_EQ(o.overlays[0].order, 7);
  // Without an order key the position in the list is used, so the second overlay gets 1. This
  // agrees with the 0 expected for the first patch above.
  EXPECT_EQ(o.overlays[1].order, 1);
  // The stored path is already resolved against the package folder, not the relative text from the
  // manifest.
  EXPECT_EQ(o.overlays[0].file, dir_.path() / "pkg/data/p.bin");
  EXPECT_FALSE(o.overlays[0].has_when_feature);
}
