// Serial-port diagnostics read by the debug server and crash reports: the
// byte trace, the interrupt ring, memory-card transaction records and the
// card handoff ring. Rings are allocated on first use; the slot of a record
// is its sequence number modulo the ring size.
#pragma once
#include <cstdint>

constexpr uint32_t kPsxSioTraceRing = 1048576;
constexpr uint32_t kPsxSioIrqRing = 1048576;
constexpr uint32_t kPsxSioCardTxnRing = 65536;
constexpr uint32_t kPsxSioHandoffRing = 256;

struct PsxSioCounters {
  uint64_t mc_probes, mc_acks, mc_cmds, mc_reads, mc_read_done, mc_aborts;
  uint32_t mc_last_caller, mc_abort_state, mc_abort_ctrl, mc_max_state;
  uint64_t tx_writes, tx_gated;
  uint32_t last_ctrl_on_tx;
  uint64_t queued, dropped, started_from_queue, card_started_from_queue, pad_in_card_data;
  uint64_t device_steps, busy_steps;
};

struct PsxSioPaceState {
  const char* sio_model;  // "cycle_paced"
  uint32_t quantum;       // 64
  int32_t in_flight, cycles_left, queued, ack_pending, ack_cycles_left;
  uint32_t kind, count;
};

// Transmit audit per device (card, pad, none, in that order): bytes
// exchanged, those after which the acknowledge interrupt was armed, those
// without an acknowledge, those acknowledged while CTRL bit 12 was clear,
// and CTRL and STAT around the last byte.
struct PsxSioArmAudit {
  struct Device {
    uint32_t tx_total, armed, no_ack, no_ackirqen;
    uint32_t ctrl_last, stat_pre_last, stat_post_last;
  } device[3];
};

// Burst statistics of a port that runs bytes in bursts; this one paces every
// byte on its own and keeps none, so the record stays zero.
struct PsxSioBurstStats {
  uint64_t calls, iters_total, iter_max, break_idle, break_mode_clear, break_capped, fires_in_burst, last_iters;
  uint32_t last_break_reason;  // 1 idle, 2 mode clear, 3 capped
};

// 28 bytes: the whole ring (allocated at the first byte, its pages touched
// as it fills, then overwritten in place) stays at 28 MiB.
struct PsxSioTraceRecord {
  uint32_t seq;  // the byte total before this byte (low 32 bits)
  uint8_t tx, rx;
  uint8_t mc_pre, mc_post;    // live card state before and after
  uint8_t dev_pre, dev_post;  // active device before and after
  uint16_t ctrl;
  uint32_t func;  // guest function
  uint8_t abort;  // a parked card context was dropped at this byte
  uint8_t irq_cd;  // legacy delay, clamped to 255
  uint8_t in_exc;
  uint8_t ctr;  // guest byte at 0x7514
  uint32_t sr;  // COP0 SR
  uint8_t parked_state[2];
};
static_assert(sizeof(PsxSioTraceRecord) == 28);

struct PsxSioIrqRecord {
  uint64_t seq;
  uint8_t src;  // 1 card, 2 pad, 0 legacy
  uint8_t slot;
  uint16_t delay;  // 170, or 0 for the legacy path
  uint64_t byte_seq;
  uint32_t mc_state, active_device;
  uint16_t ctrl;
  uint8_t counter_7514;
  uint32_t func;
  uint32_t i_stat_before, i_stat_after;
};

enum PsxSioTxnEnd : uint8_t {
  PSX_SIO_TXN_OPEN = 0,
  PSX_SIO_TXN_SUCCESS = 1,
  PSX_SIO_TXN_ABORT_RESELECT = 2,
  PSX_SIO_TXN_ABORT_RESET = 3,
  PSX_SIO_TXN_ABORT_SLOT = 4,
  PSX_SIO_TXN_ABORT_BAD_CMD = 5,
  PSX_SIO_TXN_ABORT_OTHER = 6,
};

struct PsxSioCardTxn {
  uint64_t txn_seq;
  uint8_t slot;
  uint64_t start_byte_seq, end_byte_seq;
  uint32_t start_func, end_func;
  uint8_t tx[256], rx[256];  // the first 256 bytes each way
  uint32_t tx_count, rx_count;
  uint8_t command;
  uint16_t sector;  // known from card state 6 on
  uint32_t acks;
  uint32_t end_state;
  uint8_t end_reason;  // PsxSioTxnEnd
};

enum PsxSioHandoffKind : uint8_t {
  PSX_SIO_HANDOFF_TX = 0,
  PSX_SIO_HANDOFF_B7_SET,
  PSX_SIO_HANDOFF_B7_CLEAR,
  PSX_SIO_HANDOFF_CARD_ACK,
  PSX_SIO_HANDOFF_PROBE_ABORT,
};

struct PsxSioHandoffRecord {
  uint64_t seq;
  uint8_t kind;  // PsxSioHandoffKind
  uint8_t value;  // the byte for "tx"
  uint16_t imask;  // I_MASK at the time
  uint32_t pc, func;
  uint16_t ctrl, stat;
  uint32_t card_state;
  uint64_t cycle;
};

struct PsxSioIrqStatus {
  int32_t legacy_pending, legacy_delay;
  uint16_t stat, ctrl;
  int32_t card_open;
};

// Text of a transaction end reason ("open", "success", "abort_reselect", ...).
const char* psx_sio_txn_end_name(uint8_t reason);
// Text of a handoff kind ("tx", "b7_set", "b7_clear", "card_ack", "probe_abort").
const char* psx_sio_handoff_kind_name(uint8_t kind);

// Each ring: its records (null before the first one) and the running total.
const PsxSioTraceRecord* psx_sio_trace_ring(uint64_t* total);
const PsxSioIrqRecord* psx_sio_irq_ring(uint64_t* total);
const PsxSioCardTxn* psx_sio_card_txn_ring(uint64_t* total);
// The open transaction, or null.
const PsxSioCardTxn* psx_sio_card_txn_open(void);
const PsxSioHandoffRecord* psx_sio_card_handoff_ring(uint64_t* total);
uint32_t psx_sio_card_handoff_cap(void);
int psx_sio_card_handoff_armed(void);
PsxSioIrqStatus psx_sio_irq_status(void);
PsxSioCounters psx_sio_counters(void);
PsxSioPaceState psx_sio_pace_state(void);
void psx_sio_arm_audit(PsxSioArmAudit* out);
// The acknowledge-interrupt countdown noted at the last byte the card took.
int32_t psx_sio_arm_last_countdown(void);
void psx_sio_burst_stats(PsxSioBurstStats* out);
