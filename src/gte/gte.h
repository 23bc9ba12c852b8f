// The geometry coprocessor (COP2): register transfers, the command executor
// and the port's projection controls (view override, field of view, squash,
// far stretch) and NCLIP statistics.
#pragma once
#include <cstdint>

#include "psx_runtime.h"

extern "C" {

// Puts every GTE module state back to its start value: shadow mode off, no
// transform hook, counters zero, projection controls and NCLIP records and
// statistics cleared. The register file lives in the CPU context.
void psx_gte_init(void);
// Fills the core's COP2 links (psx_gte_init does; so does linking this in).
void psx_gte_attach_core(void);

// ---- Transfers and commands ----
// psx_gte_command (timed) and the four transfers are declared in
// psx_runtime.h for translated code and the interpreter.
uint32_t psx_gte_command_untimed(PsxCpuContext* ctx, uint32_t cmd);  // returns FLAG
// Runs one command; returns FLAG when charge (low byte) is 0, else the value
// of the cycle charge.
uint32_t psx_gte_execute(PsxCpuContext* ctx, uint32_t cmd, uint32_t charge);
void psx_gte_canonicalize(PsxCpuContext* ctx);
void psx_gte_after_restore(PsxCpuContext* ctx);
int psx_gte_begin_shadow(void);
void psx_gte_end_shadow(void);
int psx_gte_in_shadow(void);

// Hook cell called before RTPS/RTPT; nonzero asks for control registers 0..7
// to be put back after the command.
typedef int (*PsxGteTransformHook)(PsxCpuContext* ctx, uint32_t cmd);
extern PsxGteTransformHook psx_gte_transform_hook;

// Commands whose function number is not a GTE command: run as no-ops.
uint64_t psx_gte_unknown_command_count(void);

// ---- Debug accessors (the GTE keeps no execution trace) ----
uint64_t psx_gte_exec_count(void);
uint64_t psx_gte_ring_total(void);
uint64_t psx_gte_intpl_total(void);
uint64_t psx_gte_latch_total(void);
int psx_gte_ring_dump(char* buf, int size, ...);
int psx_gte_intpl_dump(char* buf, int size, ...);
int psx_gte_latch_dump(char* buf, int size, ...);
int psx_gte_frame_stats_dump(char* buf, int size, ...);

// ---- Perspective transform controls ----
typedef struct GteViewOverride {
    int32_t enable;
    int32_t rotation[9];     // 4.12, row by row
    int32_t translation[3];  // view units
    int32_t projection_enable;
    int32_t projection_divisor;
    int32_t projection_scale_x, projection_scale_y;
    int32_t projection_offset_x, projection_offset_y;  // 16.16, added to OFX/OFY
} GteViewOverride;

void psx_gte_set_view_override(const GteViewOverride* rec);
void psx_gte_save_view_override(GteViewOverride* out);
void psx_gte_set_eye_offset(int32_t x, int32_t y, int32_t z);
void psx_gte_get_eye_offset(int32_t* x, int32_t* y, int32_t* z);
int psx_gte_set_fov_ratio(int32_t num, int32_t den);
int psx_gte_set_squash_aspect(int32_t num, int32_t den);
int psx_gte_set_dome(int on, int32_t num, int32_t den);
void psx_gte_set_dome_sites(const uint32_t* list, int count);
// The dome sites (physical) into out, at most capacity; the count kept.
int psx_gte_dome_sites(uint32_t* out, int capacity);
void psx_gte_set_dome_probe(int on, int32_t threshold);
int psx_gte_dome_probe_results(uint32_t* sites, uint32_t* counts, uint32_t* max_sz3, int capacity);
void psx_gte_set_far_threshold(int32_t v);
int32_t psx_gte_far_threshold(void);
void psx_gte_take_far_stats(int32_t* min, int32_t* max, int32_t* count, int32_t* beyond);
// Restores every projection control to its start value.
void psx_gte_reset_projection(void);

// ---- NCLIP ----
typedef struct GteNclipSiteStat {
    uint32_t site, count, x, y, frame;
} GteNclipSiteStat;

int psx_gte_nclip_rescue_last(int32_t value, int32_t* sign);
int psx_gte_nclip_rescue_prev(int32_t value, int32_t* sign);
int32_t psx_gte_nclip_sign(int32_t value, uint32_t site);
void psx_gte_nclip_stats(uint64_t* rescued, uint64_t* fallback, uint64_t* disagreements);
int psx_gte_nclip_site_stats(GteNclipSiteStat* out, int capacity);
int psx_gte_nclip_query_stats(GteNclipSiteStat* out, int capacity);
void psx_gte_nclip_stats_reset(void);
void psx_gte_set_nclip_trace(int flag);
int psx_gte_nclip_trace(void);
// Clears the latest and previous NCLIP records (geometry-grid generation bump).
void psx_gte_nclip_clear_records(void);
// Clears the records, counters, statistics tables and the trace switch.
void psx_gte_nclip_reset(void);

}  // extern "C"
