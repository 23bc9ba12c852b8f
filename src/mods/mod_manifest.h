// Mod packages as read from their "manifest.toml": one ModPackage per
// package version, with its targets, dependencies, features, options,
// constraints, requirements, guarded patches, disc overlays, plugins,
// resources and legacy derived discs, and the value rules the reader, the
// selection editor and the plan share (option values, conditions, safe
// package-relative paths, hex and SHA-256 texts, integer encodings).
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class TomlValue;

namespace TarnwheelV4 {

enum class ModChannel : int32_t { stable = 0, experimental = 1, developer = 2 };
enum class ModOptionType : int32_t { boolean = 0, choice = 1, integer = 2 };
enum class ModConstraintKind : int32_t { ordered_integer = 0, requires_feature = 1 };
enum class ModOrderDirection : int32_t { nondecreasing = 0, nonincreasing = 1 };
enum class ModWriteTarget : int32_t { main_exe = 0, disc_raw = 1, disc_user = 2 };
enum class ModEncoding : int32_t { u8 = 0, u16le = 1, u32le = 2, mips_lui_ori_u32 = 3 };
enum class ModIntegerOp : int32_t { eq = 0, ne = 1, lt = 2, le = 3, gt = 4, ge = 5 };

// Option id -> value text, ordered by id.
using ModConditions = std::map<std::string, std::string>;

struct ModAuthorLink {
  std::string name;
  std::string url;
};

struct ModTarget {
  std::string game_id;
  std::string exe_sha256;
  std::string disc_sha256;
};

struct ModDependency {
  std::string id;
  std::string version = "*";
};

struct ModFeature {
  std::string id;
  std::string name;
  std::string author;
  std::string description;
  std::string group = "General";
  ModChannel channel = ModChannel::stable;
  bool default_enabled = false;
  bool hidden = false;
  bool legacy = false;
};

struct ModOptionChoice {
  std::string value;
  std::string label;
};

struct ModOption {
  std::string feature;
  std::string id;
  std::string label;
  std::string description;
  std::string group = "General";
  ModOptionType type = ModOptionType::boolean;
  std::string default_value;  // value text ("true", a choice value, decimal integer)
  int64_t min = 0;
  int64_t max = 0;
  int64_t step = 1;
  std::vector<ModOptionChoice> choices;
  std::string disabled_by;
};

struct ModResource {
  std::string feature;
  std::string id;
  std::string label;
  std::string description;
  std::string file_patterns;
  std::string file_description;
  std::string format = "file";
  bool required = false;
  uint64_t size = 0;    // verified media only
  std::string sha256;   // verified media only
  std::string shared_source;
  bool input_only = false;
  bool hidden = false;
  std::string default_path;  // the "default" key: a package-relative path
};

struct ModConstraint {
  std::string feature;
  ModConstraintKind kind = ModConstraintKind::ordered_integer;
  ModOrderDirection direction = ModOrderDirection::nondecreasing;
  std::vector<std::string> options;
  std::string requires_feature;
  std::string requires_option;
  std::string requires_value;
};

struct ModRequirement {
  std::string feature;
  std::string package;
  std::string version = "*";
  std::string requires_feature;
  ModConditions conditions;
};

// One piece of a sparse patch: literal bytes (option empty) or an integer
// option's value encoded at offset within the guard.
struct ModPatchField {
  uint64_t offset = 0;
  std::vector<uint8_t> replace;
  std::string option;
  ModEncoding encoding = ModEncoding::u8;
  int64_t addend = 0;
};

struct ModPatch {
  std::string feature;
  ModWriteTarget target = ModWriteTarget::main_exe;
  uint64_t address = 0;  // guest address (main_exe) or byte offset into the disc
  std::vector<uint8_t> expected;
  std::vector<uint8_t> replace;
  std::string replace_from_option;  // non-empty for a replace_from patch
  ModEncoding replace_from_encoding = ModEncoding::u8;
  uint64_t replace_from_offset = 0;
  int64_t replace_from_addend = 0;
  bool omit_when_default = false;
  std::string when_option;
  std::string when_value;
  ModConditions conditions;
  bool has_when_integer = false;
  std::string when_integer_option;
  ModIntegerOp when_integer_op = ModIntegerOp::eq;
  int64_t when_integer_value = 0;
  std::vector<ModPatchField> fields;
  int64_t order = 0;
};

struct ModOverlay {
  std::string feature;
  ModWriteTarget target = ModWriteTarget::disc_raw;
  uint64_t offset = 0;
  std::filesystem::path file;
  std::string sha256;
  std::string expected_sha256;
  uint64_t payload_size = 0;
  ModConditions conditions;
  bool has_when_feature = false;
  std::string when_feature_package;
  std::string when_feature_feature;
  bool when_feature_enabled = true;
  int64_t order = 0;
};

struct ModPlugin {
  std::string feature;
  std::string id;
  ModConditions conditions;
  int64_t order = 0;
  bool netplay_local_view = false;
  bool netplay_input = false;
  bool netplay_host_output = false;
};

struct ModDerivedDisc {
  std::string kind = "vcdiff";
  std::filesystem::path patch;
  std::string patch_sha256;
  int64_t output_size = 0;
  std::string output_sha256;
  std::string when_option;
  std::string when_value;
  ModConditions conditions;
};

struct ModPackage {
  int32_t format_version = 0;
  std::string id;
  std::string version;
  std::string name;
  std::string author;
  std::vector<ModAuthorLink> author_links;
  std::string description;
  std::string license;
  std::string source_name;
  std::string source_url;
  std::string resolver = "declarative";
  std::string prepare;
  std::string save_compatibility = "shared";
  ModChannel channel = ModChannel::stable;
  int32_t origin = 1;  // 0 bundled, 1 installed (set by the catalog scan)
  bool overrides_bundled = false;
  std::filesystem::path package_dir;
  std::vector<ModTarget> targets;
  std::vector<ModDependency> dependencies;
  std::vector<std::string> conflicts;
  std::vector<ModFeature> features;
  std::vector<ModOption> options;
  std::vector<ModConstraint> constraints;
  std::vector<ModRequirement> requirements;
  std::vector<ModPatch> patches;
  std::vector<ModOverlay> overlays;
  std::vector<ModPlugin> plugins;
  std::vector<ModResource> resources;
  std::vector<ModDerivedDisc> derived_discs;

  // Drops the developer-channel features and every record they own; true
  // while at least one feature is left.
  bool strip_developer_features();
};

// A broken manifest rule; the reader prefixes the manifest path.
class ModManifestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Identifier: 1..96 bytes of a-z 0-9 "-" "." "_", not beginning or ending
// with ".".
bool mod_manifest_is_identifier(std::string_view text);
// Exactly 64 lowercase hexadecimal digits.
bool mod_manifest_is_sha256_text(std::string_view text);

const char* mod_manifest_channel_name(ModChannel channel);
bool mod_manifest_parse_channel(std::string_view text, ModChannel* out);

// The value rules.
bool mod_option_value_valid(const ModOption& option, std::string_view value);
// Reads "when_option"/"when_value" and the "when" table of a manifest entry
// into conditions and checks them against the options of feature; a broken
// rule throws ModManifestError with name + the rule's text.
void mod_manifest_read_conditions(const TomlValue& entry, const std::vector<ModOption>& options,
                                  std::string_view feature, ModConditions& conditions, std::string_view name);
bool mod_manifest_safe_relative_path(std::string_view text);
// Hex digit pairs (either case), "_" and white space ignored.
bool mod_manifest_parse_hex(std::string_view text, std::vector<uint8_t>& bytes);
std::string mod_sha256_hex(const void* data, size_t size);
inline std::string mod_sha256_hex(const std::vector<uint8_t>& bytes) { return mod_sha256_hex(bytes.data(), bytes.size()); }
// A whole file of at most 256 MiB ("cannot open <path>", "archive is too
// large", "cannot read <path>").
bool mod_manifest_read_file(const std::filesystem::path& path, std::vector<uint8_t>& bytes, std::string* error);
bool mod_manifest_is_http_url(std::string_view text);
bool mod_manifest_encoding_kind(std::string_view name, ModEncoding* out);
uint32_t mod_encoding_width(ModEncoding encoding);
uint64_t mod_encoding_max(ModEncoding encoding);
// Every value of the option's min..max plus addend is encodable.
bool mod_encoding_fits(const ModOption& option, int64_t addend, ModEncoding encoding);
// The 8 guard bytes hold LUI r,hi then ORI r,r,lo on one non-zero register.
bool mod_mips_linked_lui_ori(const uint8_t* guard8);
const ModFeature* mod_manifest_find_feature(const std::vector<ModFeature>& features, std::string_view id);
const ModOption* mod_manifest_find_option(const std::vector<ModOption>& options, std::string_view feature,
                                          std::string_view id);

// Canonical decimal text of a signed 64-bit integer ("42", "-7", "0"; not
// "+42", "042", "-0", " 42").
bool mod_parse_canonical_int(std::string_view text, int64_t* out);

}  // namespace TarnwheelV4
