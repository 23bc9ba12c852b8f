// The checkpoint of a render pass: everything a guest run from the pass's
// starting point can change and the pass must put back. Devices left out
// (SPU, CD-ROM, serial port, MDEC) are kept unchanged instead by the store
// filter, the device-read hook and the scheduler's speculation, which steps
// no device. With verification on, render_pass_state_hash folds the
// checkpointed state and those devices into one value before and after.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bus/bus.h"
#include "bus/dma.h"
#include "bus/mdec.h"
#include "bus/mod_arena.h"
#include "bus/sio.h"
#include "bus/timers.h"
#include "cdrom/cdrom_state.h"
#include "core/cpu_run.h"
#include "core/dispatch.h"
#include "core/dispatch_diag.h"
#include "core/guest_memory.h"
#include "core/icache.h"
#include "core/interp.h"
#include "core/interp_blocks.h"
#include "core/irq.h"
#include "gl/passes/render_pass_internal.h"
#include "gpu/gpu.h"
#include "gte/gte.h"
#include "gte/pgxp.h"
#include "mods/mod_runtime.h"
#include "overlay/overlay_api.h"
#include "spu/spu_state.h"

namespace {

// Laid out to match the arrays psx_timer_state_save fills and psx_timer_state_load reads. The
// state hash folds it as raw bytes, so padding added here would enter the hash.
struct TimerRecord {
  uint16_t counters[3];
  uint16_t targets[3];
  uint32_t modes[3], latches[3], remainders[3];
};

// Host-side nesting of the guest run, compared after an escape.
struct Nesting {
  // Restoring writes these counters back as absolute values, because an escape skips the function
  // exits that would have counted them down.
  int32_t call_units;       // host-to-guest calls under way
  int32_t dispatch_depth;   // nested dispatch loops
  int32_t unwind;           // the dispatcher's unwind request
  int32_t dma_depth, dma_source;
  uint32_t dma_address, dma_length, dma_pc;
  int32_t host_store_depth;
  int32_t interp_flag;      // the dispatcher or a precise slice runs
  int32_t exec_phase;
  int32_t precise_flag;
  uint32_t poll_pc, poll_kind;
  uint32_t load_delay[4];
  uint32_t shard_depth, shard_address;
  // Null when there is no hook slot, because read_nesting zeroes the record first.
  OverlayFlushFn shard_hook;
  ModHookContext mod;
  int32_t host_call_depth;
  uint32_t window_lo, window_hi;
};

// There is one record, so a second capture would overwrite the first; the busy test in
// render_pass_availability keeps passes from nesting.
struct Checkpoint {
  // Owned here and kept from pass to pass. The buffer grows when guest RAM does and is not shrunk.
  uint8_t* ram;
  // The capacity is what was allocated; the length is what the last capture copied, 0 when there
  // was no guest RAM.
  uint32_t ram_capacity, ram_length;
  uint8_t scratch[kPsxScratchpadBytes];
  uint32_t icache[1024];
  PsxCpuContext ctx;
  uint32_t istat, imask, vblank_accum;
  TimerRecord timers;
  uint8_t* dma;
  // Size of the last saved DMA state. It also decides whether the buffer must grow and is the size
  // handed to the load.
  uint32_t dma_size;
  uint64_t stores, mmio_reads;
  uint32_t last_store_pc, current_func;
  PsxFuncStack func_stack;
  Nesting nest;
  GteViewOverride view;
  int32_t eye[3];
  // Points to a string literal naming the step that failed, or null.
  const char* failure;
};
Checkpoint cp;

// Reads the live counters and changes nothing, so the same function serves the capture and both
// later comparisons.
Nesting read_nesting() {
  Nesting n;
  std::memset(&n, 0, sizeof n);
  n.call_units = psx_dispatch_xprobe_depth;
  n.dispatch_depth = psx_bios_dispatch_depth;
  n.unwind = psx_dispatch_escape;
  n.dma_depth = psx_dma_source.depth;
  n.dma_source = psx_dma_source.source;
  n.dma_address = psx_dma_source.address;
  n.dma_length = psx_dma_source.length;
  n.dma_pc = psx_dma_source.initiator_pc;
  n.host_store_depth = psx_bus_host_store_depth();
  n.interp_flag = psx_dispatch_active;
  n.exec_phase = psx_dispatch_phase;
  n.precise_flag = psx_precise_slice_armed;
  n.poll_pc = psx_irq_poll_site_pc();
  n.poll_kind = psx_irq_poll_site_kind();
  psx_interp_load_delay_save(n.load_delay);
  overlay_native_call_state(&n.shard_depth, &n.shard_address);
  if (const OverlayFlushFn* hook = overlay_cycle_flush_hook()) n.shard_hook = *hook;
  mod_hook_context_save(&n.mod);
  n.host_call_depth = psx_cpu_host_call_depth();
  psx_dispatch_get_interp_window(&n.window_lo, &n.window_hi);
  return n;
}

// 64-bit FNV-1a fold, one input at a time.
constexpr uint64_t kFoldBasis = 0x14650FB0739D0383ull;
constexpr uint64_t kFoldPrime = 0x100000001B3ull;
// Order matters: the value is mixed in before the multiplication, so swapping two different inputs
// gives another hash. The product wraps modulo 2^64.
inline void fold(uint64_t& h, uint64_t v) { h = (h ^ v) * kFoldPrime; }
void fold_bytes(uint64_t& h, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) fold(h, p[i]);
}
// Little-endian 64-bit words, then the remaining bytes one at a time.
void fold_buffer(uint64_t& h, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  size_t i = 0;
  // 20 bytes take two 8-byte folds and four single ones. The result differs from fold_bytes over
  // the same data, so a block must be folded the same way before and after.
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    fold(h, w);
  }
  fold_bytes(h, p + i, n - i);
}
// Serialises a device into a temporary buffer and folds that. A size of 0 or a failed allocation
// adds nothing to the hash.
void fold_chunk(uint64_t& h, uint32_t size, void (*save)(uint8_t*)) {
  if (size == 0) return;
  auto* buf = static_cast<uint8_t*>(std::malloc(size));
  if (!buf) return;
  save(buf);
  fold_buffer(h, buf, size);
  std::free(buf);
}
void spu_save(uint8_t* b) { psx_spu_state_save(b); }
void sio_save(uint8_t* b) { psx_sio_state_save(b); }

// Adds a piece, with a comma before it unless it is the first, and answers 0 once the text is
// full. The length is measured again with strlen because snprintf returns the untruncated length,
// which could lie beyond the buffer.
int append(char* text, size_t cap, size_t* used, const char* piece) {
  if (*used + 1 >= cap) return 0;
  if (*used) {
    std::snprintf(text + *used, cap - *used, ", ");
    *used = std::strlen(text);
  }
  std::snprintf(text + *used, cap - *used, "%s", piece);
  *used = std::strlen(text);
  return 1;
}

}  // namespace

// The steps that can fail come first: both buffers, then the GPU. A return of 0 thus means that no
// CPU, memory or nesting state was recorded, and the record must not be restored.
int32_t render_pass_checkpoint_capture(PsxCpuContext* ctx) {
  const uint32_t dma_size = psx_dma_state_size();
  const uint32_t ram_size = psx_mem_ram_size();
  cp.failure = nullptr;
  if (cp.ram_capacity < ram_size) {
    // The result goes to a separate variable, so that on failure cp.ram still points to the old
    // block, which realloc leaves allocated.
    auto* grown = static_cast<uint8_t*>(std::realloc(cp.ram, ram_size));
    if (!grown) {
      cp.failure = "checkpoint_ram";
      return 0;
    }
    cp.ram = grown;
    cp.ram_capacity = ram_size;
  }
  if (!cp.dma || cp.dma_size < dma_size) {
    // Asks for at least one byte, because realloc with size 0 may return null, which would look
    // like a failure.
    auto* blob = static_cast<uint8_t*>(std::realloc(cp.dma, dma_size ? dma_size : 1));
    if (!blob) {
      cp.failure = "checkpoint_dma";
      return 0;
    }
    cp.dma = blob;
  }
  if (!psx_gpu_checkpoint_capture()) {
    cp.failure = "checkpoint_gpu";
    return 0;
  }
  std::memcpy(&cp.ctx, ctx, sizeof cp.ctx);
  const uint8_t* ram = psx_mem_ram();
  cp.ram_length = ram ? ram_size : 0;
  if (ram) std::memcpy(cp.ram, ram, cp.ram_length);
  std::memcpy(cp.scratch, psx_mem_scratchpad(), sizeof cp.scratch);
  std::memcpy(cp.icache, psx_icache_tags, sizeof cp.icache);

  cp.istat = psx_irq_regs.stat;
  cp.imask = psx_mmio_imask_value();  // the enable bits and the upper half as stored
  cp.vblank_accum = psx_irq_vblank_accum_get();
  TimerRecord& t = cp.timers;
  psx_timer_state_save(t.counters, t.modes, t.targets, t.latches, t.remainders);
  cp.dma_size = dma_size;
  psx_dma_state_save(cp.dma);

  // The counters are saved because guest code run in the pass adds to them, and render_pass_run
  // uses the store count to tell whether anything has been written since the last pass.
  const PsxBusCounters c = psx_bus_counters();
  cp.stores = c.stores;
  cp.mmio_reads = c.mmio_accesses;
  cp.last_store_pc = psx_last_store_pc;
  cp.current_func = psx_current_func;
  cp.func_stack = psx_func_stack;

  cp.nest = read_nesting();
  psx_gte_save_view_override(&cp.view);
  // A callback may move the eye (render_pass_set_eye_offset): the guest's
  // own transforms after the pass see the offset it had before.
  psx_gte_get_eye_offset(&cp.eye[0], &cp.eye[1], &cp.eye[2]);
  // Opened last, when nothing can fail any more; render_pass_checkpoint_restore closes it.
  pgxp_geom_checkpoint_begin();
  return 1;
}

// Needs a capture that succeeded. It runs after a normal return and after an escape alike. The
// cycle counter is not set here: render_pass_run calls psx_sched_speculate_end afterwards for the
// scheduler's part.
void render_pass_checkpoint_restore(PsxCpuContext* ctx) {
  psx_gpu_checkpoint_restore();
  psx_dma_state_load(cp.dma, cp.dma_size);
  const TimerRecord& t = cp.timers;
  psx_timer_state_load(t.counters, t.modes, t.targets, t.latches, t.remainders);
  psx_irq_vblank_accum_set(cp.vblank_accum);
  // Written after the DMA and timer loads, so the saved status and mask are the values that stand.
  psx_irq_regs.stat = cp.istat;
  psx_mmio_imask_restore(cp.imask);

  uint8_t* ram = psx_mem_ram();
  if (ram) std::memcpy(ram, cp.ram, cp.ram_length);
  psx_interp_blocks_flush();  // the code in RAM was replaced wholesale
  std::memcpy(psx_mem_scratchpad(), cp.scratch, sizeof cp.scratch);
  std::memcpy(psx_icache_tags, cp.icache, sizeof cp.icache);
  // The tags were overwritten by a plain copy, so the instruction cache code has to be told.
  psx_icache_tags_replaced();
  std::memcpy(ctx, &cp.ctx, sizeof cp.ctx);
  // Must wait until I_STAT, the mask and the context are back: the context copy brings COP0 with
  // it, and an earlier update would be overwritten.
  psx_irq_update_cause();

  // Winding the store count back keeps the pass's own stores out of the reuse key, so the next
  // pass from the same point can find the key unchanged.
  psx_bus_set_store_count(cp.stores);
  psx_bus_set_mmio_access_count(cp.mmio_reads);
  psx_last_store_pc = cp.last_store_pc;
  psx_current_func = cp.current_func;
  psx_func_stack = cp.func_stack;
  const Nesting& n = cp.nest;
  psx_dispatch_xprobe_depth = n.call_units;
  psx_bios_dispatch_depth = n.dispatch_depth;
  psx_dispatch_escape = n.unwind;
  psx_dma_source.depth = n.dma_depth;
  psx_dma_source.source = n.dma_source;
  psx_dma_source.address = n.dma_address;
  psx_dma_source.length = n.dma_length;
  psx_dma_source.initiator_pc = n.dma_pc;
  psx_bus_set_host_store_depth(n.host_store_depth);
  psx_dispatch_active = n.interp_flag;
  psx_dispatch_phase = n.exec_phase;
  psx_precise_slice_armed = n.precise_flag;
  psx_irq_set_poll_site(n.poll_pc, n.poll_kind);
  psx_interp_load_delay_restore(n.load_delay);
  overlay_native_set_call_state(n.shard_depth, n.shard_address);
  // Writes through the slot, putting back the hook that was installed at capture, or null if there
  // was none.
  if (OverlayFlushFn* hook = overlay_cycle_flush_hook()) *hook = n.shard_hook;
  mod_hook_context_restore(&n.mod);
  psx_cpu_host_call_set_depth(n.host_call_depth);
  // Undoes a view or an eye offset that the callback installed during the pass.
  psx_gte_set_view_override(&cp.view);
  psx_gte_set_eye_offset(cp.eye[0], cp.eye[1], cp.eye[2]);
  psx_dispatch_set_interp_window(n.window_lo, n.window_hi);

  // Mod memory has no copy in the checkpoint; its changes are taken back from a journal instead.
  psx_mem_mod_journal_undo();
  pgxp_geom_checkpoint_end();
}

const char* render_pass_checkpoint_failure(void) { return cp.failure; }

// The same function must see the machine before the guest runs and after speculation has ended,
// since the cycle count is part of the hash.
uint64_t render_pass_state_hash(const PsxCpuContext* ctx) {
  uint64_t h = kFoldBasis;
  const auto* c = reinterpret_cast<const uint8_t*>(ctx);
  // These offsets follow the layout of PsxCpuContext: 0..127, 132..139 and 140..523 are folded,
  // while bytes 128..131 and what follows 523 are left out. Moving a field there means changing
  // them too.
  fold_buffer(h, c, 128);          // general registers
  fold_bytes(h, c + 132, 8);       // HI, LO
  fold_buffer(h, c + 140, 384);    // COP0, GTE data and control
  const uint8_t* ram = psx_mem_ram();
  if (ram) fold_buffer(h, ram, psx_mem_ram_size());
  fold_buffer(h, psx_mem_scratchpad(), kPsxScratchpadBytes);
  fold(h, psx_mem_mod_hash());
  fold_buffer(h, psx_icache_tags, sizeof psx_icache_tags);

  const uint32_t irq[3] = {psx_irq_regs.stat, psx_mmio_imask_value(), psx_irq_vblank_accum_get()};
  fold_bytes(h, irq, sizeof irq);
  fold(h, psx_cycle_count);
  PsxSchedScaleRecord scale;
  psx_sched_scale_save(&scale);
  fold_bytes(h, &scale, sizeof scale);
  TimerRecord t;
  std::memset(&t, 0, sizeof t);
  psx_timer_state_save(t.counters, t.modes, t.targets, t.latches, t.remainders);
  fold_bytes(h, &t, sizeof t);

  fold_chunk(h, psx_dma_state_size(), psx_dma_state_save);
  fold(h, psx_gpu_state_hash());
  // From here on the devices have no checkpoint, apart from the GPU and DMA folded above; a
  // difference shows that the pass reached one of them.
  fold_chunk(h, psx_cdrom_state_size(), psx_cdrom_state_save);
  fold_chunk(h, psx_spu_state_size(), spu_save);
  fold_chunk(h, psx_sio_state_size(), sio_save);
  fold_chunk(h, psx_mdec_state_size(), psx_mdec_state_save);
  return h;
}

// Used after a callback that returned normally, when its entries and exits should cancel out.
// Fields that guest code may change without an imbalance, such as the poll site and the pending
// load, are not compared, though the restore still resets them.
int32_t render_pass_nesting_balanced(void) {
  const Nesting now = read_nesting();
  const Nesting& was = cp.nest;
  return now.call_units == was.call_units && now.shard_depth == was.shard_depth &&
                 now.shard_hook == was.shard_hook && now.dma_depth == was.dma_depth &&
                 now.host_store_depth == was.host_store_depth && now.interp_flag == was.interp_flag &&
                 now.exec_phase == was.exec_phase && now.precise_flag == was.precise_flag &&
                 now.mod.depth == was.mod.depth &&
                 now.mod.feature == was.mod.feature && now.mod.ctx == was.mod.ctx &&
                 now.mod.return_requested == was.mod.return_requested &&
                 now.host_call_depth == was.host_call_depth && now.window_lo == was.window_lo &&
                 now.window_hi == was.window_hi
             ? 1
             : 0;
}

// Must run before the restore, which overwrites the live values compared here. The text lists what
// the escape skipped, such as "call unit +2, shard stack +1", where the sign is now minus then.
// The cycle deferral comes in as an argument because it belongs to the scheduler's snapshot, not
// to the checkpoint.
int32_t render_pass_nesting_report(int32_t saved_deferral) {
  const Nesting now = read_nesting();
  const Nesting& was = cp.nest;
  char* text = g_render_pass.stats.last_abort_detail;
  const size_t cap = sizeof g_render_pass.stats.last_abort_detail;
  text[0] = 0;
  size_t used = 0;
  char piece[64];
  int differs = 0;
  auto note = [&](const char* p) {
    // Set even when the text has no room left, so the answer does not depend on the buffer's size.
    differs = 1;
    append(text, cap, &used, p);
  };
  if (psx_sched_nest_depth != saved_deferral) {
    std::snprintf(piece, sizeof piece, "cycle deferral %+d", psx_sched_nest_depth - saved_deferral);
    note(piece);
  }
  if (now.call_units != was.call_units) {
    std::snprintf(piece, sizeof piece, "call unit %+d", now.call_units - was.call_units);
    note(piece);
  }
  if (now.shard_depth != was.shard_depth) {
    // Converted to int before subtracting, because the depths are unsigned and 1 - 2 would wrap.
    std::snprintf(piece, sizeof piece, "shard stack %+d", int(now.shard_depth) - int(was.shard_depth));
    note(piece);
  }
  if (now.shard_hook != was.shard_hook) note("shard cycle hook");
  if (now.dma_depth != was.dma_depth) {
    std::snprintf(piece, sizeof piece, "DMA depth %+d", now.dma_depth - was.dma_depth);
    note(piece);
  }
  if (now.host_store_depth != was.host_store_depth) {
    std::snprintf(piece, sizeof piece, "host store depth %+d", now.host_store_depth - was.host_store_depth);
    note(piece);
  }
  if (now.interp_flag != was.interp_flag) note("interpreter flag");
  if (now.precise_flag != was.precise_flag) note("precise flag");
  if (now.exec_phase != was.exec_phase) {
    std::snprintf(piece, sizeof piece, "exec phase %d->%d", now.exec_phase, was.exec_phase);
    note(piece);
  }
  if (std::memcmp(now.load_delay, was.load_delay, sizeof now.load_delay) != 0) note("pending load");
  if (now.mod.depth != was.mod.depth) {
    std::snprintf(piece, sizeof piece, "mod entries %+d", now.mod.depth - was.mod.depth);
    note(piece);
  }
  if (now.mod.feature != was.mod.feature) note("mod owner");
  if (now.mod.ctx != was.mod.ctx || now.mod.return_requested != was.mod.return_requested)
    note("mod completion context");
  if (now.host_call_depth != was.host_call_depth) {
    std::snprintf(piece, sizeof piece, "host adapter depth %u->%u", unsigned(was.host_call_depth),
                  unsigned(now.host_call_depth));
    note(piece);
  }
  if (now.window_lo != was.window_lo || now.window_hi != was.window_hi) note("guest span");
  return differs;
}
