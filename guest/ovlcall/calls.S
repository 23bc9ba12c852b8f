# Kernel calls of the overlay program (tw_kcall.h).
#include "tw_kcall.h"
        .set    noreorder
        .text
        KCALL   FlushCache, 0xA0, 0x44
