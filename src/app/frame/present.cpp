/*
 * Puts the emulated display on the screen once per host frame, through OpenGL when it is ready and
 * through an SDL renderer otherwise. host_frame_present reads the display state, sends an empty or
 * disabled display to show_blank, and hands OpenGL the display area directly where it can.
 * Otherwise it builds the picture in a CPU buffer, crops it for a netplay seat, and passes it to
 * OpenGL or, after the optional smoothing or blending, to sdl_present. What one frame leaves for
 * the next, such as held pictures, movie blanking and a running shot burst, lives in g_present and
 * g_burst, which host_frame_present_reset replaces whole.
 */
#include "app/frame/present.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/frame/accessors.h"
#include "app/frame/host_overlays.h"
#include "app/frame/runtime_settings.h"
#include "app/launch/launch.h"
#include "app/launch/launch_settings.h"
#include "app/launch/window.h"
#include "app/ui/savestate_menu.h"
#include "bus/mdec.h"
#include "cdrom/cdrom.h"
#include "core/host_frame.h"
#include "diag/diag.h"
#include "diag/timing_ring.h"
#include "gl/display_services.h"
#include "gl/gl_present.h"
#include "gl/gl_settings.h"
#include "gpu/display.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "gte/widescreen.h"
#include "platform/clock.h"
#include "platform/sdl/sdl_host.h"
#include "state/netplay_interfaces.h"

namespace {

// An int that starts at -1 has not been read or applied yet; its first use fills it in.
struct PresentState {
  bool last_blank = false;
  // Lets one more blank frame be drawn although the previous one was blank too; the next present
  // of either kind clears it.
  bool represent = false;
  int scale_mode = -1;  // texture filtering last applied
  int slow_presents = 0;
  bool vsync_off = false;
  int src[4] = {}, dst[4] = {};
  bool rects_valid = false;
  // 60 FPS smoothing.
  int smooth_env = -1;
  // The last distinct picture as the game drew it, never the averaged one that was shown.
  std::vector<uint32_t> held;
  int held_w = 0, held_h = 0;
  uint64_t held_hash = 0;
  // prev_repeat is set while the latest picture repeated the held one, which is what tells a game
  // drawing at half rate from one that moves every frame.
  bool holding = false, prev_repeat = false, smooth_announced = false;
  // Frame blending.
  int blend_env = -1;
  std::vector<uint32_t> blend;
  size_t blend_count = 0;
  // Movie blanking.
  int blank_count = 0;
  bool blank_armed = false, prev_recent = false;
  std::vector<uint32_t> pad_row;
  std::vector<int> scanline_rects;
  std::vector<uint8_t> shot_rgb;
  // Netplay present gaps (PSX_NETPLAY_TIMING): ms since the previous present.
  int timing_env = -1;
  std::vector<uint32_t> gaps;
  // Zero means that no present has been timed yet, so the first one yields no gap.
  uint64_t last_present_ms = 0;
};
PresentState g_present;

bool env_first_is_1(const char* name) {
  const char* v = std::getenv(name);
  return v && v[0] == '1';
}

bool env_first_set(const char* name) {
  const char* v = std::getenv(name);
  return v && v[0];
}

bool smooth_enabled() {
  if (g_present.smooth_env < 0) g_present.smooth_env = env_first_is_1("PSX_SMOOTH_60FPS") ? 1 : 0;
  return g_present.smooth_env == 1;
}

bool blend_enabled() {
  if (g_present.blend_env < 0) g_present.blend_env = env_first_is_1("PSX_FRAME_BLEND") ? 1 : 0;
  return g_present.blend_env == 1;
}

// Halving before adding keeps each channel within its byte, and the mask drops the bit shifted in
// from the neighbouring channel. The low bits are lost: 255 with 255 gives 127 + 127 = 254. Alpha
// is forced opaque.
uint32_t avg(uint32_t a, uint32_t b) { return 0xFF000000u | (((a >> 1) & 0x7F7F7F) + ((b >> 1) & 0x7F7F7F)); }

void frame_blend(uint32_t* px, size_t n) {
  // The limit is 327680 pixels: 640 x 512 is still blended. A larger picture passes unchanged and
  // leaves the stored one as it was.
  if (n > 0x50000) return;
  if (g_present.blend_count == n && g_present.blend.size() >= n) {
    for (size_t i = 0; i < n; ++i) {
      const uint32_t cur = px[i];
      px[i] = avg(cur, g_present.blend[i]);
      // The unblended pixel is stored, so each shown picture mixes exactly two frames and leaves
      // no longer trail.
      g_present.blend[i] = cur;
    }
  } else {
    // With no stored picture of this pixel count there is nothing to mix, so this frame is shown
    // as it is and only remembered.
    g_present.blend.assign(px, px + n);
  }
  g_present.blend_count = n;
}

// Takes the staged shot request, if any, reading the w x h picture as RGB24
// rows (top-down) through read.
template <typename Read>
void take_shot(int w, int h, Read read) {
  char name[512];
  // Once a request is taken, the path below must end in app_present_shot_done, also for an empty
  // size or a failed read, which report false.
  if (!app_present_shot_take(name, sizeof name)) return;
  bool wrote = false;
  if (w > 0 && h > 0) {
    g_present.shot_rgb.resize(static_cast<size_t>(w) * h * 3);
    if (read(g_present.shot_rgb.data())) wrote = app_present_shot_write(name, g_present.shot_rgb.data(), w, h);
  }
  app_present_shot_done(wrote);
}

void take_present_shot(SDL_Renderer* r) {
  int w = 0, h = 0;
  // An unknown output size becomes 0 x 0, so a pending request is still taken and answered as
  // failed.
  if (!sdl_host_output_size(r, &w, &h)) w = h = 0;
  take_shot(w, h, [&](uint8_t* rgb) { return sdl_host_read_pixels_rgb24(r, w, h, rgb); });
}

// Shot bursts (PSX_PRESENT_SHOT_BURST, read once, 0..240): one staged
// request holds the next n presents and writes them as
// "<name>_<index>_r_f<frame>.png"; a change of drawable size ends the burst
// early and reports failure.
struct ShotBurst {
  int length = -1;
  int generated_only = -1;  // PSX_PRESENT_SHOT_GENERATED, read once
  bool running = false;
  std::string base;
  int w = 0, h = 0;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<uint64_t> numbers;
};
ShotBurst g_burst;

int burst_length() {
  if (g_burst.length < 0) {
    const char* v = std::getenv("PSX_PRESENT_SHOT_BURST");
    const int n = v ? std::atoi(v) : 0;
    g_burst.length = n < 0 ? 0 : n > 240 ? 240 : n;
  }
  return g_burst.length;
}

void burst_write(bool complete) {
  bool ok = complete;
  for (size_t i = 0; i < g_burst.frames.size(); ++i) {
    char name[600];
    std::snprintf(name, sizeof name, "%s_%02zu_r_f%llu.png", g_burst.base.c_str(), i,
                  static_cast<unsigned long long>(g_burst.numbers[i]));
    // The write stands before "&& ok" so that a failed file does not stop the later ones. A burst
    // that ended early also writes the frames it holds, but reports failure.
    ok = app_present_shot_write(name, g_burst.frames[i].data(), g_burst.w, g_burst.h) && ok;
  }
  g_burst.frames.clear();
  g_burst.numbers.clear();
  g_burst.running = false;
  app_present_shot_done(ok);
}

void take_gl_shot(int w, int h) {
  // Shots only of generated frames: this presenter shows none, so the
  // request waits.
  if (g_burst.generated_only < 0) {
    const char* v = std::getenv("PSX_PRESENT_SHOT_GENERATED");
    g_burst.generated_only = v && v[0] != '0' ? 1 : 0;
  }
  if (g_burst.generated_only == 1) return;
  const int n = burst_length();
  if (n == 0) {
    take_shot(w, h, [&](uint8_t* rgb) { return gl_read_drawable_rgb(rgb, w, h); });
    return;
  }
  // The request is taken on the first frame only, and that same call goes on to store the frame as
  // index 00. The request is answered when burst_write runs.
  if (!g_burst.running) {
    char name[512];
    if (!app_present_shot_take(name, sizeof name)) return;
    g_burst.running = true;
    g_burst.base = name;
    g_burst.w = w;
    g_burst.h = h;
  } else if (w != g_burst.w || h != g_burst.h) {
    // The frames already held have the old size, so they are written with it and the current frame
    // is left out.
    burst_write(false);
    return;
  }
  // A negative size counts as zero. The empty buffer that results ends the burst as failed below.
  std::vector<uint8_t> rgb(static_cast<size_t>(w > 0 ? w : 0) * (h > 0 ? h : 0) * 3);
  if (rgb.empty() || !gl_read_drawable_rgb(rgb.data(), w, h)) {
    burst_write(false);
    return;
  }
  g_burst.frames.push_back(std::move(rgb));
  g_burst.numbers.push_back(host_frame_number);
  if (static_cast<int>(g_burst.frames.size()) >= n) burst_write(true);
}

// The OpenGL presenter's finish calls this before every swap: the host
// overlays over the picture (OSD, notification, the save-state menu over the
// whole drawable), the OSD step, then the staged shot.
void gl_present_finish_host(int w, int h) {
  const uint32_t* px = nullptr;
  int iw = 0, ih = 0;
  if (host_ui_osd_image(&px, &iw, &ih) && px) {
    const OverlayPlace o = present_osd_place(w, h, iw, ih);
    present_draw_overlay_image(px, iw, ih, o.w, o.h, o.x, o.y, w, h);
  }
  if (host_ui_osd_toast_image(&px, &iw, &ih) && px) {
    const OverlayPlace o = present_toast_place(w, h, iw, ih);
    present_draw_overlay_image(px, iw, ih, o.w, o.h, o.x, o.y, w, h);
  }
  if (savestate_menu_render(&px, &iw, &ih) && px) present_draw_overlay_image(px, iw, ih, w, h, 0, 0, w, h);
  // The step follows the drawing, so this frame counts for the notice it has just shown.
  host_ui_osd_tick();
  // Read last, so that the picture on file includes the overlays.
  take_gl_shot(w, h);
}

bool show_blank(const PsxDisplayInfo& info) {
  // Dropping the held picture keeps smoothing from mixing the next picture with one from before
  // the blank.
  g_present.held.clear();
  g_present.holding = false;
  present_ring_record(0, info.width, info.height, info.width);
  // Of a run of blank frames only the first is drawn; the others return as handled without a
  // present, unless a new one was requested.
  if (g_present.last_blank && !g_present.represent) return true;
  g_present.last_blank = true;
  g_present.represent = false;
  if (gl_ready()) {
    // Also set here because host_frame_present reaches its own call only after the blank check.
    present_set_shot_hook(gl_present_finish_host);
    present_blank();
    return true;
  }
  SDL_Renderer* r = display_sdl_renderer();
  if (!r) return true;
  sdl_host_clear(r, 0, 0, 0, 255);
  host_ui_present_overlays(r);
  take_present_shot(r);
  sdl_host_present(r);
  return true;
}

// Scanlines on the software road: the lower half of each native line,
// where the window shows it at least two pixels high, darkened by the
// strength (a 24-bit movie picture is left alone, as on the OpenGL road).
void sdl_scanlines(SDL_Renderer* r, const PresentPlacement& p, int lines, bool depth24) {
  float strength = 0.0f;
  if (depth24 || !app_scanlines(&strength) || strength <= 0.0f || lines <= 0 || p.h < 2 * lines) return;
  std::vector<int>& rects = g_present.scanline_rects;
  rects.resize(static_cast<size_t>(lines) * 4);
  for (int i = 0; i < lines; ++i) {
    const int y0 = p.y + static_cast<int>(static_cast<int64_t>(i) * p.h / lines);
    const int y1 = p.y + static_cast<int>(static_cast<int64_t>(i + 1) * p.h / lines);
    const int mid = (y0 + y1 + 1) / 2;
    int* q = &rects[static_cast<size_t>(i) * 4];
    q[0] = p.x;
    q[1] = mid;
    q[2] = p.w;
    q[3] = y1 - mid;
  }
  // The strength becomes the alpha of black: 0.5 gives 128.
  sdl_host_fill_rects(r, rects.data(), lines, 0, 0, 0, static_cast<uint8_t>(std::lround(strength * 255.0f)));
}

bool sdl_present(const PsxDisplayInfo& info, uint32_t* px, int w, int h, int lines, bool box43, bool depth24) {
  SDL_Renderer* r = display_sdl_renderer();
  if (!r) return false;
  if (display_ensure_present_texture(w > 1 ? w : 1, h > 1 ? h : 1) != 0) return false;
  SDL_Texture* t = display_present_texture();
  sdl_host_update_texture(t, 0, 0, w, h, px, 4 * w);
  // The software frame is already in memory: its thumbnail is taken here.
  if (w > 0 && h > 0 && present_image_ring_ensure())
    present_image_ring_push_scaled(static_cast<int>(host_frame_number), px, w, h, w);
  trace_gpu_timeline(6, 3, static_cast<uint32_t>(info.y) << 16 | static_cast<uint32_t>(info.x));
  const int s = app_scale_pinned() ? 1 : app_present_scale();
  int tw = 0, th = 0;
  display_present_texture_size(&tw, &th);
  // The texture can be taller than the picture. One opaque black row right below it keeps a
  // filtered bottom edge from picking up rows left by an earlier, taller picture.
  if (h > 0 && h < 576 * s && h < th) {
    if (g_present.pad_row.size() < static_cast<size_t>(w)) g_present.pad_row.assign(static_cast<size_t>(w), 0xFF000000u);
    sdl_host_update_texture(t, 0, h, w, 1, g_present.pad_row.data(), 4 * w);
  }
  const FrontendSettings& fs = app_frontend_settings();
  int ow = 0, oh = 0;
  const bool have_output = sdl_host_output_size(r, &ow, &oh) && ow > 0 && oh > 0;
  // With a known output size the placement is in output pixels, so SDL's own logical scaling must
  // be off. Without one, host_frame_place answers in logical units instead.
  if (have_output) sdl_host_set_logical_size(r, 0, 0);
  const PresentPlacement p = host_frame_place(box43, lines, s, static_cast<int>(fs.logical_width),
                                              have_output ? ow : 0, have_output ? oh : 0, fs.aspect_a, fs.aspect_b,
                                              env_first_is_1("PS1_VORLUNE_FILL_SCREEN"));
  // A movie picture stays unfiltered even when linear filtering is on.
  const int mode = app_linear_filtering() && !depth24 ? 1 : 0;
  if (mode != g_present.scale_mode) {
    sdl_host_set_texture_linear(t, mode == 1);
    g_present.scale_mode = mode;
  }
  sdl_host_clear(r, 0, 0, 0, 255);
  const int src[4] = {0, 0, w, h};
  const int dst[4] = {p.x, p.y, p.w, p.h};
  sdl_host_render_texture(r, t, src, dst);
  sdl_scanlines(r, p, lines, depth24);
  host_ui_present_overlays(r);
  // Must come before the present, after which SDL no longer guarantees the contents of the back
  // buffer.
  take_present_shot(r);
  std::memcpy(g_present.src, src, sizeof src);
  std::memcpy(g_present.dst, dst, sizeof dst);
  g_present.rects_valid = true;
  trace_latency_stamp(2);
  // Only the present call itself is timed, so slow drawing is not mistaken for stalling vsync.
  const uint64_t before = platform_clock_ns();
  sdl_host_present(r);
  const uint64_t took = platform_clock_ns() - before;
  trace_latency_stamp(3);
  host_frame_note_present_gap();
  ws_take_hud_class_counts();  // the frame's HUD classification closes, as on the OpenGL road
  // Presents longer than 250 ms are counted in total, not in a row. From the third on, each tries
  // to turn vsync off until one attempt succeeds.
  if (!g_present.vsync_off && took > 250000000ull && ++g_present.slow_presents >= 3) {
    g_present.vsync_off = sdl_host_renderer_set_vsync(r, false);
    // Stalling vsync never paces to the panel again.
    if (g_present.vsync_off) display_pacing_flags().vsync_given_up = true;
  }
  return true;
}

}  // namespace

// Finds where the picture goes, in logical units when the output size is unknown and in output
// pixels otherwise. With box43 the picture gets a 4:3 box whatever aspect was passed.
PresentPlacement host_frame_place(bool box43, int lines, int s, int logical_w, int out_w, int out_h, uint32_t a,
                                  uint32_t b, bool fill) {
  PresentPlacement p{};
  const int lh = 480 * s;
  const int lw = box43 ? 640 * s : logical_w;
  if (out_w <= 0 || out_h <= 0) {
    // Logical units: the box is centred in the logical width the adaptive
    // aspect keeps.
    p.w = lw;
    p.h = lh;
    p.x = (logical_w - lw) / 2;
    p.y = 0;
    // A short picture keeps its line height and is centred in the box: 200 lines at s = 1 give a
    // height of 480 * 200 / 240 = 400 and y = 40.
    if (box43 && lines >= 1 && lines <= 239) {
      p.h = lh * lines / 240 > 1 ? lh * lines / 240 : 1;
      p.y = (lh - p.h) / 2;
    }
    return p;
  }
  if (box43) {
    a = 4;
    b = 3;
  }
  int oa = static_cast<int>(a), ob = static_cast<int>(b);
  // An override also replaces the 4:3 set just above for a boxed picture.
  if (present_output_aspect_override(&oa, &ob)) {
    a = static_cast<uint32_t>(oa);
    b = static_cast<uint32_t>(ob);
  }
  // A zero aspect term fills the output, which also keeps the divisions below from dividing by
  // zero.
  if (fill || a == 0 || b == 0) return PresentPlacement{0, 0, out_w, out_h};
  int w = out_w;
  // The full width is tried first, then the full height. For 4:3 on 1920 x 1080 the height would
  // be 1440, which is too much, so the width becomes 1080 * 4 / 3 = 1440 and x = 240.
  int h = static_cast<int>(static_cast<int64_t>(out_w) * b / a);
  if (h > out_h) {
    w = static_cast<int>(static_cast<int64_t>(out_h) * a / b);
    h = out_h;
  }
  p = PresentPlacement{(out_w - w) / 2, (out_h - h) / 2, w, h};
  // In output pixels only pictures below 192 lines are shortened; taller ones fill the box. In a
  // box 1080 high, 160 lines become 720 pixels, moved down by 180.
  if (box43 && lines >= 1 && lines <= 191) {
    const int ih = h * lines / 240 > 1 ? h * lines / 240 : 1;
    p.y += (h - ih) / 2;
    p.h = ih;
  }
  return p;
}

bool host_frame_last_rects(int src[4], int dst[4]) {
  // Until the SDL road has presented a picture since the last reset, both arrays are left
  // untouched.
  if (!g_present.rects_valid) return false;
  std::memcpy(src, g_present.src, sizeof g_present.src);
  std::memcpy(dst, g_present.dst, sizeof g_present.dst);
  return true;
}

void host_frame_request_represent(void) { g_present.represent = true; }

void host_frame_after_selfcheck_restore(void) {
  g_present.represent = true;
  g_present.blank_count = 0;
  // A restore in the middle of a movie starts the blank tracking afresh.
  if (psx_gpu_display_is_24bit() &&
      (psx_mdec_active_within(8) || psx_cdrom_streaming() || psx_cdrom_xa_stream_active())) {
    // Armed and with no recent decoding noted, the next call of host_frame_fmv_blank_track can
    // start a blanking at once if the movie is decoding.
    g_present.blank_armed = true;
    g_present.prev_recent = false;
  }
}

void host_frame_present_reset(int smooth_60fps, int frame_blend) {
  g_present = PresentState{};
  g_burst = ShotBurst{};  // its switches are read again at the next present
  // A negative argument leaves the switch to its environment variable at the next use; 1 turns it
  // on and other values turn it off.
  g_present.smooth_env = smooth_60fps;
  g_present.blend_env = frame_blend;
}

// Decides when a starting movie is hidden: it sets blank_count, and host_frame_convert_display24
// spends it, one black picture per conversion.
void host_frame_fmv_blank_track(int depth24) {
  if (!depth24) {
    g_present.blank_count = 0;
    // Leaving the 24-bit display arms the blanking again, so the next movie gets its own.
    g_present.blank_armed = true;
    g_present.prev_recent = false;
    return;
  }
  const bool recent = psx_mdec_active_within(3) != 0;
  const bool quiet = psx_mdec_active_within(30) == 0;
  if (quiet) g_present.blank_armed = true;
  // Only the step from idle to decoding fires. A movie that decodes steadily therefore loses two
  // pictures once, and a short stall does not blank it again unless the decoder was quiet long
  // enough to re-arm.
  if (recent && (g_present.blank_armed || quiet) && !g_present.prev_recent) {
    g_present.blank_count = 2;
    g_present.blank_armed = false;
  }
  g_present.prev_recent = recent;
}

// Fills in motion for a game that draws every other frame. For the pictures A A B B, the first A
// is stored, the second marks a repeat, the first B is shown as the average of A and B, and the
// second B is shown as it is.
void host_frame_smooth_60fps(uint32_t* px, int width, int height, bool eligible) {
  PresentState& s = g_present;
  const size_t n = static_cast<size_t>(width > 0 ? width : 0) * static_cast<size_t>(height > 0 ? height : 0);
  if (!smooth_enabled() || !eligible || !px || n == 0) {
    s.held.clear();
    s.holding = false;
    return;
  }
  // Hash and comparison look at roughly 4096 pixels or more, spread over the picture: 320 x 240
  // gives a stride of 18 and 4267 samples. Below 8192 pixels each one is read.
  const size_t stride = (n >> 12) > 1 ? (n >> 12) : 1;
  uint64_t hash = 0x14650fb0739d0383ull;
  for (size_t i = 0; i < n; i += stride) hash = (hash ^ px[i]) * 0x100000001b3ull;
  hash = (hash ^ n) * 0x100000001b3ull;
  if (!s.holding || s.held_w != width || s.held_h != height) {
    s.held.assign(px, px + n);
    s.held_w = width;
    s.held_h = height;
    s.held_hash = hash;
    s.holding = true;
    s.prev_repeat = false;
    return;
  }
  // The hash covers samples only, so equality is confirmed on the whole picture; a differing hash
  // skips that cost.
  if (hash == s.held_hash && std::memcmp(px, s.held.data(), n * 4) == 0) {
    s.prev_repeat = true;
    return;
  }
  // A change with no repeat before it means the game already moves every frame, so the picture is
  // only stored.
  if (!s.prev_repeat) {
    s.held.assign(px, px + n);
    s.held_hash = hash;
    return;
  }
  uint64_t sum = 0, samples = 0, changed = 0;
  for (size_t i = 0; i < n; i += stride) {
    const uint32_t a = px[i], b = s.held[i];
    int t = 0;
    // Adds up the differences of the three colour channels, from 0 for equal pixels to 765 for
    // black against white.
    for (int k = 0; k < 3; ++k) t += std::abs(int((a >> (8 * k)) & 0xFF) - int((b >> (8 * k)) & 0xFF));
    sum += static_cast<uint64_t>(t);
    ++samples;
    if (t > 320) ++changed;
  }
  s.prev_repeat = false;
  // Both tests must hold for a scene cut: over three quarters of the samples changed by more than
  // 320, and the mean change is above 360. Averaging across a cut would show a ghost of the old
  // scene, so the new picture is shown plain.
  if (4 * changed > 3 * samples && sum > 360 * samples) {
    s.held.assign(px, px + n);
    s.held_hash = hash;
    return;
  }
  if (!s.smooth_announced) {
    s.smooth_announced = true;
    std::printf("tarnwheel: 60 FPS smoothing active (guest timing preserved)\n");
  }
  for (size_t i = 0; i < n; ++i) {
    const uint32_t cur = px[i];
    px[i] = avg(cur, s.held[i]);
    // The next comparison needs the picture as drawn; keeping the average would make the coming
    // repeat look like a change.
    s.held[i] = cur;
  }
  s.held_hash = hash;
}

int host_frame_convert_display24(const PsxDisplayInfo& info, uint32_t* px, int row_width) {
  const int lines = info.frame_lines;
  if (!px || row_width <= 0 || lines <= 0) return 0;
  const int width = row_width;
  // The whole frame starts black, so lines above and below the movie picture need no further work.
  for (size_t i = 0; i < static_cast<size_t>(width) * lines; ++i) px[i] = 0xFF000000u;
  if (info.y_offset >= lines) return width * lines;
  // Rows that would run past the frame are cut: a height of 224 at offset 20 in 240 lines leaves
  // 220.
  const int rows = info.height < lines - info.y_offset ? info.height : lines - info.y_offset;
  for (int j = 0; j < rows; ++j) {
    psx_gpu_read_display24_row(&info, info.y_crop + j, px + static_cast<size_t>(info.y_offset + j) * width, width);
  }
  if (width >= 8 && rows > 0) {
    uint32_t* first = px + static_cast<size_t>(info.y_offset) * width;
    if (g_present.blank_count > 0) {
      --g_present.blank_count;
      std::fill(first, first + static_cast<size_t>(rows) * width, 0xFF000000u);
    } else {
      // The game's right-edge mask, or less when the movie's uploads have
      // not reached that far yet.
      const int m = static_cast<int>(app_frontend_settings().depth24_trailing_margin);
      if (m > 0 && m < width) {
        const int v = psx_gpu_display24_visible_width(info.x, width);
        // The smaller limit wins. At width 320 with a margin of 8, a visible width of 256 blackens
        // from column 256, while 0 or 320 counts as no information and blackens from 312.
        const int edge = v > 0 && v < width && v < width - m ? v : width - m;
        for (int j = 0; j < rows; ++j)
          std::fill(first + static_cast<size_t>(j) * width + edge, first + static_cast<size_t>(j + 1) * width,
                    0xFF000000u);
      }
    }
  }
  return width * lines;
}

// The four outputs are written only when true is returned; a movie or a disabled display is never
// split.
bool host_frame_netplay_split_rect(const PsxDisplayInfo& info, int* x, int* y, int* w, int* h) {
  if (info.depth24 || info.disabled || info.width <= 0 || info.height <= 0) return false;
  int32_t rx = 0, ry = 0, rw = 0, rh = 0;
  if (!netplay_split_rect(info.width, info.height, &rx, &ry, &rw, &rh) || rw <= 0 || rh <= 0) return false;
  *x = rx, *y = ry, *w = rw, *h = rh;
  return true;
}

// Returns 0 for the left half, 1 for the right, and -1 when the whole picture is to be shown.
int host_frame_netplay_half(void) {
  if (!launch_settings().vertical_split || !netplay_active() || !psx_gpu_gameplay_active()) return -1;
  const int32_t seat = netplay_local_seat();
  return seat == 0 || seat == 1 ? seat : -1;
}

bool host_frame_crop_netplay_half(uint32_t* pixels, int* width, int rows) {
  const int half = host_frame_netplay_half();
  const int w = *width;
  if (half < 0 || !pixels || w < 2 || rows <= 0) return false;
  // Both seats get equal widths, so an odd width loses its middle column: 321 gives 160 each,
  // starting at 0 and at 161.
  const int nw = w / 2, from = half == 0 ? 0 : w - nw;
  // Rows are packed in place from the top. The target never lies behind its source, so no unread
  // row is overwritten, and memmove allows for overlap within a row.
  for (int y = 0; y < rows; ++y)
    std::memmove(pixels + static_cast<size_t>(y) * nw, pixels + static_cast<size_t>(y) * w + from,
                 sizeof(uint32_t) * static_cast<size_t>(nw));
  *width = nw;
  return true;
}

void host_frame_note_present_gap(void) {
  if (!netplay_active()) return;
  if (g_present.timing_env < 0) g_present.timing_env = app_env_switch("PSX_NETPLAY_TIMING") ? 1 : 0;
  if (!g_present.timing_env) return;
  uint64_t now = platform_clock_ns() / 1000000u;
  // Zero is kept for "no present yet".
  if (now == 0) now = 1;
  // At most 128 gaps are held until host_frame_take_present_gaps empties the list; later ones are
  // dropped, though the time still moves on.
  if (g_present.last_present_ms != 0 && now > g_present.last_present_ms && g_present.gaps.size() < 128)
    g_present.gaps.push_back(static_cast<uint32_t>(now - g_present.last_present_ms));
  g_present.last_present_ms = now;
}

std::vector<uint32_t> host_frame_take_present_gaps(void) {
  std::vector<uint32_t> out;
  out.swap(g_present.gaps);
  return out;
}

bool host_frame_present(void) {
  PsxDisplayInfo info{};
  ws_get_display_info(&info);
  // Runs before the blank check, so the movie tracking also follows frames that show nothing.
  host_frame_fmv_blank_track(info.depth24);
  if (info.width <= 0 || info.height <= 0 || info.disabled) return show_blank(info);
  g_present.last_blank = false;
  g_present.represent = false;

  const FrontendSettings& fs = app_frontend_settings();
  const bool depth24 = info.depth24 != 0;
  const int lines = depth24 && info.frame_lines > 0 ? info.frame_lines : info.height;
  const bool unwidened = depth24 || fs.game_entry_hold || ws_frame_is_vanilla();
  // Netplay layout: the seat's split rectangle, else its vertical half.
  int split[4] = {0, 0, 0, 0};
  const bool split_rect = host_frame_netplay_split_rect(info, &split[0], &split[1], &split[2], &split[3]);
  // The split rectangle takes precedence; the half is asked for only when there is none.
  const int half = split_rect ? -1 : host_frame_netplay_half();
  const int viewport_w = ws_local_viewport_width();
  const bool wide_possible = half < 0 || (ws_native_wide_active() && renderer_has_wide_display() && viewport_w > 0);
  const bool wide = !unwidened && ws_native_wide_active() && renderer_has_wide_display() && !split_rect &&
                    wide_possible;
  const int present_width = wide ? (viewport_w > 0 ? viewport_w : info.width + ws_nw_extra_total()) : info.width;
  const int scale_cap = app_present_scale() < 4 ? app_present_scale() : 4;
  // The reservation covers a scale of up to 4 in both directions. If it fails the frame is
  // skipped, yet counted as handled.
  if (!display_reserve_present_pixels(static_cast<size_t>(scale_cap) * scale_cap * lines * present_width)) return true;
  const LaunchSettings& ls = launch_settings();
  const bool wide_flag = fs.game_entry_hold                            ? false
                         : ls.vertical_split && !ls.split_projection ? fs.ws_mode_applied == 2
                                                                      : fs.native_wide;
  // The entry is kept because a wide render that fails below has to be noted in it as a fallback.
  PresentRingEntry* ring = present_ring_record(unwidened ? 1 : wide ? 2 : 3, info.width, lines, present_width);

  // OpenGL road: the display area rendered on the GPU.
  const bool gl_road = gl_ready() && !env_first_set("PSX_GL_FORCE_CPU_PRESENT");
  if (gl_ready()) {
    present_set_shot_hook(gl_present_finish_host);
    // A 24-bit (movie) display is FMV content: no temporal blending over it.
    gl_set_fmv_mode(depth24 ? 1 : 0);
    set_display_aspect(static_cast<int>(fs.aspect_a), static_cast<int>(fs.aspect_b));
    const uint32_t* img = nullptr;
    int iw = 0, ih = 0;
    // Host images over the picture are drawn on this thread: a threaded
    // present takes the context back for them.
    const bool images = host_ui_osd_image(&img, &iw, &ih) || host_ui_osd_toast_image(&img, &iw, &ih);
    present_set_host_busy(host_ui_overlay_active() || images ||
                          app_present_shot_pending() || g_burst.running);
  }
  const int linear = app_linear_filtering() ? 1 : 0;
  if (gl_road && split_rect) {
    present_display_frame(info.x + split[0], info.y + split[1], split[2], split[3], linear, 1);
    host_frame_note_present_gap();
    return true;
  }
  if (gl_road && !depth24) {
    if (half >= 0 && viewport_w <= 0) {
      const int hw = info.width / 2;
      present_display_frame(info.x + (half == 1 ? info.width - hw : 0), info.y, hw, lines, linear, 0);
      host_frame_note_present_gap();
      return true;
    }
    // A refusal is no error: control falls through to the CPU-built picture below.
    if (wide && present_wide_display_frame(viewport_w > 0 ? ws_local_viewport_x() : info.x, info.y, lines, linear)) {
      host_frame_note_present_gap();
      return true;
    }
    if (!wide) {
      present_display_frame(info.x, info.y, info.width, lines, linear, unwidened || wide_flag ? 1 : 0);
      host_frame_note_present_gap();
      return true;
    }
  }
  if (gl_ready() && !depth24) sync_cpu();

  uint32_t* px = display_present_pixels();
  const int ps = gl_ready() || depth24 || app_scale_pinned() ? 1 : (app_present_scale() < 2 ? 1 : app_present_scale());
  int out_w = info.width * ps, out_h = lines * ps;
  bool hires = false;
  if (wide) {
    const int s = renderer_get_scale();
    // Counted in pixels, while the row pitch passed below is in bytes. The renderer's scale can
    // exceed the one used for the reservation, so the capacity is checked before anything is
    // written.
    const size_t need = static_cast<size_t>(s) * lines * s * present_width;
    if (need <= display_present_pixel_capacity() &&
        renderer_render_wide_display(px, s * present_width * 4, viewport_w > 0 ? ws_local_viewport_x() : info.x,
                                     info.y, lines) > 0) {
      hires = true;
      out_w = present_width * s;
      out_h = lines * s;
    } else {
      ring->kind = 3;
      ring->fallback = 1;
      ring->present_width = static_cast<uint16_t>(info.width);
    }
  }
  if (!hires) {
    if (depth24) {
      host_frame_convert_display24(info, px, info.width);
    } else if (ps < 2) {
      for (int y = 0; y < info.height; ++y) {
        uint32_t* row = px + static_cast<size_t>(y) * info.width;
        for (int x = 0; x < info.width; ++x) row[x] = psx_gpu_display_pixel_argb(&info, x, y);
      }
    } else {
      renderer_render_display_hires(px, info.width * ps * 4, info.x, info.y, info.width, info.height);
    }
  }
  // Netplay crop: the seat's rectangle or its half of every row.
  if (split_rect && !hires) {
    const int sx = split[0] * ps, sy = split[1] * ps;
    const int sw = std::min(split[2] * ps, out_w - sx), sh = std::min(split[3] * ps, out_h - sy);
    // A rectangle that lies outside the picture is ignored and the picture stays whole.
    if (sx >= 0 && sy >= 0 && sw > 0 && sh > 0) {
      for (int y = 0; y < sh; ++y)
        std::memmove(px + static_cast<size_t>(y) * sw, px + static_cast<size_t>(sy + y) * out_w + sx,
                     sizeof(uint32_t) * static_cast<size_t>(sw));
      out_w = sw;
      out_h = sh;
    }
  } else if (half >= 0 && !hires) {
    host_frame_crop_netplay_half(px, &out_w, out_h);
  }
  // The CPU-side filters serve only the SDL road: with OpenGL presenting
  // they stay out of the way.
  const bool gpu_presents = gl_ready() != 0;
  // Called even when not eligible, because that call drops the held picture.
  host_frame_smooth_60fps(px, out_w, out_h, !gpu_presents && !depth24 && !unwidened);
  // Blending gives way to smoothing, so a picture is not averaged twice.
  if (!gpu_presents && ps == 1 && !hires && !depth24 && !smooth_enabled() && blend_enabled()) {
    frame_blend(px, static_cast<size_t>(out_w) * out_h);
  }
  const bool box43 = depth24 || unwidened || (wide_flag && !hires);
  if (gl_ready()) {
    present_d24(depth24 ? 1 : 0);
    present(px, out_w, out_h, linear, box43 ? 1 : 0, 0);
    host_frame_note_present_gap();
    return true;
  }
  return sdl_present(info, px, out_w, out_h, lines, box43, depth24);
}
