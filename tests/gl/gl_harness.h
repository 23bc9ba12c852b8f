// Test harness of the OpenGL renderer: a hidden GL context with the
// pipeline started, scenes drawn through a renderer operations table, and
// the VRAM words each renderer produced.
#pragma once
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "gl/gl_present.h"
#include "gl/gl_renderer.h"
#include "gpu/renderer.h"
#include "platform/sdl/sdl_gl.h"
#include "platform/sdl/sdl_host.h"

namespace glt {

using Vram = std::vector<uint16_t>;
using Scene = std::function<void(const RendererOps&)>;

// Opens the hidden window once per process; empty when no GL is usable.
inline SDL_Window* hidden_window(std::string* why) {
  static SDL_Window* window = nullptr;
  static std::string reason;
  static bool tried = false;
  if (!tried) {
    tried = true;
    if (!std::getenv("SDL_VIDEODRIVER")) ::setenv("SDL_VIDEODRIVER", "offscreen", 1);
    window = sdl_gl_open_hidden_window(64, 64);
    if (!window) reason = std::string("no GL-capable video driver: ") + sdl_host_error();
  }
  if (why) *why = reason;
  return window;
}

// A hidden window of w x h (the first call's size) with the pipeline
// started at scale 1, opened once per process, for tests that read the
// drawable; null with the reason when GL is absent.
inline SDL_Window* presenting_window(int w, int h, std::string* why) {
  static SDL_Window* window = nullptr;
  static std::string reason;
  static bool tried = false;
  if (!tried) {
    tried = true;
    if (!std::getenv("SDL_VIDEODRIVER")) ::setenv("SDL_VIDEODRIVER", "offscreen", 1);
    window = sdl_gl_open_hidden_window(w, h);
    if (window) {
      gl_set_requested_scale(1);
      if (!gl_init(window)) {
        sdl_host_destroy_window(window);
        window = nullptr;
        reason = "gl_init failed on this driver";
      }
    } else {
      reason = std::string("no GL-capable video driver: ") + sdl_host_error();
    }
  }
  if (why) *why = reason;
  return window;
}

// The presenting window with the output aspect and fill-screen variables
// cleared (the presenter's own aspect rules apply).
inline SDL_Window* presenting_window_plain(int w, int h, std::string* why) {
  ::unsetenv("PS1_VORLUNE_OUTPUT_ASPECT");
  ::unsetenv("PS1_VORLUNE_FILL_SCREEN");
  return presenting_window(w, h, why);
}

// Reads a w x h drawable as RGB into *shot; empty when the size is not the
// expected want_w x want_h or the read fails.
inline void grab_drawable(std::vector<uint8_t>* shot, int w, int h, int want_w, int want_h) {
  shot->assign(static_cast<size_t>(w) * h * 3, 0);
  if (w != want_w || h != want_h || !gl_read_drawable_rgb(shot->data(), w, h)) shot->clear();
}

// Starts the pipeline at a scale; false with the reason when GL is absent.
inline bool start_gl(int scale, std::string* why) {
  SDL_Window* w = hidden_window(why);
  if (!w) return false;
  // The previous test's VRAM array is gone: shut down without a read-back.
  if (const RendererOps* o = gl_get_ops_table()) o->init(nullptr);
  gl_shutdown();
  gl_set_requested_scale(scale);
  if (!gl_init(w)) {
    *why = "gl_init failed on this driver";
    return false;
  }
  return true;
}

#define GLT_START_OR_SKIP(scale)                                  \
  do {                                                            \
    std::string why_;                                             \
    if (!glt::start_gl(scale, &why_)) GTEST_SKIP() << why_;       \
  } while (0)

// A VRAM with a recognisable pattern (bit 15 clear) so that every scene
// starts from the same non-trivial picture.
inline Vram pattern_vram() {
  Vram v(1024 * 512);
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 1024; ++x) v[y * 1024 + x] = static_cast<uint16_t>((x * 7 + y * 13) & 0x7FFF);
  return v;
}

// The scene through the software rasteriser.
inline Vram draw_software(const Vram& start, const Scene& scene) {
  static Vram vram;
  vram = start;
  const RendererOps& ops = *renderer_software_ops();
  ops.init(vram.data());
  scene(ops);
  return vram;
}

// The scene through the running GL pipeline, read back from the GL surfaces.
inline Vram draw_gl(const Vram& start, const Scene& scene) {
  static Vram cpu;
  cpu = start;
  const RendererOps* ops = gl_get_ops_table();
  if (!ops) return {};
  ops->init(cpu.data());
  scene(*ops);
  Vram out(1024 * 512);
  gl_read_back_vram(out.data());
  return out;
}

// "" when equal, else the count and the first differing words.
inline std::string diff(const Vram& want, const Vram& got) {
  if (got.size() != want.size()) return "no GL picture";
  int n = 0;
  std::string first;
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i] == got[i]) continue;
    if (++n <= 6) {
      char buf[96];
      std::snprintf(buf, sizeof buf, " (%zu,%zu) sw %04X gl %04X;", i % 1024, i / 1024, want[i],
                    got[i]);
      first += buf;
    }
  }
  return n ? std::to_string(n) + " words differ:" + first : "";
}

// Samples of two high-resolution pictures that differ by more than one
// 5-bit level in a channel ("" when at most `allowed` do, else their count
// and the first few). With `texel_borders`, a sample of b within a level of
// one of a's eight neighbours (the neighbouring texel at a texel border)
// passes too.
inline std::string far_samples(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, int width,
                               bool texel_borders = false, int allowed = 0) {
  int n = 0;
  std::string first;
  const int height = static_cast<int>(a.size()) / width;
  auto close = [](uint32_t p, uint32_t q) {
    for (int sh = 3; sh < 24; sh += 8)
      if (std::abs(int((p >> sh) & 31) - int((q >> sh) & 31)) > 1) return false;
    return true;
  };
  auto neighbour = [&](size_t i) {
    const int x = static_cast<int>(i % width), y = static_cast<int>(i / width);
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        const int nx = x + dx, ny = y + dy;
        if (nx >= 0 && nx < width && ny >= 0 && ny < height && close(a[size_t(ny) * width + nx], b[i]))
          return true;
      }
    return false;
  };
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (close(a[i], b[i]) || (texel_borders && neighbour(i))) continue;
    if (++n <= 5) {
      char buf[80];
      std::snprintf(buf, sizeof buf, " (%zu,%zu) %06X vs %06X;", i % width, i / width, a[i] & 0xFFFFFF,
                    b[i] & 0xFFFFFF);
      first += buf;
    }
  }
  return n > allowed ? std::to_string(n) + " samples differ by more than a level:" + first : "";
}

// Writes a few VRAM words (textures, CLUTs) through the table.
inline void put(const RendererOps& ops, int x, int y, std::vector<uint16_t> words) {
  ops.upload(x, y, static_cast<int>(words.size()), 1, words.data());
}

}  // namespace glt
