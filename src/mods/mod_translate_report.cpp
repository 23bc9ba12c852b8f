// Capture of untranslated strings and the "xlate" report.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdarg>
#include <cstring>

#include "mods/mod_translate_internal.h"

namespace TarnwheelV4 {

namespace {

// The lead-byte rows of the statistics.
bool japanese_row(uint8_t lead) {
  // Leads 0x84 to 0x87 and those above 0xEA are valid Shift-JIS leads but do not count as Japanese
  // here.
  return (lead >= 0x81 && lead <= 0x83) || (lead >= 0x88 && lead <= 0x9F) || (lead >= 0xE0 && lead <= 0xEA);
}
// Under lead 0x82 the range starts at trail 0x4F, the full-width digit zero, so full-width digits
// and letters count along with hiragana.
bool kana_row(uint8_t lead, uint8_t trail) { return lead == 0x83 || (lead == 0x82 && trail >= 0x4F); }

// The byte before the string marks a string start.
bool starts_string(const XlateMemoryLinks& links, uint32_t h) {
  const uint32_t before = h - 1;
  // A string at the very start of the window has no byte before it to test, so it counts as a
  // start.
  if (!xlate_in_window(before)) return true;
  uint8_t* ram = links.ram ? links.ram() : nullptr;
  if (!ram) return false;
  const uint32_t mask = links.ram_mask ? links.ram_mask() : 0x1FFFFFu;
  const uint8_t p = ram[xlate_ram_offset(before, mask)];
  if (p == 0x00) return true;
  // A single 0xFF is not enough; both bytes of an FFFF terminator must precede the string.
  return p == 0xFF && xlate_in_window(h - 2) && ram[xlate_ram_offset(h - 2, mask)] == 0xFF;
}

bool looks_japanese(const uint8_t* b, uint32_t n) {
  uint32_t dbl = 0, jp = 0, kana = 0;
  // A valid pair moves on by two bytes and anything else by one, so the scan finds its way back to
  // the pairs after ASCII or stray bytes.
  for (uint32_t q = 0; q + 1 < n;) {
    if (xlate_sjis_lead(b[q]) && xlate_sjis_trail(b[q + 1])) {
      dbl++;
      if (japanese_row(b[q])) jp++;
      if (kana_row(b[q], b[q + 1])) kana++;
      q += 2;
    } else {
      q++;
    }
  }
  // At least four fifths of the pairs must be Japanese, and they must fill at least half of the
  // bytes. Three kana pairs with four ASCII bytes pass (15 >= 12, 12 >= 10); with seven ASCII
  // bytes they fail (12 < 13).
  return kana >= 2 && dbl >= 1 && 5 * jp >= 4 * dbl && 4 * jp >= n;
}

void append_format(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void append_format(std::string& out, const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // vsnprintf returns the untruncated length, so the append is capped at the 511 characters the
  // buffer really holds. Text of free length goes through append_json_string instead.
  if (n > 0) out.append(buf, std::min<size_t>(size_t(n), sizeof buf - 1));
}

// A JSON string: quotes, backslashes and control characters escaped.
void append_json_string(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      append_format(out, "\\u%04x", c);
    } else {
      // Bytes from 0x80 up pass unchanged, which keeps UTF-8 sequences whole.
      out += char(c);
    }
  }
  out += '"';
}

const char* flag(bool b) { return b ? "true" : "false"; }

// Patched and applied totals are counted from the lists on each call, while the pending numbers
// are those left by the last pass.
void stats(const XlateState& st, std::string& out) {
  size_t glyph_patched = 0, inplace_applied = 0;
  uint64_t vram_applied = 0;
  for (const XlateGlyphLabel& g : st.glyphs) glyph_patched += g.patched ? 1 : 0;
  for (const XlateInplaceMessage& m : st.inplace) inplace_applied += m.applied ? 1 : 0;
  for (const XlateVramPatch& p : st.vram) vram_applied += p.applied;
  out += "{\"lang\":";
  append_json_string(out, st.language);
  append_format(out,
                ",\"apply\":%s,\"capture\":%s,\"table_entries\":%zu,\"distinct_captured\":%zu,\"calls\":%" PRIu64
                ",\"hits\":%" PRIu64 ",\"glyph_labels\":%zu,\"glyph_patched\":%zu,\"glyph_pending\":%d",
                flag(st.apply), flag(st.capture), st.table.size(), st.captures.size(), st.calls.load(),
                st.hits.load(), st.glyphs.size(), glyph_patched, int(st.glyph_pending));
  append_format(out,
                ",\"vram_patches\":%zu,\"vram_applied\":%" PRIu64
                ",\"msg_inplace\":%zu,\"msg_inplace_patched\":%zu,\"msg_inplace_pending\":%d}",
                st.vram.size(), vram_applied, st.inplace.size(), inplace_applied, int(st.inplace_pending));
}

void glyph_list(const XlateState& st, std::string& out, int64_t size) {
  out += '[';
  bool first = true;
  for (const XlateGlyphLabel& g : st.glyphs) {
    // Stopping 256 bytes early leaves room for one more usual entry and the closing bracket. The
    // signed arithmetic matters: a size below 256 makes the limit negative and yields an empty
    // list, where an unsigned one would wrap.
    if (int64_t(out.size()) > size - 256) break;
    if (!first) out += ',';
    first = false;
    append_format(out, "{\"addr\":\"%08x\",\"width\":%u,\"patched\":%s,\"en\":", g.addr, g.width, flag(g.patched));
    append_json_string(out, g.text);
    out += '}';
  }
  out += ']';
}

void vpatch(XlateState& st, std::string& out, int64_t size) {
  // The forced pass ignores the zero rectangle and tries every patch against the current VRAM. It
  // relies on the lock xlate_debug_command already holds.
  const int now = st.apply ? xlate_apply_vram_patches(0, 0, 0, 0, true) : 0;
  append_format(out, "{\"applied_now\":%d,\"patches\":[", now);
  bool first = true;
  for (const XlateVramPatch& p : st.vram) {
    if (int64_t(out.size()) > size - 160) break;
    if (!first) out += ',';
    first = false;
    append_format(out, "{\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"applied\":%" PRIu64 "}", p.x, p.y, p.w, p.h,
                  p.applied);
  }
  out += "]}";
}

void capture_list(const XlateState& st, std::string& out, int64_t size, bool todo_only) {
  static const char kHex[] = "0123456789abcdef";
  out += '[';
  bool first = true;
  // The map has no fixed order, so a list cut short by the size limit holds an arbitrary part of
  // the captures.
  for (const auto& [key, rec] : st.captures) {
    if (todo_only && rec.has_translation) continue;
    if (int64_t(out.size()) > size - 512) break;
    if (!first) out += ',';
    first = false;
    append_format(out,
                  "{\"hash\":\"%016" PRIx64 "\",\"addr\":\"%08x\",\"pc\":\"%08x\",\"ra\":\"%08x\",\"len\":%u,"
                  "\"count\":%" PRIu64 ",\"term\":\"%s\",\"xl\":%s,\"hex\":\"",
                  rec.key, rec.addr, rec.pc, rec.ra, unsigned(rec.length), rec.count,
                  rec.term == kXlateTermFfff ? "ffff" : "nul", flag(rec.has_translation));
    // At most 96 stored bytes become 192 hex digits, which fits in the 512 bytes kept free above;
    // "len" still gives the full length.
    for (uint32_t i = 0; i < rec.stored && int64_t(out.size()) < size - 4; ++i) {
      out += kHex[rec.text[i] >> 4];
      out += kHex[rec.text[i] & 15];
    }
    out += "\"}";
  }
  out += ']';
}

}  // namespace

void xlate_capture_step(uint64_t key, const uint8_t* bytes, uint32_t n, uint32_t addr, uint32_t pc, uint32_t ra,
                        uint32_t term) {
  const XlateMemoryLinks& links = xlate_memory_links();
  // These tests run before the lock is taken, so text that is no candidate costs no waiting.
  if (!starts_string(links, addr) || n < 4 || !looks_japanese(bytes, n)) return;
  XlateState& st = xlate_state();
  std::lock_guard<std::mutex> hold(st.lock);
  auto it = st.captures.find(key);
  if (it != st.captures.end()) {
    // A repeat updates the count and the latest place and caller; text, frame and terminator stay
    // those of the first sighting.
    it->second.count++;
    it->second.addr = addr;
    it->second.pc = pc;
    it->second.ra = ra;
    return;
  }
  // A full map refuses new strings, but those already in it are still counted above.
  if (st.captures.size() >= kXlateCaptureMax) return;
  XlateCapture rec;
  rec.key = key;
  rec.stored = static_cast<uint8_t>(std::min<uint32_t>(n, sizeof rec.text));
  std::memcpy(rec.text, bytes, rec.stored);
  rec.length = static_cast<uint16_t>(n);
  rec.addr = addr;
  rec.pc = pc;
  rec.ra = ra;
  rec.frame = links.frame_counter ? links.frame_counter() : 0;
  rec.count = 1;
  rec.term = term;
  rec.has_translation = st.table.count(key) != 0;
  st.captures.emplace(key, rec);
}

int xlate_debug_command(const char* sub, char* out, int size) {
  if (!out || size < 1) return 0;
  XlateState& st = xlate_state();
  // The lock is held for the whole command, so the helpers read the lists and maps without taking
  // it themselves.
  std::lock_guard<std::mutex> hold(st.lock);
  const std::string cmd = sub ? sub : "";
  std::string text;
  if (cmd == "stats") {
    stats(st, text);
  } else if (cmd == "glyph") {
    glyph_list(st, text, size);
  } else if (cmd == "reload") {
    xlate_load_language();
    append_format(text, "{\"reloaded\":true,\"entries\":%zu}", st.table.size());
  } else if (cmd == "vpatch") {
    vpatch(st, text, size);
  } else {
    capture_list(st, text, size, cmd == "todo");
  }
  const size_t keep = std::min(text.size(), size_t(size) - 1);
  std::memcpy(out, text.data(), keep);
  out[keep] = '\0';
  // The result is the full length, as with snprintf, so a value of size or more tells the caller
  // that the text was cut.
  return static_cast<int>(text.size());
}

}  // namespace TarnwheelV4
