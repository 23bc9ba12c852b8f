/*
 * Turns running counters into four printouts: a periodic frame line, a cadence line, a one-time
 * benchmark line and the FPS readout. The tick at the start of a host frame drives them, and its
 * first call reads the environment and takes the base values. Between ticks, other code adds pacer
 * waits and overlay work to totals in the shared g_reports and stamps the end of the frame. A
 * report subtracts its saved base from the current totals, prints the difference and, if it
 * repeats, makes the current values its next base.
 */
#include "app/frame/reports.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/launch/window.h"
#include "core/host_frame.h"
#include "core/dispatch.h"
#include "core/irq.h"
#include "gl/dynres_control.h"
#include "gl/dynres_governor.h"
#include "gl/framegen_control.h"
#include "gl/gl_coherence.h"
#include "gl/gl_renderer.h"
#include "gl/gl_rt_ring.h"
#include "gl/gl_scale_switch.h"
#include "gl/gl_settings.h"
#include "gpu/renderer.h"
#include "overlay/overlay_api.h"
#include "overlay/overlay_capture.h"
#include "overlay/overlay_shadow.h"
#include "platform/sdl/sdl_host.h"
#include "state/netplay_interfaces.h"
#include "spu/audio_output.h"
#include "spu/spu_debug.h"

namespace {

// Holds totals that only grow beside the base values subtracted from them. The default values mean
// that nothing has been read or measured yet, and a reset relies on that.
struct ReportState {
  bool started = false;
  // Frame report.
  int interval_ms = -1;
  uint64_t start_ms = 0, last_ms = 0, last_frame = 0, last_counter = 0;
  // The pacer's wait is kept twice: in nanoseconds here for the frame report, and in counter ticks
  // in pacer_ticks for the diagnostics.
  uint64_t pacer_ns = 0, last_pacer_ns = 0;
  uint64_t last_rt_wait_ns = 0, last_rt_busy_ns = 0, last_generated = 0, last_real = 0;
  // Runtime diagnostics.
  bool diag = false;
  // Starts at 1 because it is used as a divisor, also before the first tick has asked for the real
  // frequency.
  uint64_t freq = 1;
  uint32_t diag_ms = 5000;
  // Counter value at the end of the last frame; 0 means that no end has been stamped.
  uint64_t end_stamp = 0;
  uint64_t guest_work = 0;
  uint64_t pacer_ticks = 0;
  uint64_t autocapture = 0, provider_poll = 0;
  // These go from set to started to reported and not back, so a window prints at most once until
  // the state is reset.
  bool bench_set = false, bench_started = false, bench_reported = false;
  uint64_t bench_start = 0, bench_end = 0;
  // Counters copied at one moment, so that two copies can be subtracted. The owner, first_div, the
  // dispatch pressure and the maximum and last load times are printed as they stand instead.
  struct Snapshot {
    uint64_t counter = 0, frame = 0, guest_work = 0, pacer = 0, autocapture = 0, provider_poll = 0;
    uint64_t dirty_insns = 0, dirty_dispatches = 0;
    uint64_t spu_frames = 0, underruns = 0, overflows = 0;
    // The overlay tier: loader, hot owner, shadow runs, capture.
    uint64_t native = 0, interp = 0, loads = 0, invalidations = 0, unregistered = 0, stale = 0, revalidations = 0;
    uint32_t owner = 0;
    uint64_t owner_count = 0, shadow = 0, divergences = 0;
    uint32_t first_div = 0, triggers = 0;
    int overlays = 0;
    uint64_t dispatch_pressure = 0;
    uint64_t upload[6] = {};  // GL uploads: calls, rectangles, pixels, cpu, texture, draw ticks
    uint64_t load_total_us = 0, load_max_us = 0, load_last_us = 0;
  };
  // Two separate bases: the cadence report moves its own every interval, which must not disturb
  // the one the benchmark holds for its whole window.
  Snapshot bench_snap, cadence_snap;
  bool cadence_started = false;
  // FPS telemetry.
  int fps_on = -1;
  // The window title before the readout was added to it; empty means that it has yet to be
  // fetched.
  std::string base_title;
  bool fps_started = false;
  uint64_t fps_counter = 0, fps_frame = 0;
};
ReportState g_reports;

// Only the first character decides: "1" and "no" switch on, while an unset or empty variable, "0"
// and "01" leave it off.
bool env_switch(const char* name) {
  const char* v = std::getenv(name);
  return v && v[0] && v[0] != '0';
}

// Takes every base value at the same point, so that the first report covers the time since this
// frame and not totals built up earlier.
void first_frame() {
  ReportState& s = g_reports;
  s.started = true;
  // A frequency of 0 becomes 1, since every conversion from ticks divides by it.
  s.freq = sdl_host_perf_frequency() ? sdl_host_perf_frequency() : 1;
  s.interval_ms = frame_report_parse_interval(std::getenv("PSX_FRAME_REPORT_MS"));
  s.start_ms = s.last_ms = sdl_host_ticks_ms();
  s.last_frame = host_frame_number;
  s.last_counter = sdl_host_perf_counter();
  RenderThreadStats rt{};
  render_thread_get_stats(&rt);
  // The same three waits must be summed here and in frame_report, or the first difference would be
  // wrong.
  s.last_rt_wait_ns = rt.backpressure_ns + rt.ring_full_ns + rt.acquire_ns;
  s.last_rt_busy_ns = rt.render_busy_ns;
  framegen_frame_counts(&s.last_generated, &s.last_real);
  if (s.interval_ms > 0) std::printf("tarnwheel: frame report every %d ms\n", s.interval_ms);
  s.diag = env_switch("PSX_RUNTIME_PERF_DIAG");
  if (s.diag) {
    const char* iv = std::getenv("PSX_RUNTIME_PERF_DIAG_MS");
    // Only text that is not a number ends up here. A number out of range is clamped by the parser,
    // so "100" runs at 250 ms without a message.
    if (iv && !perf_diag_parse_interval(iv, &s.diag_ms)) {
      std::fprintf(stderr, "tarnwheel: ignoring invalid PSX_RUNTIME_PERF_DIAG_MS='%s'\n", iv);
      s.diag_ms = 5000;
    }
    uint64_t b0 = 0, b1 = 0;
    const char* bw = std::getenv("PSX_BENCH_WINDOW");
    const bool window = bw && perf_diag_parse_bench_window(bw, &b0, &b1);
    s.bench_set = window;
    s.bench_start = b0;
    s.bench_end = b1;
    if (bw && !window) {
      std::fprintf(stderr,
                   "tarnwheel: ignoring invalid PSX_BENCH_WINDOW='%s' (expected start:end, start >= 1, end > start)\n",
                   bw);
    }
    std::printf("tarnwheel: runtime perf diagnostics enabled: interval=%u ms", s.diag_ms);
    if (window) std::printf(", bench=%llu:%llu", static_cast<unsigned long long>(b0), static_cast<unsigned long long>(b1));
    std::printf("\n");
  }
  // The hotkey may have set the switch before the first frame; its choice then stands and the
  // variable is not read.
  if (s.fps_on < 0) s.fps_on = env_switch("PSX_FPS_TELEMETRY") ? 1 : 0;
  std::fflush(stdout);
}

// Gathers the totals of all the sources in one go. guest_work has to be up to date before the
// call, which the tick sees to.
ReportState::Snapshot take_snapshot() {
  ReportState::Snapshot n;
  n.counter = sdl_host_perf_counter();
  n.frame = host_frame_number;
  n.guest_work = g_reports.guest_work;
  n.pacer = g_reports.pacer_ticks;
  n.autocapture = g_reports.autocapture;
  n.provider_poll = g_reports.provider_poll;
  const PsxDispatchCounters dc = psx_dispatch_counters();
  n.dirty_insns = dc.insns;
  n.dirty_dispatches = dc.dirty_or_low_entries;
  // The loader call fills these four as well; they are not reported and are dropped.
  uint32_t smc_pc = 0, smc_address = 0, smc_size = 0;
  uint64_t regions = 0;
  overlay_loader_counters(&n.loads, &n.invalidations, &n.unregistered, &n.native, &n.interp, &n.stale, &smc_pc,
                          &smc_address, &smc_size, &regions, &n.revalidations);
  overlay_hot_native_entry(&n.owner, &n.owner_count);
  overlay_shadow_stats(&n.shadow, &n.divergences, &n.first_div);
  int capture_on = 0;
  overlay_autocapture_stats(&capture_on, &n.triggers, &n.dispatch_pressure);
  n.overlays = overlay_capture_entry_count();
  gl_get_upload_stats(n.upload);
  overlay_load_time_stats(&n.load_total_us, &n.load_max_us, &n.load_last_us);
  n.spu_frames = audio_tap_frames(0);
  // Only the underrun and overflow totals are kept from this query. The fill level and the
  // correction are momentary values, which cadence_report asks for itself.
  double fill = 0, target = 0, corr = 0;
  int legacy = 0, rate = 0;
  audio_stats_query(&fill, &target, &n.underruns, &n.overflows, &corr, &legacy, &rate);
  return n;
}

// For example, 25,000 ticks at 10,000,000 ticks per second are 2.5 ms.
double ms_of(uint64_t ticks) { return ticks * 1000.0 / g_reports.freq; }

// The benchmark window: a snapshot on its first frame, the deltas on its
// last.
void bench_window() {
  ReportState& s = g_reports;
  if (!s.bench_set || s.bench_reported) return;
  const uint64_t frame = host_frame_number;
  // Both ends are matched by equality, so a tick has to run on exactly that frame number. Without
  // the start snapshot the end frame prints nothing.
  if (frame == s.bench_start) {
    s.bench_snap = take_snapshot();
    s.bench_started = true;
  } else if (frame == s.bench_end && s.bench_started) {
    // The end frame's tick runs before that frame's work, so a window of 100:400 measures 300
    // frames, 100 to 399.
    const ReportState::Snapshot n = take_snapshot();
    const ReportState::Snapshot& o = s.bench_snap;
    std::printf("[BENCH] window=%llu:%llu frames=%llu wall_ms=%.3f guest_work_ms=%.3f pacer_ms=%.3f "
                "autocapture_main_ms=%.3f provider_poll_ms=%.3f dirty_insns=+%llu dirty_dispatches=+%llu "
                "overlay_native=+%llu overlay_interp=+%llu overlay_loads=+%u overlay_invalidations=+%u "
                "overlay_unregistered=+%u overlay_stale=+%llu overlay_revalidations=+%u capture_triggers=+%u "
                "capture_overlays=+%d capture_last_dispatch_delta=%llu\n",
                static_cast<unsigned long long>(s.bench_start), static_cast<unsigned long long>(s.bench_end),
                static_cast<unsigned long long>(n.frame - o.frame), ms_of(n.counter - o.counter),
                ms_of(n.guest_work - o.guest_work), ms_of(n.pacer - o.pacer), ms_of(n.autocapture - o.autocapture),
                ms_of(n.provider_poll - o.provider_poll), static_cast<unsigned long long>(n.dirty_insns - o.dirty_insns),
                static_cast<unsigned long long>(n.dirty_dispatches - o.dirty_dispatches),
                static_cast<unsigned long long>(n.native - o.native), static_cast<unsigned long long>(n.interp - o.interp),
                unsigned(n.loads - o.loads), unsigned(n.invalidations - o.invalidations),
                unsigned(n.unregistered - o.unregistered), static_cast<unsigned long long>(n.stale - o.stale),
                unsigned(n.revalidations - o.revalidations), n.triggers - o.triggers, n.overlays - o.overlays,
                static_cast<unsigned long long>(n.dispatch_pressure));
    std::fflush(stdout);
    s.bench_reported = true;
  }
}

// The cadence report every interval: guest rate, SPU output rate, audio
// buffer and rate control, and the work accounts per second.
void cadence_report() {
  ReportState& s = g_reports;
  const uint64_t now = sdl_host_perf_counter();
  // The interval is compared in counter ticks: 5000 ms at 10,000,000 ticks per second are
  // 50,000,000 ticks.
  if (s.cadence_started && now - s.cadence_snap.counter < static_cast<uint64_t>(s.diag_ms) * s.freq / 1000) return;
  const ReportState::Snapshot n = take_snapshot();
  // The first call has nothing to subtract from; it only stores the base, and the first line
  // follows an interval later.
  if (!s.cadence_started) {
    s.cadence_started = true;
    s.cadence_snap = n;
    return;
  }
  const ReportState::Snapshot& o = s.cadence_snap;
  const double secs = static_cast<double>(n.counter - o.counter) / s.freq;
  // fill and corr are printed as read at this moment. The underrun and overflow totals received
  // here go unused, as their differences come from the snapshots.
  double fill = 0, target = 0, corr = 0;
  uint64_t under = 0, over = 0;
  int legacy = 0, rate = 0;
  audio_stats_query(&fill, &target, &under, &over, &corr, &legacy, &rate);
  // Factor that turns a difference into a rate per second; 0 when no time has passed, which avoids
  // a division by zero.
  const double per = secs > 0 ? 1.0 / secs : 0.0;
  // The hot owner's count is a difference only while the owner stays the same: 500 after 300
  // prints 200, but a new owner with 500 prints 500. Its earlier activations are not known here,
  // hence the ">=" in the text.
  std::printf("tarnwheel: runtime cadence: guest=%.2f Hz, spu=%.1f Hz, audio_fill=%.1f ms, underruns=+%llu, "
              "overflows=+%llu, corr=%+.5f; GL upload=%.1f calls/s %.1f rect/s %.2f Mpix/s, cpu=%.1f tex=%.1f "
              "draw=%.1f ms/s; work guest=%.1f pacer=%.1f autocapture=%.1f provider_poll=%.1f ms/s, dirty=%.0f "
              "insn/s %.0f dispatch/s; overlay native=+%llu interp=+%llu hot_native_owner=0x%08X/activations>=+%llu "
              "shadow=+%llu div=+%llu first_div=0x%08X loads=+%u revalidations=+%u load_wall=%.1f ms max=%.1f "
              "last=%.1f ms; capture triggers=+%u overlays=+%d last_dispatch_delta=%llu\n",
              (n.frame - o.frame) * per, (n.spu_frames - o.spu_frames) * per, fill,
              static_cast<unsigned long long>(n.underruns - o.underruns),
              static_cast<unsigned long long>(n.overflows - o.overflows), corr, (n.upload[0] - o.upload[0]) * per,
              (n.upload[1] - o.upload[1]) * per, (n.upload[2] - o.upload[2]) * per / 1e6,
              ms_of(n.upload[3] - o.upload[3]) * per, ms_of(n.upload[4] - o.upload[4]) * per,
              ms_of(n.upload[5] - o.upload[5]) * per, ms_of(n.guest_work - o.guest_work) * per,
              ms_of(n.pacer - o.pacer) * per, ms_of(n.autocapture - o.autocapture) * per,
              ms_of(n.provider_poll - o.provider_poll) * per, (n.dirty_insns - o.dirty_insns) * per,
              (n.dirty_dispatches - o.dirty_dispatches) * per, static_cast<unsigned long long>(n.native - o.native),
              static_cast<unsigned long long>(n.interp - o.interp), n.owner,
              static_cast<unsigned long long>(n.owner_count - (n.owner == o.owner ? o.owner_count : 0)),
              static_cast<unsigned long long>(n.shadow - o.shadow),
              static_cast<unsigned long long>(n.divergences - o.divergences), n.first_div, unsigned(n.loads - o.loads),
              unsigned(n.revalidations - o.revalidations), (n.load_total_us - o.load_total_us) / 1000.0,
              n.load_max_us / 1000.0, n.load_last_us / 1000.0, n.triggers - o.triggers, n.overlays - o.overlays,
              static_cast<unsigned long long>(n.dispatch_pressure));
  std::fflush(stdout);
  // The snapshot just printed becomes the base, not a fresh one, so the time spent printing falls
  // into the next interval and no counts are lost.
  s.cadence_snap = n;
}

// The millisecond clock decides when a report is due and gives fps; the finer performance counter
// gives the wall time behind the busy shares and the generated and real rates.
void frame_report() {
  ReportState& s = g_reports;
  if (s.interval_ms <= 0) return;
  const uint64_t now_ms = sdl_host_ticks_ms();
  if (now_ms - s.last_ms < static_cast<uint64_t>(s.interval_ms)) return;
  const uint64_t counter = sdl_host_perf_counter();
  const double wall = static_cast<double>(counter - s.last_counter) / s.freq;
  const double pacer = (s.pacer_ns - s.last_pacer_ns) * 1e-9;
  // The render thread's waits for the producer and its busy time.
  RenderThreadStats rt{};
  render_thread_get_stats(&rt);
  const uint64_t rt_wait = rt.backpressure_ns + rt.ring_full_ns + rt.acquire_ns;
  const double waited = (rt_wait - s.last_rt_wait_ns) * 1e-9;
  // Whatever part of the wall time was neither waited nor paced counts as busy: 1.0 s with 0.1 s
  // of waits and 0.3 s of pacing gives 60%.
  const double emu_busy = wall > 0 ? (1.0 - (waited + pacer) / wall) * 100.0 : 0.0;
  const double render_busy =
      wall > 0 && render_thread_active() ? (rt.render_busy_ns - s.last_rt_busy_ns) * 100.0 * 1e-9 / wall : 0.0;
  uint64_t generated = 0, real = 0;
  framegen_frame_counts(&generated, &real);
  const double gen_fps = wall > 0 ? (generated - s.last_generated) / wall : 0.0;
  const double real_fps = wall > 0 ? (real - s.last_real) / wall : 0.0;
  GlRenderStats gs{};
  // The GL statistics are asked for only when OpenGL is the active renderer and ready; otherwise
  // dynres prints as 0.
  const bool gl_on = renderer_active_type() == RENDERER_OPENGL && gl_ready();
  if (gl_on) gl_render_stats_snapshot(&gs);
  const int dynres = gl_on ? gs.scale : 0;
  // The load of the governor in charge (the render thread's only while it runs).
  const double load = render_thread_active() ? dynres_rt_governor().last_load : dynres_main_governor().last_load;
  const double since = (now_ms - s.last_ms) / 1000.0;
  const double total = (now_ms - s.start_ms) / 1000.0;
  const uint64_t frame = host_frame_number;
  const double fps = since > 0 ? (frame - s.last_frame) / since : 0.0;
  const double avg = total > 0 ? frame / total : 0.0;
  std::printf("tarnwheel: frames=%llu elapsed_ms=%llu fps=%.1f avg_fps=%.1f emu_busy=%.1f%% render_busy=%.1f%% "
              "dynres=%d load=%.2f gen_fps=%.1f real_fps=%.1f\n",
              static_cast<unsigned long long>(frame), static_cast<unsigned long long>(now_ms - s.start_ms), fps, avg,
              emu_busy, render_busy, dynres, load, gen_fps, real_fps);
  std::fflush(stdout);
  // All bases move together. One left behind would make its next difference span two intervals
  // while being divided by the time of one.
  s.last_ms = now_ms;
  s.last_frame = frame;
  s.last_counter = counter;
  s.last_pacer_ns = s.pacer_ns;
  s.last_rt_wait_ns = rt_wait;
  s.last_rt_busy_ns = rt.render_busy_ns;
  s.last_generated = generated;
  s.last_real = real;
}

// Shows the rate about once a second in the window title, the on-screen status line and stderr; a
// headless run gets the stderr line alone.
void fps_telemetry() {
  ReportState& s = g_reports;
  if (s.fps_on != 1) return;
  const uint64_t counter = sdl_host_perf_counter();
  SDL_Window* w = app_window();
  // The first call after switching on only starts the measurement. The title is fetched now,
  // before the readout is added to it, so that the suffix does not pile up.
  if (!s.fps_started) {
    s.fps_started = true;
    s.fps_counter = counter;
    s.fps_frame = host_frame_number;
    if (w && s.base_title.empty()) s.base_title = sdl_host_window_title(w);
    return;
  }
  // Waits for at least one second of ticks; the rate divides by the time that really passed, so a
  // late tick does not inflate it.
  if (counter - s.fps_counter < s.freq) return;
  const double secs = static_cast<double>(counter - s.fps_counter) / s.freq;
  const double fps = (host_frame_number - s.fps_frame) / secs;
  const double speed = fps_speed(fps, psx_irq_vblank_is_pal() != 0);
  // With presentation blending the display runs at its own rate: the
  // blend's target, else the panel's.
  double display = 0.0;
  // display stays 0 without an active interpolation, and the texts below then leave out the
  // display part.
  if (gl_ready()) {
    const GlInterpolation gi = gl_get_interpolation();
    if (gi.enabled) display = gi.present_rate > 0.0 ? gi.present_rate : gi.host_rate;
  }
  if (!app_headless_mode() && w) {
    // The base title is cut to 255 bytes so that a long one leaves room in the buffer for the
    // readout.
    char title[384];
    if (display > 0.0)
      std::snprintf(title, sizeof title, "%.255s  [Game %.0f fps %.2fx | Display %.0f fps]", s.base_title.c_str(), fps,
                    speed, display);
    else
      std::snprintf(title, sizeof title, "%.255s  [Game %.0f fps %.2fx]", s.base_title.c_str(), fps, speed);
    sdl_host_set_window_title(w, title);
  }
  // The status line needs no window, so it is checked apart from the title.
  if (!app_headless_mode()) {
    char line[96];
    if (display > 0.0)
      std::snprintf(line, sizeof line, "Game %.0f FPS  %.2fx | Display %.0f FPS", fps, speed, display);
    else
      std::snprintf(line, sizeof line, "Game %.0f FPS  %.2fx", fps, speed);
    rewind_osd_status_text(line);
  }
  std::fprintf(stderr, "[FPS] game: %.1f fps (%.2fx) | frames: %llu\n", fps, speed,
               static_cast<unsigned long long>(host_frame_number));
  std::fflush(stderr);
  s.fps_counter = counter;
  s.fps_frame = host_frame_number;
}

}  // namespace

// The whole text has to be a number: "5000" gives 5000, while "5s", "-1" and a value that
// overflows give 0. The upper limit keeps the cast to int exact where long has 64 bits.
int frame_report_parse_interval(const char* text) {
  if (!text || !*text) return 0;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old error would
  // otherwise reject a good value.
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno || end == text || *end != '\0' || v <= 0 || v > 0x7FFFFFFF) return 0;
  return static_cast<int>(v);
}

// A number outside the range is accepted and clamped, so "-5" gives 250. On false *ms is left
// untouched.
bool perf_diag_parse_interval(const char* text, uint32_t* ms) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  if (errno || end == text || *end != '\0') return false;
  *ms = static_cast<uint32_t>(std::clamp<long long>(v, 250, 600000));
  return true;
}

// The first number must stop at the colon and the second at the end of the text. "100:400" passes;
// "0:5", "5:5" and "100:400x" do not. The outputs are written only on success.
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

// The list is taken by value, so sorting leaves the caller's order alone. With 20 gaps the index
// is (1900 - 95) / 100 = 18, the second largest.
uint32_t fps_gap_p95(std::vector<uint32_t> gaps) {
  if (gaps.empty()) return 0;
  std::sort(gaps.begin(), gaps.end());
  const size_t k = gaps.size();
  return gaps[k == 1 ? 0 : (95 * k - 95) / 100];
}

// 1.0 is full speed; 30 fps on NTSC gives about 0.50.
double fps_speed(double fps, bool pal) { return fps / (pal ? 50.0 : 59.94); }

// first_frame has to come first, as it sets the switches and the frequency used below. Guest work
// is added before the two diagnostic reports, so their snapshots include the frame that just
// ended.
void host_frame_reports_tick(void) {
  if (!g_reports.started) first_frame();
  if (g_reports.diag) {
    const uint64_t now = sdl_host_perf_counter();
    // Skipped without a stamp, and when the stamp is later than now, where the unsigned
    // subtraction would wrap to a huge value.
    if (g_reports.end_stamp != 0 && g_reports.end_stamp <= now) g_reports.guest_work += now - g_reports.end_stamp;
    bench_window();
    cadence_report();
  }
  frame_report();
  fps_telemetry();
}

void host_frame_reports_add_pacer_ns(uint64_t ns) {
  g_reports.pacer_ns += ns;
  // Converts to counter ticks: 2,000,000 ns at 10,000,000 ticks per second add 20,000.
  g_reports.pacer_ticks += static_cast<uint64_t>(ns * 1e-9 * g_reports.freq);
}

uint64_t host_frame_reports_stamp(void) { return g_reports.diag ? sdl_host_perf_counter() : 0; }

// The stamps must be in order. A first stamp of 0 means that it was taken with diagnostics off;
// then, or when a later one runs backwards, neither account is changed.
void host_frame_reports_add_overlay_work(uint64_t before_capture, uint64_t before_poll, uint64_t after_poll) {
  if (!g_reports.diag || !before_capture || before_poll < before_capture || after_poll < before_poll) return;
  g_reports.autocapture += before_poll - before_capture;
  g_reports.provider_poll += after_poll - before_poll;
}

void host_frame_perf_end_stamp(void) {
  if (g_reports.diag) g_reports.end_stamp = sdl_host_perf_counter();
}

bool host_frame_toggle_fps_telemetry(void) {
  ReportState& s = g_reports;
  // A press before the first frame still starts from the variable: with it set to on, the first
  // press switches the readout off.
  if (s.fps_on < 0) s.fps_on = env_switch("PSX_FPS_TELEMETRY") ? 1 : 0;
  const bool was_on = s.fps_on == 1;
  s.fps_on = was_on ? 0 : 1;
  // The readout measures afresh from its next frame.
  s.fps_started = false;
  s.fps_counter = s.fps_frame = 0;
  // Switched off: the window gets back the title the readout decorated.
  SDL_Window* w = app_window();
  // Must come before the clear below, which discards the saved title.
  if (was_on && w && !s.base_title.empty()) sdl_host_set_window_title(w, s.base_title.c_str());
  // Cleared when switching on as well, so that fps_telemetry fetches the title the window has by
  // then.
  s.base_title.clear();
  return s.fps_on == 1;
}

// Also clears started, so the next tick reads the environment again and takes new base values.
void host_frame_reports_reset(void) { g_reports = ReportState{}; }
