// Precision services with every feature off. The records and grids of the
// precision tracker are not built in this configuration; what the GTE needs
// of them keeps its switched-off behaviour here: no tracking, no grid, no
// precise positions.
#include "gte/pgxp.h"

#include "gte/gte.h"
#include "psx_runtime.h"

namespace {
struct PgxpState {
    uint32_t generation = 1;      // PGXP generation, starts at 1
    uint32_t suspend_depth = 0;
    uint32_t geom_generation = 1;  // geometry-grid generation, starts at 1
};
PgxpState g_pgxp;
}  // namespace

extern "C" {

int pgxp_tracking_active(void) { return 0; }
void pgxp_bump_generation(void) {
    if (++g_pgxp.generation == 0) g_pgxp.generation = 1;
}
uint32_t pgxp_generation(void) { return g_pgxp.generation; }
void pgxp_suspend(void) { ++g_pgxp.suspend_depth; }
void pgxp_resume(void) {
    if (g_pgxp.suspend_depth) --g_pgxp.suspend_depth;
}
uint32_t pgxp_suspend_depth(void) { return g_pgxp.suspend_depth; }

void pgxp_push_sxy(int32_t, int32_t, uint16_t, uint32_t) {}
void pgxp_set_sxy_3d(const float*) {}
int pgxp_rtp_precise(int64_t, int64_t, int64_t, int, int16_t, int16_t, uint16_t, uint32_t, int32_t,
                     int32_t, int32_t, int32_t, int32_t*, int32_t*) {
    return 0;
}
int pgxp_check_precise_sxy(int32_t, int32_t, uint32_t) { return 0; }
void pgxp_on_sxy_write(uint32_t, uint32_t) {}
int pgxp_sxy_entry(uint32_t, uint32_t, int, int32_t*, int32_t*) { return 0; }
int pgxp_nclip_precise(uint32_t, uint32_t, uint32_t, int64_t*) { return 0; }
void pgxp_mvmva(const PgxpMvmvaRecord*) {}
void pgxp_after_gte_command(uint32_t) {}
void pgxp_count_cull(int, int) {}

int pgxp_projection_correction(void) { return 0; }
int pgxp_position_fallback(void) { return 1; }
int pgxp_preserve_projection(void) { return 0; }
int pgxp_culling(void) { return 0; }

int pgxp_geom_enabled(void) { return 0; }
int pgxp_geom_grid_allocated(void) { return 0; }
int pgxp_geom_suspended(void) { return 0; }
uint32_t pgxp_geom_generation(void) { return g_pgxp.geom_generation; }
void pgxp_geom_invalidate(void) {
    pgxp_bump_generation();
    if (++g_pgxp.geom_generation == 0) g_pgxp.geom_generation = 1;
    psx_gte_nclip_clear_records();
}
void pgxp_geom_record(uint32_t, int32_t, int32_t) {}
int pgxp_view_grid_active(void) { return 0; }
void pgxp_view_grid_record(uint32_t, uint32_t, const int16_t*, const int16_t*, const int32_t*,
                           uint32_t) {}

// CPU-side hooks of the interpreter and translated code: nothing to track
// while tracking is off.
void pgxp_alu_hook(PsxCpuContext*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void pgxp_load_hook(PsxCpuContext*, uint32_t, uint32_t, uint32_t) {}
void pgxp_store_hook(PsxCpuContext*, uint32_t, uint32_t, uint32_t) {}
void pgxp_muldiv_hook(PsxCpuContext*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void pgxp_cop2_hook(PsxCpuContext*, uint32_t, uint32_t, uint32_t) {}
void pgxp_swc2_hook(uint32_t, uint32_t) {}
}
