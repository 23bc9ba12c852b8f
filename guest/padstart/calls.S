# Kernel call stubs (tw_kcall.h).
#include "tw_kcall.h"
        .set    noreorder
        .text

        KCALL   PAD_init2, 0xB0, 0x15
        KCALL   PAD_dr, 0xB0, 0x16
