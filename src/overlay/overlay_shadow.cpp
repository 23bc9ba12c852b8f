#include "overlay/overlay_shadow.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "overlay/overlay_api.h"
#include "overlay/overlay_api_links.h"
#include "overlay/overlay_dispatch.h"
#include "overlay/overlay_shards.h"
#include "util/crc32.h"

namespace {
struct Shadow {
  uint8_t in_shadow;
  int32_t running = -1;  // candidate whose native half runs
  int32_t comparing = -1;
  uint8_t escape_request;
  uint64_t frame_count;
  uint64_t calls, divergences, skipped_device, interior_gated;
  uint32_t escapes, escapes_native;
};
Shadow g_sh;

struct FpRecord {
  uint64_t seq, cycle;
  uint32_t addr, in_crc, out_crc;
  int32_t native;
  uint32_t in_regs[34], out_regs[34];
};
FpRecord* g_fp;  // 65536 records, allocated on first use
uint64_t g_fp_total;

uint32_t regs_crc(const uint32_t regs[34]) {
  return ~crc32_update(0xFFFFFFFFu, reinterpret_cast<const uint8_t*>(regs + 1), 33 * 4);
}
}  // namespace

namespace overlay_diff {
int32_t compare(PsxCpuContext* ctx, int32_t index, uint32_t address) {
  return overlay_dispatch::run_native(ctx, index, address);
}
int32_t comparing_candidate() { return g_sh.in_shadow ? g_sh.comparing : -1; }
uint64_t& interior_gated() { return g_sh.interior_gated; }
}  // namespace overlay_diff

extern "C" {
int overlay_shadow_set_diff(int on) {
  overlay_tier::state().diff_mode = on ? 1 : 0;
  return overlay_tier::state().diff_mode;
}
int overlay_shadow_active(void) { return g_sh.in_shadow; }
bool overlay_in_shadow_run(void) { return g_sh.in_shadow != 0; }

int32_t overlay_shadow_interrupt(void) {
  if (!g_sh.in_shadow || g_sh.running < 0) return 0;
  g_sh.escape_request = 1;
  if (overlay_core.dispatch_bail) *overlay_core.dispatch_bail = 1;
  return 1;
}

void overlay_shadow_escape(void) {
  if (!g_sh.in_shadow) return;
  ++g_sh.escapes;
  g_sh.in_shadow = 0;
  g_sh.running = -1;
  g_sh.comparing = -1;
}

void overlay_shadow_on_unwind(uint64_t depth) {
  overlay_tier::State& s = overlay_tier::state();
  if (OverlayFlushFn hook = s.flush_hook) {
    s.flush_hook = nullptr;
    hook();
  }
  if (g_sh.in_shadow && g_sh.frame_count >= depth) overlay_shadow_escape();
}

void overlay_shadow_on_top_escape(void) {
  overlay_tier::State& s = overlay_tier::state();
  if (OverlayFlushFn hook = s.flush_hook) {
    s.flush_hook = nullptr;
    hook();
  }
  overlay_shadow_escape();
}

void overlay_shadow_abort(void) { overlay_shadow_on_top_escape(); }

void overlay_shadow_stats(uint64_t* calls, uint64_t* divergences, uint32_t* first_address) {
  if (calls) *calls = g_sh.calls;
  if (divergences) *divergences = g_sh.divergences;
  if (first_address) *first_address = 0;
}

int32_t overlay_fp_log_enabled(void) {
  overlay_tier::State& s = overlay_tier::state();
  if (s.fp_log < 0) s.fp_log = overlay_tier::env_flag("PSX_OVERLAY_FP_LOG") ? 1 : 0;
  return s.fp_log;
}

void overlay_fp_capture_entry(OverlayFpSnapshot* snapshot, const PsxCpuContext* ctx) {
  std::memcpy(snapshot->regs, ctx->gpr, 32 * 4);
  snapshot->regs[32] = ctx->hi;
  snapshot->regs[33] = ctx->lo;
}

uint32_t overlay_fp_record(uint32_t address, const OverlayFpSnapshot* snapshot, const PsxCpuContext* ctx, int native) {
  if (!g_fp) g_fp = static_cast<FpRecord*>(std::calloc(65536, sizeof(FpRecord)));
  if (!g_fp) return 0;
  const uint64_t seq = g_fp_total++;
  FpRecord& r = g_fp[seq & 0xFFFFu];
  r.seq = seq;
  r.cycle = overlay_core.sched_now ? overlay_core.sched_now() : 0;
  r.addr = address & 0x1FFFFFFFu;
  std::memcpy(r.in_regs, snapshot->regs, sizeof r.in_regs);
  std::memcpy(r.out_regs, ctx->gpr, 32 * 4);
  r.out_regs[32] = ctx->hi;
  r.out_regs[33] = ctx->lo;
  r.in_crc = regs_crc(r.in_regs);
  r.out_crc = regs_crc(r.out_regs);
  r.native = native;
  return r.out_crc;
}
}  // extern "C"
