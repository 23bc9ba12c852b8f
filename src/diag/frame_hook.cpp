/*
 * Takes a record of the machine once per host frame and serves these records to the debug tools.
 * debug_frame_hook fills a history slot with registers, display and pad state and memory
 * snapshots, then lets display_ring_step keep a copy of VRAM, and last appends a fingerprint
 * record. The three rings are read back through the get, find, JSON and PNG functions. History and
 * display storage is allocated on first use and kept by debug_frame_hook_reset, which only marks
 * the contents as not held.
 */
#include "diag/frame_hook.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "diag/crash.h"
#include "diag/diag.h"
#include "diag/diag_capture.h"
#include "diag/diag_links.h"
#include "diag/ring_json.h"
#include "diag/timing_ring.h"
#include "psx_runtime.h"
#include "platform/regular_file.h"

namespace {

constexpr size_t kVramPixels = 1024 * 512;

DebugFrameRecord* g_history = nullptr;
uint64_t g_history_count = 0;

int32_t g_fmv_quiet = 0;
int g_fmv_switch = -1;      // -1 until PSX_DEBUG_FMV_QUIET is read
int g_display_switch = -1;  // -1 until PSX_DISPLAY_RING is read

struct Snapshot {
  uint32_t address;
  int enabled;
};
Snapshot g_snap[kSnapshotSlots];

// Each entry's vram pointer leads into g_display_pool, one block shared by all slots; it stays
// null until that block is allocated.
DebugDisplayEntry g_display[kDisplayRingEntries];
uint16_t* g_display_pool = nullptr;

// The order is that of the names in debug_fingerprint_json, so "wr", "pc", "mmio" and "sp" start
// from the seed and the others from 0. g_acc must start with the same values.
constexpr uint64_t kAccStart[9] = {kFingerprintSeed, kFingerprintSeed, 0, 0, kFingerprintSeed, 0, kFingerprintSeed, 0, 0};
uint64_t g_acc[9] = {kFingerprintSeed, kFingerprintSeed, 0, 0, kFingerprintSeed, 0, kFingerprintSeed, 0, 0};
int g_fp_reset_armed = 0;
DebugFingerprintRecord g_fp[kFingerprintCapacity];
uint32_t g_fp_index = 0;
uint64_t g_fp_count = 0;

// On by default: only a value beginning with the character 0 switches off, so "0" and "01" do,
// while "off" does not.
bool switch_on(const char* name) {
  const char* v = std::getenv(name);
  return !v || !*v || v[0] != '0';
}

// A slot may still hold an older frame, since quiet frames are not recorded, so its stamp is
// compared too. The stamp alone would not do for frame 0, which looks like zeroed storage.
bool history_held(uint64_t f) {
  if (!g_history || f >= g_history_count) return false;
  const DebugFrameRecord& r = g_history[f % kFrameHistoryCapacity];
  // A written record always carries verify -1; untouched storage reads 0.
  return r.frame == static_cast<uint32_t>(f) && r.verify == -1;
}

// Prefers the renderer's read-back for 16-bit displays; 24-bit displays, and a read-back that
// fails, use the emulation-side VRAM. With neither source the slot is cleared, so no picture of an
// older frame remains.
void fill_display_slot(DebugDisplayEntry& e, const DiagRingLinks& l) {
  if (!e.info.is_24bit && l.vram_readback && l.vram_readback(e.vram, 0, 0, 1024, 512)) return;
  const uint16_t* v = l.vram ? l.vram() : nullptr;
  if (v) std::memcpy(e.vram, v, kVramPixels * 2);
  else std::memset(e.vram, 0, kVramPixels * 2);
}

void display_ring_step(uint64_t counter, const DiagRingLinks& l) {
  if (g_display_switch < 0) g_display_switch = switch_on("PSX_DISPLAY_RING") ? 1 : 0;
  // While a capture mark is held no slot is touched, which keeps the frames around the mark
  // available.
  if (!g_display_switch || debug_capture_frozen()) return;
  if (!g_display_pool) {
    g_display_pool = static_cast<uint16_t*>(std::calloc(kDisplayRingEntries, kVramPixels * 2));
    if (!g_display_pool) return;  // tried again next frame
    for (uint32_t i = 0; i < kDisplayRingEntries; ++i) g_display[i].vram = g_display_pool + i * kVramPixels;
  }
  DebugDisplayEntry& e = g_display[counter % kDisplayRingEntries];
  e.frame = static_cast<uint32_t>(counter);
  // Cleared before the checks and set again only after the copy. A frame with the display off
  // therefore leaves a slot with its number but no picture, which the finder skips.
  e.valid = 0;
  DiagDisplayInfo d{};
  if (l.display_info) l.display_info(&d);
  if (!l.display_info || d.disabled || d.width == 0 || d.height == 0) return;
  // y goes into the upper half and x into the lower: y 240 and x 512 give 0x00F00200.
  trace_gpu_timeline(8, 0, (d.y << 16) | (d.x & 0xFFFF));
  e.info = d;
  fill_display_slot(e, l);
  e.valid = 1;
}

void frame_record_json(const DebugFrameRecord& r, char* out, size_t size) {
  // The extra byte guarantees a terminator even when all 32 copied bytes are in use. Quotes,
  // backslashes and control characters become '?' so that the JSON needs no escaping.
  char func[33];
  std::memcpy(func, r.last_func, 32);
  func[32] = '\0';
  for (char* p = func; *p; ++p)
    if (*p == '"' || *p == '\\' || static_cast<unsigned char>(*p) < 0x20) *p = '?';
  std::snprintf(out, size,
                "{\"frame\":%u,\"verify\":%d,\"sr\":\"0x%08X\",\"cause\":\"0x%08X\",\"epc\":\"0x%08X\","
                "\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"pad\":\"0x%04X\",\"sio_stat\":\"0x%04X\","
                "\"sio_ctrl\":\"0x%04X\",\"dispatch_count\":%u,\"total_dispatches\":%llu,"
                "\"disp\":{\"x\":%u,\"y\":%u,\"w\":%u,\"h\":%u,\"off\":%u},\"last_func\":\"%s\"}",
                r.frame, r.verify, r.sr, r.cause, r.epc, r.i_stat, r.i_mask, r.pad, r.sio_stat, r.sio_ctrl,
                r.dispatch_count, static_cast<unsigned long long>(r.total_dispatches), r.disp_x, r.disp_y, r.disp_w,
                r.disp_h, static_cast<unsigned>(r.disp_disabled), func);
}

void empty_array(FILE* f) {
  if (f) std::fputs("[]", f);
}

}  // namespace

extern "C" {

// Allocates once; after a failure the next call tries again. The zeroed storage matters, because
// history_held relies on verify being 0 in unused slots.
int debug_frame_history_alloc(void) {
  if (!g_history)
    g_history = static_cast<DebugFrameRecord*>(std::calloc(kFrameHistoryCapacity, sizeof(DebugFrameRecord)));
  return g_history != nullptr;
}

// Does nothing during FMV quiet or before a CPU context is known, so the history can have gaps,
// which the readers skip through history_held.
void debug_frame_hook(void) {
  if (g_fmv_quiet) return;
  const PsxCpuContext* ctx = crash_cpu_context();
  if (!ctx || !debug_frame_history_alloc()) return;
  const DiagRingLinks& l = diag_ring_links();
  const uint64_t counter = l.frame ? l.frame() : 0;

  DebugFrameRecord& r = g_history[counter % kFrameHistoryCapacity];
  std::memset(&r, 0, sizeof r);
  r.frame = static_cast<uint32_t>(counter);
  r.verify = -1;
  std::memcpy(r.gpr, ctx->gpr, sizeof r.gpr);
  r.hi = ctx->hi;
  r.lo = ctx->lo;
  r.sr = ctx->cop0[12];
  r.cause = ctx->cop0[13];
  r.epc = ctx->cop0[14];
  r.i_stat = l.i_stat ? l.i_stat() : 0;
  r.i_mask = l.i_mask ? l.i_mask() : 0;
  DiagDisplayInfo d{};
  if (l.display_info) l.display_info(&d);
  r.disp_x = static_cast<uint16_t>(d.x);
  r.disp_y = static_cast<uint16_t>(d.y);
  r.disp_w = static_cast<uint16_t>(d.width);
  r.disp_h = static_cast<uint16_t>(d.height);
  r.disp_disabled = static_cast<uint8_t>(d.disabled != 0);
  r.pad = l.pad_buttons ? l.pad_buttons() : 0;
  r.sio_stat = l.sio_stat ? l.sio_stat() : 0;
  r.sio_ctrl = l.sio_ctrl ? l.sio_ctrl() : 0;
  r.dispatch_count = 0;
  r.total_dispatches = counter;
  std::snprintf(r.last_func, sizeof r.last_func, "(no tracking)");
  for (uint32_t s = 0; s < kSnapshotSlots; ++s) {
    // The address is stored even for a slot that is switched off; its bytes then stay 0 from the
    // memset above. Address 0 counts as off.
    r.snap_addr[s] = g_snap[s].address;
    if (!g_snap[s].enabled || !g_snap[s].address || !l.read8) continue;
    for (uint32_t i = 0; i < kSnapshotBytes; ++i) r.snap[s][i] = static_cast<uint8_t>(l.read8(g_snap[s].address + i));
  }

  display_ring_step(counter, l);

  // The host frame loop raises the counter itself; this frame counts as
  // recorded once its record exists.
  if (g_history_count < counter + 1) g_history_count = counter + 1;

  DebugFingerprintRecord& fp = g_fp[g_fp_index];
  // Stamped one higher than the history record made in the same call: the call for frame 99 writes
  // fingerprint frame 100.
  fp.frame = static_cast<uint32_t>(counter + 1);
  std::memcpy(fp.acc, g_acc, sizeof fp.acc);
  fp.cycle = l.cycle ? l.cycle() : 0;
  g_fp_index = (g_fp_index + 1) % kFingerprintCapacity;
  ++g_fp_count;
}

// The environment is read on the first call only and the answer kept until debug_frame_hook_reset.
// The result is 1 only when a video is active and the switch is on.
int debug_fmv_quiet_update(int active) {
  if (g_fmv_switch < 0) g_fmv_switch = switch_on("PSX_DEBUG_FMV_QUIET") ? 1 : 0;
  g_fmv_quiet = (active && g_fmv_switch) ? 1 : 0;
  return g_fmv_quiet;
}
int debug_fmv_quiet_active(void) { return g_fmv_quiet != 0; }
int32_t debug_fmv_quiet_flag(void) { return g_fmv_quiet; }

void debug_fingerprint_arm_reset(void) { g_fp_reset_armed = 1; }

// Arming only raises a flag; the reset happens here, once per arming, at a moment the caller
// chooses. The records are not wiped, but a count of 0 hides them from the readers.
void debug_fingerprint_reset_if_armed(void) {
  if (g_fp_reset_armed != 1) return;
  g_fp_reset_armed = 0;
  std::memcpy(g_acc, kAccStart, sizeof g_acc);
  g_fp_index = 0;
  g_fp_count = 0;
}

int debug_frame_history_allocated(void) { return g_history != nullptr; }

uint64_t debug_frame_history_count(void) { return g_history_count; }

int debug_frame_history_get(uint64_t frame, DebugFrameRecord* out) {
  if (!out || !history_held(frame)) return 0;
  *out = g_history[frame % kFrameHistoryCapacity];
  return 1;
}

int debug_frame_history_json(char* buf, int len, int n) {
  RingJson j(buf, len);
  j.open("[");
  // Starts at the newest n frames, 60 when n is 0 or less. Frames that are not held are passed
  // over, so fewer entries than asked can appear.
  for (uint64_t f = ring_json_first(g_history_count, kFrameHistoryCapacity, n <= 0 ? 60 : n); f < g_history_count;
       ++f) {
    if (!history_held(f)) continue;
    char e[768];
    frame_record_json(g_history[f % kFrameHistoryCapacity], e, sizeof e);
    if (!j.entry(e)) break;
  }
  return j.close("]");
}

void debug_snapshot_set(uint32_t slot, uint32_t address, int enabled) {
  if (slot >= kSnapshotSlots) return;
  g_snap[slot].address = address;
  g_snap[slot].enabled = enabled != 0;
}

void debug_snapshot_get(uint32_t slot, uint32_t* address, int* enabled) {
  // A slot number out of range reads as address 0, disabled.
  const Snapshot s = slot < kSnapshotSlots ? g_snap[slot] : Snapshot{};
  if (address) *address = s.address;
  if (enabled) *enabled = s.enabled;
}

// The result points into the ring itself, so its contents change when a later frame reuses the
// slot. Copy what must last longer.
const DebugDisplayEntry* debug_display_ring_find(uint32_t frame) {
  for (const DebugDisplayEntry& e : g_display)
    if (e.valid && e.vram && e.frame == frame) return &e;
  return nullptr;
}

int debug_display_ring_started(void) { return g_display_pool ? 1 : 0; }

void debug_display_ring_range(int* valid, uint32_t* oldest, uint32_t* newest) {
  int n = 0;
  uint32_t lo = 0, hi = 0;
  // Slots are reused in a circle, so their order says nothing about age and all are scanned. The
  // first valid one sets both limits; with none, all three outputs are 0.
  for (const DebugDisplayEntry& e : g_display) {
    if (!e.valid || !e.vram) continue;
    if (n == 0 || e.frame < lo) lo = e.frame;
    if (n == 0 || e.frame > hi) hi = e.frame;
    ++n;
  }
  if (valid) *valid = n;
  if (oldest) *oldest = lo;
  if (newest) *newest = hi;
}

int debug_display_ring_json(char* buf, int len) {
  RingJson j(buf, len);
  j.open("[");
  for (uint32_t i = 0; i < kDisplayRingEntries; ++i) {
    const DebugDisplayEntry& e = g_display[i];
    // An invalid slot with frame 0 was never used or has been reset. An invalid slot with another
    // number is listed, showing that the display was off in that frame.
    if (!e.vram || (!e.valid && e.frame == 0)) continue;
    char t[192];
    std::snprintf(t, sizeof t, "{\"slot\":%u,\"frame\":%u,\"valid\":%u,\"x\":%u,\"y\":%u,\"w\":%u,\"h\":%u,\"24bit\":%u}",
                  i, e.frame, static_cast<unsigned>(e.valid), e.info.x, e.info.y, e.info.width, e.info.height,
                  e.info.is_24bit);
    if (!j.entry(t)) break;
  }
  return j.close("]");
}

int debug_display_ring_write_png(uint32_t frame, const char* path) {
  const DebugDisplayEntry* e = debug_display_ring_find(frame);
  if (!e || !path) return 0;
  // Limited to the size of VRAM, which bounds the buffer below.
  const uint32_t w = e->info.width > 1024 ? 1024 : e->info.width;
  const uint32_t h = e->info.height > 512 ? 512 : e->info.height;
  if (!w || !h) return 0;
  std::vector<uint8_t> rgb(size_t{w} * h * 3);
  const auto* bytes = reinterpret_cast<const uint8_t*>(e->vram);
  for (uint32_t y = 0; y < h; ++y) {
    const uint32_t vy = (e->info.y + y) & 511;
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* o = &rgb[(size_t{y} * w + x) * 3];
      if (e->info.is_24bit) {
        // Here a pixel is three packed bytes, while the display x still counts 16-bit units, hence
        // x * 2. Reading wraps within the 2048-byte line: x 1000 and column 20 give 2000 + 60 =
        // 2060, which is byte 12.
        for (int c = 0; c < 3; ++c)
          o[c] = bytes[size_t{vy} * 2048 + (size_t{e->info.x} * 2 + size_t{x} * 3 + c) % 2048];
      } else {
        // Five bits per channel, red lowest, widened by a shift, so the brightest value is 248
        // rather than 255. 0x7C1F gives 248, 0, 248; bit 15 is ignored.
        const uint16_t p = e->vram[size_t{vy} * 1024 + ((e->info.x + x) & 1023)];
        o[0] = static_cast<uint8_t>((p & 31) << 3);
        o[1] = static_cast<uint8_t>(((p >> 5) & 31) << 3);
        o[2] = static_cast<uint8_t>(((p >> 10) & 31) << 3);
      }
    }
  }
  FILE* f = platform_fopen_output(path, "wb");
  if (!f) return 0;
  const int ok = debug_server_write_png(f, rgb.data(), w, h);
  // The close stands first so that it runs even when the encoding failed.
  return (std::fclose(f) == 0) && ok;
}

uint64_t debug_fingerprint_count(void) { return g_fp_count; }

// The index is a storage slot, not an age: once the ring has wrapped, slot 0 is no longer the
// oldest record.
int debug_fingerprint_get(uint64_t index, DebugFingerprintRecord* out) {
  if (!out || index >= kFingerprintCapacity || index >= g_fp_count) return 0;
  *out = g_fp[index];
  return 1;
}

int debug_fingerprint_json(char* buf, int len, int n) {
  static const char* const names[9] = {"wr", "pc", "wc", "ws", "mmio", "mc", "sp", "sc", "qc"};
  RingJson j(buf, len);
  j.open("[");
  const uint64_t held = g_fp_count < kFingerprintCapacity ? g_fp_count : kFingerprintCapacity;
  const uint64_t k = n <= 0 ? 64 : static_cast<uint64_t>(n) < held ? static_cast<uint64_t>(n) : held;
  // Skips all but the newest k of the held records. With 10 held and n = 4, i runs from 6 to 9;
  // with n = 0, k is 64, is cut to 10, and i starts at 0.
  for (uint64_t i = held - (k < held ? k : held); i < held; ++i) {
    // Oldest first: the newest record sits just before the write index.
    const DebugFingerprintRecord& r = g_fp[(g_fp_index + kFingerprintCapacity - held + i) % kFingerprintCapacity];
    char e[512];
    int m = std::snprintf(e, sizeof e, "{\"frame\":%u,\"cycle\":%llu", r.frame, static_cast<unsigned long long>(r.cycle));
    for (int a = 0; a < 9; ++a)
      m += std::snprintf(e + m, sizeof e - static_cast<size_t>(m), ",\"%s\":\"0x%016llX\"", names[a],
                         static_cast<unsigned long long>(r.acc[a]));
    std::snprintf(e + m, sizeof e - static_cast<size_t>(m), "}");
    if (!j.entry(e)) break;
  }
  return j.close("]");
}

// These sections have no records to give and write an empty array, which keeps the surrounding
// JSON well formed.
void crash_json_wtrace_all(FILE* f, int) { empty_array(f); }
void crash_json_wtrace(FILE* f, int) { empty_array(f); }
void crash_json_sio_pc_trace(FILE* f, int) { empty_array(f); }
void crash_json_thread_trace(FILE* f, int) { empty_array(f); }
void crash_json_restore_trace(FILE* f, int) { empty_array(f); }
void crash_json_fn_entry(FILE* f, int) { empty_array(f); }
// The dirty-block hit record has no recorder in this build.
void crash_json_dirty_block(FILE* f, int) { empty_array(f); }

void crash_json_frame_history(FILE* f, int n) {
  if (!f) return;
  // Unlike debug_frame_history_json, an n of 0 or less asks for nothing here, not for a default
  // number.
  if (!g_history || n <= 0 || g_history_count == 0) {
    std::fputs("[]", f);
    return;
  }
  std::fputc('[', f);
  // The later of two limits wins: what the ring still holds and the newest n. With 100 frames
  // recorded and n = 30 the loop covers 70 to 99.
  uint64_t first = g_history_count > kFrameHistoryCapacity ? g_history_count - kFrameHistoryCapacity : 0;
  if (g_history_count > static_cast<uint64_t>(n) && g_history_count - static_cast<uint64_t>(n) > first)
    first = g_history_count - static_cast<uint64_t>(n);
  bool any = false;
  char e[768];
  for (uint64_t i = first; i < g_history_count; ++i) {
    if (!history_held(i)) continue;
    frame_record_json(g_history[i % kFrameHistoryCapacity], e, sizeof e);
    std::fprintf(f, "%s%s", any ? "," : "", e);
    any = true;
  }
  std::fputc(']', f);
}

void debug_frame_hook_reset(void) {
  g_fmv_quiet = 0;
  // Back to -1, so both environment variables are read again at their next use.
  g_fmv_switch = -1;
  g_display_switch = -1;
  g_history_count = 0;
  if (g_history) {
    // Clearing verify is enough to make history_held refuse each slot; the rest of the record can
    // stay.
    for (uint32_t i = 0; i < kFrameHistoryCapacity; ++i) g_history[i].verify = 0;
  }
  // The frame number must go too, or the JSON listing would still show the slot as a frame without
  // a picture.
  for (DebugDisplayEntry& e : g_display) e.valid = 0, e.frame = 0;
  std::memset(g_snap, 0, sizeof g_snap);
  std::memcpy(g_acc, kAccStart, sizeof g_acc);
  g_fp_index = 0;
  g_fp_count = 0;
  g_fp_reset_armed = 0;
}

}  // extern "C"
