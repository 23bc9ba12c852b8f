/*
 * Keeps the control state of frame generation in one shared struct: the switches, the rates, the
 * pause deadline, the frame counters and the GPU-timer totals. The setters and getters are thin
 * wrappers around its atomics, so threads can exchange these values without a lock. Switch changes
 * sync with the render thread first when a GL context exists, and the schedule is reset through an
 * installed hook. Camera data is packed into fixed 84-byte ring records and unpacked by the same
 * word layout. The status report combines the counters, rates and pause with figures from an
 * installed schedule source.
 */
#include "gl/framegen_control.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gl/dynres_hooks.h"
#include "gl/frame_cost.h"
#include "gl/gl_framegen.h"
#include "gl/gl_internal.h"

namespace {

struct FramegenState {
  std::atomic<int> enabled{0}, forced{0}, reprojection{0}, measuring{0};
  std::atomic<double> refresh_hz{0.0}, guest_hz{0.0};
  std::atomic<uint64_t> hold_until{0};
  std::atomic<const char*> hold_reason{""};
  std::atomic<uint64_t> generated{0}, real{0};
  // GPU-timer totals under a sequence counter (odd while being updated).
  std::atomic<uint32_t> timer_seq{0};
  std::atomic<uint64_t> timer_generated{0}, timer_samples{0}, timer_ns{0};
  // Null until installed; both are checked before the call, and passing null to the setters
  // removes them again.
  void (*schedule_source)(FramegenScheduleReport*) = nullptr;
  void (*schedule_reset)(void) = nullptr;
};
FramegenState s;

void reset_schedule() {
  if (s.schedule_reset) s.schedule_reset();
}

uint32_t word_at(const void* p, size_t offset) {
  uint32_t v = 0;
  std::memcpy(&v, static_cast<const uint8_t*>(p) + offset, 4);
  return v;
}

}  // namespace

// The environment is read again on each call and only its first character counts, so "10" forces
// as well as "1". The schedule is reset even when the switch keeps its value.
int frame_generation(int enable) {
  // Comes before the store and the releases below, because those free GL resources and need the
  // render thread synced.
  if (glr::g.context) dynres_sync_if_threaded("frame_generation");
  s.enabled.store(enable ? 1 : 0);
  const char* f = std::getenv("PSX_FRAME_GEN_FORCE");
  s.forced.store(f && f[0] == '1' ? 1 : 0);
  if (!enable && glr::g.context) {
    framegen_release_hold_targets();
    framegen_release_reprojection();
  }
  reset_schedule();
  return s.enabled.load();
}

// Only 1 selects depth reprojection; another value such as 2 gives 0. Returns the flag now in
// force, not the previous one.
int frame_generation_method(int method) {
  if (glr::g.context) dynres_sync_if_threaded("frame_generation_method");
  const int flag = method == 1 ? 1 : 0;
  // The exchange yields the old flag, so the release runs only on the step from 1 to 0 and a
  // repeated call leaves the schedule alone.
  const int old = s.reprojection.exchange(flag);
  if (old != flag) {
    if (old == 1) framegen_release_reprojection();
    reset_schedule();
  }
  return flag;
}

int framegen_enabled(void) { return s.enabled.load(std::memory_order_relaxed); }
int framegen_forced(void) { return s.forced.load(); }
int framegen_method_reprojection(void) { return s.reprojection.load(); }

// Clears the flag without a release or a schedule reset. A later frame_generation_method(1) then
// sees a change from 0 to 1 and resets the schedule.
void framegen_reprojection_failed(void) { s.reprojection.store(0); }

void framegen_pack_camera_data(uint8_t out[kFramegenCameraBytes], const void* header_a, const void* primitive,
                               const void* header_b, const void* vertex_a, const void* vertex_b) {
  std::memcpy(out + 0, header_a, 8);
  // Third word of header A, then the two vertex records interleaved as a0, b0, a1, b1, a2, b2.
  // These seven words fill bytes 8 to 35, so the primitive starts at 36 and header B at 72, ending
  // at 84.
  const uint32_t words[] = {word_at(header_a, 8),  word_at(vertex_a, 0), word_at(vertex_b, 0),
                            word_at(vertex_a, 4),  word_at(vertex_b, 4), word_at(vertex_a, 8),
                            word_at(vertex_b, 8)};
  std::memcpy(out + 8, words, sizeof words);
  std::memcpy(out + 36, primitive, 32);
  const uint32_t ninth = word_at(primitive, 32);
  std::memcpy(out + 68, &ninth, 4);
  std::memcpy(out + 72, header_b, 8);
  const uint32_t b8 = word_at(header_b, 8);
  std::memcpy(out + 80, &b8, 4);
}

namespace {
void screen_words(const FramegenCameraRecord* r, uint32_t out[3]) {
  // The mask keeps a negative x out of the y half: x = -2, y = 5 gives 0x0005FFFE. Coordinates
  // outside the signed 16-bit range wrap, so 40000 comes back as -25536.
  for (int k = 0; k < 3; ++k)
    out[k] = (static_cast<uint32_t>(r->sx[k]) & 0xFFFFu) | (static_cast<uint32_t>(r->sy[k]) << 16);
}
}  // namespace

void framegen_pack_camera_record(uint8_t out[kFramegenCameraBytes], const FramegenCameraRecord* r) {
  uint32_t screen[3];
  screen_words(r, screen);
  framegen_pack_camera_data(out, r->key, r->pos, screen, r->h, r->site);
}

void framegen_queue_camera_record(const FramegenCameraRecord* r) {
  uint32_t screen[3];
  screen_words(r, screen);
  framegen_queue_camera_data(r->key, r->pos, screen, r->h, r->site);
}

void framegen_unpack_camera_record(const uint8_t in[kFramegenCameraBytes], FramegenCameraRecord* r) {
  uint32_t w[21];
  std::memcpy(w, in, sizeof w);
  // Undoes the interleaving: vertex k = 1 takes key w[1], scale w[5], site w[6], position w[12] to
  // w[14] and screen word w[19].
  for (int k = 0; k < 3; ++k) {
    r->key[k] = w[k];
    r->h[k] = static_cast<int32_t>(w[3 + 2 * k]);
    r->site[k] = w[4 + 2 * k];
    for (int c = 0; c < 3; ++c) r->pos[k][c] = static_cast<int32_t>(w[9 + 3 * k + c]);
    r->sx[k] = static_cast<int16_t>(w[18 + k] & 0xFFFFu);
    r->sy[k] = static_cast<int16_t>(w[18 + k] >> 16);
  }
}

void framegen_queue_camera_data(const void* header_a, const void* primitive, const void* header_b,
                                const void* vertex_a, const void* vertex_b) {
  if (!framegen_enabled() || !dynres_threaded_caller()) return;
  const DynresThreadHooks& h = dynres_thread_hooks();
  if (!h.ring_alloc || !h.ring_commit) return;
  void* p = h.ring_alloc(kFramegenCameraOpcode, 0, kFramegenCameraBytes);
  if (!p) return;
  framegen_pack_camera_data(static_cast<uint8_t*>(p), header_a, primitive, header_b, vertex_a, vertex_b);
  h.ring_commit();
}

void framegen_set_rates(double refresh_hz, double guest_hz) {
  s.refresh_hz.store(refresh_hz);
  // A guest rate of 1.0 or less keeps the stored one: (60, 0) updates the refresh rate and leaves
  // the guest rate alone.
  if (guest_hz > 1.0) s.guest_hz.store(guest_hz);
}

void framegen_rates(double* refresh_hz, double* guest_hz) {
  if (refresh_hz) *refresh_hz = s.refresh_hz.load();
  if (guest_hz) *guest_hz = s.guest_hz.load();
}

void framegen_dynres_notice(int kind, double seconds) {
  if (!framegen_enabled()) return;
  const bool reproject = framegen_method_reprojection() != 0;
  if (kind == 1 && reproject) return;
  // A duration of zero or less becomes 0.1 s, then the reprojection cap applies: kind 0 with 0
  // seconds holds for 100,000,000 ns, or 50,000,000 ns with reprojection.
  double len = seconds <= 0 ? 0.1 : seconds;
  if (reproject) len = std::min(len, 0.05);
  // Stored whether or not the deadline moves, so a shorter notice still replaces the reason.
  s.hold_reason.store(kind == 0 ? "dynres stepped down" : "dynres over budget");
  const uint64_t until = dynres_clock_ns() + static_cast<uint64_t>(len * 1e9);
  uint64_t cur = s.hold_until.load();
  // Raises the deadline to the later of the two and never shortens it. A failed exchange reloads
  // cur, so a longer hold set by another thread in between ends the loop.
  while (until > cur && !s.hold_until.compare_exchange_weak(cur, until)) {
  }
}

void framegen_control_init(void) {
  s.enabled = 0;
  s.forced = 0;
  s.reprojection = 0;
  s.measuring = 0;
  s.refresh_hz = 0.0;
  s.guest_hz = 0.0;
  s.hold_until = 0;
  s.hold_reason = "";
  s.generated = 0;
  s.real = 0;
  s.timer_seq = 0;
  s.timer_generated = 0;
  s.timer_samples = 0;
  s.timer_ns = 0;
  reset_schedule();
}

uint64_t framegen_hold_until_ns(void) { return s.hold_until.load(); }
const char* framegen_hold_reason(void) { return s.hold_reason.load(); }

void framegen_frame_counts(uint64_t* generated, uint64_t* real) {
  if (generated) *generated = s.generated.load();
  if (real) *real = s.real.load();
}

void framegen_count_frame(int generated) { (generated ? s.generated : s.real).fetch_add(1); }

uint64_t framegen_gpu_timer_totals(uint64_t* generated, uint64_t* samples, uint64_t* gpu_ns) {
  uint64_t g = 0, m = 0, ns = 0;
  for (;;) {
    const uint32_t a = s.timer_seq.load(std::memory_order_acquire);
    if (a & 1u) continue;
    g = s.timer_generated.load(std::memory_order_relaxed);
    m = s.timer_samples.load(std::memory_order_relaxed);
    ns = s.timer_ns.load(std::memory_order_relaxed);
    // Keeps the three relaxed loads ahead of the second sequence read. If that read gives 6 after
    // a first 4, an update came in between and the totals are read again.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (s.timer_seq.load(std::memory_order_relaxed) == a) break;
  }
  if (generated) *generated = g;
  if (samples) *samples = m;
  if (gpu_ns) *gpu_ns = ns;
  return ns;
}

// Takes the sequence from, say, 4 to 5 and then 6 around the additions. It needs one writer at a
// time: two overlapping calls would make the count even in mid-update.
void framegen_add_gpu_timer(uint64_t generated, uint64_t samples, uint64_t gpu_ns) {
  s.timer_seq.fetch_add(1, std::memory_order_acq_rel);
  // Stops the additions from becoming visible before the odd sequence value.
  std::atomic_thread_fence(std::memory_order_release);
  s.timer_generated.fetch_add(generated, std::memory_order_relaxed);
  s.timer_samples.fetch_add(samples, std::memory_order_relaxed);
  s.timer_ns.fetch_add(gpu_ns, std::memory_order_relaxed);
  s.timer_seq.fetch_add(1, std::memory_order_release);
}

void gl_render_thread_costs_snapshot(uint64_t out[6]) {
  RenderThreadFrameCost c{};
  gl_render_cost_snapshot(&c);
  const uint64_t v[6] = {c.frames, c.frame_ns, c.cpu_ns, c.gpu_ns, c.gpu_frames, c.discarded};
  std::memcpy(out, v, sizeof v);
}

int dynres_set_render_thread_mode(int flag) { return s.measuring.exchange(flag ? 1 : 0); }
int dynres_render_thread_mode(void) { return s.measuring.load(std::memory_order_relaxed); }

void framegen_set_schedule_source(void (*fill)(FramegenScheduleReport*)) { s.schedule_source = fill; }
void framegen_set_schedule_reset(void (*reset)(void)) { s.schedule_reset = reset; }

namespace {

// Reason texts are the system's own; anything else is written as "?".
const char* safe_text(const char* t) {
  if (!t) return "";
  // Nothing is escaped: a quote, backslash or control byte would break the JSON string, so the
  // whole text is dropped. The unsigned cast keeps bytes from 0x80 up from counting as below 0x20.
  for (const char* p = t; *p; ++p)
    if (*p == '"' || *p == '\\' || static_cast<unsigned char>(*p) < 0x20) return "?";
  return t;
}

}  // namespace

// Writes only the members, without the enclosing braces, so the caller supplies those. A null
// buffer is accepted only with size 0.
int framegen_status_json(char* buffer, size_t size) {
  if (!buffer && size) return -1;
  if (size) buffer[0] = '\0';
  FramegenScheduleReport r{};
  if (s.schedule_source) s.schedule_source(&r);
  const DynresThreadHooks& h = dynres_thread_hooks();
  const int running = h.running && h.running() ? 1 : 0;
  const int enabled = framegen_enabled();
  const uint64_t now = dynres_clock_ns(), until = s.hold_until.load();
  const double held_s = until > now ? (until - now) * 1e-9 : 0.0;
  uint64_t tg = 0, tm = 0, tns = 0;
  framegen_gpu_timer_totals(&tg, &tm, &tns);
  double refresh = 0, guest = 0;
  framegen_rates(&refresh, &guest);
  // A unit quaternion's scalar part is the cosine of half the angle, so 0.5 gives 120 degrees. The
  // absolute value treats q and -q as one rotation, and the cap at 1.0 keeps a rounding excess
  // from turning acos into NaN.
  const double angle = 2.0 * std::acos(std::min(1.0, std::fabs(r.quat_w))) * 180.0 / M_PI;
  const double shift = std::sqrt(r.shift[0] * r.shift[0] + r.shift[1] * r.shift[1] + r.shift[2] * r.shift[2]);
  DynresText j{buffer, size};
  // A pending hold does not clear "active"; it shows up in "held_s" instead.
  j.add("\"enabled\":%d,\"active\":%d,\"forced\":%d,\"generated\":%llu,\"real\":%llu,", enabled,
        enabled && running && r.breaker_s <= 0 ? 1 : 0, framegen_forced(),
        static_cast<unsigned long long>(s.generated.load()), static_cast<unsigned long long>(s.real.load()));
  j.add("\"flips\":%llu,\"dups\":%llu,\"flushed\":%llu,\"not_planned\":%llu,\"last_n\":%d,\"slots\":%d,"
        "\"flip_vblanks\":%d,\"refresh_hz\":%.2f,",
        (unsigned long long)r.flips, (unsigned long long)r.dups, (unsigned long long)r.flushed,
        (unsigned long long)r.not_planned, r.last_n, r.slots, r.flip_vblanks, refresh);
  // The GPU time is a mean per timer sample: 6,000,000 ns over 3 samples prints 2.000. Without
  // samples it prints 0 instead of dividing by zero.
  j.add("\"real_ms\":%.3f,\"gen_ms\":%.3f,\"gen_cpu_ms\":%.3f,\"gen_gpu_ms\":%.3f,\"swap_ms\":%.3f,"
        "\"match_ms\":%.3f,",
        r.real_ms, r.gen_ms, r.gen_cpu_ms, tm ? tns * 1e-6 / static_cast<double>(tm) : 0.0, r.gen_swap_ms,
        r.match_ms);
  j.add("\"prims\":%llu,\"views\":%llu,\"pairs\":%llu,\"inliers\":%llu,\"src_triangles\":%llu,"
        "\"breaker_s\":%.3f,\"trips\":%llu,\"last_trip\":\"%s\",\"held_s\":%.3f,\"last_hold\":\"%s\",",
        (unsigned long long)r.prims, (unsigned long long)r.views, (unsigned long long)r.pairs,
        (unsigned long long)r.inliers, (unsigned long long)r.src_triangles, r.breaker_s > 0 ? r.breaker_s : 0.0,
        (unsigned long long)r.trips, safe_text(r.last_trip), held_s, safe_text(s.hold_reason.load()));
  j.add("\"swaps\":%llu,\"gen_samples\":%llu,\"gen_cold\":%llu,\"gen_probes\":%llu,\"ignored_late\":%llu,"
        "\"ignored_bp\":%llu,\"real_cpu_ms\":%.3f,\"real_gpu_ms\":%.3f,\"ceiling\":%.3f,",
        (unsigned long long)r.swaps, (unsigned long long)tm, (unsigned long long)r.gen_cold,
        (unsigned long long)r.gen_probes, (unsigned long long)r.ignored_late, (unsigned long long)r.ignored_bp,
        r.real_cpu_ms, r.real_gpu_ms, r.ceiling);
  j.add("\"trips_late\":%llu,\"trips_backed_up\":%llu,\"trips_behind\":%llu,\"place_camera\":%llu,"
        "\"place_object\":%llu,\"place_neighbour\":%llu,\"place_unchanged\":%llu,\"cam_angle_deg\":%.3f,"
        "\"cam_shift\":%.4f,",
        (unsigned long long)r.trips_late, (unsigned long long)r.trips_backed_up,
        (unsigned long long)r.trips_behind, (unsigned long long)r.place_camera,
        (unsigned long long)r.place_object, (unsigned long long)r.place_neighbour,
        (unsigned long long)r.place_unchanged, angle, shift);
  j.add("\"clamped\":%llu,\"guessed\":%llu,\"verdict_ok\":%llu,\"rejected\":%llu,\"reject_why\":\"%s\","
        "\"noplan_why\":\"%s\",\"rp_ms\":[0,%.3f,%.3f],\"rp_zn\":%llu,\"reprojected\":%llu,"
        "\"reproject_fallback\":%llu,\"reproject\":%d,",
        (unsigned long long)r.clamped, (unsigned long long)r.guessed, (unsigned long long)r.verdict_ok,
        (unsigned long long)r.rejected, safe_text(r.reject_why), safe_text(r.noplan_why), r.rp_z_ms,
        r.rp_warp_ms, (unsigned long long)r.rp_zn, (unsigned long long)r.reprojected,
        (unsigned long long)r.reproject_fallback, framegen_method_reprojection());
  // The last group ends without a comma, so the caller can close the object right after it.
  j.add("\"np\":[%llu,%llu,%llu,%llu],\"end_ahead\":%llu,\"end_bp\":%llu,\"end_phase\":%.3f",
        (unsigned long long)r.np[0], (unsigned long long)r.np[1], (unsigned long long)r.np[2],
        (unsigned long long)r.np[3], (unsigned long long)r.end_ahead, (unsigned long long)r.end_bp,
        r.end_phase);
  return j.len;
}
