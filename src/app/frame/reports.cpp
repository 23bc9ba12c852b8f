#include "app/frame/reports.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/launch/window.h"
#include "core/host_frame.h"
#include "core/irq.h"
#include "platform/sdl/sdl_host.h"

namespace {

struct ReportState {
  bool started = false;
  // Frame report.
  int interval_ms = -1;
  uint64_t start_ms = 0, last_ms = 0, last_frame = 0, last_counter = 0;
  uint64_t pacer_ns = 0, last_pacer_ns = 0;
  // Runtime diagnostics.
  bool diag = false;
  uint64_t freq = 1;
  uint32_t diag_ms = 5000;
  uint64_t end_stamp = 0;
  uint64_t guest_work = 0;
  // FPS telemetry.
  int fps_on = -1;
  std::string base_title;
  bool fps_started = false;
  uint64_t fps_counter = 0, fps_frame = 0;
};
ReportState g_reports;

bool env_switch(const char* name) {
  const char* v = std::getenv(name);
  return v && v[0] && v[0] != '0';
}

void first_frame() {
  ReportState& s = g_reports;
  s.started = true;
  s.freq = sdl_host_perf_frequency() ? sdl_host_perf_frequency() : 1;
  s.interval_ms = frame_report_parse_interval(std::getenv("PSX_FRAME_REPORT_MS"));
  s.start_ms = s.last_ms = sdl_host_ticks_ms();
  s.last_frame = host_frame_number;
  s.last_counter = sdl_host_perf_counter();
  if (s.interval_ms > 0) std::printf("tarnwheel: frame report every %d ms\n", s.interval_ms);
  s.diag = env_switch("PSX_RUNTIME_PERF_DIAG");
  if (s.diag) {
    const char* iv = std::getenv("PSX_RUNTIME_PERF_DIAG_MS");
    if (iv && !perf_diag_parse_interval(iv, &s.diag_ms)) {
      std::fprintf(stderr, "tarnwheel: ignoring invalid PSX_RUNTIME_PERF_DIAG_MS='%s'\n", iv);
      s.diag_ms = 5000;
    }
    uint64_t b0 = 0, b1 = 0;
    const char* bw = std::getenv("PSX_BENCH_WINDOW");
    const bool window = bw && perf_diag_parse_bench_window(bw, &b0, &b1);
    if (bw && !window) {
      std::fprintf(stderr,
                   "tarnwheel: ignoring invalid PSX_BENCH_WINDOW='%s' (expected start:end, start >= 1, end > start)\n",
                   bw);
    }
    std::printf("tarnwheel: runtime perf diagnostics enabled: interval=%u ms", s.diag_ms);
    if (window) std::printf(", bench=%llu:%llu", static_cast<unsigned long long>(b0), static_cast<unsigned long long>(b1));
    std::printf("\n");
  }
  if (s.fps_on < 0) s.fps_on = env_switch("PSX_FPS_TELEMETRY") ? 1 : 0;
  std::fflush(stdout);
}

void frame_report() {
  ReportState& s = g_reports;
  if (s.interval_ms <= 0) return;
  const uint64_t now_ms = sdl_host_ticks_ms();
  if (now_ms - s.last_ms < static_cast<uint64_t>(s.interval_ms)) return;
  const uint64_t counter = sdl_host_perf_counter();
  const double wall = static_cast<double>(counter - s.last_counter) / s.freq;
  const double pacer = (s.pacer_ns - s.last_pacer_ns) * 1e-9;
  const double emu_busy = wall > 0 ? (1.0 - pacer / wall) * 100.0 : 0.0;
  const double since = (now_ms - s.last_ms) / 1000.0;
  const double total = (now_ms - s.start_ms) / 1000.0;
  const uint64_t frame = host_frame_number;
  const double fps = since > 0 ? (frame - s.last_frame) / since : 0.0;
  const double avg = total > 0 ? frame / total : 0.0;
  std::printf("tarnwheel: frames=%llu elapsed_ms=%llu fps=%.1f avg_fps=%.1f emu_busy=%.1f%% render_busy=%.1f%% "
              "dynres=%d load=%.2f gen_fps=%.1f real_fps=%.1f\n",
              static_cast<unsigned long long>(frame), static_cast<unsigned long long>(now_ms - s.start_ms), fps, avg,
              emu_busy, 0.0, 0, 0.0, 0.0, 0.0);
  std::fflush(stdout);
  s.last_ms = now_ms;
  s.last_frame = frame;
  s.last_counter = counter;
  s.last_pacer_ns = s.pacer_ns;
}

void fps_telemetry() {
  ReportState& s = g_reports;
  if (s.fps_on != 1) return;
  const uint64_t counter = sdl_host_perf_counter();
  SDL_Window* w = app_window();
  if (!s.fps_started) {
    s.fps_started = true;
    s.fps_counter = counter;
    s.fps_frame = host_frame_number;
    if (w && s.base_title.empty()) s.base_title = sdl_host_window_title(w);
    return;
  }
  if (counter - s.fps_counter < s.freq) return;
  const double secs = static_cast<double>(counter - s.fps_counter) / s.freq;
  const double fps = (host_frame_number - s.fps_frame) / secs;
  const double speed = fps_speed(fps, psx_irq_vblank_is_pal() != 0);
  if (!app_headless_mode() && w) {
    char title[384];
    std::snprintf(title, sizeof title, "%.255s  [Game %.0f fps %.2fx]", s.base_title.c_str(), fps, speed);
    sdl_host_set_window_title(w, title);
  }
  std::fprintf(stderr, "[FPS] game: %.1f fps (%.2fx) | frames: %llu\n", fps, speed,
               static_cast<unsigned long long>(host_frame_number));
  std::fflush(stderr);
  s.fps_counter = counter;
  s.fps_frame = host_frame_number;
}

}  // namespace

int frame_report_parse_interval(const char* text) {
  if (!text || !*text) return 0;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno || end == text || *end != '\0' || v <= 0 || v > 0x7FFFFFFF) return 0;
  return static_cast<int>(v);
}

bool perf_diag_parse_interval(const char* text, uint32_t* ms) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  if (errno || end == text || *end != '\0') return false;
  *ms = static_cast<uint32_t>(std::clamp<long long>(v, 250, 600000));
  return true;
}

bool perf_diag_parse_bench_window(const char* text, uint64_t* start, uint64_t* end_frame) {
  if (!text || !*text) return false;
  char* end = nullptr;
  const unsigned long long a = std::strtoull(text, &end, 10);
  if (end == text || *end != ':') return false;
  const char* second = end + 1;
  const unsigned long long b = std::strtoull(second, &end, 10);
  if (end == second || *end != '\0' || a < 1 || b <= a) return false;
  *start = a;
  *end_frame = b;
  return true;
}

uint32_t fps_gap_p95(std::vector<uint32_t> gaps) {
  if (gaps.empty()) return 0;
  std::sort(gaps.begin(), gaps.end());
  const size_t k = gaps.size();
  return gaps[k == 1 ? 0 : (95 * k - 95) / 100];
}

double fps_speed(double fps, bool pal) { return fps / (pal ? 50.0 : 59.94); }

void host_frame_reports_tick(void) {
  if (!g_reports.started) first_frame();
  if (g_reports.diag) {
    const uint64_t now = sdl_host_perf_counter();
    if (g_reports.end_stamp != 0 && g_reports.end_stamp <= now) g_reports.guest_work += now - g_reports.end_stamp;
  }
  frame_report();
  fps_telemetry();
}

void host_frame_reports_add_pacer_ns(uint64_t ns) { g_reports.pacer_ns += ns; }

void host_frame_perf_end_stamp(void) {
  if (g_reports.diag) g_reports.end_stamp = sdl_host_perf_counter();
}

void host_frame_toggle_fps_telemetry(void) { g_reports.fps_on = g_reports.fps_on == 1 ? 0 : 1; }

void host_frame_reports_reset(void) { g_reports = ReportState{}; }
