/*
 * Turns the widescreen display into a PNG and keeps a single mark that ties such a picture to a
 * freeze of the recording rings. Everything it needs from the renderer comes through the table of
 * diag_ring_links(), where each slot is tested for null first. debug_capture_mark calls
 * debug_capture_wide_png, which hands its converted pixels to debug_server_write_png. g_mark
 * carries the outcome to the state and JSON readers, and debug_capture_release must run before
 * another mark can be taken.
 */
#include "diag/diag_capture.h"

#include <filesystem>

#include "diag/debug_server.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "diag/diag_links.h"
#include "diag/timing_ring.h"
#include "util/png.h"
#include "platform/regular_file.h"

namespace {

// The count and the path outlive a release, so the last capture can still be reported after the
// rings run again.
struct CaptureMark {
  int frozen = 0;
  uint64_t frame = 0;
  uint64_t count = 0;
  char path[512] = "";
  int wide_ok = 0;
};
CaptureMark g_mark;

}  // namespace

extern "C" {

int debug_server_write_png(FILE* f, const uint8_t* rgb, uint32_t width, uint32_t height) {
  if (!f || !rgb || width == 0 || height == 0) return 0;
  return png_write_rgb24(f, rgb, width, height) ? 1 : 0;
}

const char* debug_capture_wide_png(const char* path, uint32_t* out_width, int32_t* out_height) {
  const DiagRingLinks& l = diag_ring_links();
  if (l.sync_cpu) l.sync_cpu();
  if (!l.has_wide_display || !l.has_wide_display()) return "active backend has no wide compositor";
  const int32_t extra = l.nw_extra_total ? l.nw_extra_total() : 0;
  if (extra < 1) return "native-wide not engaged (extra=0; need a wide game frame)";
  DiagDisplayInfo d{};
  if (l.display_info) l.display_info(&d);
  if (!l.display_info || d.disabled || d.width == 0 || d.height == 0) return "display disabled";
  int32_t scale = l.renderer_scale ? l.renderer_scale() : 1;
  if (scale < 1) scale = 1;
  const int32_t vw = l.local_viewport_width ? l.local_viewport_width() : 0;
  // Without a local viewport the picture starts at the display's own x and is its width plus the
  // extra columns. At scale 2, a width of 320, an extra of 106 and a height of 240 give 852 x 480.
  const int32_t x = vw < 1 ? static_cast<int32_t>(d.x) : (l.local_viewport_x ? l.local_viewport_x() : 0);
  const int64_t width = int64_t{scale} * (vw >= 1 ? vw : static_cast<int64_t>(d.width) + extra);
  const int64_t height = int64_t{scale} * d.height;
  // The limit of 2^28 pixels bounds the buffer to 1 GiB and keeps the stride, width * 4, within
  // int32_t.
  if (width <= 0 || height <= 0 || width * height > (int64_t{1} << 28)) return "alloc failed";
  std::vector<uint32_t> px;
  std::vector<uint8_t> rgb;
  try {
    px.resize(static_cast<size_t>(width * height));
  } catch (...) {
    return "alloc failed";
  }
  if (!l.render_wide_display ||
      l.render_wide_display(px.data(), static_cast<int32_t>(width * 4), x, static_cast<int32_t>(d.y),
                            static_cast<int32_t>(d.height)) < 1)
    return "no wide surface for displayed buffer";
  try {
    rgb.resize(px.size() * 3);
  } catch (...) {
    return "alloc failed";
  }
  // Each pixel holds red, green and blue from bit 16 downwards; the top byte is dropped.
  // 0x00112233 becomes the bytes 11, 22, 33.
  for (size_t i = 0; i < px.size(); ++i) {
    rgb[i * 3] = static_cast<uint8_t>(px[i] >> 16);
    rgb[i * 3 + 1] = static_cast<uint8_t>(px[i] >> 8);
    rgb[i * 3 + 2] = static_cast<uint8_t>(px[i]);
  }
  // Opened only after rendering has succeeded, so the earlier error returns leave an existing file
  // at this path alone.
  FILE* f = path ? platform_fopen_output(path, "wb") : nullptr;
  if (!f) return "cannot open file";
  const int ok = debug_server_write_png(f, rgb.data(), static_cast<uint32_t>(width), static_cast<uint32_t>(height));
  // Buffered bytes may reach the disk only at the close, so a failed close counts as a failed
  // write.
  const bool closed = std::fclose(f) == 0;
  if (!ok || !closed) return "png encode failed";
  if (out_width) *out_width = static_cast<uint32_t>(width);
  if (out_height) *out_height = static_cast<int32_t>(height);
  return nullptr;
}

void debug_capture_mark(void) {
  if (g_mark.frozen) return;
  const DiagRingLinks& l = diag_ring_links();
  g_mark.frame = l.frame ? l.frame() : 0;
  ++g_mark.count;
  // Written into the diagnostics folder, beside the other files the debug
  // tools read.
  char name[64];
  std::snprintf(name, sizeof name, "capture_mark_%llu_wide.png", static_cast<unsigned long long>(g_mark.frame));
  const std::filesystem::path folder = debug_server_folder();
  std::snprintf(g_mark.path, sizeof g_mark.path, "%s", (folder.empty() ? std::filesystem::path(name) : folder / name).c_str());
  // A failed capture only clears wide_ok; the rings are frozen all the same, since their records
  // are useful without the picture.
  g_mark.wide_ok = debug_capture_wide_png(g_mark.path, nullptr, nullptr) == nullptr;
  // This flag alone stops the display ring, which asks debug_capture_frozen() each frame; the
  // other rings are told one by one below.
  g_mark.frozen = 1;
  if (l.gp0_ring_freeze) l.gp0_ring_freeze(1);
  if (l.sync_for_read) l.sync_for_read("capture_mark");
  present_image_ring_freeze(1);
  trace_gpu_timeline_freeze(1);
}

void debug_capture_release(void) {
  if (!g_mark.frozen) return;
  g_mark.frozen = 0;
  const DiagRingLinks& l = diag_ring_links();
  if (l.gp0_ring_freeze) l.gp0_ring_freeze(0);
  present_image_ring_freeze(0);
  trace_gpu_timeline_freeze(0);
}

int debug_capture_frozen(void) { return g_mark.frozen; }

void debug_capture_mark_state(int* frozen, uint64_t* frame, uint64_t* count, const char** path, int* wide_ok) {
  if (frozen) *frozen = g_mark.frozen;
  if (frame) *frame = g_mark.frame;
  if (count) *count = g_mark.count;
  if (path) *path = g_mark.path;
  if (wide_ok) *wide_ok = g_mark.wide_ok;
}

int debug_capture_mark_json(char* buf, int len) {
  if (!buf || len <= 0) return 0;
  // The path is built from a number only, so it needs no escaping.
  const int n = std::snprintf(buf, static_cast<size_t>(len),
                              "{\"frozen\":%d,\"frame\":%llu,\"count\":%llu,\"path\":\"%s\",\"wide_ok\":%d}",
                              g_mark.frozen, static_cast<unsigned long long>(g_mark.frame),
                              static_cast<unsigned long long>(g_mark.count), g_mark.path, g_mark.wide_ok);
  // snprintf returns the length the full text would have had. For 120 characters and a len of 64
  // the answer is 63, the characters really stored.
  return n < len ? n : len - 1;
}

}  // extern "C"
