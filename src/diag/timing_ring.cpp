/*
 * Keeps four separate debug rings: periodic guest pc samples, per-frame present timestamps,
 * presented images reduced to RGB565, and GPU events. Writers pick the slot from a running counter
 * modulo the capacity, or from a cycling index for images, and so overwrite the oldest data;
 * readers copy records out or render them as CSV, JSON, RGB or PNG. Guest state comes from the
 * diag links and the phase sampler, with 0 recorded where a link is absent. A latency frame must
 * be begun before its stamps count, and the image pool is allocated on the first accepted push.
 */
#include "diag/timing_ring.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/diag.h"
#include "diag/diag_capture.h"
#include "diag/diag_links.h"
#include "diag/phase_sampler.h"
#include "diag/ring_json.h"
#include "platform/regular_file.h"

namespace {

// ---- gcp sampler ----
TraceGcpRecord g_gcp[kGcpCapacity];
// Records written since the last reset, and also the next sequence number; a record's slot is its
// sequence modulo the capacity.
uint64_t g_gcp_total = 0;
uint32_t g_gcp_period = 0;

// ---- latency ----
TraceLatencyRecord g_lat[kLatencyCapacity];
uint64_t g_lat_count = 0;
char g_backend[16] = "";
int32_t g_present_mode = 0;
uint64_t (*g_clock)(void) = nullptr;
uint64_t g_clock_frequency = 1000000000ull;

uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}
uint64_t stamp_now() { return g_clock ? g_clock() : monotonic_ns(); }

// Converts clock ticks to microseconds: 24000 ticks at 24000000 per second give 1000. The
// difference is unsigned, so callers must make sure that later is not below earlier. A frequency
// of 0 skips the division.
double to_us(uint64_t later, uint64_t earlier) {
  const double d = static_cast<double>(later - earlier) * 1000000.0;
  return g_clock_frequency ? d / static_cast<double>(g_clock_frequency) : d;
}

// True while the ring still has this frame: the slot's own sequence must match, since a newer
// frame may have taken the slot.
bool lat_held(uint64_t seq) { return seq < g_lat_count && g_lat[seq % kLatencyCapacity].seq == seq; }

// ---- present images ----
struct PresentImageEntry {
  int32_t frame;
  int32_t seq;
  uint16_t width;
  uint8_t valid;
  uint16_t* pixels;
};
PresentImageEntry g_img[kPresentImageSlots];
uint8_t* g_img_pool = nullptr;
uint32_t g_img_write = 0;
int32_t g_img_counter = 0;
int g_img_frozen = 0;
int g_img_enabled = -1;  // -1 until the switch is read
// Each slot has room for the widest image at 2 bytes per pixel; narrower images are packed at
// their own width from the slot's start.
constexpr size_t kImageSlotBytes = size_t{kPresentImageMaxWidth} * kPresentImageRows * 2;

// On unless the value starts with '0': unset and empty both count as on, while "0" and "01" are
// off.
bool switch_on(const char* name) {
  const char* v = std::getenv(name);
  return !v || !*v || v[0] != '0';
}

// Drops the low 3, 2 and 3 bits. (255, 128, 8) becomes 0xFC01, which expand_image turns back into
// (248, 128, 8).
uint16_t rgb565(uint32_t r, uint32_t g, uint32_t b) {
  return static_cast<uint16_t>(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3));
}

// Claims the next slot and advances the ring, so callers check their arguments first to avoid
// losing an old image to a rejected push. The slot stays invalid until the caller has written the
// pixels and sets valid itself. Sequence numbers start at 1.
PresentImageEntry* next_image_slot(int frame, uint32_t width) {
  if (!present_image_ring_ensure()) return nullptr;
  PresentImageEntry& e = g_img[g_img_write];
  g_img_write = (g_img_write + 1) % kPresentImageSlots;
  e.valid = 0;
  e.frame = frame;
  e.seq = ++g_img_counter;
  e.width = static_cast<uint16_t>(width);
  return &e;
}

// Searches in slot order rather than by age, so if several images carry the same frame number the
// one in the lowest slot is returned. It does not look at the freeze flag, so lookups go on
// working while pushes are refused.
const PresentImageEntry* find_image(bool by_frame, int key) {
  if (!g_img_pool) return nullptr;
  for (const PresentImageEntry& e : g_img)
    if (e.valid && (by_frame ? e.frame : e.seq) == key) return &e;
  return nullptr;
}

// Allocates the RGB buffer with malloc and hands it to the caller, who must free it. On failure
// the outputs are left untouched. The dropped low bits come back as zeros, so full white reads as
// (248, 252, 248).
int expand_image(const PresentImageEntry* e, uint8_t** rgb, uint32_t* width, uint32_t* height) {
  if (!e || !rgb) return 0;
  const size_t n = size_t{e->width} * kPresentImageRows;
  auto* out = static_cast<uint8_t*>(std::malloc(n * 3));
  if (!out) return 0;
  for (size_t i = 0; i < n; ++i) {
    const uint16_t p = e->pixels[i];
    out[i * 3 + 0] = static_cast<uint8_t>((p >> 8) & 0xF8);
    out[i * 3 + 1] = static_cast<uint8_t>((p >> 3) & 0xFC);
    out[i * 3 + 2] = static_cast<uint8_t>((p << 3) & 0xF8);
  }
  *rgb = out;
  if (width) *width = e->width;
  if (height) *height = kPresentImageRows;
  return 1;
}

// ---- GPU timeline ----
TraceGpuTimelineRecord g_tl[kGpuTimelineCapacity];
uint64_t g_tl_count = 0;
int g_tl_frozen = 0;

uint64_t link_cycle() {
  const DiagRingLinks& l = diag_ring_links();
  return l.cycle ? l.cycle() : 0;
}
uint32_t link_frame() {
  const DiagRingLinks& l = diag_ring_links();
  return l.frame ? static_cast<uint32_t>(l.frame()) : 0;
}

}  // namespace

extern "C" {

// ---- gcp sampler -------------------------------------------------------

uint32_t trace_gcp_period_from_env(void) {
  // Base 0 accepts decimal, hex and octal, so "0x1000" gives 4096. Text that is not a number gives
  // 0, which turns sampling off in trace_gcp_init.
  const char* v = std::getenv("PSX_GCP_PERIOD");
  if (!v || !*v) return 4096;
  return static_cast<uint32_t>(std::strtoul(v, nullptr, 0));
}

uint32_t trace_gcp_init(void) {
  g_gcp_period = trace_gcp_period_from_env();
  const DiagRingLinks& l = diag_ring_links();
  // A period of 0 installs a null callback, so the link is told to stop sampling instead of being
  // left with an earlier callback.
  if (l.install_sampler) l.install_sampler(g_gcp_period, g_gcp_period ? trace_gcp_sample : nullptr);
  return g_gcp_period;
}

uint32_t trace_gcp_period(void) { return g_gcp_period; }

// The callback handed to the sampler link. It gathers the state from the links at the moment of
// the call and raises the total last, so the new sequence number becomes readable once its record
// is filled. The block field is always written as 0.
void trace_gcp_sample(uint64_t cycle, uint32_t weight) {
  const DiagRingLinks& l = diag_ring_links();
  TraceGcpRecord& r = g_gcp[g_gcp_total % kGcpCapacity];
  r.cycle = cycle;
  r.frame = link_frame();
  r.block = 0;
  r.fn = trace_static_pc();
  r.ra = trace_ctx_ra();
  r.native = l.overlay_native_pc ? l.overlay_native_pc() : 0;
  r.disp = l.current_func ? l.current_func() : 0;
  r.weight = weight;
  r.phase = static_cast<uint8_t>(l.dispatch_phase ? l.dispatch_phase() : 0);
  r.flags = (l.exc_in_handler && l.exc_in_handler() != 0) ? 1 : 0;
  ++g_gcp_total;
}

uint64_t trace_gcp_total(void) { return g_gcp_total; }
uint32_t trace_gcp_capacity(void) { return kGcpCapacity; }
uint64_t trace_gcp_oldest(void) { return g_gcp_total > kGcpCapacity ? g_gcp_total - kGcpCapacity : 0; }
void trace_gcp_reset(void) { g_gcp_total = 0; }

int trace_gcp_get(uint64_t seq, TraceGcpRecord* out) {
  // Accepts just the newest kGcpCapacity sequences. With capacity + 5 records written, sequence 5
  // is the oldest accepted and 4 has been overwritten.
  if (!out || seq >= g_gcp_total || g_gcp_total - seq > kGcpCapacity) return 0;
  *out = g_gcp[seq % kGcpCapacity];
  return 1;
}

// Writes the held samples whose frame lies within frame_lo and frame_hi, both inclusive. The
// counters are zeroed before the file is opened, so a failed open reports no rows. A range without
// matches still succeeds and leaves a file with the header alone.
int trace_gcp_write_csv(const char* path, uint64_t frame_lo, uint64_t frame_hi, uint64_t* rows, uint64_t* weight_sum) {
  if (rows) *rows = 0;
  if (weight_sum) *weight_sum = 0;
  FILE* f = path ? platform_fopen_output(path, "w") : nullptr;
  if (!f) return 0;
  std::fputs("seq,cycle,frame,weight,phase,flags,block,fn,ra,native,disp\n", f);
  uint64_t n = 0, w = 0;
  for (uint64_t s = trace_gcp_oldest(); s < g_gcp_total; ++s) {
    const TraceGcpRecord& r = g_gcp[s % kGcpCapacity];
    if (r.frame < frame_lo || r.frame > frame_hi) continue;
    // The first column is the ring sequence, so rows left out by the frame filter show up as gaps.
    std::fprintf(f, "%llu,%llu,%u,%u,%u,%u,%08X,%08X,%08X,%08X,%08X\n", static_cast<unsigned long long>(s),
                 static_cast<unsigned long long>(r.cycle), r.frame, r.weight, r.phase, r.flags, r.block, r.fn, r.ra,
                 r.native, r.disp);
    ++n;
    w += r.weight;
  }
  std::fclose(f);
  if (rows) *rows = n;
  if (weight_sum) *weight_sum = w;
  return 1;
}

// ---- present latency ---------------------------------------------------

void trace_latency_set_clock(uint64_t (*now)(void), uint64_t frequency) {
  // A null clock restores monotonic nanoseconds. The ring is emptied because stamps from two
  // clocks have different units and origins and cannot be subtracted.
  g_clock = now;
  g_clock_frequency = now ? frequency : 1000000000ull;
  g_lat_count = 0;
}

void trace_latency_begin_frame(void) {
  TraceLatencyRecord& r = g_lat[g_lat_count % kLatencyCapacity];
  // Clearing the whole record makes 0 mean "not stamped" for points this frame never reaches; the
  // readers rely on that.
  r = TraceLatencyRecord{};
  r.seq = g_lat_count;
  r.input = stamp_now();
  ++g_lat_count;
}

void trace_latency_stamp(int point) {
  // Stamps go to the newest frame, so they are ignored until a frame has begun. Points 1, 2 and 3
  // are paced, swap begin and swap end.
  if (g_lat_count == 0 || point < 1 || point > 3) return;
  TraceLatencyRecord& r = g_lat[(g_lat_count - 1) % kLatencyCapacity];
  const uint64_t t = stamp_now();
  if (point == 1) r.paced = t;
  else if (point == 2) r.swap_begin = t;
  else r.swap_end = t;
}

// Moves the input time of the newest frame to now, which shortens every duration measured from it
// and shifts the frame periods on either side.
void trace_latency_restamp_input(void) {
  if (g_lat_count) g_lat[(g_lat_count - 1) % kLatencyCapacity].input = stamp_now();
}

void trace_latency_set_backend(const char* name) {
  std::snprintf(g_backend, sizeof g_backend, "%s", name ? name : "");
}

void trace_latency_set_present_mode(int mode) { g_present_mode = mode; }

uint64_t trace_latency_count(void) { return g_lat_count; }

// Collects four durations over the newest n frames, sorts each set and prints its statistics. A
// metric without samples prints zeros with n 0.
int trace_latency_summary_json(char* buf, int len, int n) {
  if (!buf || len <= 0) return 0;
  if (n <= 0) n = 240;
  const uint64_t first = g_lat_count > static_cast<uint64_t>(n) ? g_lat_count - static_cast<uint64_t>(n) : 0;
  // Static to keep these large arrays off the stack; calls share them and must not overlap.
  static double samples[4][kLatencyCapacity];
  int counts[4] = {0, 0, 0, 0};
  auto add = [&](int m, uint64_t later, uint64_t earlier) {
    // Drops a pair when either stamp is missing or the order is reversed, so each metric has its
    // own sample count.
    if (!later || !earlier || later < earlier || counts[m] >= static_cast<int>(kLatencyCapacity)) return;
    samples[m][counts[m]++] = to_us(later, earlier);
  };
  for (uint64_t s = first; s < g_lat_count; ++s) {
    if (!lat_held(s)) continue;
    const TraceLatencyRecord& r = g_lat[s % kLatencyCapacity];
    // The previous frame may lie just before the requested window; it is used as long as the ring
    // still holds it. Testing for 0 keeps s - 1 from wrapping.
    if (s != 0 && lat_held(s - 1)) add(0, r.input, g_lat[(s - 1) % kLatencyCapacity].input);
    add(1, r.swap_begin, r.input);
    add(2, r.swap_end, r.swap_begin);
    add(3, r.paced, r.input);
  }
  static const char* const names[] = {"frame_period", "input_to_swap", "swap_block", "input_to_paced"};
  const size_t size = static_cast<size_t>(len);
  int pos = std::snprintf(buf, size, "{\"backend\":\"%s\",\"present_mode\":%d,\"frames\":%llu,", g_backend,
                          g_present_mode, static_cast<unsigned long long>(g_lat_count));
  for (int m = 0; m < 4 && pos >= 0 && pos < len; ++m) {
    double* v = samples[m];
    const int k = counts[m];
    double mean = 0, lo = 0, hi = 0, p50 = 0, p95 = 0;
    if (k > 0) {
      std::sort(v, v + k);
      double sum = 0;
      for (int i = 0; i < k; ++i) sum += v[i];
      mean = sum / k;
      lo = v[0];
      hi = v[k - 1];
      p50 = v[k / 2];
      // Truncated index into the sorted samples: with 50 of them p50 is v[25] and p95 is v[47].
      // The index stays below k, so a single sample serves as both.
      p95 = v[static_cast<int>(0.95 * k)];
    }
    pos += std::snprintf(buf + pos, size - static_cast<size_t>(pos),
                         "%s\"%s\":{\"mean_us\":%.1f,\"min_us\":%.1f,\"max_us\":%.1f,\"p50_us\":%.1f,\"p95_us\":%.1f,"
                         "\"n\":%d}",
                         m ? "," : "", names[m], mean, lo, hi, p50, p95, k);
  }
  if (pos >= 0 && pos < len) pos += std::snprintf(buf + pos, size - static_cast<size_t>(pos), "}");
  // snprintf returns the length it wanted, so pos can pass the end of the buffer. The result is
  // then the len - 1 characters really stored, and that text is cut off, not closed.
  return pos < len ? pos : len - 1;
}

int trace_latency_frames_json(char* buf, int len, int n) {
  if (!buf || len <= 0) return 0;
  if (n <= 0) n = 120;
  const uint64_t first = g_lat_count > static_cast<uint64_t>(n) ? g_lat_count - static_cast<uint64_t>(n) : 0;
  const size_t size = static_cast<size_t>(len);
  int pos = std::snprintf(buf, size, "[");
  bool any = false;
  uint64_t base = 0;
  // Times are relative to the input stamp of the first listed frame, whose own input therefore
  // prints 0.0. An earlier time is subtracted the other way round and negated, because the
  // unsigned difference would wrap; -1.0 stands for a missing stamp.
  auto rel = [&](uint64_t t) { return t ? (t >= base ? to_us(t, base) : -to_us(base, t)) : -1.0; };
  for (uint64_t s = first; s < g_lat_count; ++s) {
    if (!lat_held(s)) continue;
    // Frames are listed oldest first, so when the buffer runs short it is the newest ones that are
    // left out.
    if (len - pos < 128) break;
    const TraceLatencyRecord& r = g_lat[s % kLatencyCapacity];
    if (!any) base = r.input;
    pos += std::snprintf(buf + pos, size - static_cast<size_t>(pos),
                         "%s{\"f\":%llu,\"input\":%.1f,\"paced\":%.1f,\"swap_begin\":%.1f,\"swap_end\":%.1f}",
                         any ? "," : "", static_cast<unsigned long long>(s), rel(r.input), rel(r.paced),
                         rel(r.swap_begin), rel(r.swap_end));
    any = true;
  }
  if (pos + 2 <= len) pos += std::snprintf(buf + pos, size - static_cast<size_t>(pos), "]");
  return pos;
}

// ---- present image ring ------------------------------------------------

int present_image_ring_ensure(void) {
  // The switch is read once and cached; changing the environment later has no effect here.
  if (g_img_enabled < 0) g_img_enabled = switch_on("PSX_PRESENT_IMAGE_RING") ? 1 : 0;
  // A frozen ring reports 0 as well, which is how both push functions come to drop their images.
  if (!g_img_enabled || g_img_frozen) return 0;
  if (!g_img_pool) {
    // calloc hands back fresh zero pages for a pool this size: nothing is
    // written until a slot is used.
    g_img_pool = static_cast<uint8_t*>(std::calloc(kPresentImageSlots, kImageSlotBytes));
    if (!g_img_pool) {
      // Turns the ring off after a failed allocation, so later pushes do not try again each frame.
      g_img_enabled = 0;
      return 0;
    }
    for (uint32_t i = 0; i < kPresentImageSlots; ++i)
      g_img[i].pixels = reinterpret_cast<uint16_t*>(g_img_pool + size_t{i} * kImageSlotBytes);
  }
  return 1;
}

int present_image_scaled_width(int width, int height) {
  if (width <= 0 || height <= 0) return 0;
  // Keeps the aspect ratio at kPresentImageRows rows; adding height / 2 rounds to the nearest
  // column. A source whose height already equals the row count keeps its width, up to the maximum.
  // The 64-bit product cannot overflow for int inputs.
  const int64_t w = (int64_t{width} * kPresentImageRows + height / 2) / height;
  return static_cast<int>(std::clamp<int64_t>(w, 1, kPresentImageMaxWidth));
}

// Takes an image that already has exactly kPresentImageRows rows; no scaling is done and alpha is
// ignored. The source must supply that many rows at the given stride.
void present_image_ring_push_rgba(int frame, const uint8_t* rgba, uint32_t width, int stride_bytes, int flip) {
  if (!rgba || width < 1 || width > kPresentImageMaxWidth) return;
  PresentImageEntry* e = next_image_slot(frame, width);
  if (!e) return;
  for (uint32_t y = 0; y < kPresentImageRows; ++y) {
    // With flip set the last source row is read first, for images stored bottom up. The offset is
    // computed as a signed value.
    const uint8_t* row = rgba + static_cast<ptrdiff_t>(flip ? kPresentImageRows - 1 - y : y) * stride_bytes;
    uint16_t* out = e->pixels + size_t{y} * width;
    for (uint32_t x = 0; x < width; ++x) out[x] = rgb565(row[x * 4], row[x * 4 + 1], row[x * 4 + 2]);
  }
  e->valid = 1;
}

// Box filter: each output pixel is the average of the source rectangle it covers. The source has
// blue in the low byte, then green and red, and its stride counts pixels, not bytes.
void present_image_ring_push_scaled(int frame, const uint32_t* bgrx, int width, int height, int stride_pixels) {
  const int e_w = present_image_scaled_width(width, height);
  if (!bgrx || e_w == 0) return;
  PresentImageEntry* e = next_image_slot(frame, static_cast<uint32_t>(e_w));
  if (!e) return;
  const int64_t W = width, H = height, R = kPresentImageRows, E = e_w;
  for (int64_t i = 0; i < R; ++i) {
    uint16_t* out = e->pixels + i * E;
    int64_t y0 = H * i / R, y1 = std::max(y0 + 1, H * (i + 1) / R);
    y1 = std::min(y1, H);
    if (y0 >= y1) {
      std::memset(out, 0, static_cast<size_t>(E) * 2);
      continue;
    }
    for (int64_t j = 0; j < E; ++j) {
      // The column range is at least one pixel wide, so enlarging repeats pixels. For j = 5, W 640
      // and E 320 average columns 10 and 11, while W 100 and E 200 use column 2 alone.
      int64_t x0 = W * j / E, x1 = std::min(std::max(x0 + 1, W * (j + 1) / E), W);
      uint64_t r = 0, g = 0, b = 0, n = 0;
      for (int64_t y = y0; y < y1; ++y)
        for (int64_t x = x0; x < x1; ++x) {
          const uint32_t p = bgrx[y * stride_pixels + x];
          b += p & 0xFF;
          g += (p >> 8) & 0xFF;
          r += (p >> 16) & 0xFF;
          ++n;
        }
      if (!n) n = 1;
      out[j] = rgb565(static_cast<uint32_t>(r / n), static_cast<uint32_t>(g / n), static_cast<uint32_t>(b / n));
    }
  }
  e->valid = 1;
}

void present_image_ring_freeze(int flag) { g_img_frozen = flag != 0; }
int present_image_ring_frozen(void) { return g_img_frozen; }

// Scans every slot because frame numbers come from the caller and need not rise in slot order.
// Returns the number of valid images; with none, the range is 0 to 0.
int present_image_ring_frame_range(int* oldest, int* newest, int* count) {
  int lo = 0, hi = 0, n = 0;
  for (const PresentImageEntry& e : g_img) {
    if (!e.valid) continue;
    if (n == 0 || e.frame < lo) lo = e.frame;
    if (n == 0 || e.frame > hi) hi = e.frame;
    ++n;
  }
  if (oldest) *oldest = lo;
  if (newest) *newest = hi;
  if (count) *count = n;
  return n;
}

int present_image_ring_sequence_range(int* oldest, int* newest) {
  int lo = 0, hi = 0, n = 0;
  for (const PresentImageEntry& e : g_img) {
    if (!e.valid) continue;
    if (n == 0 || e.seq < lo) lo = e.seq;
    if (n == 0 || e.seq > hi) hi = e.seq;
    ++n;
  }
  if (oldest) *oldest = lo;
  if (newest) *newest = hi;
  // Returns the newest sequence. Since sequences start at 1, a result of 0 means that the ring
  // holds no image.
  return hi;
}

int present_image_ring_get_by_frame(int frame, uint8_t** rgb, uint32_t* width, uint32_t* height) {
  return expand_image(find_image(true, frame), rgb, width, height);
}

int present_image_ring_get_by_sequence(int seq, uint8_t** rgb, uint32_t* width, uint32_t* height, int* frame) {
  const PresentImageEntry* e = find_image(false, seq);
  if (!expand_image(e, rgb, width, height)) return 0;
  // e cannot be null here, because expand_image fails on a null entry.
  if (frame) *frame = e->frame;
  return 1;
}

int present_image_ring_write_png(int frame, const char* path) {
  uint8_t* rgb = nullptr;
  uint32_t w = 0, h = 0;
  if (!path || !present_image_ring_get_by_frame(frame, &rgb, &w, &h)) return 0;
  FILE* f = platform_fopen_output(path, "wb");
  int ok = 0;
  if (f) {
    ok = debug_server_write_png(f, rgb, w, h);
    // Buffered data may fail to reach the disk until the close, so its result counts too. fclose
    // stands first in the expression so that the file is closed even when the PNG writer failed.
    ok = (std::fclose(f) == 0) && ok;
  }
  std::free(rgb);
  return ok;
}

// ---- GPU timeline ------------------------------------------------------

void trace_gpu_timeline(uint8_t kind, uint32_t a, uint32_t b) {
  // Events that arrive while frozen are dropped and take no sequence number, so the list shows no
  // gap for them.
  if (g_tl_frozen) return;
  TraceGpuTimelineRecord& r = g_tl[g_tl_count % kGpuTimelineCapacity];
  r.cycle = link_cycle();
  r.frame = link_frame();
  r.a = a;
  r.b = b;
  r.kind = kind;
  ++g_tl_count;
}

void trace_gpu_timeline_freeze(int flag) { g_tl_frozen = flag != 0; }
int trace_gpu_timeline_frozen(void) { return g_tl_frozen; }
uint64_t trace_gpu_timeline_count(void) { return g_tl_count; }

int trace_gpu_timeline_get(uint64_t seq, TraceGpuTimelineRecord* out) {
  // Rejects sequences not yet written and those more than one capacity behind the count, whose
  // slots hold newer events.
  if (!out || seq >= g_tl_count || g_tl_count - seq > kGpuTimelineCapacity) return 0;
  *out = g_tl[seq % kGpuTimelineCapacity];
  return 1;
}

const char* trace_gpu_timeline_kind_name(uint32_t kind) {
  static const char* const names[] = {"vblank",  "disp_start",   "draw_area",    "ll_start", "ll_end",
                                      "present", "present_skip", "disp_capture", "fill"};
  // Kinds are numbered from 1, so 1 is "vblank" and 9 is "fill"; 0 and anything above 9 give "?".
  return kind >= 1 && kind <= 9 ? names[kind - 1] : "?";
}

int trace_gpu_timeline_json(char* buf, int len, int n) {
  RingJson j(buf, len);
  j.open("[");
  // Lists oldest to newest, starting at most one capacity back however large n is. An entry that
  // does not fit ends the loop, so a short buffer loses the newest events.
  for (uint64_t s = ring_json_first(g_tl_count, kGpuTimelineCapacity, n <= 0 ? 256 : n); s < g_tl_count; ++s) {
    const TraceGpuTimelineRecord& r = g_tl[s % kGpuTimelineCapacity];
    char e[192];
    std::snprintf(e, sizeof e, "{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"kind\":\"%s\",\"a\":%u,\"b\":%u}",
                  static_cast<unsigned long long>(s), static_cast<unsigned long long>(r.cycle), r.frame,
                  trace_gpu_timeline_kind_name(r.kind), r.a, r.b);
    if (!j.entry(e)) break;
  }
  return j.close("]");
}

}  // extern "C"
