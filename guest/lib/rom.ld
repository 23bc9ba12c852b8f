/* Boot ROM images: code and constants at the reset vector 0xBFC00000 (a
 * 512 KiB window); .data is stored in ROM after them and copied to RAM at
 * start-up (rom_crt0.S), .bss is RAM only. TW_ROM_RAM_BASE (a --defsym) sets
 * where .data/.bss live; the default leaves the kernel's low RAM
 * (vectors at 0x80000080..0x800000CF and tables) below it. */
OUTPUT_ARCH(mips)
ENTRY(_start)

MEMORY
{
    ROM (rx) : ORIGIN = 0xBFC00000, LENGTH = 512K
    RAM (rw) : ORIGIN = 0x80000000, LENGTH = 8M
}

SECTIONS
{
    .text : {
        __text_start = .;
        KEEP(*(.entry))  /* crt0 or the reset code: never a -ffunction-sections name */
        *(.text .text.*)
        __text_end = .;
    } > ROM
    .rodata : { *(.rodata .rodata.*) . = ALIGN(4); } > ROM
    __data_load = LOADADDR(.rodata) + SIZEOF(.rodata);
    .data (DEFINED(TW_ROM_RAM_BASE) ? TW_ROM_RAM_BASE : 0x80008000) : AT(__data_load) {
        . = ALIGN(4);
        __data_start = .;
        *(.data .data.*)
        *(.sdata .sdata.*)
        . = ALIGN(4);
        __data_end = .;
    } > RAM
    _gp = ALIGN(16) + 0x7FF0;
    .bss (NOLOAD) : {
        . = ALIGN(4);
        __bss_start = .;
        *(.sbss .sbss.*)
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(4);
        __bss_end = .;
    } > RAM
    _end = .;
    /* Code a ROM copies to RAM at 0x80030000 itself (the boot ROM's shell),
     * stored after .data. */
    .shell 0x80030000 : AT(__data_load + SIZEOF(.data)) {
        __shell_start = .;
        KEEP(*(.shell))
        . = ALIGN(4);
        __shell_end = .;
    }
    __shell_load = LOADADDR(.shell);
    ASSERT(__shell_load + SIZEOF(.shell) <= 0xBFC80000, "ROM image larger than 512 KiB")

    /DISCARD/ : {
        *(.MIPS.abiflags) *(.reginfo) *(.comment) *(.eh_frame*) *(.note*)
        *(.pdr) *(.gnu.attributes) *(.mdebug*)
    }
}
