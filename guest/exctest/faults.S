# One faulting instruction each, followed by the return: the handler moves
# EPC past the fault.
        .set    noreorder
        .set    noat
        .text

        .globl  fault_reserved
        .ent    fault_reserved
fault_reserved:
        .word   0x42000001              # COP0 operation 01h: none on this CPU
        jr      $ra
        nop
        .end    fault_reserved

        .globl  fault_cop1
        .ent    fault_cop1
fault_cop1:
        .word   0x44080000              # mfc1 t0, $0: there is no COP1
        jr      $ra
        nop
        .end    fault_cop1

        .globl  fault_joy_ctrl_word
        .ent    fault_joy_ctrl_word
fault_joy_ctrl_word:
        lui     $t0, 0x1F80
        sw      $zero, 0x104A($t0)      # 32-bit store to JOY_CTRL (1F80104Ah)
        jr      $ra
        nop
        .end    fault_joy_ctrl_word

# Coprocessor instructions under SR's coprocessor enable bits: each function
# sets (on = 1) or clears CUn (the upper half of its SR bit: cu), runs the
# instruction at offset 24, and puts SR back.
        .macro  cop_case name, cu, on, insn
        .globl  \name
        .ent    \name
\name:
        mfc0    $t1, $12
        lui     $t2, \cu
        or      $t0, $t1, $t2
        .if     \on
        nop
        .else
        xor     $t0, $t0, $t2
        .endif
        mtc0    $t0, $12
        nop
        .word   \insn
        nop
        mtc0    $t1, $12
        jr      $ra
        nop
        .end    \name
        .endm

        cop_case cop2_off_mfc2, 0x4000, 0, 0x48080000  # mfc2 t0, $0
        cop_case cop2_off_swc2, 0x4000, 0, 0xEBA0FFF8  # swc2 $0, -8(sp)
        cop_case cop1_on_mfc1, 0x2000, 1, 0x44080000   # mfc1 t0, $0
        cop_case cop3_on_mfc3, 0x8000, 1, 0x4C080000   # mfc3 t0, $0
        cop_case cop3_on_swc3, 0x8000, 1, 0xEFA0FFF8   # swc3 $0, -8(sp)
        cop_case cop0_on_swc0, 0x1000, 1, 0xE3A0FFF8   # swc0 $0, -8(sp)
        cop_case cop0_command_0, 0x1000, 1, 0x43E00000 # COP0 command 00h

# Data accesses of memory that maps nothing: a bus error (DBE) at the load
# or store, at offset 8 of each function (after the address is built); the
# register a faulting load names keeps its value (v0 returns it).
        .macro  dbe_case name, hi, lo, insn
        .globl  \name
        .ent    \name
\name:
        lui     $t1, \hi
        ori     $t1, $t1, \lo
        \insn
        jr      $ra
        nop
        .end    \name
        .endm

        dbe_case dbe_lw_past_ram, 0x8090, 0x0000, "lw $v0, 0($t1)"
        dbe_case dbe_sh_kuseg_gap, 0x1000, 0x0000, "sh $zero, 0($t1)"
        dbe_case dbe_lb_scratch_kseg1, 0xBF80, 0x0000, "lb $v0, 0($t1)"
        dbe_case dbe_lw_past_exp1, 0x1F08, 0x0000, "lw $v0, 0($t1)"
        dbe_case dbe_lbu_past_exp3, 0x1FA0, 0x0001, "lbu $v0, 0($t1)"
        dbe_case dbe_sw_kseg2, 0xC000, 0x0000, "sw $zero, 0($t1)"
        dbe_case dbe_lwl_past_bios, 0xBFC8, 0x0000, "lwl $v0, 3($t1)"
        dbe_case dbe_swr_io_gap, 0x1F80, 0x0800, "swr $zero, 1($t1)"
        dbe_case dbe_lw_exp3, 0x1FA0, 0x0000, "lw $v0, 0($t1)"

# The same load in a branch delay slot: BD set, EPC at the branch (offset 8);
# the handler resumes past the slot, at the branch's target.
        .globl  dbe_load_in_delay_slot
        .ent    dbe_load_in_delay_slot
dbe_load_in_delay_slot:
        lui     $t1, 0x8090
        ori     $t1, $t1, 0
        b       1f
        lw      $v0, 0($t1)
1:      jr      $ra
        nop
        .end    dbe_load_in_delay_slot

# A load that faults leaves its register as it was.
        .globl  dbe_load_keeps_register
        .ent    dbe_load_keeps_register
dbe_load_keeps_register:
        lui     $v0, 0x5A5A
        lui     $t1, 0x8090
        lw      $v0, 0($t1)
        nop
        jr      $ra
        nop
        .end    dbe_load_keeps_register
