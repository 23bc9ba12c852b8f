/* tw_kcall.h - kernel call stubs for assembler sources (.S files).
 *
 *     #include "tw_kcall.h"
 *             KCALL   open, 0xA0, 0x00
 *             SYS_CALL_STUB
 *
 * KCALL defines a function `name` that jumps to the kernel's call vector
 * (0xA0, 0xB0 or 0xC0) with the function number in t1; the stack and the
 * argument registers stay as the C caller set them, so variadic calls
 * (printf) see their arguments in place. SYS_CALL_STUB defines
 * sys_call(fn): SYSCALL with a0 = fn. */
#ifndef TW_KCALL_H
#define TW_KCALL_H

        .macro  KCALL name, vector, fn
        .globl  \name
        .ent    \name
\name:
        li      $t2, \vector
        jr      $t2
        li      $t1, \fn
        .end    \name
        .endm

        .macro  SYS_CALL_STUB
        .globl  sys_call
        .ent    sys_call
sys_call:
        syscall
        jr      $ra
        nop
        .end    sys_call
        .endm

#endif
