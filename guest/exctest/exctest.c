/* CPU exceptions that programs handle. Like hardware test programs, this one
 * replaces the kernel's SystemErrorUnresolvedException (A(40h), entry 40h of
 * the A0h table) with its own function: the kernel calls it for every
 * exception that is neither an interrupt nor a system call, after the
 * priority chains, and returns from the exception through the current TCB
 * when it returns. The function notes the cause and moves EPC past the
 * fault (to the return address for a bus error of an instruction fetch:
 * the faulting "instruction" is the call's target: the scratchpad, the gaps
 * of the I/O region and memory that maps nothing), or past the delay slot
 * when Cause.BD is set (EPC then points at the branch). Loads and stores of
 * memory that maps nothing raise a data bus error at the instruction,
 * leaving BadVaddr and a faulting load's register alone; the expansion
 * regions and the ROM map only the size their memory-control words select.
 * Coprocessor instructions fault only while SR's enable bit of their
 * coprocessor is clear. */
#include "tw_guest.h"
#include "tw_io.h"

void fault_reserved(void);
void fault_cop1(void);
void fault_joy_ctrl_word(void);
void cop2_off_mfc2(void);
void cop2_off_swc2(void);
void cop1_on_mfc1(void);
void cop3_on_mfc3(void);
void cop3_on_swc3(void);
void cop0_on_swc0(void);
void cop0_command_0(void);
void dbe_lw_past_ram(void);
void dbe_sh_kuseg_gap(void);
void dbe_lb_scratch_kseg1(void);
void dbe_lw_past_exp1(void);
void dbe_lbu_past_exp3(void);
void dbe_sw_kseg2(void);
void dbe_lwl_past_bios(void);
void dbe_swr_io_gap(void);
void dbe_lw_exp3(void);
void dbe_load_in_delay_slot(void);
uint32_t dbe_load_keeps_register(void);

#define A0_UNRESOLVED 0x80000300u /* A0h table entry 40h */
#define TCB_EPC 0x88
#define TCB_RA 0x84
#define TCB_CAUSE 0x98

static volatile uint32_t seen, seen_cause, seen_epc, seen_badvaddr;
static uint32_t mirror_words[2];
static volatile uint32_t *mirror_code;

static void on_exception(void)
{
    uint32_t tcb = **(volatile uint32_t **)0x80000108u;
    volatile uint32_t *epc = (volatile uint32_t *)(tcb + TCB_EPC);
    seen++;
    seen_cause = *(volatile uint32_t *)(tcb + TCB_CAUSE);
    seen_epc = *epc;
    seen_badvaddr = TW_MFC0(8);
    if (((seen_cause >> 2) & 0x1F) == 6)
        *epc = *(volatile uint32_t *)(tcb + TCB_RA);
    else
        *epc += (seen_cause & 0x80000000u) ? 8 : 4; /* past a delay slot: its branch's target */
}

struct fault_case {
    const char *name;
    void (*run)(void);
    uint32_t code;     /* Cause.ExcCode; 0: the code runs without an exception */
    uint32_t ce;       /* Cause bits 28..29 */
    uint32_t epc;      /* below 100h: an offset into run */
    uint32_t badvaddr; /* 0: not looked at */
    uint32_t bd;       /* Cause bit 31: the fault is in a branch delay slot */
    uint32_t data;     /* a bus error's data address, which BadVaddr does not take */
};

/* The top word of RAM's last mirror: the delay slot of a jump there lies
 * past RAM's mirrors. */
#define RAM_MIRROR_TOP 0xA07FFFFCu

#define JR_RA 0x03E00008u

int main(void)
{
    /* "jr ra" in the scratchpad, in channel 0's block register (its
     * control register after it reads 0: a nop) and in the SPU's first
     * voice (two halfword registers). Fetching from the scratchpad faults;
     * from the I/O ports the CPU runs what the registers read. */
    *(volatile uint32_t *)0x1F800000u = JR_RA;
    *(volatile uint32_t *)0x1F800004u = 0;
    tw_write32(0x1F801084u, JR_RA);
    tw_write32(0x1F801088u, 0);
    tw_write16(0x1F801C00u, JR_RA & 0xFFFF);
    tw_write16(0x1F801C02u, JR_RA >> 16);
    tw_write16(0x1F801C04u, 0);
    tw_write16(0x1F801C06u, 0);
    /* "jr ra" in RAM, run through KSEG1 and its mirror 6 MiB up (2 MiB of
     * RAM repeat through the first 8). */
    mirror_code = (volatile uint32_t *)(0xA0000000u | ((uint32_t)mirror_words & 0x1FFFFFFFu));
    mirror_code[0] = JR_RA;
    mirror_code[1] = 0;
    volatile uint32_t *top = (volatile uint32_t *)RAM_MIRROR_TOP;
    const uint32_t top_word = *top;
    *top = JR_RA;

    const struct fault_case cases[] = {
        {"reserved instruction", fault_reserved, 10, 0, 0, 0, 0, 0},
        {"coprocessor 1 unusable", fault_cop1, 11, 1, 0, 0, 0, 0},
        {"word store to JOY_CTRL", fault_joy_ctrl_word, 5, 0, 4, 0x1F80104Au, 0, 0},
        {"GTE transfer with CU2 clear", cop2_off_mfc2, 11, 2, 24, 0, 0, 0},
        {"SWC2 with CU2 clear", cop2_off_swc2, 11, 2, 24, 0, 0, 0},
        {"COP1 with CU1 set", cop1_on_mfc1, 0, 0, 0, 0, 0, 0},
        {"COP3 with CU3 set", cop3_on_mfc3, 0, 0, 0, 0, 0, 0},
        {"SWC3 with CU3 set", cop3_on_swc3, 0, 0, 0, 0, 0, 0},
        {"SWC0 with CU0 set", cop0_on_swc0, 0, 0, 0, 0, 0, 0},
        {"COP0 command 00h", cop0_command_0, 0, 0, 0, 0, 0, 0},
        {"code in the scratchpad", (void (*)(void))0x1F800000u, 6, 0, 0x1F800000u, 0, 0, 0},
        {"code in the scratchpad through KSEG1", (void (*)(void))0xBF800000u, 6, 0, 0xBF800000u, 0, 0, 0},
        {"code in the DMA registers", (void (*)(void))0x1F801084u, 0, 0, 0, 0, 0, 0},
        {"code past the I/O ports", (void (*)(void))0x1F803000u, 6, 0, 0x1F803000u, 0, 0, 0},
        {"code in the SPU registers", (void (*)(void))0xBF801C00u, 0, 0, 0, 0, 0, 0},
        {"code past RAM's mirrors", (void (*)(void))0x80900000u, 6, 0, 0x80900000u, 0, 0, 0},
        {"code in the expansion region without a device", (void (*)(void))0x1F000000u, 6, 0, 0x1F000000u, 0, 0, 0},
        {"code in a gap of KUSEG", (void (*)(void))0x10000000u, 6, 0, 0x10000000u, 0, 0, 0},
        {"code past the BIOS ROM", (void (*)(void))0xBFC80000u, 6, 0, 0xBFC80000u, 0, 0, 0},
        {"code in KSEG2", (void (*)(void))0xC0000000u, 6, 0, 0xC0000000u, 0, 0, 0},
        {"code in a RAM mirror", (void (*)(void))((uint32_t)mirror_code + 0x600000u), 0, 0, 0, 0, 0, 0},
        {"delay slot past RAM's mirrors", (void (*)(void))RAM_MIRROR_TOP, 6, 0, RAM_MIRROR_TOP, 0, 1, 0},
        {"word load past RAM's mirrors", dbe_lw_past_ram, 7, 0, 8, 0, 0, 0x80900000u},
        {"halfword store to a gap of KUSEG", dbe_sh_kuseg_gap, 7, 0, 8, 0, 0, 0x10000000u},
        {"byte load of the scratchpad through KSEG1", dbe_lb_scratch_kseg1, 7, 0, 8, 0, 0, 0xBF800000u},
        {"word load past expansion 1's 512 KiB", dbe_lw_past_exp1, 7, 0, 8, 0, 0, 0x1F080000u},
        {"byte load past expansion 3's byte", dbe_lbu_past_exp3, 7, 0, 8, 0, 0, 0x1FA00001u},
        {"word store to KSEG2", dbe_sw_kseg2, 7, 0, 8, 0, 0, 0xC0000000u},
        {"LWL past the BIOS ROM", dbe_lwl_past_bios, 7, 0, 8, 0, 0, 0xBFC80003u},
        {"SWR between the scratchpad and the I/O ports", dbe_swr_io_gap, 7, 0, 8, 0, 0, 0x1F800801u},
        {"word load of expansion 3's byte", dbe_lw_exp3, 0, 0, 0, 0, 0, 0},
        {"load in a branch delay slot", dbe_load_in_delay_slot, 7, 0, 8, 0, 1, 0x80900000u},
    };
    volatile uint32_t *entry = (volatile uint32_t *)A0_UNRESOLVED;
    const uint32_t kernel_handler = *entry;
    *entry = (uint32_t)on_exception;
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const struct fault_case *c = &cases[i];
        seen = 0;
        c->run();
        uint32_t want_epc = c->epc < 0x100 ? (uint32_t)c->run + c->epc : c->epc;
        char what[96];
        snprintf(what, sizeof what, "%s: exceptions", c->name);
        check_eq(what, seen, c->code ? 1 : 0);
        if (!c->code) continue;
        snprintf(what, sizeof what, "%s: cause", c->name);
        check_eq(what, seen_cause & 0xB000007Cu, c->code << 2 | c->ce << 28 | c->bd << 31);
        snprintf(what, sizeof what, "%s: EPC", c->name);
        check_eq(what, seen_epc, want_epc);
        if (c->code == 6) {
            /* A bus error leaves BadVaddr as it was. */
            snprintf(what, sizeof what, "%s: BadVaddr not the fetch", c->name);
            check_eq(what, seen_badvaddr == want_epc, 0);
        }
        if (c->data) {
            snprintf(what, sizeof what, "%s: BadVaddr not the data address", c->name);
            check_eq(what, seen_badvaddr == c->data, 0);
        }
        if (c->badvaddr) {
            snprintf(what, sizeof what, "%s: BadVaddr", c->name);
            check_eq(what, seen_badvaddr, c->badvaddr);
        }
    }
    seen = 0;
    check_eq("faulting load: register kept", dbe_load_keeps_register(), 0x5A5A0000u);
    check_eq("faulting load: exceptions", seen, 1);
    *top = top_word;
    *entry = kernel_handler;
    printf("exctest: %u cases\n", (unsigned)(sizeof cases / sizeof cases[0]));
    return 0;
}
