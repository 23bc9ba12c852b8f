// Serial port 0: controllers and memory cards.
//
// Notes:
// - A byte written to DATA is shifted out and the device's answer shifted in
//   over 1088 cycles (8 bits at the BIOS's usual baud setting). The device
//   then pulls /ACK about 170 cycles later, which sets STAT bit 7 and, with
//   CTRL bit 12, STAT bit 9 and IRQ 7. The timing is cycle-paced: the
//   scheduler steps the port with elapsed cycles.
// - One byte may wait behind the one in flight; a third is dropped.
// - The first byte of a selection picks the device: 0x01 the pad, 0x81 the
//   memory card. A card command that a pad poll interrupts is parked per
//   port and resumed by the next byte on the card's port.
// - MODE and BAUD are stored and read back only.
#include "bus/sio.h"

#include <cstdlib>
#include <cstring>

#include "bus/sio_diag.h"
#include "bus/sio_internal.h"
#include "core/bus_links.h"
#include "core/irq.h"
#include "core/neighbours.h"
#include "core/sched.h"
#include "diag/debug_trace.h"
#include "diag/diag.h"
#include "psx_runtime.h"

namespace {

constexpr uint32_t kByteCycles = 1088;
constexpr uint32_t kAckCycles = 170;
// The sum of the two delays above, 1088 + 170. The synchronous pad path exchanges its byte at
// once, so this one countdown stands for both the transfer and the wait for the acknowledge.
constexpr uint32_t kSyncAckCycles = 1258;
constexpr uint64_t kRecentCycles = 5644800;  // ten NTSC frames

// CTRL bits.
constexpr uint16_t kCtrlTxEnable = 0x0001;
// Both edges of this bit matter to write_ctrl: rising restarts the byte count, so the next byte
// classifies the selection, and falling runs deselect().
constexpr uint16_t kCtrlSelect = 0x0002;
constexpr uint16_t kCtrlAck = 0x0010;
constexpr uint16_t kCtrlReset = 0x0040;
constexpr uint16_t kCtrlAckIrq = 0x1000;
constexpr uint16_t kCtrlPort = 0x2000;

// Class of a selection, taken from its first byte when that byte is written. SioState::active
// changes later, when the byte is exchanged, so the two can differ for the length of a transfer.
enum : uint32_t { kKindNone = 0, kKindCard = 1, kKindPad = 2, kKindOther = 3 };

// One byte moves through three groups of fields here: queued, in flight, then acknowledge pending.
// The card protocol works on the live context, while parked holds one context per port for a
// command that a pad poll interrupted.
struct SioState {
  uint8_t tx, rx;
  uint16_t stat, mode, ctrl, baud;
  // The serial port's mode register (0x1F801058): the port itself is not
  // modelled, its mode byte reads back as written.
  uint8_t serial_mode;
  // Its internal register (0x1F80105C), kept only to read back as the
  // console does (not kept in states either).
  uint16_t serial_misc;

  // Gates psx_sio_advance and the cycle part of psx_sio_cycles_to_irq. It has to be 1 while a byte
  // is in flight or an acknowledge is pending, or their countdowns stand still.
  uint32_t busy;
  uint32_t in_flight;
  uint8_t in_flight_byte;
  int32_t in_flight_left;
  // CTRL bit 12 as it stood when the byte was written. It travels with the byte, through
  // queued_note if it waits, and ends up in ack_note.
  uint32_t in_flight_note;
  uint32_t queued;
  uint8_t queued_byte;
  uint32_t queued_note;
  uint32_t ack_pending;
  int32_t ack_left;
  uint32_t ack_note;
  uint32_t kind, count;
  // How many more STAT reads still show the acknowledge bit; set to 2 when an acknowledge fires.
  uint32_t ack_hold;
  // An interrupt whose delay counts register accesses, through psx_sio_irq_tick, and not cycles.
  uint32_t legacy_pending;
  int32_t legacy_delay;

  // The device that takes the next exchanged byte. It is set by the first byte of a selection and
  // consulted before the byte's value is.
  uint32_t active;
  // Port latched from CTRL bit 13 when a device is picked. card_port is separate, so a pad poll on
  // the other port does not lose track of where the card command runs.
  uint32_t sel_port;
  uint32_t card_port;
  PsxSioCardContext live;
  PsxSioCardContext parked[2];

  uint8_t last_src, last_port, last_card_state;
  uint8_t txn_end_pending;  // PsxSioTxnEnd the card protocol asked for
  uint64_t trace_seq;
  uint64_t last_trace_cycle;
  uint32_t access_count;
  PsxSioCounters counters;
  sio_detail::CardCounters card;
  PsxSioArmAudit arm;
  int32_t arm_last_countdown;
};
SioState g_sio;

int32_t g_sync_env = -1;  // PSX_SIO_PAD_SYNC_RX, read once

// Only the first character counts: "1" and "10" turn the mode on, while "0", an empty value or an
// unset variable leave it off. The answer is cached, so changing the environment later has no
// effect.
bool sync_pad_mode() {
  if (g_sync_env < 0) {
    const char* v = std::getenv("PSX_SIO_PAD_SYNC_RX");
    g_sync_env = (v && v[0] == '1') ? 1 : 0;
  }
  return g_sync_env == 1;
}

// Power-on contents. FLAG starts at 0x08 and not at zero, which is why this is kept apart from
// clear_card_keep_flag.
void empty_card(PsxSioCardContext& c) {
  std::memset(&c, 0, sizeof c);
  c.flag = 0x08;
}

// The card state and contents go; the FLAG byte stays.
void clear_card_keep_flag(PsxSioCardContext& c) {
  const uint8_t flag = c.flag;
  std::memset(&c, 0, sizeof c);
  c.flag = flag;
}

// Forgets the byte in flight, the waiting byte and the pending acknowledge. A byte dropped here
// was not exchanged, so no device sees it. STAT, busy, kind and count are left to the callers,
// which need different values for them.
void clear_timing() {
  g_sio.in_flight = 0;
  g_sio.in_flight_byte = 0;
  g_sio.in_flight_left = 0;
  g_sio.in_flight_note = 0;
  g_sio.queued = 0;
  g_sio.queued_byte = 0;
  g_sio.queued_note = 0;
  g_sio.ack_pending = 0;
  g_sio.ack_left = 0;
  g_sio.ack_note = 0;
}

// Only starts the countdown; the device sees the byte when it reaches zero. STAT, busy and count
// belong to the caller, because a fresh write and a byte taken from the queue treat them
// differently.
void start_byte(uint8_t byte, uint32_t note) {
  g_sio.in_flight = 1;
  g_sio.in_flight_byte = byte;
  g_sio.in_flight_left = static_cast<int32_t>(kByteCycles);
  g_sio.in_flight_note = note;
}

uint32_t ctrl_port() { return (g_sio.ctrl & kCtrlPort) ? 1u : 0u; }

// Starts a card command. card_port must already be right, since the transaction record is opened
// under it. The earlier transaction is closed first, so that two records do not overlap, and then
// the card protocol takes the select byte itself.
void card_select_step(uint8_t byte) {
  g_sio.counters.mc_probes++;
  g_sio.counters.mc_last_caller = psx_current_func;
  sio_detail::txn_close(PSX_SIO_TXN_ABORT_OTHER, g_sio.trace_seq, g_sio.live.state);
  sio_detail::txn_open(static_cast<uint8_t>(g_sio.card_port), g_sio.trace_seq);
  psx_memcard_step(byte);
}

void deselect() {
  sio_detail::txn_close(PSX_SIO_TXN_ABORT_OTHER, g_sio.trace_seq, g_sio.live.state);
  // The next 0x81 reloads the live context from parked, so a FLAG change made during this command
  // has to be copied there before the contexts are cleared and active is reset.
  if (g_sio.active == sio_detail::kDevCard && g_sio.card_port < 2)
    g_sio.parked[g_sio.card_port].flag = g_sio.live.flag;
  clear_card_keep_flag(g_sio.live);
  // Parked commands end here as well, so a command interrupted by a pad poll can resume only while
  // select stays on.
  clear_card_keep_flag(g_sio.parked[0]);
  clear_card_keep_flag(g_sio.parked[1]);
  sio_detail::pad_protocol_clear();
  g_sio.active = sio_detail::kDevNone;
  clear_timing();
  g_sio.kind = kKindNone;
  g_sio.count = 0;
  g_sio.busy = 0;
  // The dropped transfer will not complete and set these bits itself, so the transmitter is marked
  // idle by hand.
  g_sio.stat |= sio_detail::kStatTxReady | sio_detail::kStatTxFinished;
}

// CTRL reset. Narrower than psx_sio_reset: the received byte, the latched ports, the FLAG bytes
// and the counters survive, and the parked contexts lose only their state.
void port_reset() {
  sio_detail::txn_close(PSX_SIO_TXN_ABORT_RESET, g_sio.trace_seq, g_sio.live.state);
  g_sio.stat = 0x0005;
  g_sio.mode = 0;
  g_sio.ctrl = 0;
  g_sio.baud = 0;
  sio_detail::pad_protocol_clear();
  sio_detail::pad_protocol().selected_port = -1;
  clear_card_keep_flag(g_sio.live);
  g_sio.parked[0].state = 0;
  g_sio.parked[1].state = 0;
  g_sio.active = sio_detail::kDevNone;
  g_sio.legacy_pending = 0;
  g_sio.legacy_delay = 0;
  g_sio.ack_hold = 0;
  clear_timing();
  g_sio.kind = kKindNone;
  g_sio.count = 0;
  g_sio.busy = 0;
}

// End of the acknowledge delay. The acknowledge bit becomes visible in STAT whether or not an
// interrupt follows.
void ack_fires() {
  g_sio.ack_pending = 0;
  g_sio.ack_left = 0;
  g_sio.stat |= sio_detail::kStatAck;
  g_sio.ack_hold = 2;
  // Enabled at either moment is enough: a byte written with CTRL bit 12 set still interrupts if
  // the bit is cleared during the wait, and so does one written without it if the bit is set by
  // now.
  if (g_sio.ack_note || (g_sio.ctrl & kCtrlAckIrq)) {
    g_sio.stat |= sio_detail::kStatIrq;
    // Read before the raise, so the diagnostic note can show the interrupt status on both sides of
    // it.
    const uint32_t before = psx_irq_stat();
    psx_irq_raise(7, 0);
    trace_event_push(10, 28, 0);
    const bool card = g_sio.active == sio_detail::kDevCard;
    g_sio.last_src = card ? 1 : 2;
    sio_detail::IrqNote n{};
    n.src = g_sio.last_src;
    n.slot = static_cast<uint8_t>(card ? g_sio.card_port : g_sio.sel_port);
    n.delay = static_cast<uint16_t>(kAckCycles);
    n.byte_seq = g_sio.trace_seq;
    n.mc_state = g_sio.live.state;
    n.active_device = g_sio.active;
    n.ctrl = g_sio.ctrl;
    n.i_stat_before = before;
    n.i_stat_after = psx_irq_stat();
    sio_detail::diag_irq(n);
    if (card) sio_detail::handoff(PSX_SIO_HANDOFF_CARD_ACK, 0, g_sio.ctrl, g_sio.stat, g_sio.live.state);
  }
  g_sio.ack_note = 0;
}

// The transmit audit of one exchanged byte, under the device that took it:
// the acknowledge interrupt armed, no acknowledge, or an acknowledge while
// CTRL had its interrupt enable clear.
void audit_byte(uint16_t stat_pre, bool armed) {
  const uint32_t dev = g_sio.active == sio_detail::kDevCard ? 0u : g_sio.active == sio_detail::kDevPad ? 1u : 2u;
  PsxSioArmAudit::Device& d = g_sio.arm.device[dev];
  d.tx_total++;
  // The branches read the acknowledge bit that the device just set, so callers run this audit
  // before they strip that bit from STAT.
  if (armed)
    d.armed++;
  else if (!(g_sio.stat & sio_detail::kStatAck))
    d.no_ack++;
  else if (!(g_sio.ctrl & kCtrlAckIrq))
    d.no_ackirqen++;
  d.ctrl_last = g_sio.ctrl;
  d.stat_pre_last = stat_pre;
  d.stat_post_last = g_sio.stat;
  if (dev == 0) g_sio.arm_last_countdown = armed ? g_sio.ack_left : 0;
}

// The transfer time is over, so the device sees the byte now and its answer lands in RX. The order
// below matters: exchange, turn the acknowledge into a countdown, audit, hide the acknowledge bit,
// then start a waiting byte.
void byte_completes() {
  const uint8_t byte = g_sio.in_flight_byte;
  const uint32_t note = g_sio.in_flight_note;
  g_sio.in_flight = 0;
  g_sio.in_flight_left = 0;
  const uint16_t stat_pre = g_sio.stat;
  psx_sio_exchange(byte);
  // Straight after the exchange this bit is only the device's verdict, left by answer(). It
  // becomes a 170-cycle countdown here and is removed from STAT below, so the program does not see
  // it until ack_fires() sets it again.
  if (g_sio.stat & sio_detail::kStatAck) {
    g_sio.ack_pending = 1;
    g_sio.ack_left = static_cast<int32_t>(kAckCycles);
    g_sio.ack_note = note;
  }
  audit_byte(stat_pre, (g_sio.stat & sio_detail::kStatAck) && note);
  g_sio.stat &= static_cast<uint16_t>(~sio_detail::kStatAck);
  // The waiting byte starts at the same instant, so its 1088 cycles overlap the 170-cycle
  // acknowledge of the byte just finished. psx_sio_step handles both countdowns side by side.
  if (g_sio.queued) {
    g_sio.queued = 0;
    start_byte(g_sio.queued_byte, g_sio.queued_note);
    g_sio.queued_note = 0;
    g_sio.count++;
    g_sio.counters.started_from_queue++;
    if (g_sio.active == sio_detail::kDevCard) g_sio.counters.card_started_from_queue++;
    g_sio.stat |= 6;
  } else {
    g_sio.stat |= 7;
  }
  // With an acknowledge still counting or the next byte already moving, the port has to stay busy
  // so that the scheduler keeps stepping it.
  if (!g_sio.ack_pending && !g_sio.in_flight) g_sio.busy = 0;
}

// A write to DATA ends in one of five ways: ignored while transmit is disabled, exchanged at once
// in the synchronous pad mode, queued behind the byte in flight, dropped when that place is taken,
// or started.
void write_data(uint8_t byte) {
  g_sio.tx = byte;
  g_sio.counters.tx_writes++;
  g_sio.counters.last_ctrl_on_tx = g_sio.ctrl;
  if (!(g_sio.ctrl & kCtrlTxEnable)) {
    g_sio.counters.tx_gated++;
    return;
  }
  if (g_sio.active == sio_detail::kDevPad && g_sio.live.state >= 10 && g_sio.live.state <= 12)
    g_sio.counters.pad_in_card_data++;
  // Sampled at the write, so a later CTRL write cannot cancel this byte's interrupt by clearing
  // the enable alone.
  const uint32_t note = (g_sio.ctrl & kCtrlAckIrq) ? 1u : 0u;
  if (byte == 0x81 && (g_sio.ctrl & kCtrlSelect)) sio_detail::handoff_arm();
  // These byte values only feed the handoff diagnostics here; the transfer below does not depend
  // on them.
  if (byte == 0x81 || byte == 0x52 || byte == 0x53 || byte == 0x57)
    sio_detail::handoff(PSX_SIO_HANDOFF_TX, byte, g_sio.ctrl, g_sio.stat, g_sio.live.state);

  // Synchronous pad path, not taken while the card is the active device. Testing kind as well as
  // active keeps the later bytes of a pad selection on this path even after the pad itself has
  // dropped out.
  if (sync_pad_mode() && g_sio.active != sio_detail::kDevCard &&
      (byte == 0x01 || g_sio.active == sio_detail::kDevPad || g_sio.kind == kKindPad)) {
    // An acknowledge still pending from the previous byte is discarded, so at most one countdown
    // is outstanding.
    clear_timing();
    g_sio.kind = kKindPad;
    g_sio.count++;
    g_sio.busy = 0;
    const uint16_t stat_pre = g_sio.stat;
    psx_sio_exchange(byte);
    const bool armed = (g_sio.stat & sio_detail::kStatAck) && (g_sio.ctrl & kCtrlAckIrq);
    audit_byte(stat_pre, armed);
    if (armed) {
      // The exchange has just set these three bits. They are taken back until the countdown is
      // handled, but RX-not-empty stays set, so the answer can be read at once.
      g_sio.stat &= static_cast<uint16_t>(~(sio_detail::kStatTxReady | sio_detail::kStatTxFinished |
                                            sio_detail::kStatAck));
      g_sio.ack_pending = 1;
      g_sio.ack_left = static_cast<int32_t>(kSyncAckCycles);
      g_sio.ack_note = 1;
      g_sio.busy = 1;
      trace_event_push(9, 28, static_cast<int>(kSyncAckCycles));
    } else {
      g_sio.stat |= sio_detail::kStatTxReady | sio_detail::kStatTxFinished;
    }
    return;
  }

  // Only the first byte since select can classify the selection; a 0x01 or 0x81 further on is
  // ordinary data here.
  if (g_sio.count == 0) g_sio.kind = byte == 0x81 ? kKindCard : byte == 0x01 ? kKindPad : kKindOther;
  g_sio.count++;
  if (g_sio.in_flight) {
    if (g_sio.queued) {
      g_sio.counters.dropped++;
      return;
    }
    g_sio.queued = 1;
    g_sio.queued_byte = byte;
    g_sio.queued_note = note;
    g_sio.counters.queued++;
    g_sio.stat &= static_cast<uint16_t>(~sio_detail::kStatTxFinished);
    return;
  }
  start_byte(byte, note);
  g_sio.stat &= static_cast<uint16_t>(~(sio_detail::kStatTxReady | sio_detail::kStatTxFinished));
  g_sio.busy = 1;
}

// The order of the checks is part of the behaviour: acknowledge first, then reset, which ends the
// write, then the edges of select and transmit enable measured against the old value.
void write_ctrl(uint16_t value) {
  const uint16_t old = g_sio.ctrl;
  g_sio.ctrl = value;
  // Clears the two STAT bits only. A countdown still running is not cancelled, and the interrupt
  // already raised through psx_irq_raise is not withdrawn here.
  if (value & kCtrlAck) {
    g_sio.stat &= static_cast<uint16_t>(~(sio_detail::kStatAck | sio_detail::kStatIrq));
    g_sio.ack_hold = 0;
  }
  if (value & kCtrlReset) {
    port_reset();
    // port_reset has zeroed CTRL, so the written value is not kept, and the next write with select
    // set counts as a rising edge.
    return;
  }
  if (!(old & kCtrlSelect) && (value & kCtrlSelect)) {
    g_sio.kind = kKindNone;
    g_sio.count = 0;
  }
  // Turning transmit off abandons whatever is in motion. With select still on, kind and count
  // survive, so the rest of the selection keeps its class; the active device is not changed here.
  if ((old & kCtrlTxEnable) && !(value & kCtrlTxEnable) &&
      (g_sio.in_flight || g_sio.queued || g_sio.ack_pending)) {
    clear_timing();
    if (!(value & kCtrlSelect)) {
      g_sio.kind = kKindNone;
      g_sio.count = 0;
    }
    g_sio.busy = 0;
    g_sio.stat |= sio_detail::kStatTxReady | sio_detail::kStatTxFinished;
  }
  if ((old & kCtrlSelect) && !(value & kCtrlSelect)) deselect();
}

}  // namespace

namespace sio_detail {

// The devices' way to reply during psx_sio_exchange. The acknowledge is stored as a STAT bit only
// for the caller to pick up right after the exchange, so it is cleared explicitly when the device
// refuses; a stale bit would arm a false acknowledge.
void answer(uint8_t rx, bool ack) {
  g_sio.rx = rx;
  g_sio.stat |= kStatTxReady | kStatRxNotEmpty | kStatTxFinished;
  if (ack)
    g_sio.stat |= kStatAck;
  else
    g_sio.stat &= static_cast<uint16_t>(~kStatAck);
}

PsxSioCardContext& live_card() { return g_sio.live; }
uint32_t selection_port() { return g_sio.sel_port; }
uint32_t& card_port() { return g_sio.card_port; }
// Only notes the reason. psx_sio_exchange closes the transaction after it has recorded the current
// byte, so the last byte still belongs to the record.
void card_command_end(uint8_t reason) { g_sio.txn_end_pending = reason; }
// Does nothing unless the pad is the active device, so it cannot deselect a card.
void pad_device_dropped() {
  if (g_sio.active == kDevPad) g_sio.active = kDevNone;
}
CardCounters& card_counters() { return g_sio.card; }

}  // namespace sio_detail

extern "C" {

// Power-on state: beyond what port_reset does, both the FLAG bytes and the counters return to
// their starting values, and the port is registered with the scheduler.
void psx_sio_reset(void) {
  g_sio.tx = 0;
  g_sio.rx = 0xFF;
  g_sio.stat = 0x0005;
  g_sio.mode = 0;
  g_sio.serial_mode = 0;
  g_sio.serial_misc = 0;
  g_sio.ctrl = 0;
  g_sio.baud = 0;
  g_sio.busy = 0;
  clear_timing();
  g_sio.kind = kKindNone;
  g_sio.count = 0;
  g_sio.ack_hold = 0;
  g_sio.legacy_pending = 0;
  g_sio.legacy_delay = 0;
  g_sio.active = sio_detail::kDevNone;
  g_sio.sel_port = 0;
  g_sio.card_port = 0;
  empty_card(g_sio.live);
  empty_card(g_sio.parked[0]);
  empty_card(g_sio.parked[1]);
  g_sio.last_src = 0;
  g_sio.last_port = 0;
  g_sio.last_card_state = 0;
  g_sio.trace_seq = 0;
  g_sio.last_trace_cycle = 0;
  g_sio.access_count = 0;
  g_sio.counters = PsxSioCounters{};
  g_sio.card = sio_detail::CardCounters{};
  g_sio.arm = PsxSioArmAudit{};
  g_sio.arm_last_countdown = 0;
  g_sio.txn_end_pending = 0;
  sio_detail::diag_reset();
  sio_detail::pad_power_on();
  psx_sched_register_device(PSX_SCHED_SLOT_SIO, psx_sio_cycles_to_irq, psx_sio_advance);
  // A byte or acknowledge under way counts down with the steps only, so its
  // answer stands as an absolute cycle until it fires; register writes,
  // state loads and the legacy interrupt's read count report themselves.
  psx_sched_set_device_cache(PSX_SCHED_SLOT_SIO, PSX_SCHED_CACHE_ALL);
}

// Polls the debug server on each 1024th register access, which keeps it served while a program
// spins on these registers.
static void note_access() {
  if ((++g_sio.access_count & 1023u) == 0) nb_debug_server_poll();
}

uint32_t psx_sio_read_reg(uint32_t address) {
  note_access();
  // Counts this access before the register is read, so a legacy interrupt that falls due now
  // already shows in the value returned.
  psx_sio_irq_tick(0);
  switch (address - 0x1F801040u) {
    case 0x0: {
      const uint8_t v = g_sio.rx;
      // Reading DATA clears the flag but leaves the byte, so a second read returns the same value.
      g_sio.stat &= static_cast<uint16_t>(~sio_detail::kStatRxNotEmpty);
      // In these card states the byte just read is handed to the trace, which then watches for the
      // program storing it in memory.
      if (g_sio.active == sio_detail::kDevCard && g_sio.live.state >= 10 && g_sio.live.state <= 12) {
        trace_card_data_arm(v, g_sio.live.state, g_sio.live.index, static_cast<int>(g_sio.card_port));
        // The next guest write of that byte is traced; the bus leaves its
        // plain-store path for it until the trace has recorded it.
        psx_bus_links.card_data_write = [](uint32_t address, uint32_t value, int width) {
          if (trace_card_data_write(address, value, static_cast<uint8_t>(width))) psx_bus_links.card_data_write = nullptr;
        };
      }
      return v;
    }
    case 0x4: {
      // Copied before the hold is counted down. After an acknowledge the hold is 2: the first read
      // shows the bit and leaves 1, the second still shows it and then clears it, and the third
      // reads it as 0.
      const uint16_t v = g_sio.stat;
      if (g_sio.ack_hold > 0 && --g_sio.ack_hold == 0)
        g_sio.stat &= static_cast<uint16_t>(~sio_detail::kStatAck);
      return v;
    }
    case 0x8:
      return g_sio.mode;
    case 0xA:
      return g_sio.ctrl;
    case 0xE:
      return g_sio.baud;
    case 0x18:
      return g_sio.serial_mode;
    case 0x1C: {
      // The written value rotated right by 8, five bits of each byte kept
      // and the top ones set by the character length: C0C0h with 5-bit
      // characters (the mode at reset), as a console reads it; the other
      // lengths are taken to give 8080h (not measured).
      const uint16_t x = g_sio.serial_misc;
      const uint16_t top = (g_sio.serial_mode & 0x0Cu) == 0 ? 0xC0C0u : 0x8080u;
      // With the character length bits at 0, a written 1234h rotates to 3412h, is masked to 1412h
      // and reads back as D4D2h.
      return static_cast<uint16_t>(((x >> 8) | (x << 8)) & 0x1F1Fu) | top;
    }
    default:
      return 0;
  }
}

void psx_sio_write_reg(uint32_t address, uint32_t value) {
  psx_sched_device_changed(PSX_SCHED_SLOT_SIO);
  note_access();
  // Taken before the write, because the write may end the card transaction and the check at the
  // bottom compares the two.
  const bool card_was_active = psx_sio_card_active() != 0;
  switch (address - 0x1F801040u) {
    case 0x0:
      write_data(static_cast<uint8_t>(value));
      break;
    case 0x8:  // bits 0..5 and 8 exist; the rest read 0
      g_sio.mode = static_cast<uint16_t>(value & 0x13Fu);
      break;
    case 0xA:
      write_ctrl(static_cast<uint16_t>(value));
      break;
    case 0xE:
      g_sio.baud = static_cast<uint16_t>(value);
      break;
    case 0x18:
      g_sio.serial_mode = static_cast<uint8_t>(value);
      break;
    case 0x1C:
      g_sio.serial_misc = static_cast<uint16_t>(value);
      break;
    default:
      break;
  }
  // Writes count as accesses for the legacy delay too; here the count comes after the write has
  // taken effect.
  psx_sio_irq_tick(0);
  // A deselect or a port reset that ends the card transaction releases a
  // VBlank the transaction held.
  if (card_was_active && !psx_sio_card_active()) psx_irq_vblank_card_released();
}

// Hands one byte to the active device, or lets the byte pick a device when there is none, and then
// records the result. The device replies through answer() before this returns, so callers read RX
// and the acknowledge verdict from the port state.
void psx_sio_exchange(uint8_t byte) {
  using namespace sio_detail;
  ByteNote note{};
  note.tx = byte;
  note.mc_pre = g_sio.live.state;
  note.dev_pre = g_sio.active;
  // Cleared first, so only a reason given while this byte is handled can close the transaction
  // below.
  g_sio.txn_end_pending = 0;
  switch (g_sio.active) {
    case kDevCard:
      // In the middle of a command the card takes the byte whatever its value, even 0x01 or 0x81.
      if (g_sio.live.state != 0) {
        psx_memcard_step(byte);
      } else if (byte == 0x81) {
        card_select_step(byte);
      } else {
        // The card is idle but still active, and the byte is not for it. The device is picked
        // again, with the port read afresh from CTRL.
        txn_close(PSX_SIO_TXN_ABORT_OTHER, g_sio.trace_seq, 0);
        g_sio.active = kDevNone;
        g_sio.sel_port = ctrl_port();
        if (byte == 0x01) {
          g_sio.active = kDevPad;
          psx_pad_step(byte);
        } else {
          answer(0xFF, false);
        }
      }
      break;
    case kDevPad:
      psx_pad_step(byte);
      break;
    default: {
      const uint32_t port = ctrl_port();
      g_sio.sel_port = port;
      if (byte == 0x81) {
        g_sio.live = g_sio.parked[port];
        // A new select byte on a port whose command was parked halfway means that command is given
        // up. It is recorded as an abort, and the new command starts from state 0 with the FLAG
        // byte retained.
        if (g_sio.live.state != 0) {
          txn_close(PSX_SIO_TXN_ABORT_RESELECT, g_sio.trace_seq, g_sio.live.state);
          note.abort = 1;
          g_sio.counters.mc_aborts++;
          g_sio.counters.mc_abort_state = g_sio.live.state;
          g_sio.counters.mc_abort_ctrl = g_sio.ctrl;
          g_sio.live.state = 0;
        }
        g_sio.active = kDevCard;
        g_sio.card_port = port;
        card_select_step(byte);
      } else if (byte == 0x01) {
        // The pad interrupts a card command. The whole context, data and position included, is
        // parked under the card's port, and the live state goes to 0. psx_sio_card_active still
        // reports the card as active through the parked copy.
        if (g_sio.live.state != 0) {
          if (g_sio.card_port < 2) g_sio.parked[g_sio.card_port] = g_sio.live;
          g_sio.live.state = 0;
        }
        g_sio.active = kDevPad;
        psx_pad_step(byte);
      } else {
        // Neither select byte, so this may continue a parked command. It resumes only on the port
        // where the card command last ran: parked on port 0, a byte on port 0 goes to the card,
        // while one on port 1 is answered with 0xFF and no acknowledge.
        g_sio.live = g_sio.parked[port];
        if (g_sio.live.state != 0 && port == g_sio.card_port) {
          g_sio.active = kDevCard;
          psx_memcard_step(byte);
        } else {
          if (g_sio.live.state != 0) {
            txn_close(PSX_SIO_TXN_ABORT_SLOT, g_sio.trace_seq, g_sio.live.state);
            note.abort = 1;
          }
          g_sio.live.state = 0;
          answer(0xFF, false);
        }
      }
      break;
    }
  }
  note.rx = g_sio.rx;
  note.mc_post = g_sio.live.state;
  note.dev_post = g_sio.active;
  note.ctrl = g_sio.ctrl;
  note.legacy_delay = g_sio.legacy_delay;
  note.parked_state[0] = g_sio.parked[0].state;
  note.parked_state[1] = g_sio.parked[1].state;
  diag_byte(note);
  // Testing the device on both sides of the byte includes the one that selected the card as well
  // as the one that left it.
  if (note.dev_pre == kDevCard || note.dev_post == kDevCard)
    txn_byte(byte, g_sio.rx, (g_sio.stat & kStatAck) != 0, g_sio.live);
  if (g_sio.txn_end_pending) txn_close(g_sio.txn_end_pending, g_sio.trace_seq, g_sio.live.state);
  g_sio.txn_end_pending = 0;
  g_sio.last_port = static_cast<uint8_t>(g_sio.sel_port);
  g_sio.last_card_state = static_cast<uint8_t>(g_sio.live.state);
  // Advanced last, so the notes and transaction records of this byte carry the number it started
  // with; the first byte after reset is number 0.
  g_sio.trace_seq++;
  g_sio.last_trace_cycle = psx_sched_now();
}

// Runs from event to event inside the step, so one large step gives the same order as many small
// ones. With 100 cycles left on an acknowledged byte and n = 300, the byte completes at 100, its
// acknowledge fires at 270, and 30 cycles remain.
void psx_sio_step(uint32_t n) {
  uint32_t left = n;
  for (;;) {
    const bool byte = g_sio.in_flight != 0;
    const bool ack = g_sio.ack_pending != 0;
    if (!byte && !ack) break;
    // A missing countdown becomes UINT32_MAX so that it loses the comparison, and a negative one,
    // which a loaded state could hold, counts as due now.
    const uint32_t tb = byte ? static_cast<uint32_t>(g_sio.in_flight_left > 0 ? g_sio.in_flight_left : 0)
                             : UINT32_MAX;
    const uint32_t ta =
        ack ? static_cast<uint32_t>(g_sio.ack_left > 0 ? g_sio.ack_left : 0) : UINT32_MAX;
    const uint32_t t = tb < ta ? tb : ta;
    // Strictly greater, so an event due exactly at the end of the step fires within it.
    if (t > left) {
      if (byte) g_sio.in_flight_left -= static_cast<int32_t>(left);
      if (ack) g_sio.ack_left -= static_cast<int32_t>(left);
      break;
    }
    // Both countdowns are charged before the event runs. The handlers may load fresh ones, and
    // charging those afterwards would shorten them by time that had passed earlier.
    if (byte) g_sio.in_flight_left = static_cast<int32_t>(tb - t);
    if (ack) g_sio.ack_left = static_cast<int32_t>(ta - t);
    left -= t;
    if (byte && tb == t)
      byte_completes();  // at equal times the byte completes first
    else
      ack_fires();
  }
  if (!g_sio.in_flight && !g_sio.ack_pending) g_sio.busy = 0;
}

// With n = 0 no cycles pass and the call just counts one register access; that is how the register
// functions use it. Returns the legacy delay still left.
int32_t psx_sio_irq_tick(int n) {
  if (n > 0) psx_sio_step(static_cast<uint32_t>(n));
  // The legacy delay is part of the next-event answer and counts accesses.
  if (g_sio.legacy_pending) psx_sched_device_changed(PSX_SCHED_SLOT_SIO);
  if (g_sio.legacy_pending && g_sio.legacy_delay > 0 && --g_sio.legacy_delay == 0) {
    g_sio.stat |= 0x0285;
    g_sio.legacy_pending = 0;
    g_sio.ack_hold = 2;
    psx_irq_raise(7, 1);
    trace_event_push(10, 28, 1);
    sio_detail::IrqNote note{};
    note.slot = static_cast<uint8_t>(g_sio.sel_port);
    note.byte_seq = g_sio.trace_seq;
    note.mc_state = g_sio.live.state;
    note.active_device = g_sio.active;
    note.ctrl = g_sio.ctrl;
    note.i_stat_after = psx_irq_stat();
    // No snapshot was taken before the raise, so the earlier status is rebuilt by removing bit 7,
    // the interrupt raised here.
    note.i_stat_before = note.i_stat_after & ~0x80u;
    sio_detail::diag_irq(note);
  }
  return g_sio.legacy_delay;
}

int32_t psx_sio_irq_reads_left(void) { return g_sio.legacy_pending ? g_sio.legacy_delay : 0; }

int32_t psx_sio_reads_passed(uint32_t address, uint32_t n) {
  // Only the status register, once its acknowledge hold ran out, reads
  // alike each time; the legacy interrupt counts reads.
  if (address != 0x1F801044u || g_sio.ack_hold > 0 || g_sio.legacy_pending) return 0;
  if (n != 0) {
    const uint32_t before = g_sio.access_count;
    g_sio.access_count += n;
    // Compares the counts in units of 1024, since a batch can jump over the exact multiple: from
    // 1000, 100 more reads give 0 against 1 and poll. A batch that crosses several multiples polls
    // once.
    if ((before >> 10) != (g_sio.access_count >> 10)) nb_debug_server_poll();
  }
  return 1;
}

// The scheduler's step callback. Idle steps are counted but cost nothing more, because countdowns
// exist only while busy is set.
void psx_sio_advance(uint32_t n) {
  if (n == 0) return;
  g_sio.counters.device_steps++;
  if (g_sio.busy) {
    g_sio.counters.busy_steps++;
    psx_sio_step(n);
  }
}

// Distance to the nearest point where the port can matter for IRQ 7, or no event while that
// interrupt is masked. The end of a byte is included because it may start an acknowledge: with 100
// left on an acknowledge and 1018 on the next byte, the answer is 100.
uint32_t psx_sio_cycles_to_irq(uint32_t i_mask) {
  if (!(i_mask & 0x80u)) return PSX_SCHED_NO_EVENT;
  uint32_t best = PSX_SCHED_NO_EVENT;
  // Ignores zero and negative values, so an expired countdown does not give a distance of 0.
  auto take = [&best](int32_t v) {
    if (v > 0 && static_cast<uint32_t>(v) < best) best = static_cast<uint32_t>(v);
  };
  if (g_sio.legacy_pending) take(g_sio.legacy_delay);
  if (g_sio.busy) {
    if (g_sio.ack_pending) take(g_sio.ack_left);
    if (g_sio.in_flight) take(g_sio.in_flight_left);
  }
  return best;
}

void psx_sio_card_note_imask(uint32_t old_mask, uint32_t new_mask) {
  // Only a change of the IRQ 7 bit is recorded: from 01h to 81h is noted as set, while from 81h to
  // 80h is ignored.
  if (!((old_mask ^ new_mask) & 0x80u)) return;
  sio_detail::handoff((new_mask & 0x80u) ? PSX_SIO_HANDOFF_B7_SET : PSX_SIO_HANDOFF_B7_CLEAR, 0, g_sio.ctrl,
                      g_sio.stat, g_sio.live.state);
}
void psx_sio_frame_hook(void) {}
int32_t psx_sio_frame_poll(void) { return 0; }

uint16_t psx_sio_stat(void) { return g_sio.stat; }
uint16_t psx_sio_ctrl(void) { return g_sio.ctrl; }
uint8_t psx_sio_rx(void) { return g_sio.rx; }
uint64_t psx_sio_trace_total(void) { return g_sio.trace_seq; }

// Parked commands count too, so the card stays active, and a VBlank held for it stays held, while
// a pad poll runs in between.
int psx_sio_card_active(void) {
  return g_sio.live.state != 0 || g_sio.parked[0].state != 0 || g_sio.parked[1].state != 0;
}

int psx_sio_card_recent(void) {
  // Before the first byte the last cycle is still 0, which would look recent shortly after reset;
  // the sequence check rules that out.
  return psx_sio_card_active() && g_sio.trace_seq != 0 &&
         psx_sched_now() - g_sio.last_trace_cycle <= kRecentCycles;
}

}  // extern "C"

// The card protocol keeps its own counters, so they are merged into the returned copy and the
// stored ones stay as they are.
PsxSioCounters psx_sio_counters(void) {
  PsxSioCounters c = g_sio.counters;
  c.mc_acks = g_sio.card.acks;
  c.mc_cmds = g_sio.card.cmds;
  c.mc_reads = g_sio.card.reads;
  c.mc_read_done = g_sio.card.read_done;
  c.mc_max_state = g_sio.card.max_state;
  return c;
}

PsxSioIrqStatus psx_sio_irq_status(void) {
  PsxSioIrqStatus st{};
  st.legacy_pending = static_cast<int32_t>(g_sio.legacy_pending);
  st.legacy_delay = g_sio.legacy_delay;
  st.stat = g_sio.stat;
  st.ctrl = g_sio.ctrl;
  st.card_open = psx_sio_card_active();
  return st;
}

void psx_sio_arm_audit(PsxSioArmAudit* out) {
  if (out) *out = g_sio.arm;
}
int32_t psx_sio_arm_last_countdown(void) { return g_sio.arm_last_countdown; }
void psx_sio_burst_stats(PsxSioBurstStats* out) {
  if (out) *out = PsxSioBurstStats{};
}

PsxSioPaceState psx_sio_pace_state(void) {
  PsxSioPaceState p{};
  p.sio_model = "cycle_paced";
  p.quantum = 64;
  p.in_flight = static_cast<int32_t>(g_sio.in_flight);
  p.cycles_left = g_sio.in_flight_left;
  p.queued = static_cast<int32_t>(g_sio.queued);
  p.ack_pending = static_cast<int32_t>(g_sio.ack_pending);
  p.ack_cycles_left = g_sio.ack_left;
  p.kind = g_sio.kind;
  p.count = g_sio.count;
  return p;
}

// ---- Checkpoint ---------------------------------------------------------------
// Little-endian fields back to back; one field walk serves counting, saving
// and loading. Older blobs (541, 557, 561, 565 bytes) end before the rumble
// maps, the JogCon force nibbles, the analog locks and the serial port's mode
// byte respectively.

namespace {

// Must equal the sum of the fields in walk(). One card context takes 143 bytes, so the two parked
// ones fill offsets 185 to 470 and active follows at 471.
constexpr uint32_t kStateSize = 566;
constexpr uint32_t kStateMarker = 0xAA;

// Everything the blob carries, as plain values.
struct SioImage {
  uint8_t tx, rx;
  uint16_t stat, mode, ctrl, baud;
  uint8_t pad_type[2];
  uint8_t connected;
  uint32_t pad_state;
  uint32_t pad_port;  // the pad's selected port, 0xFFFFFFFF unset
  uint8_t reply[8];
  uint8_t reply_length, reply_index, pad_command;
  uint8_t config_mode[2];
  uint16_t requested[2];  // signed, -1 none
  uint32_t card_state, card_port;
  uint8_t card_command;
  uint16_t sector;
  uint8_t sector_hi, sector_lo;
  uint8_t card_data[128];
  uint32_t card_index;
  uint8_t card_checksum, card_flag;
  PsxSioCardContext parked[2];
  uint32_t active;
  uint32_t busy, in_flight;
  uint8_t in_flight_byte;
  uint32_t in_flight_left;
  uint32_t queued;
  uint8_t queued_byte;
  uint32_t in_flight_note, queued_note;
  uint32_t ack_pending, ack_left, ack_note;
  uint32_t kind, count;
  uint32_t legacy_pending, legacy_delay, ack_hold;
  uint8_t last_src, last_port, marker, last_card_state;
  uint32_t trace_seq;
  uint8_t rumble_map[2][6];
  uint8_t motor0[2], motor1[2];
  uint8_t jog_position[2], jog_force[2];
  uint8_t lock[2];
  uint8_t analog_type[2];
  uint8_t serial_mode;
};

// With a null buffer it only counts, which is how the size is computed. Shifting the bytes out one
// at a time makes the blob the same on hosts of either byte order. It has no bound of its own, so
// the buffer must hold the full size.
struct BlobWriter {
  uint8_t* out;
  uint32_t pos = 0;
  template <class T>
  void operator()(const T& v) {
    for (uint32_t i = 0; i < sizeof(T); ++i) {
      if (out) out[pos] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
      ++pos;
    }
  }
  template <class T, size_t N>
  void operator()(const T (&a)[N]) {
    for (const T& v : a) (*this)(v);
  }
};

// Past the end of the data it leaves the field alone but still advances, so one walk reads the
// blobs of each accepted length. The accepted lengths end between fields, so no field is cut in
// half.
struct BlobReader {
  const uint8_t* in;
  uint32_t size;
  uint32_t pos = 0;
  template <class T>
  void operator()(T& v) {
    if (pos + sizeof(T) > size) {
      pos += sizeof(T);  // absent in an older blob: the default stays
      return;
    }
    uint64_t x = 0;
    for (uint32_t i = 0; i < sizeof(T); ++i) x |= static_cast<uint64_t>(in[pos + i]) << (8 * i);
    v = static_cast<T>(x);
    pos += sizeof(T);
  }
  template <class T, size_t N>
  void operator()(T (&a)[N]) {
    for (T& v : a) (*this)(v);
  }
};

template <class Io, class Image>
void walk_card(Io& io, Image& c) {
  io(c.state);
  io(c.command);
  io(c.sector);
  io(c.sector_hi);
  io(c.sector_lo);
  io(c.data);
  io(c.index);
  io(c.checksum);
  io(c.flag);
}

// The order of these calls is the format. A new field goes at the end, with a new size and a
// default for older blobs; inserting one in the middle would shift the rest.
template <class Io, class Image>
void walk(Io& io, Image& m) {
  io(m.tx);
  io(m.rx);
  io(m.stat);
  io(m.mode);
  io(m.ctrl);
  io(m.baud);
  io(m.pad_type);  // 10
  io(m.connected);
  io(m.pad_state);
  io(m.pad_port);
  io(m.reply);
  io(m.reply_length);
  io(m.reply_index);
  io(m.pad_command);
  io(m.config_mode);
  io(m.requested);
  io(m.card_state);  // 38
  io(m.card_port);
  io(m.card_command);
  io(m.sector);
  io(m.sector_hi);
  io(m.sector_lo);
  io(m.card_data);
  io(m.card_index);
  io(m.card_checksum);
  io(m.card_flag);
  walk_card(io, m.parked[0]);  // 185
  walk_card(io, m.parked[1]);
  io(m.active);
  io(m.busy);  // 475
  io(m.in_flight);
  io(m.in_flight_byte);
  io(m.in_flight_left);
  io(m.queued);
  io(m.queued_byte);
  io(m.in_flight_note);
  io(m.queued_note);
  io(m.ack_pending);
  io(m.ack_left);
  io(m.ack_note);
  io(m.kind);
  io(m.count);
  io(m.legacy_pending);
  io(m.legacy_delay);
  io(m.ack_hold);
  io(m.last_src);  // 533
  io(m.last_port);
  io(m.marker);
  io(m.last_card_state);
  io(m.trace_seq);
  io(m.rumble_map);  // 541
  io(m.motor0);
  io(m.motor1);
  io(m.jog_position);  // 557
  io(m.jog_force);
  io(m.lock);  // 561
  io(m.analog_type);
  io(m.serial_mode);  // 565
}

// Gathers the port's own fields and the pad module's into one image. The host's buttons, sticks
// and negCon axes, the dualshock switches, the counters and the audit data are not part of it.
SioImage capture() {
  const PsxPadPortState& pads = sio_detail::pad_ports();
  const sio_detail::PadProtocol& pp = sio_detail::pad_protocol();
  SioImage m{};
  m.tx = g_sio.tx;
  m.rx = g_sio.rx;
  m.stat = g_sio.stat;
  m.mode = g_sio.mode;
  m.ctrl = g_sio.ctrl;
  m.baud = g_sio.baud;
  m.serial_mode = g_sio.serial_mode;
  for (int p = 0; p < 2; ++p) {
    m.pad_type[p] = pads.type[p];
    m.config_mode[p] = pads.config_mode[p];
    // The blob holds this as a signed 16-bit value, so the one-byte "none" 0xFF is widened to
    // 0xFFFF, which is -1; restore() narrows it again.
    m.requested[p] = pads.requested[p] == 0xFF ? 0xFFFFu : pads.requested[p];
    std::memcpy(m.rumble_map[p], pads.rumble_map[p], 6);
    m.motor0[p] = pads.motor0[p];
    m.motor1[p] = pads.motor1[p];
    m.jog_position[p] = pads.jog_position[p];
    m.jog_force[p] = pads.jog_force[p];
    m.lock[p] = pads.lock[p];
    m.analog_type[p] = pads.analog_type[p];
  }
  m.connected = pads.connected;
  m.pad_state = pp.state;
  m.pad_port = static_cast<uint32_t>(pp.selected_port);
  std::memcpy(m.reply, pp.reply, 8);
  m.reply_length = pp.length;
  m.reply_index = pp.index;
  m.pad_command = pp.command;
  const PsxSioCardContext& c = g_sio.live;
  m.card_state = c.state;
  m.card_port = g_sio.card_port;
  m.card_command = c.command;
  m.sector = c.sector;
  m.sector_hi = c.sector_hi;
  m.sector_lo = c.sector_lo;
  std::memcpy(m.card_data, c.data, 128);
  m.card_index = c.index;
  m.card_checksum = c.checksum;
  m.card_flag = c.flag;
  m.parked[0] = g_sio.parked[0];
  m.parked[1] = g_sio.parked[1];
  m.active = g_sio.active;
  m.busy = g_sio.busy;
  m.in_flight = g_sio.in_flight;
  m.in_flight_byte = g_sio.in_flight_byte;
  m.in_flight_left = static_cast<uint32_t>(g_sio.in_flight_left);
  m.queued = g_sio.queued;
  m.queued_byte = g_sio.queued_byte;
  m.in_flight_note = g_sio.in_flight_note;
  m.queued_note = g_sio.queued_note;
  m.ack_pending = g_sio.ack_pending;
  m.ack_left = static_cast<uint32_t>(g_sio.ack_left);
  m.ack_note = g_sio.ack_note;
  m.kind = g_sio.kind;
  m.count = g_sio.count;
  m.legacy_pending = g_sio.legacy_pending;
  m.legacy_delay = static_cast<uint32_t>(g_sio.legacy_delay);
  m.ack_hold = g_sio.ack_hold;
  m.last_src = g_sio.last_src;
  m.last_port = g_sio.last_port;
  m.marker = kStateMarker;
  m.last_card_state = g_sio.last_card_state;
  m.trace_seq = static_cast<uint32_t>(g_sio.trace_seq);
  return m;
}

bool size_known(uint32_t size) { return size == 566 || size == 565 || size == 561 || size == 557 || size == 541; }

// A card context whose state and data index could drive the protocol
// outside its buffer is refused.
bool card_ok(uint32_t state, uint32_t index) {
  if (state > sio_detail::kCardMaxState || index > 128) return false;
  // States 10, 13 and 14 index the buffer with the data index.
  if ((state == 10 || state == 13 || state == 14) && index >= 128) return false;
  return true;
}

// Parses and validates the whole blob; nothing live changes.
bool parse(const uint8_t* data, uint32_t size, SioImage* out) {
  if (!data || !size_known(size)) return false;
  SioImage m{};
  // Defaults for the tails that older blobs lack.
  for (int p = 0; p < 2; ++p) {
    // Motor 0 and motor 1 in the first two places and nothing in the rest. These must be filled in
    // before the walk, which overwrites them only if the blob has the field.
    const uint8_t map[6] = {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
    std::memcpy(m.rumble_map[p], map, 6);
  }
  BlobReader r{data, size};
  walk(r, m);
  if (m.marker != kStateMarker) return false;
  if (!card_ok(m.card_state, m.card_index)) return false;
  for (const PsxSioCardContext& c : m.parked)
    if (!card_ok(c.state, c.index)) return false;
  if (m.card_port > 1 || m.active > sio_detail::kDevCard) return false;
  // All bits set is the stored form of selected_port = -1.
  if (m.pad_port > 1 && m.pad_port != 0xFFFFFFFFu) return false;
  if (m.pad_state > 2 || m.kind > kKindOther) return false;
  for (int p = 0; p < 2; ++p) {
    if (m.pad_type[p] > 3) return false;
    if (m.requested[p] > 3 && m.requested[p] != 0xFFFF) return false;
  }
  // These defaults depend on the pad type, so they wait until the walk has read it. Types 2 and 3
  // on the two ports give switch types 2 and 1.
  if (size < 561) {
    for (int p = 0; p < 2; ++p) {
      m.lock[p] = 0;
      m.analog_type[p] = m.pad_type[p] == 2 ? 2 : 1;
    }
  } else {
    for (int p = 0; p < 2; ++p) {
      // Odd values in these two fields are normalised here and do not cause the blob to be
      // refused.
      m.lock[p] = m.lock[p] ? 1 : 0;
      if (m.analog_type[p] != 2) m.analog_type[p] = 1;
    }
  }
  *out = m;
  return true;
}

// Expects an image that parse() accepted, since it uses the states and ports without checking them
// again. The counters and serial_misc keep their present values.
void restore(const SioImage& m) {
  PsxPadPortState& pads = sio_detail::pad_ports();
  sio_detail::PadProtocol& pp = sio_detail::pad_protocol();
  g_sio.tx = m.tx;
  g_sio.rx = m.rx;
  g_sio.stat = m.stat;
  g_sio.mode = m.mode;
  g_sio.ctrl = m.ctrl;
  g_sio.baud = m.baud;
  g_sio.serial_mode = m.serial_mode;  // 0 (its reset value) from older blobs
  for (int p = 0; p < 2; ++p) {
    pads.type[p] = m.pad_type[p];
    pads.config_mode[p] = m.config_mode[p] ? 1 : 0;
    pads.requested[p] = m.requested[p] == 0xFFFF ? 0xFF : static_cast<uint8_t>(m.requested[p]);
    std::memcpy(pads.rumble_map[p], m.rumble_map[p], 6);
    pads.motor0[p] = m.motor0[p];
    pads.motor1[p] = m.motor1[p];
    pads.jog_position[p] = m.jog_position[p];
    pads.jog_force[p] = m.jog_force[p];
    pads.lock[p] = m.lock[p];
    pads.analog_type[p] = m.analog_type[p];
  }
  pads.connected = m.connected & 3u;
  // A reply longer than its 8-byte buffer would let the pad protocol index past the end. Such an
  // exchange is dropped while the rest of the state still loads.
  if (m.reply_length > 8) {
    sio_detail::pad_protocol_clear();
  } else {
    pp.state = m.pad_state;
    pp.command = m.pad_command;
    pp.length = m.reply_length;
    pp.index = m.reply_index;
  }
  std::memcpy(pp.reply, m.reply, 8);
  pp.selected_port = m.pad_port < 2 ? static_cast<int32_t>(m.pad_port) : -1;
  // Not stored in the blob, so it is rebuilt: the pad's port if one was selected, otherwise CTRL
  // bit 13. With no pad port and CTRL = 2003h the result is port 1.
  g_sio.sel_port = m.pad_port < 2 ? m.pad_port : ((m.ctrl & kCtrlPort) ? 1u : 0u);
  PsxSioCardContext& c = g_sio.live;
  c.state = m.card_state;
  g_sio.card_port = m.card_port;
  c.command = m.card_command;
  c.sector = m.sector;
  c.sector_hi = m.sector_hi;
  c.sector_lo = m.sector_lo;
  std::memcpy(c.data, m.card_data, 128);
  c.index = m.card_index;
  c.checksum = m.card_checksum;
  c.flag = m.card_flag;
  g_sio.parked[0] = m.parked[0];
  g_sio.parked[1] = m.parked[1];
  g_sio.active = m.active;
  // Derived from the countdowns as well as the stored flag, because a byte in flight with busy at
  // 0 would not be stepped.
  g_sio.busy = (m.busy || m.in_flight || m.ack_pending) ? 1 : 0;
  g_sio.in_flight = m.in_flight ? 1 : 0;
  g_sio.in_flight_byte = m.in_flight_byte;
  g_sio.in_flight_left = static_cast<int32_t>(m.in_flight_left);
  g_sio.queued = m.queued ? 1 : 0;
  g_sio.queued_byte = m.queued_byte;
  g_sio.in_flight_note = m.in_flight_note ? 1 : 0;
  g_sio.queued_note = m.queued_note ? 1 : 0;
  g_sio.ack_pending = m.ack_pending ? 1 : 0;
  g_sio.ack_left = static_cast<int32_t>(m.ack_left);
  g_sio.ack_note = m.ack_note ? 1 : 0;
  g_sio.kind = m.kind;
  g_sio.count = m.count;
  g_sio.legacy_pending = m.legacy_pending ? 1 : 0;
  g_sio.legacy_delay = static_cast<int32_t>(m.legacy_delay);
  g_sio.ack_hold = m.ack_hold > 2 ? 2 : m.ack_hold;
  g_sio.last_src = m.last_src;
  g_sio.last_port = m.last_port;
  g_sio.last_card_state = m.last_card_state;
  g_sio.trace_seq = m.trace_seq;
}

}  // namespace

extern "C" {

uint32_t psx_sio_state_size(void) { return psx_sio_state_save(nullptr); }

// Returns the number of bytes in the blob. A null pointer writes nothing and only measures, which
// is what psx_sio_state_size relies on.
uint32_t psx_sio_state_save(uint8_t* out) {
  SioImage m = capture();
  BlobWriter w{out};
  walk(w, m);
  return w.pos;
}

void psx_sio_state_layout(PsxSioStateLayout* out) {
  if (!out) return;
  *out = PsxSioStateLayout{10, 38, 475, 533, kStateSize};
}

// Runs the same test as loading does, without touching the live state.
int32_t psx_sio_state_check(const uint8_t* data, uint32_t size) {
  SioImage m;
  return parse(data, size, &m) ? 1 : 0;
}

int32_t psx_sio_state_load(const uint8_t* data, uint32_t size) {
  psx_sched_device_changed(PSX_SCHED_SLOT_SIO);
  SioImage m;
  // Everything is checked before anything is applied, so a refused blob returns 0 and leaves the
  // port as it was.
  if (!parse(data, size, &m)) return 0;
  restore(m);
  return 1;
}

}  // extern "C"
