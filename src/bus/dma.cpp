// DMA controller registers, the interrupt register DICR, channel start and
// completion, the scheduler queries and the checkpoint blob.
//
// Notes:
// - MADR keeps its 24 address bits; BCR and CHCR keep every bit as
//   written, but for the OTC's CHCR:
//   only its bits 24, 28 and 30 are writable, bit 1 (decrement) reads 1 and
//   the others 0.
// - DICR: bits 0..5 stored (bit 6 reads 0 on the console); 6..14 only change by reset or state load; 15
//   forces the interrupt; 16..22 per-channel enables; 23 master enable;
//   24..30 per-channel flags (written 1 acknowledges); 31 is computed on
//   every read: bit 15, or bit 23 with any flag.
// - IRQ 3 is raised on the edge of that computed bit.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "core/host_frame.h"
#include "bus/bus_devices.h"
#include "bus/bus.h"
#include "bus/dma_internal.h"
#include "core/irq.h"
#include "core/sched.h"
#include "diag/diag.h"

namespace dma_detail {
DmaState g;

// The OTC's CHCR as it reads: the writable bits of v, the decrement bit set.
uint32_t otc_chcr(uint32_t v) { return (v & 0x51000000u) | 2u; }

uint32_t ram_addr(uint32_t address) { return address & psx_ram_mask & 0x7FFFFCu; }

uint32_t word_count(uint32_t ch) {
  const uint32_t bcr = g.ch[ch].bcr;
  uint32_t n = bcr & 0xFFFFu;
  if (n == 0) n = 0x10000u;
  if (((g.ch[ch].chcr >> 9) & 3u) == 1u) {
    const uint32_t blocks = bcr >> 16;
    n *= blocks ? blocks : 1u;
  }
  return n;
}

inline uint32_t computed(uint32_t v) {
  const bool on = (v & 0x8000u) || ((v & 0x800000u) && (v & 0x7F000000u));
  return (v & 0x7FFFFFFFu) | (on ? 0x80000000u : 0u);
}
uint32_t dicr_read() { return computed(g.dicr); }
uint32_t current_pc() { return psx_last_store_pc; }
uint32_t frame() { return static_cast<uint32_t>(host_frame_number); }
}  // namespace dma_detail

using namespace dma_detail;

namespace {
struct TraceArgs {
  uint32_t kind, ch, words, reg, value, mask, dicr_before, dicr_after, i_stat_before, i_stat_after;
};

void trace(const TraceArgs& a) {
  if (!g.trace) {
    g.trace = static_cast<PsxDmaTraceRecord*>(std::calloc(kPsxDmaTraceRing, sizeof(PsxDmaTraceRecord)));
    if (!g.trace) return;
  }
  const uint64_t seq = g.trace_total++;
  PsxDmaTraceRecord& r = g.trace[seq % kPsxDmaTraceRing];
  r.seq = seq;
  r.frame = frame();
  r.kind = a.kind;
  r.ch = a.ch;
  r.words = a.words;
  r.reg = a.reg;
  r.value = a.value;
  r.mask = a.mask;
  const bool chan = a.ch < 7;
  r.madr = chan ? g.ch[a.ch].madr : 0;
  r.bcr = chan ? g.ch[a.ch].bcr : 0;
  r.chcr = chan ? g.ch[a.ch].chcr : 0;
  r.dpcr = g.dpcr;
  r.dicr_before = a.dicr_before;
  r.dicr_after = a.dicr_after;
  r.i_stat_before = a.i_stat_before;
  r.i_stat_after = a.i_stat_after;
  r.func = psx_current_func;
  r.pc = current_pc();
}

void write_dicr(uint32_t value, uint32_t mask) {
  const uint32_t before = dicr_read();
  const uint32_t stat_before = psx_irq_stat();
  const uint32_t w = mask & 0x00FF803Fu;
  uint32_t next = (g.dicr & ~w) | (value & w);
  next &= ~(value & mask & 0x7F000000u);
  g.dicr = next;
  const uint32_t after = dicr_read();
  if (!(before >> 31) && (after >> 31)) psx_irq_raise(3, static_cast<int>((g.dicr >> 24) & 0x7Fu));
  trace({0x57, 0xFFFFFFFFu, 0, kDicr, value, mask, before, after, stat_before, psx_irq_stat()});
}

uint32_t sched_query(uint32_t irq_mask) {
  // The event run asks for the next step; the interrupt code (I_MASK) for the
  // next completion of any transfer.
  return irq_mask == 0xFFFFFFFFu ? psx_dma_cycles_to_step() : psx_dma_cycles_to_done(irq_mask);
}

// ---- Checkpoint fields -------------------------------------------------------------
struct Writer {
  uint8_t* p;
  void u8(uint8_t v) { *p++ = v; }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) *p++ = static_cast<uint8_t>(v >> (8 * i));
  }
};
struct Reader {
  const uint8_t* p;
  uint8_t u8() { return *p++; }
  uint32_t u32() {
    uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    p += 4;
    return v;
  }
};
constexpr uint32_t kStateSize = 253;

// One field list serves save and load: IO is Writer or Reader, S the state.
template <typename IO, typename T>
void field8(IO& io, T& v) {
  if constexpr (std::is_same_v<IO, Writer>)
    io.u8(static_cast<uint8_t>(v));
  else
    v = static_cast<T>(io.u8());
}
template <typename IO, typename T>
void field32(IO& io, T& v) {
  if constexpr (std::is_same_v<IO, Writer>)
    io.u32(static_cast<uint32_t>(v));
  else
    v = static_cast<T>(io.u32());
}

template <typename IO, typename S>
void walk_fields(IO& io, S& s) {
  for (auto& c : s.ch) {
    field32(io, c.madr);
    field32(io, c.bcr);
    field32(io, c.chcr);
  }
  field32(io, s.dpcr);
  field32(io, s.dicr);
  for (auto& m : s.mdec) {
    field8(io, m.active);
    field8(io, m.started);
    field32(io, m.total);
    field32(io, m.remaining);
    field32(io, m.credit);
    field32(io, m.forced);
  }
  field8(io, s.cd.active);
  field8(io, s.cd.stale);
  field32(io, s.cd.total);
  field32(io, s.cd.remaining);
  field32(io, s.cd.credit);
  field32(io, s.cd.start_address);
  PsxGpuListWalker& w = s.walker;
  field8(io, w.active);
  field8(io, w.phase);
  field8(io, w.deliver);
  field8(io, w.ended);
  field32(io, w.start_address);
  field32(io, w.current_address);
  field32(io, w.next_address);
  field32(io, w.word_count);
  field32(io, w.word_index);
  field32(io, w.wait);
  field32(io, w.nodes);
  field32(io, w.node_limit);
  field32(io, w.steps);
  field32(io, w.empty_nodes);
  for (auto& c : s.countdown) {
    field8(io, c.active);
    field32(io, c.words);
    field32(io, c.cycles);
  }
}

// The checkpointed part of the state.
struct Checkpoint {
  Channel ch[7];
  uint32_t dpcr, dicr;
  MdecChannel mdec[2];
  CdromTransfer cd;
  PsxGpuListWalker walker;
  Countdown countdown[7];
};
}  // namespace

extern "C" {
PsxDmaSourceContext psx_dma_source = {0, -1, 0, 0, 0};

void psx_dma_reset(void) {
  for (Channel& c : g.ch) c = Channel{};
  g.dpcr = 0x07654321u;
  g.dicr = 0;
  g.waiting = 0;
  for (uint32_t& pc : g.initiator_pc) pc = 0;
  clear_transfers();
  psx_sched_device_changed(PSX_SCHED_SLOT_CDROM);  // channel 3 idle
  if (g.trace) std::memset(g.trace, 0, kPsxDmaTraceRing * sizeof(PsxDmaTraceRecord));
  g.trace_total = 0;
  psx_dma_cdrom_history_clear();
  clear_list_stats();
  psx_dma_source = PsxDmaSourceContext{0, -1, 0, 0, 0};
  psx_sched_register_device(PSX_SCHED_SLOT_DMA, sched_query, psx_dma_advance);
  // Idle until a register write starts a transfer (the I/O writes report
  // it); a transfer under way waits on other devices, so it is asked afresh.
  psx_sched_set_device_cache(PSX_SCHED_SLOT_DMA, PSX_SCHED_CACHE_IDLE);
  update_bus_contention();
}

uint32_t psx_dma_read_reg(uint32_t address) {
  if (address == kDicr) return dicr_read();
  if (address == kDpcr) return g.dpcr;
  if (address >= kRegBase && address < kRegBase + 0x70u && (address & 3u) == 0) {
    const uint32_t ch = (address - kRegBase) >> 4;
    switch (address & 0xFu) {
      case 0:
        return g.ch[ch].madr;
      case 4:
        return g.ch[ch].bcr;
      case 8:
        if (ch == 2) list_note_chcr_read();
        return ch == 6 ? otc_chcr(g.ch[6].chcr) : g.ch[ch].chcr;
      default:
        return 0;
    }
  }
  return 0;
}

void psx_dma_write_reg32(uint32_t address, uint32_t value) { psx_dma_write_reg(address, value, 0xFFFFFFFFu); }

// The drive's read waits on channel 3 (psx_dma_cdrom_pending): what can
// start, stop or gate it moves the drive's next event too.
static inline void note_drive(uint32_t ch) {
  if (ch == 3) psx_sched_device_changed(PSX_SCHED_SLOT_CDROM);
}

void psx_dma_write_reg(uint32_t address, uint32_t value, uint32_t mask) {
  psx_sched_device_changed(PSX_SCHED_SLOT_DMA);
  if (address == kDpcr || (address >> 4) == ((kRegBase >> 4) + 3)) note_drive(3);
  if (address == kDicr) {
    write_dicr(value, mask);
    return;
  }
  if (address == kDpcr) {
    g.dpcr = (g.dpcr & ~mask) | (value & mask);
    update_bus_contention();
    // A channel started while disabled starts now that it is enabled.
    for (uint32_t ch = 0; ch < 7; ++ch)
      if ((g.waiting >> ch) & 1u && enabled(ch)) {
        g.waiting &= static_cast<uint8_t>(~(1u << ch));
        note_drive(ch);
        psx_dma_start(ch);
      }
    return;
  }
  if (address < kRegBase || address >= kRegBase + 0x70u || (address & 3u) != 0) {
    psx_bus_count_unmapped_write();
    return;
  }
  const uint32_t ch = (address - kRegBase) >> 4;
  Channel& c = g.ch[ch];
  switch (address & 0xFu) {
    case 0:  // 24 address bits; the rest read 0
      c.madr = ((c.madr & ~mask) | (value & mask)) & 0x00FFFFFFu;
      break;
    case 4:
      c.bcr = (c.bcr & ~mask) | (value & mask);
      break;
    case 8:
      c.chcr = (c.chcr & ~mask) | (value & mask);
      if (ch == 6) c.chcr = otc_chcr(c.chcr);
      if (mask & kBusy) {
        if (!(value & kBusy))
          psx_dma_channel_stopped(ch);
        else if (c.chcr & kBusy)
          psx_dma_start(ch);
      }
      if (ch == 2) update_bus_contention();
      break;
    default:
      break;
  }
}

void psx_dma_start(uint32_t ch) {
  if (ch > 6 || !busy(ch)) return;
  if (!enabled(ch)) {
    g.waiting |= static_cast<uint8_t>(1u << ch);
    return;
  }
  Channel& c = g.ch[ch];
  // The OTC has no request line: without the trigger bit it never starts.
  if (ch == 6 && !(c.chcr & 0x10000000u)) return;
  const bool trigger = (c.chcr & 0x10000000u) != 0;
  c.chcr &= ~0x10000000u;
  uint32_t words = word_count(ch);
  if (ch == 3 && (c.bcr & 0xFFFFu) == 0) words = cd_sector_words();
  const uint32_t d = dicr_read(), st = psx_irq_stat();
  trace({0x53, ch, words, 0, c.chcr, 0, d, d, st, st});
  trace_event_push(5, static_cast<int>(ch), static_cast<int>(c.chcr));
  trace_event_push(9, static_cast<int>(ch + 1), static_cast<int>(words));
  start_transfer(ch, trigger);
}

void psx_dma_complete(uint32_t ch) {
  if (ch > 6) return;
  note_drive(ch);
  Channel& c = g.ch[ch];
  c.chcr &= 0xEEFFFFFFu;
  g.waiting &= static_cast<uint8_t>(~(1u << ch));
  const uint32_t before = dicr_read(), st = psx_irq_stat();
  if ((g.dicr & (0x10000u << ch)) && (g.dicr & 0x800000u)) {
    g.dicr |= 0x1000000u << ch;
    if (!(before >> 31) && (dicr_read() >> 31)) psx_irq_raise(3, static_cast<int>((g.dicr >> 24) & 0x7Fu));
  }
  trace({0x43, ch, 0, 0, c.chcr, 0, before, dicr_read(), st, psx_irq_stat()});
  trace_event_push(6, static_cast<int>(ch), static_cast<int>(c.chcr));
  trace_event_push(10, static_cast<int>(ch + 1), static_cast<int>(c.chcr));
}

void psx_dma_channel_stopped(uint32_t ch) {
  if (ch > 6) return;
  g.waiting &= static_cast<uint8_t>(~(1u << ch));
  stop_transfer(ch);
}

uint32_t psx_dma_dicr(void) { return dicr_read(); }
uint32_t psx_dma_dpcr(void) { return g.dpcr; }

uint64_t psx_dma_trace_ring(const PsxDmaTraceRecord** out_ring) {
  if (out_ring) *out_ring = g.trace;
  return g.trace_total;
}

void psx_dma_trace_clear(void) {
  if (g.trace) std::memset(g.trace, 0, kPsxDmaTraceRing * sizeof(PsxDmaTraceRecord));
  g.trace_total = 0;
}

uint32_t psx_dma_state_size(void) { return kStateSize; }

void psx_dma_state_save(uint8_t* buffer) {
  Writer w{buffer};
  walk_fields(w, g);
}

bool psx_dma_state_load(const uint8_t* buffer, size_t size) {
  psx_sched_device_changed(PSX_SCHED_SLOT_DMA);
  note_drive(3);
  if (!buffer || size != kStateSize) return false;
  Checkpoint in{};
  Reader r{buffer};
  walk_fields(r, in);
  // Validate the whole blob: indices, counts and flags in range.
  const PsxGpuListWalker& w = in.walker;
  if (w.phase > 3 || w.word_index > w.word_count || w.word_count > 0xFFu || w.active > 1) return false;
  for (const MdecChannel& m : in.mdec)
    if (m.active > 1 || m.remaining > m.total || m.forced > m.remaining) return false;
  if (in.cd.active > 1 || in.cd.stale > 1 || in.cd.remaining > in.cd.total) return false;
  for (const Countdown& c : in.countdown)
    if (c.active > 1) return false;

  const bool was_walking = g.walker.active != 0;
  std::memcpy(g.ch, in.ch, sizeof g.ch);
  g.dpcr = in.dpcr;
  g.dicr = in.dicr;
  std::memcpy(g.mdec, in.mdec, sizeof g.mdec);
  g.cd = in.cd;
  g.walker = in.walker;
  g.walk_held = 0;  // a loaded walk goes on with the CPU running
  std::memcpy(g.countdown, in.countdown, sizeof g.countdown);
  // A channel busy while disabled with nothing under way waits for DPCR.
  g.waiting = 0;
  for (uint32_t ch = 0; ch < 7; ++ch) {
    const bool under_way = (ch < 2 && g.mdec[ch].active) || (ch == 2 && g.walker.active) ||
                           (ch == 3 && g.cd.active) || g.countdown[ch].active;
    if (busy(ch) && !enabled(ch) && !under_way) g.waiting |= static_cast<uint8_t>(1u << ch);
  }
  if (was_walking) psx_bus_devices.gpu.list_index_clear();
  if (g.walker.active) {
    psx_bus_devices.gpu.list_index_reset();
    psx_bus_devices.gpu.dma_list_prescan(g.walker.start_address);
    psx_bus_devices.gpu.list_index_set(static_cast<int16_t>(g.walker.empty_nodes));
  }
  update_bus_contention();
  return true;
}
}
