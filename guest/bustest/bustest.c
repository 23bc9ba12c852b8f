/* The memory map and I/O registers as guest code sees them. Run by the
 * host's bus test through the real load/store handlers and the interpreter.
 * The host loads a BIOS image whose word i is 0xB1050000 + i and sets I_STAT
 * to 0x005 (I_MASK 0) before the program starts. Expected values follow the
 * console's documented memory map (2 MiB RAM mirrored four times, 1 KiB
 * scratchpad, expansion region 1 reading all ones, ROM not writable,
 * interrupt registers 11 bits wide). */
#include "tw_guest.h"

#define RAM_TEST 0x80100000u

static void store_isolated(uint32_t addr, uint32_t value)
{
    uint32_t sr = TW_MFC0(12);
    /* No other store may happen while the cache is isolated. */
    __asm__ volatile("mtc0 %0, $12\n\tnop\n\t"
                     "sw %2, 0(%1)\n\t"
                     "mtc0 %3, $12\n\tnop\n\t"
                     :
                     : "r"(sr | 0x10000u), "r"(addr), "r"(value), "r"(sr)
                     : "memory");
}

static uint32_t load_unaligned(uintptr_t addr)
{
    uint32_t v = 0;
    __asm__ volatile("lwl %0, 3(%1)\n\tlwr %0, 0(%1)\n\tnop" : "+r"(v) : "r"(addr) : "memory");
    return v;
}

int main(void)
{
    /* RAM mirrors: 2 MiB seen four times in the first 8 MiB, in every segment. */
    tw_write32(RAM_TEST, 0xCAFEF00Du);
    check_eq("mirror kuseg 1", tw_read32(0x00300000u), 0xCAFEF00Du);
    check_eq("mirror kseg1 2", tw_read32(0xA0500000u), 0xCAFEF00Du);
    check_eq("mirror kseg0 3", tw_read32(0x80700000u), 0xCAFEF00Du);

    /* Widths and byte order. */
    tw_write8(RAM_TEST + 1, 0x11);
    tw_write16(RAM_TEST + 2, 0x2233);
    check_eq("byte+half stores", tw_read32(RAM_TEST), 0x2233110Du);
    check_eq("half load", tw_read16(RAM_TEST + 2), 0x2233u);
    check_eq("byte load", tw_read8(RAM_TEST + 3), 0x22u);
    tw_write32(RAM_TEST + 4, 0x77665544u);
    check_eq("lwl/lwr", load_unaligned(RAM_TEST + 2), 0x55442233u);

    /* Scratchpad: 1 KiB, mirrored in no other place of the map. */
    tw_write32(0x1F800000u, 0x12345678u);
    tw_write32(0x1F8003FCu, 0x9ABCDEF0u);
    check_eq("scratchpad first", tw_read32(0x1F800000u), 0x12345678u);
    check_eq("scratchpad last", tw_read32(0x9F8003FCu), 0x9ABCDEF0u);
    check_eq("scratchpad unaligned", load_unaligned(0x1F8003FAu), 0xDEF00000u | (tw_read16(0x1F8003FAu)));

    /* Expansion region 1 without a device: all ones, stores dropped. */
    check_eq("exp1 word", tw_read32(0x1F000000u), 0xFFFFFFFFu);
    check_eq("exp1 half", tw_read16(0x1F000002u), 0xFFFFu);
    check_eq("exp1 byte", tw_read8(0xBF000001u), 0xFFu);
    tw_write32(0x1F000000u, 0);
    check_eq("exp1 store dropped", tw_read32(0x1F000000u), 0xFFFFFFFFu);

    /* BIOS ROM is read-only. */
    check_eq("rom word", tw_read32(0xBFC00010u), 0xB1050004u);
    tw_write32(0xBFC00010u, 0);
    tw_write8(0xBFC00011u, 0);
    check_eq("rom store dropped", tw_read32(0xBFC00010u), 0xB1050004u);

    /* Cache control word and cache isolation. */
    tw_write32(0xFFFE0130u, 0x00000804u);
    check_eq("cache control", tw_read32(0xFFFE0130u), 0x804u);
    tw_write32(RAM_TEST + 8, 0x0A0A0A0Au);
    store_isolated(RAM_TEST + 8, 0x0B0B0B0Bu);
    check_eq("isolated store kept from RAM", tw_read32(RAM_TEST + 8), 0x0A0A0A0Au);
    tw_write32(0x1F800010u, 0);
    tw_write32(0xFFFE0130u, 0x00000080u);
    store_isolated(0x00000010u, 0x44332211u);
    tw_write32(0xFFFE0130u, 0x00000804u);
    check_eq("isolated store into scratchpad", tw_read32(0x1F800010u), 0x44332211u);
    check_eq("isolated store kept from RAM 0x10", tw_read32(0x80000010u) == 0x44332211u, 0);

    /* Interrupt controller: 11 bits, acknowledge by writing 0 bits. */
    check_eq("i_stat pending", tw_read32(0x1F801070u), 0x005u);
    tw_write8(0x1F801070u, 0xFE);
    check_eq("i_stat acked bit 0", tw_read32(0x1F801070u), 0x004u);
    tw_write16(0x1F801070u, 0xFFFF);
    check_eq("i_stat ones keep", tw_read16(0x1F801070u), 0x004u);
    tw_write32(0x1F801070u, 0);
    check_eq("i_stat cleared", tw_read32(0x1F801070u), 0u);
    /* I_MASK holds 11 bits; its upper half reads back as stored. */
    tw_write32(0x1F801074u, 0xFFFFFFFFu);
    check_eq("i_mask 11 bits", tw_read32(0x1F801074u), 0xFFFF07FFu);
    tw_write16(0x1F801074u, 0x0080);
    check_eq("i_mask half", tw_read32(0x1F801074u), 0x080u);
    /* On-die: a byte store latches the whole word the CPU drives (the
     * source shifted to lane 1), so bit 7 goes. */
    tw_write8(0x1F801075u, 0x01);
    check_eq("i_mask byte 1", tw_read32(0x1F801074u), 0x100u);
    tw_write32(0x1F801074u, 0);

    /* Registers kept by the bus itself. */
    tw_write32(0x1F801010u, 0x0013243Fu);
    check_eq("bios delay/size", tw_read32(0x1F801010u), 0x0013243Fu);
    tw_write32(0x1F801060u, 0x00000B88u);
    check_eq("ram_size", tw_read32(0x1F801060u), 0x00000B88u);
    tw_write16(0x1F801D80u, 0x3FFF);
    check_eq("spu main volume", tw_read16(0x1F801D80u), 0x3FFFu);

    guest_done();
}
