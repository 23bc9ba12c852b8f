# Kernel call stubs (tw_kcall.h).
#include "tw_kcall.h"
        .set    noreorder
        .text

        KCALL   OpenTh, 0xB0, 0x0E
        KCALL   ChangeTh, 0xB0, 0x10
        KCALL   SysEnqIntRP, 0xC0, 0x02

        SYS_CALL_STUB
