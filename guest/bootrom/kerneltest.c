/* Kernel test program, booted from a disc by the boot ROM: the call
 * vectors, the table of tables, critical sections through SYSCALL, the
 * interrupt hand-off to a priority chain element, both character outputs,
 * and the one-line report of a call the kernel does not implement. */
#include "tw_guest.h"

/* Kernel calls: jump to the vector with the function number in t1. */
static uint32_t kcall(uint32_t vector, uint32_t fn, uint32_t a0, uint32_t a1)
{
    register uint32_t r_a0 __asm__("$4") = a0;
    register uint32_t r_a1 __asm__("$5") = a1;
    register uint32_t r_t1 __asm__("$9") = fn;
    register uint32_t r_t2 __asm__("$10") = vector;
    register uint32_t r_v0 __asm__("$2");
    __asm__ volatile("jalr $10\n\tnop"
                     : "=r"(r_v0), "+r"(r_a0), "+r"(r_a1), "+r"(r_t1), "+r"(r_t2)
                     :
                     : "$3", "$6", "$7", "$8", "$11", "$12", "$13", "$14", "$15", "$24", "$25", "$31", "memory");
    return r_v0;
}

static uint32_t sys_call(uint32_t fn)
{
    register uint32_t r_a0 __asm__("$4") = fn;
    register uint32_t r_v0 __asm__("$2");
    __asm__ volatile("syscall\n\tnop" : "=r"(r_v0), "+r"(r_a0) : : "memory");
    return r_v0;
}

#define I_STAT 0x1F801070u
#define I_MASK 0x1F801074u

struct chain {
    uint32_t next, func2, func1, unused;
};
static struct chain vblank_element;
static volatile uint32_t vblank_count;

static uint32_t on_vblank(void)
{
    if (!(tw_read32(I_STAT) & 1)) return 0;
    tw_write32(I_STAT, ~1u); /* acknowledge */
    vblank_count++;
    return 0;
}

int main(void)
{
    /* Vectors: LUI/ADDIU/JR/NOP through k0 (0x80) and t0 (A0h, B0h, C0h). */
    static const uint32_t at[4] = {0x80, 0xA0, 0xB0, 0xC0};
    for (int i = 0; i < 4; i++) {
        uint32_t reg = i == 0 ? 26 : 8;
        uint32_t w0 = tw_read32(0x80000000u + at[i]), w1 = tw_read32(0x80000004u + at[i]);
        check("vector lui", (w0 & 0xFFFF0000u) == (0x3C000000u | reg << 16));
        check("vector addiu", (w1 & 0xFFFF0000u) == (0x24000000u | reg << 21 | reg << 16));
        check_eq("vector jr", tw_read32(0x80000008u + at[i]), reg << 21 | 0x08);
        check_eq("vector nop", tw_read32(0x8000000Cu + at[i]), 0);
    }

    /* Table of tables: the current TCB is the first TCB, in use. */
    uint32_t pcb = tw_read32(0x80000108u), tcbs = tw_read32(0x80000110u), size = tw_read32(0x80000114u);
    check("tcb table present", pcb != 0 && tcbs != 0 && size >= 192);
    check_eq("tcb table whole blocks", size % 192, 0);
    check_eq("current tcb", tw_read32(pcb), tcbs);
    check_eq("current tcb in use", tw_read32(tcbs), 0x4000);

    /* Character output through both tables. */
    kcall(0xA0, 0x3C, 'A', 0);
    kcall(0xB0, 0x3D, 'B', 0);
    kcall(0xA0, 0x3C, '\n', 0);

    /* A call nobody implements: 0 back, one line however often it comes. */
    check_eq("unimplemented returns 0", kcall(0xA0, 0xB5, 5, 6), 0);
    check_eq("unimplemented again", kcall(0xA0, 0xB5, 5, 6), 0);
    check_eq("out of table returns 0", kcall(0xB0, 0x7F, 0, 0), 0);

    /* Critical sections (the execution core carries these two out itself:
     * Enter answers the old IEc and clears it, Exit sets IEc and IM2). */
    check_eq("interrupts on at entry", TW_MFC0(12) & 0x401, 0x401);
    check_eq("enter when on at entry", sys_call(1), 1);
    check_eq("enter when off", sys_call(1), 0);
    sys_call(2);
    check_eq("exit sets IEc and IM2", TW_MFC0(12) & 0x401, 0x401);
    check_eq("enter when on", sys_call(1), 1);
    check_eq("enter clears IEc", TW_MFC0(12) & 1, 0);
    /* Any other system call reaches the kernel's handler, which resumes
     * after the SYSCALL with the registers as they were. */
    uint32_t before = TW_MFC0(12);
    sys_call(0x55);
    check_eq("other syscall returns, SR kept", TW_MFC0(12), before);

    /* Interrupt hand-off: a priority-0 element acknowledges VBlank. */
    vblank_element.func1 = (uint32_t)on_vblank;
    check_eq("enqueue", kcall(0xC0, 0x02, 0, (uint32_t)&vblank_element), 1);
    tw_write32(I_STAT, ~1u);
    tw_write32(I_MASK, 1);
    sys_call(2);
    for (uint32_t spin = 0; spin < 20000000u && vblank_count < 3; spin++) {
    }
    sys_call(1);
    tw_write32(I_MASK, 0);
    check("three vblanks handed off", vblank_count >= 3);
    check_eq("dequeue", kcall(0xC0, 0x03, 0, (uint32_t)&vblank_element), 1);
    guest_done();
}
