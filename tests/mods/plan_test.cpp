// The mod plan's fingerprint text, patch translation into guarded writes
// and the conflict checks over writes, overlays and plugin ids, on plan
// records built in memory.
#include <gtest/gtest.h>

#include "mods/mod_plan.h"

using namespace TarnwheelV4;

namespace {

using Bytes = std::vector<uint8_t>;

// Builds the full-length form of a write: sparse_fields stays empty, so the replacement has to
// cover the guard byte for byte. The vectors and strings are taken by value and moved in, so
// callers can pass braced literals.
ModPlanWrite whole(ModWriteTarget t, uint64_t address, Bytes expected, Bytes replacement, std::string package,
                   std::string feature = "f") {
  ModPlanWrite w;
  w.target = t;
  w.address = address;
  w.expected = std::move(expected);
  w.replacement = std::move(replacement);
  w.package = std::move(package);
  w.feature = std::move(feature);
  return w;
}

// Reuses whole() with an empty replacement, so the changed bytes exist only in the fields. Field
// offsets count from the start of the guard: {2, {0xff}} on a write at 0x9300 owns the byte at
// 0x9302.
ModPlanWrite sparse(ModWriteTarget t, uint64_t address, Bytes expected, std::vector<ModPlanSparseField> fields,
                    std::string package, std::string feature = "f") {
  ModPlanWrite w = whole(t, address, std::move(expected), {}, std::move(package), std::move(feature));
  w.sparse_fields = std::move(fields);
  return w;
}

// An overlay carries no guard bytes, only a payload. The sha256 member is left unset here, so a
// test that prints the fingerprint has to fill it in itself.
ModPlanOverlay overlay(ModWriteTarget t, uint64_t offset, Bytes payload, std::string package,
                       std::string feature = "f") {
  ModPlanOverlay o;
  o.target = t;
  o.offset = offset;
  o.payload = std::move(payload);
  o.package = std::move(package);
  o.feature = std::move(feature);
  return o;
}

constexpr auto kExe = ModWriteTarget::main_exe;
constexpr auto kRaw = ModWriteTarget::disc_raw;
constexpr auto kUser = ModWriteTarget::disc_user;

}  // namespace

// Pins the exact text of each record kind. Addresses and offsets after the @ are printed in hex
// without a 0x prefix, while the sizes 1234 and 4096 are decimal. The order is source disc,
// writes, overlays, derived discs, plugins, resources, so moving a block in the generator changes
// the text for an unchanged plan.
TEST(ModPlanFingerprint, WorkedExampleAndNumberForms) {
  ModPlan plan;
  plan.writes.push_back(whole(kExe, 0x80012340, {0x01, 0x02}, {0x0a, 0x0b}, "p"));
  // The guard is printed in full, but only byte 2 appears as owned, and the owned entry ends in a
  // comma even when it is the last one.
  plan.writes.push_back(sparse(kRaw, 0x9300, {0, 0, 0, 0}, {{2, {0xff}}}, "p"));
  plan.writes.push_back(whole(kUser, 0, {0x00}, {0x10}, "q", "g"));
  plan.overlays.push_back(overlay(kRaw, 0x930, {1}, "q", "g"));
  // The expected overlay line shows this digest and not the payload byte 01, so the digest has to
  // be set before the text is made.
  plan.overlays.back().sha256 = "aa";
  plan.derived_discs.push_back(ModPlanDerivedDisc{"vcdiff", "x.vcdiff", "bb", 1234, "cc", "d"});
  plan.active_features.push_back(ModActiveFeature{"plug", "q", "g", true, false, false});
  // With a byte buffer attached, the line shows the format, the buffer's length of 4096 and the
  // digest; the path /a/b.iso does not appear.
  plan.resources.push_back(ModPlanResource{"q", "g", "disc", "/a/b.iso", "psx-disc", "dd",
                                           std::make_shared<const Bytes>(Bytes(4096))});
  // With a null buffer, the line falls back to the path, so neither a size nor a digest is
  // printed.
  plan.resources.push_back(ModPlanResource{"q", "g", "extra", "/x/y.bin", "file", "", nullptr});
  EXPECT_EQ(mod_plan_fingerprint_text(plan, {}, "abc"),
            "source_disc=abc\n"
            "main_exe@80012340:0102>0a0b:p:f\n"
            "sparse_disc_raw@9300:guard=00000000:owned=2=ff,:p:f\n"
            "disc_user@0:00>10:q:g\n"
            "disc_raw_overlay@930:aa::q:g\n"
            "derived_disc:vcdiff:bb:1234:cc:d\n"
            "plugin:plug:q:g\n"
            "resource:q:g:disc=psx-disc:4096:dd\n"
            "resource:q:g:extra=/x/y.bin\n");
  EXPECT_EQ(mod_hex_encode({}), "");
  // A single address becomes a half-open range one byte long, so the end is the address plus one.
  // Unlike the fingerprint, these keys carry the 0x prefix.
  EXPECT_EQ(mod_range_key(kExe, 0x80012345), "main_exe:0x80012345-0x80012346");
  EXPECT_EQ(mod_range_key(kUser, 0), "disc_user:0x0-0x1");
}

// Checks how selections and declared defaults combine. Each feature line is followed by the lines
// of its own options, and a disabled feature still lists its option values, as feature:a:n=3
// shows.
TEST(ModPlanFingerprint, PackageFeatureAndOptionLines) {
  ModPackage p;
  p.id = "pk";
  p.version = "1.2.0";
  p.features = {ModFeature{"a", "A"}, ModFeature{"b", "B"}};
  p.features[1].default_enabled = true;
  ModOption o1;
  o1.feature = "a";
  o1.id = "n";
  o1.default_value = "3";
  ModOption o2 = o1;
  o2.feature = "b";
  o2.id = "m";
  o2.default_value = "x";
  p.options = {o1, o2};
  ModPlan plan;
  // The plan holds a pointer to p, so p has to outlive it. Selections are matched to the package
  // through its id, "pk".
  plan.packages.push_back(&p);
  EXPECT_EQ(mod_plan_fingerprint_text(plan, {}, ""),
            "source_disc=\npk@1.2.0\nfeature:a=disabled\nfeature:a:n=3\nfeature:b=enabled\nfeature:b:m=x\n");
  ModSelections sel;
  // Only feature a has a selection. Its state and n change from disabled and 3 to enabled and 5,
  // while b keeps its default state and its default m=x.
  sel["pk"].features["a"] = ModFeatureSelection{true, true, {{"n", "5"}}, {}};
  EXPECT_EQ(mod_plan_fingerprint_text(plan, sel, ""),
            "source_disc=\npk@1.2.0\nfeature:a=enabled\nfeature:a:n=5\nfeature:b=enabled\nfeature:b:m=x\n");
}

// ---- conflict checks ---------------------------------------------------------

namespace {

// One row of the conflict table: the plan's input lists, how many entries of each survive the
// check, and the exact reports. Errors and issue keys are separate lists because an invalid write
// adds an error but no issue.
struct ConflictCase {
  const char* name;
  std::vector<ModPlanWrite> writes;
  std::vector<ModPlanOverlay> overlays;
  std::vector<ModActiveFeature> plugins;
  size_t writes_left, overlays_left, plugins_left;
  std::vector<std::string> errors;
  std::vector<std::string> issue_keys;
};

}  // namespace

// The check edits the plan in place. Of two entries that disagree, the earlier one stays and the
// later one is dropped; exact duplicates shrink to one without a report. List order in a row
// therefore decides both the survivor and which side the message names first.
TEST(ModPlanConflicts, Table) {
  // Only the first disagreeing byte is reported. In the guard row, the writes share 0x102 and
  // 0x103: 3 matches 3, then 4 meets 7, which gives 0x103-0x104. In the overlay row, {2,3,4} at 1
  // agrees with {1,2,3} at 0 on bytes 1 and 2 and stays; {3,5} at 2 agrees on byte 2 but puts 5
  // against 4 at byte 3, so it goes. Agreement alone does not merge: a sparse and a whole write
  // with the same outcome both remain.
  const std::vector<ConflictCase> cases = {
      {"identical writes merge",
       {whole(kExe, 0x100, {1, 2, 3, 4}, {5, 6, 7, 8}, "a"), whole(kExe, 0x100, {1, 2, 3, 4}, {5, 6, 7, 8}, "b")},
       {}, {}, 1, 0, 0, {}, {}},
      {"different replacements collide",
       {whole(kExe, 0x100, {1, 2, 3, 4}, {5, 6, 7, 8}, "a"), whole(kExe, 0x100, {1, 2, 3, 4}, {5, 6, 9, 8}, "b", "g")},
       {}, {}, 1, 0, 0,
       {"b/g collides at main_exe:0x102-0x103 with a/f"}, {"main_exe:0x102-0x103"}},
      {"guards disagree on the second overlapping byte",
       {whole(kExe, 0x100, {1, 2, 3, 4}, {1, 9, 3, 4}, "a"), sparse(kExe, 0x102, {3, 7, 0}, {{2, {1}}}, "b")},
       {}, {}, 1, 0, 0,
       {"b/f has an incompatible guard at main_exe:0x103-0x104 with a/f"}, {"main_exe:0x103-0x104"}},
      {"sparse and whole agreeing on the owned byte",
       {sparse(kExe, 0x100, {1, 2, 3, 4}, {{2, {9}}}, "a"), whole(kExe, 0x100, {1, 2, 3, 4}, {1, 2, 9, 4}, "b")},
       {}, {}, 2, 0, 0, {}, {}},
      {"other targets never meet",
       {whole(kRaw, 0x100, {1}, {2}, "a"), whole(kUser, 0x100, {3}, {4}, "b")}, {}, {}, 2, 0, 0, {}, {}},
      {"sparse fields out of order",
       {sparse(kExe, 0, {1, 2, 3, 4}, {{2, {9}}, {0, {9}}}, "a")}, {}, {}, 0, 0, 0,
       {"a/f: resolver emitted invalid write"}, {}},
      {"sparse fields overlap",
       {sparse(kExe, 0, {1, 2, 3, 4}, {{0, {9, 9}}, {1, {9}}}, "a")}, {}, {}, 0, 0, 0,
       {"a/f: resolver emitted invalid write"}, {}},
      {"sparse field beyond the guard, whole write of another length, empty guard",
       {sparse(kExe, 0, {1, 2}, {{1, {9, 9}}}, "a"), whole(kExe, 0, {1, 2}, {3}, "b"), whole(kExe, 8, {}, {}, "c")},
       {}, {}, 0, 0, 0,
       {"a/f: resolver emitted invalid write", "b/f: resolver emitted invalid write",
        "c/f: resolver emitted invalid write"}, {}},
      {"overlay over an owned disc_user byte",
       {whole(kUser, 0x10, {0, 0}, {1, 2}, "a")}, {overlay(kUser, 0x0f, {7, 1, 3}, "b")}, {}, 1, 0, 0,
       {"b/f collides at disc_user:0x11-0x12 with a/f"}, {"disc_user:0x11-0x12"}},
      {"the same overlay over a disc_raw write",
       {whole(kRaw, 0x10, {0, 0}, {1, 2}, "a")}, {overlay(kUser, 0x0f, {7, 1, 3}, "b")}, {}, 1, 1, 0, {}, {}},
      {"overlay over a guarded byte it does not own",
       {sparse(kUser, 0x10, {0, 0}, {{0, {1}}}, "a")}, {overlay(kUser, 0x11, {5}, "b")}, {}, 1, 1, 0, {}, {}},
      {"overlays: duplicate, agreeing overlap, disagreeing overlap",
       {}, {overlay(kRaw, 0, {1, 2, 3}, "a"), overlay(kRaw, 0, {1, 2, 3}, "b"), overlay(kRaw, 1, {2, 3, 4}, "c"),
            overlay(kRaw, 2, {3, 5}, "d")},
       {}, 0, 2, 0, {"d/f collides at disc_raw:0x3-0x4 with c/f"}, {"disc_raw:0x3-0x4"}},
      {"plugin listed twice by one feature; and by another package",
       {}, {}, {{"x", "a", "f"}, {"x", "a", "f"}, {"x", "b", "g"}, {"y", "b", "g"}}, 0, 0, 2,
       {"b/g collides at plugin:x with a/f"}, {"plugin:x"}},
  };
  for (const ConflictCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is const and the check removes entries, so each row is copied into a fresh plan.
    ModPlan plan;
    plan.writes = c.writes;
    plan.overlays = c.overlays;
    plan.active_features = c.plugins;
    mod_plan_check_conflicts(plan);
    EXPECT_EQ(plan.writes.size(), c.writes_left);
    EXPECT_EQ(plan.overlays.size(), c.overlays_left);
    EXPECT_EQ(plan.active_features.size(), c.plugins_left);
    EXPECT_EQ(plan.errors, c.errors);
    // Only the keys are compared here, in the order they were reported; the other issue fields
    // have their own test below.
    std::vector<std::string> keys;
    for (const ModRequirementIssue& i : plan.issues) keys.push_back(i.key);
    EXPECT_EQ(keys, c.issue_keys);
  }
}

// The later entry is recorded as the requiring side and the earlier one as the required side,
// matching the order in the message.
TEST(ModPlanConflicts, IssueNamesBothEntries) {
  ModPlan plan;
  plan.writes = {whole(kExe, 0x100, {1}, {2}, "a", "f1"), whole(kExe, 0x100, {1}, {3}, "b", "f2")};
  mod_plan_check_conflicts(plan);
  // This has to stop the test on failure, because the next line takes a reference to the first
  // element.
  ASSERT_EQ(plan.issues.size(), 1u);
  const ModRequirementIssue& i = plan.issues[0];
  EXPECT_EQ(i.message, "b/f2 collides at main_exe:0x100-0x101 with a/f1");
  EXPECT_EQ(i.requiring_package, "b");
  EXPECT_EQ(i.requiring_feature, "f2");
  EXPECT_EQ(i.required_package, "a");
  EXPECT_EQ(i.required_feature, "f1");
  ASSERT_EQ(plan.writes.size(), 1u);
  EXPECT_EQ(plan.writes[0].package, "a");
}

// ---- patch translation --------------------------------------------------------

namespace {

// Supplies one enabled feature and one integer option with default 7. The maximum is 2147483647,
// yet a test below expects 2149523456 to be encoded, so translation does not hold the value to
// this range.
ModPackage patch_package() {
  ModPackage p;
  p.id = "p";
  p.version = "1.0.0";
  ModFeature f;
  f.id = "f";
  f.default_enabled = true;
  p.features = {f};
  ModOption v;
  v.feature = "f";
  v.id = "v";
  v.type = ModOptionType::integer;
  v.default_value = "7";
  v.min = -100;
  v.max = 0x7fffffff;
  p.options = {v};
  return p;
}

// The value is passed as text, just as a selection stores it, so tests can hand over malformed
// numbers as well as valid ones.
ModSelection with_value(const std::string& value) {
  ModSelection s;
  s.features["f"] = ModFeatureSelection{true, true, {{"v", value}}, {}};
  return s;
}

// Describes a patch whose bytes come from option v: the addend is added to the number, and the
// encoded result is laid over the guard at the given offset. The remaining guard bytes are carried
// over into the replacement.
ModPatch replace_from(ModEncoding e, Bytes guard, uint64_t offset = 0, int64_t addend = 0) {
  ModPatch patch;
  patch.feature = "f";
  patch.expected = std::move(guard);
  patch.replace_from_option = "v";
  patch.replace_from_encoding = e;
  patch.replace_from_offset = offset;
  patch.replace_from_addend = addend;
  return patch;
}

struct Translated {
  std::vector<ModPlanWrite> writes;
  std::vector<std::string> errors;
};

// Builds a new package and empty output lists on each call, so no write or error carries over from
// one case to the next.
Translated translate(const ModPatch& patch, const std::string& value) {
  ModPackage p = patch_package();
  p.patches = {patch};
  Translated t;
  mod_translate_patches(p, with_value(value), t.writes, t.errors);
  return t;
}

}  // namespace

// An error always comes with an empty replacement. An empty replacement without an error means
// that the encoded bytes equal the guard, so there is nothing to write.
TEST(ModPatchTranslation, ReplaceFromEncodings) {
  struct Case {
    const char* value;
    ModPatch patch;
    Bytes replacement;  // empty: no write
    bool error;
  };
  // Two little-endian MIPS instructions whose 16-bit immediates, at bytes 0-1 and 4-5, are zero.
  // 2149523456 is 0x801F2000, so the first receives 0x801F and the second 0x2000. Since ori
  // zero-extends its immediate, the upper half needs no carry correction.
  const Bytes lui_ori = {0x00, 0x00, 0x02, 0x3c, 0x00, 0x00, 0x42, 0x34};
  // 4660 is 0x1234, stored as 34 12 from offset 2. Numbers must be in plain form, so 007, +7, a
  // leading space and 7.0 are refused. The range check follows the addend: -1 plus 1 fits in a u8,
  // while the largest 64-bit value plus 1 overflows and fails. In the last row, two bytes from
  // offset 3 would need byte 4 of a four-byte guard.
  const std::vector<Case> cases = {
      {"4660", replace_from(ModEncoding::u16le, {0, 0, 0, 0}, 2), {0, 0, 0x34, 0x12}, false},
      {"007", replace_from(ModEncoding::u8, {0}), {}, true},
      {"+7", replace_from(ModEncoding::u8, {0}), {}, true},
      {" 7", replace_from(ModEncoding::u8, {0}), {}, true},
      {"7.0", replace_from(ModEncoding::u8, {0}), {}, true},
      {"-1", replace_from(ModEncoding::u8, {5}, 0, 1), {0}, false},
      {"-1", replace_from(ModEncoding::u8, {5}), {}, true},
      {"256", replace_from(ModEncoding::u8, {0}), {}, true},
      {"255", replace_from(ModEncoding::u8, {0}), {0xff}, false},
      {"9223372036854775807", replace_from(ModEncoding::u32le, {0, 0, 0, 0}, 0, 1), {}, true},
      {"2149523456", replace_from(ModEncoding::mips_lui_ori_u32, lui_ori),
       {0x1f, 0x80, 0x02, 0x3c, 0x00, 0x20, 0x42, 0x34}, false},
      {"0", replace_from(ModEncoding::u8, {0}), {}, false},                // changes nothing: no write
      {"3", replace_from(ModEncoding::u16le, {0, 0, 0, 0}, 3), {}, true},  // would leave the guard
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const Translated t = translate(c.patch, c.value);
    if (c.error) {
      // Bad text, a value out of range, overflow and a field outside the guard all give this same
      // message.
      EXPECT_EQ(t.errors, std::vector<std::string>{"p/f: could not encode replace_from option v"});
    } else {
      EXPECT_TRUE(t.errors.empty());
    }
    if (c.replacement.empty()) {
      EXPECT_TRUE(t.writes.empty());
    } else {
      ASSERT_EQ(t.writes.size(), 1u);
      EXPECT_EQ(t.writes[0].replacement, c.replacement);
      // The write keeps the whole guard even when the option fills only part of it.
      EXPECT_EQ(t.writes[0].expected, c.patch.expected);
      EXPECT_EQ(t.writes[0].package, "p");
      EXPECT_EQ(t.writes[0].feature, "f");
    }
  }
}

// Contrasts three ways in which a patch can end up changing nothing, and which of them still
// produce a write.
TEST(ModPatchTranslation, OmitWhenDefaultAndLiteral) {
  ModPatch omit = replace_from(ModEncoding::u8, {0});
  omit.omit_when_default = true;
  EXPECT_TRUE(translate(omit, "7").writes.empty());  // default "7" would encode 07
  // The selected 8 is not the default 7, so the omit rule does not apply. With this flag set, the
  // comparison with the guard no longer removes the write, unlike the "0" case in the table above.
  ModPatch omit_same = replace_from(ModEncoding::u8, {8});
  omit_same.omit_when_default = true;
  ASSERT_EQ(translate(omit_same, "8").writes.size(), 1u);  // equal to the guard, still written

  // A literal replacement equal to its guard is also kept; it takes no value from an option.
  ModPatch literal;
  literal.feature = "f";
  literal.expected = {1, 2};
  literal.replace = {1, 2};
  const Translated t = translate(literal, "7");
  ASSERT_EQ(t.writes.size(), 1u);
  EXPECT_EQ(t.writes[0].replacement, (Bytes{1, 2}));
}

// Fields are listed at offsets 9, 0 and 8 but must come out in ascending order, since the conflict
// check rejects unordered fields.
TEST(ModPatchTranslation, SparseFields) {
  ModPatch patch;
  patch.feature = "f";
  // The first immediate already holds 0x801F, the upper half of 0x801F2000, so only the lower half
  // at offset 4 has to change.
  patch.expected = {0x1f, 0x80, 0x02, 0x3c, 0x00, 0x00, 0x42, 0x34, 0xaa, 0xbb};
  ModPatchField mips;
  mips.offset = 0;
  mips.option = "v";
  mips.encoding = ModEncoding::mips_lui_ori_u32;
  ModPatchField lit;
  lit.offset = 9;
  lit.replace = {0xcc};
  ModPatchField same;
  same.offset = 8;
  same.replace = {0xaa};
  patch.fields = {lit, mips, same};
  Translated t = translate(patch, "2149523456");
  ASSERT_EQ(t.writes.size(), 1u);
  const ModPlanWrite& w = t.writes[0];
  EXPECT_TRUE(w.replacement.empty());
  ASSERT_EQ(w.sparse_fields.size(), 2u);  // upper half and the aa run equal the guard
  EXPECT_EQ(w.sparse_fields[0].offset, 4u);
  // Byte 4 is 00 in the guard too, but it stays in the field: each 16-bit half is kept or dropped
  // as a unit, not byte by byte.
  EXPECT_EQ(w.sparse_fields[0].bytes, (Bytes{0x00, 0x20}));
  EXPECT_EQ(w.sparse_fields[1].offset, 9u);
  EXPECT_EQ(w.sparse_fields[1].bytes, (Bytes{0xcc}));

  // Assigning to t replaces the writes that w refers to, so w must not be used from here on.
  t = translate(patch, "-5");  // the option field fails: the whole patch goes
  EXPECT_TRUE(t.writes.empty());
  EXPECT_EQ(t.errors, std::vector<std::string>{"p/f: could not encode sparse field option v"});

  patch.fields = {same};
  t = translate(patch, "1");  // nothing left to change
  EXPECT_TRUE(t.writes.empty());
  EXPECT_TRUE(t.errors.empty());
}

// Each patch has its own address, which serves as a tag showing which patches got through and in
// what order.
TEST(ModPatchTranslation, SelectionAndOrder) {
  ModPackage p = patch_package();
  // This feature is neither enabled by default nor selected, so the patch at address 3 is left
  // out.
  ModFeature off;
  off.id = "off";
  p.features.push_back(off);
  auto literal = [](const char* feature, uint64_t address, int64_t order) {
    ModPatch patch;
    patch.feature = feature;
    patch.address = address;
    patch.expected = {0};
    patch.replace = {1};
    patch.order = order;
    return patch;
  };
  ModPatch cond = literal("f", 6, 0);
  // Needs v to be exactly "8". Both runs select something else, so address 6 never appears.
  cond.conditions["v"] = "8";
  ModPatch when_int = literal("f", 7, 0);
  when_int.has_when_integer = true;
  when_int.when_integer_option = "v";
  when_int.when_integer_op = ModIntegerOp::ge;
  when_int.when_integer_value = 5;
  // The patch for "missing" names a feature the package does not have; it is skipped without an
  // error.
  p.patches = {literal("f", 1, 5), literal("f", 2, 1), literal("off", 3, 0), literal("f", 4, 1), cond, when_int,
               literal("missing", 8, 0)};
  std::vector<ModPlanWrite> writes;
  std::vector<std::string> errors;
  mod_translate_patches(p, with_value("7"), writes, errors);
  std::vector<uint64_t> order;
  for (const ModPlanWrite& w : writes) order.push_back(w.address);
  // Address 7 has order 0, addresses 2 and 4 share order 1, and address 1 has order 5. The integer
  // condition passes because 7 >= 5.
  EXPECT_EQ(order, (std::vector<uint64_t>{7, 2, 4, 1}));  // ascending order, equal orders as listed
  EXPECT_TRUE(errors.empty());

  writes.clear();
  // The literal patches do not read v, so they still go through with a value that is not a number.
  mod_translate_patches(p, with_value("abc"), writes, errors);  // when_integer does not parse: left out
  order.clear();
  for (const ModPlanWrite& w : writes) order.push_back(w.address);
  EXPECT_EQ(order, (std::vector<uint64_t>{2, 4, 1}));
  EXPECT_TRUE(errors.empty());
}
