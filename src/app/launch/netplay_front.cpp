/*
 * Supplies the netplay session with what it needs from the host: event pumping, pad samples, a
 * repeat of the last picture and shutdown, handed over as a table of hooks. It also picks how an
 * online match is drawn. One file-wide state holds the split-screen settings, stored by set_split
 * and read by the viewport code, and the raster flags, set by netplay_arrange_gpu and read by
 * netplay_dual_raster_active. The split settings must therefore be stored before the viewport is
 * applied.
 */
#include "app/launch/netplay_front.h"

#include <cmath>
#include <cstdio>

#include "app/frame/host_overlays.h"
#include "app/frame/present.h"
#include "app/frame/runtime_settings.h"
#include "app/input/controllers.h"
#include "app/input/pad_sampling.h"
#include "app/launch/launch_settings.h"
#include "app/launch/shutdown.h"
#include "app/launch/window.h"
#include "core/cpu_run.h"
#include "gl/display_services.h"
#include "gl/gl_present.h"
#include "gl/gl_renderer.h"
#include "gl/gl_settings.h"
#include "gpu/sw_raster.h"
#include "gte/widescreen.h"
#include "mods/mod_input.h"
#include "platform/sdl/sdl_host.h"
#include "platform/sdl/sdl_pad.h"
#include "state/netplay_interfaces.h"
#include "state/netplay_session.h"

namespace {

constexpr int32_t kKeyEscape = 27;

// The split fields come from the launch settings and outlast a match; the two raster flags belong
// to one online arrangement and are cleared separately.
struct Front {
  bool vertical_split = false;
  int32_t split_aspect = 0;  // 1 16:9, 2 21:9, 3 adaptive, 4 fixed
  bool dual_raster = false;
  bool sw_fallback = false;
};
Front g_front;

// Drains the whole event queue and returns the requests as bits. With drop_quit set, close and
// Escape are consumed and lost, not kept for the next call, while controller changes are still
// handled.
uint32_t pump_events(int drop_quit) {
  uint32_t ev = 0;
  HostEvent e;
  while (sdl_host_poll_event(&e)) {
    switch (e.type) {
      case HostEventType::kQuit:
      case HostEventType::kWindowClose:
        if (!drop_quit) ev |= kNetplayEventWindowClose;
        break;
      case HostEventType::kKeyDown:
        if (!drop_quit && e.keycode == kKeyEscape) ev |= kNetplayEventEscape;
        break;
      case HostEventType::kControllerAdded:
      case HostEventType::kControllerRemoved: input_open_controllers(); break;
      default: break;
    }
  }
  return ev;
}

int guest_stopping() { return psx_cpu_stop_requested() ? 1 : 0; }

// The last image again: OpenGL shows the held picture as movie content (no
// blending or render pass over it); the software road redraws its last
// frame with the saved rectangles and the overlays.
void present_last() {
  if (gl_ready()) {
    gl_set_fmv_mode(1);
    if (present_hold_last()) return;
    // Nothing held yet (no present so far): the display as it stands.
    invalidate_present();
    host_frame_present();
    return;
  }
  SDL_Renderer* r = display_sdl_renderer();
  SDL_Texture* t = display_present_texture();
  int src[4], dst[4];
  // Without a renderer, a texture or saved rectangles nothing is drawn or presented.
  if (!r || !t || !host_frame_last_rects(src, dst)) return;
  sdl_host_clear(r, 0, 0, 0, 255);
  sdl_host_render_texture(r, t, src, dst);
  host_ui_present_overlays(r);
  sdl_host_present(r);
}

void shutdown_services() { app_shutdown_services(); }

}  // namespace

void netplay_front_set_split(const LaunchSettings& s) {
  g_front.vertical_split = s.vertical_split;
  g_front.split_aspect = s.split_aspect;
}

// The split settings are stored here as well, so a separate set_split call is needed only when the
// viewport is applied earlier.
void netplay_front_install(const LaunchSettings& s) {
  netplay_front_set_split(s);
  NetplayHostHooks hooks{};
  hooks.pump_events = pump_events;
  hooks.update_gamepads = sdl_pad_update;
  hooks.guest_stopping = guest_stopping;
  hooks.present_last = present_last;
  hooks.sample_local_pad = netplay_sample_local_pad;
  hooks.shutdown_services = shutdown_services;
  netplay_set_host_hooks(&hooks);
}

int netplay_sample_local_pad(int seat, PadReport* out) {
  if (!out) return 0;
  // On failure the neutral report replaces anything the sampler may have written to out.
  if (input_sample_port(seat, out, false, false)) return 1;
  *out = PadReport{0xFFFF, {0x80, 0x80, 0x80, 0x80}, 0, 0};
  return 0;
}

void netplay_apply_local_viewport(int enable) {
  int seat = netplay_local_seat();
  // A negative seat is treated as seat 0.
  if (seat < 0) seat = 0;
  // Turning the viewport off does not restore the display aspect; a caller that needs the earlier
  // one must set it again.
  if (!enable || !g_front.vertical_split || g_front.split_aspect == 0) {
    ws_set_local_viewport(0, seat);
    return;
  }
  ws_set_local_viewport(1, seat);
  FrontendSettings& fs = app_frontend_settings();
  switch (g_front.split_aspect) {
    case 1: app_mod_set_display_aspect(16, 9, 0); break;
    case 2: app_mod_set_display_aspect(21, 9, 0); break;
    case 4:
      // Fixed keeps 21:9 only when the current setting is exactly 21 and 9; anything else, 4:3
      // included, becomes 16:9.
      if (fs.aspect_a == 21 && fs.aspect_b == 9)
        app_mod_set_display_aspect(21, 9, 0);
      else
        app_mod_set_display_aspect(16, 9, 0);
      break;
    case 3:
      // Adaptive from 16:9, between 4:3 and 21:9.
      fs.aspect_a = 16;
      fs.aspect_b = 9;
      app_mod_set_display_aspect(21, 9, 1);
      break;
    default: break;
  }
}

// gl_ready is asked on each call, so the answer drops to 0 if OpenGL goes away after the
// arrangement was made.
int netplay_dual_raster_active(void) { return g_front.dual_raster && gl_ready() && !g_front.sw_fallback ? 1 : 0; }

// Can be called repeatedly: an existing renderer is kept, and only the texture and the staging
// pixels are ensured again.
int netplay_sw_present_prepare(void) {
  SDL_Window* window = app_window();
  if (!window) return -1;
  const int scale = 1;
  if (!display_sdl_renderer()) {
    sdl_host_set_hint("SDL_RENDER_DRIVER", "opengl");
    // Vsync needs both the user's setting and a positive matched interval.
    const bool vsync = app_frontend_settings().vsync_mode != 0 && display_vsync_matched_interval() > 0;
    if (!display_create_sdl_renderer(window, vsync ? 1 : 0)) {
      std::fprintf(stderr, "tarnwheel: netplay SW present: SDL_CreateRenderer failed: %s\n", sdl_host_error());
      return -1;
    }
    const FrontendSettings& fs = app_frontend_settings();
    // Height is fixed at 480 and width follows the aspect: 16:9 gives 853.33, rounded to 853, and
    // 4:3 gives 640. A zero aspect_b avoids the division and ends at 640. This runs only when the
    // renderer is created, so a later aspect change does not alter the logical size here.
    int w = fs.aspect_b ? static_cast<int>(std::lround(480.0 * scale * fs.aspect_a / fs.aspect_b)) : 0;
    if (w <= 0) w = 640;
    sdl_host_set_logical_size(display_sdl_renderer(), w, 480 * scale);
  }
  if (display_ensure_present_texture(640 * scale, 480 * scale) != 0) {
    std::fprintf(stderr, "tarnwheel: netplay SW present: SDL_CreateTexture failed: %s\n", sdl_host_error());
    return -1;
  }
  if (!display_reserve_present_pixels(static_cast<size_t>(4 * 4) * 368640)) {
    std::fprintf(stderr, "tarnwheel: netplay SW present: staging alloc failed\n");
    return -1;
  }
  return 0;
}

// Leaves the split-screen settings alone.
void netplay_front_clear_modes(void) {
  g_front.dual_raster = false;
  g_front.sw_fallback = false;
}

// The software rasteriser becomes the authority on both paths, before the choice of presenter.
// With OpenGL available no SDL renderer is prepared.
void netplay_arrange_gpu(int gl_available, int internal_scale) {
  sw_raster_set_authoritative(1);
  g_front.dual_raster = false;
  g_front.sw_fallback = false;
  if (gl_available) {
    // Clamped to 1 to 32, so 0 reads as 1 and 40 as 32. The result feeds only the log line; the
    // scale is not applied here.
    int s = internal_scale < 1 ? 1 : internal_scale > 32 ? 32 : internal_scale;
    g_front.dual_raster = true;
    std::printf("tarnwheel: netplay dual-raster (SW@1x CPU-auth + OpenGL@%dx present; no FBO readback)\n", s);
    std::fflush(stdout);
    return;
  }
  if (netplay_sw_present_prepare() == 0) {
    std::printf("tarnwheel: netplay software GPU (CPU-authoritative VRAM; sim scale 1)\n");
  } else {
    // A failed software present does not stop the match setup; it is only recorded and logged.
    g_front.sw_fallback = true;
    std::printf(
        "tarnwheel: netplay SW GPU forced but present path failed (expect black/empty window \xE2\x80\x94 will "
        "retry)\n");
  }
  std::fflush(stdout);
}
