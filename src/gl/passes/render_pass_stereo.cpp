// Stereo pairs: the left and the right eye are two complete render passes
// run from the same machine state; the GL side stages each eye's image and
// publishes the pair once both are staged. A pair costing more than 80 % of
// its budget is shed, with one request in 30 let through to measure again.
#include <cstring>

#include "bus/bus.h"
#include "core/irq.h"
#include "gte/gte.h"
#include "gl/passes/render_pass_internal.h"
#include "platform/clock.h"

namespace {
RenderPassModule& g = g_render_pass;

struct StereoRun {
  StereoPairStats stats;
  int running;
  uint32_t over_budget;
};
StereoRun sr = {};

void reset_stats() {
  std::memset(&sr.stats, 0, sizeof sr.stats);
  sr.stats.last_eye = -1;
  sr.stats.last_failed_eye = -1;
  sr.stats.last_failure = "";
  sr.stats.last_failed_reason = "";
}

int32_t refuse(const char* reason) {
  ++sr.stats.refused;
  sr.stats.last_failure = reason;
  return 0;
}

// The eye's view as the checkpoint left it for the callback.
void note_eye_view(int eye) {
  int32_t x = 0, y = 0, z = 0;
  psx_gte_get_eye_offset(&x, &y, &z);
  sr.stats.eye_view[eye][0] = x;
  sr.stats.eye_view[eye][1] = y;
  sr.stats.eye_view[eye][2] = z;
}
}  // namespace

int render_pass_eye_trampoline(PsxCpuContext* ctx, void* bundle, uint32_t) {
  const RenderPassEyeBundle* b = static_cast<const RenderPassEyeBundle*>(bundle);
  if (!b || !b->callback) return 0;
  // The executor passes the request's argument; the eye is the bundle's.
  const uint32_t eye = b->eye;
  const int kept = b->callback(ctx, b->user, eye);
  // The view in effect at the end of the eye's pass.
  if (eye < 2) note_eye_view(int(eye));
  return kept;
}

int32_t render_pass_run_stereo_pair(PsxCpuContext* ctx, const RenderPassRequest* req, RenderPassCallback cb,
                                    void* user) {
  if (sr.stats.last_failure == nullptr) reset_stats();
  // 1.
  if (sr.running) return 0;
  ++sr.stats.attempts;
  sr.stats.last_eye = -1;
  // 2.
  if (!ctx || !req || !cb || req->struct_size < 16 || req->w == 0 || req->h == 0 || req->argument < 1 ||
      req->argument > 8 || uint32_t(req->x) + req->w > 1024 || uint32_t(req->y) + req->h > 512)
    return refuse("arguments");
  if (render_pass_availability(1) != 0) return refuse("status");
  // 3. Budget.
  const double budget_ms = double(req->argument) * (double(psx_irq_vblank_frame_period()) / 33868.8) * 0.8;
  if (sr.stats.avg_pair_ms > budget_ms) {
    ++sr.over_budget;
    if (sr.over_budget <= 29) {
      ++sr.stats.shed;
      return 0;
    }
  }
  sr.over_budget = 0;
  // 4. A shard's pending cycles reach the scheduler first.
  render_pass_flush_shard_cycles();
  const uint64_t cycle = psx_cycle_count;
  const uint64_t stores = psx_bus_counters().stores;
  const uint64_t mismatches = g.stats.verify_mismatch;
  const uint64_t aborted = g.stats.aborted;
  sr.stats.last_failure = "";
  std::memset(sr.stats.eye_cycles, 0, sizeof sr.stats.eye_cycles);
  std::memset(sr.stats.eye_hashes, 0, sizeof sr.stats.eye_hashes);
  if (g.gl.stereo_stage_reset) g.gl.stereo_stage_reset();
  RenderPassRequest eye_req = {16, 0, req->x, req->y, req->w, req->h};
  RenderPassEyeBundle bundle = {cb, user, 0};
  sr.running = 1;
  ++g.plan_counter;
  const uint64_t t0 = platform_clock_ns();
  const bool verify = render_pass_verify_enabled() != 0;
  const char* reason = nullptr;
  // 5.
  for (int eye = 0; eye < 2 && !reason; ++eye) {
    sr.stats.last_eye = eye;
    if (psx_cycle_count != cycle || psx_bus_counters().stores != stores) {
      reason = "checkpoint_changed";
      break;
    }
    sr.stats.eye_cycles[eye] = psx_cycle_count;
    sr.stats.eye_hashes[eye] = verify ? render_pass_state_hash(ctx) : 0;
    bundle.eye = uint32_t(eye);
    const uint64_t discarded = g.stats.discarded, verify_before = g.stats.verify_mismatch;
    if (!render_pass_run(ctx, &eye_req, render_pass_eye_trampoline, &bundle, eye)) {
      if (g.stats.verify_mismatch != verify_before)
        reason = "restore_verify";
      else if (g.stats.aborted != aborted)
        reason = "eye_abort";
      else if (g.stats.discarded != discarded || g.attempt.reason)
        reason = "eye_refused_or_discarded";
      else
        reason = "eye_capture";  // kept, but the GL side could not stage the image
    }
  }
  // 6.
  if (!reason && (g.stats.verify_mismatch != mismatches || sr.stats.eye_cycles[0] != sr.stats.eye_cycles[1] ||
                  (verify && sr.stats.eye_hashes[0] != sr.stats.eye_hashes[1])))
    reason = "eye_checkpoint_mismatch";
  // 7.
  sr.stats.last_pair_ms = double(platform_clock_ns() - t0) / 1e6;
  sr.stats.avg_pair_ms =
      sr.stats.avg_pair_ms > 0 ? 0.1 * sr.stats.last_pair_ms + 0.9 * sr.stats.avg_pair_ms : sr.stats.last_pair_ms;
  // 8.
  if (!reason) {
    if (g.gl.stereo_publish && g.gl.stereo_publish(sr.stats.attempts, cycle, sr.stats.eye_view)) {
      ++sr.stats.pairs;
      sr.stats.last_pair_id = sr.stats.attempts;
      sr.stats.last_guest_cycle = cycle;
      sr.running = 0;
      return 1;
    }
    reason = "pair_publish";
  }
  // 9.
  ++sr.stats.failed;
  sr.stats.last_failure = reason;
  sr.stats.last_failed_attempt = sr.stats.attempts;
  sr.stats.last_failed_eye = sr.stats.last_eye;
  sr.stats.last_failed_reason = reason;
  sr.stats.retained_pair_id = sr.stats.last_pair_id;
  if (g.gl.stereo_stage_reset) g.gl.stereo_stage_reset();
  sr.running = 0;
  return 0;
}

void render_pass_stereo_stats_get(StereoPairStats* out) {
  if (sr.stats.last_failure == nullptr) reset_stats();
  if (out) *out = sr.stats;
}

int32_t render_pass_set_stereo_presentation(uint32_t p) {
  if (p >= 2) return 0;
  return g.gl.stereo_set_presentation ? g.gl.stereo_set_presentation(p) : 0;
}

// Start-up: the pair statistics and the GL stage (from render_pass_reset).
int32_t render_pass_stereo_pair_running(void) { return sr.running; }

void render_pass_stereo_reset(void) {
  reset_stats();
  sr.running = 0;
  sr.over_budget = 0;
  if (g.gl.stereo_reset) g.gl.stereo_reset();
}
