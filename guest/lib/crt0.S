# Program entry for PS-X EXE guest programs. The loader jumps here with sp
# from the EXE header (or the caller's stack) and a0/a1 as arguments.
        .set    noreorder
        .section .entry, "ax", @progbits
        .globl  _start
        .ent    _start
_start:
        la      $gp, _gp
        bnez    $sp, 1f
        nop
        li      $sp, 0x801FFFF0
1:      addiu   $sp, $sp, -32          # argument save area for main
        la      $t0, __bss_start
        la      $t1, __bss_end
2:      beq     $t0, $t1, 3f
        nop
        sw      $zero, 0($t0)
        b       2b
        addiu   $t0, $t0, 4
3:      jal     main
        nop
        jal     guest_exit
        move    $a0, $v0
4:      b       4b
        nop
        .end    _start
