// Root counters 0..2: counter, mode and target at 0x1F801100..0x1F80112F,
// advanced in batches by the scheduler (slot PSX_SCHED_SLOT_TIMERS).
#pragma once
#include <cstdint>

extern "C" {
// Power-on state; also fills the scheduler's timer slot.
void psx_timer_reset(void);
uint32_t psx_timer_read_reg(uint32_t address);
void psx_timer_write_reg(uint32_t address, uint32_t value);
// psx_timer_read_reg as the register stands `cycles` cycles after the last
// step, when no timer event falls in those cycles; the timers stay where
// they are but for the read's own effect. 0 (nothing read or changed) when
// those cycles reach a target or a wrap or pass a hold or a pending reset,
// or timer 0's or 1's sync mode is on.
int psx_timer_read_ahead(uint32_t address, uint32_t cycles, uint32_t* value);

// Time moves on by n CPU cycles.
void psx_timer_advance(uint32_t cycles);
// Cycles until the next timer interrupt among the timers whose bit 4 + i is
// set in mask (I_MASK bit layout); 0xFFFFFFFF when none.
uint32_t psx_timer_cycles_to_irq(uint32_t mask);

// Any out pointer may be null; i > 2 does nothing.
void psx_timer_get(uint32_t i, uint16_t* counter, uint16_t* target, uint32_t* mode, uint64_t* irq_count);

// Checkpoint: five arrays of three. Load validates first and returns 0 with
// nothing changed when a latch holds bits above 4 (bit 0 the toggle line,
// 1..4 the one-shot, pending-reset, hold and sync-release flags) or a mode
// holds bits above 12. Timer 1's remainder is its line position.
void psx_timer_state_save(uint16_t counters[3], uint32_t modes[3], uint16_t targets[3], uint32_t latches[3],
                          uint32_t remainders[3]);
int psx_timer_state_load(const uint16_t counters[3], const uint32_t modes[3], const uint16_t targets[3],
                         const uint32_t latches[3], const uint32_t remainders[3]);
}
