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
