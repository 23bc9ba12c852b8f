// Fixed patches: glyph labels and in-place messages written over the game's
// own bytes once they appear in RAM, full-width spaces turned into message
// separators, and VRAM pixel rectangles replaced after an upload. RAM
// patches always store each Shift-JIS code low byte first.
#include "mods/mod_runtime.h"
#include "mods/mod_translate_internal.h"

namespace TarnwheelV4 {

namespace {

// Replaces text and pixels in the game's memory, each time only after the bytes found there equal
// an expected source. The RAM passes walk their lists in the shared state, skip items already done
// and store how many are still waiting, so a later run picks up data that was not loaded before.
// The VRAM pass keeps no done flag and can replace the same rectangle after every upload. All of
// this needs the state's lock: the run functions and the upload hook take it, while the two apply
// functions leave it to their caller.
struct Ram {
  uint8_t* base = nullptr;
  uint32_t mask = 0;
  // Masking folds mirrored addresses onto one byte: with mask 0x1FFFFF, address 0x80210000 gives
  // offset 0x10000. Neither the window nor a null base is checked here, so callers test both
  // first.
  uint8_t& at(uint32_t a) const { return base[xlate_ram_offset(a, mask)]; }
  // An empty byte list matches at once, so a glyph label without source bytes counts as found.
  bool holds(uint32_t addr, const std::vector<uint8_t>& bytes) const {
    for (size_t i = 0; i < bytes.size(); ++i)
      if (at(addr + static_cast<uint32_t>(i)) != bytes[i]) return false;
    return true;
  }
  // Writes bytes from addr on, skipping bytes outside the window; returns
  // how many were written in one piece from addr.
  size_t write(uint32_t addr, const uint8_t* bytes, size_t n) const {
    size_t run = 0;
    bool gap = false;
    for (size_t i = 0; i < n; ++i) {
      const uint32_t a = addr + static_cast<uint32_t>(i);
      if (!xlate_in_window(a)) {
        gap = true;
        continue;
      }
      at(a) = bytes[i];
      // The count stops at the first skipped byte even if later bytes are written: four bytes with
      // the third outside the window give 2.
      if (!gap) run++;
    }
    return run;
  }
};

Ram current_ram() {
  const XlateMemoryLinks& links = xlate_memory_links();
  Ram r;
  r.base = links.ram ? links.ram() : nullptr;
  r.mask = links.ram_mask ? links.ram_mask() : 0x1FFFFFu;
  return r;
}

void report(uint32_t addr, const uint8_t* bytes, size_t n) {
  const XlateMemoryLinks& links = xlate_memory_links();
  if (links.text_image_patch && n != 0)
    links.text_image_patch(addr & 0x1FFFFFFFu, bytes, static_cast<uint32_t>(n));
}

// The space 0x8140 is stored as 40 81.
void append_code(std::vector<uint8_t>& out, uint16_t code) {
  out.push_back(static_cast<uint8_t>(code));
  out.push_back(static_cast<uint8_t>(code >> 8));
}

}  // namespace

void xlate_run_glyph_labels(void) {
  XlateState& st = xlate_state();
  std::lock_guard<std::mutex> hold(st.lock);
  const Ram ram = current_ram();
  if (!ram.base) return;
  int32_t pending = 0;
  for (XlateGlyphLabel& label : st.glyphs) {
    if (label.patched) continue;
    // The range test must come before the comparison, which would otherwise read wrapped offsets
    // for an address outside the window.
    if (!xlate_range_in_window(label.addr, label.width) || label.source.size() > label.width ||
        !ram.holds(label.addr, label.source)) {
      pending++;
      continue;
    }
    // Rounding down to even keeps codes whole: width 7 gives 6 bytes, so a five-character text is
    // cut to three and a one-character text gets two spaces. Width 1 leaves no room and the label
    // stays pending.
    const size_t budget = label.width & ~1u;
    const std::vector<uint32_t> text = xlate_decode_utf8(label.text);
    std::vector<uint8_t> out;
    size_t next = 0;
    while (out.size() + 2 <= budget) append_code(out, next < text.size() ? xlate_code_point_sjis(text[next++]) : 0x8140);
    if (out.empty()) {
      pending++;
      continue;
    }
    ram.write(label.addr, out.data(), out.size());
    report(label.addr, out.data(), out.size());
    label.patched = true;
  }
  st.glyph_pending = pending;
}

void xlate_run_inplace_messages(void) {
  XlateState& st = xlate_state();
  std::lock_guard<std::mutex> hold(st.lock);
  const Ram ram = current_ram();
  if (!ram.base) return;
  int32_t pending = 0;
  for (XlateInplaceMessage& msg : st.inplace) {
    if (msg.applied) continue;
    const size_t len = msg.source.size();
    // A message with an empty source fails the range test, which needs a length of at least 1, and
    // so stays pending.
    if (!xlate_range_in_window(msg.addr, len) || !ram.holds(msg.addr, msg.source)) {
      pending++;
      continue;
    }
    std::vector<uint8_t> out;
    for (uint32_t c : xlate_decode_utf8(msg.text)) {
      if (c == 0x0D)
        out.insert(out.end(), {0x10, 0xFC});
      else if (c == 0x0C)
        out.insert(out.end(), {0x30, 0xFC});
      else if (c == 0x0A)
        out.insert(out.end(), {0xFE, 0xFF});
      else
        append_code(out, xlate_code_point_sjis(c));
    }
    while (out.size() > len) out.resize(out.size() >= 2 ? out.size() - 2 : 0);
    if (!out.empty()) {
      // Padding puts the terminator right behind the old text: three codes over a 10-byte source
      // get two spaces, and the terminator starts at byte 10. Without a terminator kind, the old
      // bytes after a shorter text stay as they are.
      if (msg.term != kXlateTermNone)
        while (out.size() + 2 <= len) append_code(out, 0x8140);
      if (msg.term == kXlateTermNul)
        out.push_back(0x00);
      else if (msg.term == kXlateTermFfff)
        out.insert(out.end(), {0xFF, 0xFF});
      // The text lies inside the window; a terminator byte beyond it is
      // not written, and only what was written is reported.
      const size_t written = ram.write(msg.addr, out.data(), out.size());
      report(msg.addr, out.data(), written);
    }
    msg.applied = true;
  }
  st.inplace_pending = pending;
}

void xlate_apply_message_separators(uint8_t* base) {
  XlateState& st = xlate_state();
  Ram ram = current_ram();
  // The caller chooses the buffer, but the address mask still comes from the memory links.
  ram.base = base;
  if (!ram.base) return;
  int32_t pending = 0;
  for (XlateMessageSeparator& sep : st.separators) {
    if (sep.applied) continue;
    if (xlate_range_in_window(sep.addr, 2) && ram.at(sep.addr) == 0x40 && ram.at(sep.addr + 1) == 0x81) {
      static const uint8_t kSeparator[2] = {0xFF, 0xFF};
      ram.write(sep.addr, kSeparator, 2);
      report(sep.addr, kSeparator, 2);
      sep.applied = true;
    } else {
      pending++;
    }
  }
  st.separators_pending = pending;
}

void xlate_run_separators(void) {
  XlateState& st = xlate_state();
  std::lock_guard<std::mutex> hold(st.lock);
  xlate_apply_message_separators(current_ram().base);
}

int xlate_apply_vram_patches(int32_t x, int32_t y, int32_t w, int32_t h, bool force) {
  XlateState& st = xlate_state();
  const XlateVramLinks& links = xlate_vram_links();
  if (!links.vram_read || !links.vram_poke) return 0;
  int applied = 0;
  for (XlateVramPatch& p : st.vram) {
    // The patch must lie wholly inside the upload: one 64 wide at x 100 covers a patch at x 120 of
    // width 44 (164 <= 164), not 45. The 64-bit sums cannot overflow.
    if (!force && !(p.x >= x && p.y >= y && int64_t(p.x) + p.w <= int64_t(x) + w &&
                    int64_t(p.y) + p.h <= int64_t(y) + h))
      continue;
    // The whole rectangle is compared before the first pixel is poked, so a partial match changes
    // nothing.
    bool same = true;
    for (int32_t row = 0; row < p.h && same; ++row)
      for (int32_t col = 0; col < p.w; ++col)
        if (links.vram_read(p.x + col, p.y + row) != p.source[size_t(row) * p.w + col]) {
          same = false;
          break;
        }
    if (!same) continue;
    for (int32_t row = 0; row < p.h; ++row)
      for (int32_t col = 0; col < p.w; ++col)
        links.vram_poke(p.x + col, p.y + row, p.replacement[size_t(row) * p.w + col]);
    p.applied++;
    applied++;
  }
  return applied;
}

}  // namespace TarnwheelV4

using namespace TarnwheelV4;

extern "C" void xlate_on_vram_upload(int x, int y, int w, int h) {
  XlateState& st = xlate_state();
  // These relaxed reads spare uploads the lock when there is nothing to apply.
  if (st.vram_count.load(std::memory_order_relaxed) == 0 || !st.apply.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> hold(st.lock);
  xlate_apply_vram_patches(x, y, w, h, false);
}
