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
