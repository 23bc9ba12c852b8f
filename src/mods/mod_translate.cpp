// Translation state, the translation files and their loader.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "mods/mod_translate_internal.h"
#include "platform/regular_file.h"
#include "util/toml_doc.h"

namespace TarnwheelV4 {

namespace {

// Zeroed links mean detached, so users test each function pointer before calling through it.
XlateMemoryLinks g_memory = {};
XlateVramLinks g_vram = {};

const char* env_text(const char* name) {
  const char* v = std::getenv(name);
  return v && v[0] ? v : nullptr;
}

// Languages that show the game's own text. Their entries are still loaded, because the table also
// tells which captured strings have a translation, but apply stays off.
bool is_native(const std::string& language) { return language.empty() || language == "off" || language == "jp"; }

// Values of a record: a key present with another type reads as the default.
std::string string_or_empty(const TomlValue& table, const char* key) {
  if (!table.contains(key)) return {};
  const TomlValue& v = table.at(key);
  return v.is_string() ? v.as_string() : std::string();
}
int64_t integer_or(const TomlValue& table, const char* key, int64_t fallback) {
  if (!table.contains(key)) return fallback;
  const TomlValue& v = table.at(key);
  return v.is_integer() ? v.as_integer() : fallback;
}

// The key named like the language when present, else "en" when present;
// a present key that is no string or is empty gives no text.
std::string choose_text(const TomlValue& table, const std::string& language, const char* suffix = "") {
  // With language "fr" and suffix "_hex" this looks for "fr_hex", then "en_hex". An empty "fr" key
  // still hides a filled "en", and the callers then drop the record.
  const std::string own = language + suffix;
  if (table.contains(own)) return string_or_empty(table, own.c_str());
  const std::string en = std::string("en") + suffix;
  if (table.contains(en)) return string_or_empty(table, en.c_str());
  return {};
}

// Any other spelling, including a mistyped one, gives the nul kind, which is also what a record
// without "term" gets.
XlateTerm term_of(const std::string& t) {
  if (t == "ffff" || t == "FFFF") return kXlateTermFfff;
  if (t == "none") return kXlateTermNone;
  return kXlateTermNul;
}

const TomlArray* top_array(const TomlValue& doc, const char* key) {
  if (!doc.contains(key)) return nullptr;
  const TomlValue& v = doc.at(key);
  return v.is_array() ? &v.as_array() : nullptr;
}

// A file whose arrays hold something other than tables is treated like one
// that does not parse.
bool arrays_hold_tables(const TomlValue& doc) {
  // Checked before any record is loaded, so a malformed file adds nothing at all rather than the
  // part ahead of the bad element.
  for (const char* key : {"entry", "glyph_label", "vram_patch", "msg_sep"}) {
    if (const TomlArray* a = top_array(doc, key))
      for (const TomlValue& e : *a)
        if (!e.is_table()) return false;
  }
  return true;
}

struct LoadCounts {
  size_t entries = 0;
  size_t files = 0;
};

void load_entries(XlateState& st, const TomlArray& list, LoadCounts& counts) {
  for (const TomlValue& e : list) {
    if (!e.contains("src_hex")) continue;
    std::vector<uint8_t> source = xlate_parse_hex(string_or_empty(e, "src_hex"));
    if (source.empty()) continue;
    std::string text = choose_text(e, st.language);
    if (text.empty()) continue;
    const XlateTerm term = e.contains("term") && e.at("term").is_string() ? term_of(e.at("term").as_string())
                                                                           : kXlateTermNul;
    // A record with a RAM address is used twice: for the patch at that address and, through the
    // table, for the text-call hook. Without one only the table gets it.
    const uint32_t ram_addr = static_cast<uint32_t>(integer_or(e, "ram_addr", 0));
    if (ram_addr != 0) st.inplace.push_back(XlateInplaceMessage{ram_addr, source, text, term, false});
    // The text is moved here, so the in-place message above must take its copy first. A repeated
    // source replaces the earlier table entry, yet both are counted and both in-place messages
    // stay.
    st.table[xlate_key(source.data(), source.size())] = XlateEntry{std::move(text), term};
    counts.entries++;
  }
}

void load_glyph_labels(XlateState& st, const TomlArray& list) {
  for (const TomlValue& e : list) {
    if (!e.contains("addr") || !e.contains("src_hex")) continue;
    std::vector<uint8_t> source = xlate_parse_hex(string_or_empty(e, "src_hex"));
    if (source.empty()) continue;
    std::string text = choose_text(e, st.language);
    if (text.empty()) continue;
    const uint32_t addr = static_cast<uint32_t>(integer_or(e, "addr", 0));
    // The width defaults to the source length: a 6-byte source without "width" gets 6, and one
    // with width 4 is dropped below.
    const uint32_t width = static_cast<uint32_t>(integer_or(e, "width", static_cast<int64_t>(source.size())));
    if (addr == 0 || width == 0 || width < source.size()) continue;
    st.glyphs.push_back(XlateGlyphLabel{addr, width, std::move(source), std::move(text), false});
  }
}

void load_vram_patches(XlateState& st, const TomlArray& list) {
  for (const TomlValue& e : list) {
    if (!e.contains("src_hex")) continue;
    const int32_t x = static_cast<int32_t>(integer_or(e, "x", -1));
    const int32_t y = static_cast<int32_t>(integer_or(e, "y", -1));
    const int32_t w = static_cast<int32_t>(integer_or(e, "w", 0));
    const int32_t h = static_cast<int32_t>(integer_or(e, "h", 0));
    // The defaults make a record without x, y, w or h fail here. The sums are taken in 64 bits so
    // that large values cannot overflow: x = 1000 with w = 24 just fits the 1024 columns, w = 25
    // does not.
    if (x < 0 || y < 0 || w <= 0 || h <= 0 || int64_t(x) + w > 1024 || int64_t(y) + h > 512) continue;
    std::vector<uint16_t> source = xlate_parse_u16_list(string_or_empty(e, "src_hex"));
    std::vector<uint16_t> replacement = xlate_parse_u16_list(choose_text(e, st.language, "_hex"));
    const size_t pixels = size_t(w) * size_t(h);
    // Both lists need one value per pixel. A 16 x 8 patch has 128 pixels, so each hex string must
    // hold 512 digits.
    if (source.size() != pixels || replacement.size() != pixels) continue;
    st.vram.push_back(XlateVramPatch{x, y, w, h, std::move(source), std::move(replacement), 0});
  }
}

void load_separators(XlateState& st, const TomlArray& list) {
  for (const TomlValue& e : list) {
    if (!e.contains("addr")) continue;
    const uint32_t addr = static_cast<uint32_t>(integer_or(e, "addr", 0));
    if (addr != 0) st.separators.push_back(XlateMessageSeparator{addr, false});
  }
}

// Loads one file into the tables. A file that cannot be read, does not parse or fails the array
// check is skipped silently and not counted, and the loader goes on with the next one. For a
// native language only the entries are taken, since nothing will be patched.
void load_file(XlateState& st, const std::filesystem::path& path, bool native, LoadCounts& counts) {
  std::string text, why;
  if (!platform_read_regular_file(path, kTomlFileMaxBytes, &text, &why)) return;
  TomlValue doc;
  try {
    doc = toml_parse_text(text, path.string());
    if (!doc.is_table() || !arrays_hold_tables(doc)) return;
  } catch (const std::exception&) {
    return;
  }
  if (const TomlArray* a = top_array(doc, "entry")) load_entries(st, *a, counts);
  if (!native) {
    if (const TomlArray* a = top_array(doc, "glyph_label")) load_glyph_labels(st, *a);
    if (const TomlArray* a = top_array(doc, "vram_patch")) load_vram_patches(st, *a);
    if (const TomlArray* a = top_array(doc, "msg_sep")) load_separators(st, *a);
  }
  counts.files++;
}

}  // namespace

// Built on the first call and shared by the whole process; the language standard makes that first
// construction thread-safe.
XlateState& xlate_state(void) {
  static XlateState state;
  return state;
}

const XlateMemoryLinks& xlate_memory_links(void) { return g_memory; }
const XlateVramLinks& xlate_vram_links(void) { return g_vram; }
void xlate_attach_memory(const XlateMemoryLinks* links) { g_memory = links ? *links : XlateMemoryLinks{}; }
void xlate_attach_vram(const XlateVramLinks* links) { g_vram = links ? *links : XlateVramLinks{}; }

// The loader and the text-call hook must hash the same bytes for a match. The hook leaves the
// terminator out, so src_hex has to leave it out too. No bytes at all give the starting constant.
uint64_t xlate_key(const uint8_t* bytes, size_t length) {
  uint64_t h = 0x14650FB0739D0383ull;
  for (size_t i = 0; i < length; ++i) {
    h ^= bytes[i];
    h *= 0x100000001B3ull;
  }
  return h;
}

std::vector<uint8_t> xlate_parse_hex(const std::string& hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  if (hex.size() < 2) return out;
  // Every character is checked before anything is decoded, so a bad one gives an empty result and
  // not a partial one. "414" gives the single byte 0x41, while "41 42" gives nothing because of
  // its space.
  for (char c : hex)
    if (digit(c) < 0) return out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(digit(hex[i]) << 4 | digit(hex[i + 1])));
  return out;
}

std::vector<uint16_t> xlate_parse_u16_list(const std::string& hex) {
  const std::vector<uint8_t> bytes = xlate_parse_hex(hex);
  std::vector<uint16_t> out;
  if (bytes.empty() || bytes.size() % 2 != 0) return out;
  out.reserve(bytes.size() / 2);
  // The low byte comes first: "1F00" becomes the pixel 0x001F.
  for (size_t i = 0; i < bytes.size(); i += 2) out.push_back(static_cast<uint16_t>(bytes[i] | bytes[i + 1] << 8));
  return out;
}

// Rebuilds every table from the files for st.language. Old contents and counters are cleared
// first, so a missing folder leaves the translation empty and off. Captured strings survive a
// reload; only their has_translation marks are worked out again.
void xlate_load_language(void) {
  XlateState& st = xlate_state();
  st.table.clear();
  st.glyphs.clear();
  st.inplace.clear();
  st.vram.clear();
  st.separators.clear();
  st.glyph_pending = 0;
  st.inplace_pending = 0;
  st.separators_pending = 0;
  st.vram_count = 0;
  for (auto& [key, rec] : st.captures) rec.has_translation = false;

  std::error_code ec;
  if (st.root.empty() || !std::filesystem::exists(st.root, ec)) {
    st.apply = false;
    return;
  }
  const bool native = is_native(st.language);
  LoadCounts counts;
  std::filesystem::directory_iterator it(st.root, ec), end;
  // A failed step ends the walk and keeps what was loaded so far. Directory order is unspecified,
  // so when two files translate the same source, either may win.
  for (; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path& path = it->path();
    // A separate error code, so that one file whose kind cannot be read is skipped without ending
    // the walk.
    std::error_code kind_ec;
    if (!it->is_regular_file(kind_ec) || path.extension() != ".toml") continue;
    load_file(st, path, native, counts);
  }

  // The hook tests these counts before it starts a patch pass, so they are set only once the lists
  // are complete.
  st.glyph_pending = static_cast<int32_t>(st.glyphs.size());
  st.vram_count = static_cast<int32_t>(st.vram.size());
  st.inplace_pending = static_cast<int32_t>(st.inplace.size());
  st.separators_pending = static_cast<int32_t>(st.separators.size());
  // Apply needs a non-native language and at least one loaded record; otherwise the hook would do
  // its work on each call for nothing.
  st.apply = !native && (!st.table.empty() || !st.glyphs.empty() || !st.vram.empty() || !st.inplace.empty() ||
                         !st.separators.empty());
  for (auto& [key, rec] : st.captures) rec.has_translation = st.table.count(key) != 0;

  std::fprintf(stderr,
               "[xlate] loaded %zu entries + %zu glyph-labels + %zu vram-patches + %zu msg-inplace from %zu file(s) in "
               "%s (lang=%s apply=%s)\n",
               counts.entries, st.glyphs.size(), st.vram.size(), st.inplace.size(), counts.files, st.root.c_str(),
               st.language.c_str(), st.apply ? "on" : "off");
}

void xlate_init(const char* base, const char* language) {
  XlateState& st = xlate_state();
  // Held across the load below. It is a plain mutex, so xlate_load_language must not lock it
  // again.
  std::lock_guard<std::mutex> hold(st.lock);
  if (const char* env = env_text("PSX_LANG"))
    st.language = env;
  else if (language && language[0])
    st.language = language;
  // Without a base the root stays as it was; if it is still empty, the loader turns apply off.
  if (base && base[0]) st.root = (std::filesystem::path(base) / "translations").string();
  // Only the first character counts, and anything but 0 or 1 leaves the capture flag unchanged.
  if (const char* cap = std::getenv("PSX_XLATE_CAPTURE")) {
    if (cap[0] == '0') st.capture = false;
    if (cap[0] == '1') st.capture = true;
  }
  xlate_load_language();
}

void xlate_set_language(const char* language) {
  XlateState& st = xlate_state();
  const char* env = env_text("PSX_LANG");
  // A null language without PSX_LANG becomes the empty string, which counts as native and so
  // switches apply off.
  const std::string wanted = env ? env : language ? language : "";
  std::lock_guard<std::mutex> hold(st.lock);
  // An unchanged language returns without reading the files again, so edited files are not picked
  // up this way.
  if (wanted == st.language) return;
  st.language = wanted;
  xlate_load_language();
}

std::string xlate_language(void) {
  XlateState& st = xlate_state();
  std::lock_guard<std::mutex> hold(st.lock);
  return st.language;
}

bool xlate_apply_enabled(void) { return xlate_state().apply; }
bool xlate_capture_enabled(void) { return xlate_state().capture; }

}  // namespace TarnwheelV4
