// Serial-port diagnostic rings: byte trace, interrupts, memory-card
// transactions and the card handoff ring. Nothing in the emulation reads
// them back; the rings are allocated on first use and never cleared in bulk.
#include "bus/sio_diag.h"

#include <cstring>
#include <memory>

#include "bus/bus.h"
#include "bus/sio_internal.h"
#include "core/irq.h"
#include "core/sched.h"
#include "psx_runtime.h"

namespace {

// Keeps the serial port's diagnostic history in rings, with a running total per ring that gives
// both the next sequence number and, modulo the ring size, the next slot. Bytes, interrupts and
// handoff events are written straight to their ring. A card transaction is built up in one open
// record between txn_open and txn_close, and is copied to its ring only on closing. Readers get
// the raw ring plus its total.
struct SioDiag {
  std::unique_ptr<PsxSioTraceRecord[]> trace;
  uint64_t trace_total;
  std::unique_ptr<PsxSioIrqRecord[]> irq;
  uint64_t irq_total;
  std::unique_ptr<PsxSioCardTxn[]> txn;
  uint64_t txn_total;
  PsxSioCardTxn open;
  bool txn_open;
  PsxSioHandoffRecord handoff[kPsxSioHandoffRing];
  uint64_t handoff_total;
  bool handoff_armed;
};
SioDiag g_diag;

template <class T>
T& slot_in(std::unique_ptr<T[]>& ring, uint32_t size, uint64_t seq) {
  // The memory is left uninitialised, so a slot means nothing until a record with its number has
  // been written; readers must go by the total.
  if (!ring) ring.reset(new T[size]);  // default-initialised: pages stay untouched
  return ring[seq % size];
}

// Yields 0 while no guest RAM is attached.
uint8_t guest_counter_7514() { return psx_ram_base ? psx_ram_base[0x7514 & psx_ram_mask] : 0; }

}  // namespace

namespace sio_detail {

// Only totals and flags are reset. Old records and allocated rings remain, so a ring pointer can
// be non-null with a total of 0, and handoff recording must be armed again.
void diag_reset() {
  g_diag.trace_total = 0;
  g_diag.irq_total = 0;
  g_diag.txn_total = 0;
  g_diag.txn_open = false;
  g_diag.handoff_total = 0;
  g_diag.handoff_armed = false;
}

void diag_byte(const ByteNote& n) {
  PsxSioTraceRecord& r = slot_in(g_diag.trace, kPsxSioTraceRing, g_diag.trace_total);
  // The slot comes from the 64-bit total, but the ring size divides 2^32, so the truncated seq
  // modulo the size still names the same slot.
  r.seq = static_cast<uint32_t>(g_diag.trace_total++);
  r.tx = n.tx;
  r.rx = n.rx;
  r.mc_pre = static_cast<uint8_t>(n.mc_pre);
  r.mc_post = static_cast<uint8_t>(n.mc_post);
  r.dev_pre = static_cast<uint8_t>(n.dev_pre);
  r.dev_post = static_cast<uint8_t>(n.dev_post);
  r.ctrl = n.ctrl;
  r.func = psx_current_func;
  r.sr = psx_bus_sr();
  r.abort = n.abort;
  // Clamped before narrowing: a delay of 300 is stored as 255, where a bare cast would give 44.
  r.irq_cd = static_cast<uint8_t>(n.legacy_delay < 0 ? 0 : n.legacy_delay > 255 ? 255 : n.legacy_delay);
  r.in_exc = psx_exc_in_handler() ? 1 : 0;
  r.ctr = guest_counter_7514();
  r.parked_state[0] = static_cast<uint8_t>(n.parked_state[0]);
  r.parked_state[1] = static_cast<uint8_t>(n.parked_state[1]);
}

void diag_irq(const IrqNote& n) {
  PsxSioIrqRecord& r = slot_in(g_diag.irq, kPsxSioIrqRing, g_diag.irq_total);
  r.seq = g_diag.irq_total++;
  r.src = n.src;
  r.slot = n.slot;
  r.delay = n.delay;
  r.byte_seq = n.byte_seq;
  r.mc_state = n.mc_state;
  r.active_device = n.active_device;
  r.ctrl = n.ctrl;
  r.counter_7514 = guest_counter_7514();
  r.func = psx_current_func;
  r.i_stat_before = n.i_stat_before;
  r.i_stat_after = n.i_stat_after;
}

void txn_open(uint8_t slot, uint64_t byte_seq) {
  PsxSioCardTxn& t = g_diag.open;
  std::memset(&t, 0, sizeof t);
  // The total moves only on closing, so this number is also the one whose slot txn_close fills.
  t.txn_seq = g_diag.txn_total;
  t.slot = slot;
  t.start_byte_seq = byte_seq;
  t.start_func = psx_current_func;
  g_diag.txn_open = true;
}

bool txn_is_open() { return g_diag.txn_open; }

void txn_byte(uint8_t tx, uint8_t rx, bool ack, const PsxSioCardContext& card) {
  if (!g_diag.txn_open) return;
  PsxSioCardTxn& t = g_diag.open;
  // Bytes past the array are dropped but still counted, so tx_count can exceed 256 and readers
  // must limit their index to the array size.
  if (t.tx_count < sizeof t.tx) t.tx[t.tx_count] = tx;
  if (t.rx_count < sizeof t.rx) t.rx[t.rx_count] = rx;
  t.tx_count++;
  t.rx_count++;
  if (ack) t.acks++;
  // The count has already been raised, so this is the second byte of the transaction.
  if (t.tx_count == 2) t.command = card.command;
  if (card.state >= 6 || (card.state == 0 && t.tx_count > 6)) t.sector = card.sector;
  t.end_state = card.state;
}

void txn_close(uint8_t reason, uint64_t byte_seq, uint32_t card_state) {
  if (!g_diag.txn_open) return;
  PsxSioCardTxn& t = g_diag.open;
  t.end_byte_seq = byte_seq;
  t.end_func = psx_current_func;
  t.end_state = card_state;
  t.end_reason = reason;
  slot_in(g_diag.txn, kPsxSioCardTxnRing, g_diag.txn_total) = t;
  g_diag.txn_total++;
  g_diag.txn_open = false;
  // A transaction that fails right after its second byte, with command 'R', is also noted as a
  // handoff event, which is dropped unless that ring is armed.
  if (reason != PSX_SIO_TXN_SUCCESS && t.command == 'R' && t.tx_count == 2)
    handoff(PSX_SIO_HANDOFF_PROBE_ABORT, 0, 0, 0, card_state);
}

void handoff_arm() { g_diag.handoff_armed = true; }
bool handoff_armed() { return g_diag.handoff_armed; }

void handoff(uint8_t kind, uint8_t value, uint16_t ctrl, uint16_t stat, uint32_t card_state) {
  if (!g_diag.handoff_armed) return;
  PsxSioHandoffRecord& r = g_diag.handoff[g_diag.handoff_total % kPsxSioHandoffRing];
  r.seq = g_diag.handoff_total++;
  r.kind = kind;
  r.value = value;
  r.imask = static_cast<uint16_t>(psx_irq_mask());
  r.pc = psx_last_store_pc;
  r.func = psx_current_func;
  r.ctrl = ctrl;
  r.stat = stat;
  r.card_state = card_state;
  r.cycle = psx_sched_now();
}

}  // namespace sio_detail

const char* psx_sio_txn_end_name(uint8_t reason) {
  static const char* const names[] = {"open",       "success",      "abort_reselect", "abort_reset",
                                      "abort_slot", "abort_bad_cmd", "abort_other"};
  // The table follows the order of PsxSioTxnEnd, so a new reason needs its text at the same
  // position; 7 and above give "unknown".
  return reason < sizeof names / sizeof names[0] ? names[reason] : "unknown";
}

const char* psx_sio_handoff_kind_name(uint8_t kind) {
  static const char* const names[] = {"tx", "b7_set", "b7_clear", "card_ack", "probe_abort"};
  return kind < sizeof names / sizeof names[0] ? names[kind] : "unknown";
}

// Once total exceeds the ring size, the oldest record sits at total modulo the size: with 1048580
// bytes noted, slot 4 holds record 4.
const PsxSioTraceRecord* psx_sio_trace_ring(uint64_t* total) {
  if (total) *total = g_diag.trace_total;
  return g_diag.trace.get();
}

const PsxSioIrqRecord* psx_sio_irq_ring(uint64_t* total) {
  if (total) *total = g_diag.irq_total;
  return g_diag.irq.get();
}

const PsxSioCardTxn* psx_sio_card_txn_ring(uint64_t* total) {
  if (total) *total = g_diag.txn_total;
  return g_diag.txn.get();
}

// Points at the live record, which later bytes keep changing and the next txn_open clears.
const PsxSioCardTxn* psx_sio_card_txn_open(void) { return g_diag.txn_open ? &g_diag.open : nullptr; }

const PsxSioHandoffRecord* psx_sio_card_handoff_ring(uint64_t* total) {
  if (total) *total = g_diag.handoff_total;
  return g_diag.handoff;
}

uint32_t psx_sio_card_handoff_cap(void) { return kPsxSioHandoffRing; }
int psx_sio_card_handoff_armed(void) { return g_diag.handoff_armed ? 1 : 0; }
