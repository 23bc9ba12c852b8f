// BIOS call hooks and HLE kernel calls.
//
// The guest kernel keeps its event control blocks (EvCB, 28 bytes each) in a
// table whose address and byte size sit in the kernel words 0x120 and 0x124:
// class at +0, status at +4 (0 free, 0x1000 disabled, 0x2000 enabled,
// 0x4000 ready), spec at +8, mode at +12 (0x1000 callback, 0x2000 mark) and
// the callback at +16. An event handle is 0xF1000000 | index.
#include "core/bios_hooks.h"
#include "core/core_links.h"
#include "core/guest_memory.h"

#include <cstdlib>
#include <new>

#include "core/bios_backend.h"
#include "core/cpu_run.h"
#include "core/dispatch.h"
#include "core/dispatch_miss.h"
#include "core/irq.h"
#include "core/sched.h"

extern "C" {
// These start as "no stop" and hold that until psx_bios_stop_refresh first runs, which
// psx_bios_hle_configure does as its last step.
int32_t psx_bios_stop_armed = 0;
int32_t psx_bios_stop_vectors = 0;
// 0xFFFFFFFF can never match, because psx_bios_stop_wanted masks the pc to 29 bits before it
// compares.
uint32_t psx_bios_stop_pcs[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
}

namespace {

// Must stay a power of two: ring slots are found with seq & (kRingSize - 1).
constexpr uint32_t kRingSize = 16384;
constexpr uint32_t kEvcbBytes = 28;
constexpr uint32_t kEvcbTableAddr = 0xA0000120u;
constexpr uint32_t kEvcbTableSize = 0xA0000124u;
// The largest size that still gives 4096 blocks: 4096 * 28 is 0x1C000, and up to 27 spare bytes
// are dropped by the division.
constexpr uint32_t kEvcbMaxBytes = 0x1C01B;
constexpr uint32_t kStatusFree = 0, kStatusDisabled = 0x1000, kStatusEnabled = 0x2000, kStatusReady = 0x4000;
constexpr uint32_t kModeCallback = 0x1000, kModeMark = 0x2000;
constexpr uint32_t kHandleTag = 0xF1000000u;

enum : uint32_t { kA0 = 0xA0, kB0 = 0xB0, kC0 = 0xC0 };
enum : uint32_t { kA0Putchar = 0x3C, kB0Putchar = 0x3D };
enum : uint32_t {
  kDeliverEvent = 7,
  kOpenEvent = 8,
  kCloseEvent = 9,
  kTestEvent = 11,
  kEnableEvent = 12,
  kDisableEvent = 13
};

// The options here are the effective ones, after psx_bios_hle_configure has dropped what the BIOS
// image has no anchor for.
struct HooksState {
  int32_t hle_calls = 0;
  int32_t boot_skip = 0;
  uint8_t boot_skip_done = 0;
  PsxHleCallRecord* ring = nullptr;  // allocated on first use
  // Counts records, not calls, since repeats are merged. It is also the seq of the next record.
  uint64_t count = 0;
};
HooksState g;

// Follows two pointers: the word at 0x108 gives a cell, and the cell gives the control block. The
// cell is checked against RAM size and read through the 0xA0000000 segment, so a cell of
// 0x80001000 is read at 0xA0001000.
uint32_t current_tcb(PsxCpuContext* ctx) {
  const uint32_t cell = ctx->read32(0xA0000108u);
  if (cell == 0 || (cell & 0x1FFFFFFFu) >= psx_mem_ram_size()) return 0;
  return ctx->read32((cell & 0x1FFFFFFFu) | 0xA0000000u);
}

// Compares all but seq, the cycle stamps and repeat. A changed result or thread therefore starts a
// new record.
bool same_call(const PsxHleCallRecord& r, const PsxHleCallRecord& n) {
  return r.vec == n.vec && r.fn == n.fn && r.a0 == n.a0 && r.a1 == n.a1 && r.a2 == n.a2 && r.a3 == n.a3 &&
         r.ra == n.ra && r.v0 == n.v0 && r.tcb == n.tcb && r.route == n.route && r.exc == n.exc;
}

void psx_bios_hle_log_call(PsxCpuContext* ctx, uint32_t vec, uint32_t fn, uint32_t v0, uint8_t route) {
  // If the allocation fails the call just goes unlogged, and the next call tries again.
  if (!g.ring) {
    g.ring = new (std::nothrow) PsxHleCallRecord[kRingSize];
    if (!g.ring) return;
  }
  PsxHleCallRecord n{};
  n.vec = vec;
  n.fn = fn;
  n.a0 = ctx->gpr[4];
  n.a1 = ctx->gpr[5];
  n.a2 = ctx->gpr[6];
  n.a3 = ctx->gpr[7];
  n.ra = ctx->gpr[PSX_REG_RA];
  n.v0 = v0;
  n.tcb = current_tcb(ctx);
  n.route = route;
  n.exc = psx_exc_in_handler() ? 1 : 0;
  const uint64_t now = psx_sched_now();
  // Looks back over up to 8 records, so a polling loop that alternates between a few calls does
  // not flood the ring. With count 3 it checks records 2, 1 and 0.
  const uint64_t look = g.count < 8 ? g.count : 8;
  for (uint64_t k = 1; k <= look; ++k) {
    PsxHleCallRecord& r = g.ring[(g.count - k) & (kRingSize - 1)];
    if (same_call(r, n)) {
      // The record keeps its seq and first cycle, so the ring stays ordered by first occurrence.
      r.repeat++;
      r.cycle_last = now;
      return;
    }
  }
  n.seq = g.count;
  n.cycle = now;
  n.cycle_last = now;
  n.repeat = 1;
  // From record 16384 on, this overwrites the oldest one.
  g.ring[g.count & (kRingSize - 1)] = n;
  g.count++;
}

// A handled call's cost, committed at once through the guest cycle scale.
void charge(uint32_t n) {
  if (psx_cycle_scale != 0x10000) {
    psx_cpu_add_cycles_scaled(n);
    return;
  }
  psx_cpu_commit_cycles(n);
}

uint32_t evcb_addr(uint32_t table, uint32_t i) { return table + i * kEvcbBytes; }

// DeliverEvent: a callback runs as a guest call that returns to the anchor
// inside the BIOS's own DeliverEvent.
void deliver_event(PsxCpuContext* ctx, uint32_t table, uint32_t n) {
  const uint32_t cls = ctx->gpr[4], spec = ctx->gpr[5];
  // The callback gets this address as its ra, and psx_bios_run_until stops when control arrives
  // there.
  const uint32_t anchor = psx_bios_active_descriptor()->deliver_event_ret;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t e = evcb_addr(table, i);
    // A block that is already ready is passed over, so two deliveries before a TestEvent count as
    // one.
    if (ctx->read32(e + 4) != kStatusEnabled || ctx->read32(e) != cls || ctx->read32(e + 8) != spec) continue;
    const uint32_t mode = ctx->read32(e + 12);
    if (mode == kModeCallback) {
      const uint32_t fn = ctx->read32(e + 16);
      if (fn == 0) continue;
      // The dispatch loop continues at ra once the hook returns 1, so the caller's ra must survive
      // the callback.
      const uint32_t saved_ra = ctx->gpr[PSX_REG_RA];
      const int32_t saved_phase = psx_dispatch_phase;
      // The callback may clobber a0/a1: the loop compares with the values
      // taken before it.
      ctx->gpr[PSX_REG_RA] = anchor;
      psx_dispatch_phase = 3;
      psx_bios_run_until(ctx, fn, anchor);
      psx_dispatch_phase = saved_phase;
      ctx->gpr[PSX_REG_RA] = saved_ra;
    } else if (mode == kModeMark) {
      ctx->write32(e + 4, kStatusReady);
    }
  }
  // Set after the loop because a callback may have changed v0.
  ctx->gpr[2] = 0;
  // The cost follows the table size, not the matches: 16 blocks cost 228 cycles before scaling.
  charge(n * 12 + 36);
}

// Returns 1 when the B0h function was carried out here.
int b0_event_call(PsxCpuContext* ctx, uint32_t fn) {
  const uint32_t table = ctx->read32(kEvcbTableAddr);
  const uint32_t size = ctx->read32(kEvcbTableSize);
  // With no table set up, or an implausible size, the call is left to the BIOS.
  if (table == 0 || size < kEvcbBytes || size > kEvcbMaxBytes) return 0;
  const uint32_t n = size / kEvcbBytes;
  const uint32_t a0 = ctx->gpr[4];
  // Drops the handle tag: 0xF1000002 gives table + 56. For DeliverEvent and OpenEvent a0 is the
  // class, and this value goes unused.
  const uint32_t idx_addr = evcb_addr(table, a0 & 0xFFFF);
  switch (fn) {
    case kDeliverEvent:
      deliver_event(ctx, table, n);
      return 1;
    case kOpenEvent: {
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t e = evcb_addr(table, i);
        // The first free block wins, and its index sets both the handle and the cost: index 0
        // costs 46.
        if (ctx->read32(e + 4) != kStatusFree) continue;
        ctx->write32(e, a0);
        ctx->write32(e + 8, ctx->gpr[5]);
        ctx->write32(e + 12, ctx->gpr[6]);
        ctx->write32(e + 16, ctx->gpr[7]);
        ctx->write32(e + 4, kStatusDisabled);
        ctx->gpr[2] = i | kHandleTag;
        charge((i + 1) * 6 + 40);
        return 1;
      }
      // No free block: the caller gets -1 and pays for the full scan.
      ctx->gpr[2] = 0xFFFFFFFFu;
      charge(n * 6 + 40);
      return 1;
    }
    case kCloseEvent:
      // Only the status is cleared. The other fields stay until OpenEvent reuses the block.
      ctx->write32(idx_addr + 4, kStatusFree);
      ctx->gpr[2] = 1;
      charge(36);
      return 1;
    case kTestEvent:
      if (ctx->read32(idx_addr + 4) == kStatusReady) {
        // Testing consumes the ready mark and re-arms the event for the next delivery.
        ctx->write32(idx_addr + 4, kStatusEnabled);
        ctx->gpr[2] = 1;
      } else {
        ctx->gpr[2] = 0;
      }
      charge(40);
      return 1;
    case kEnableEvent:
    case kDisableEvent:
      // A free block stays free. Enabling or disabling a ready one discards its pending mark.
      if (ctx->read32(idx_addr + 4) != 0)
        ctx->write32(idx_addr + 4, fn == kEnableEvent ? kStatusEnabled : kStatusDisabled);
      ctx->gpr[2] = 1;
      charge(40);
      return 1;
    default:
      return 0;  // WaitEvent and every other function run in the BIOS
  }
}

// The kernel's character output: one character to the guest TTY, whatever
// BIOS image runs. The call returns the character as the kernel's does.
bool tty_call(PsxCpuContext* ctx, uint32_t vec, uint32_t fn) {
  if (!((vec == kA0 && fn == kA0Putchar) || (vec == kB0 && fn == kB0Putchar))) return false;
  const uint32_t c = ctx->gpr[4] & 0xFF;
  psx_core_links.bus.tty_putc(static_cast<int>(c));
  ctx->gpr[2] = c;
  return true;
}

}  // namespace

extern "C" {

// For example, in {1,0,0,1,1,1} gives out {1,1,0,0}; with both anchors absent it gives {0,0,1,1}.
void psx_bios_hle_resolve_options(int32_t out[4], const int32_t in[6]) {
  out[0] = out[1] = out[2] = out[3] = 0;
  bool consider_skip = in[2] != 0;
  if (in[0]) {
    if (in[3])
      out[0] = 1;
    else
      out[2] = 1;
    // Requesting HLE also asks for the boot skip unless the intro is to be kept, even when the
    // DeliverEvent anchor is absent.
    if (in[1] == 0) consider_skip = true;
  }
  // Without permission the skip is neither turned on nor reported as unavailable.
  if (consider_skip && in[5]) {
    if (in[4])
      out[1] = 1;
    else
      out[3] = 1;
  }
}

void psx_bios_hle_configure(int32_t hle_calls, int32_t boot_skip) {
  const PsxBiosDescriptor* d = psx_bios_active_descriptor();
  // deliver_event needs this anchor to get back from callbacks, so without it all event calls stay
  // with the BIOS.
  g.hle_calls = hle_calls && d->deliver_event_ret != 0 ? 1 : 0;
  g.boot_skip = boot_skip && d->shell_entry_phys != 0 ? 1 : 0;
  g.boot_skip_done = 0;
  psx_bios_entry_hook = psx_bios_hle_call_hook;
  // Must come last, as it reads the hook and the options set above.
  psx_bios_stop_refresh();
}

int psx_bios_hle_call_hook(PsxCpuContext* ctx, uint32_t phys) {
  const uint32_t fn = ctx->gpr[9];
  if (phys == kA0 || phys == kC0) {
    if (tty_call(ctx, phys, fn)) {
      psx_bios_hle_log_call(ctx, phys, fn, ctx->gpr[2], PSX_HLE_ROUTE_HLE);
      return 1;
    }
    // The BIOS has yet to run the call, so its result is logged as 0.
    psx_bios_hle_log_call(ctx, phys, fn, 0, PSX_HLE_ROUTE_BIOS);
    return 0;
  }
  if (phys == kB0) {
    // Character output is tried first and does not depend on the HLE option.
    if (tty_call(ctx, phys, fn) || (g.hle_calls && b0_event_call(ctx, fn))) {
      psx_bios_hle_log_call(ctx, phys, fn, ctx->gpr[2], PSX_HLE_ROUTE_HLE);
      return 1;
    }
    psx_bios_hle_log_call(ctx, phys, fn, 0, PSX_HLE_ROUTE_BIOS);
    return 0;
  }
  const uint32_t anchor = psx_bios_active_descriptor()->shell_entry_phys;
  if (anchor != 0 && phys == anchor && g.boot_skip && !g.boot_skip_done && !psx_dispatch_game_entered()) {
    // Set before the refresh below, which then drops the shell anchor from the stop set.
    g.boot_skip_done = 1;
    ctx->gpr[2] = 0;
    psx_bios_hle_log_call(ctx, anchor, 0, 0, PSX_HLE_ROUTE_BOOT_SKIP);
    psx_bios_stop_refresh();
    return 1;
  }
  return 0;
}

const char* psx_bios_mode_name(void) { return g.hle_calls ? "HLE (LLE fallback)" : "LLE (recompiled BIOS)"; }

int32_t psx_bios_boot_skip_enabled(void) { return g.boot_skip; }
// Stays 1 after the skip was taken, until the game is entered.
int32_t psx_bios_boot_skip_pending(void) { return g.boot_skip && !psx_dispatch_game_entered() ? 1 : 0; }
int32_t psx_bios_hle_calls_enabled(void) { return g.hle_calls; }

uint64_t psx_bios_hle_log_count(void) { return g.count; }

int32_t psx_bios_hle_log_get(uint64_t seq, PsxHleCallRecord* out) {
  // The second test keeps the unsigned subtraction from wrapping. With count 20000 the oldest
  // record still held is 3616.
  if (!g.ring || seq >= g.count || g.count - seq > kRingSize) return 0;
  if (out) *out = g.ring[seq & (kRingSize - 1)];
  return 1;
}

void psx_bios_stop_refresh(void) {
  psx_bios_stop_vectors = psx_bios_entry_hook != nullptr ? 1 : 0;
  const uint32_t anchor = psx_bios_active_descriptor()->shell_entry_phys;
  // Repeats the hook's own conditions for a skip, so the interpreter does not stop at an anchor
  // the hook would ignore.
  const bool skip = psx_bios_entry_hook == psx_bios_hle_call_hook && g.boot_skip && !g.boot_skip_done &&
                    anchor != 0 && !psx_dispatch_game_entered();
  psx_bios_stop_pcs[0] = skip ? anchor & 0x1FFFFFFFu : 0xFFFFFFFFu;
  psx_bios_stop_pcs[1] = psx_dispatch_game_entry_watch_pc();
  psx_bios_stop_armed =
      psx_bios_stop_vectors || psx_bios_stop_pcs[0] != 0xFFFFFFFFu || psx_bios_stop_pcs[1] != 0xFFFFFFFFu ? 1 : 0;
}

}  // extern "C"

extern "C" int32_t psx_bios_hle_env_flag(const char* name, int32_t current) {
  const char* v = std::getenv(name);
  if (!v) return current;
  return v[0] != '0' && v[0] != '\0' ? 1 : 0;
}
