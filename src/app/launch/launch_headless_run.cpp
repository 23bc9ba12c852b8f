#include "app/launch/launch_headless_run.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "app/launch/timing.h"
#include "core/cpu_run.h"
#include "gl/gl_renderer.h"
#include "gpu/display.h"
#include "gte/widescreen.h"
#include "overlay/overlay_api.h"
#include "overlay/overlay_shadow.h"
#include "platform/atomic_file.h"
#include "util/png.h"

namespace {

struct HeadlessRun {
  bool armed = false;
  uint64_t frames_wanted = 0;
  uint64_t png_every = 60;
  std::string png_dir;
  uint64_t frames = 0;
  bool png_failed = false;
  // The ends of the first and the last frame (end unset while the run goes
  // on); armed is when the bound was installed, before the first frame.
  std::chrono::steady_clock::time_point armed_at, start, end;
  bool ended = false;
};
HeadlessRun g_run;

bool parse_positive(const char* text, uint64_t* out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (*end != '\0' || text[0] == '-' || v == 0) return false;
  *out = v;
  return true;
}

// The visible display area as 24-bit RGB, published atomically.
void write_png(uint64_t frame) {
  // With the OpenGL renderer the picture lives on the GPU: the console's
  // VRAM receives what it drew before the display is read.
  if (gl_ready()) sync_cpu();
  PsxDisplayInfo info{};
  ws_get_display_info(&info);
  if (info.width <= 0 || info.height <= 0) return;
  std::vector<uint8_t> rgb(static_cast<size_t>(info.width) * static_cast<size_t>(info.height) * 3);
  for (int32_t y = 0; y < info.height; ++y)
    for (int32_t x = 0; x < info.width; ++x) {
      uint8_t* p = &rgb[(static_cast<size_t>(y) * static_cast<size_t>(info.width) + static_cast<size_t>(x)) * 3];
      psx_gpu_read_display_pixel(&info, x, y, &p[0], &p[1], &p[2]);
    }
  char name[32];
  std::snprintf(name, sizeof name, "frame_%05llu.png", static_cast<unsigned long long>(frame));
  AtomicFileWriter out;
  std::string error;
  const bool ok = out.open(std::filesystem::path(g_run.png_dir) / name, &error) &&
                  png_write_rgb24(out.file(), rgb.data(), static_cast<uint32_t>(info.width),
                                  static_cast<uint32_t>(info.height)) == 1 &&
                  out.commit(&error);
  if (!ok && !g_run.png_failed) {
    std::fprintf(stderr, "tarnwheel: cannot write %s/%s\n", g_run.png_dir.c_str(), name);
    g_run.png_failed = true;
  }
}

// Per frame: the PNG, then the bound. Stopping leaves the guest run at once,
// so it is the last thing done here.
void on_frame() {
  if (g_run.frames == 0) g_run.start = std::chrono::steady_clock::now();
  const uint64_t frame = ++g_run.frames;
  if (!g_run.png_dir.empty() && frame % g_run.png_every == 0) write_png(frame);
  if (frame >= g_run.frames_wanted) {
    g_run.end = std::chrono::steady_clock::now();
    g_run.ended = true;
    psx_cpu_request_stop();
  }
}

}  // namespace

bool launch_headless_run_install_from_env(void) {
  uint64_t frames = 0;
  if (!parse_positive(std::getenv("TARNWHEEL_FRAMES"), &frames)) return false;
  g_run = HeadlessRun{};
  g_run.armed = true;
  g_run.armed_at = std::chrono::steady_clock::now();
  g_run.frames_wanted = frames;
  if (const char* dir = std::getenv("TARNWHEEL_PNG_DIR"); dir && *dir) {
    g_run.png_dir = dir;
    std::error_code ec;
    std::filesystem::create_directories(g_run.png_dir, ec);
    uint64_t every = 0;
    if (parse_positive(std::getenv("TARNWHEEL_PNG_EVERY"), &every)) g_run.png_every = every;
  }
  app_frame_hook_add(on_frame);
  return true;
}

uint64_t launch_headless_run_frames(void) { return g_run.frames; }

void launch_headless_run_report(void) {
  if (!g_run.armed) return;
  // The clock runs from the end of the first frame to the end of the last
  // (the run's tear-down left out): frames - 1 frames in that time. A run of
  // one frame has no such interval; it is timed from the bound's install.
  const auto end = g_run.ended ? g_run.end : std::chrono::steady_clock::now();
  const bool single = g_run.frames == 1;
  const auto from = single ? g_run.armed_at : g_run.start;
  const double seconds = g_run.frames ? std::chrono::duration<double>(end - from).count() : 0.0;
  const uint64_t timed = single ? 1 : (g_run.frames ? g_run.frames - 1 : 0);
  const double fps = seconds > 0 ? static_cast<double>(timed) / seconds : 0.0;
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::fflush(stderr);
  std::printf("tarnwheel: %llu frames in %.2f s: %.1f frames/s, %.2fx real time (60 frames/s), peak memory %ld MiB\n",
              static_cast<unsigned long long>(g_run.frames), seconds, fps, fps / 60.0, ru.ru_maxrss / 1024);
  // With the overlay tier on: how many calls into run-time loaded code its
  // shards ran, how many the interpreter ran, and what the shadow diff found.
  int active = 0;
  overlay_loader_status(&active, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
  if (active) {
    uint64_t loads = 0, native = 0, fallbacks = 0, shadow = 0, divergences = 0;
    uint32_t first = 0;
    overlay_loader_counters(&loads, nullptr, nullptr, &native, &fallbacks, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr);
    overlay_shadow_stats(&shadow, &divergences, &first);
    std::printf("tarnwheel: overlay tier: %llu native calls, %llu interpreted, %llu shard loads, %d registered, "
                "%llu shadow comparisons, %llu divergences\n",
                static_cast<unsigned long long>(native), static_cast<unsigned long long>(fallbacks),
                static_cast<unsigned long long>(loads), overlay_native_registered_count(),
                static_cast<unsigned long long>(shadow), static_cast<unsigned long long>(divergences));
  }
  std::fflush(stdout);
}
