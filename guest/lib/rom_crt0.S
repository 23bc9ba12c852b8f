# Reset entry for ROM images linked at 0xBFC00000 (rom.ld). Runs uncached from
# ROM: sets the memory-control words (bus widths and access times of the ROM
# and the devices, at reset all at their slowest), a stack, copies .data
# from ROM to RAM, clears .bss, calls main.
        .set    noreorder
        .section .entry, "ax", @progbits
        .globl  _start
        .ent    _start
_start:
        .set    noat
        # The ROM first: 8-bit bus, 512 KiB, read delay 4 (its fetches speed
        # up from the second word after this store on).
        lui     $t0, 0x0013
        ori     $t0, $t0, 0x243F
        lui     $at, 0x1F80
        sw      $t0, 0x1010($at)
        nop
        li      $t0, 0x0B88             # RAM_SIZE: 2 MiB in an 8 MiB window
        sw      $t0, 0x1060($at)
        li      $t0, 0x1F000000         # expansion 1 base
        sw      $t0, 0x1000($at)
        li      $t0, 0x1F802000         # expansion 2 base
        sw      $t0, 0x1004($at)
        li      $t0, 0x0013243F         # expansion 1: 8-bit, 512 KiB
        sw      $t0, 0x1008($at)
        li      $t0, 0x00003022         # expansion 3: 16-bit, 1 byte window
        sw      $t0, 0x100C($at)
        li      $t0, 0x200931E1         # SPU: 16-bit
        sw      $t0, 0x1014($at)
        li      $t0, 0x00020843         # CD-ROM: 8-bit
        sw      $t0, 0x1018($at)
        li      $t0, 0x00070777         # expansion 2: 8-bit, 128 bytes
        sw      $t0, 0x101C($at)
        li      $t0, 0x00031125         # COM_DELAY
        sw      $t0, 0x1020($at)
        .set    at
        la      $gp, _gp
        li      $sp, 0x801FFF00
        la      $t0, __data_load
        la      $t1, __data_start
        la      $t2, __data_end
1:      beq     $t1, $t2, 2f
        nop
        lw      $t3, 0($t0)
        addiu   $t0, $t0, 4
        sw      $t3, 0($t1)
        b       1b
        addiu   $t1, $t1, 4
2:      la      $t0, __bss_start
        la      $t1, __bss_end
3:      beq     $t0, $t1, 4f
        nop
        sw      $zero, 0($t0)
        b       3b
        addiu   $t0, $t0, 4
4:      jal     main
        nop
5:      b       5b
        nop
        .end    _start
