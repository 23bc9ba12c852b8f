// What the debug server's start arms from PSX_ environment variables: the
// record-frame read log, the read watch, the PC-probe table, the cycle
// watch, the function filter, the write- and read-trace ranges and the watch
// slots; and the pad input that debug commands inject, with its getters.
// Everything here is set at the start and afterwards touched on the
// emulation thread only (guest hooks and command handlers).
#pragma once
#include <cstdint>

struct PsxCpuContext;

struct DebugReadLogRecord {
  uint8_t kind;  // 4 = read
  uint32_t address;
  uint32_t value;
  uint64_t written;  // 0
  uint64_t cycle;
};

struct DebugCycWatchRecord {
  uint32_t index;
  uint32_t pc;     // physical
  uint64_t cycle;  // absolute, or relative to the anchor with an end pc
};

constexpr uint32_t kDebugReadLogMax = 400000;
constexpr uint32_t kDebugPcProbeMax = 16;
constexpr uint32_t kDebugCycWatchMax = 1024;
constexpr uint32_t kDebugWtraceRangesMax = 64;
constexpr uint32_t kDebugEnvRangesMax = 8;
constexpr uint32_t kDebugRouteStepsMax = 4096;

// A byte watchpoint: the address as given and the byte read when armed.
struct DebugWatchSlot {
  uint32_t addr;
  uint8_t last;
  uint32_t active;
};
constexpr uint32_t kDebugWatchSlots = 8;

// What a PC probe keeps per armed address (the sampled registers).
struct DebugPcProbeSample {
  uint64_t count;
  uint32_t last_t0, last_fp, last_v0, last_mode, last_depth, last_ot_base, last_ot_index, last_frame;
  uint32_t t0_zero, t0_nonzero;
};

struct DebugTraceSettings {
  // Write trace ranges (physical, lo inclusive, hi exclusive).
  uint32_t wtrace_lo[kDebugWtraceRangesMax], wtrace_hi[kDebugWtraceRangesMax];
  uint32_t wtrace_count;
  int32_t boot_range_count, trans_range_count;
  // PSX_WTRACE_BOOT_RANGES: the accepted ranges and the refusal text.
  uint32_t env_lo[kDebugEnvRangesMax], env_hi[kDebugEnvRangesMax];
  int32_t env_range_count;
  char env_error[96];
  // Function filter (PSX_FN_FILTER).
  int fn_filter_active;
  uint32_t fn_filter_lo, fn_filter_hi;
  // Read-trace ranges.
  uint32_t rtrace_lo[8], rtrace_hi[8];
  uint32_t rtrace_count;
  DebugWatchSlot watch[kDebugWatchSlots];
  // The trace rings (diag/trace_rings.h) exist once the server start has
  // armed them.
  int trace_rings_armed;
  // PC-probe table.
  uint32_t pc_probe[kDebugPcProbeMax];
  uint32_t pc_probe_count;
  int pc_probe_armed;
  uint32_t pc_probe_samples;
  DebugPcProbeSample pc_probe_sample[kDebugPcProbeMax];
  // Cycle watch.
  int cyc_armed;
  uint32_t cyc_anchor, cyc_end, cyc_capacity, cyc_count;  // anchor and end physical
  uint32_t cyc_anchor_given, cyc_end_given;               // as armed
  int cyc_anchor_open;
  uint64_t cyc_anchor_cycle;
  uint32_t cyc_last_target;
  uint64_t cyc_last_cycle;
  int cyc_have_last;
  DebugCycWatchRecord cyc_records[kDebugCycWatchMax];
  // One-shot PC-hit trigger on call targets lo <= target < hi.
  int pc_hit_armed;
  uint32_t pc_hit_lo, pc_hit_hi;
  uint32_t pc_hit_count;
  uint32_t pc_hit[8];  // target, ra, a0, a1, a2, a3, sp, frame
  // Record frame and read watch.
  int64_t record_frame;
  uint32_t read_watch_lo, read_watch_hi;
  int read_watch_active;
  uint32_t read_log_count, read_log_overflow;
};

struct DebugInputState {
  int32_t port0_buttons;  // active-low pad word, -1 none
  int32_t port0_frames;   // 0: until cleared
  uint32_t port0_analog;
  int port0_analog_set;
  int32_t pad_type;  // -1 automatic
  int32_t port1_buttons, port1_frames;
  int host_layer_set;
  uint16_t host_buttons;
  uint32_t host_axes;
  uint8_t host_lt, host_rt;
  int trigger_set;
  uint8_t trigger_lt, trigger_rt;
  int route_active;
  uint32_t route_step, route_count;
  uint64_t route_start_frame;
  uint32_t route_frames_left;
  uint32_t route_frames[kDebugRouteStepsMax];
  uint16_t route_buttons[kDebugRouteStepsMax];
  int32_t turbo;
};

// The module state (commands change it on the emulation thread).
DebugTraceSettings& debug_trace_settings(void);
DebugInputState& debug_input_state(void);
// The record-frame read log (kDebugReadLogMax records).
const DebugReadLogRecord* debug_read_log(void);
// Back to the load state (tests).
void debug_tables_reset(void);

// The 22 built-in write-trace ranges.
constexpr uint32_t kDebugBuiltinWtraceRanges = 22;
extern const uint32_t kDebugBuiltinWtrace[kDebugBuiltinWtraceRanges][2];

extern "C" {
// Logs a guest RAM word read in the record frame inside the read watch.
void trace_record_frame_read(uint32_t address, uint32_t value);
// The cycle watch and the one-shot PC-hit capture for a call target;
// returns 1 on a PC hit.
int trace_cyc_watch_on_call(uint32_t target, const PsxCpuContext* ctx);
// A call entering an address of the armed PC-probe table: the slot counts it
// and keeps t0, fp and v0 as they are at the entry, with the frame number.
void trace_pc_probe_on_call(uint32_t target, const PsxCpuContext* ctx);
// Adds the numbers of a list (commas, blanks, line feeds) to the PC-probe
// table, physical, without repeats, up to 16.
void debug_pc_probe_add_list(const char* text);
void debug_pc_probe_preset1(void);
void debug_pc_probe_preset2(void);
void debug_pc_probe_preset3(void);
void debug_pc_probe_preset4(void);
void debug_pc_probe_preset5(void);
// Injected input, read by the pad path once it reads it.
int32_t debug_input_port0_buttons(void);
int32_t debug_input_port1_buttons(void);
int debug_input_port0_analog(uint32_t* axes);
int debug_input_port1_state(uint16_t* buttons, uint32_t* axes, uint8_t* lt, uint8_t* rt);
int debug_input_triggers(int32_t* lt, int32_t* rt);
int32_t debug_input_pad_type(void);
int debug_turbo_enabled(void);
}
