// GPU save state: the state record serialised field by field (298 bytes,
// little-endian, fixed order; the 288- and 290-byte records written before
// the last fields existed still load), the render-pass checkpoint and the
// state hash.
#include <cstddef>
#include <cstdio>
#include <algorithm>
#include <cstring>

#include "core/irq.h"
#include "gpu/gpu_internal.h"
#include "gpu/renderer.h"
#include "gte/widescreen.h"

namespace {

// One entry of the record's layout. The same table drives saving, loading, hashing and the dump,
// so a field's position here is its position in the record. The width must be 2 or 4, because
// get_field and set_field treat whatever is not 2 as 4.
struct Field {
  const char* name;
  size_t offset;  // within PsxGpuState
  uint8_t width;  // bytes in the blob (and in the record)
};

// The width is stated by hand and must match the member's real size: F4 on a 2-byte member would
// also copy the bytes that follow it.
#define F4(n) {#n, offsetof(PsxGpuState, n), 4}
#define F2(n) {#n, offsetof(PsxGpuState, n), 2}
#define FB(i) {"gp0_cmd_buf" #i, offsetof(PsxGpuState, gp0_cmd_buf) + 4 * (i), 4}

// The blob's field order; never reorder (save states depend on it).
constexpr Field kFields[] = {
    F4(texpage_x), F4(texpage_y), F4(semi_transparency), F4(texpage_colors), F4(dither_enabled),
    F4(draw_to_display), F4(texture_disable), F4(texture_window_value), F4(set_mask_bit),
    F4(check_mask_bit), F4(interlace_field), F4(reverse_flag), F4(draw_area_left),
    F4(draw_area_top), F4(draw_area_right), F4(draw_area_bottom), F4(draw_offset_x),
    F4(draw_offset_y), F4(hres1), F4(hres2), F4(vres), F4(video_mode), F4(display_depth),
    F4(vertical_interlace), F4(display_disabled), F4(irq1_flag), F4(dma_direction), F4(lcf),
    F4(display_area_x), F4(display_area_y), F4(h_display_x1), F4(h_display_x2),
    F4(v_display_y1), F4(v_display_y2), F4(gpuread_latch), F4(gp0_state),
    FB(0), FB(1), FB(2), FB(3), FB(4), FB(5), FB(6), FB(7), FB(8), FB(9), FB(10), FB(11), FB(12),
    FB(13), FB(14), FB(15),
    F4(gp0_words_collected), F4(gp0_words_needed), F4(gp0_next_source_addr),
    F4(gp0_cmd_source_addr), F2(polyline_color), F4(polyline_prev_x), F4(polyline_prev_y),
    F2(polyline_prev_c), F4(polyline_semi_trans), F4(polyline_has_prev), F2(vram_write_x),
    F2(vram_write_y), F2(vram_write_w), F2(vram_write_h), F2(vram_write_col), F2(vram_write_row),
    F4(vram_write_remaining), F4(vram_read_active), F2(vram_read_x), F2(vram_read_y),
    F2(vram_read_w), F2(vram_read_h), F2(vram_read_col), F2(vram_read_row),
    F4(display24_upload_edge), F4(present_skip), F4(last_display_height),
    // Added later: records without it are 288 bytes long.
    F2(texrect_flip),
    // Added later: records without them are 290 bytes long.
    F4(busy_end_lo), F4(busy_end_hi),
};
constexpr size_t kFieldCount = sizeof kFields / sizeof kFields[0];
// Positions matter as well as the count: the dump relies on the command buffer sitting at indexes
// 36 to 51, and the reader on the later additions staying last.
static_assert(kFieldCount == 82, "the record has 82 fields");
// Lengths of the records written before the rectangle flips and before the
// drawing time were kept, and how many trailing fields each lacks.
constexpr size_t kOldBlobSize = 288, kOldBlobSize2 = 290;

constexpr size_t blob_size() {
  size_t n = 0;
  for (const Field& f : kFields) n += f.width;
  return n;
}
// 67 four-byte fields and 15 two-byte ones: 268 + 30 = 298.
static_assert(blob_size() == 298, "the serialised record is 298 bytes");
static_assert(blob_size() - 8 == kOldBlobSize2 && kOldBlobSize2 - 2 == kOldBlobSize,
              "the old records are the new one without its last fields");

// Output position of a walk. A null cursor means measure only: nothing is written, end is not
// looked at, and count still adds up the widths.
struct Walker {
  uint8_t* cursor;
  const uint8_t* end;
  uint64_t count;
};

// Copies with memcpy, so neither alignment nor the member's real type matters. A 2-byte field
// comes back zero-extended: a stored -1 reads as 0xFFFF.
uint32_t get_field(const PsxGpuState& s, const Field& f) {
  const auto* p = reinterpret_cast<const uint8_t*>(&s) + f.offset;
  if (f.width == 2) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void set_field(PsxGpuState& s, const Field& f, uint32_t v) {
  auto* p = reinterpret_cast<uint8_t*>(&s) + f.offset;
  if (f.width == 2) {
    const uint16_t h = static_cast<uint16_t>(v);
    std::memcpy(p, &h, 2);
  } else {
    std::memcpy(p, &v, 4);
  }
}

// Writes the record, or just measures it. A false return means the buffer ran out; the fields
// before that point are already written.
bool psx_gpu_state_walk(const PsxGpuState& s, Walker& w) {
  for (const Field& f : kFields) {
    if (w.cursor) {
      if (static_cast<size_t>(w.end - w.cursor) < f.width) return false;
      const uint32_t v = get_field(s, f);
      // Shifting fixes the byte order whatever the host's is: 0x12345678 is stored as 78 56 34 12.
      for (int i = 0; i < f.width; ++i) *w.cursor++ = static_cast<uint8_t>(v >> (8 * i));
    }
    w.count += f.width;
  }
  return true;
}

// Reads the fields a record of end - cursor bytes holds: all of them, or all
// but the last ones for an old record (which leaves those at their reset
// values: no flips, the drawing engine idle).
bool psx_gpu_state_read_fields(PsxGpuState& s, const uint8_t*& cursor, const uint8_t* end) {
  // Must be taken before the loop moves the cursor, since the total length is what identifies an
  // old record.
  const size_t size = static_cast<size_t>(end - cursor);
  const size_t missing = size == kOldBlobSize ? 3 : size == kOldBlobSize2 ? 2 : 0;
  // The caller may pass a copy of the live state, so fields the record lacks must be set here or
  // their current values would survive the load.
  if (missing >= 3) s.texrect_flip = 0;
  if (missing >= 2) s.busy_end_lo = s.busy_end_hi = 0;
  for (const Field& f : kFields) {
    // With 3 missing, the loop stops at index 79, texrect_flip. With 0 missing, the address is one
    // past the table and is not reached.
    if (&f == &kFields[kFieldCount - missing]) break;
    // Fields read so far stay in s on this failure, which is why a load reads into a copy.
    if (static_cast<size_t>(end - cursor) < f.width) return false;
    uint32_t v = 0;
    for (int i = 0; i < f.width; ++i) v |= uint32_t(*cursor++) << (8 * i);
    set_field(s, f, v);
  }
  return true;
}

// Every field that indexes or sizes something must be in range before the
// loaded record replaces the live one.
bool plausible(const PsxGpuState& s) {
  auto in = [](uint32_t v, uint32_t lo, uint32_t hi) { return v >= lo && v <= hi; };
  if (s.gp0_state > GP0_POLYLINE_SHADED) return false;
  if (s.gp0_words_collected > 16 || s.gp0_words_needed > 16) return false;
  // While parameters are being gathered, the first word is in and at least one is still due: 3
  // collected of 3 needed is rejected.
  if (s.gp0_state == GP0_PARAMS &&
      (s.gp0_words_needed < 2 || s.gp0_words_collected < 1 ||
       s.gp0_words_collected >= s.gp0_words_needed))
    return false;
  if (s.polyline_has_prev > 3) return false;
  if (s.gp0_state == GP0_POLYLINE_FLAT && s.polyline_has_prev > 2) return false;
  // Outside a transfer the column and row may equal the width and height; the stricter checks
  // below apply only while one is running.
  if (s.vram_write_x > 1023 || s.vram_write_y > 511 || s.vram_write_w > 1024 ||
      s.vram_write_h > 512 || s.vram_write_col > s.vram_write_w || s.vram_write_row > s.vram_write_h)
    return false;
  if (s.vram_write_remaining < 0) return false;
  // In an upload the position must lie inside the rectangle, and the remaining count is limited to
  // one word per two pixels, rounded up: a 3 x 3 upload allows (9 + 1) / 2 = 5.
  if (s.gp0_state == GP0_UPLOAD) {
    if (!in(s.vram_write_w, 1, 1024) || !in(s.vram_write_h, 1, 512) ||
        s.vram_write_col >= s.vram_write_w || s.vram_write_row >= s.vram_write_h ||
        s.vram_write_remaining > (int32_t(s.vram_write_w) * s.vram_write_h + 1) / 2)
      return false;
  }
  if (s.vram_read_active > 1 || s.vram_read_x > 1023 || s.vram_read_y > 511 ||
      s.vram_read_w > 1024 || s.vram_read_h > 512 || s.vram_read_col > s.vram_read_w ||
      s.vram_read_row > s.vram_read_h)
    return false;
  if (s.vram_read_active &&
      (!in(s.vram_read_w, 1, 1024) || !in(s.vram_read_h, 1, 512) ||
       s.vram_read_col >= s.vram_read_w || s.vram_read_row >= s.vram_read_h))
    return false;
  if (s.draw_area_left > 1023 || s.draw_area_top > 1023 || s.draw_area_right > 1023 ||
      s.draw_area_bottom > 1023)
    return false;
  // Adding 1024 turns the signed range -1024 to 1023 into 0 to 2047; -1025 wraps to 0xFFFFFFFF and
  // fails.
  if (!in(uint32_t(s.draw_offset_x + 1024), 0, 2047) || !in(uint32_t(s.draw_offset_y + 1024), 0, 2047))
    return false;
  if (s.display_area_x > 1023 || s.display_area_y > 511 || s.display24_upload_edge > 1024)
    return false;
  if (s.texpage_x > 15 || s.texpage_y > 1 || s.semi_transparency > 3 || s.texpage_colors > 3 ||
      s.hres1 > 3 || s.dma_direction > 3 || s.texture_window_value > 0xFFFFF || s.texrect_flip > 3)
    return false;
  return true;
}

void resend_drawing_state(const PsxGpuState& s) {
  renderer_set_texture_window(s.texture_window_value);
  renderer_set_draw_area(int32_t(s.draw_area_left), int32_t(s.draw_area_top),
                         int32_t(s.draw_area_right), int32_t(s.draw_area_bottom));
  renderer_set_draw_offset(s.draw_offset_x, s.draw_offset_y);
  renderer_set_mask(int32_t(s.set_mask_bit), int32_t(s.check_mask_bit));
  renderer_set_dither(int32_t(s.dither_enabled));
}

// The single checkpoint slot. A length of 0 means empty, which is also its state at start-up. The
// counters beside the blob live outside PsxGpuState, so the field table does not cover them.
struct Checkpoint {
  uint8_t blob[512];
  size_t length;
  uint32_t status_read_count;
  int32_t offset_y_min, offset_y_max, offset_count;
};
Checkpoint checkpoint;

}  // namespace

extern "C" {

size_t psx_gpu_state_size(void) {
  Walker w{nullptr, nullptr, 0};
  psx_gpu_state_walk(g_gpu.s, w);
  return static_cast<size_t>(w.count);
}

// The buffer must hold psx_gpu_state_size() bytes; its real capacity cannot be checked here.
void psx_gpu_state_save(uint8_t* buffer) {
  if (!buffer) return;
  Walker w{buffer, buffer + psx_gpu_state_size(), 0};
  psx_gpu_state_walk(g_gpu.s, w);
}

int psx_gpu_state_load(const uint8_t* buffer, size_t size) {
  if (!buffer || (size != psx_gpu_state_size() && size != kOldBlobSize && size != kOldBlobSize2)) return 0;
  // Reading and checking happen on a copy, so a rejected record leaves the live state untouched.
  PsxGpuState loaded = g_gpu.s;
  const uint8_t* cursor = buffer;
  if (!psx_gpu_state_read_fields(loaded, cursor, buffer + size) || !plausible(loaded)) return 0;
  g_gpu.s = loaded;
  // The VBlank pacing keeps its own video standard, so it has to be told once the loaded mode is
  // in place.
  psx_irq_vblank_set_pal(static_cast<int>(g_gpu.s.video_mode));
  gpu_reset_frame_trackers();
  // The renderer forgets nothing on its own: hand it every setting the
  // loaded record holds, as a checkpoint restore does.
  resend_drawing_state(g_gpu.s);
  renderer_hd_upload(g_gpu.s.gp0_state == GP0_UPLOAD ? 1 : 0);
  ws_update_renderer_window();
  return 1;
}

// Replaces an earlier checkpoint. The length is set only after a complete walk, since it is what
// marks the slot as filled.
int psx_gpu_checkpoint_capture(void) {
  if (psx_gpu_state_size() > sizeof checkpoint.blob) return 0;
  Walker w{checkpoint.blob, checkpoint.blob + sizeof checkpoint.blob, 0};
  if (!psx_gpu_state_walk(g_gpu.s, w)) return 0;
  checkpoint.length = static_cast<size_t>(w.count);
  checkpoint.status_read_count = g_gpu.status_read_count;
  checkpoint.offset_y_min = g_gpu.offset_y_min;
  checkpoint.offset_y_max = g_gpu.offset_y_max;
  checkpoint.offset_count = g_gpu.offset_count;
  return 1;
}

// Uses the checkpoint up: a second call returns 0 until the next capture. The blob came from the
// live state, so it skips the range checks a load makes.
int psx_gpu_checkpoint_restore(void) {
  if (checkpoint.length == 0) return 0;
  const uint8_t* cursor = checkpoint.blob;
  psx_gpu_state_read_fields(g_gpu.s, cursor, checkpoint.blob + checkpoint.length);
  g_gpu.status_read_count = checkpoint.status_read_count;
  g_gpu.offset_y_min = checkpoint.offset_y_min;
  g_gpu.offset_y_max = checkpoint.offset_y_max;
  g_gpu.offset_count = checkpoint.offset_count;
  resend_drawing_state(g_gpu.s);
  checkpoint.length = 0;
  return 1;
}

// Hashes the serialised bytes, not the struct, so padding cannot affect the result. Each byte is
// mixed in with an FNV-1a step: xor, then multiply. A return of 0 means the record did not fit the
// buffer.
uint64_t psx_gpu_state_hash(void) {
  uint8_t buf[512];
  Walker w{buf, buf + sizeof buf, 0};
  if (!psx_gpu_state_walk(g_gpu.s, w)) return 0;
  uint64_t h = 0x14650FB0739D0383ull;
  for (uint64_t i = 0; i < w.count; ++i) h = (h ^ buf[i]) * 0x100000001B3ull;
  // The read count is not part of the record and is mixed in as one 32-bit value, so equal records
  // with different counts hash differently.
  h = (h ^ static_cast<uint32_t>(g_gpu.status_read_count)) * 0x100000001B3ull;
  return h;
}

// Writes one line of " name value" pairs in hexadecimal, cut short when the text is full.
void psx_gpu_state_dump(char* text, size_t length) {
  if (!text || length < 2) return;
  size_t used = 0;
  auto append = [&](const char* fmt, const char* name, unsigned long long v) {
    if (used + 1 >= length) return;
    int n = name ? std::snprintf(text + used, length - used, fmt, name, v)
                 : std::snprintf(text + used, length - used, fmt, v);
    // snprintf returns the length it wanted, not what it wrote. With length 10, used 5 and a
    // return of 8, used becomes 9, the terminator's place.
    if (n > 0) used = std::min(length - 1, used + static_cast<size_t>(n));
  };
  // Stops before display24_upload_edge, so that field and those after it do not appear in the
  // dump.
  for (size_t i = 0; i < 76; ++i) {
    const Field& f = kFields[i];
    if (i >= 36 && i < 52) {
      if (used + 1 < length) {
        int n = std::snprintf(text + used, length - used, " gp0_cmd_buf%d %08x", int(i - 36),
                              get_field(g_gpu.s, f));
        if (n > 0) used = std::min(length - 1, used + static_cast<size_t>(n));
      }
      continue;
    }
    append(" %s %llx", f.name, get_field(g_gpu.s, f));
  }
  // The newline takes the terminator's place and needs a byte after it, so a text that is already
  // full ends without one.
  if (used + 1 < length) {
    text[used++] = '\n';
    text[used] = '\0';
  }
}
}
