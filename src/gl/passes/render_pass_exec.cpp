// The render-pass executor (see render_pass.h).
//
// A pass goes: refused (nothing touched), or opened (GL begin) ->
// checkpointed -> guest running (busy, speculation armed with the watchdog)
// -> closed (GL end) -> restored (speculation ended) -> accounted. After 8
// faults (VRAM writes outside the pass rectangle, watchdog fires and device
// reads together) passes stay disabled until the program ends.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bus/bus.h"
#include "bus/dma_list.h"
#include "core/core_links.h"
#include "core/irq.h"
#include "gl/passes/render_pass_internal.h"
#include "gte/gte.h"
#include "gte/widescreen.h"
#include "mods/mod_host_links.h"
#include "overlay/overlay_api.h"
#include "platform/clock.h"

RenderPassModule g_render_pass;

namespace {
RenderPassModule& g = g_render_pass;

constexpr uint64_t kWatchdogDefault = 8000000;
// Compared with the sum of the three fault counters, not with each one: 3 leaks, 4 watchdog fires
// and 1 device read reach it.
constexpr uint64_t kFaultsToDisable = 8;

struct EnvCache {
  int watchdog_read;
  uint64_t watchdog;
  int verify;  // -1 unread
};
EnvCache env = {0, kWatchdogDefault, -1};

// A link that was not registered answers 0, so the condition it asks about does not block a pass.
int32_t host_flag(int32_t (*fn)(void)) { return fn ? fn() : 0; }

// Maps a pass kind to the type render_pass_availability takes: -1 gives 0, -2 gives 2, and the eye
// kinds 0 and 1 both give 1.
int32_t type_of(int32_t kind) {
  if (kind == RENDER_PASS_KIND_INBETWEEN) return 0;
  if (kind == RENDER_PASS_KIND_LOCAL_VIEW) return 2;
  return 1;
}

uint64_t now_ticks() { return platform_clock_ns(); }
double to_ms(uint64_t ticks) { return static_cast<double>(ticks) * g.ms_per_tick; }
// A running average that gives the new sample a tenth of the weight: 2.0 followed by 4.0 becomes
// 2.2. While the average is 0 the sample is taken as it is, so the first pass is not averaged with
// nothing.
void average(double& avg, double sample) { avg = avg > 0 ? 0.1 * sample + 0.9 * avg : sample; }

uint64_t guest_stores() { return psx_bus_counters().stores; }

// Refusal in steps 2, 3, 6 and 7: reason and status into the attempt,
// copied to last_failure.
int32_t refuse(const char* reason, int32_t status) {
  // The caller must have filled in the attempt already, because the whole record is copied to
  // last_failure.
  g.attempt.reason = reason;
  g.attempt.status = status;
  render_pass_note_failure();
  return 0;
}

void fill_gl_diag() {
  // Without this function the diagnostic stays zeroed from the start of the attempt, and the
  // refusal falls back to the reason "gl_begin".
  if (g.gl.pass_begin_diag) g.gl.pass_begin_diag(&g.attempt.gl);
}

// A missing function counts as a refusal, so nothing has been opened when this returns 0.
int32_t gl_begin(int32_t kind, const RenderPassRequest* r, int capture, int reuse) {
  if (kind == RENDER_PASS_KIND_INBETWEEN)
    return g.gl.pass_begin ? g.gl.pass_begin(r->x, r->y, r->w, r->h, capture, g.flip_interval, reuse) : 0;
  if (kind == RENDER_PASS_KIND_LOCAL_VIEW)
    return g.gl.local_view_begin ? g.gl.local_view_begin(r->x, r->y, r->w, r->h) : 0;
  return g.gl.stereo_begin ? g.gl.stereo_begin(r->x, r->y, r->w, r->h, reuse) : 0;
}

int32_t render_pass_gl_end(int32_t kind, uint32_t phase, int32_t keep) {
  if (kind == RENDER_PASS_KIND_INBETWEEN) {
    // The answer is ignored for in-between passes, so a pass worth keeping counts as kept. The
    // other kinds need a nonzero answer.
    if (g.gl.pass_end) g.gl.pass_end(phase, keep);
    return 1;
  }
  if (kind == RENDER_PASS_KIND_LOCAL_VIEW) return g.gl.local_view_end ? g.gl.local_view_end(keep) : 0;
  // For the eyes the kind is itself the eye index, 0 for left and 1 for right.
  return g.gl.stereo_end ? g.gl.stereo_end(kind, keep) : 0;
}

uint32_t gl_leaks() { return g.gl.pass_leaks ? g.gl.pass_leaks() : 0; }

// Called for faults and not for a callback that merely returned 0. Messages stop after the fourth,
// but the counting and the disabling go on.
void rollback_note(const char* reason) {
  ++g.stats.aborted;
  if (g.stats.aborted <= 4) {
    const bool detail = g.stats.last_abort_detail[0] != 0;
    std::fprintf(stderr, "tarnwheel: render pass rolled back (%s%s%s)\n", reason,
                 detail ? "; restored skipped exits: " : "", detail ? g.stats.last_abort_detail : "");
  }
  // Cleared once reported, so the next fault does not repeat the skipped exits of this one.
  g.stats.last_abort_detail[0] = 0;
  if (g.stats.vram_leaks + g.stats.watchdog + g.stats.device_reads >= kFaultsToDisable && !g.stats.disabled) {
    g.stats.disabled = 1;
    std::fprintf(stderr, "tarnwheel: render passes disabled for this session after %u faults\n",
                 unsigned(kFaultsToDisable));
  }
}

// Runs in the middle of guest execution. With a callback under way it does not return to the
// scheduler: the escape leaves straight for run_escaped. Otherwise the flag is all that records
// the event.
void watchdog_fire(uint64_t limit) {
  (void)limit;
  ++g.stats.watchdog;
  g.watchdog_fired = 1;
  if (g.stats.watchdog <= 4 && g.running_ctx)
    std::fprintf(stderr, "tarnwheel: render pass watchdog pc=0x%08X function=0x%08X ra=0x%08X last_store=0x%08X\n",
                 g.running_ctx->pc, psx_current_func, g.running_ctx->gpr[31], psx_last_store_pc);
  if (g.in_callback) render_pass_escape();
}

// Runs the callback under the escape point: 1 when it left through the
// escape, else 0 with its result in *result. The long jump crosses only
// the callback's frames and this function's, which hold nothing that needs
// destroying.
int run_escaped(PsxCpuContext* ctx, RenderPassCallback cb, void* user, uint32_t value, int* result) {
  // The jump target is valid while this function's frame exists, which is why setjmp is called
  // here and not in a helper that returns.
  if (_setjmp(g.escape) != 0) return 1;
  g.running_ctx = ctx;
  // Set after the escape point exists and cleared before this function returns, because both fault
  // handlers jump when it is set.
  g.in_callback = 1;
  *result = cb(ctx, user, value);
  g.in_callback = 0;
  return 0;
}
}  // namespace

void render_pass_flush_shard_cycles(void) {
  // The hook stays installed for the shard call that set it.
  if (OverlayFlushFn* slot = overlay_cycle_flush_hook(); slot && *slot) {
    // The slot is empty while the hook runs, so a flush from inside it finds nothing to call.
    const OverlayFlushFn hook = *slot;
    *slot = nullptr;
    hook();
    *slot = hook;
  }
}

void render_pass_escape(void) {
  // Cleared before the jump, so a fault during the clean-up is recorded without jumping a second
  // time.
  g.in_callback = 0;
  _longjmp(g.escape, 1);
}

void render_pass_note_failure(void) { g.stats.last_failure = g.attempt; }

void render_pass_set_gl_ops(const RenderPassGlOps* ops) {
  if (ops) {
    g.gl = *ops;
    g.gl_present = 1;
  } else {
    // Zeroing the table makes each later test for a missing function take its fallback.
    std::memset(&g.gl, 0, sizeof g.gl);
    g.gl_present = 0;
  }
}

void render_pass_set_host_links(const RenderPassHostLinks* links) {
  if (links)
    g.host = *links;
  else
    std::memset(&g.host, 0, sizeof g.host);
}

// The environment is read on the first call and the answer kept until render_pass_forget_env.
uint64_t render_pass_watchdog_limit(void) {
  if (env.watchdog_read) return env.watchdog;
  env.watchdog_read = 1;
  env.watchdog = kWatchdogDefault;
  const char* text = std::getenv("PSX_RENDER_PASS_WATCHDOG");
  if (text && *text) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    // Accepts a plain decimal number from 1000 to 7999999: 5000 is taken, while 900, 8000000 and
    // "12k" leave the default. The minus sign is tested because strtoull would accept "-5" and
    // wrap it to a huge value.
    if (!errno && end != text && !*end && text[0] != '-' && v >= 1000 && v < kWatchdogDefault) {
      env.watchdog = v;
      std::fprintf(stderr, "tarnwheel: render pass watchdog lowered to %llu guest cycles (PSX_RENDER_PASS_WATCHDOG)\n",
                   v);
    }
  }
  return env.watchdog;
}

int32_t render_pass_verify_enabled(void) {
  if (env.verify < 0) {
    const char* text = std::getenv("PSX_RENDER_PASS_VERIFY");
    // Unset, empty or starting with 0 means off; other text turns verification on.
    env.verify = text && text[0] && text[0] != '0' ? 1 : 0;
  }
  return env.verify;
}

void render_pass_forget_env(void) { env = EnvCache{0, kWatchdogDefault, -1}; }

// The first obstacle found decides the code, so the order of the tests sets which reason callers
// see. Nothing is changed here.
int32_t render_pass_availability(int32_t type) {
  if (g.stats.disabled) return RENDER_PASS_DISABLED;
  const PsxCoreStateLinks& st = psx_core_links.state;
  const bool netplay = st.netplay_active && st.netplay_active() != 0;
  // Local views exist for netplay alone, while the other types need netplay_allowed when netplay
  // is active.
  if (type == 2 && !netplay) return RENDER_PASS_NOT_ALLOWED;
  if (type != 2 && netplay && !g.netplay_allowed) return RENDER_PASS_NOT_ALLOWED;
  if ((st.netplay_resimulating && st.netplay_resimulating()) ||
      (st.rb_selfcheck_window_active && st.rb_selfcheck_window_active()) || host_flag(g.host.rewind_overlay_open) ||
      psx_dispatch_trace_state != 0 || psx_dispatch_replay_mode != 0)
    return RENDER_PASS_NOT_ALLOWED;
  if (host_flag(g.host.turbo_active)) return RENDER_PASS_FAST_FORWARD;
  // Stays in force when the GL side has not registered the matching function, so an empty table
  // reads as unable.
  int32_t gl_code = RENDER_PASS_GL_UNABLE;
  if (type == 2) {
    if (host_flag(g.host.local_view_blocked)) return RENDER_PASS_FAST_FORWARD;
    if (g.gl.local_view_status) gl_code = g.gl.local_view_status();
  } else if (type == 1) {
    if (g.gl.stereo_unavailable) gl_code = g.gl.stereo_unavailable();
  } else if (g.gl.pass_unavailable) {
    gl_code = g.gl.pass_unavailable();
  }
  if (gl_code) return gl_code;
  // Tested last, so busy is reported when nothing else stands in the way. While a pass runs this
  // is what refuses a second one.
  if (g.busy || psx_sched_frozen() || psx_exc_in_handler() || psx_dma_gpu_list_active()) return RENDER_PASS_BUSY;
  return RENDER_PASS_AVAILABLE;
}

int32_t render_pass_unavailable_reason(void) { return render_pass_availability(0); }
int32_t render_pass_local_view_status(void) { return render_pass_availability(2); }
// The eyes' availability as callers see it: busy while a pair runs (its
// eyes themselves ask render_pass_availability).
int32_t render_pass_stereo_status(void) {
  return render_pass_stereo_pair_running() ? RENDER_PASS_BUSY : render_pass_availability(1);
}

int32_t render_pass_run(PsxCpuContext* ctx, const RenderPassRequest* req, RenderPassCallback cb, void* user,
                        int32_t kind) {
  // 1. The attempt record.
  std::memset(&g.attempt, 0, sizeof g.attempt);
  g.attempt.attempt = ++g.stats.pass_attempts;
  g.attempt.plan = g.plan_counter;
  g.attempt.guest_cycle = psx_cycle_count;
  if (req) {
    g.attempt.struct_size = req->struct_size;
    // A smaller request may not contain these fields, so they are read after the size is known;
    // otherwise the record keeps zeros.
    if (req->struct_size >= 16) {
      g.attempt.alpha_q16 = req->argument;
      g.attempt.rect[0] = req->x;
      g.attempt.rect[1] = req->y;
      g.attempt.rect[2] = req->w;
      g.attempt.rect[3] = req->h;
    }
  }
  const int32_t type = type_of(kind);
  // 2. Arguments.
  if (!ctx || !cb || !req || req->struct_size < 16 || req->w == 0 || req->h == 0 ||
      (kind == RENDER_PASS_KIND_INBETWEEN && (req->argument < 1 || req->argument > 65535))) {
    // An in-between phase is a 16.16 fraction strictly between 0 and 1: 32768 is halfway, while 0
    // and 65536 are refused. The availability code is recorded as well, though it did not cause
    // the refusal.
    ++g.stats.argument_refused;
    return refuse("arguments", render_pass_availability(type));
  }
  // 3. Availability.
  const int32_t status = render_pass_availability(type);
  if (status) {
    ++g.stats.status_refused;
    return refuse("status", status);
  }
  // 4. A shard's pending cycles reach the counter first; timing base.
  render_pass_flush_shard_cycles();
  const uint64_t t_start = now_ticks();
  // The clock counts nanoseconds, so one tick is 0.000001 ms.
  if (g.ms_per_tick <= 0) g.ms_per_tick = 1000.0 / 1e9;
  // 5-6. Open the GL side, reusing the last backup when nothing moved.
  const int capture = kind == RENDER_PASS_KIND_INBETWEEN && g.plan_pending;
  // The GL side's backup still fits when the plan, the cycle count and the store count are those
  // left by the last pass. A right eye run straight after the left one meets this, because the
  // restore has wound both counts back. A pass that captures does not reuse.
  const int reuse = !capture && g.reuse_valid && g.reuse_plan == g.plan_counter && g.reuse_cycle == psx_cycle_count &&
                    g.reuse_stores == guest_stores();
  if (!gl_begin(kind, req, capture, reuse)) {
    fill_gl_diag();
    ++g.stats.begin_refused;
    return refuse(g.attempt.gl.reason ? g.attempt.gl.reason : "gl_begin", g.attempt.gl.status);
  }
  // 7. Checkpoint.
  g.plan_pending = 0;
  const uint32_t leaks_before = gl_leaks();
  g.busy = 1;  // the GL side is open from here on
  if (!render_pass_checkpoint_capture(ctx)) {
    fill_gl_diag();
    ++g.stats.checkpoint_refused;
    // Lowered before the availability query, which would otherwise report this very pass as busy.
    g.busy = 0;
    const int32_t now_status = render_pass_availability(type);
    // The GL side is already open, so it has to be closed even though no guest code ran.
    render_pass_gl_end(kind, 0, 0);
    const char* why = render_pass_checkpoint_failure();
    return refuse(why ? why : "checkpoint", now_status);
  }
  // 8. Verification hash and the guest run's start.
  const bool verify = render_pass_verify_enabled() != 0;
  // Taken after the checkpoint and before the guest runs, so it describes the state the restore
  // has to bring back.
  const uint64_t hash_before = verify ? render_pass_state_hash(ctx) : 0;
  const uint64_t t_checkpoint = now_ticks();
  g.device_read = 0;
  const uint64_t start_cycle = psx_cycle_count;
  // 9. The watchdog.
  if (!psx_sched_speculate_begin(&g.snapshot, render_pass_watchdog_limit(), watchdog_fire)) {
    // Availability ruled a frozen run out; should one have started since,
    // the guest must not run unguarded.
    render_pass_checkpoint_restore(ctx);
    g.busy = 0;
    render_pass_gl_end(kind, 0, 0);
    ++g.stats.status_refused;
    return refuse("status", RENDER_PASS_BUSY);
  }
  // 10. Local views.
  if (kind == RENDER_PASS_KIND_LOCAL_VIEW) {
    g.local_view_active = 1;
    // Mod hooks run as in normal mode inside a local view (own-view mode
    // notwithstanding); they ask through this link.
    static const TarnwheelV4::ModViewLinks kModView = {render_pass_local_view_active};
    TarnwheelV4::mod_host_attach_view(&kModView);
    ws_set_capture_pass(1);
  }
  // 11. The callback under the escape point.
  int result = 0;
  bool keep_image = true;
  if (run_escaped(ctx, cb, user, kind == RENDER_PASS_KIND_LOCAL_VIEW ? 0 : req->argument, &result) == 0) {
    // Counts images the callback itself turned down; an escape is not counted here.
    if (result == 0) ++g.stats.discarded;
    if (verify && !render_pass_nesting_balanced()) {
      ++g.stats.verify_mismatch;
      std::fprintf(stderr, "tarnwheel: RENDER PASS VERIFY mismatch (host nesting not balanced after the pass)\n");
      // An eye is given up over the imbalance, while the other kinds may still keep their image.
      if (kind >= 0) keep_image = false;
    }
  } else {
    // Left through the escape: the shard call under way (if any) never
    // reached its own flush.
    render_pass_flush_shard_cycles();
    // Compares before the restore puts the saved depths back, and leaves the text that
    // rollback_note prints.
    if (render_pass_nesting_report(g.snapshot.nest_depth)) ++g.stats.nesting_repairs;
    result = 0;
    keep_image = false;
  }
  // 12. Guest run accounting.
  g.stats.guest_cycles_last = psx_cycle_count - start_cycle;
  const uint64_t t_guest = now_ticks();
  g.running_ctx = nullptr;
  // 13. Keep?
  const uint32_t leaks_after = gl_leaks();
  const bool leaked = leaks_after != leaks_before;
  // The callback's nonzero answer is not enough: a leak, a device read, an escape or, for an eye,
  // a failed nesting check also discards the image.
  bool keep = !leaked && !g.device_read && result != 0 && keep_image;
  if (leaked) g.stats.vram_leaks += leaks_after - leaks_before;
  // 14. Close the GL side.
  int32_t ok = render_pass_gl_end(kind, keep ? req->argument : 0, keep ? 1 : 0);
  int32_t pass_result = keep && ok ? 1 : 0;
  // 15. Restore.
  const uint64_t t_gl = now_ticks();
  g.local_view_active = 0;
  if (kind == RENDER_PASS_KIND_LOCAL_VIEW) ws_set_capture_pass(0);
  // The checkpoint goes back while busy and speculation are still on, and the GL side has already
  // closed. Speculation ends next, and busy falls last, when the machine is whole again.
  render_pass_checkpoint_restore(ctx);
  psx_sched_speculate_end(&g.snapshot);
  g.busy = 0;
  // 16. The reuse key.
  g.reuse_valid = !(kind == RENDER_PASS_KIND_LOCAL_VIEW && pass_result);
  g.reuse_plan = g.plan_counter;
  // Read after the restore, so the key holds the starting point of the pass and not the point the
  // guest reached.
  g.reuse_cycle = psx_cycle_count;
  g.reuse_stores = guest_stores();
  // 17. Timings.
  const uint64_t t_restore = now_ticks();
  average(g.stats.avg_begin_ms, to_ms(t_checkpoint - t_start));
  average(g.stats.avg_guest_ms, to_ms(t_guest - t_checkpoint));
  average(g.stats.avg_end_ms, to_ms(t_gl - t_guest));
  average(g.stats.avg_restore_ms, to_ms(t_restore - t_gl));
  // 18. Verification.
  if (verify) {
    ++g.stats.verify_checks;
    const uint64_t hash_after = render_pass_state_hash(ctx);
    const bool vram_bad = g.gl.pass_verify_vram && g.gl.pass_verify_vram() == 0;
    if (hash_after != hash_before || vram_bad) {
      ++g.stats.verify_mismatch;
      // By now the GL side has closed the pass, so this takes back the result the caller sees.
      // Other kinds are counted as a mismatch but keep their result.
      if (kind >= 0) pass_result = 0;
      if (g.stats.verify_mismatch <= 8)
        std::fprintf(stderr, "tarnwheel: RENDER PASS VERIFY mismatch (state %016llx -> %016llx)\n",
                     static_cast<unsigned long long>(hash_before), static_cast<unsigned long long>(hash_after));
    }
  }
  // 19. Pass time.
  const uint64_t t_end = now_ticks();
  g.stats.last_pass_ms = to_ms(t_end - t_start);
  average(g.stats.avg_pass_ms, g.stats.last_pass_ms);
  // 20. Cost and local views.
  if (kind == RENDER_PASS_KIND_INBETWEEN && g.gl.pass_note_cost) g.gl.pass_note_cost(double(t_end - t_start));
  // A kept local view leaves here: it is counted in local_views and not in passes, and the host is
  // told.
  if (kind == RENDER_PASS_KIND_LOCAL_VIEW && pass_result) {
    ++g.stats.local_views;
    if (g.host.local_view_done) g.host.local_view_done();
    g.watchdog_fired = 0;
    return 1;
  }
  // 21. Kept, or rolled back after a fault.
  if (pass_result) {
    // One outcome is recorded per pass, with a leak named ahead of the watchdog or a device read.
    // A callback that returned 0 without a fault matches none of these branches.
    ++g.stats.passes;
  } else if (leaked) {
    rollback_note("VRAM write outside the pass rect");
  } else if (g.watchdog_fired) {
    rollback_note("guest-cycle watchdog");
  } else if (g.device_read) {
    rollback_note("read from an uncheckpointed device");
  }
  // 22.
  g.watchdog_fired = 0;
  if (kind == RENDER_PASS_KIND_INBETWEEN && g.gl.pass_service_presents) g.gl.pass_service_presents();
  return pass_result;
}

int32_t render_pass_run_inbetween(PsxCpuContext* ctx, const RenderPassRequest* req, RenderPassCallback cb,
                                  void* user) {
  return render_pass_run(ctx, req, cb, user, RENDER_PASS_KIND_INBETWEEN);
}

int32_t render_pass_run_local_view(PsxCpuContext* ctx, const RenderPassRequest* req, RenderPassCallback cb,
                                   void* user) {
  ++g.stats.local_attempts;
  // The rectangle must lie wholly inside VRAM: x = 1000 with w = 100 reaches 1100 and is refused.
  // The sums are made in 32 bits, so they cannot wrap.
  if (req && req->struct_size > 15 && uint32_t(req->x) + req->w <= 1024 && uint32_t(req->y) + req->h <= 512) {
    // Works on a copy, so the caller's request keeps its argument.
    RenderPassRequest copy = *req;
    copy.argument = 0;
    return render_pass_run(ctx, &copy, cb, user, RENDER_PASS_KIND_LOCAL_VIEW);
  }
  ++g.stats.argument_refused;
  g.attempt.reason = "arguments";
  g.attempt.status = render_pass_availability(2);
  render_pass_note_failure();
  return 0;
}

uint32_t render_pass_plan(uint32_t span, uint32_t offset, uint32_t* phases_out, uint32_t capacity) {
  // Cleared before the checks, so a plan that is refused leaves no capture pending from an earlier
  // one.
  g.plan_pending = 0;
  if (offset > 8 || span == 0 || span > 8 || !phases_out || capacity == 0 || render_pass_availability(0) != 0)
    return 0;
  uint32_t wanted = 0;
  const uint32_t n = g.gl.pass_plan ? g.gl.pass_plan(span, offset, phases_out, capacity, &wanted) : 0;
  g.stats.wanted += wanted;
  if (n == 0) {
    // Phases were wanted but none could be planned; a plan that wanted none is not a refusal.
    if (wanted) ++g.stats.refused;
    return 0;
  }
  ++g.stats.plans;
  g.stats.planned += n;
  // Moving the counter also breaks the reuse key, so a backup from before this plan is not reused.
  ++g.plan_counter;
  g.plan_pending = 1;
  // Passed on to pass_begin by the in-between passes that follow.
  g.flip_interval = span;
  return n;
}

void render_pass_reset(void) {
  const RenderPassGlOps gl = g.gl;
  const int gl_present = g.gl_present;
  const RenderPassHostLinks host = g.host;
  // This also clears the disabled flag and the fault counts, so passes may run again.
  std::memset(&g.stats, 0, sizeof g.stats);
  std::memset(&g.attempt, 0, sizeof g.attempt);
  g.plan_counter = 0;
  g.plan_pending = 0;
  // Holds until the first successful plan sets its own span.
  g.flip_interval = 2;
  g.netplay_allowed = 0;
  g.busy = g.in_callback = g.device_read = g.watchdog_fired = g.local_view_active = 0;
  g.running_ctx = nullptr;
  g.reuse_plan = g.reuse_cycle = g.reuse_stores = 0;
  g.reuse_valid = 0;
  g.gl = gl;
  g.gl_present = gl_present;
  g.host = host;
  if (g.gl.pass_set_flip_shown) g.gl.pass_set_flip_shown(0);
  render_pass_stereo_reset();
  // From here on the bus can reach the filter and the device-read hook, which lets reads through
  // unless a pass is running.
  psx_bus_links.render_pass_filter_store = render_pass_filter_store;
  psx_bus_links.render_pass_device_read = render_pass_device_read;
}

int32_t render_pass_set_netplay_allowed(int32_t flag) {
  g.netplay_allowed = flag != 0;
  return 1;
}
int32_t render_pass_netplay_allowed(void) { return g.netplay_allowed; }

int32_t render_pass_set_flip_shown(uint32_t v) {
  if (v > 1) return 0;
  if (g.gl.pass_set_flip_shown) g.gl.pass_set_flip_shown(v == 1);
  return 1;
}

void render_pass_stats_get(RenderPassStats* out) {
  if (out) *out = g.stats;
}
int32_t render_pass_local_view_active(void) { return g.local_view_active; }
int32_t render_pass_active(void) { return g.busy; }
