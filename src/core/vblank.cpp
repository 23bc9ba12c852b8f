// VBlank pacing: a cycle accumulator fed by the scheduler that raises IRQ 0
// and runs the GPU's VBlank step once per frame period (564480 cycles NTSC,
// 677376 PAL at 33.8688 MHz); the video-standard constants the root counters
// read; and the optional SPU sample tick every 768 cycles.
#include <cstdlib>
#include <cstring>

#include "core/irq.h"
#include "core/core_links.h"
#include "core/neighbours.h"
#include "core/sched.h"
#include "diag/diag.h"

namespace {

constexpr uint32_t kNtscPeriod = 564480, kPalPeriod = 677376;
constexpr uint32_t kSampleTick = 768;
constexpr uint32_t kCardQuietPeriods = 10;

struct VblankState {
  uint32_t period = kNtscPeriod;
  uint32_t cycles_per_line = 2146;
  uint32_t lines = 263;
  int32_t pal = 0;
  uint32_t switches = 0;
  uint32_t accum = 0;
  uint64_t sio_total = 0;
  uint64_t sio_cycle = 0;
  uint64_t raises = 0;
  PsxSampleCallback sample = nullptr;
  int32_t sample_enable = -1;
  // Smallest multiple of 768 above the cycle last asked about (0 = none
  // yet): time moves forward in small steps, so the tick distance rarely
  // needs a division.
  uint64_t tick_next = 0;
};

VblankState g_vb;

uint64_t sio_total() { return psx_core_links.bus.sio_trace_total(); }

bool sample_tick_on() {
  if (g_vb.sample_enable < 0) {
    const char* v = std::getenv("PSX_SPU_SAMPLE_EVENTS");
    g_vb.sample_enable = (v && std::strcmp(v, "0") == 0) ? 0 : 1;
  }
  return g_vb.sample_enable != 0;
}

bool spu_irq_enabled() { return (psx_core_links.dev.spu_control() & 0x40) != 0; }

// Cycles from now to the next multiple of 768 (768 on a boundary).
uint32_t tick_distance(uint64_t now) {
  if (now >= g_vb.tick_next || now + kSampleTick < g_vb.tick_next)
    g_vb.tick_next = now - now % kSampleTick + kSampleTick;
  return static_cast<uint32_t>(g_vb.tick_next - now);
}

uint32_t vblank_query(uint32_t irq_mask) {
  if (!(irq_mask & 1u)) return PSX_SCHED_NO_EVENT;
  if (g_vb.accum < g_vb.period) return g_vb.period - g_vb.accum;
  // Due but held by a guest handler: nothing can fire before the frame
  // closes, and closing it re-arms the deadline (psx_sched_handler_frame_closing),
  // so the other devices alone set the pace of the event runs meanwhile.
  // Filtered asks (the idle skip) still see the VBlank as due.
  // Held answers follow the handler and the serial port, not time: the
  // scheduler must not keep them.
  if (irq_mask == 0xFFFFFFFFu) psx_sched_device_changed(PSX_SCHED_SLOT_VBLANK);
  if (irq_mask == 0xFFFFFFFFu && psx_exc_in_handler()) return PSX_SCHED_NO_EVENT;
  // Due but held by a memory-card transaction: the hold ends when the card
  // goes quiet for kCardQuietPeriods frames (time alone ends it: answer that
  // distance) or when the transaction closes (the serial port re-arms the
  // deadline then, psx_irq_vblank_card_released). Serial traffic since the
  // last pace restarts the quiet time no earlier than now, so the answer is
  // never late: at worst the pace finds the hold still on and asks again.
  if (irq_mask == 0xFFFFFFFFu && psx_core_links.bus.sio_card_active()) {
    const uint64_t now = psx_sched_now();
    const uint64_t last = sio_total() != g_vb.sio_total ? now : g_vb.sio_cycle;
    const uint64_t end = last + static_cast<uint64_t>(kCardQuietPeriods) * g_vb.period;
    if (end > now) return end - now >= PSX_SCHED_NO_EVENT ? PSX_SCHED_NO_EVENT - 1 : static_cast<uint32_t>(end - now);
  }
  return 0;
}

uint32_t sample_query(uint32_t irq_mask) {
  if (!(irq_mask & (1u << 9)) || !g_vb.sample) return PSX_SCHED_NO_EVENT;
  return psx_irq_sample_tick_cycles();
}

void sample_advance(uint32_t) {
  if (g_vb.sample) psx_irq_sample_tick();
}

}  // namespace

extern "C" {

void psx_irq_vblank_reset(void) {
  g_vb.accum = 0;
  psx_sched_device_changed(PSX_SCHED_SLOT_VBLANK);
  g_vb.raises = 0;
  g_vb.sio_total = sio_total();
  g_vb.sio_cycle = psx_sched_now();
}

void psx_irq_vblank_register(void) {
  psx_sched_register_device(PSX_SCHED_SLOT_VBLANK, vblank_query, psx_irq_vblank_advance);
  psx_sched_register_device(PSX_SCHED_SLOT_SAMPLE_TICK, sample_query, sample_advance);
  // Short of the period the answer is the period less the accumulator,
  // which only the steps move; a pace, a load or a standard switch says so.
  psx_sched_set_device_cache(PSX_SCHED_SLOT_VBLANK, PSX_SCHED_CACHE_ALL);
  // Off until the SPU's interrupt enable is written (an I/O write) or a
  // callback is set; ticking answers are asked afresh.
  psx_sched_set_device_cache(PSX_SCHED_SLOT_SAMPLE_TICK, PSX_SCHED_CACHE_IDLE);
}

void psx_irq_vblank_advance(uint32_t cycles) {
  g_vb.accum += cycles;
  // Short of the period with no serial traffic to note, a pace does nothing.
  if (g_vb.accum < g_vb.period && sio_total() == g_vb.sio_total) return;
  psx_irq_vblank_pace();
}

void psx_irq_vblank_pace(void) {
  const uint64_t total = sio_total();
  if (total != g_vb.sio_total) {
    g_vb.sio_total = total;
    g_vb.sio_cycle = psx_sched_now();
  }
  if (g_vb.accum < g_vb.period || psx_exc_in_handler()) return;
  while (g_vb.accum >= g_vb.period) {
    const uint64_t now = psx_sched_now();
    if (psx_core_links.bus.sio_card_active() &&
        now - g_vb.sio_cycle < static_cast<uint64_t>(kCardQuietPeriods) * g_vb.period)
      return;
    g_vb.accum -= g_vb.period;
    psx_sched_device_changed(PSX_SCHED_SLOT_VBLANK);
    psx_irq_clear_services_since_vblank();
    trace_event_push(10, 16, static_cast<int>(now));
    trace_event_push(9, 16, static_cast<int>(now + g_vb.period));
    psx_irq_stat_set_bits(1);
    psx_irq_update_cause();
    trace_dev_irq_event(0, 0);
    g_vb.raises++;
    trace_event_push_short(3, 0);
    psx_core_links.dev.gpu_vblank();
    psx_sched_ram_gate_check();
    if (g_vb.sample) g_vb.sample();
  }
}

void psx_irq_vblank_card_released(void) {
  // Replay and conservative stepping never leave a due VBlank out of the
  // deadline; a handler still running holds it on its own.
  if (g_vb.accum < g_vb.period || psx_core_links.bus.sio_card_active() || psx_exc_in_handler()) return;
  if (psx_sched_frozen() || psx_dispatch_replay_mode || psx_sched_conservative) return;
  psx_sched_rearm();
}

uint32_t psx_irq_vblank_cycles_left(void) { return g_vb.accum >= g_vb.period ? 0 : g_vb.period - g_vb.accum; }
uint32_t psx_irq_vblank_accum_get(void) { return g_vb.accum; }
void psx_irq_vblank_accum_set(uint32_t value) {
  g_vb.accum = value;
  psx_sched_device_changed(PSX_SCHED_SLOT_VBLANK);
}

int psx_irq_vblank_set_pal(int flag) {
  const int32_t pal = flag ? 1 : 0;
  if (pal == g_vb.pal) return 0;
  g_vb.pal = pal;
  g_vb.period = pal ? kPalPeriod : kNtscPeriod;
  g_vb.cycles_per_line = pal ? 2157 : 2146;
  g_vb.lines = pal ? 314 : 263;
  g_vb.switches++;
  psx_sched_device_changed(PSX_SCHED_SLOT_VBLANK);
  psx_sched_device_changed(PSX_SCHED_SLOT_TIMERS);  // timer 1 counts lines
  return 1;
}

int32_t psx_irq_vblank_is_pal(void) { return g_vb.pal; }
uint32_t psx_irq_vblank_standard_changes(void) { return g_vb.switches; }
uint32_t psx_irq_vblank_frame_period(void) { return g_vb.period; }
uint32_t psx_irq_vblank_cycles_per_line(void) { return g_vb.cycles_per_line; }
uint32_t psx_irq_vblank_lines_per_frame(void) { return g_vb.lines; }
uint64_t psx_irq_vblank_raise_count(void) { return g_vb.raises; }

void psx_irq_set_sample_callback(PsxSampleCallback callback) {
  g_vb.sample = callback;
  psx_sched_device_changed(PSX_SCHED_SLOT_SAMPLE_TICK);
}

uint32_t psx_irq_sample_tick_cycles(void) {
  if (!g_vb.sample || !sample_tick_on() || !spu_irq_enabled()) return PSX_SCHED_NO_EVENT;
  return tick_distance(psx_sched_now());
}

void psx_irq_sample_tick(void) {
  if (!g_vb.sample || !sample_tick_on() || !spu_irq_enabled()) return;
  if (tick_distance(psx_sched_now()) == kSampleTick) g_vb.sample();
}

}  // extern "C"
