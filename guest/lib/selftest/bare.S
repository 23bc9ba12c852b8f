# A program without the runtime: its own _start in section .entry, one line
# through the kernel TTY, then "guest done" and a spin, all in assembly.
        .set    noreorder
        .section .entry, "ax", @progbits
        .globl  _start
_start:
        la      $s0, message
1:      lbu     $a0, 0($s0)
        nop
        beqz    $a0, 2f
        nop
        li      $t2, 0xA0
        jalr    $t2
        li      $t1, 0x3C
        b       1b
        addiu   $s0, $s0, 1
2:      b       2b
        nop

        .section .rodata
message:
        .asciz  "bare start\nguest done\n"
