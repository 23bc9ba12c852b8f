// DMA transfer engine: what each channel moves at its start, the channels
// that run over time (MDEC in/out, CD-ROM) and the completion countdowns
// (GPU block modes by sync mode, block size and chopping windows, SPU 8 1/8
// cycles a word), the bus a burst keeps from the CPU, the scheduler
// queries, the host block writer, the CD read log and the CD-ROM transfer
// history.
//
// Every word goes through the guest load and store handlers so that dirty
// pages and code invalidation see DMA writes too; psx_dma_source tells the
// handlers a DMA moves the word. Only channel 0 hands the MDEC whole runs
// of words straight from RAM.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bus/bus.h"
#include "bus/bus_devices.h"
#include "core/code_pages.h"
#include "bus/dma_internal.h"
#include "bus/mdec.h"
#include "core/irq.h"
#include "core/sched.h"
#include "diag/diag.h"
#include "psx_runtime.h"

using namespace dma_detail;

PsxDmaCaptureLinks psx_dma_capture_links = {};

namespace {
void capture_preserve_outgoing(uint32_t address, uint32_t length) {
  if (psx_dma_capture_links.preserve_outgoing) psx_dma_capture_links.preserve_outgoing(address, length);
}
void capture_note_load(uint32_t address, uint32_t length, const void* host) {
  if (psx_dma_capture_links.note_load) psx_dma_capture_links.note_load(address, length, host);
}

constexpr uint32_t kMaxWords = 0x80000;
constexpr uint32_t kMdecOutCost = 14;  // cycles per word of channel 1
// Channel 4: 8 1/8 cycles a word (two halfword writes on the SPU's bus).
constexpr uint32_t kSpuCostEighths = 65;
// Channel 2 block modes: the console's rate of reads from VRAM in 1/256
// cycles a word (2.15); towards VRAM the wait of each block for the GPU's
// request, the words a block holds beyond which it waits a cycle more, and
// the bus hand-over of a chopped burst in half cycles (gpu_block_cycles).
constexpr uint32_t kGpuFromVramCost = 551;
constexpr uint32_t kGpuBlockWait = 10, kGpuBigBlockWords = 16, kChopHandoverHalves = 13;
// The longest burst towards VRAM the GPU keeps pace with.
constexpr uint32_t kGpuBurstKept = 64;

// The controller's source (psx_cdrom_init hands it in with its links) unless
// a replacement is set.
const PsxDmaCdromSource* g_cd_source = nullptr;
inline const PsxDmaCdromSource* cd_source() {
  return g_cd_source ? g_cd_source : &psx_bus_devices.cdrom.dma_source;
}
inline int cd_ready() { return cd_source()->ready(); }
inline uint32_t cd_word() { return cd_source()->read_word(); }
inline int32_t cd_lba() { return cd_source()->setloc_lba(); }
inline uint32_t cd_stale_word() { return cd_source()->stale_word ? cd_source()->stale_word() : 0u; }
inline bool cd_refill_coming() { return cd_source()->refill_coming && cd_source()->refill_coming(); }

inline bool in_stack_region(uint32_t a) { return a >= 0x1C0000u && a <= 0x1FFFFFu; }

// Enters a transfer routine: the context names the channel.
struct SourceScope {
  PsxDmaSourceContext saved;
  SourceScope(int32_t source, uint32_t address, uint32_t length, uint32_t pc) : saved(psx_dma_source) {
    ++psx_dma_source.depth;
    psx_dma_source.source = source;
    psx_dma_source.address = address;
    psx_dma_source.length = length;
    psx_dma_source.initiator_pc = pc;
  }
  ~SourceScope() {
    psx_dma_source = saved;
  }
};

inline uint32_t step_addr(uint32_t a, uint32_t chcr) { return ram_addr(chcr & 2u ? a - 4 : a + 4); }

void arm_countdown(uint32_t ch, uint32_t words, uint64_t cycles) {
  Countdown& c = g.countdown[ch];
  c.active = 1;
  c.words = words;
  c.cycles = cycles > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(cycles);
  trace_event_push(8, static_cast<int>(ch), static_cast<int>(g.ch[ch].chcr));
}

// A burst that keeps the bus (channel 2 in sync mode 0 without chopping,
// the OTC, the SPU): it begins when the CHCR store that started it leaves
// the CPU's write queue, takes kBurstStart cycles to get going and then its
// own cycles. The CPU's next load from RAM or I/O waits for its end (held
// as the write queue's end, so that loads and a full queue wait for it; the
// load sets up its bus access meanwhile, psx_cpu_load_setup_left); a
// burst too long for the queue's horizon holds nothing. Returns the cycles
// from the devices' time to the burst's end.
constexpr uint32_t kBurstStart = 5;
uint64_t hold_bus(uint64_t cycles) {
  const uint64_t now = psx_cpu_now();
  const uint64_t queued = psx_cpu_wq_ready;
  const uint64_t begin = queued > now && queued - now <= PSX_WQ_MAX_AHEAD ? queued : now;
  const uint64_t end = begin + kBurstStart + cycles;
  if (psx_cpu_load_delay_switch != 0 && end - now <= PSX_WQ_MAX_AHEAD) psx_cpu_wq_ready = psx_cpu_wq_dev_ready = end;
  return end - psx_cycle_count;
}

[[noreturn]] void insane_length(uint32_t ch, uint32_t words) {
  char text[160];
  const Channel& c = g.ch[ch];
  std::snprintf(text, sizeof text, "DMA ch%d insane transfer length 0x%X words (MADR=0x%08X BCR=0x%08X CHCR=0x%08X)",
                static_cast<int>(ch), words, c.madr, c.bcr, c.chcr);
  crash_fatal_halt(text);
}

// ---- CD-ROM history ---------------------------------------------------------------
void history_open(uint32_t count) {
  PsxDmaCdromHistoryRecord& r = g.open_record;
  r = PsxDmaCdromHistoryRecord{};
  r.frame_start = frame();
  r.start_addr = g.cd.start_address;
  r.requested_words = count;
  r.bcr = g.ch[3].bcr;
  r.chcr = g.ch[3].chcr;
  r.dpcr = g.dpcr;
  r.dicr_start = dicr_read();
  r.i_stat_start = psx_irq_stat();
  r.func = psx_current_func;
  r.pc = current_pc();
  r.lba = cd_lba();
  r.sector_size = static_cast<int32_t>(cd_sector_words() * 4);
  r.sector_read_pos_start = -1;
  r.sector_read_pos_end = -1;
  r.sector_available_start = cd_ready() ? 1 : 0;
  g.history_open = true;
}

void history_word(uint32_t word) {
  PsxDmaCdromHistoryRecord& r = g.open_record;
  if (r.first_count < 16) r.first_words[r.first_count++] = word;
  if (r.last_count < 16) {
    r.last_words[r.last_count++] = word;
  } else {
    std::memmove(r.last_words, r.last_words + 1, 15 * sizeof(uint32_t));
    r.last_words[15] = word;
  }
  ++r.moved_words;
}

void history_close(uint8_t completed, uint32_t final_addr) {
  if (!g.history_open) return;
  g.history_open = false;
  PsxDmaCdromHistoryRecord& r = g.open_record;
  r.frame_end = frame();
  r.final_addr = final_addr;
  r.dicr_end = dicr_read();
  r.i_stat_end = psx_irq_stat();
  r.sector_available_end = cd_ready() ? 1 : 0;
  r.completed = completed;
  if (!g.history) {
    g.history = static_cast<PsxDmaCdromHistoryRecord*>(
        std::calloc(kPsxDmaCdromHistoryRing, sizeof(PsxDmaCdromHistoryRecord)));
    if (!g.history) return;
  }
  r.seq = g.history_total++;
  g.history[r.seq % kPsxDmaCdromHistoryRing] = r;
}

void xfer_log_add(int32_t source, uint32_t address, uint32_t length) {
  if (!g.xfer_log) {
    g.xfer_log = static_cast<XferLogEntry*>(std::calloc(kXferLogRing, sizeof(XferLogEntry)));
    if (!g.xfer_log) return;
  }
  g.xfer_log[g.xfer_head] = XferLogEntry{source, address, length};
  ++g.xfer_head;  // 16-bit: wraps with the ring
  ++g.xfer_total;
}

void complete_and_clear(uint32_t ch) {
  g.countdown[ch] = Countdown{};
  psx_dma_complete(ch);
}

// ---- Starts per channel -------------------------------------------------------------
// Cycles of a channel 2 block transfer of n words, as the console takes them:
// - towards VRAM in blocks (sync mode 1): a word a cycle, and each block
//   waits about 10 cycles for the GPU's next request, a little longer for
//   blocks of more words (1 cycle more per 16 words of the block);
// - towards VRAM in one burst (sync mode 0): DRAM page mode, 17 cycles per
//   16 words; with chopping on, after every DMA window (1 << bits 16-18
//   words) the CPU gets its window (1 << bits 20-22 cycles), and the bus
//   changes hands in about 6.5 cycles on top;
// - from VRAM: 2.15 cycles a word.
uint64_t gpu_block_cycles(uint32_t chcr, uint32_t bcr, uint32_t n) {
  const uint32_t sync = (chcr >> 9) & 3u;
  if (!(chcr & 1u)) return (uint64_t(n) * kGpuFromVramCost + 255) / 256;
  if (sync == 1) {
    const uint64_t blocks = bcr >> 16;
    return uint64_t(n) + blocks * kGpuBlockWait + n / kGpuBigBlockWords;
  }
  if (!(chcr & 0x100u)) return (uint64_t(n) * 17 + 15) / 16;
  const uint32_t dma_window = 1u << ((chcr >> 16) & 7u);
  const uint32_t cpu_window = 1u << ((chcr >> 20) & 7u);
  const uint64_t chunks = (uint64_t(n) + dma_window - 1) / dma_window;
  return uint64_t(n) + chunks * (2u * cpu_window + kChopHandoverHalves) / 2;
}

// Words channel 2 moves towards VRAM without a pause: a block, a DMA window
// of a chopped burst, or the whole burst.
uint32_t gpu_burst_words(uint32_t chcr, uint32_t bcr, uint32_t n) {
  if (((chcr >> 9) & 3u) == 1u) return bcr & 0xFFFFu;
  if (!(chcr & 0x100u)) return n;
  const uint32_t dma_window = 1u << ((chcr >> 16) & 7u);
  return dma_window < n ? dma_window : n;
}

void start_gpu_block() {
  Channel& c = g.ch[2];
  const uint32_t sync = (c.chcr >> 9) & 3u;
  const uint32_t lo = c.bcr & 0xFFFFu, hi = c.bcr >> 16;
  uint32_t n = 0;
  if (sync == 1)
    n = lo * hi;
  else if (c.chcr & 1u)
    n = lo ? lo : 0x10000u;
  uint32_t a = ram_addr(c.madr);
  if (c.chcr & 1u) {
    for (uint32_t i = 0; i < n; ++i) {
      psx_dma_source.address = a;
      const uint32_t w = psx_bus_read32(a);
      psx_bus_devices.gpu.set_gp0_next_source_addr(a);
      psx_bus_devices.gpu.gp0_write(w);
      a = step_addr(a, c.chcr);
    }
  } else if (sync == 1) {
    for (uint32_t i = 0; i < n; ++i) {
      psx_dma_source.address = a;
      psx_bus_write32(a, psx_bus_devices.gpu.read_data());
      a = step_addr(a, c.chcr);
    }
  } else {
    complete_and_clear(2);
    return;
  }
  c.madr = a;
  if (n == 0 || psx_sched_speculating()) {
    complete_and_clear(2);
    return;
  }
  const uint64_t cycles = gpu_block_cycles(c.chcr, c.bcr, n);
  if ((c.chcr & 1u) && ((c.chcr >> 9) & 3u) != 1u && !(c.chcr & 0x100u))
    arm_countdown(2, n, hold_bus(cycles));
  else
    arm_countdown(2, n, cycles);
  // A burst of more than kGpuBurstKept words towards VRAM outruns the GPU's
  // writes of its pixels: it is still writing, a cycle per word beyond
  // those, when the transfer ends. Chopped into shorter windows the console
  // is sometimes still busy too (a 2048-word upload in windows of 16 words
  // with 1-cycle CPU windows, 32 words with 1 or 4, 64 with 4, but not 32
  // with 2 or 64 with 1), and not after 128-word windows with 8-cycle CPU
  // windows though it is with 4 and 16: no rule of the two window sizes
  // gives that; a few cycles between the GPU's end and the program's look
  // decide it, so those shapes are left idle.
  if (c.chcr & 1u) {
    const uint32_t burst = gpu_burst_words(c.chcr, c.bcr, n);
    if (burst > kGpuBurstKept && psx_bus_devices.gpu.busy_for) {
      const uint64_t busy = cycles + (burst - kGpuBurstKept);
      psx_bus_devices.gpu.busy_for(busy > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(busy));
    }
  }
}

void start_cdrom() {
  Channel& c = g.ch[3];
  if (c.chcr & 1u) {  // RAM to CD-ROM does not exist: refused without completion
    c.chcr &= 0xEEFFFFFFu;
    return;
  }
  if (g.cd.active) return;
  uint32_t n = c.bcr & 0xFFFFu;
  if (n == 0) {
    n = cd_sector_words();
  } else if (((c.chcr >> 9) & 3u) == 1u) {
    const uint32_t blocks = c.bcr >> 16;
    n *= blocks ? blocks : 1u;
  }
  g.cd = CdromTransfer{1, n, n, 0, ram_addr(c.madr), static_cast<uint8_t>(cd_ready() ? 0 : 1)};
  history_open(n);
  if (n == 0) {
    history_close(1, g.cd.start_address);
    g.cd = CdromTransfer{};
    complete_and_clear(3);
  }
}

void start_spu() {
  Channel& c = g.ch[4];
  const uint32_t n = word_count(4);
  const uint32_t start = ram_addr(c.madr);
  uint32_t a = start;
  for (uint32_t i = 0; i < n; ++i) {
    psx_dma_source.address = a;
    if (c.chcr & 1u)
      psx_bus_devices.spu.dma_write(psx_bus_read32(a));
    else
      psx_bus_write32(a, psx_bus_devices.spu.dma_read());
    a = step_addr(a, c.chcr);
  }
  psx_bus_devices.spu.audio_event_push(c.chcr & 1u ? 8 : 11, n, start);
  c.madr = a;
  if (psx_sched_speculating())
    complete_and_clear(4);
  else
    arm_countdown(4, n, hold_bus((uint64_t(n) * kSpuCostEighths + 7) / 8));
}

void start_pio() {
  Channel& c = g.ch[5];
  const uint32_t n = word_count(5);
  uint32_t a = ram_addr(c.madr);
  for (uint32_t i = 0; i < n; ++i) {
    psx_dma_source.address = a;
    if (c.chcr & 1u)
      (void)psx_bus_read32(a);
    else
      psx_bus_write32(a, 0);
    a = step_addr(a, c.chcr);
  }
  c.madr = a;
  complete_and_clear(5);
}

// Ordering-table clear: a chain of links running down from MADR, each entry
// pointing at the word below it, the last holding the end marker. The entry
// lands in RAM (the address wraps inside it), but the link written is the
// channel's own 24-bit address counter, upper bits included: a table cleared
// at 0x7FFFFC holds 0x7FFFF8 at 0x1FFFFC, as on the console.
void start_otc() {
  Channel& c = g.ch[6];
  uint32_t n = c.bcr & 0xFFFFu;
  if (n == 0) n = 0x10000u;
  uint32_t link = c.madr & 0xFFFFFCu;
  for (uint32_t i = 0; i + 1 < n; ++i) {
    const uint32_t a = link & psx_ram_mask & 0x7FFFFCu;
    link = (link - 4) & 0xFFFFFCu;
    psx_dma_source.address = a;
    psx_bus_write32(a, link);
  }
  const uint32_t a = link & psx_ram_mask & 0x7FFFFCu;
  psx_dma_source.address = a;
  psx_bus_write32(a, 0x00FFFFFFu);
  // DRAM page mode, 17 cycles per 16 entries: the CPU waits for them at its
  // next load, which finds the channel complete.
  if (!psx_sched_speculating()) hold_bus((uint64_t(n) * 17 + 15) / 16);
  complete_and_clear(6);
}

// ---- Stepping --------------------------------------------------------------------
void psx_dma_mdec_finish(uint32_t ch, uint32_t address, uint32_t total) {
  if (ch == 0) psx_mdec_note_dma_words(total);
  g.ch[ch].madr = address;
  g.mdec[ch] = MdecChannel{};
  complete_and_clear(ch);
}

// The output channel has drained the decode that fed it and still wants
// words, while nothing more is on its way: no command is taking parameters
// and the input channel has nothing left to hand the MDEC. The decode was
// shorter than the transfer; waiting would hold the guest for ever, so the
// transfer ends where the output ran out (the words past it keep their
// contents). A transfer that has moved nothing yet waits for its decode.
bool mdec_out_short() {
  const MdecChannel& m = g.mdec[1];
  if (!m.active || m.remaining == 0 || m.remaining == m.total || psx_mdec_dma_out_ready()) return false;
  const MdecChannel& in = g.mdec[0];
  if (in.active && in.remaining > 0 && busy(0) && enabled(0)) return false;
  PsxMdecSnapshot s;
  psx_mdec_state_snapshot(&s);
  return s.busy == 0;
}

void psx_dma_mdec_step(uint32_t ch, uint32_t n) {
  MdecChannel& m = g.mdec[ch];
  Channel& c = g.ch[ch];
  if (!m.active || !busy(ch) || !enabled(ch)) return;
  const bool to_device = (c.chcr & 1u) != 0;
  if ((ch == 0) != to_device) {  // wrong direction: ends at once, no data
    m = MdecChannel{};
    complete_and_clear(ch);
    return;
  }
  if (ch == 1 && mdec_out_short()) {
    psx_dma_mdec_finish(1, ram_addr(c.madr), m.total);
    return;
  }
  if (ch == 0 ? !psx_mdec_dma_in_ready() : !(psx_mdec_dma_out_ready() || m.forced)) return;
  const uint64_t cr = uint64_t(m.credit) + n;
  m.credit = cr > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(cr);
  const uint32_t cost = ch == 0 ? 1u : kMdecOutCost;
  uint32_t budget = m.credit / cost;
  if (budget == 0) return;
  uint32_t a = ram_addr(c.madr);
  uint32_t moved = 0;
  if (ch == 0 && !(c.chcr & 2u)) {
    const uint32_t ram_size = psx_mem_ram_size();
    uint8_t* ram = psx_mem_ram();
    while (psx_mdec_dma_in_ready() && m.remaining > 0) {
      if (a + 4 > ram_size) break;
      const uint32_t room = (ram_size - a) / 4;
      uint32_t w = m.remaining < budget ? m.remaining : budget;
      if (room < w) w = room;
      const uint32_t before = m.remaining;
      const uint32_t taken = psx_mdec_dma_in_block(reinterpret_cast<const uint32_t*>(ram + a), w);
      if (taken == 0) break;
      m.remaining -= taken;
      moved += taken;
      a = ram_addr(a + 4 * taken);
      if (taken == before || taken == budget) break;
      budget -= taken;
    }
  } else if (ch == 0) {
    while (psx_mdec_dma_in_ready() && m.remaining > 0 && moved < budget) {
      psx_dma_source.address = a;
      psx_mdec_dma_in_word(psx_bus_read32(a));
      a = step_addr(a, c.chcr);
      --m.remaining;
      ++moved;
    }
  } else {
    SourceScope scope(1, a, c.bcr, g.initiator_pc[1]);
    while ((psx_mdec_dma_out_ready() || m.forced) && m.remaining > 0 && moved < budget) {
      if (m.forced) --m.forced;
      psx_dma_source.address = a;
      psx_bus_write32(a, psx_mdec_dma_out_word());
      a = step_addr(a, c.chcr);
      --m.remaining;
      ++moved;
    }
  }
  if (moved == 0) return;
  m.credit -= moved * cost;
  c.madr = a;
  if (m.remaining == 0) psx_dma_mdec_finish(ch, a, m.total);
}

bool cd_due() { return g.cd.active && busy(3) && !(g.ch[3].chcr & 1u) && enabled(3); }

// With nothing unread in the data FIFO the console's transfer goes on and
// takes the FIFO's stale contents, so a transfer started that way always
// ends (it takes sector words instead should a sector show up meanwhile).
// One that has taken sector words waits, once they run out, for the next
// sector while the drive reads (the sector arriving under DMA refills the
// FIFO); with no read running nothing will come, and it ends on stale words
// as well.
bool cd_stale_ok() { return g.cd.stale || !cd_refill_coming(); }
bool cd_can_move() { return cd_ready() || cd_stale_ok(); }

void cdrom_step(uint32_t n) {
  if (!cd_due() || !cd_can_move()) return;
  CdromTransfer& t = g.cd;
  Channel& c = g.ch[3];
  const uint64_t cr = uint64_t(t.credit) + n;
  const uint32_t credit = cr > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(cr);
  t.credit = credit;
  psx_dma_source.source = 3;
  psx_dma_source.length = c.bcr;
  psx_dma_source.initiator_pc = g.initiator_pc[3];
  uint32_t a = ram_addr(c.madr);
  const uint32_t ram_size = psx_mem_ram_size();
  if (t.remaining == t.total && !in_stack_region(a)) {
    const uint64_t len = uint64_t(t.total) * 4;
    capture_preserve_outgoing(a, static_cast<uint32_t>(len < ram_size - a ? len : ram_size - a));
  }
  uint32_t moved = 0;
  while (t.remaining > 0 && moved < credit) {
    uint32_t w;
    if (cd_ready()) {
      w = cd_word();
      t.stale = 0;  // a sector after all: from here on it is a sector read
    } else if (cd_stale_ok()) {
      w = cd_stale_word();
    } else {
      break;
    }
    psx_dma_source.address = a;
    psx_bus_write32(a, w);
    if (g.history_open) history_word(w);
    psx_mem_mark_dirty(a, 4);
    a = step_addr(a, c.chcr);
    --t.remaining;
    ++moved;
  }
  if (moved == 0) return;
  t.credit -= moved;
  c.madr = a;
  if (t.remaining != 0) return;
  history_close(1, a);
  const uint32_t start = t.start_address;
  // Stale words from an empty FIFO are no sector read: not logged.
  if (t.total != 0 && !t.stale && !(c.chcr & 2u) && !in_stack_region(start)) {
    const uint64_t len64 = uint64_t(t.total) * 4;
    const uint32_t len = static_cast<uint32_t>(len64 < ram_size - start ? len64 : ram_size - start);
    const int32_t lba = cd_lba();
    if (lba >= 0) xfer_log_add(lba, start, len);
    capture_note_load(start, len, psx_mem_ram() + start);
  }
  t = CdromTransfer{};
  complete_and_clear(3);
}

inline uint32_t min32(uint32_t a, uint32_t b) { return a < b ? a : b; }
inline bool mdec_due(uint32_t ch) {
  const MdecChannel& m = g.mdec[ch];
  return m.active && m.remaining > 0 && busy(ch) && enabled(ch);
}
inline bool walk_due() { return g.walker.active && busy(2) && enabled(2); }

// Terms shared by the "done" and "irq" queries; irq_only keeps the
// channels whose completion raises IRQ 3.
uint32_t done_terms(bool irq_only) {
  auto counts = [&](uint32_t ch) { return !irq_only || ((g.dicr & 0x800000u) && (g.dicr & (0x10000u << ch))); };
  uint32_t best = 0xFFFFFFFFu;
  for (uint32_t ch = 0; ch < 2; ++ch) {
    const MdecChannel& m = g.mdec[ch];
    if (m.active && m.remaining > 0 && counts(ch))
      best = min32(best, m.remaining > m.credit ? m.remaining - m.credit : 0);
  }
  if (g.cd.active && g.cd.remaining > 0 && counts(3))
    best = min32(best, g.cd.remaining > g.cd.credit ? g.cd.remaining - g.cd.credit : 0);
  if (g.walker.active && counts(2)) best = min32(best, psx_dma_gpu_list_wait(&g.walker));
  for (uint32_t ch = 0; ch < 7; ++ch)
    if (g.countdown[ch].active && counts(ch)) best = min32(best, g.countdown[ch].cycles);
  return best;
}
}  // namespace

namespace dma_detail {
uint32_t cd_sector_words() { return cd_source()->sector_words(); }

void start_transfer(uint32_t ch, bool trigger) {
  Channel& c = g.ch[ch];
  const bool list = ch == 2 && (c.chcr & 0x601u) == 0x401u;
  if (!list) {
    if (ch == 3 && (c.bcr & 0xFFFFu) == 0) {
      const uint32_t n = cd_sector_words();
      if (n > kMaxWords) insane_length(ch, n);
    } else if (((c.chcr >> 9) & 3u) == 1u) {
      const uint32_t n = word_count(ch);
      if (n > kMaxWords) insane_length(ch, n);
    }
  }
  g.initiator_pc[ch] = current_pc();
  SourceScope scope(static_cast<int32_t>(ch), c.madr, c.bcr, g.initiator_pc[ch]);
  switch (ch) {
    case 0:
    case 1: {
      MdecChannel& m = g.mdec[ch];
      if (m.active) break;
      const uint32_t n = word_count(ch);
      m = MdecChannel{1, 1, n, n, 0, 0};
      // The output channel's trigger bit does without the MDEC's request.
      if (trigger && ch == 1) m.forced = ((c.chcr >> 9) & 3u) == 1u ? ((c.bcr & 0xFFFFu) ? c.bcr & 0xFFFFu : 0x10000u) : n;
      break;
    }
    case 2:
      if (list)
        list_start();
      else
        start_gpu_block();
      break;
    case 3:
      start_cdrom();
      break;
    case 4:
      start_spu();
      break;
    case 5:
      start_pio();
      break;
    default:
      start_otc();
      break;
  }
}

void stop_transfer(uint32_t ch) {
  if (ch < 2) g.mdec[ch] = MdecChannel{};
  if (ch == 3) {
    history_close(0, ram_addr(g.ch[3].madr));
    g.cd = CdromTransfer{};
  }
  if (ch == 2 && g.walker.active) list_cancel();
  g.countdown[ch] = Countdown{};
}

void clear_transfers() {
  for (MdecChannel& m : g.mdec) m = MdecChannel{};
  g.cd = CdromTransfer{};
  for (Countdown& c : g.countdown) c = Countdown{};
  psx_dma_gpu_list_clear(&g.walker);
  g.walk_held = 0;
  g.history_open = false;
}
}  // namespace dma_detail

extern "C" {
void psx_dma_advance(uint32_t n) {
  if (n == 0) return;
  // No MDEC, list, CD-ROM or timed block transfer under way: nothing moves.
  if (!g.mdec[0].active && !g.mdec[1].active && !g.walker.active && !g.cd.active &&
      !(g.countdown[0].active | g.countdown[1].active | g.countdown[2].active | g.countdown[3].active |
        g.countdown[4].active | g.countdown[5].active | g.countdown[6].active)) {
    psx_dma_source.source = -1;
    return;
  }
  ++psx_dma_source.depth;
  if (g.mdec[0].active) psx_dma_mdec_step(0, n);
  if (g.mdec[1].active) psx_dma_mdec_step(1, n);
  if (walk_due()) {
    psx_dma_source.source = 2;
    psx_dma_source.address = g.walker.current_address;
    psx_dma_source.length = g.ch[2].bcr;
    psx_dma_source.initiator_pc = g.initiator_pc[2];
    if (g.walk_held && n > 1 && !g.mdec[0].active && !g.mdec[1].active && !g.cd.active) {
      // Several steps of a held walk in one advance: each is taken at its
      // own cycle, as single advances would take them.
      const uint64_t end = psx_cycle_count;
      for (uint32_t left = n; left > 0 && walk_due(); --left) {
        psx_cycle_count = end - left + 1;
        psx_dma_source.address = g.walker.current_address;
        psx_dma_gpu_list_step(&g.walker, 1, psx_dma_gpu_hooks(), nullptr);
      }
      psx_cycle_count = end;
    } else {
      psx_dma_gpu_list_step(&g.walker, n, psx_dma_gpu_hooks(), nullptr);
    }
  }
  if (g.cd.active) cdrom_step(n);
  for (uint32_t ch = 0; ch < 7; ++ch) {
    Countdown& c = g.countdown[ch];
    if (!c.active) continue;
    if (c.cycles > n) {
      c.cycles -= n;
    } else {
      c = Countdown{};
      psx_dma_complete(ch);
    }
  }
  psx_dma_source.source = -1;
  --psx_dma_source.depth;
}

uint32_t psx_dma_cycles_to_step(void) {
  const bool counting = g.countdown[0].active | g.countdown[1].active | g.countdown[2].active |
                        g.countdown[3].active | g.countdown[4].active | g.countdown[5].active |
                        g.countdown[6].active;
  const bool moving = g.mdec[0].active || g.mdec[1].active || g.cd.active;
  if (!moving && !counting && !g.walker.active) return 0xFFFFFFFFu;
  psx_sched_device_changed(PSX_SCHED_SLOT_DMA);  // under way: not to be kept, even when waiting
  // A list walk alone (the common case while the CPU is held for it).
  if (!moving && !counting) {
    if (!walk_due()) return 0xFFFFFFFFu;
    return g.walk_held ? held_quiet_cycles() : psx_dma_gpu_list_wait(&g.walker);
  }
  uint32_t best = 0xFFFFFFFFu;
  if (mdec_due(0) && (!(g.ch[0].chcr & 1u) || psx_mdec_dma_in_ready())) best = 1;
  if (mdec_due(1)) {
    if ((g.ch[1].chcr & 1u) || mdec_out_short())
      best = 1;
    else if (psx_mdec_dma_out_ready() || g.mdec[1].forced)
      best = min32(best, g.mdec[1].credit >= kMdecOutCost ? 1u : kMdecOutCost - g.mdec[1].credit);
  }
  if (g.cd.active && busy(3) && enabled(3) && ((g.ch[3].chcr & 1u) || cd_can_move())) best = 1;
  if (walk_due()) best = min32(best, psx_dma_gpu_list_wait(&g.walker));
  for (const Countdown& c : g.countdown)
    if (c.active) best = min32(best, c.cycles);
  return best;
}

uint32_t psx_dma_cycles_to_done(uint32_t i_mask) { return (i_mask & 8u) ? done_terms(false) : 0xFFFFFFFFu; }
uint32_t psx_dma_cycles_to_irq(uint32_t i_mask) { return (i_mask & 8u) ? done_terms(true) : 0xFFFFFFFFu; }

bool psx_dma_cdrom_pending(void) { return cd_due(); }

void psx_dma_set_cdrom_source(const PsxDmaCdromSource* source) {
  g_cd_source = source && source->ready && source->read_word && source->sector_words && source->setloc_lba
                    ? source
                    : nullptr;
}

bool psx_dma_host_block_write(uint32_t address, const void* data, uint32_t length, int32_t source) {
  if ((address & 3u) || (length & 3u) || (!data && length)) return false;
  const uint32_t a = ram_addr(address);
  const uint32_t ram_size = psx_mem_ram_size();
  const bool inside = uint64_t(a) + length <= ram_size;
  if (length == 0 || !inside) return inside;
  SourceScope scope(3, a, length / 4, psx_dma_source.initiator_pc);
  if (!in_stack_region(a)) capture_preserve_outgoing(a, length);
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (uint32_t i = 0; i < length; i += 4) {
    const uint32_t w = uint32_t(p[i]) | uint32_t(p[i + 1]) << 8 | uint32_t(p[i + 2]) << 16 | uint32_t(p[i + 3]) << 24;
    psx_dma_source.address = a + i;
    psx_bus_write32(a + i, w);
  }
  psx_mem_mark_dirty(a, length);
  if (!in_stack_region(a)) {
    if (source >= 0) xfer_log_add(source, a, length);
    capture_note_load(a, length, psx_mem_ram() + a);
  }
  return true;
}

uint32_t psx_dma_xfer_log_count(void) { return g.xfer_total; }

uint32_t psx_dma_xfer_log_get(uint32_t i, int32_t* source, uint32_t* address, uint32_t* length) {
  const uint32_t lowest = g.xfer_total >= kXferLogRing ? g.xfer_total - kXferLogRing : 0;
  if (i >= g.xfer_total || i < lowest || !g.xfer_log) {
    if (source) *source = -1;
    return lowest;
  }
  const XferLogEntry& e = g.xfer_log[i % kXferLogRing];
  if (source) *source = e.source;
  if (address) *address = e.address;
  if (length) *length = e.length;
  return e.length;
}

uint64_t psx_dma_cdrom_history_ring(const PsxDmaCdromHistoryRecord** out_ring) {
  if (out_ring) *out_ring = g.history;
  return g.history_total;
}

void psx_dma_cdrom_history_clear(void) {
  if (g.history) std::memset(g.history, 0, kPsxDmaCdromHistoryRing * sizeof(PsxDmaCdromHistoryRecord));
  g.history_total = 0;
}

void psx_dma_state_fill(PsxDmaStateInfo* out) {
  if (!out) return;
  *out = PsxDmaStateInfo{};
  out->dpcr = g.dpcr;
  out->dicr = dicr_read();
  for (uint32_t ch = 0; ch < 7; ++ch) {
    PsxDmaChannelInfo& o = out->ch[ch];
    o.madr = g.ch[ch].madr;
    o.bcr = g.ch[ch].bcr;
    o.chcr = g.ch[ch].chcr;
    o.active = busy(ch) ? 1 : 0;
    const Countdown& cd = g.countdown[ch];
    o.remaining = cd.words;
    o.cycles = cd.cycles;
    if (ch < 2 && g.mdec[ch].active) {
      o.remaining = g.mdec[ch].remaining;
      o.cycles = g.mdec[ch].credit;
    } else if (ch == 2 && g.walker.active) {
      o.remaining = g.walker.word_count - g.walker.word_index;
      o.cycles = g.walker.wait;
    } else if (ch == 3 && g.cd.active) {
      o.remaining = g.cd.remaining;
      o.cycles = g.cd.credit;
    }
  }
  out->gpu_ot = g.list;
  out->gpu_ot.active = g.walker.active;
  out->gpu_ot.initiator_pc = g.initiator_pc[2];
}
}
