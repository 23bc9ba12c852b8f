# The code overlay: loaded from the disc to 0x80100000 (or 0x80010000) by the main program
# and called once a frame.
#
#   uint32_t ovl_main(uint32_t *table, uint32_t frame, uint32_t count)
#
# walks count 8-byte records of the table: each word goes through mix (a
# call) with the record's byte 5 and the frame, the result is stored back as
# the word and, halved, as the halfword at 6; the results are summed into
# the return value. mix squares two values with the GTE (SQR) for every
# eighth record (the others mix them on the CPU) and folds them in with
# shifts, logic and a branch.
        .set    noreorder
        .set    noat
        .section .entry, "ax"
        .globl  _start
_start:
        addiu   $sp, $sp, -24
        sw      $ra, 20($sp)
        sw      $s0, 16($sp)
        sw      $s1, 12($sp)
        sw      $s2, 8($sp)
        sw      $s3, 4($sp)
        move    $s0, $a0
        move    $s1, $a2
        move    $s3, $a1
        beqz    $s1, done
        move    $s2, $zero
loop:
        lw      $a0, 0($s0)
        lbu     $t4, 5($s0)
        move    $a1, $s3
        andi    $a2, $s1, 7
#ifdef OVL_CALL_VIA_REG
        lui     $t9, %hi(mix)
        addiu   $t9, $t9, %lo(mix)
        jalr    $t9
#else
        jal     mix
#endif
        addu    $a1, $a1, $t4
        sw      $v0, 0($s0)
        srl     $t5, $v0, 1
        sh      $t5, 6($s0)
        addu    $s2, $s2, $v0
        addiu   $s1, $s1, -1
        bnez    $s1, loop
        addiu   $s0, $s0, 8
done:
        move    $v0, $s2
        lw      $s3, 4($sp)
        lw      $s2, 8($sp)
        lw      $s1, 12($sp)
        lw      $s0, 16($sp)
        lw      $ra, 20($sp)
        jr      $ra
        addiu   $sp, $sp, 24

# v0 = mix(a0, a1, a2): a2 zero takes the GTE path
mix:
        andi    $t0, $a0, 0x7FFF
        andi    $t1, $a1, 0x0FFF
        bnez    $a2, 2f
        move    $t2, $t0
        mtc2    $t0, $9
        mtc2    $t1, $10
        mtc2    $zero, $11
        nop
        .word   0x4AA00428              # cop2 SQR, sf = 1
        mfc2    $t2, $25
        b       3f
        mfc2    $t3, $26
2:
        xor     $t3, $t0, $t1
        mul     $t3, $t3, $t2
3:
        sll     $v0, $a0, 3
        xor     $v0, $v0, $t2
        addu    $v0, $v0, $t3
        srl     $t7, $v0, 11
        xor     $v0, $v0, $t7
        sll     $t7, $v0, 7
        addu    $v0, $v0, $t7
        srl     $t7, $v0, 5
        xor     $v0, $v0, $t7
        sltu    $t8, $v0, $t0
        addu    $v0, $v0, $t8
        nor     $t7, $v0, $t1
        or      $v0, $v0, $t7
        bgez    $v0, 1f
        sra     $t6, $v0, 7
        subu    $v0, $zero, $v0
1:
        xor     $v0, $v0, $t6
        jr      $ra
        addiu   $v0, $v0, 1
