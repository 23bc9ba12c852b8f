/* CPU test: ALU and shifts, multiply and divide with HI/LO, loads and stores
 * of every width (LWL/LWR/SWL/SWR at each alignment, the load delay slot),
 * branches, jumps and links, COP0 moves, SYSCALL (enter and exit critical
 * section), RFE, the Overflow and Reserved Instruction exceptions taken by a
 * handler this program installs at 0x80000080, and cache isolation.
 *
 * Every expected value is worked out by hand from the R3000 rules
 * (little-endian, two's complement) and written here; none comes from
 * running this program. */
#include "tw_guest.h"

/* ---- instruction wrappers: the instruction itself, never folded away ---- */
#define R3(op, a, b)                                                                     \
    ({                                                                                   \
        uint32_t r_;                                                                     \
        __asm__ volatile(op " %0, %1, %2" : "=r"(r_) : "r"((uint32_t)(a)), "r"((uint32_t)(b))); \
        r_;                                                                              \
    })
#define RI(op, a, imm)                                                                   \
    ({                                                                                   \
        uint32_t r_;                                                                     \
        __asm__ volatile(op " %0, %1, " #imm : "=r"(r_) : "r"((uint32_t)(a)));          \
        r_;                                                                              \
    })
#define SHV(op, v, s)                                                                    \
    ({                                                                                   \
        uint32_t r_;                                                                     \
        __asm__ volatile(op " %0, %1, %2" : "=r"(r_) : "r"((uint32_t)(v)), "r"((uint32_t)(s))); \
        r_;                                                                              \
    })

/* HI and LO after a multiply or divide instruction. */
#define MULDIV(op, a, b, hi, lo)                                                         \
    __asm__ volatile(op " $zero, %2, %3\n\tmfhi %0\n\tmflo %1\n\tnop\n\tnop"            \
                     : "=r"(hi), "=r"(lo)                                                \
                     : "r"((uint32_t)(a)), "r"((uint32_t)(b)))
#define MUL(op, a, b, hi, lo)                                                            \
    __asm__ volatile(op " %2, %3\n\tmfhi %0\n\tmflo %1\n\tnop\n\tnop"                   \
                     : "=r"(hi), "=r"(lo)                                                \
                     : "r"((uint32_t)(a)), "r"((uint32_t)(b)))

/* A conditional branch: 1 when taken (the slot always runs and adds 1, the
 * word after the slot adds 2 only when the branch falls through). */
#define BR2(op, a, b)                                                                    \
    ({                                                                                   \
        uint32_t r_;                                                                     \
        __asm__ volatile(".set push\n\t.set noreorder\n\t"                               \
                         "move %0, $zero\n\t" op " %1, %2, 1f\n\t"                       \
                         "addiu %0, %0, 1\n\taddiu %0, %0, 2\n1:\n\t.set pop"            \
                         : "=&r"(r_) : "r"((uint32_t)(a)), "r"((uint32_t)(b)));          \
        r_ == 1;                                                                         \
    })
#define BR1(op, a)                                                                       \
    ({                                                                                   \
        uint32_t r_;                                                                     \
        __asm__ volatile(".set push\n\t.set noreorder\n\t"                               \
                         "move %0, $zero\n\t" op " %1, 1f\n\t"                           \
                         "addiu %0, %0, 1\n\taddiu %0, %0, 2\n1:\n\t.set pop"            \
                         : "=&r"(r_) : "r"((uint32_t)(a)));                              \
        r_ == 1;                                                                         \
    })

/* ---- assembly helpers (cpu_asm.S) ---- */
extern void exc_handler(void);
extern uint32_t jal_link(uint32_t *expected);
extern uint32_t jalr_link(uint32_t *expected);
extern uint32_t bltzal_link(int32_t value, uint32_t *expected);
extern uint32_t bgezal_link(int32_t value, uint32_t *expected);
extern uint32_t j_slot(void);
extern uint32_t syscall_a0(uint32_t fn);

/* Zero-initialised data kept in .data: the ROM build has no .bss. */
#define IN_DATA __attribute__((section(".data")))

/* Cause, EPC, BadVaddr, SR in the handler, count (written by exc_handler). */
IN_DATA volatile uint32_t exc_record[5];

IN_DATA static volatile uint32_t mem[4] __attribute__((aligned(16)));

static int in_kernel_code(uint32_t pc)
{
    uint32_t phys = pc & 0x1FFFFFFFu;
    return phys < 0x10000u || (phys >= 0x1FC00000u && phys < 0x1FC80000u);
}

static void test_alu(void)
{
    check_eq("addu wraps", R3("addu", 0xFFFFFFFFu, 2), 1);
    check_eq("subu borrows", R3("subu", 0, 1), 0xFFFFFFFFu);
    check_eq("add without overflow", R3("add", 0x7FFFFFFEu, 1), 0x7FFFFFFFu);
    check_eq("add of two negatives", R3("add", 0xFFFFFFFFu, 0xFFFFFFFFu), 0xFFFFFFFEu);
    check_eq("sub without overflow", R3("sub", 0x80000000u, 0xFFFFFFFFu), 0x80000001u);
    check_eq("and", R3("and", 0xF0F0F0F0u, 0xFF00FF00u), 0xF000F000u);
    check_eq("or", R3("or", 0xF0F0F0F0u, 0x0F000000u), 0xFFF0F0F0u);
    check_eq("xor", R3("xor", 0xFFFF0000u, 0x0FF00FF0u), 0xF00F0FF0u);
    check_eq("nor", R3("nor", 0xF0F0F0F0u, 0x0F0F0000u), 0x00000F0Fu);
    check_eq("slt -1 < 1", R3("slt", 0xFFFFFFFFu, 1), 1);
    check_eq("slt 1 < -1", R3("slt", 1, 0xFFFFFFFFu), 0);
    check_eq("sltu 0xFFFFFFFF < 1", R3("sltu", 0xFFFFFFFFu, 1), 0);
    check_eq("sltu 1 < 0xFFFFFFFF", R3("sltu", 1, 0xFFFFFFFFu), 1);
    check_eq("addiu negative immediate", RI("addiu", 5, -6), 0xFFFFFFFFu);
    check_eq("slti signed", RI("slti", 0xFFFFFFFBu, -4), 1);
    check_eq("slti equal", RI("slti", 0xFFFFFFFCu, -4), 0);
    check_eq("sltiu sign-extends then compares unsigned", RI("sltiu", 5, -32768), 1);
    check_eq("sltiu top values", RI("sltiu", 0xFFFFFFFFu, -32768), 0);
    check_eq("andi zero-extends", RI("andi", 0xFFFFFFFFu, 0x8000), 0x8000u);
    check_eq("ori zero-extends", RI("ori", 0, 0x8001), 0x8001u);
    check_eq("xori zero-extends", RI("xori", 0xFFFF0000u, 0xFFFF), 0xFFFFFFFFu);
    {
        uint32_t r;
        __asm__ volatile("lui %0, 0x8001" : "=r"(r));
        check_eq("lui", r, 0x80010000u);
        __asm__ volatile("addiu $zero, $zero, 5\n\tmove %0, $zero" : "=r"(r));
        check_eq("r0 stays zero", r, 0);
    }
    check_eq("sll", RI("sll", 0x12345678u, 4), 0x23456780u);
    check_eq("srl", RI("srl", 0x87654321u, 8), 0x00876543u);
    check_eq("sra", RI("sra", 0x87654321u, 8), 0xFF876543u);
    check_eq("sll by 0", RI("sll", 0x87654321u, 0), 0x87654321u);
    check_eq("sllv uses rs & 31", SHV("sllv", 1, 33), 2);
    check_eq("srlv uses rs & 31", SHV("srlv", 0x80000000u, 36), 0x08000000u);
    check_eq("srav uses rs & 31", SHV("srav", 0x80000000u, 36), 0xF8000000u);
    check_eq("srav by 31", SHV("srav", 0x80000000u, 31), 0xFFFFFFFFu);
}

static void test_muldiv(void)
{
    uint32_t hi, lo;
    MUL("mult", 3, 0xFFFFFFFCu, hi, lo);
    check_eq("mult 3 * -4 hi", hi, 0xFFFFFFFFu);
    check_eq("mult 3 * -4 lo", lo, 0xFFFFFFF4u);
    MUL("mult", 0x80000000u, 0x80000000u, hi, lo);
    check_eq("mult min * min hi", hi, 0x40000000u);
    check_eq("mult min * min lo", lo, 0);
    MUL("multu", 0xFFFFFFFFu, 0xFFFFFFFFu, hi, lo);
    check_eq("multu max * max hi", hi, 0xFFFFFFFEu);
    check_eq("multu max * max lo", lo, 1);
    MUL("multu", 0x10000u, 0x10000u, hi, lo);
    check_eq("multu 2^16 * 2^16 hi", hi, 1);
    check_eq("multu 2^16 * 2^16 lo", lo, 0);
    MULDIV("div", 0xFFFFFFF9u, 2, hi, lo);
    check_eq("div -7 / 2 quotient truncates", lo, 0xFFFFFFFDu);
    check_eq("div -7 / 2 remainder takes the dividend's sign", hi, 0xFFFFFFFFu);
    MULDIV("div", 7, 0xFFFFFFFEu, hi, lo);
    check_eq("div 7 / -2 quotient", lo, 0xFFFFFFFDu);
    check_eq("div 7 / -2 remainder", hi, 1);
    MULDIV("div", 5, 0, hi, lo);
    check_eq("div 5 / 0 lo", lo, 0xFFFFFFFFu);
    check_eq("div 5 / 0 hi", hi, 5);
    MULDIV("div", 0xFFFFFFFBu, 0, hi, lo);
    check_eq("div -5 / 0 lo", lo, 1);
    check_eq("div -5 / 0 hi", hi, 0xFFFFFFFBu);
    MULDIV("div", 0x80000000u, 0xFFFFFFFFu, hi, lo);
    check_eq("div min / -1 lo", lo, 0x80000000u);
    check_eq("div min / -1 hi", hi, 0);
    MULDIV("divu", 0xFFFFFFFFu, 0x10u, hi, lo);
    check_eq("divu quotient", lo, 0x0FFFFFFFu);
    check_eq("divu remainder", hi, 0xFu);
    MULDIV("divu", 7, 0, hi, lo);
    check_eq("divu 7 / 0 lo", lo, 0xFFFFFFFFu);
    check_eq("divu 7 / 0 hi", hi, 7);
    __asm__ volatile("mthi %2\n\tmtlo %3\n\tmfhi %0\n\tmflo %1\n\tnop\n\tnop"
                     : "=r"(hi), "=r"(lo)
                     : "r"(0x1234u), "r"(0x5678u));
    check_eq("mthi/mfhi", hi, 0x1234u);
    check_eq("mtlo/mflo", lo, 0x5678u);
}

/* Loads through a base register and an offset (the assembler handles the
 * load delay in these). */
#define LOAD(op, off, base)                                                              \
    ({                                                                                   \
        uint32_t r_;                                                                     \
        __asm__ volatile(op " %0, " #off "(%1)\n\tnop" : "=r"(r_) : "r"(base) : "memory"); \
        r_;                                                                              \
    })
#define LOAD_MERGE(op, off, base, old)                                                   \
    ({                                                                                   \
        uint32_t r_ = (old);                                                             \
        __asm__ volatile(op " %0, " #off "(%1)\n\tnop" : "+r"(r_) : "r"(base) : "memory"); \
        r_;                                                                              \
    })
#define STORE(op, v, off, base) \
    __asm__ volatile(op " %0, " #off "(%1)" ::"r"((uint32_t)(v)), "r"(base) : "memory")

static void test_loads_stores(void)
{
    volatile uint32_t *m = mem;
    /* Bytes in memory order: 81 02 F3 74 | 95 A6 37 C8. */
    m[0] = 0x74F30281u;
    m[1] = 0xC837A695u;
    m[2] = 0;
    m[3] = 0;
    check_eq("lb sign-extends", LOAD("lb", 0, m), 0xFFFFFF81u);
    check_eq("lb positive", LOAD("lb", 1, m), 0x02u);
    check_eq("lbu zero-extends", LOAD("lbu", 0, m), 0x81u);
    check_eq("lb byte 3", LOAD("lb", 3, m), 0x74u);
    check_eq("lh low half", LOAD("lh", 0, m), 0x0281u);
    check_eq("lh high half", LOAD("lh", 2, m), 0x74F3u);
    check_eq("lh sign-extends", LOAD("lh", 4, m), 0xFFFFA695u);
    check_eq("lhu zero-extends", LOAD("lhu", 4, m), 0xA695u);
    check_eq("lw", LOAD("lw", 4, m), 0xC837A695u);

    STORE("sb", 0xABu, 9, m);
    check_eq("sb lands in byte 1", m[2], 0x0000AB00u);
    STORE("sh", 0x1234CDEFu, 10, m);
    check_eq("sh lands in the high half", m[2], 0xCDEFAB00u);
    STORE("sw", 0x01234567u, 12, m);
    check_eq("sw", m[3], 0x01234567u);

    check_eq("lwl +0", LOAD_MERGE("lwl", 0, m, 0xAAAAAAAAu), 0x81AAAAAAu);
    check_eq("lwl +1", LOAD_MERGE("lwl", 1, m, 0xAAAAAAAAu), 0x0281AAAAu);
    check_eq("lwl +2", LOAD_MERGE("lwl", 2, m, 0xAAAAAAAAu), 0xF30281AAu);
    check_eq("lwl +3", LOAD_MERGE("lwl", 3, m, 0xAAAAAAAAu), 0x74F30281u);
    check_eq("lwr +0", LOAD_MERGE("lwr", 0, m, 0xAAAAAAAAu), 0x74F30281u);
    check_eq("lwr +1", LOAD_MERGE("lwr", 1, m, 0xAAAAAAAAu), 0xAA74F302u);
    check_eq("lwr +2", LOAD_MERGE("lwr", 2, m, 0xAAAAAAAAu), 0xAAAA74F3u);
    check_eq("lwr +3", LOAD_MERGE("lwr", 3, m, 0xAAAAAAAAu), 0xAAAAAA74u);
    {
        uint32_t r;
        __asm__ volatile("lwr %0, 1(%1)\n\tlwl %0, 4(%1)\n\tnop" : "=&r"(r) : "r"(m) : "memory");
        check_eq("lwr/lwl pair reads an unaligned word", r, 0x9574F302u);
        __asm__ volatile("swr %1, 5(%2)\n\tswl %1, 8(%2)" ::"r"(0), "r"(0x11223344u), "r"(m) : "memory");
        check_eq("swr/swl pair writes an unaligned word (low part)", m[1], 0x223344 << 8 | 0x95u);
        check_eq("swr/swl pair writes an unaligned word (high part)", m[2], 0xCDEFAB11u);
    }

    static const uint32_t swl_want[4] = {0x74F302A1u, 0x74F3A1B2u, 0x74A1B2C3u, 0xA1B2C3D4u};
    static const uint32_t swr_want[4] = {0xA1B2C3D4u, 0xB2C3D481u, 0xC3D40281u, 0xD4F30281u};
    for (int n = 0; n < 4; n++) {
        char name[24];
        m[0] = 0x74F30281u;
        switch (n) {
        case 0: STORE("swl", 0xA1B2C3D4u, 0, m); break;
        case 1: STORE("swl", 0xA1B2C3D4u, 1, m); break;
        case 2: STORE("swl", 0xA1B2C3D4u, 2, m); break;
        default: STORE("swl", 0xA1B2C3D4u, 3, m); break;
        }
        snprintf(name, sizeof name, "swl +%d", n);
        check_eq(name, m[0], swl_want[n]);
        m[0] = 0x74F30281u;
        switch (n) {
        case 0: STORE("swr", 0xA1B2C3D4u, 0, m); break;
        case 1: STORE("swr", 0xA1B2C3D4u, 1, m); break;
        case 2: STORE("swr", 0xA1B2C3D4u, 2, m); break;
        default: STORE("swr", 0xA1B2C3D4u, 3, m); break;
        }
        snprintf(name, sizeof name, "swr +%d", n);
        check_eq(name, m[0], swr_want[n]);
    }

    /* The load delay slot: the instruction right after a load still sees the
     * register's old value in kernel code (low RAM, ROM), where this system
     * keeps the R3000's delay; elsewhere the load is visible at once. The
     * instruction after that always sees the new value, and an LWR in the
     * slot merges with the loaded value. */
    {
        uint32_t r = 0x1111u, slot, after, where;
        m[0] = 0xCAFEF00Du;
        m[1] = 0xC837A695u;
        __asm__ volatile(".set push\n\t.set noreorder\n\t"
                         "la %3, 1f\n"
                         "1:\tlw %0, 0(%4)\n\t"
                         "or %1, %0, $zero\n\t"
                         "or %2, %0, $zero\n\t"
                         ".set pop"
                         : "+&r"(r), "=&r"(slot), "=&r"(after), "=&r"(where)
                         : "r"(m)
                         : "memory");
        check_eq("load delay slot", slot, in_kernel_code(where) ? 0x1111u : 0xCAFEF00Du);
        check_eq("value after the delay slot", after, 0xCAFEF00Du);
        __asm__ volatile(".set push\n\t.set noreorder\n\t"
                         "lw %0, 0(%1)\n\t"
                         "lwr %0, 5(%1)\n\t"
                         "nop\n\t"
                         ".set pop"
                         : "=&r"(r)
                         : "r"(m)
                         : "memory");
        check_eq("lwr in the load's slot merges the loaded value", r, 0xCAC837A6u);
    }

    /* Scratchpad. */
    tw_write32(0x1F800010u, 0x5A5AA5A5u);
    tw_write16(0x1F800014u, 0xBEEFu);
    check_eq("scratchpad word", tw_read32(0x1F800010u), 0x5A5AA5A5u);
    check_eq("scratchpad half", tw_read32(0x1F800014u) & 0xFFFFu, 0xBEEFu);
}

static void test_branches(void)
{
    check("beq taken", BR2("beq", 5, 5));
    check("beq not taken", !BR2("beq", 5, 6));
    check("bne taken", BR2("bne", 5, 6));
    check("bne not taken", !BR2("bne", 7, 7));
    check("blez zero", BR1("blez", 0));
    check("blez negative", BR1("blez", 0x80000000u));
    check("blez positive", !BR1("blez", 1));
    check("bgtz positive", BR1("bgtz", 1));
    check("bgtz zero", !BR1("bgtz", 0));
    check("bgtz negative", !BR1("bgtz", 0xFFFFFFFFu));
    check("bltz negative", BR1("bltz", 0xFFFFFFFFu));
    check("bltz zero", !BR1("bltz", 0));
    check("bgez zero", BR1("bgez", 0));
    check("bgez negative", !BR1("bgez", 0x80000000u));
    check_eq("j runs its slot and skips the rest", j_slot(), 5);

    uint32_t want = 0, got;
    got = jal_link(&want);
    check_eq("jal links the address after its slot", got, want);
    got = jalr_link(&want);
    check_eq("jalr links into rd", got, want);
    got = bltzal_link(-1, &want);
    check_eq("bltzal taken links", got, want);
    got = bltzal_link(1, &want);
    check_eq("bltzal not taken still links", got, want);
    got = bgezal_link(0, &want);
    check_eq("bgezal taken links", got, want);
    got = bgezal_link(-5, &want);
    check_eq("bgezal not taken still links", got, want);
}

static void test_cop0(void)
{
    const uint32_t sr0 = TW_MFC0(12);
    TW_MTC0(12, 0x10000000u);
    check_eq("mtc0/mfc0 SR", TW_MFC0(12), 0x10000000u);
    TW_MTC0(13, 0xFFFFFFFFu);
    check_eq("Cause takes only the software interrupt bits", TW_MFC0(13) & 0x0000FF00u, 0x300u);
    TW_MTC0(13, 0);
    check_eq("Cause software bits clear", TW_MFC0(13) & 0x300u, 0);

    /* RFE pops the KU/IE stack: old -> previous -> current, old unchanged. */
    TW_MTC0(12, 0x1000002Cu); /* CU0 keeps COP0 usable in user mode */
    __asm__ volatile("rfe");
    check_eq("rfe", TW_MFC0(12) & 0x3Fu, 0x2Bu);
    TW_MTC0(12, sr0);

    /* SYSCALL: EnterCriticalSection (a0 = 1) returns the old IEc and clears
     * it; ExitCriticalSection (a0 = 2) sets IEc and the interrupt mask bit. */
    TW_MTC0(12, (sr0 & ~0x0000FF3Fu) | 1u);
    check_eq("enter critical section returns 1 when enabled", syscall_a0(1), 1);
    check_eq("enter critical section clears IEc", TW_MFC0(12) & 1u, 0);
    check_eq("enter again returns 0", syscall_a0(1), 0);
    syscall_a0(2);
    check_eq("exit critical section sets IEc and IM2", TW_MFC0(12) & 0x401u, 0x401u);
    TW_MTC0(12, sr0);
}

/* Runs code whose faulting word carries the label `1:`; its first operand
 * receives that label's address. */
#define AT_LABEL(code, ...) \
    __asm__ volatile(".set push\n\t.set noreorder\n\t" code "\n\t.set pop" : __VA_ARGS__ : "memory")

static void expect_exception(const char *name, uint32_t count0, uint32_t code, uint32_t epc, int bd)
{
    char n[64];
    snprintf(n, sizeof n, "%s: taken once", name);
    check_eq(n, exc_record[4] - count0, 1);
    snprintf(n, sizeof n, "%s: ExcCode", name);
    check_eq(n, (exc_record[0] >> 2) & 31u, code);
    snprintf(n, sizeof n, "%s: EPC", name);
    check_eq(n, exc_record[1], epc);
    snprintf(n, sizeof n, "%s: BD", name);
    check_eq(n, exc_record[0] >> 31, (uint32_t)bd);
}

static void test_exceptions(void)
{
    /* Vector at 0x80000080: lui k0, hi; addiu k0, k0, lo; jr k0; nop. */
    const uint32_t h = (uint32_t)(uintptr_t)exc_handler;
    tw_write32(0x80000080u, 0x3C1A0000u | ((h + 0x8000u) >> 16));
    tw_write32(0x80000084u, 0x275A0000u | (h & 0xFFFFu));
    tw_write32(0x80000088u, 0x03400008u);
    tw_write32(0x8000008Cu, 0);

    const uint32_t sr0 = TW_MFC0(12);
    uint32_t where, dst, c0;

    /* ADD overflow; the destination keeps its value. IEc set beforehand is
     * pushed to IEp inside the handler and restored by its RFE. */
    TW_MTC0(12, (sr0 & ~0x0000FF3Fu) | 1u);
    c0 = exc_record[4];
    dst = 0x5A5Au;
    AT_LABEL("la %0, 1f\n1:\tadd %1, %2, %3", "=&r"(where), "+r"(dst) : "r"(0x7FFFFFFFu), "r"(1));
    expect_exception("add overflow", c0, 12, where, 0);
    check_eq("add overflow leaves rd", dst, 0x5A5Au);
    check_eq("handler runs with IE pushed", exc_record[3] & 0x3Fu, 0x04u);
    check_eq("rfe restores IEc", TW_MFC0(12) & 0x3Fu, 0x01u);
    TW_MTC0(12, sr0);

    c0 = exc_record[4];
    dst = 0x5A5Au;
    AT_LABEL("la %0, 1f\n1:\taddi %1, %2, 1", "=&r"(where), "+r"(dst) : "r"(0x7FFFFFFFu));
    expect_exception("addi overflow", c0, 12, where, 0);
    check_eq("addi overflow leaves rt", dst, 0x5A5Au);

    c0 = exc_record[4];
    dst = 0x5A5Au;
    AT_LABEL("la %0, 1f\n1:\tsub %1, %2, %3", "=&r"(where), "+r"(dst) : "r"(0x80000000u), "r"(1));
    expect_exception("sub overflow", c0, 12, where, 0);
    check_eq("sub overflow leaves rd", dst, 0x5A5Au);

    c0 = exc_record[4];
    dst = 0;
    AT_LABEL("la %0, 1f\n1:\taddu %1, %2, %3", "=&r"(where), "+r"(dst) : "r"(0x7FFFFFFFu), "r"(1));
    check_eq("addu never traps", exc_record[4] - c0, 0);
    check_eq("addu wraps to the minimum", dst, 0x80000000u);

    /* Overflow in a delay slot: EPC is the branch, Cause.BD set. */
    c0 = exc_record[4];
    dst = 0x5A5Au;
    AT_LABEL("la %0, 1f\n1:\tbeq $zero, $zero, 2f\n\tadd %1, %2, %3\n2:", "=&r"(where), "+r"(dst)
             : "r"(0x7FFFFFFFu), "r"(1));
    expect_exception("overflow in a delay slot", c0, 12, where, 1);
    check_eq("overflow in a delay slot leaves rd", dst, 0x5A5Au);

    /* Reserved instructions: primary opcode 0x18, SPECIAL function 0x3F. */
    c0 = exc_record[4];
    AT_LABEL("la %0, 1f\n1:\t.word 0x60000000", "=&r"(where) :);
    expect_exception("reserved opcode", c0, 10, where, 0);
    c0 = exc_record[4];
    AT_LABEL("la %0, 1f\n1:\t.word 0x0000003F", "=&r"(where) :);
    expect_exception("reserved SPECIAL function", c0, 10, where, 0);

    /* A misaligned load: AdEL with BadVaddr. */
    c0 = exc_record[4];
    dst = 0x5A5Au;
    AT_LABEL("la %0, 1f\n1:\tlw %1, 2(%2)\n\tnop", "=&r"(where), "+r"(dst) : "r"(mem));
    expect_exception("misaligned lw", c0, 4, where, 0);
    check_eq("misaligned lw: BadVaddr", exc_record[2], (uint32_t)(uintptr_t)mem + 2);
    check_eq("misaligned lw leaves rt", dst, 0x5A5Au);
    TW_MTC0(12, sr0);
}

static void test_cache_isolation(void)
{
    /* With SR.IsC set, stores go to the cache and never reach memory. */
    volatile uint32_t *m = mem;
    m[0] = 0x11111111u;
    const uint32_t sr0 = TW_MFC0(12) & ~0x00010001u;
    __asm__ volatile(".set push\n\t.set noreorder\n\t"
                     "mtc0 %1, $12\n\tnop\n\tnop\n\t"
                     "sw %2, 0(%3)\n\t"
                     "mtc0 %0, $12\n\tnop\n\tnop\n\t"
                     ".set pop" ::"r"(sr0), "r"(sr0 | 0x00010000u), "r"(0x22222222u), "r"(m)
                     : "memory");
    check_eq("store with the cache isolated leaves memory alone", m[0], 0x11111111u);
    m[0] = 0x33333333u;
    check_eq("store after isolation ends reaches memory", m[0], 0x33333333u);
}

int main(void)
{
    test_alu();
    test_muldiv();
    test_loads_stores();
    test_branches();
    test_cop0();
    test_exceptions();
    test_cache_isolation();
    guest_done();
}
