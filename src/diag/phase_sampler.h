// The phase sampler (a thread that every millisecond notes which execution
// phase the emulation thread is in, into per-second buckets, and counts hot
// native and static guest pcs) and the guest registers the debug facilities
// read through the attached CPU context.
#pragma once
#include <cstdint>

inline constexpr uint32_t kPhaseBuckets = 64;
inline constexpr uint32_t kHotPcSlots = 4096;
inline constexpr uint32_t kHotPcProbes = 16;

struct HotPcTable {
  uint32_t pc[kHotPcSlots];
  uint64_t count[kHotPcSlots];
  uint64_t overflow;
};

struct PhaseBuckets {
  uint64_t second[kPhaseBuckets];
  uint32_t samples[kPhaseBuckets];
  uint32_t interp[kPhaseBuckets];
  uint32_t native[kPhaseBuckets];
  uint32_t stat[kPhaseBuckets];
  uint32_t gpu[kPhaseBuckets];
  uint32_t exc[kPhaseBuckets];
  uint64_t totals[4];  // all, interpreter, native, static
};

extern "C" {
// The thread body (never returns); debug_server_phase_sampler_start runs it
// on a detached thread once per process.
void debug_server_phase_sampler(void);
void debug_server_phase_sampler_start(void);
// One sample at the given second (the thread's step, exposed for tests).
void phase_sampler_sample(uint64_t second);
void trace_static_pc_set(uint32_t pc);
uint32_t trace_static_pc(void);
// Guest ra (r31) and sp (r29) of the attached context, 0 when none.
uint32_t trace_ctx_ra(void);
uint32_t trace_ctx_sp(void);
// Records pc in a hot-PC table (a pc of 0 is ignored).
void hot_pc_record(HotPcTable* table, uint32_t pc);
// The two tables (static, native) and the buckets, for the readers.
const HotPcTable* phase_hot_table(int native);
const PhaseBuckets* phase_buckets(void);
// Clears the buckets, totals and both tables.
void phase_sampler_reset(void);
// The newest `seconds` buckets (<= 0: 10) as JSON, newest first.
int phase_profile_json(char* buf, int len, int seconds);
// The top n (<= 0: 32) pcs of the native (1) or static (0) table as JSON.
int phase_hot_json(char* buf, int len, int native, int n);
}
