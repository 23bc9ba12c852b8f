// Linked-list walk of DMA channel 2 and the CPU hold.
//
// Notes:
// - A node is a header word (bits 24..31 payload word count, bits 0..23 the
//   link; a link with bit 23 set, as 0x00FFFFFF, ends the list) followed by
//   its payload words. The walk
//   reads one header or one payload word per cycle, so a node of k words
//   costs 1 + k cycles and an empty node 1 cycle.
// - A list that loops never ends on the console: the walk gives up after
//   0x40000 headers, and the channel then stays busy without completing or
//   raising its interrupt (MADR2 holds the node where it stopped) until the
//   program stops it.
//   While it stays so the list keeps the bus: each RAM load of the CPU waits about
//   kLoopBusWait cycles behind it (a console's loop of 1000 RAM loads and
//   stores takes 25 632 cycles beside such a list, 16 040 without one).
// - When the guest starts a list from ordinary code the CPU is held: the
//   scheduler runs forward on the spot until the walk ends, so the store to
//   CHCR2 returns with the list delivered and the channel complete.
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "bus/bus.h"
#include "bus/bus_devices.h"
#include "bus/dma_internal.h"
#include "bus/mod_arena.h"
#include "core/guest_memory.h"
#include "core/irq.h"
#include "core/sched.h"
#include "diag/diag.h"

using namespace dma_detail;

namespace {
constexpr uint32_t kNodeLimit = 0x40000;
constexpr uint32_t kEndOfList = 0x00FFFFFFu;
// A link with bit 23 set points past the 8 MiB the controller addresses:
// the walk ends there (0x00FFFFFF is the usual such marker), and MADR2 keeps
// that link. The mods' arena mapped at 0x800000 is the exception: a link
// into its used part goes on there.
inline bool end_of_list(uint32_t link) {
  return (link & 0x00800000u) != 0 && (link == kEndOfList || !psx_mem_mod_ext_range_ok(link & 0x00FFFFFCu, 4));
}
constexpr uint32_t kLoopBusWait = 11;

uint32_t psx_dma_hook_addr(void*, uint32_t address) { return psx_mem_dma_word_addr(address); }
uint32_t psx_dma_hook_read32(void*, uint32_t address) { return psx_bus_read32(address); }
void psx_dma_hook_node(void*, uint32_t address, uint32_t header) {
  psx_bus_devices.gpu.dma_list_invalidate(address, header);
}
int psx_dma_hook_packet(void*, uint32_t address, uint32_t count) {
  psx_bus_devices.gpu.dma_list_check_packet(address, count);
  psx_bus_devices.gpu.list_index_step(address, count);
  return 1;
}
void psx_dma_hook_word(void*, uint32_t address, uint32_t word) {
  psx_bus_devices.gpu.set_gp0_next_source_addr(address);
  psx_bus_devices.gpu.gp0_write(word);
}

void note_walk_end() {
  const PsxGpuListWalker& w = g.walker;
  PsxDmaListStats& s = g.list;
  s.nodes_last = w.nodes;
  s.words_last = w.steps;
  s.cycles_last = psx_cycle_count - g.walk_start_cycle;
  if (s.nodes_last > s.nodes_max) s.nodes_max = s.nodes_last;
  if (s.words_last > s.words_max) s.words_max = s.words_last;
  if (s.cycles_last > s.cycles_max) s.cycles_max = s.cycles_last;
}

void psx_dma_hook_done(void*, int stopped) {
  note_walk_end();
  trace_gpu_timeline(5, g.walker.nodes, g.walker.steps);
  psx_bus_devices.gpu.list_index_clear();
  if (stopped) {
    g.ch[2].madr = g.walker.current_address;
    update_bus_contention();
    return;
  }
  ++g.list.completes;
  g.ch[2].madr = g.walker.next_address;
  psx_dma_complete(2);
}

const PsxDmaHooks kHooks = {psx_dma_hook_addr, psx_dma_hook_read32, psx_dma_hook_node, psx_dma_hook_packet, psx_dma_hook_word, psx_dma_hook_done};

inline uint32_t translate(const PsxDmaHooks* h, void* ctx, uint32_t a) { return h->addr ? h->addr(ctx, a) : a; }

// Runs the scheduler forward until the walk ends or stops progressing.
void hold_cpu() {
  PsxGpuListWalker& w = g.walker;
  const uint64_t cycle0 = psx_cycle_count;
  const auto t0 = std::chrono::steady_clock::now();
  const uint32_t steps0 = w.steps;
  uint32_t passes = 0;
  // An event run at the cycle the pass ends on leaves nothing for a second
  // one there to do: the devices are stepped to it and the deadline is set.
  auto run_events = [](bool* ran) {
    psx_sched_run_events();
    *ran = true;
  };
  // Held, the walk's steps up to the next one seen beyond the GPU run as
  // one event (not while conservative or replayed stepping takes every
  // cycle on its own). The first pass runs a single step, so that the
  // deadline the next passes go by is the scheduler's answer with the walk
  // under way.
  g.walk_held = psx_dma_held_walk_batches && !psx_sched_conservative && !psx_dispatch_replay_mode;
  g.quiet_valid = 0;
  bool first = true;
  while (w.active && busy(2) && enabled(2)) {
    uint32_t wait = psx_dma_gpu_list_wait(&w);
    if (g.walk_held && !first) {
      const uint32_t room = psx_sched_held_room();
      if (room > wait) {
        const uint32_t q = held_quiet_cycles();
        wait = q < room ? q : room;
      }
    }
    first = false;
    const uint32_t s = w.steps;
    bool ran = false;
    if (psx_sched_pending) {
      const uint32_t batch = psx_sched_pending;
      psx_sched_pending = 0;
      psx_sched_pending_limit = 0;
      if (uint64_t(wait) + batch <= 0xFFFFFFFFull) {
        wait += batch;
      } else {
        psx_cycle_count += batch;
        if (!psx_sched_in_events && (psx_sched_deadline == 0 || psx_cycle_count >= psx_sched_deadline))
          run_events(&ran);
      }
    }
    if (wait) {
      ran = false;
      if (psx_sched_conservative || psx_dispatch_replay_mode) {
        psx_sched_step_cycles(wait);
      } else {
        psx_cycle_count += wait;
        if (!psx_sched_in_events && (psx_sched_deadline == 0 || psx_cycle_count >= psx_sched_deadline))
          run_events(&ran);
      }
    }
    if (!ran) psx_sched_run_events();
    ++passes;
    if (w.active && w.steps == s) break;
  }
  g.walk_held = 0;
  const uint64_t us64 =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  const uint32_t us = us64 > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(us64);
  const uint64_t held = psx_cycle_count - cycle0;
  const bool in_exc = psx_exc_in_handler() != 0;
  if (!g.hold_ring) g.hold_ring = static_cast<PsxDmaHoldRecord*>(std::calloc(kPsxDmaHoldRing, sizeof(PsxDmaHoldRecord)));
  if (g.hold_ring) {
    PsxDmaHoldRecord& r = g.hold_ring[g.hold.count % kPsxDmaHoldRing];
    r.seq = g.hold.count;
    r.cycle = cycle0;
    r.held_cycles = held > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(held);
    r.words = w.steps - steps0;
    r.steps = passes;
    r.host_us = us;
    r.frame = frame();
    r.kick_pc = current_pc();
    r.madr = g.ch[2].madr;
    r.in_exc = in_exc ? 1 : 0;
    r.still_active = w.active;
  }
  PsxDmaHoldTotals& t = g.hold;
  ++t.count;
  t.held_cycles += held;
  t.host_us += us;
  t.words += w.steps - steps0;
  t.steps += passes;
  if (in_exc) {
    ++t.exc_count;
    t.exc_held_cycles += held;
    t.exc_host_us += us;
  }
}
}  // namespace

namespace dma_detail {
uint32_t held_quiet_cycles() {
  if (g.quiet_valid && psx_cycle_count < g.quiet_end) return static_cast<uint32_t>(g.quiet_end - psx_cycle_count);
  const uint32_t q = psx_dma_gpu_list_quiet_cycles(&g.walker, kQuietSteps);
  g.quiet_end = psx_cycle_count + q;
  g.quiet_valid = 1;
  return q;
}

void list_start() {
  PsxDmaListStats& s = g.list;
  if (g.walker.active) {
    ++s.starts_dropped;
    return;
  }
  const uint32_t a = psx_mem_dma_word_addr(g.ch[2].madr);
  psx_bus_devices.gpu.list_index_reset();
  psx_bus_devices.gpu.dma_list_prescan(a);
  psx_dma_gpu_list_begin(&g.walker, a, kNodeLimit);
  trace_gpu_timeline(4, a, 0);
  trace_event_push(8, 2, static_cast<int>(g.ch[2].chcr));
  ++s.starts;
  g.walk_start_cycle = psx_cycle_count;
  g.walk_polls = 0;
  g.walk_held = 0;  // only hold_cpu holds a walk
  if (psx_sched_speculating()) {
    while (g.walker.active && psx_sched_speculating())
      psx_dma_gpu_list_step(&g.walker, 0xFFFFFFFFu, &kHooks, nullptr);
    return;
  }
  if (psx_sched_in_events || psx_dispatch_replay_mode || psx_sched_frozen()) return;
  hold_cpu();
}

void list_cancel() {
  PsxDmaListStats& s = g.list;
  ++s.cancels;
  note_walk_end();
  PsxDmaListCancel& c = s.cancel_ring[s.cancel_ring_count % 8];
  c.pc = current_pc();
  c.chcr = g.ch[2].chcr;
  c.nodes = g.walker.nodes;
  c.words = g.walker.steps;
  c.cycles = s.cycles_last > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(s.cycles_last);
  c.polls = g.walk_polls;
  ++s.cancel_ring_count;
  psx_bus_devices.gpu.list_index_clear();
  psx_dma_gpu_list_clear(&g.walker);
}

void update_bus_contention() {
  const bool looping = busy(2) && enabled(2) && (g.ch[2].chcr & 0x601u) == 0x401u && !g.walker.active &&
                       g.walker.ended;
  psx_bus_set_ram_contention(looping ? kLoopBusWait : 0u);
}

void list_note_chcr_read() {
  ++g.list.reads_total;
  if (g.walker.active) {
    ++g.list.reads_in_walk;
    ++g.walk_polls;
  }
}

void clear_list_stats() {
  g.list = PsxDmaListStats{};
  g.walk_start_cycle = 0;
  g.walk_polls = 0;
  g.hold = PsxDmaHoldTotals{};
  if (g.hold_ring) {
    std::free(g.hold_ring);
    g.hold_ring = nullptr;
  }
}
}  // namespace dma_detail

extern "C" {
int32_t psx_dma_held_walk_batches = 1;

void psx_dma_gpu_list_begin(PsxGpuListWalker* w, uint32_t address, uint32_t limit) {
  *w = PsxGpuListWalker{};
  w->active = 1;
  w->phase = 1;
  w->start_address = w->current_address = address;
  w->wait = 1;
  w->node_limit = limit;
  w->empty_nodes = 0xFFFFFFFFu;
}

void psx_dma_gpu_list_clear(PsxGpuListWalker* w) { *w = PsxGpuListWalker{}; }

uint32_t psx_dma_gpu_list_wait(const PsxGpuListWalker* w) {
  if (!w->active) return 0xFFFFFFFFu;
  return w->wait ? w->wait : 1u;
}

uint32_t psx_dma_gpu_list_quiet_cycles(const PsxGpuListWalker* w, uint32_t max_steps) {
  const uint32_t first = psx_dma_gpu_list_wait(w);
  if (!w->active) return first;
  const uint8_t* ram = psx_mem_ram();
  const uint32_t ram_size = psx_mem_ram_size();
  // The word at a translated address; false outside RAM.
  auto peek = [&](uint32_t a, uint32_t* v) {
    if (!ram || a >= ram_size || ram_size - a < 4) return false;
    std::memcpy(v, ram + a, 4);
    return true;
  };
  // The cycle of the next step, counted from now, as psx_dma_gpu_list_step
  // takes them: a header costs 1, a packet's start 0, a payload word 1.
  uint64_t at = first, last = first;
  uint32_t phase = w->phase, address = w->current_address, next = w->next_address;
  uint32_t count = w->word_count, index = w->word_index, nodes = w->nodes;
  for (uint32_t n = 0; n < max_steps && at < 0xFFFFFFFFull; ++n) {
    if (phase == 1) {
      if (nodes >= w->node_limit) return static_cast<uint32_t>(at);
      address = psx_mem_dma_word_addr(address);
      uint32_t header;
      if (!peek(address, &header)) return static_cast<uint32_t>(at);
      ++nodes;
      count = header >> 24;
      index = 0;
      next = header & 0x00FFFFFFu;
      if (count == 0 && end_of_list(next)) return static_cast<uint32_t>(at);
      if (count == 0)
        address = next;
      else
        phase = 3;  // the packet's start costs nothing: its first word is next
    } else if (phase == 3) {
      uint32_t word;
      if (!peek(psx_mem_dma_word_addr(address + 4 * index + 4), &word) || (word >> 24) == 0x1Fu)
        return static_cast<uint32_t>(at);
      if (++index >= count) {
        if (end_of_list(next)) return static_cast<uint32_t>(at);
        phase = 1;
        address = next;
      }
    } else {
      return static_cast<uint32_t>(at);
    }
    last = at;
    at += 1;
  }
  return static_cast<uint32_t>(last);
}

void psx_dma_gpu_list_step(PsxGpuListWalker* w, uint32_t budget, const PsxDmaHooks* h, void* ctx) {
  if (!h || budget == 0 || !w->active || !h->read32) return;
  uint32_t cost = w->wait;
  while (budget >= cost) {
    budget -= cost;
    w->wait = 0;
    bool ended = false;
    uint32_t next_cost = 1;
    switch (w->phase) {
      case 1: {
        if (w->nodes >= w->node_limit) {
          w->ended = 1;
          ended = true;
          break;
        }
        w->current_address = translate(h, ctx, w->current_address);
        const uint32_t header = h->read32(ctx, w->current_address);
        if (h->node) h->node(ctx, w->current_address, header);
        w->word_count = header >> 24;
        w->word_index = 0;
        w->next_address = header & 0x00FFFFFFu;
        ++w->nodes;
        ++w->steps;
        if (w->word_count == 0) {
          ++w->empty_nodes;
          w->deliver = h->packet ? (h->packet(ctx, w->current_address, 0) != 0) : 1;
          if (end_of_list(w->next_address))
            ended = true;
          else
            w->current_address = translate(h, ctx, w->next_address);
        } else {
          w->phase = 2;
          w->deliver = 1;
          next_cost = 0;
        }
        break;
      }
      case 2:
        w->deliver = h->packet ? (h->packet(ctx, w->current_address, w->word_count) != 0) : 1;
        w->phase = 3;
        break;
      case 3: {
        const uint32_t a = translate(h, ctx, w->current_address + 4 * w->word_index + 4);
        if (w->deliver && h->word) h->word(ctx, a, h->read32(ctx, a));
        ++w->word_index;
        ++w->steps;
        if (w->word_index >= w->word_count) {
          if (end_of_list(w->next_address)) {
            ended = true;
          } else {
            w->phase = 1;
            w->current_address = translate(h, ctx, w->next_address);
          }
        }
        break;
      }
      default:
        ended = true;  // no such phase: end the walk rather than spin
        break;
    }
    if (ended) {
      w->active = 0;
      w->phase = 0;
      w->wait = 0;
      if (h->done) h->done(ctx, w->ended);
      return;
    }
    cost = next_cost;
  }
  w->wait = cost - budget;
}

bool psx_dma_gpu_list_active(void) { return g.walker.active != 0; }
const PsxGpuListWalker* psx_dma_gpu_walker(void) { return &g.walker; }
const PsxDmaHooks* psx_dma_gpu_hooks(void) { return &kHooks; }

void psx_dma_hold_stats(PsxDmaHoldTotals* out_totals, const PsxDmaHoldRecord** out_ring) {
  if (out_totals) *out_totals = g.hold;
  if (out_ring) *out_ring = g.hold_ring;
}
}
