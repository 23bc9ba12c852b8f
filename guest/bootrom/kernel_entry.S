# Kernel entry points of the boot ROM: the A0h/B0h/C0h call dispatchers, the
# exception handler the vector at 0x80000080 jumps to, and the jump into a
# loaded program. Everything here runs from ROM; its data lives in RAM.
        .set    noreorder
        .set    noat
        .text

# A(nnh): t1 = function number; the table at 0x80000200 (0xC0 entries).
        .globl  kernel_a0_dispatch
        .ent    kernel_a0_dispatch
kernel_a0_dispatch:
        sltiu   $t2, $t1, 0xC0
        beqz    $t2, 1f
        sll     $t2, $t1, 2
        lui     $t0, 0x8000
        addu    $t0, $t0, $t2
        lw      $t0, 0x200($t0)
        nop
        beqz    $t0, 1f
        nop
        jr      $t0
        nop
1:      move    $a1, $t1
        j       kernel_unimplemented
        li      $a0, 0xA0
        .end    kernel_a0_dispatch

# B(nnh): table kernel_b0_table (0x60 entries).
        .globl  kernel_b0_dispatch
        .ent    kernel_b0_dispatch
kernel_b0_dispatch:
        sltiu   $t2, $t1, 0x60
        beqz    $t2, 1f
        sll     $t2, $t1, 2
        la      $t0, kernel_b0_table
        addu    $t0, $t0, $t2
        lw      $t0, 0($t0)
        nop
        beqz    $t0, 1f
        nop
        jr      $t0
        nop
1:      move    $a1, $t1
        j       kernel_unimplemented
        li      $a0, 0xB0
        .end    kernel_b0_dispatch

# C(nnh): table kernel_c0_table (0x20 entries).
        .globl  kernel_c0_dispatch
        .ent    kernel_c0_dispatch
kernel_c0_dispatch:
        sltiu   $t2, $t1, 0x20
        beqz    $t2, 1f
        sll     $t2, $t1, 2
        la      $t0, kernel_c0_table
        addu    $t0, $t0, $t2
        lw      $t0, 0($t0)
        nop
        beqz    $t0, 1f
        nop
        jr      $t0
        nop
1:      move    $a1, $t1
        j       kernel_unimplemented
        li      $a0, 0xC0
        .end    kernel_c0_dispatch

# Exceptions. The current thread's registers go to its TCB (the cell whose
# address is the word at 0x108 holds the TCB address): r1..r31 at 08h + 4*n,
# EPC at 88h, HI at 8Ch, LO at 90h, SR at 94h, Cause at 98h. The C handler
# runs on the kernel's own stack; the registers come back from the TCB (the
# handler may change them: syscall results, EPC), then RFE.
        .globl  kernel_exception_entry
        .ent    kernel_exception_entry
kernel_exception_entry:
        lw      $k0, 0x108($zero)
        nop
        lw      $k0, 0($k0)
        nop
        sw      $at, 0x0C($k0)
        sw      $v0, 0x10($k0)
        sw      $v1, 0x14($k0)
        sw      $a0, 0x18($k0)
        sw      $a1, 0x1C($k0)
        sw      $a2, 0x20($k0)
        sw      $a3, 0x24($k0)
        sw      $t0, 0x28($k0)
        sw      $t1, 0x2C($k0)
        sw      $t2, 0x30($k0)
        sw      $t3, 0x34($k0)
        sw      $t4, 0x38($k0)
        sw      $t5, 0x3C($k0)
        sw      $t6, 0x40($k0)
        sw      $t7, 0x44($k0)
        sw      $s0, 0x48($k0)
        sw      $s1, 0x4C($k0)
        sw      $s2, 0x50($k0)
        sw      $s3, 0x54($k0)
        sw      $s4, 0x58($k0)
        sw      $s5, 0x5C($k0)
        sw      $s6, 0x60($k0)
        sw      $s7, 0x64($k0)
        sw      $t8, 0x68($k0)
        sw      $t9, 0x6C($k0)
        sw      $k1, 0x74($k0)
        sw      $gp, 0x78($k0)
        sw      $sp, 0x7C($k0)
        sw      $fp, 0x80($k0)
        sw      $ra, 0x84($k0)
        mfc0    $t0, $14
        mfhi    $t1
        mflo    $t2
        mfc0    $t3, $12
        mfc0    $t4, $13
        sw      $t0, 0x88($k0)
        sw      $t1, 0x8C($k0)
        sw      $t2, 0x90($k0)
        sw      $t3, 0x94($k0)
        sw      $t4, 0x98($k0)
        la      $gp, _gp
        la      $sp, kernel_exception_stack + 4080   # 4 KiB stack, top
        jal     kernel_exception
        move    $a0, $k0
        .globl  kernel_return_from_exception
kernel_return_from_exception:
        lw      $k0, 0x108($zero)
        nop
        lw      $k0, 0($k0)
        nop
        lw      $t1, 0x8C($k0)
        lw      $t2, 0x90($k0)
        lw      $t3, 0x94($k0)
        mthi    $t1
        mtlo    $t2
        mtc0    $t3, $12
        lw      $at, 0x0C($k0)
        lw      $v0, 0x10($k0)
        lw      $v1, 0x14($k0)
        lw      $a0, 0x18($k0)
        lw      $a1, 0x1C($k0)
        lw      $a2, 0x20($k0)
        lw      $a3, 0x24($k0)
        lw      $t0, 0x28($k0)
        lw      $t1, 0x2C($k0)
        lw      $t2, 0x30($k0)
        lw      $t3, 0x34($k0)
        lw      $t4, 0x38($k0)
        lw      $t5, 0x3C($k0)
        lw      $t6, 0x40($k0)
        lw      $t7, 0x44($k0)
        lw      $s0, 0x48($k0)
        lw      $s1, 0x4C($k0)
        lw      $s2, 0x50($k0)
        lw      $s3, 0x54($k0)
        lw      $s4, 0x58($k0)
        lw      $s5, 0x5C($k0)
        lw      $s6, 0x60($k0)
        lw      $s7, 0x64($k0)
        lw      $t8, 0x68($k0)
        lw      $t9, 0x6C($k0)
        lw      $k1, 0x74($k0)
        lw      $gp, 0x78($k0)
        lw      $sp, 0x7C($k0)
        lw      $fp, 0x80($k0)
        lw      $ra, 0x84($k0)
        lw      $k0, 0x88($k0)
        nop
        jr      $k0
        rfe
        .end    kernel_exception_entry

# boot_exec(pc, gp, sp): enters a loaded program with a0 = a1 = 0,
# interrupts on (SR bits 0 and 10: IEc and the hardware interrupt line, as
# the console's kernel leaves them after ExitCriticalSection) and the GTE
# usable (bit 30); a return from it lands in boot_program_returned.
        .globl  boot_exec
        .ent    boot_exec
boot_exec:
        li      $t1, 0x40000401
        mtc0    $t1, $12
        move    $t0, $a0
        move    $gp, $a1
        move    $sp, $a2
        move    $fp, $a2
        la      $ra, boot_program_returned
        li      $a0, 0
        li      $a1, 0
        jr      $t0
        nop
        .end    boot_exec

# kernel_switch_thread(tcb): ChangeThread through SYSCALL 3 (a1 = the new
# TCB). The old thread resumes here with v0 = 1 when a thread switches back.
        .globl  kernel_switch_thread
        .ent    kernel_switch_thread
kernel_switch_thread:
        move    $a1, $a0
        li      $a0, 3
        li      $v0, 1
        syscall
        jr      $ra
        nop
        .end    kernel_switch_thread

# setjmp(buf) A(13h): ra, sp, fp, s0..s7, gp at 00h..2Ch; answers 0.
        .globl  k_setjmp
        .ent    k_setjmp
k_setjmp:
        sw      $ra, 0x00($a0)
        sw      $sp, 0x04($a0)
        sw      $fp, 0x08($a0)
        sw      $s0, 0x0C($a0)
        sw      $s1, 0x10($a0)
        sw      $s2, 0x14($a0)
        sw      $s3, 0x18($a0)
        sw      $s4, 0x1C($a0)
        sw      $s5, 0x20($a0)
        sw      $s6, 0x24($a0)
        sw      $s7, 0x28($a0)
        sw      $gp, 0x2C($a0)
        jr      $ra
        move    $v0, $zero
        .end    k_setjmp

# longjmp(buf, value) A(14h): back to the setjmp of buf, which answers value.
# The HookEntryInt hook is entered the same way with value 1.
        .globl  k_longjmp
        .ent    k_longjmp
k_longjmp:
        lw      $ra, 0x00($a0)
        lw      $sp, 0x04($a0)
        lw      $fp, 0x08($a0)
        lw      $s0, 0x0C($a0)
        lw      $s1, 0x10($a0)
        lw      $s2, 0x14($a0)
        lw      $s3, 0x18($a0)
        lw      $s4, 0x1C($a0)
        lw      $s5, 0x20($a0)
        lw      $s6, 0x24($a0)
        lw      $s7, 0x28($a0)
        lw      $gp, 0x2C($a0)
        jr      $ra
        move    $v0, $a1
        .end    k_longjmp

# exec_enter(header, a0, a1): Exec's jump into a loaded program. The
# caller's ra, sp, fp, gp and s0 go to header words 0Ah..0Eh; sp = fp =
# stack base + size unless the base is 0; gp from the header; the program
# runs with a0, a1. When it returns the caller's registers come back from
# the header and Exec answers 1.
        .globl  exec_enter
        .ent    exec_enter
exec_enter:
        sw      $ra, 0x28($a0)
        sw      $sp, 0x2C($a0)
        sw      $fp, 0x30($a0)
        sw      $gp, 0x34($a0)
        sw      $s0, 0x38($a0)
        move    $s0, $a0
        lw      $t0, 0x20($a0)          # stack base
        lw      $t1, 0x24($a0)          # stack size
        beqz    $t0, 1f
        addu    $t0, $t0, $t1
        move    $sp, $t0
        move    $fp, $t0
1:      lw      $gp, 0x04($s0)
        lw      $t2, 0x00($s0)
        move    $a0, $a1
        jalr    $t2
        move    $a1, $a2
        lw      $ra, 0x28($s0)
        lw      $sp, 0x2C($s0)
        lw      $fp, 0x30($s0)
        lw      $gp, 0x34($s0)
        lw      $s0, 0x38($s0)
        jr      $ra
        li      $v0, 1
        .end    exec_enter

# kernel_flush_cache() A(44h): invalidates the instruction cache. With
# interrupts off, the cache isolated (SR bit 16) and the cache control
# register in tag-test mode, a store to each 16-byte line clears its valid
# bits; then everything is put back. Runs from the uncached ROM and touches
# no memory while the cache is isolated.
        .globl  kernel_flush_cache
        .ent    kernel_flush_cache
kernel_flush_cache:
        mfc0    $t0, $12
        li      $t1, 0xFFFE0130
        lw      $t2, 0($t1)             # cache control
        li      $t3, ~1
        and     $t3, $t0, $t3
        mtc0    $t3, $12                # interrupts off
        nop
        li      $t4, 0x804              # tag test, instruction cache on
        sw      $t4, 0($t1)
        lui     $t4, 0x0001
        or      $t3, $t3, $t4
        mtc0    $t3, $12                # isolate the cache
        nop
        move    $t5, $zero
        li      $t6, 0x1000
2:      sw      $zero, 0($t5)
        addiu   $t5, $t5, 16
        bne     $t5, $t6, 2b
        nop
        mtc0    $t0, $12                # cache back, interrupts as they were
        nop
        sw      $t2, 0($t1)
        jr      $ra
        move    $v0, $zero
        .end    kernel_flush_cache
