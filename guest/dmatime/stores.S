# RAM stores for the store timing: n of them (4..9) into a buffer, one
# after the other or each after two other instructions.
        .set    noreorder
        .text
        .globl  dt_stores_b2b
        .ent    dt_stores_b2b
dt_stores_b2b:
        la      $t0, store_buf
        li      $t1, 9
        subu    $t1, $t1, $a0
        sll     $t1, $t1, 2
        la      $t2, 1f
        addu    $t2, $t2, $t1
        jr      $t2
        nop
1:      sw      $zero, 0($t0)
        sw      $zero, 4($t0)
        sw      $zero, 8($t0)
        sw      $zero, 12($t0)
        sw      $zero, 16($t0)
        sw      $zero, 20($t0)
        sw      $zero, 24($t0)
        sw      $zero, 28($t0)
        sw      $zero, 32($t0)
        jr      $ra
        nop
        .end    dt_stores_b2b

        .globl  dt_stores_apart
        .ent    dt_stores_apart
dt_stores_apart:
        la      $t0, store_buf
        li      $t1, 9
        subu    $t1, $t1, $a0
        sll     $t1, $t1, 4
        la      $t2, 1f
        addu    $t2, $t2, $t1
        jr      $t2
        nop
1:      sw      $zero, 0($t0)
        addiu   $t3, $t3, 1
        addiu   $t4, $t4, 1
        addiu   $t5, $t5, 1
        sw      $zero, 4($t0)
        addiu   $t3, $t3, 1
        addiu   $t4, $t4, 1
        addiu   $t5, $t5, 1
        sw      $zero, 8($t0)
        addiu   $t3, $t3, 1
        addiu   $t4, $t4, 1
        addiu   $t5, $t5, 1
        sw      $zero, 12($t0)
        addiu   $t3, $t3, 1
        addiu   $t4, $t4, 1
        addiu   $t5, $t5, 1
        sw      $zero, 16($t0)
        addiu   $t3, $t3, 1
        addiu   $t4, $t4, 1
        addiu   $t5, $t5, 1
        sw      $zero, 20($t0)
        addiu   $t3, $t3, 1
        addiu   $t4, $t4, 1
        addiu   $t5, $t5, 1
        sw      $zero, 24($t0)
        addiu   $t3, $t3, 1
        addiu   $t4, $t4, 1
        addiu   $t5, $t5, 1
        sw      $zero, 28($t0)
        addiu   $t3, $t3, 1
        addiu   $t4, $t4, 1
        addiu   $t5, $t5, 1
        sw      $zero, 32($t0)
        addiu   $t3, $t3, 1
        addiu   $t4, $t4, 1
        addiu   $t5, $t5, 1
        jr      $ra
        nop
        .end    dt_stores_apart

# dt_time (fn, args): the counter read, the call with args[0..3] in a0-a3,
# the counter read, as the second of two runs (the first brings the code
# into the instruction cache); nothing but the call between the reads.
        .globl  dt_time
        .ent    dt_time
dt_time:
        addiu   $sp, $sp, -32
        sw      $ra, 28($sp)
        sw      $s0, 24($sp)
        sw      $s1, 20($sp)
        sw      $s2, 16($sp)
        sw      $s3, 12($sp)
        move    $s0, $a0
        move    $s1, $a1
        li      $s3, 2
        lui     $s2, 0x1F80
1:      lw      $t0, 0($s1)
        lw      $t1, 4($s1)
        lw      $t2, 8($s1)
        lw      $t3, 12($s1)
        lhu     $t8, 0x1100($s2)
        move    $t9, $s0
        move    $a0, $t0
        move    $a1, $t1
        move    $a2, $t2
        move    $a3, $t3
        jalr    $t9
        nop
        lhu     $t9, 0x1100($s2)
        addiu   $s3, $s3, -1
        bnez    $s3, 1b
        nop
        subu    $v0, $t9, $t8
        andi    $v0, $v0, 0xFFFF
        lw      $ra, 28($sp)
        lw      $s0, 24($sp)
        lw      $s1, 20($sp)
        lw      $s2, 16($sp)
        lw      $s3, 12($sp)
        jr      $ra
        addiu   $sp, $sp, 32
        .end    dt_time

        .bss
        .align  2
store_buf:
        .space  64
