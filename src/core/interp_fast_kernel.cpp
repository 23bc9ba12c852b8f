// The fast path for runs that may meet kernel code (see interp_fast.h).
#include "core/interp_fast.h"

namespace psx_interp_detail {

template FastExit run_fast<true>(PsxCpuContext* ctx, uint32_t* pc_io, uint32_t stop_pc, uint32_t max,
                                 uint32_t* executed_io, uint32_t* published_io);

}  // namespace psx_interp_detail
