/*
 * Draws on-screen text and menu images over the picture, and holds the volume step and the text
 * state behind them. Callers set a status line or a timed toast; only the text is stored then, and
 * the pixels are made when the next draw asks for them. host_ui_present_overlays asks each source
 * for an image in turn, copies it into a streaming texture kept for that overlay and renders it,
 * later ones on top. It ends with the tick that ages the toast, so toast time counts in calls to
 * it as well as in clock time.
 */
#include "app/frame/host_overlays.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "app/ui/savestate_menu.h"
#include "app/ui/ui_draw.h"
#include "gl/gl_present.h"
#include "platform/clock.h"
#include "platform/sdl/sdl_host.h"
#include "spu/master_volume.h"
#include "state/netplay_interfaces.h"

namespace {

struct OverlayState {
  SDL_Renderer* renderer = nullptr;
  HostOverlayTexture rewind, menu, status, toast;
};
OverlayState g_overlays;

// A line of text on a dark, slightly transparent box with a 4-pixel margin.
struct OsdLine {
  // An empty string means the line is not shown.
  std::string text;
  std::vector<uint32_t> pixels;
  int width = 0, height = 0;
  // False while the pixels don't match the text; osd_set clears it and osd_line_image sets it
  // after redrawing.
  bool drawn = false;
};

struct Osd {
  OsdLine status, toast;
  // The toast goes only when this time has passed and toast_frames_left is 0. Quick frames can't
  // cut it short, and a stall can't use it up before it has been on screen.
  uint64_t toast_until_ns = 0;
  uint32_t toast_frames_left = 0;
};
Osd g_osd;

constexpr uint32_t kOsdBox = 0xC0101010u, kOsdText = 0xFFFFFFFFu, kOsdEdge = 0xFF606878u;
constexpr size_t kOsdMaxChars = 72;

const OsdLine* osd_line_image(OsdLine& line) {
  if (line.text.empty()) return nullptr;
  if (!line.drawn) {
    // Each character takes 8 pixels, plus the 4-pixel margin on both sides: 10 characters give 88,
    // and the 72-character limit gives 584.
    line.width = 8 * static_cast<int>(line.text.size()) + 8;
    line.height = 16;
    line.pixels.assign(static_cast<size_t>(line.width) * line.height, kOsdBox);
    const UiImage img{line.pixels.data(), line.width, line.height};
    ui_outline_rect(img, 0, 0, line.width, line.height, kOsdEdge);
    ui_draw_text(img, 4, 4, line.text.c_str(), kOsdText, 1);
    line.drawn = true;
  }
  return &line;
}

// The pixels handed out belong to the line and hold only until it is redrawn with new text. Each
// out pointer may be null.
int osd_give(OsdLine& line, const uint32_t** pixels, int* width, int* height) {
  const OsdLine* l = osd_line_image(line);
  if (pixels) *pixels = l ? l->pixels.data() : nullptr;
  if (width) *width = l ? l->width : 0;
  if (height) *height = l ? l->height : 0;
  return l ? 1 : 0;
}

void osd_set(OsdLine& line, const char* text) {
  std::string t = text ? text : "";
  // The cut comes before the comparison, so setting the same overlong text again still counts as
  // unchanged and costs no redraw.
  if (t.size() > kOsdMaxChars) t.resize(kOsdMaxChars);
  if (t == line.text) return;
  line.text = std::move(t);
  line.drawn = false;
}

// The rewind overlay delivers no image in this build (there is no rewind
// buffer); its source answers "nothing to draw".
int rewind_overlay_image(const uint32_t** pixels, int* w, int* h) {
  if (pixels) *pixels = nullptr;
  if (w) *w = 0;
  if (h) *h = 0;
  return 0;
}
float rewind_overlay_slide(void) { return 0.0f; }

}  // namespace

int host_ui_adjust_volume(int delta) {
  int v = host_ui_volume() + delta;
  // Clamps to 0..100: a volume of 95 raised by 10 gives 100.
  v = v < 0 ? 0 : v > 100 ? 100 : v;
  host_ui_set_volume(v);
  return v;
}

int host_ui_overlay_active(void) { return rewind_overlay_visible() || savestate_menu_is_open() ? 1 : 0; }

int host_ui_osd_image(const uint32_t** pixels, int* width, int* height) {
  return osd_give(g_osd.status, pixels, width, height);
}
int host_ui_osd_toast_image(const uint32_t** pixels, int* width, int* height) {
  return osd_give(g_osd.toast, pixels, width, height);
}

void host_ui_osd_tick(void) {
  if (g_osd.toast.text.empty()) return;
  if (g_osd.toast_frames_left > 0) --g_osd.toast_frames_left;
  if (g_osd.toast_frames_left == 0 && platform_clock_ns() >= g_osd.toast_until_ns) osd_set(g_osd.toast, nullptr);
}

void host_ui_osd_toast(const char* text, uint32_t ms) {
  osd_set(g_osd.toast, text);
  g_osd.toast_until_ns = platform_clock_ns() + static_cast<uint64_t>(ms) * 1000000u;
  // Milliseconds become frames at 60 per second, rounded up: 1500 ms gives 90, and 10 ms still
  // gives 1.
  g_osd.toast_frames_left = static_cast<uint32_t>((static_cast<uint64_t>(ms) * 60 + 999) / 1000);
}

void host_ui_osd_status(const char* text) { osd_set(g_osd.status, text); }

void host_ui_osd_install(void) {
  // Static, because its address is handed over and must stay valid after this function returns.
  static const OsdDisplay kDisplay{host_ui_osd_toast, host_ui_osd_status};
  rewind_osd_set_display(&kDisplay);
}

void host_ui_osd_reset(void) { g_osd = Osd{}; }

void host_ui_overlay_target(SDL_Renderer* renderer, int* width, int* height) {
  int w = 0, h = 0;
  // The logical size is preferred, as overlays are placed in those coordinates; the output size is
  // the fallback, then 640x480 for a dimension that is not positive.
  if (!sdl_host_logical_size(renderer, &w, &h)) sdl_host_output_size(renderer, &w, &h);
  *width = w > 0 ? w : 640;
  *height = h > 0 ? h : 480;
}

int host_ui_rewind_strip_height(int output_h, int image_h) {
  // Scales the strip from a 480-line reference: a 60-line image on 960 lines becomes 120. Below
  // 3840 the result would be under 8 lines, so the image keeps its own height.
  return static_cast<int64_t>(output_h) * image_h < 3840 ? image_h : output_h * image_h / 480;
}

namespace {

// `sharp`: the image is drawn at a whole multiple of its size (the text
// lines), so it is sampled nearest, whatever the window's smoothing.
void blit_overlay_rect(SDL_Renderer* renderer, HostOverlayTexture* set, const uint32_t* argb, int width, int height,
                       const int rect[4], bool sharp = false) {
  if (!renderer || !set || !argb || width <= 0 || height <= 0) return;
  if (!set->texture || set->width != width || set->height != height || g_overlays.renderer != renderer) {
    sdl_host_destroy_texture(set->texture);
    set->texture = sdl_host_create_streaming_texture(renderer, width, height);
    set->width = width;
    set->height = height;
    g_overlays.renderer = renderer;
    if (!set->texture) return;
    // Without blending, the alpha in the pixels, such as the text box's 0xC0, would have no
    // effect.
    sdl_host_set_texture_blended(set->texture, true);
    if (sharp) sdl_host_set_texture_linear(set->texture, false);
  }
  void* dst = nullptr;
  int pitch = 0;
  if (!sdl_host_lock_texture(set->texture, &dst, &pitch)) return;
  for (int y = 0; y < height; ++y) {
    // Copied row by row, since the texture's pitch may be larger than width * 4 bytes.
    std::memcpy(static_cast<uint8_t*>(dst) + static_cast<size_t>(y) * pitch, argb + static_cast<size_t>(y) * width,
                static_cast<size_t>(width) * 4);
  }
  sdl_host_unlock_texture(set->texture);
  sdl_host_render_texture(renderer, set->texture, nullptr, rect);
}

}  // namespace

void host_ui_blit_overlay(SDL_Renderer* renderer, HostOverlayTexture* set, const uint32_t* argb, int width,
                          int height, int dst_y, int dst_w, int dst_h) {
  const int rect[4] = {0, dst_y, dst_w > 0 ? dst_w : width, dst_h > 0 ? dst_h : height};
  blit_overlay_rect(renderer, set, argb, width, height, rect);
}

void host_ui_present_overlays(SDL_Renderer* renderer) {
  if (!renderer) return;
  g_overlays.renderer = renderer;
  int W = 640, H = 480;
  host_ui_overlay_target(renderer, &W, &H);
  const uint32_t* px = nullptr;
  int w = 0, h = 0;
  if (rewind_overlay_image(&px, &w, &h) && px) {
    const int drawn = host_ui_rewind_strip_height(H, h);
    // The slide moves the strip up from the bottom edge: 0 leaves it just below the picture, 1
    // shows all of it. With H 480, drawn 60 and slide 0.5, y is 450.
    const int y = H - static_cast<int>(std::floor(rewind_overlay_slide() * drawn + 0.5));
    host_ui_blit_overlay(renderer, &g_overlays.rewind, px, w, h, y, W, drawn);
  }
  if (host_ui_osd_image(&px, &w, &h) && px) {
    const OverlayPlace o = present_osd_place(W, H, w, h);
    const int rect[4] = {o.x, o.y, o.w, o.h};
    blit_overlay_rect(renderer, &g_overlays.status, px, w, h, rect, true);
  }
  if (host_ui_osd_toast_image(&px, &w, &h) && px) {
    const OverlayPlace o = present_toast_place(W, H, w, h);
    const int rect[4] = {o.x, o.y, o.w, o.h};
    blit_overlay_rect(renderer, &g_overlays.toast, px, w, h, rect, true);
  }
  // Drawn last and stretched over the whole target, so the menu lies above the text lines.
  if (savestate_menu_render(&px, &w, &h) && px) host_ui_blit_overlay(renderer, &g_overlays.menu, px, w, h, 0, W, H);
  host_ui_osd_tick();
}
