// The value rules shared by the manifest reader, the selection editor and
// the plan: identifiers, option values, conditions, safe package-relative
// paths, hex and SHA-256 texts, whole-file reads and integer encodings.
#include <cstdio>
#include <filesystem>

#include "mods/mod_constraint.h"
#include "mods/mod_manifest.h"
#include "mods/mod_manifest_toml.h"
#include "platform/regular_file.h"
#include "util/sha256.h"

namespace TarnwheelV4 {

namespace fs = std::filesystem;

namespace {

// Checked in mod_manifest_read_file before the buffer is allocated; a file of exactly this size
// still passes.
constexpr uint64_t kReadFileMax = 268435456;  // 256 MiB

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The caller must have checked is_hex_digit first, since any other character falls through to the
// upper-case branch. 'B' gives 1 + 10 = 11.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace

// Accepts 1 to 96 bytes. The alphabet leaves out '/', ',', '=', '+' and '~', which the netplay
// code uses as separators in feature keys and option strings.
bool mod_manifest_is_identifier(std::string_view text) {
  if (text.empty() || text.size() > 96 || text.front() == '.' || text.back() == '.') return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Upper-case digits are refused, unlike in mod_manifest_parse_hex. That leaves one spelling per
// digest, the one mod_sha256_hex writes, so digests can be compared as plain text.
bool mod_manifest_is_sha256_text(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

const char* mod_manifest_channel_name(ModChannel channel) {
  switch (channel) {
    case ModChannel::experimental: return "experimental";
    case ModChannel::developer: return "developer";
    default: return "stable";
  }
}

// Leaves *out alone when the name is unknown. The names must stay the same as those
// mod_manifest_channel_name returns.
bool mod_manifest_parse_channel(std::string_view text, ModChannel* out) {
  if (text == "stable") *out = ModChannel::stable;
  else if (text == "experimental") *out = ModChannel::experimental;
  else if (text == "developer") *out = ModChannel::developer;
  else return false;
  return true;
}

// Accepts one spelling per number, so equal values are also equal texts: "7" passes, while "07",
// "+7", "-0" and "" fail. *out is written on success alone.
bool mod_parse_canonical_int(std::string_view text, int64_t* out) {
  const bool negative = !text.empty() && text.front() == '-';
  const std::string_view digits = negative ? text.substr(1) : text;
  // INT64_MAX has 19 digits. The largest 19-digit number, 9999999999999999999, is still below
  // 2^64, so the loop needs no overflow test.
  if (digits.empty() || digits.size() > 19) return false;
  if (digits.front() == '0' && (digits.size() > 1 || negative)) return false;  // leading zero, "-0"
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');  // 19 digits cannot wrap 64 bits
  }
  // The negative side reaches one further, to 2^63. Negating as unsigned (0 - v) keeps INT64_MIN
  // from overflowing.
  const uint64_t limit = negative ? (uint64_t{1} << 63) : static_cast<uint64_t>(INT64_MAX);
  if (v > limit) return false;
  *out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

bool mod_option_value_valid(const ModOption& option, std::string_view value) {
  switch (option.type) {
    case ModOptionType::boolean: return value == "true" || value == "false";
    case ModOptionType::choice:
      for (const ModOptionChoice& c : option.choices) {
        if (c.value == value) return true;
      }
      return false;
    case ModOptionType::integer: {
      int64_t v = 0;
      if (!mod_parse_canonical_int(value, &v)) return false;
      // A step below 1 is refused here, ahead of the remainder, which would divide by zero for a
      // step of 0.
      if (v < option.min || v > option.max || option.step < 1) return false;
      // Steps count from min, not from zero: with min 5 and step 10, 15 is valid (offset 10) and
      // 20 is not (offset 15). The subtraction needs 128 bits because a large v minus a negative
      // min can exceed int64_t.
      const __int128 offset = static_cast<__int128>(v) - option.min;
      return offset % option.step == 0;
    }
  }
  return false;
}

// Merges two spellings of a condition into the caller's map: the when_option/when_value pair and
// the "when" table. Entries already in the map take part in the final check too. A throw can leave
// the map partly updated.
void mod_manifest_read_conditions(const TomlValue& entry, const std::vector<ModOption>& options,
                                  std::string_view feature, ModConditions& conditions, std::string_view name) {
  const std::string n(name);
  const std::string when_option = mod_toml_opt_string(entry, "when_option");
  const std::string when_value = mod_toml_opt_string(entry, "when_value");
  // Absent keys read as empty strings, so this throws when one half of the pair is given without
  // the other.
  if (when_option.empty() != when_value.empty()) {
    throw ModManifestError(n + " condition requires both when_option and when_value");
  }
  if (!when_option.empty()) conditions[when_option] = when_value;
  // The presence test comes first because mod_toml_req_table throws on a missing key, and "when"
  // is optional.
  if (mod_toml_get(entry, "when")) {
    const TomlValue& when = mod_toml_req_table(entry, "when");
    for (const auto& [id, v] : when.as_table()) {
      const std::string value = mod_toml_req_string(when, id);
      const auto it = conditions.find(id);
      // Naming an option twice is fine if the values agree. A pair saying mode is "fast" beside a
      // table saying "slow" throws.
      if (it != conditions.end() && it->second != value) {
        throw ModManifestError(n + " has conflicting conditions for " + id);
      }
      conditions[id] = value;
    }
  }
  // Checking after the merge puts both spellings under the same rules: the option must belong to
  // this feature and the value must be valid for it.
  for (const auto& [id, value] : conditions) {
    const ModOption* option = mod_manifest_find_option(options, feature, id);
    if (!option) throw ModManifestError(n + " references unknown option");
    if (!mod_option_value_valid(*option, value)) throw ModManifestError(n + " condition has invalid option value");
  }
}

// The test runs on the normalised path, so "a/../b" passes as "b", while "../b" keeps its ".." and
// fails. "a/.." becomes "." and fails, and "a/" fails on its empty last part.
bool mod_manifest_safe_relative_path(std::string_view text) {
  if (text.empty() || text.size() > 512) return false;
  if (text.front() == '/' || text.front() == '\\') return false;
  if (text.size() >= 2 && ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z')) &&
      text[1] == ':') {
    return false;
  }
  std::string slashed(text);
  // Where a backslash is an ordinary filename character, "a\..\..\b" would be one harmless-looking
  // part; converting first exposes the ".." parts.
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  const fs::path normal = fs::path(slashed).lexically_normal();
  for (const fs::path& part : normal) {
    const std::string& s = part.native();
    if (s.empty() || s == "." || s == "..") return false;
  }
  return true;
}

// Separators are dropped before pairing, so "0A_f f" gives the bytes 0x0A and 0xFF. Text with no
// digits succeeds with an empty result. bytes keeps its old content on failure.
bool mod_manifest_parse_hex(std::string_view text, std::vector<uint8_t>& bytes) {
  std::string digits;
  for (char c : text) {
    if (c == '_' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') continue;
    digits.push_back(c);
  }
  if (digits.size() % 2 != 0) return false;
  std::vector<uint8_t> out;
  out.reserve(digits.size() / 2);
  for (size_t i = 0; i < digits.size(); i += 2) {
    if (!is_hex_digit(digits[i]) || !is_hex_digit(digits[i + 1])) return false;
    out.push_back(static_cast<uint8_t>(hex_value(digits[i]) << 4 | hex_value(digits[i + 1])));
  }
  bytes = std::move(out);
  return true;
}

std::string mod_sha256_hex(const void* data, size_t size) {
  uint8_t digest[32];
  sha256_digest(data, size, digest);
  static const char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (int i = 0; i < 32; ++i) {
    // The high nibble goes first: 0xA7 becomes "a7".
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

// Fills bytes once the whole file has been read, so a failure leaves the caller's buffer as it
// was. error may be null.
bool mod_manifest_read_file(const fs::path& path, std::vector<uint8_t>& bytes, std::string* error) {
  auto fail = [&](std::string text) {
    if (error) *error = std::move(text);
    return false;
  };
  std::string why;
  std::FILE* f = platform_fopen_regular(path, &why);
  if (!f) return fail("cannot open " + path.string());
  // Closes the file on every return below. It is declared after the null check because fclose must
  // not receive a null pointer.
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};
  if (std::fseek(f, 0, SEEK_END) != 0) return fail("archive is too large");
  const long end = std::ftell(f);
  // ftell reports failure as a negative number, which must be caught before the cast turns it into
  // a huge size.
  if (end < 0 || static_cast<uint64_t>(end) > kReadFileMax) return fail("archive is too large");
  std::vector<uint8_t> data(static_cast<size_t>(end));
  if (std::fseek(f, 0, SEEK_SET) != 0) return fail("cannot read " + path.string());
  // An empty file skips fread and succeeds with no bytes. A short count, as when the file shrinks
  // after it was measured, is an error.
  if (!data.empty() && std::fread(data.data(), 1, data.size(), f) != data.size()) {
    return fail("cannot read " + path.string());
  }
  bytes = std::move(data);
  return true;
}

bool mod_manifest_is_http_url(std::string_view text) {
  return text.starts_with("https://") || text.starts_with("http://");
}

bool mod_manifest_encoding_kind(std::string_view name, ModEncoding* out) {
  if (name == "u8") *out = ModEncoding::u8;
  else if (name == "u16le") *out = ModEncoding::u16le;
  else if (name == "u32le") *out = ModEncoding::u32le;
  else if (name == "mips_lui_ori_u32") *out = ModEncoding::mips_lui_ori_u32;
  else return false;
  return true;
}

// The MIPS form occupies two 4-byte instructions, so its width is 8 although the value it carries
// has 32 bits.
uint32_t mod_encoding_width(ModEncoding encoding) {
  switch (encoding) {
    case ModEncoding::u8: return 1;
    case ModEncoding::u16le: return 2;
    case ModEncoding::u32le: return 4;
    case ModEncoding::mips_lui_ori_u32: return 8;
  }
  return 1;
}

// The default covers u32le and the MIPS pair, where lui supplies the upper 16 bits and ori the
// lower 16.
uint64_t mod_encoding_max(ModEncoding encoding) {
  switch (encoding) {
    case ModEncoding::u8: return 255;
    case ModEncoding::u16le: return 65535;
    default: return 4294967295u;
  }
}

// Testing the two ends is enough, as the values between them stay in range. With min 0, max 250
// and addend 10 the range is 10 to 260, which overflows u8 (255) but fits u16le.
bool mod_encoding_fits(const ModOption& option, int64_t addend, ModEncoding encoding) {
  // In 128 bits neither sum can wrap; a sum beyond the 64-bit range fails
  // one of the two tests below, as the overflow guard would.
  const __int128 low = static_cast<__int128>(option.min) + addend;
  const __int128 high = static_cast<__int128>(option.max) + addend;
  if (low > INT64_MAX || high > INT64_MAX || low < INT64_MIN || high < INT64_MIN) return false;
  if (low < 0) return false;
  return high <= static_cast<__int128>(mod_encoding_max(encoding));
}

// Needs eight readable bytes holding two little-endian instruction words. The words 0x3C088001 and
// 0x35082345 pass: lui loads register 8, then ori reads and writes register 8.
bool mod_mips_linked_lui_ori(const uint8_t* g) {
  const uint32_t w0 = g[0] | g[1] << 8 | g[2] << 16 | static_cast<uint32_t>(g[3]) << 24;
  const uint32_t w1 = g[4] | g[5] << 8 | g[6] << 16 | static_cast<uint32_t>(g[7]) << 24;
  const uint32_t r = (w0 >> 16) & 31;
  // Register 0 is refused because on MIPS it reads as zero whatever is written to it, so the pair
  // could not build a value there.
  if ((w0 >> 26) != 0x0F || ((w0 >> 21) & 31) != 0 || r == 0) return false;
  return (w1 >> 26) == 0x0D && ((w1 >> 21) & 31) == r && ((w1 >> 16) & 31) == r;
}

// The pointer refers into the vector and is invalid once the vector is changed or destroyed.
const ModFeature* mod_manifest_find_feature(const std::vector<ModFeature>& features, std::string_view id) {
  for (const ModFeature& f : features) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

// Matches feature and id together, so two features may each have an option with the same id.
const ModOption* mod_manifest_find_option(const std::vector<ModOption>& options, std::string_view feature,
                                          std::string_view id) {
  for (const ModOption& o : options) {
    if (o.feature == feature && o.id == id) return &o;
  }
  return nullptr;
}

// Compares neighbours, which is enough to order the whole chain. For nondecreasing, 2, 5, 5 passes
// and 5, 2 fails with a message built from the two labels. A constraint of another kind returns
// false without setting a message.
bool mod_constraint_check_ordered(const ModPackage& package, const ModConstraint& constraint,
                                  const ModValueLookup& value, std::string* message) {
  if (constraint.kind != ModConstraintKind::ordered_integer) return false;
  if (constraint.options.size() < 2) return true;
  auto shown = [&](const std::string& id) {
    const ModOption* o = mod_manifest_find_option(package.options, constraint.feature, id);
    return o ? o->label : id;
  };
  for (size_t i = 1; i < constraint.options.size(); ++i) {
    const std::string& prev_id = constraint.options[i - 1];
    const std::string& cur_id = constraint.options[i];
    int64_t prev = 0;
    int64_t cur = 0;
    if (!mod_parse_canonical_int(value(prev_id), &prev) || !mod_parse_canonical_int(value(cur_id), &cur)) {
      if (message) *message = "constraint references a non-integer value";
      return false;
    }
    const bool up = constraint.direction == ModOrderDirection::nondecreasing;
    if (up ? prev > cur : prev < cur) {
      if (message) {
        *message = shown(prev_id) + (up ? " must be less than or equal to " : " must be greater than or equal to ") +
                   shown(cur_id);
      }
      return false;
    }
  }
  return true;
}

// Removes the developer features with the records that belong to them, so no option, patch or
// plugin is left pointing at a removed feature. Returns false when no feature remains.
bool ModPackage::strip_developer_features() {
  // Holds copies of the ids, since is_dev is still needed after the features themselves have been
  // erased.
  std::vector<std::string> dev;
  for (const ModFeature& f : features) {
    if (f.channel == ModChannel::developer) dev.push_back(f.id);
  }
  if (dev.empty()) return !features.empty();
  auto is_dev = [&](const std::string& id) {
    for (const std::string& d : dev) {
      if (d == id) return true;
    }
    return false;
  };
  auto strip = [&](auto& list) { std::erase_if(list, [&](const auto& r) { return is_dev(r.feature); }); };
  std::erase_if(features, [&](const ModFeature& f) { return is_dev(f.id); });
  strip(options);
  strip(constraints);
  strip(requirements);
  strip(patches);
  strip(overlays);
  strip(plugins);
  strip(resources);
  return !features.empty();
}

}  // namespace TarnwheelV4
