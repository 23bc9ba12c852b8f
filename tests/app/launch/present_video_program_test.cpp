// The OpenGL renderer's settings through the whole program (app_main in a
// hidden window on the demo disc): every [video] key reaches the renderer,
// the high-resolution window has its copy scratch, and an HD pack's
// replacements survive a slot load and show in a native-wide picture.
#include <gtest/gtest.h>


#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/frame/accessors.h"
#include "app/frame/host_frame.h"
#include "app/frame/runtime_settings.h"
#include "gte/widescreen.h"
#include "app/input/pad_sampling.h"
#include "app/debug/debug_commands.h"
#include "app/launch/timing.h"
#include "app/launch/window.h"
#include "core/cpu_run.h"
#include "core/host_frame.h"
#include "gl/gl_present.h"
#include "gl/gl_renderer.h"
#include "gl/gl_rt.h"
#include "gl/gl_scale_switch.h"
#include "gl/gl_settings.h"
#include "gl/postfx.h"
#include "gl/gl_wide.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "launch_test_util.h"
#include "present_wiring.h"
#include "mods/mod_input.h"
#include "hd/hd_textures.h"
#include "hd/texture_pack.h"
#include "state/netplay_session.h"
#include "state/savestate_slots.h"
#include "support/debug_client.h"
#include "support/hd_pack.h"
#include "support/png_read.h"

using namespace present_wiring;

namespace {

// The high-resolution window (VRAM at 1x, the displayed area at 2x) comes
// with its 64 x 64 copy scratch; the plain pipeline has none.
TEST_F(PresentWiringTest, WindowedPipelineHasTheWindowCopyScratch) {
  setenv("PSX_INTERNAL_RESOLUTION", "480", 1);
  setenv("PSX_GL_HIRES_WINDOW", "1", 1);
  g_seen.stop_at = 21;  // the scratch is read at frame 20
  const LaunchRun windowed = run_gl();
  ASSERT_EQ(windowed.code, 0) << windowed.out << windowed.err;
  SKIP_WITHOUT_GL(windowed);
  EXPECT_NE(windowed.out.find("tarnwheel: GL GPU pipeline ready (internal scale 2x windowed"), std::string::npos)
      << windowed.out;
  EXPECT_EQ(g_seen.scratch_w, 64);
  EXPECT_EQ(g_seen.scratch_h, 64);
  unsetenv("PSX_GL_HIRES_WINDOW");
  const LaunchRun plain = run_gl();
  ASSERT_EQ(plain.code, 0) << plain.out << plain.err;
  EXPECT_EQ(g_seen.scratch_w, 0);
}

// Save, change, load with an HD pack: the demo's font sheet is replaced by
// an orange image. The load restages VRAM, which ends the pack's tracking
// from before the load (its GL replacement textures are dropped) and
// replays the loaded VRAM's uploads, so the glyphs are rebuilt from the
// loaded picture and stay orange after the load.
constexpr int kFontX = 640, kFontY = 256, kFontW = 128, kFontH = 32;
// The CRC of the demo's font sheet, read by the first plain run of the
// process.
uint32_t g_font_crc = 0;
uint64_t g_uploads_before_load = 0, g_uploads_after_load = 0;
bool g_loaded = false;

void font_probe() {
  if (host_frame_number == 40) {
    std::vector<uint16_t> font;
    const uint16_t* vram = psx_gpu_vram();
    for (int y = 0; y < kFontH; ++y)
      for (int x = 0; x < kFontW; ++x) font.push_back(vram[(kFontY + y) * 1024 + kFontX + x]);
    g_font_crc = texpack_vram_crc(font.data(), font.size());
  }
}

void save_load_probe() {
  HdDiag d{};
  if (host_frame_number == 30) savestate_request_save(0);
  if (host_frame_number == 60) {
    hd_diag(&d);
    g_uploads_before_load = d.gl_uploads;
    savestate_request_load(0);
  }
  if (!g_loaded && host_frame_number > 60 && !savestate_request_pending()) g_loaded = true;
  if (host_frame_number == 90) {
    hd_diag(&d);
    g_uploads_after_load = d.gl_uploads;
    app_present_shot_request("after-load.png");
  }
}

TEST_F(PresentWiringTest, SlotLoadWithAnHdPackRestagesAndReplaysTheReplacements) {
  if (g_font_crc == 0) {  // the sheet is the same for every run of the process
    app_frame_hook_add(font_probe);
    g_seen.stop_at = 41;  // the font is read at frame 40
    const LaunchRun plain = run_gl();
    ASSERT_EQ(plain.code, 0) << plain.out << plain.err;
    SKIP_WITHOUT_GL(plain);
    ASSERT_NE(g_font_crc, 0u);
  }

  const std::filesystem::path pack = tmp_.path() / "pack";
  ASSERT_TRUE(tw_test::write_solid_pack(pack, g_font_crc, kFontW * 4, kFontH * 4, 255, 128, 0));
  setenv("PS1_VORLUNE_HD_TEXTURE_ROOT", pack.c_str(), 1);
  setenv("PS1_VORLUNE_HD_REPLACEMENTS", "1", 1);
  setenv("PS1_VORLUNE_HD_DUMP", "0", 1);
  app_frame_hooks_clear();
  app_frame_hook_add(save_load_probe);
  app_frame_hook_add(probe);
  g_seen.stop_at = 100;
  g_loaded = false;
  const LaunchRun r = run_gl();
  hd_session_close();
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  SKIP_WITHOUT_GL(r);
  EXPECT_NE(r.err.find("savestate: SAVED slot 1 @ pc=0x"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("savestate: LOADED slot 1 -> resuming pc=0x"), std::string::npos) << r.err;
  EXPECT_TRUE(g_loaded);
  EXPECT_GE(g_uploads_before_load, 1u);
  // The replacement was uploaded to GL again for the loaded VRAM.
  EXPECT_GT(g_uploads_after_load, g_uploads_before_load);
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  ASSERT_TRUE(tw_test::read_png_rgb((exe_dir() / "screenshots" / "after-load.png").string(), &w, &h, &rgb));
  int orange = 0;
  for (int y = h * 32 / 480; y < h * 48 / 480; ++y)
    for (int x = w * 192 / 640; x < w * 416 / 640; ++x) {
      const uint8_t* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
      if (p[0] > 150 && p[1] + 50 < p[0] && p[2] < 60) ++orange;
    }
  EXPECT_GT(orange, 200) << "the title glyphs are the pack's after the load";
  if (const char* keep = std::getenv("TW_KEEP_SHOT"))
    std::filesystem::copy_file(exe_dir() / "screenshots" / "after-load.png", std::string(keep) + ".after-load.png",
                               std::filesystem::copy_options::overwrite_existing);
}

// Native-wide presentation with an HD pack: the 16:9 picture comes from the
// wide side surfaces, and the replaced font shows in it.
void wide_probe() {
  if (host_frame_number == 5) {
    psx_dispatch_set_game_entered(1);  // what a game.toml's entry point does
    FrontendSettings& fs = app_frontend_settings();
    fs.aspect_a = 16;
    fs.aspect_b = 9;
    ws_set_full_2d(1);
    app_set_native_wide(1);
  }
  if (host_frame_number == 90) {
    g_seen.wide_path = present_stats().last_path;
    app_present_shot_request("wide.png");
  }
}

TEST_F(PresentWiringTest, NativeWidePictureShowsTheHdReplacement) {
  if (g_font_crc == 0) {  // the sheet is the same for every run of the process
    app_frame_hook_add(font_probe);
    g_seen.stop_at = 41;  // the font is read at frame 40
    const LaunchRun plain = run_gl();
    ASSERT_EQ(plain.code, 0) << plain.out << plain.err;
    SKIP_WITHOUT_GL(plain);
    ASSERT_NE(g_font_crc, 0u);
  }
  const std::filesystem::path pack = tmp_.path() / "pack";
  ASSERT_TRUE(tw_test::write_solid_pack(pack, g_font_crc, kFontW * 4, kFontH * 4, 255, 128, 0));
  setenv("PS1_VORLUNE_HD_TEXTURE_ROOT", pack.c_str(), 1);
  setenv("PS1_VORLUNE_HD_REPLACEMENTS", "1", 1);
  setenv("PS1_VORLUNE_HD_DUMP", "0", 1);
  app_frame_hooks_clear();
  app_frame_hook_add(wide_probe);
  app_frame_hook_add(probe);
  g_seen.stop_at = 100;
  const uint64_t wide_targets = gl_scaled_wide_target_allocations();
  const LaunchRun r = run_gl();
  hd_session_close();
  app_set_native_wide(0);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  SKIP_WITHOUT_GL(r);
  EXPECT_GT(gl_scaled_wide_target_allocations(), wide_targets);  // the side surfaces were made
  EXPECT_EQ(g_seen.wide_path, 1) << r.out;
  // The 16:9 picture letterboxed in the 640 x 480 window (360 lines from
  // line 60); the 4:3 centre holds the title, in the pack's orange.
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  ASSERT_TRUE(tw_test::read_png_rgb((exe_dir() / "screenshots" / "wide.png").string(), &w, &h, &rgb));
  int orange = 0;
  for (int y = 80; y < 100; ++y)
    for (int x = 200; x < 420; ++x) {
      const uint8_t* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
      if (p[0] > 150 && p[1] + 50 < p[0] && p[2] < 60) ++orange;
    }
  EXPECT_GT(orange, 150);
  if (const char* keep = std::getenv("TW_KEEP_SHOT"))
    std::filesystem::copy_file(exe_dir() / "screenshots" / "wide.png", std::string(keep) + ".wide.png",
                               std::filesystem::copy_options::overwrite_existing);
}

// Each [video] key of game.toml (and of settings.toml and the port INI,
// where they have one) that the OpenGL renderer takes, set away from its
// default: the renderer holds the value once the demo runs (read after
// its first frame, compared after the run, whose output the launch
// captures).
std::function<void()> g_video_read;
void video_probe() {
  if (host_frame_number == kStartupFrames - 1 && g_video_read) g_video_read();
}

TEST_F(PresentWiringTest, VideoKeysReachTheGlRenderer) {
  const std::string game =
      "[game]\nname = \"Demo\"\nid = \"SLUS-00000\"\nexe = \"game.exe\"\nload_address = \"80010000\"\n"
      "entry_pc = \"80010000\"\ntext_size = \"1000\"\nstack_base = \"801FFFF0\"\n[recompiler]\nseeds = \"seeds.txt\"\n";
  using Values = std::vector<double>;
  auto scanline_strength = [] {
    float v = 0;
    gl_get_scanlines(&v);
    return static_cast<double>(v);
  };
  // What the renderer holds, in this order.
  const std::function<double()> readers[] = {
      [] { return gl_op_get_texture_filter(); },
      [] { return gl_get_texture_lod(); },
      [] { return gl_get_aniso(); },
      [] { return gl_get_accurate_blending(); },
      [] { return gl_get_dithering(); },
      [] { return gl_get_fmv_chroma(); },
      [] { return gl_get_fmv_filter(); },
      [] { return gl_get_scanlines(nullptr); },
      scanline_strength,
      [] { return postfx_get_bloom(); },
      [] { return gl_get_post_aa(); },
      [] { return gl_get_pgxp_seam(); },
      [] { return gl_get_texture_window_batching(); },
      [] { return renderer_get_scale(); },
      [] { return gl_get_pgxp_depth(); },
      [] { return gl_get_pgxp_color_perspective(); },
      [] { return dynres_requested(); },
  };
  constexpr size_t kReaders = sizeof readers / sizeof readers[0];
  const Values defaults = {0, 0, 1, 1, 1, 0, 0, 0, 0.5, 0, 0, 0, 0, 1, 0, 0, 0};
  const struct {
    const char* video;  // the [video] table
    size_t at;          // the reader that changes
    double want;
    int source = 0;  // 0 game.toml's [video], 1 settings.toml's [video], 2 vorlune-port.ini
  } cases[] = {
      {"texture_filtering = \"bilinear\"\n", 0, 1},
      {"texture_lod = \"mipmap\"\n", 1, 1},
      {"anisotropic_filtering = 4\n", 2, 4},
      {"accurate_blending = false\n", 3, 0},
      {"dithering = \"off\"\n", 4, 0},
      {"fmv_chroma_smoothing = true\n", 5, 1},
      {"fmv_filter = \"bicubic\"\n", 6, 3},
      {"scanlines = true\n", 7, 1},
      {"scanline_strength = 0.25\n", 8, 0.25},
      {"bloom = 0.25\n", 9, 0.25},
      {"antialiasing_mode = \"fxaa\"\n", 10, 1},
      {"pgxp_seam = \"wide\"\n", 11, 2},
      {"texture_window_batching = true\n", 12, 1},
      {"supersampling = 2\n", 13, 2},
      {"internal_resolution = 480\n", 13, 2},
      {"internal_resolution = 480\nsupersample = 1.5\n", 13, 3},
      {"internal_resolution = 480\nresolution_reference_lines = 160\n", 13, 3},
      {"pgxp_depth_buffer = true\n", 14, 1},
      {"pgxp_color_correction = true\n", 15, 1},
      {"dynamic_resolution = true\n", 16, 1},
      {"texture_filtering = \"bilinear\"\n", 0, 1, 1},
      {"fmv_filter = \"bicubic\"\n", 6, 3, 1},
      {"scanlines = true\n", 7, 1, 1},
      {"scanline_strength = 0.25\n", 8, 0.25, 1},
      {"supersampling = 2\n", 13, 2, 1},
      {"dynamic_resolution = true\n", 16, 1, 1},
      {"filter=1\n", 0, 1, 2},
      {"lod=1\n", 1, 1, 2},
      {"aniso=4\n", 2, 4, 2},
      {"fmv=1\n", 5, 1, 2},
      {"bloom=0.25\n", 9, 0.25, 2},
      {"aa=fxaa\n", 10, 1, 2},
      {"resolution=480\n", 13, 2, 2},
      {"color=1\n", 15, 1, 2},
  };
  auto launch = [&](const std::string& video, Values* got, int source = 0) {
    write("exe/game.toml", game + "[video]\n" + (source == 0 ? video : ""));
    if (source == 1) write("exe/settings.toml", "[video]\n" + video);
    if (source == 2) write("exe/vorlune-port.ini", video);
    got->clear();
    g_video_read = [&] {
      for (const auto& read : readers) got->push_back(read());
    };
    app_frame_hooks_clear();
    app_frame_hook_add(video_probe);
    app_frame_hook_add(probe);
    g_seen.stop_at = kStartupFrames;
    const LaunchRun r = run_gl();
    g_video_read = nullptr;
    std::filesystem::remove(exe_dir() / "game.toml");
    std::filesystem::remove(exe_dir() / "settings.toml");
    std::filesystem::remove(exe_dir() / "vorlune-port.ini");
    // The port INI's keys went into the environment of this process.
    for (const char* v : {"PSX_TEXTURE_FILTER", "PSX_TEXTURE_LOD", "PSX_ANISO", "PSX_FMV_CHROMA", "PSX_BLOOM",
                          "PSX_AA_MODE", "PSX_INTERNAL_RESOLUTION", "PSX_PGXP_COLOR"})
      unsetenv(v);
    return r;
  };
  Values got;
  const LaunchRun plain = launch("", &got);
  ASSERT_EQ(plain.code, 0) << plain.out << plain.err;
  SKIP_WITHOUT_GL(plain);
  ASSERT_EQ(got.size(), kReaders);
  for (size_t i = 0; i < kReaders; ++i) EXPECT_NEAR(got[i], defaults[i], 1e-6) << "reader " << i;
  for (const auto& c : cases) {
    static const char* const kSource[] = {"game.toml ", "settings.toml ", "vorlune-port.ini "};
    SCOPED_TRACE(std::string(kSource[c.source]) + c.video);
    const LaunchRun r = launch(c.video, &got, c.source);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_EQ(got.size(), kReaders);
    for (size_t i = 0; i < kReaders; ++i)
      EXPECT_NEAR(got[i], i == c.at ? c.want : defaults[i], 1e-6) << "reader " << i;
  }
}

}  // namespace
