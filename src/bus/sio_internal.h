// State shared by the serial port and the two device protocols behind it
// (pad.cpp, memcard.cpp). Private to src/bus.
#pragma once
#include <cstdint>

#include "bus/sio.h"

namespace sio_detail {

// STAT bits in use.
constexpr uint16_t kStatTxReady = 0x0001;
constexpr uint16_t kStatRxNotEmpty = 0x0002;
constexpr uint16_t kStatTxFinished = 0x0004;
constexpr uint16_t kStatAck = 0x0080;
constexpr uint16_t kStatIrq = 0x0200;

// Active device on the current selection.
enum : uint32_t { kDevNone = 0, kDevPad = 1, kDevCard = 2 };

// Memory-card protocol states that are in the middle of a command (the
// selection byte was answered and the command is not finished).
constexpr uint32_t kCardMaxState = 22;

// One device answer: RX = rx, STAT bits 0..2 set, STAT bit 7 set when the
// device acknowledges and cleared when it does not.
void answer(uint8_t rx, bool ack);

// The live card context of the memory-card protocol.
PsxSioCardContext& live_card();
// The port noted at the first byte of the current selection.
uint32_t selection_port();
// The port of the running card context.
uint32_t& card_port();
// A pad that is the active device stops being it (pad protocol reset).
void pad_device_dropped();

// Counters the card protocol moves.
struct CardCounters {
  uint64_t acks, cmds, reads, read_done;
  uint32_t max_state;
};
CardCounters& card_counters();

// Pad protocol state (state 0 address, 1 command, 2 reply).
struct PadProtocol {
  uint32_t state;
  int32_t selected_port;  // -1 unset
  uint8_t command;
  uint8_t length;
  uint8_t index;
  uint8_t reply[8];
};
PadProtocol& pad_protocol();
// Clears state, command, length and index (end of an exchange, deselect).
void pad_protocol_clear();
// The pad port state record (both ports).
PsxPadPortState& pad_ports();
// The config-answer flag.
uint8_t& pad_config_answer();
// Pad port state to its power-on values (no pad connected, digital).
void pad_power_on();

// ---- Diagnostics (sio_diag.cpp) ----
struct ByteNote {
  uint8_t tx, rx;
  uint32_t mc_pre, mc_post, dev_pre, dev_post;
  uint16_t ctrl;
  uint8_t abort;
  int32_t legacy_delay;
  uint32_t parked_state[2];
};
struct IrqNote {
  uint8_t src, slot;
  uint16_t delay;
  uint64_t byte_seq;
  uint32_t mc_state, active_device;
  uint16_t ctrl;
  uint32_t i_stat_before, i_stat_after;
};
void diag_reset();
void diag_byte(const ByteNote& note);
void diag_irq(const IrqNote& note);
void txn_open(uint8_t slot, uint64_t byte_seq);
bool txn_is_open();
void txn_byte(uint8_t tx, uint8_t rx, bool ack, const PsxSioCardContext& card);
// reason: PsxSioTxnEnd
void txn_close(uint8_t reason, uint64_t byte_seq, uint32_t card_state);
void handoff_arm();
bool handoff_armed();
// kind: PsxSioHandoffKind
void handoff(uint8_t kind, uint8_t value, uint16_t ctrl, uint16_t stat, uint32_t card_state);
// The card protocol finished (success) or refused (bad command) a command.
void card_command_end(uint8_t reason);

}  // namespace sio_detail
