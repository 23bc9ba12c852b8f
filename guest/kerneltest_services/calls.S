# Kernel call stubs (tw_kcall.h).
#include "tw_kcall.h"
        .set    noreorder
        .text


        KCALL   k_strtol, 0xA0, 0x0D
        KCALL   k_atoi, 0xA0, 0x10
        KCALL   k_setjmp, 0xA0, 0x13
        KCALL   k_longjmp, 0xA0, 0x14
        KCALL   k_strcat, 0xA0, 0x15
        KCALL   k_strcmp, 0xA0, 0x17
        KCALL   k_strncmp, 0xA0, 0x18
        KCALL   k_strcpy, 0xA0, 0x19
        KCALL   k_strncpy, 0xA0, 0x1A
        KCALL   k_strlen, 0xA0, 0x1B
        KCALL   k_strchr, 0xA0, 0x1E
        KCALL   k_strrchr, 0xA0, 0x1F
        KCALL   k_strspn, 0xA0, 0x21
        KCALL   k_strcspn, 0xA0, 0x22
        KCALL   k_strtok, 0xA0, 0x23
        KCALL   k_strstr, 0xA0, 0x24
        KCALL   k_toupper, 0xA0, 0x25
        KCALL   k_memcpy, 0xA0, 0x2A
        KCALL   k_memset, 0xA0, 0x2B
        KCALL   k_memmove, 0xA0, 0x2C
        KCALL   k_memcmp, 0xA0, 0x2D
        KCALL   k_memchr, 0xA0, 0x2E
        KCALL   k_malloc, 0xA0, 0x33
        KCALL   k_free, 0xA0, 0x34
        KCALL   k_calloc, 0xA0, 0x37
        KCALL   k_realloc, 0xA0, 0x38
        KCALL   k_init_heap, 0xA0, 0x39
        KCALL   k_printf, 0xA0, 0x3F
        KCALL   SendGP1Command, 0xA0, 0x48
        KCALL   GPU_cw, 0xA0, 0x49
        KCALL   GetGPUStatus, 0xA0, 0x4D

        KCALL   todigit, 0xA0, 0x0A
        KCALL   atob, 0xA0, 0x12
        KCALL   k_qsort, 0xA0, 0x31
        KCALL   k_lsearch, 0xA0, 0x35
        KCALL   k_bsearch, 0xA0, 0x36
        KCALL   SetConf, 0xA0, 0x9C
        KCALL   GetConf, 0xA0, 0x9D
        KCALL   GetSystemInfo, 0xA0, 0xB4
        KCALL   FlushCache, 0xA0, 0x44

        KCALL   alloc_kernel_memory, 0xB0, 0x00
        KCALL   free_kernel_memory, 0xB0, 0x01
        KCALL   InitRCnt, 0xB0, 0x02
        KCALL   GetRCnt, 0xB0, 0x03
        KCALL   EnableRCntIrq, 0xB0, 0x04
        KCALL   DisableRCntIrq, 0xB0, 0x05
        KCALL   RestartRCnt, 0xB0, 0x06
        KCALL   DeliverEvent, 0xB0, 0x07
        KCALL   OpenEvent, 0xB0, 0x08
        KCALL   CloseEvent, 0xB0, 0x09
        KCALL   WaitEvent, 0xB0, 0x0A
        KCALL   TestEvent, 0xB0, 0x0B
        KCALL   EnableEvent, 0xB0, 0x0C
        KCALL   DisableEvent, 0xB0, 0x0D
        KCALL   OpenTh, 0xB0, 0x0E
        KCALL   CloseTh, 0xB0, 0x0F
        KCALL   ChangeTh, 0xB0, 0x10
        KCALL   InitPAD, 0xB0, 0x12
        KCALL   StartPAD, 0xB0, 0x13
        KCALL   StopPAD, 0xB0, 0x14
        KCALL   PAD_init2, 0xB0, 0x15
        KCALL   PAD_dr, 0xB0, 0x16
        KCALL   ChangeClearPAD, 0xB0, 0x5B
        KCALL   ReturnFromException, 0xB0, 0x17
        KCALL   ResetEntryInt, 0xB0, 0x18
        KCALL   HookEntryInt, 0xB0, 0x19

        KCALL   SysEnqIntRP, 0xC0, 0x02
        KCALL   SysDeqIntRP, 0xC0, 0x03
        KCALL   get_free_EvCB_slot, 0xC0, 0x04
        KCALL   get_free_TCB_slot, 0xC0, 0x05
        KCALL   ChangeClearRCnt, 0xC0, 0x0A

        SYS_CALL_STUB
