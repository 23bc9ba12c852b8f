// Debug commands that write what the console shows into PNG files inside the
// diagnostics folder: the display at native and at internal resolution, a
// raw window of VRAM, and the display ring's frames. Paths are relative to
// that folder; the reply carries the path as given.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "app/frame/host_overlays.h"
#include "app/debug/debug_cmd_host.h"
#include "diag/debug_server.h"
#include "diag/diag_capture.h"
#include "diag/frame_hook.h"
#include "gl/gl_coherence.h"
#include "gl/gl_renderer.h"
#include "gl/gl_rt.h"
#include "gpu/display.h"
#include "gpu/display_info.h"
#include "gpu/renderer.h"
#include "gte/widescreen.h"
#include "util/png.h"
#include "platform/regular_file.h"

namespace {

// Writes rgb (3 bytes a pixel, top row first); the error text or null.
const char* write_png(const std::filesystem::path& path, const uint8_t* rgb, uint32_t w, uint32_t h) {
  std::FILE* f = debug_server_fopen(path, "wb");
  if (!f) return "cannot open file";
  // The result is kept rather than returned at once, so that the file is closed after a failed
  // encode too.
  const int32_t ok = png_write_rgb24(f, rgb, w, h);
  // The close counts towards success because buffered bytes may only reach the disk here; a full
  // disk can show up at this step alone.
  const bool closed = std::fclose(f) == 0;
  return ok && closed ? nullptr : "png encode failed";
}

// Builds the picture one display pixel at a time with psx_gpu_read_display_pixel, so its size
// follows the display mode and not the renderer's scale. The size check comes first because width
// and height are signed here and turned unsigned below.
void cmd_screenshot_file(int32_t id, const char* request) {
  PsxDisplayInfo d{};
  ws_get_display_info(&d);
  if (d.disabled || d.width <= 0 || d.height <= 0) {
    debug_server_reply_error(id, "display disabled");
    return;
  }
  // The syncs must come before the pixel loop, which would otherwise read what the CPU side held
  // earlier. A 24-bit display skips them and is read as it stands.
  if (!d.depth24) {
    sync_cpu();
    renderer_vk_sync_cpu();
  }
  std::string shown;
  std::filesystem::path path;
  // On false the command ends without replying, here and in the other commands, so debug_cmd_path
  // is relied on to have answered the request. It yields two forms: shown goes into the JSON
  // reply, path is the one to open.
  if (!debug_cmd_path(id, request, "path", "psx_screenshot.png", &shown, &path)) return;
  // Both values are at least 1 after the check above, so the casts cannot wrap. The upper limits
  // bound the buffer, and a larger display loses its right columns and bottom rows.
  const uint32_t w = static_cast<uint32_t>(std::min(d.width, kPsxDisplayMaxWidth));
  const uint32_t h = static_cast<uint32_t>(std::min(d.height, kPsxDisplayMaxLines));
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // Rows are packed without padding, as write_png expects. With w = 320, pixel (2, 1) starts
      // at byte (1 * 320 + 2) * 3 = 966.
      uint8_t* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
      psx_gpu_read_display_pixel(&d, static_cast<int32_t>(x), static_cast<int32_t>(y), &p[0], &p[1], &p[2]);
    }
  if (const char* error = write_png(path, rgb.data(), w, h)) {
    debug_server_reply_error(id, error);
    return;
  }
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"width\":%u,\"height\":%u}", id, shown.c_str(), w, h);
}

// The widescreen display (native-wide extra columns included) as a PNG.
void cmd_wide_shot(int32_t id, const char* request) {
  std::string shown;
  std::filesystem::path path;
  if (!debug_cmd_path(id, request, "path", "psx_wide.png", &shown, &path)) return;
  uint32_t w = 0;
  int32_t h = 0;
  // Has to stay alive until the capture returns, since the capture is given the name through
  // pinned.c_str(). If pinning fails, the capture is not called and the reply reports an open
  // failure.
  const DebugPinnedPath pinned(path);
  if (const char* error = pinned.ok() ? debug_capture_wide_png(pinned.c_str(), &w, &h) : "cannot open file") {
    debug_server_reply_error(id, error);
    return;
  }
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"width\":%d,\"height\":%d}", id, shown.c_str(),
                            static_cast<int>(w), h);
}

// A wide game frame is taken whole; otherwise the display at native size.
void cmd_screenshot(int32_t id, const char* request) {
  // Both tests must hold: a renderer that can show a wide display but has no extra columns at the
  // moment still takes the native-size route.
  if (renderer_has_wide_display() && ws_nw_extra_total() > 0)
    cmd_wide_shot(id, request);
  else
    cmd_screenshot_file(id, request);
}

// Turns 32-bit pixels into the byte order write_png takes: red from bits 16 to 23, green from 8 to
// 15, blue from 0 to 7, with the top byte dropped. 0x00102030 becomes 10 20 30 in hex. The offset
// counts pixels, not bytes, and the caller must make sure that offset + w * h pixels exist, as
// nothing is checked here.
std::vector<uint8_t> to_rgb(const uint32_t* pixels, size_t offset, uint32_t w, uint32_t h) {
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
    const uint32_t p = pixels[offset + i];
    rgb[i * 3] = static_cast<uint8_t>(p >> 16);
    rgb[i * 3 + 1] = static_cast<uint8_t>(p >> 8);
    rgb[i * 3 + 2] = static_cast<uint8_t>(p);
  }
  return rgb;
}

// Tries three sources in turn, each only if the one before failed: read_display_hires,
// renderer_render_display_hires, and finally the plain display at native size. The scale in the
// reply tells the client which size it got.
void cmd_screenshot_hires(int32_t id, const char* request) {
  PsxDisplayInfo d{};
  ws_get_display_info(&d);
  if (d.disabled || d.width <= 0 || d.height <= 0) {
    debug_server_reply_error(id, "display disabled");
    return;
  }
  if (d.depth24) {
    debug_server_reply_error(id, "24bpp scanout (unsupported)");
    return;
  }
  int s = renderer_get_scale();
  // A scale below 1 would make the pixel count zero or give a negative width, so it is raised to
  // 1.
  if (s < 1) s = 1;
  const int w = std::min(d.width, kPsxDisplayMaxWidth);
  const int h = std::min(d.height, kPsxDisplayMaxLines);
  // The cast comes first so that the whole product is worked out in 64 bits. At scale 4 a 320 by
  // 240 display needs 1280 * 960 = 1228800 pixels.
  const int64_t count = static_cast<int64_t>(s) * w * s * h;
  // One buffer serves all three attempts. It is sized for the scaled picture, so the native one
  // also fits, filling only the first w * h pixels.
  std::vector<uint32_t> pixels(static_cast<size_t>(count), 0);
  int out_w = 0, out_h = 0;
  bool done = false;
  // Taken only for renderer type 1 at scale 2 or more, and accepted only if the size reported is
  // exactly the scaled one. The rows are later unpacked as s * w pixels wide, so another width
  // would shear the picture.
  if (renderer_active_type() == 1 && s >= 2)
    done = read_display_hires(d.x, d.y, w, h, reinterpret_cast<uint8_t*>(pixels.data()), count, &out_w, &out_h) >= 1 &&
           out_w == s * w && out_h == s * h;
  // The second argument is the length of a row in bytes, four per pixel. A result below count is
  // treated as a failure and leads on to the native-size attempt.
  if (!done) done = renderer_render_display_hires(pixels.data(), s * w * 4, d.x, d.y, w, h) >= count;
  if (!done) {
    if (renderer_render_display(pixels.data(), w * 4, d.x, d.y, w, h) < static_cast<int32_t>(w * h)) {
      debug_server_reply_error(id, "no display surface");
      return;
    }
    // The buffer now holds rows of w pixels, so the scale must drop to 1 before iw and ih are
    // derived from it; the reply then reports the size really written.
    s = 1;
  }
  std::string shown;
  std::filesystem::path path;
  if (!debug_cmd_path(id, request, "path", "psx_screenshot_hires.png", &shown, &path)) return;
  const uint32_t iw = static_cast<uint32_t>(s * w), ih = static_cast<uint32_t>(s * h);
  const std::vector<uint8_t> rgb = to_rgb(pixels.data(), 0, iw, ih);
  if (const char* error = write_png(path, rgb.data(), iw, ih)) {
    debug_server_reply_error(id, error);
    return;
  }
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"width\":%u,\"height\":%u,\"scale\":%d}", id,
                            shown.c_str(), iw, ih, s);
}

// Shows 512 by 240 pixels of VRAM from column 0 and row y by describing them as if they were the
// display. The real display settings are never asked for, so this also works while the display is
// disabled.
void cmd_dump_buffer(int32_t id, const char* request) {
  sync_cpu();
  renderer_vk_sync_cpu();
  const int y0 = static_cast<int32_t>(debug_cmd_int(request, "y", 0));
  std::string shown;
  std::filesystem::path path;
  if (!debug_cmd_path(id, request, "path", "psx_buffer.png", &shown, &path)) return;
  // Starting from zero matters: depth24, the offsets and the crop are not set below and so stay
  // off, which makes the reader take the window as 16-bit pixels.
  PsxDisplayInfo d{};
  d.x = 0;
  d.y = y0;
  d.width = 512;
  d.height = 240;
  d.frame_lines = 240;
  d.area_width = 512;
  d.area_height = 240;
  std::vector<uint8_t> rgb(512 * 240 * 3);
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 512; ++x) {
      uint8_t* p = &rgb[(static_cast<size_t>(y) * 512 + x) * 3];
      psx_gpu_read_display_pixel(&d, x, y, &p[0], &p[1], &p[2]);
    }
  if (const char* error = write_png(path, rgb.data(), 512, 240)) {
    debug_server_reply_error(id, error);
    return;
  }
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"y\":%d}", id, shown.c_str(), y0);
}

// Unlike the other PNG commands here, this one has no default file name, so a request without a
// path is refused, and the reply does not repeat the path.
void cmd_host_osd_shot(int32_t id, const char* request) {
  // Only used to find out whether a path was given; the file is opened through the path that
  // debug_server_arg_path resolves below.
  char given[512];
  if (!debug_server_arg(request, "path", given, sizeof given)) {
    debug_server_reply_error(id, "need path");
    return;
  }
  std::filesystem::path path;
  if (!debug_server_arg_path(id, request, "path", &path)) return;
  const uint32_t* pixels = nullptr;
  int w = 0, h = 0;
  // The image is borrowed: it is only read, then copied by to_rgb, and must not be freed here. A
  // call that succeeds with a null pointer or an empty size counts as no image.
  if (!host_ui_osd_image(&pixels, &w, &h) || !pixels || w <= 0 || h <= 0) {
    debug_server_reply_error(id, "no host OSD text image");
    return;
  }
  const std::vector<uint8_t> rgb = to_rgb(pixels, 0, static_cast<uint32_t>(w), static_cast<uint32_t>(h));
  if (write_png(path, rgb.data(), static_cast<uint32_t>(w), static_cast<uint32_t>(h))) {
    debug_server_reply_error(id, "png write failed");
    return;
  }
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"width\":%d,\"height\":%d}", id, w, h);
}

void cmd_wide_full(int32_t id, const char* request) {
  sync_cpu();
  const int base_x = static_cast<int32_t>(debug_cmd_int(request, "base_x", 0));
  // Counted in pixels, as many as 2048 by 2048; at four bytes each the buffer takes 16 MiB.
  constexpr int32_t kCapacity = 4194304;
  std::vector<uint32_t> pixels(kCapacity);
  uint32_t w = 0, h = 0;
  // The reported size is checked against the capacity before to_rgb reads w * h pixels. The cast
  // matters, because the product of two 32-bit sizes could wrap and pass the test.
  if (renderer_wide_dump_full(pixels.data(), kCapacity, &w, &h, base_x) <= 0 || w == 0 || h == 0 ||
      static_cast<uint64_t>(w) * h > kCapacity) {
    debug_server_reply_error(id, "no wide surface (SW backend? native-wide engaged?)");
    return;
  }
  std::string shown;
  std::filesystem::path path;
  if (!debug_cmd_path(id, request, "path", "psx_wide_full.png", &shown, &path)) return;
  const std::vector<uint8_t> rgb = to_rgb(pixels.data(), 0, w, h);
  if (const char* error = write_png(path, rgb.data(), w, h)) {
    debug_server_reply_error(id, error);
    return;
  }
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"width\":%d,\"height\":%d}", id, shown.c_str(),
                            static_cast<int>(w), static_cast<int>(h));
}

// The pixel budget of a whole wide surface at scale s down to the display's
// last row: that many pixels when it lies in (64 Mi, 256 Mi), else 64 Mi.
uint64_t wide_budget(int s, int total_width, int bottom) {
  // Negative sizes count as 0, which gives a product of 0 and so the 64 Mi default.
  const uint64_t n = static_cast<uint64_t>(s) * s * static_cast<uint64_t>(total_width < 0 ? 0 : total_width) *
                     static_cast<uint64_t>(bottom < 0 ? 0 : bottom);
  // With a width of 640 and a bottom row of 512, scale 4 needs 5242880 pixels and gets 67108864;
  // scale 16 needs 83886080 and gets just that. Scale 32 would need 335544320, which is past the
  // upper limit, so it falls back to 64 Mi and is not capped at 256 Mi.
  return n >= 67108865ull && n <= 268435455ull ? n : 67108864ull;
}

// Dumps the wide surface from its top, then cuts out the rows the display covers. The picture is
// as wide as the surface, which is why d.width is not checked.
void cmd_screenshot_wide_hires(int32_t id, const char* request) {
  PsxDisplayInfo d{};
  ws_get_display_info(&d);
  if (d.disabled || d.height <= 0) {
    debug_server_reply_error(id, "display disabled");
    return;
  }
  int s = renderer_get_scale();
  if (s < 1) s = 1;
  const int base_x = static_cast<int32_t>(debug_cmd_int(request, "base_x", d.x));
  const uint64_t budget = wide_budget(s, ws_nw_total_width(), d.y + d.height);
  // Not cleared: the dump writes every pixel it reports, and untouched
  // pages of the large budget are never committed.
  std::unique_ptr<uint32_t[]> pixels(new (std::nothrow) uint32_t[budget]);
  if (!pixels) {
    debug_server_reply_error(id, "alloc failed");
    return;
  }
  uint32_t w = 0, sh = 0;
  // wide_budget returns less than 2^28, so the budget fits the signed 32-bit parameter unchanged.
  if (renderer_wide_dump_full(pixels.get(), static_cast<int32_t>(budget), &w, &sh, base_x) <= 0 || w == 0) {
    debug_server_reply_error(id, "no wide surface (native-wide not engaged?)");
    return;
  }
  // First row of the display band in scaled pixels; a negative start is moved to row 0.
  const int top = s * d.y > 0 ? s * d.y : 0;
  int height = s * d.height;
  // Shortens the band to the rows the dump holds. At scale 2 with y = 16 and a height of 240, top
  // is 32 and height 480; a surface of 480 rows leaves 480 - 32 = 448. If the band starts below
  // the surface, the result is zero or negative and is refused next.
  if (static_cast<int64_t>(sh) < static_cast<int64_t>(height) + top) height = static_cast<int>(sh) - top;
  if (height <= 0) {
    debug_server_reply_error(id, "display band outside the surface");
    return;
  }
  std::string shown;
  std::filesystem::path path;
  if (!debug_cmd_path(id, request, "path", "psx_screenshot_wide_hires.png", &shown, &path)) return;
  // The offset skips the rows above the band: top rows of w pixels each.
  const std::vector<uint8_t> rgb = to_rgb(pixels.get(), static_cast<size_t>(top) * w, w, static_cast<uint32_t>(height));
  if (const char* error = write_png(path, rgb.data(), w, static_cast<uint32_t>(height))) {
    debug_server_reply_error(id, error);
    return;
  }
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"width\":%d,\"height\":%d,\"scale\":%d}", id,
                            shown.c_str(), static_cast<int>(w), height, s);
}

// The display ring (64 frames of VRAM kept by the per-frame hook): one
// frame's display area as a PNG (get) or its whole VRAM copy raw (aux).
void display_ring_read(int32_t id, const char* request, bool aux) {
  gl_sync_for_read("display_ring");
  // A missing key reads as -1, so it gets the same error as a negative frame number.
  const long frame = debug_cmd_int(request, "frame", -1);
  if (frame < 0) {
    debug_server_reply_error(id, "missing frame");
    return;
  }
  char given[512];
  if (!debug_server_arg(request, "path", given, sizeof given)) {
    debug_server_reply_error(id, "missing path");
    return;
  }
  std::filesystem::path path;
  if (!debug_server_arg_path(id, request, "path", &path)) return;
  // The path is echoed inside a JSON string, so quotes and backslashes in it must be escaped
  // first.
  const std::string shown = debug_json_escape(given);
  if (!debug_display_ring_started()) {
    debug_server_reply_error(id, "display ring not started");
    return;
  }
  // Points at the ring's own entry, which is read in place until the reply and is not freed here.
  const DebugDisplayEntry* e = debug_display_ring_find(static_cast<uint32_t>(frame));
  if (!e) {
    debug_server_reply_error(id, "frame not in display ring");
    return;
  }
  if (aux) {
    std::FILE* f = debug_server_fopen(path, "wb");
    if (!f) {
      debug_server_reply_error(id, "cannot open file");
      return;
    }
    // Written as 16-bit units in the machine's own byte order, with no header. A complete copy has
    // 1024 * 512 = 524288 words, or 1 MiB, and the reply carries the count that fwrite returned.
    const size_t words = std::fwrite(e->vram, 2, 1024 * 512, f);
    std::fclose(f);
    debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"frame\":%ld,\"path\":\"%s\",\"vram_words\":%u}", id, frame,
                              shown.c_str(), static_cast<unsigned>(words));
    return;
  }
  // Rebuilds the display settings saved with the frame, so that the old VRAM is decoded as it was
  // shown then, whatever mode the console is in now.
  PsxDisplayInfo d{};
  d.x = static_cast<int32_t>(e->info.x);
  d.y = static_cast<int32_t>(e->info.y);
  d.width = static_cast<int32_t>(e->info.width);
  d.height = static_cast<int32_t>(e->info.height);
  d.frame_lines = static_cast<int32_t>(e->info.frame_lines);
  d.y_offset = static_cast<int32_t>(e->info.y_offset);
  d.y_crop = static_cast<int32_t>(e->info.y_crop);
  d.centre_offset = static_cast<int32_t>(e->info.centring);
  d.depth24 = static_cast<int32_t>(e->info.is_24bit);
  d.area_width = d.width;
  d.area_height = d.height;
  const uint32_t w = std::min<uint32_t>(e->info.width, kPsxDisplayMaxWidth);
  const uint32_t h = std::min<uint32_t>(e->info.height, kPsxDisplayMaxLines);
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
      // Reads from the VRAM copy in the ring entry, where the live screenshot uses the current
      // display contents.
      psx_gpu_read_display_pixel_from(e->vram, &d, static_cast<int32_t>(x), static_cast<int32_t>(y), &p[0], &p[1],
                                      &p[2]);
    }
  if (const char* error = write_png(path, rgb.data(), w, h)) {
    debug_server_reply_error(id, error);
    return;
  }
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"frame\":%ld,\"path\":\"%s\",\"width\":%u,\"height\":%u,\"depth24\":%d}", id, frame,
      shown.c_str(), w, h, e->info.is_24bit ? 1 : 0);
}

void cmd_display_ring_get(int32_t id, const char* request) { display_ring_read(id, request, false); }
void cmd_display_ring_aux(int32_t id, const char* request) { display_ring_read(id, request, true); }

// The capacity is written as a literal in the reply text, so it has to be changed by hand if the
// ring's size changes.
void cmd_display_ring_stats(int32_t id, const char*) {
  gl_sync_for_read("display_ring");
  int valid = 0;
  uint32_t oldest = 0, newest = 0;
  debug_display_ring_range(&valid, &oldest, &newest);
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"capacity\":64,\"valid\":%d,\"oldest_frame\":%u,\"newest_frame\":%u}", id, valid,
      oldest, newest);
}

}  // namespace

// The handlers are local to this source file, so they are reached by the names registered here.
// The name "screenshot" picks between two handlers that can also be called directly.
void debug_cmd_shot_register(void) {
  debug_server_register("screenshot", cmd_screenshot);
  debug_server_register("wide_shot", cmd_wide_shot);
  debug_server_register("screenshot_file", cmd_screenshot_file);
  debug_server_register("screenshot_hires", cmd_screenshot_hires);
  debug_server_register("dump_buffer", cmd_dump_buffer);
  debug_server_register("host_osd_shot", cmd_host_osd_shot);
  debug_server_register("wide_full", cmd_wide_full);
  debug_server_register("screenshot_wide_hires", cmd_screenshot_wide_hires);
  debug_server_register("display_ring_get", cmd_display_ring_get);
  debug_server_register("display_ring_aux", cmd_display_ring_aux);
  debug_server_register("display_ring_stats", cmd_display_ring_stats);
}
