/*
 * Starts the GL link table with functions that do nothing or return 0, so each slot can be called
 * before gl_init; get_ops_table returns null, so callers must test its result.
 */
#include "gpu/gpu_gl_links.h"

namespace {
const RendererOps* no_table(void) { return nullptr; }
int no_flag(void) { return 0; }
void no_oversize(int32_t) {}
void no_polygon(const double*, const double*, const double*, uint32_t, uint32_t, uint32_t, int32_t, int32_t,
                int32_t) {}
void no_triangle(const PgxpViewRecord*, const PgxpViewRecord*, const PgxpViewRecord*, const int32_t*, const int32_t*) {}
int no_bank(uint32_t) { return 0; }
}  // namespace

PsxGpuGlLinks psx_gpu_gl_links = {no_table, no_flag,     no_oversize, no_flag, no_flag,
                                  no_polygon, no_flag, no_triangle, no_bank};
