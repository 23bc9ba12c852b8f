# Kernel call stubs of the file programs (tw_kcall.h).
#include "tw_kcall.h"
        .set    noreorder
        .text


        KCALL   open, 0xA0, 0x00
        KCALL   lseek, 0xA0, 0x01
        KCALL   read, 0xA0, 0x02
        KCALL   write, 0xA0, 0x03
        KCALL   close, 0xA0, 0x04
        KCALL   isatty, 0xA0, 0x07
        KCALL   getc, 0xA0, 0x08
        KCALL   putc, 0xA0, 0x09
        KCALL   k_getchar, 0xA0, 0x3B
        KCALL   LoadTest, 0xA0, 0x41
        KCALL   Load, 0xA0, 0x42
        KCALL   Exec, 0xA0, 0x43
        KCALL   FlushCache, 0xA0, 0x44
        KCALL   LoadExec, 0xA0, 0x51
        KCALL   _bu_init, 0xA0, 0x55
        KCALL   SetConf, 0xA0, 0x9C
        KCALL   GetConf, 0xA0, 0x9D
        KCALL   CdAsyncSeekL, 0xA0, 0x78
        KCALL   CdAsyncReadSector, 0xA0, 0x7E
        KCALL   CdGetLbn, 0xA0, 0xA4
        KCALL   CdReadSector, 0xA0, 0xA5
        KCALL   CdGetStatus, 0xA0, 0xA6
        KCALL   _card_info, 0xA0, 0xAB
        KCALL   _card_load, 0xA0, 0xAC
        KCALL   GetSystemInfo, 0xA0, 0xB4

        KCALL   OpenEvent, 0xB0, 0x08
        KCALL   CloseEvent, 0xB0, 0x09
        KCALL   WaitEvent, 0xB0, 0x0A
        KCALL   TestEvent, 0xB0, 0x0B
        KCALL   EnableEvent, 0xB0, 0x0C
        KCALL   cd, 0xB0, 0x40
        KCALL   format, 0xB0, 0x41
        KCALL   firstfile, 0xB0, 0x42
        KCALL   nextfile, 0xB0, 0x43
        KCALL   rename, 0xB0, 0x44
        KCALL   erase, 0xB0, 0x45
        KCALL   undelete, 0xB0, 0x46
        KCALL   InitCARD, 0xB0, 0x4A
        KCALL   StartCARD, 0xB0, 0x4B
        KCALL   StopCARD, 0xB0, 0x4C
        KCALL   _card_write, 0xB0, 0x4E
        KCALL   _card_read, 0xB0, 0x4F
        KCALL   _new_card, 0xB0, 0x50
        KCALL   _get_errno, 0xB0, 0x54
        KCALL   _get_error, 0xB0, 0x55
        KCALL   _card_status, 0xB0, 0x5C
        KCALL   _card_wait, 0xB0, 0x5D

        SYS_CALL_STUB
