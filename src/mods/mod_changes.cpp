// The change tables of a manifest: guarded patches (literal, option-driven
// or sparse), disc overlays with their payload digests, plugins and legacy
// derived discs.
#include "mods/mod_changes.h"

#include <set>
#include <utility>

#include "mods/mod_manifest_toml.h"

namespace TarnwheelV4 {

namespace fs = std::filesystem;

namespace {

using KeySet = std::set<std::string, std::less<>>;

// Being noreturn, it lets the compiler and the reader treat the code after a failed check as
// reached only when the rule holds, for example with option known to be non-null. Messages that
// carry a key or path are thrown directly instead.
[[noreturn]] void fail(const char* reason) { throw ModManifestError(reason); }

// Throws on the first key of the table outside the allowed set, with that key appended to prefix.
// Without this, a misspelt optional key such as "addned" would be passed over and the default
// would quietly apply.
void only_keys(const TomlValue& table, const KeySet& keys, const char* prefix) {
  for (const auto& [key, value] : table.as_table()) {
    if (!keys.contains(key)) throw ModManifestError(prefix + key);
  }
}

// Yields null both for an unknown id and for an option of another type, so callers need one test
// and one message. The lookup takes the feature as well, which keeps a patch from being driven by
// an option of some other feature.
const ModOption* integer_option(const ModPackage& p, const std::string& feature, const std::string& id) {
  const ModOption* o = mod_manifest_find_option(p.options, feature, id);
  return o && o->type == ModOptionType::integer ? o : nullptr;
}

// The encoding's bytes fit in a guard of length len from offset.
bool width_fits(uint64_t len, uint64_t offset, uint64_t width) { return offset <= len && len - offset >= width; }

// Copies just the first condition into a single option/value pair; the complete set stays in the
// conditions member it came from. With no conditions the two strings are left as they were.
void first_condition(const ModConditions& c, std::string& option, std::string& value) {
  if (c.empty()) return;
  option = c.begin()->first;
  value = c.begin()->second;
}

// A package-relative path from the manifest joined to the package folder;
// manifests written on Windows may separate with backslashes.
fs::path package_path(const ModPackage& p, std::string text) {
  // Nothing is validated here: both callers run mod_manifest_safe_relative_path on the text before
  // they call. The text is taken by value since the separators are rewritten in place.
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return p.package_dir / text;
}

// Half-open range of bytes, counted from the start of a patch's expected guard.
struct ByteRange {
  uint64_t begin;
  uint64_t end;  // one past
};

// Reads a patch whose new bytes come from an integer option's value plus an addend, written at an
// offset inside the guard. It relies on feature, target, address and expected being set already,
// so read_patches must call it after those.
void read_replace_from(const TomlValue& entry, const ModPackage& p, ModPatch& patch) {
  if (p.format_version < 2) fail("replace_from requires format_version 2");
  const TomlValue& rf = mod_toml_req_table(entry, "replace_from");
  only_keys(rf, {"option", "offset", "addend", "encoding", "omit_when_default"}, "replace_from has unknown field: ");
  patch.replace_from_option = mod_toml_req_string(rf, "option");
  const std::string encoding = mod_toml_req_string(rf, "encoding");
  const int64_t offset = mod_toml_lenient_int(rf, "offset", 0);
  if (offset < 0) fail("replace_from offset must not be negative");
  patch.replace_from_offset = static_cast<uint64_t>(offset);
  patch.replace_from_addend = mod_toml_lenient_int(rf, "addend", 0);
  patch.omit_when_default = mod_toml_lenient_bool(rf, "omit_when_default", false);
  if (!mod_manifest_encoding_kind(encoding, &patch.replace_from_encoding)) fail("replace_from encoding is unsupported");
  // The version gates stack up: replace_from itself needs format 2, this encoding and
  // omit_when_default need 3. A format 2 manifest can still use the plain encodings.
  const bool mips = patch.replace_from_encoding == ModEncoding::mips_lui_ori_u32;
  if ((mips || patch.omit_when_default) && p.format_version < 3) {
    fail("typed MIPS encodings and omit_when_default require format_version 3");
  }
  // The option must be resolved before the range test below, which dereferences it to judge
  // whether its values plus the addend fit the encoding.
  const ModOption* option = integer_option(p, patch.feature, patch.replace_from_option);
  if (!option) fail("replace_from must reference a same-feature integer option");
  if (!width_fits(patch.expected.size(), patch.replace_from_offset, mod_encoding_width(patch.replace_from_encoding))) {
    fail("replace_from value exceeds expected byte range");
  }
  if (!mod_encoding_fits(*option, patch.replace_from_addend, patch.replace_from_encoding)) {
    fail("replace_from option range/addend does not fit encoding");
  }
  // A LUI/ORI pair loads a 32-bit constant in halves: 0x80123456 becomes LUI 0x8012 and ORI
  // 0x3456. The two instructions take eight bytes, so the guard has to be exactly that pair, on a
  // four-byte instruction boundary.
  if (mips) {
    if (patch.target != ModWriteTarget::main_exe || patch.expected.size() != 8 || patch.replace_from_addend != 0 ||
        patch.replace_from_offset != 0 || patch.address % 4 != 0) {
      fail("typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair at offset zero "
           "without an addend");
    }
    // This helper receives a bare pointer with no length, so it may run only after the size test
    // above has settled that the guard holds eight bytes.
    if (!mod_mips_linked_lui_ori(patch.expected.data())) {
      fail("typed MIPS encoding guard is not a linked LUI/ORI register pair");
    }
  }
}

// Builds a patch that changes only some bytes of its guard. Field offsets count from the start of
// expected, and a field is either a literal or an encoded option. Like read_replace_from, it needs
// feature, target, address and expected filled in first.
void read_fields(const TomlValue& entry, const ModPackage& p, ModPatch& patch) {
  if (p.format_version < 4) fail("sparse patch fields require format_version 4");
  const std::vector<const TomlValue*> tables = mod_toml_req_tables(entry, "fields");
  if (tables.empty()) fail("sparse patch fields must not be empty");
  // Collects the bytes claimed by the fields read so far, so that a later field can be tested
  // against them.
  std::vector<ByteRange> owned;
  for (const TomlValue* t : tables) {
    only_keys(*t, {"encoding", "replace", "offset", "option", "addend"}, "sparse patch field has unknown field: ");
    ModPatchField field;
    const int64_t offset = mod_toml_opt_int(*t, "offset", 0);
    if (offset < 0) fail("sparse patch field offset must not be negative");
    field.offset = static_cast<uint64_t>(offset);
    const bool has_option = mod_toml_get(*t, "option");
    const bool has_replace = mod_toml_get(*t, "replace");
    const bool has_encoding = mod_toml_get(*t, "encoding");
    const bool has_addend = mod_toml_get(*t, "addend");
    // Sorts out contradictory shapes first: option with replace, replace with encoding or addend,
    // or none of the four keys. A table with option but no encoding gets past this test and is
    // caught in the dynamic branch below.
    if ((has_option && has_replace) || (!has_option && !has_replace && !has_encoding && !has_addend) ||
        (has_replace && (has_encoding || has_addend))) {
      fail("sparse patch field requires exactly one of literal replace or option encoding");
    }
    uint64_t width = 0;
    std::vector<ByteRange> ranges;
    if (has_replace) {
      if (!mod_manifest_parse_hex(mod_toml_req_string(*t, "replace"), field.replace) || field.replace.empty()) {
        fail("sparse patch literal field must be non-empty hex");
      }
      // A literal is as wide as its bytes; whether it fits the guard is tested after both
      // branches, together with the encoded widths.
      width = field.replace.size();
    } else {
      if (!has_option || !has_encoding) fail("sparse dynamic field requires option and encoding");
      field.option = mod_toml_req_string(*t, "option");
      if (!mod_manifest_encoding_kind(mod_toml_req_string(*t, "encoding"), &field.encoding)) {
        fail("sparse dynamic field encoding is unsupported");
      }
      field.addend = mod_toml_lenient_int(*t, "addend", 0);
      const ModOption* option = integer_option(p, patch.feature, field.option);
      if (!option) fail("sparse dynamic field must reference a same-feature integer option");
      if (!mod_encoding_fits(*option, field.addend, field.encoding)) {
        fail("sparse dynamic field option range/addend does not fit encoding");
      }
      // Alignment is judged on the final address: a patch at 0x80010002 with field offset 2 lands
      // on 0x80010004 and passes. The order of the tests matters, since width_fits must succeed
      // before the guard bytes at that offset are read.
      if (field.encoding == ModEncoding::mips_lui_ori_u32) {
        const uint64_t len = patch.expected.size();
        if (patch.target != ModWriteTarget::main_exe || field.addend != 0 || (patch.address + field.offset) % 4 != 0 ||
            !width_fits(len, field.offset, 8) || !mod_mips_linked_lui_ori(patch.expected.data() + field.offset)) {
          fail("sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an addend");
        }
      }
      width = mod_encoding_width(field.encoding);
    }
    if (!width_fits(patch.expected.size(), field.offset, width)) fail("sparse patch field exceeds expected guard");
    // Only the immediate halves of the two instructions are claimed. In little-endian code these
    // are the first two bytes of each word, so a pair at offset 8 owns bytes 8-9 and 12-13, not
    // the opcode and register bytes. has_replace is tested because a literal field never sets
    // encoding.
    if (field.encoding == ModEncoding::mips_lui_ori_u32 && !has_replace) {
      ranges = {{field.offset, field.offset + 2}, {field.offset + 4, field.offset + 6}};
    } else {
      ranges = {{field.offset, field.offset + width}};
    }
    // Touching ranges are allowed because end is exclusive: [0,2) and [2,4) pass, [0,2) and [1,3)
    // fail. The new ranges join owned only after the loop, so a field is compared with earlier
    // fields and not with itself.
    for (const ByteRange& a : ranges) {
      for (const ByteRange& b : owned) {
        if (a.begin < b.end && b.begin < a.end) fail("sparse patch fields overlap");
      }
    }
    owned.insert(owned.end(), ranges.begin(), ranges.end());
    patch.fields.push_back(std::move(field));
  }
}

// Adds a comparison between an integer option and a constant as a further condition on the patch.
// It comes on top of the ordinary conditions and can accompany any of the three replacement forms.
void read_when_integer(const TomlValue& entry, const ModPackage& p, ModPatch& patch) {
  if (p.format_version < 4) fail("when_integer requires format_version 4");
  const TomlValue& wi = mod_toml_req_table(entry, "when_integer");
  only_keys(wi, {"op", "value", "option"}, "when_integer has unknown field: ");
  patch.has_when_integer = true;
  patch.when_integer_option = mod_toml_req_string(wi, "option");
  const std::string op = mod_toml_req_string(wi, "op");
  // The index found here is cast straight to ModIntegerOp, so the order of these names must match
  // the order of the enumerators. Reordering one without the other would silently change the
  // comparison.
  static const char* const kOps[] = {"eq", "ne", "lt", "le", "gt", "ge"};
  int found = -1;
  for (int i = 0; i < 6; ++i) {
    if (op == kOps[i]) found = i;
  }
  if (found < 0) fail("when_integer op must be eq, ne, lt, le, gt, or ge");
  patch.when_integer_op = static_cast<ModIntegerOp>(found);
  patch.when_integer_value = mod_toml_req_int(wi, "value");
  const ModOption* option = integer_option(p, patch.feature, patch.when_integer_option);
  if (!option) fail("when_integer must reference a same-feature integer option");
  const int64_t v = patch.when_integer_value;
  // Applies to all six operators, the ordering ones included, so the constant must lie between min
  // and max, both ends allowed.
  if (v < option->min || v > option->max) fail("when_integer value is outside option bounds");
  // Equality is useful only for a value the option can take, counted in steps from min. With min 1
  // and step 2, 5 is accepted as (5-1)%2 is 0, while 4 leaves 1 and is refused. The step < 1 test
  // comes first to avoid dividing by zero, and __int128 keeps v - min from overflowing.
  if ((patch.when_integer_op == ModIntegerOp::eq || patch.when_integer_op == ModIntegerOp::ne) &&
      (option->step < 1 || (static_cast<__int128>(v) - option->min) % option->step != 0)) {
    fail("when_integer equality value is not selectable");
  }
}

// Reads the patch tables in document order. The common fields come first, then one replacement
// form, then the range checks for the target, and last the conditions. A patch is appended only
// after it has passed them all.
void read_patches(const TomlValue& doc, ModPackage& p, bool feature_style) {
  int64_t position = 0;
  for (const TomlValue* e : mod_toml_opt_tables(doc, "patch")) {
    ModPatch patch;
    // Legacy manifests name no feature, so their patches belong to one called "legacy". It is
    // looked up like any other and must therefore already be in p.features.
    patch.feature = feature_style ? mod_toml_req_string(*e, "feature") : std::string("legacy");
    if (!mod_manifest_find_feature(p.features, patch.feature)) fail("patch references unknown feature");
    const std::string target = mod_toml_req_string(*e, "target");
    if (target == "main_exe") {
      patch.target = ModWriteTarget::main_exe;
      const int64_t address = mod_toml_req_int(*e, "address");
      if (address < 0) fail("patch address is negative");
      patch.address = static_cast<uint64_t>(address);
    } else if (target == "disc_raw" || target == "disc" || target == "disc_user") {
      // "disc" is accepted as another spelling of "disc_raw". For both disc targets, address holds
      // a byte offset into the image, raw or user data, and not a guest address.
      patch.target = target == "disc_user" ? ModWriteTarget::disc_user : ModWriteTarget::disc_raw;
      const int64_t offset = mod_toml_req_int(*e, "offset");
      if (offset < 0) fail("patch offset is negative");
      patch.address = static_cast<uint64_t>(offset);
    } else {
      fail("patch target must be main_exe, disc_raw, or disc_user");
    }
    // The guard is parsed before the replacement because its length decides how many bytes the
    // patch covers and where encoded values may go.
    if (!mod_manifest_parse_hex(mod_toml_req_string(*e, "expected"), patch.expected) || patch.expected.empty()) {
      fail("patch expected must be non-empty hex");
    }
    const bool has_replace = mod_toml_get(*e, "replace");
    const bool has_from = mod_toml_get(*e, "replace_from");
    const bool has_fields = mod_toml_get(*e, "fields");
    // The forms exclude one another: with two present it would be unclear which bytes to write,
    // and with none there would be nothing to write.
    if (int(has_replace) + int(has_from) + int(has_fields) != 1) {
      fail("patch requires exactly one of replace, replace_from, or fields");
    }
    if (has_replace) {
      // Equal length is enough to rule out an empty replacement, as expected has already been
      // found non-empty.
      if (!mod_manifest_parse_hex(mod_toml_req_string(*e, "replace"), patch.replace) ||
          patch.replace.size() != patch.expected.size()) {
        fail("patch expected/replace must be equal-length non-empty hex");
      }
    } else if (has_from) {
      read_replace_from(*e, p, patch);
    } else {
      read_fields(*e, p, patch);
    }
    const uint64_t len = patch.expected.size();
    if (patch.target == ModWriteTarget::main_exe) {
      // Comparing len with the space left avoids a wrapping sum. At address 0xFFFFFFFC four bytes
      // are left, so a guard of 4 passes and one of 5 fails.
      const uint64_t space = uint64_t{1} << 32;
      if (patch.address >= space || len > space - patch.address) fail("main_exe patch exceeds 32-bit guest address space");
    } else {
      // Raw sectors hold 2352 bytes and user data 2048, and the whole guard must lie in one of
      // them. In disc_raw, offset 2350 with 4 bytes gives 2354 and is refused; the same offset in
      // disc_user is 302 into sector 1 and passes.
      const uint64_t sector = patch.target == ModWriteTarget::disc_raw ? 2352 : 2048;
      if (patch.address % sector + len > sector) fail("disc patch may not cross a sector boundary");
      if (patch.address / sector >= (uint64_t{1} << 32)) fail("disc patch LBA exceeds runtime index range");
    }
    // Without an explicit order, a patch takes its place in the document: the third table gets 2.
    // The count advances for tables with an explicit order too, and overlays and plugins count
    // separately from 0.
    patch.order = mod_toml_lenient_int(*e, "order", position);
    mod_manifest_read_conditions(*e, p.options, patch.feature, patch.conditions, "patch");
    first_condition(patch.conditions, patch.when_option, patch.when_value);
    if (mod_toml_get(*e, "when_integer")) read_when_integer(*e, p, patch);
    p.patches.push_back(std::move(patch));
    ++position;
  }
}

// Reads file-backed replacements of disc ranges. Unlike patches, overlays are refused outright in
// legacy manifests, so feature is always required.
void read_overlays(const TomlValue& doc, ModPackage& p, bool feature_style) {
  if (!mod_toml_get(doc, "overlay")) return;
  if (!feature_style) fail("disc overlays require explicit [[feature]] ownership");
  int64_t position = 0;
  for (const TomlValue* e : mod_toml_opt_tables(doc, "overlay")) {
    ModOverlay o;
    o.feature = mod_toml_req_string(*e, "feature");
    if (!mod_manifest_find_feature(p.features, o.feature)) fail("overlay references unknown feature");
    const std::string target = mod_toml_req_string(*e, "target");
    if (target == "disc_raw") o.target = ModWriteTarget::disc_raw;
    else if (target == "disc_user") o.target = ModWriteTarget::disc_user;
    else fail("overlay target must be disc_raw or disc_user");
    const int64_t offset = mod_toml_req_int(*e, "offset");
    if (offset < 0) fail("overlay offset is negative");
    o.offset = static_cast<uint64_t>(offset);
    const std::string file = mod_toml_req_string(*e, "file");
    if (!mod_manifest_safe_relative_path(file)) fail("overlay file path is unsafe");
    o.file = package_path(p, file);
    o.sha256 = mod_toml_req_string(*e, "sha256");
    o.expected_sha256 = mod_toml_opt_string(*e, "expected_sha256");
    // expected_sha256 may be left out and then stays empty, whereas sha256 is required. Uppercase
    // digits are refused because the computed digest is compared as plain text further down.
    if (!mod_manifest_is_sha256_text(o.sha256) ||
        (!o.expected_sha256.empty() && !mod_manifest_is_sha256_text(o.expected_sha256))) {
      fail("overlay hashes must be lowercase SHA-256");
    }
    {
      // The payload is read in full to check its digest, but only its size is kept in the overlay.
      // The inner scope frees the buffer before the rest of the table is handled, so large
      // payloads do not pile up.
      std::vector<uint8_t> payload;
      std::string why;
      if (!mod_manifest_read_file(o.file, payload, &why)) throw ModManifestError(why);
      if (payload.empty()) fail("overlay payload is empty");
      if (mod_sha256_hex(payload) != o.sha256) fail("overlay payload checksum failed");
      o.payload_size = payload.size();
    }
    if (o.offset + o.payload_size < o.offset) fail("overlay range overflows");
    o.order = mod_toml_lenient_int(*e, "order", position);
    mod_manifest_read_conditions(*e, p.options, o.feature, o.conditions, "overlay");
    // Makes the overlay depend on whether a feature is enabled or disabled. Only the form of the
    // two ids is checked, with no lookup, since the package named can be a different one from p.
    if (mod_toml_get(*e, "when_feature")) {
      if (p.format_version < 4) fail("overlay when_feature requires format_version 4");
      const TomlValue& wf = mod_toml_req_table(*e, "when_feature");
      only_keys(wf, {"package", "feature", "enabled"}, "overlay when_feature has unknown field: ");
      o.has_when_feature = true;
      o.when_feature_package = mod_toml_req_string(wf, "package");
      o.when_feature_feature = mod_toml_req_string(wf, "feature");
      o.when_feature_enabled = mod_toml_req_bool(wf, "enabled");
      if (!mod_manifest_is_identifier(o.when_feature_package) || !mod_manifest_is_identifier(o.when_feature_feature)) {
        fail("overlay when_feature references an invalid id");
      }
    }
    p.overlays.push_back(std::move(o));
    ++position;
  }
  // Overlays replace bytes at fixed offsets, so each target must pin its disc by digest. This
  // needs p.targets to be filled before the change tables are read; a package without overlays is
  // not held to it.
  if (!p.overlays.empty()) {
    for (const ModTarget& t : p.targets) {
      if (!mod_manifest_is_sha256_text(t.disc_sha256)) {
        fail("feature disc overlays require an exact disc_sha256 on every [[target]]");
      }
    }
  }
}

// Reads plugin declarations: an id, its owning feature, its order and its conditions. No code is
// loaded or looked up here.
void read_plugins(const TomlValue& doc, ModPackage& p, bool feature_style) {
  if (!mod_toml_get(doc, "plugin")) return;
  if (!feature_style) fail("plugins require explicit [[feature]] ownership");
  if (p.format_version < 5) fail("plugins require format_version 5");
  int64_t position = 0;
  for (const TomlValue* e : mod_toml_opt_tables(doc, "plugin")) {
    ModPlugin plugin;
    plugin.feature = mod_toml_req_string(*e, "feature");
    if (!mod_manifest_find_feature(p.features, plugin.feature)) fail("plugin references unknown feature");
    plugin.id = mod_toml_req_string(*e, "id");
    if (!mod_manifest_is_identifier(plugin.id)) fail("invalid plugin id");
    plugin.order = mod_toml_lenient_int(*e, "order", position);
    // At most one of the three netplay flags is set. A missing or empty text leaves them
    // untouched, and any other word is an error.
    const std::string netplay = mod_toml_lenient_string(*e, "netplay");
    if (netplay == "local_view") plugin.netplay_local_view = true;
    else if (netplay == "input") plugin.netplay_input = true;
    else if (netplay == "host_output") plugin.netplay_host_output = true;
    else if (!netplay.empty()) fail("plugin netplay must be \"local_view\", \"input\" or \"host_output\"");
    mod_manifest_read_conditions(*e, p.options, plugin.feature, plugin.conditions, "plugin");
    p.plugins.push_back(std::move(plugin));
    ++position;
  }
}

// The reverse of overlays and plugins: these tables are allowed only in legacy manifests.
void read_derived_discs(const TomlValue& doc, ModPackage& p, bool feature_style) {
  if (!mod_toml_get(doc, "derived_disc")) return;
  if (feature_style) fail("derived_disc is a legacy conversion artifact and may not be used by feature-style packages");
  for (const TomlValue* e : mod_toml_opt_tables(doc, "derived_disc")) {
    ModDerivedDisc d;
    d.kind = mod_toml_lenient_string(*e, "kind", "vcdiff");
    const std::string patch = mod_toml_req_string(*e, "patch");
    d.patch_sha256 = mod_toml_req_string(*e, "patch_sha256");
    d.output_size = mod_toml_req_int(*e, "output_size");
    d.output_sha256 = mod_toml_req_string(*e, "output_sha256");
    if (d.kind != "vcdiff") fail("derived_disc kind must be vcdiff");
    if (!mod_manifest_safe_relative_path(patch)) fail("derived_disc patch path is unsafe");
    if (!mod_manifest_is_sha256_text(d.patch_sha256) || !mod_manifest_is_sha256_text(d.output_sha256)) {
      fail("derived_disc hashes must be lowercase SHA-256");
    }
    if (d.output_size < 1) fail("derived_disc output_size must be positive");
    // Conditions are resolved against the options of the "legacy" feature, the same owner
    // read_patches gives to legacy patches.
    mod_manifest_read_conditions(*e, p.options, "legacy", d.conditions, "derived_disc");
    first_condition(d.conditions, d.when_option, d.when_value);
    d.patch = package_path(p, patch);
    // With the error_code overload, a file system error counts as "not a regular file" instead of
    // throwing another exception type. Only presence is tested here; the digests and the output
    // size are stored as declared.
    std::error_code ec;
    if (!fs::is_regular_file(d.patch, ec)) throw ModManifestError("derived_disc patch asset is missing: " + patch);
    p.derived_discs.push_back(std::move(d));
  }
}

}  // namespace

// The package's format_version, package_dir, options, features and targets must be filled in
// before this call, as the readers check against them. A throw leaves the entries appended so far
// in place, so the package should then be discarded.
void mod_manifest_read_changes(const TomlValue& doc, ModPackage& package, bool feature_style) {
  read_patches(doc, package, feature_style);
  read_overlays(doc, package, feature_style);
  read_plugins(doc, package, feature_style);
  read_derived_discs(doc, package, feature_style);
}

}  // namespace TarnwheelV4
