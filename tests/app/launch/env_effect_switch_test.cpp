// Environment variables of the interrupt delivery's thread switch, the
// OpenGL side surfaces' mask stencil and the depth-reprojection frames,
// each against its effect in the running program: every launch is the
// program's own start in a child process of its own (app_child.h), with the
// variables set there only, and the child notes what it saw ("key=value"
// lines) or leaves a picture in its folder.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "app/frame/runtime_settings.h"
#include "app_child.h"
#include "gl/gl_framegen.h"
#include "gl/gl_framegen_depth.h"
#include "gl/gl_rt_ring.h"
#include "gl/gl_wide.h"
#include "gpu/gpu.h"
#include "support/png_read.h"
#include "util/png.h"

namespace {

namespace fs = std::filesystem;
using namespace tw_app_child;

// Runs the launches side by side, each in a fresh folder; their outcomes in
// order, with the folders kept in dirs.
std::vector<Outcome> run_all(const std::vector<const Launch*>& launches, std::deque<tw_test::TempDir>& dirs) {
  std::vector<pid_t> pids;
  for (const Launch* l : launches) {
    dirs.emplace_back("tw-envswitch-");
    pids.push_back(start_child(*l, dirs.back().path()));
  }
  std::vector<Outcome> out;
  for (size_t i = 0; i < launches.size(); ++i) out.push_back(finish_child(pids[i], dirs[i].path()));
  return out;
}

bool has_gl(const Outcome& o) { return o.out.find("tarnwheel: OpenGL context created") != std::string::npos; }

}  // namespace

// guest/irqswitch's VBlank handler makes its worker thread the current one
// while the main thread runs inside the dispatch loop: the delivery holds
// the switch back to a later service of the main thread that a save state
// could resume from (a dispatcher entry, or a poll of interpreted code,
// which comes at least every 4096 instructions), so the main thread counts
// on first (in a round where the VBlank came just before that service,
// perhaps not at all). That holds too while the main thread only counts,
// without a kernel call: each of those four rounds gets its own switch, a
// few hundred counts late at most. With PSX_DEFER_SWITCH=0 the switch is
// made at once through the run loop's escape, and the main thread has not
// counted again when the worker runs.
TEST(EnvEffectSwitch, DeferredThreadSwitchOfAnInterruptHandler) {
  if (!fs::exists(TW_IRQSWITCH_CUE)) GTEST_SKIP() << "guest programs not built";
  Launch deferred{"thread switch in the VBlank handler (reference)", {}, Mode::kHeadless, 90,
                  {"irqswitch: 4 switches, main ran on ", "irqswitch: round 5, main ran on ",
                   "irqswitch: round 6, main ran on ", "irqswitch: round 7, main ran on ",
                   "irqswitch: 4 switches without kernel calls, main ran on ", "guest done\n"},
                  {"main ran on 0..0\n"}};
  Launch at_once{"PSX_DEFER_SWITCH=0", {{"PSX_DEFER_SWITCH", "0"}}, Mode::kHeadless, 90,
                 {"irqswitch: 4 switches, main ran on 0..0\n",
                  "irqswitch: 4 switches without kernel calls, main ran on 0..0\n", "guest done\n"}};
  for (Launch* l : {&deferred, &at_once}) l->disc = TW_IRQSWITCH_CUE;
  std::deque<tw_test::TempDir> dirs;
  const std::vector<Outcome> out = run_all({&deferred, &at_once}, dirs);
  verdict(deferred, dirs[0].path(), out[0]);
  verdict(at_once, dirs[1].path(), out[1]);
  // The counts a loop without kernel calls made past the switch: bounded by
  // the interrupt polls of interpreted code, not by the next kernel call.
  const std::string key = "without kernel calls, main ran on ";
  const std::string all = out[0].all();
  const size_t at = all.find(key);
  ASSERT_NE(at, std::string::npos) << all;
  unsigned least = 0, most = 0;
  ASSERT_EQ(std::sscanf(all.c_str() + at + key.size(), "%u..%u", &least, &most), 2) << all;
  EXPECT_LT(most, 5000u) << all;
}

namespace {

// The demo in a hidden OpenGL window with the render thread generating
// frames by depth reprojection between every two real ones, on a clock
// stepped with the frames (two refreshes of a 120 Hz panel each). From
// frame 20 on the child draws a cyan triangle of its own after each of the
// demo's frames, 4 pixels further right each time: a flat primitive without
// camera data that the matcher finds moved in the older frame. The child
// keeps the generated frame after frame 40 as gen.png in its folder and
// notes, over the pixels where the newer real frame shows the triangle, how
// many the generated frame takes from another picture (the older one along
// the edge the triangle moved away from).
Launch reprojection(const char* name, Env extra) {
  Env env = {{"PSX_RENDER_THREAD", "1"},
             {"PSX_FRAME_GEN", "1"},
             {"PSX_FRAME_GEN_FORCE", "1"},
             {"PSX_FRAME_GEN_METHOD", "reprojection"}};
  env.insert(env.end(), extra.begin(), extra.end());
  Launch l{name, env, Mode::kWindowGl, 50, {"grabbed=1\n", "reprojected=1\n"}};
  l.step = [](uint64_t f, std::string&) {
    if (f == 1) render_thread_set_stepped_clock(1);
    if (f >= 20) {
      const uint32_t x = 20 + static_cast<uint32_t>(f - 20) * 4;
      psx_gpu_gp0_write(0x20F8F800u);  // a flat triangle, cyan
      psx_gpu_gp0_write((150u << 16) | x);
      psx_gpu_gp0_write((150u << 16) | (x + 40));
      psx_gpu_gp0_write((190u << 16) | x);
    }
    render_thread_step_clock(8333333);
    render_thread_step_clock(8333333);
    if (f == 40) gl_framegen_test_grab_next();
  };
  l.after = [](std::string& n) {
    std::vector<uint8_t> gen, before, after;  // bottom row first
    int w = 0, h = 0;
    const bool grabbed = gl_framegen_test_grabbed(&gen, &w, &h) && w > 0 && h > 0 &&
                         gl_framegen_test_grabbed_reals(&before, &after) && after.size() == gen.size();
    n += note("grabbed", grabbed);
    n += note("reprojected", framegen_depth_stats().frames > 0);
    if (!grabbed) return;
    size_t triangle = 0, other = 0;
    for (size_t i = 0; i + 3 < after.size(); i += 4) {
      if (!(after[i] < 24 && after[i + 1] > 224 && after[i + 2] > 224)) continue;
      ++triangle;
      if (std::abs(gen[i] - after[i]) + std::abs(gen[i + 1] - after[i + 1]) + std::abs(gen[i + 2] - after[i + 2]) > 48)
        ++other;
    }
    n += note("triangle_pixels", triangle);
    n += note("from_another_picture", other);
    std::vector<uint8_t> rgb(size_t(w) * h * 3);  // top row first
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c) rgb[(size_t(y) * w + x) * 3 + c] = gen[(size_t(h - 1 - y) * w + x) * 4 + c];
    if (std::FILE* f = std::fopen("gen.png", "wb")) {
      png_write_rgb24(f, rgb.data(), w, h);
      std::fclose(f);
    }
  };
  return l;
}

struct Picture {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
};

Picture generated(const fs::path& dir) {
  Picture p;
  tw_test::read_png_rgb((dir / "gen.png").string(), &p.w, &p.h, &p.rgb);
  return p;
}

// Pixels in the fill's class colours (red with half blue, magenta, yellow).
size_t class_coloured(const Picture& p) {
  size_t n = 0;
  for (size_t i = 0; i + 2 < p.rgb.size(); i += 3) {
    const int r = p.rgb[i], g = p.rgb[i + 1], b = p.rgb[i + 2];
    if (r > 240 && ((g < 16 && (std::abs(b - 128) < 16 || b > 240)) || (g > 240 && b < 16))) ++n;
  }
  return n;
}

long long note_value(const std::string& notes, const std::string& key) {
  const size_t at = notes.find(key + "=");
  return at == std::string::npos ? -1 : std::atoll(notes.c_str() + at + key.size() + 1);
}

}  // namespace

// A reprojected frame of the demo: PSX_RP_DEBUG=2 paints the fill's classes
// over it (nearly all of it: the background red with half blue, the cube,
// which has no camera of its own, yellow). The moving triangle's pixels
// come from the older picture along its trailing edge (the previous
// picture of a primitive the matcher moved); with PSX_RP_NOPREV=1 they all
// come from the source picture, as the newer real frame has them.
TEST(EnvEffectSwitch, DepthReprojectionDebugAndPreviousPicture) {
  const Launch plain = reprojection("reprojection (reference)", {});
  const Launch debug = reprojection("PSX_RP_DEBUG=2", {{"PSX_RP_DEBUG", "2"}});
  const Launch noprev = reprojection("PSX_RP_NOPREV=1", {{"PSX_RP_NOPREV", "1"}});
  std::deque<tw_test::TempDir> dirs;
  const std::vector<Outcome> o = run_all({&plain, &debug, &noprev}, dirs);
  if (!has_gl(o[0])) GTEST_SKIP() << "no OpenGL 3.3 context on this machine";
  verdict(plain, dirs[0].path(), o[0]);
  verdict(debug, dirs[1].path(), o[1]);
  verdict(noprev, dirs[2].path(), o[2]);
  const Picture a = generated(dirs[0].path()), d = generated(dirs[1].path());
  ASSERT_GT(a.w, 0);
  ASSERT_EQ(d.w * d.h, a.w * a.h);
  std::printf("class-coloured pixels: reference %zu, debug %zu\n%s%s", class_coloured(a), class_coloured(d),
              o[0].notes.c_str(), o[2].notes.c_str());
  if (const char* keep = std::getenv("TW_KEEP_SHOT")) {
    std::error_code ec;
    const char* names[] = {".plain.png", ".debug.png", ".noprev.png"};
    for (int i = 0; i < 3; ++i)
      fs::copy_file(dirs[i].path() / "gen.png", std::string(keep) + names[i], fs::copy_options::overwrite_existing, ec);
  }
  EXPECT_LT(class_coloured(a) * 100, size_t(a.w) * a.h);
  EXPECT_GT(class_coloured(d) * 10, size_t(d.w) * d.h * 9);
  for (const Outcome* r : {&o[0], &o[2]}) EXPECT_GT(note_value(r->notes, "triangle_pixels"), 1000);
  EXPECT_GT(note_value(o[0].notes, "from_another_picture"), 50);
  EXPECT_EQ(note_value(o[2].notes, "from_another_picture"), 0);
}

// The mask stencil of the OpenGL side surfaces at internal scale 2: the
// widened demo (a mod's 16:9, its 2D drawing on the side surfaces) with
// check-mask on every other frame from frame 10 on, so that a frame drawn
// without it leaves the stencil to be rebuilt at the first flush of the
// next. The rebuilds cover what was drawn since the last one, never a whole
// surface (a display buffer's rows are fewer than the surface's 512); with
// PSX_GL_WIDE_STENCIL_FULL=1 the first surface is rebuilt whole each time.
TEST(EnvEffectSwitch, WideStencilFullRebuildsTheWholeSurface) {
  const auto step = [](uint64_t f, std::string& n) {
    if (f == 1) {
      app_mod_set_fixed_aspect(16, 9);
      app_apply_display_aspect();
    }
    if (f >= 10 && f < 40) psx_gpu_gp0_write(f % 2 ? 0xE6000002u : 0xE6000000u);  // check mask on odd frames
    if (f == 40) {
      const glr::WideStencilStats s = glr::gl_wide_stencil_stats();
      n += note("side_surface_selected", glr::gl_wide_selected());
      n += note("draw_scale", glr::gl_draw_scale());
      n += note("stencil_rebuilt", s.rebuilds > 0);
      n += note("whole_surface_rebuilds", s.whole);
    }
  };
  Launch tracked{"side-surface stencil (reference)", {{"PSX_WS_FORCE_2D", "1"}, {"PSX_INTERNAL_RESOLUTION", "480"}},
                 Mode::kWindowGl, 42,
                 {"side_surface_selected=1\n", "draw_scale=2\n", "stencil_rebuilt=1\n", "whole_surface_rebuilds=0\n"}};
  Launch full{"PSX_GL_WIDE_STENCIL_FULL=1",
              {{"PSX_WS_FORCE_2D", "1"}, {"PSX_INTERNAL_RESOLUTION", "480"}, {"PSX_GL_WIDE_STENCIL_FULL", "1"}},
              Mode::kWindowGl, 42, {"side_surface_selected=1\n", "draw_scale=2\n", "stencil_rebuilt=1\n"},
              {"whole_surface_rebuilds=0\n"}};
  for (Launch* l : {&tracked, &full}) {
    l->game_toml = kGameToml;
    l->files_before = {{"exe/seeds.txt", ""}};
    l->step = step;
  }
  std::deque<tw_test::TempDir> dirs;
  const std::vector<Outcome> o = run_all({&tracked, &full}, dirs);
  if (!has_gl(o[0])) GTEST_SKIP() << "no OpenGL 3.3 context on this machine";
  std::printf("%s%s", o[0].notes.c_str(), o[1].notes.c_str());
  verdict(tracked, dirs[0].path(), o[0]);
  verdict(full, dirs[1].path(), o[1]);
}
