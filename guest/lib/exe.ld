/* Guest programs loaded from a PS-X EXE: everything from 0x80010000 on (or
 * TW_TEXT_ADDR, a --defsym), the entry (crt0's _start) first. .bss follows
 * the loaded image; crt0 clears it. */
OUTPUT_ARCH(mips)
ENTRY(_start)

SECTIONS
{
    . = DEFINED(TW_TEXT_ADDR) ? TW_TEXT_ADDR : 0x80010000;
    __text_start = .;
    .text : {
        KEEP(*(.entry))  /* crt0 or the reset code: never a -ffunction-sections name */
        *(.text .text.*)
    }
    __text_end = .;
    .rodata : { *(.rodata .rodata.*) }
    .data : {
        *(.data .data.*)
        *(.sdata .sdata.*)
        . = ALIGN(4);
    }
    _gp = ALIGN(16) + 0x7FF0;
    .bss (NOLOAD) : {
        . = ALIGN(4);
        __bss_start = .;
        *(.sbss .sbss.*)
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(4);
        __bss_end = .;
    }
    _end = .;
    ASSERT((_end & 0x1FFFFFFF) <= 0x1F0000, "guest program does not fit below the stack")

    /DISCARD/ : {
        *(.MIPS.abiflags) *(.reginfo) *(.comment) *(.eh_frame*) *(.note*)
        *(.pdr) *(.gnu.attributes) *(.mdebug*)
    }
}
