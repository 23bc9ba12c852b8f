# Assembly parts of the CPU test: the exception handler the program installs
# behind the vector at 0x80000080, and calls whose link values are checked.
        .set    noreorder
        .set    noat
        .text

# Exception handler. Records Cause, EPC, BadVaddr and the SR it runs with in
# exc_record[0..3], counts in exc_record[4], and resumes after the faulting
# instruction (after the branch and its slot when Cause.BD is set). Only k0
# and k1 are touched.
        .globl  exc_handler
        .ent    exc_handler
exc_handler:
        lui     $k1, %hi(exc_record)
        addiu   $k1, $k1, %lo(exc_record)
        mfc0    $k0, $13
        nop
        sw      $k0, 0($k1)
        mfc0    $k0, $14
        nop
        sw      $k0, 4($k1)
        mfc0    $k0, $8
        nop
        sw      $k0, 8($k1)
        mfc0    $k0, $12
        nop
        sw      $k0, 12($k1)
        lw      $k0, 16($k1)
        nop
        addiu   $k0, $k0, 1
        sw      $k0, 16($k1)
        mfc0    $k1, $13
        mfc0    $k0, $14
        nop
        bgez    $k1, 1f
        addiu   $k0, $k0, 4
        addiu   $k0, $k0, 4
1:      jr      $k0
        rfe
        .end    exc_handler

# uint32_t jal_link(uint32_t *expected): the ra a JAL leaves in its callee;
# *expected = the address after the JAL's delay slot.
        .globl  jal_link
        .ent    jal_link
jal_link:
        move    $t0, $ra
        la      $t1, 1f
        sw      $t1, 0($a0)
        jal     jal_leaf
        nop
1:      jr      $t0
        nop
        .end    jal_link

jal_leaf:
        jr      $ra
        move    $v0, $ra

# uint32_t jalr_link(uint32_t *expected): the same through JALR into t2.
        .globl  jalr_link
        .ent    jalr_link
jalr_link:
        la      $t1, 1f
        sw      $t1, 0($a0)
        la      $t3, jalr_leaf
        jalr    $t2, $t3
        nop
1:      jr      $ra
        move    $v0, $t2
        .end    jalr_link

jalr_leaf:
        jr      $t2
        nop

# uint32_t bltzal_link(int32_t value, uint32_t *expected): r31 after a
# BLTZAL on value (taken or not); *expected = the address after the slot.
        .globl  bltzal_link
        .ent    bltzal_link
bltzal_link:
        move    $t0, $ra
        la      $t1, 1f
        sw      $t1, 0($a1)
        bltzal  $a0, 1f
        nop
1:      move    $v0, $ra
        jr      $t0
        nop
        .end    bltzal_link

# uint32_t bgezal_link(int32_t value, uint32_t *expected): as above, BGEZAL.
        .globl  bgezal_link
        .ent    bgezal_link
bgezal_link:
        move    $t0, $ra
        la      $t1, 1f
        sw      $t1, 0($a1)
        bgezal  $a0, 1f
        nop
1:      move    $v0, $ra
        jr      $t0
        nop
        .end    bgezal_link

# uint32_t j_slot(void): J skips the word after its slot but runs the slot.
        .globl  j_slot
        .ent    j_slot
j_slot:
        move    $v0, $zero
        j       1f
        addiu   $v0, $v0, 1
        addiu   $v0, $v0, 2
1:      jr      $ra
        addiu   $v0, $v0, 4
        .end    j_slot

# uint32_t syscall_a0(uint32_t fn): SYSCALL with a0 = fn; returns v0.
        .globl  syscall_a0
        .ent    syscall_a0
syscall_a0:
        move    $v0, $zero
        syscall
        nop
        jr      $ra
        nop
        .end    syscall_a0
