// Precision geometry (PGXP): the unrounded 16.16 screen positions the GTE
// computes, carried along with the 32-bit words that hold them through CPU
// registers, GTE registers and guest memory, up to the GPU's vertex reads;
// the screen-grid caches; the precision switches and start-up settings.
// Everything starts off; the large shadows are allocated when switched on.
#pragma once
#include <cstdint>

#include "psx_runtime.h"

#include "core/core_links.h"

extern "C" {

// Precise record of one 32-bit word (36 bytes).
typedef struct PgxpValue {
    int32_t x, y;        // 16.16 precise low half (screen x) and high half (screen y)
    int16_t z;           // depth (SZ3) with flag 4
    uint16_t flags;      // 1 x, 2 y, 4 z, 8 3D record valid, 0x10 x loose, 0x20 y loose
    uint32_t raw;        // the guest word described
    uint32_t generation; // generation at the time of writing
    float rec3d[4];      // x*w, y*w, w, h/2 of the projection (flag 8)
} PgxpValue;

// One store-log entry (40 bytes).
typedef struct PgxpStoreLogEntry {
    uint64_t seq;
    uint32_t frame, pc, addr, value;
    uint8_t op, reg, src_live, zero;
    uint16_t src_flags, dst_flags;
    int32_t x16, y16;
} PgxpStoreLogEntry;

// Precision options from the configuration layers.
typedef struct PgxpSettings {
    int32_t geometry_correction;
    int32_t perspective_texturing;
    int32_t cpu_tracking;
    float tolerance;
    int32_t position_fallback;
    int32_t tolerance_given;
    int32_t position_fallback_given;
    int32_t preserve_projection;
    int32_t config_lock;
    int32_t netplay;
} PgxpSettings;

typedef struct PgxpEffective {
    uint32_t geometry, perspective, cpu_tracking, culling;
} PgxpEffective;

// One view-space grid record as copied out (24 bytes).
typedef struct PgxpViewRecord {
    uint32_t hash, site;
    int32_t vx, vy, vz, h;
} PgxpViewRecord;

typedef struct PgxpMvmvaRecord {
    int32_t mx, vx, tx, shift;
    int16_t matrix[9];
    int32_t vector[3];
    int32_t translation[3];
    int32_t mac[3];
    int16_t ir[3];
    uint32_t flag;
} PgxpMvmvaRecord;

// Value model. Nonzero while tracking is active (memory tracking switched on
// and not suspended): the one flag callers test before calling a hook.
// (The flag lives with the core's links, core/core_links.h; the hook set
// below fills the core's pgxp_after_instruction link as it rises.)
void pgxp_set_memory_tracking(int on);
int pgxp_enabled(void);
int pgxp_tracking_active(void);
void pgxp_bump_generation(void);
uint32_t pgxp_generation(void);
void pgxp_suspend(void);
void pgxp_resume(void);
uint32_t pgxp_suspend_depth(void);
void pgxp_value_touch(PgxpValue* rec, uint32_t value);
PgxpValue* pgxp_shadow_lookup(uint32_t addr);
void pgxp_invalidate_word(uint32_t addr);
void pgxp_checkpoint_begin(void);
void pgxp_checkpoint_end(void);
void pgxp_set_log_context(const uint32_t* pc, const uint32_t* frame);
uint32_t pgxp_store_log(const PgxpStoreLogEntry** out_base, uint32_t* out_capacity);
int pgxp_shadow_query(int space, uint32_t key, int* live, uint32_t* raw, uint32_t* flags, int32_t* x,
                      int32_t* y, int32_t* z);
// An interpreter's single call after each instruction (operands as they
// were before it ran); it calls the hook of the instruction's class. The
// words psx_pgxp_word_tracked refuses leave every record as it is, so the
// interpreters call it for the others alone.
void pgxp_after_instruction(PsxCpuContext* ctx, uint32_t word, uint32_t rs_val, uint32_t rt_val);
// Loop rounds an interpreter passes in one step (the core's pgxp_loop_*
// links): the register records at a loop's head kept, compared with the
// current ones, the counters' records after the rounds.
void pgxp_loop_mark(void);
int pgxp_loop_same(uint32_t counters, const uint32_t* then, const uint32_t* now);
void pgxp_loop_passed(uint32_t counters, const uint32_t* regs);
// Register and GTE shadows (index 0..33 / 0..31), for the GTE and tests.
PgxpValue* pgxp_reg_record(uint32_t index);
PgxpValue* pgxp_gte_data_record(uint32_t index);
PgxpValue* pgxp_gte_ctrl_record(uint32_t index);
// CPU-mode double of a register (0..33) usable for value v: 1 and the value, or 0.
int pgxp_reg_double(uint32_t index, uint32_t v, double* out);
// Memory committed by the shadows and grids, in bytes (allocated sizes).
uint64_t pgxp_allocated_bytes(void);

// GTE side of the precision chain.
void pgxp_push_sxy(int32_t x, int32_t y, uint16_t z, uint32_t raw);
void pgxp_set_sxy_3d(const float rec[4]);
int pgxp_rtp_precise(int64_t s1, int64_t s2, int64_t s3, int shift, int16_t ir1, int16_t ir2,
                     uint16_t sz3, uint32_t h, int32_t ofx, int32_t ofy, int32_t num, int32_t den,
                     int32_t* out_x, int32_t* out_y);
int pgxp_check_precise_sxy(int32_t x, int32_t y, uint32_t word);
void pgxp_on_sxy_write(uint32_t reg, uint32_t value);
int pgxp_sxy_entry(uint32_t index, uint32_t raw, int check_raw, int32_t* out_x, int32_t* out_y);
int pgxp_nclip_precise(uint32_t sxy0, uint32_t sxy1, uint32_t sxy2, int64_t* out);
void pgxp_mvmva(const PgxpMvmvaRecord* rec);
void pgxp_after_gte_command(uint32_t function);
void pgxp_count_cull(int disagreement, int corrected);
void pgxp_count_triangle(int n);
void pgxp_count_quad(int all_precise);
int pgxp_check_vertex(int32_t px, int32_t py, int32_t ix, int32_t iy, uint32_t raw, uint32_t flags);
int pgxp_lookup_vertex(int64_t addr, uint32_t word, int32_t ix, int32_t iy, int32_t* out_x,
                       int32_t* out_y, int32_t* out_z, int quiet);
int pgxp_lookup_vertex_depth(uint32_t addr, uint32_t word, int32_t* out_x, int32_t* out_y,
                             int32_t* out_z);
int pgxp_lookup_vertex3d(uint32_t addr, uint32_t word, float out[4]);
void pgxp_tri_ring_push(const uint8_t rec[80]);
uint32_t pgxp_tri_ring(const uint8_t** out_base, uint32_t* out_capacity);
uint32_t pgxp_miss_ring(const uint8_t** out_base, uint32_t* out_capacity);

// Lookup statistics (27 counters; the GTE feeds screen-FIFO pushes, precise
// SXY accepted/rejected, precise NCLIPs, disagreements and corrections).
void pgxp_get_lookup_stats(uint64_t out[27]);

// Switches.
void pgxp_set_projection_correction(int on);
void pgxp_set_position_fallback(int on);
void pgxp_set_preserve_projection(int on);
void pgxp_set_culling(int on);
void pgxp_set_tolerance(float t);
float pgxp_tolerance(void);
int pgxp_projection_correction(void);
int pgxp_position_fallback(void);
int pgxp_preserve_projection(void);
int pgxp_culling(void);
void pgxp_set_cpu_mode(int on);
int pgxp_cpu_mode(void);
void pgxp_set_mod_request(int active, int cpu_mode, int culling);
int pgxp_take_mod_request(int* cpu_mode, int* culling);
void pgxp_clear_mod_request(void);
// Perspective-correct texturing as decided at start-up; the GPU reads it.
int pgxp_texture_correction(void);
PgxpEffective* pgxp_apply_settings(PgxpEffective* out, const PgxpSettings* in, int32_t report[12]);
double psx_gte_read_fov_scale(const char* path);

// Screen-grid caches.
void pgxp_geom_set_enabled(int flag);
int pgxp_geom_enabled(void);
int pgxp_geom_grid_allocated(void);
int pgxp_geom_suspended(void);
uint32_t pgxp_geom_generation(void);
void pgxp_geom_invalidate(void);
void pgxp_geom_record(uint32_t word, int32_t x, int32_t y);
void pgxp_geom_stats(uint32_t* lookups, uint32_t* hits, uint32_t* stale, uint32_t* ambiguous);
int pgxp_geom_lookup(uint32_t word, int32_t* out_x, int32_t* out_y);
int pgxp_geom_peek(uint32_t word, int32_t* out_x, int32_t* out_y);
void pgxp_geom_suspend(void);
void pgxp_geom_resume(void);
void pgxp_geom_checkpoint_begin(void);
void pgxp_geom_checkpoint_end(void);
void pgxp_view_grid_set_enabled(int flag);
int pgxp_view_grid_lookup(uint32_t word, PgxpViewRecord out[2]);
int pgxp_view_grid_active(void);
void pgxp_view_grid_record(uint32_t word, uint32_t site, const int16_t vertex[3],
                           const int16_t rt[9], const int32_t tr[3], uint32_t h);
}
