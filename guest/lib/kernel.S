# Console kernel calls: jump to 0xA0/0xB0 with the function number in t1.
# The kernel returns to ra, so these are tail jumps from the caller's view.
        .set    noreorder
        .text

        .globl  tty_putc
        .ent    tty_putc
tty_putc:
        li      $t2, 0xA0
        jr      $t2
        li      $t1, 0x3C
        .end    tty_putc

        .globl  tty_putc_b0
        .ent    tty_putc_b0
tty_putc_b0:
        li      $t2, 0xB0
        jr      $t2
        li      $t1, 0x3D
        .end    tty_putc_b0
