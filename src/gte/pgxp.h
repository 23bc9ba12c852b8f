// Precision geometry (PGXP) services the GTE calls: the precise screen FIFO,
// the geometry grid and the precision switches. This build keeps the precise
// screen FIFO (the unrounded 16.16 positions of the last three projected
// vertices) and the switches; the memory shadow, the CPU hooks and the grids
// are not built yet and answer "not available". Everything starts off.
#pragma once
#include <cstdint>

extern "C" {

typedef struct PgxpMvmvaRecord {
    int32_t mx, vx, tx, shift;
    int16_t matrix[9];
    int32_t vector[3];
    int32_t translation[3];
    int32_t mac[3];
    int16_t ir[3];
    uint32_t flag;
} PgxpMvmvaRecord;

// Value model.
void pgxp_set_memory_tracking(int on);
int pgxp_enabled(void);
int pgxp_tracking_active(void);
void pgxp_bump_generation(void);
uint32_t pgxp_generation(void);
void pgxp_suspend(void);
void pgxp_resume(void);
uint32_t pgxp_suspend_depth(void);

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

// Screen-grid caches.
void pgxp_geom_set_enabled(int flag);
int pgxp_geom_enabled(void);
int pgxp_geom_grid_allocated(void);
int pgxp_geom_suspended(void);
uint32_t pgxp_geom_generation(void);
void pgxp_geom_invalidate(void);
void pgxp_geom_record(uint32_t word, int32_t x, int32_t y);
int pgxp_view_grid_active(void);
void pgxp_view_grid_record(uint32_t word, uint32_t site, const int16_t vertex[3],
                           const int16_t rt[9], const int32_t tr[3], uint32_t h);
}
