/* The interface that translated guest code is compiled against: the CPU
 * context record, the runtime variables translated code reads and writes,
 * the inline timing and load helpers, and the runtime entry points it calls.
 * Plain C99 so that gcc, tcc and C++ compilers all accept it.
 *
 * Every translated unit carries its own copy of the inline helpers; the
 * runtime functions and variables are defined once by the modules named in
 * the comments (core, bus, gte, overlay). */
#ifndef PSX_RUNTIME_H
#define PSX_RUNTIME_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PsxCpuContext PsxCpuContext;

/* The guest CPU record passed to every translated function. Field order is
 * part of the interface. */
struct PsxCpuContext {
    uint32_t gpr[32];         /* r0..r31; r0 is kept 0 by the code that writes registers */
    uint32_t pc;              /* continuation pc (0 = function entry / nothing next) */
    uint32_t hi, lo;
    uint32_t cop0[32];        /* SR = 12, Cause = 13, EPC = 14 */
    uint32_t gte_data[32];
    uint32_t gte_ctrl[32];    /* FLAG = 31 */
    uint32_t (*read32)(uint32_t addr);
    void (*write32)(uint32_t addr, uint32_t value);
    uint32_t (*read16)(uint32_t addr);          /* zero-extended */
    void (*write16)(uint32_t addr, uint32_t value);
    uint32_t (*read8)(uint32_t addr);           /* zero-extended */
    void (*write8)(uint32_t addr, uint32_t value);
    uint64_t hilo_ready_cycle;
    uint64_t gte_ready_cycle;
    uint8_t load_overlap[33]; /* per register; 32 is the spare "no register" slot */
    uint8_t overlap_index;
    uint8_t last_load_reg;    /* 32 = none */
    uint8_t pending_load_reg; /* 32 = none */
    uint32_t pending_load_overlap;
};

#define PSX_COP0_BADVADDR 8
#define PSX_COP0_SR 12
#define PSX_COP0_CAUSE 13
#define PSX_COP0_EPC 14

/* Register numbers used by the runtime. */
#define PSX_REG_T0 8
#define PSX_REG_T9 25
#define PSX_REG_SP 29
#define PSX_REG_RA 31
#define PSX_REG_NONE 32

/* A translated function: runs guest code on the context and returns with
 * the next guest pc in ctx->pc (0 = nothing next, treated as a return). */
typedef void (*PsxTranslatedFn)(PsxCpuContext* ctx);

/* ---- Dispatch unit records ---------------------------------------------
 * BIOS unit: rows sorted by ascending key (a physical address: kernel code
 * in low RAM, or the BIOS ROM from 0x1FC00000). 16 bytes on 64-bit hosts. */
typedef struct BiosDispatchEntry {
    uint32_t key;
    uint32_t zero;
    PsxTranslatedFn fn;
} BiosDispatchEntry;

/* Game unit row: the full virtual pc (KSEG0), the resume pc inside the
 * function (0 for the entry), the function's code ranges. 24 bytes. */
typedef struct GameDispatchEntry {
    uint32_t pc;
    uint32_t resume_pc;
    uint32_t range_first;
    uint32_t range_count;
    PsxTranslatedFn fn;
} GameDispatchEntry;

/* One code range of a translated game function: guest address and byte
 * length of its instructions in the executable image. */
typedef struct GameCodeRange {
    uint32_t addr;
    uint32_t length;
} GameCodeRange;

/* ---- Runtime variables ---------------------------------------------------
 * Scheduler state (core). */
extern int32_t psx_sched_nest_depth;      /* raised on entry of every translated function */
extern uint64_t psx_cycle_count;          /* committed guest cycles at 33.8688 MHz */
extern uint64_t psx_sched_deadline;       /* next event run; 0 = at the next charge */
extern uint32_t psx_sched_pending;        /* charged, not yet committed */
extern uint32_t psx_sched_pending_limit;  /* batch size at which the batch commits */
extern uint32_t* psx_sched_countdown;     /* attached accumulator, or NULL */
extern int32_t psx_sched_in_events;       /* 1 while the event run steps devices */
extern int32_t psx_sched_conservative;    /* step devices one cycle at a time */
/* Guest cycle scale, 16.16 (core). 0x10000 = every cycle charged. */
extern uint32_t psx_cycle_scale;
extern uint16_t psx_cycle_scale_rem;
/* Memory trace: 0 off, 1 recording, 2 replaying; replay mode (core). */
extern int32_t psx_dispatch_replay_mode;
extern int32_t psx_dispatch_trace_state;
/* The function being run (its table key) and the pc of the last store (core). */
extern uint32_t psx_current_func;
extern uint32_t psx_last_store_pc;
/* The pc of the CPU's last load, kept at least for every load it takes to
 * the bus (outside RAM and the scratchpad) (core). */
extern uint32_t psx_last_bus_load_pc;
/* The CPU's last byte or halfword store: its address and the whole source
 * register, which the CPU drives on the data bus (the on-die registers latch
 * the word whatever the width) (core). */
extern uint32_t psx_last_store_addr, psx_last_store_word;
/* Cached answer of psx_bus_load_delay_enabled; -1 until first read (core). */
extern int32_t psx_cpu_load_delay_switch;
/* Extra cycles of every timed RAM load (PSX_POLL_PROOF), set by the bus when
 * it answers the load-delay switch; 0 = none (core). */
extern int32_t psx_cpu_poll_proof_cycles;
/* The CPU's write queue: the cycle at which the bus has retired every store
 * queued so far (at or before the counter: the queue is empty) (core). */
extern uint64_t psx_cpu_wq_ready;
/* The cycle at which the last store queued to anything but RAM retires (the
 * stores queued before it with it): the on-die registers' loads wait only
 * for that much of the queue (core). */
extern uint64_t psx_cpu_wq_dev_ready;
/* Main RAM and its mirror mask: 0x1FFFFF (2 MiB) or 0x7FFFFF (8 MiB) (bus). */
extern uint8_t* psx_ram_base;
extern uint32_t psx_ram_mask;
/* Nonzero while a data shard records; forces the slow load path (overlay). */
extern int32_t datashard_recording;
/* When set, game code offers each block to psx_interp_precise_slice (interp). */
extern int32_t psx_precise_slice_armed;

/* ---- Runtime functions translated code calls ----------------------------
 * Instruction cache (core/icache). */
void psx_icache_fetch_hook(PsxCpuContext* ctx, uint32_t pc);
/* Precise slices: nonzero when the interpreter ran the block (ctx->pc set). */
int32_t psx_interp_precise_slice(PsxCpuContext* ctx, uint32_t pc, uint32_t count, int32_t force);

/* Interrupts and exception frames (core). */
void psx_irq_poll(PsxCpuContext* ctx, uint32_t pc);
void psx_exc_mark_return(PsxCpuContext* ctx);
void psx_exc_unwind_redispatch(PsxCpuContext* ctx);

/* Timed loads (bus). rt = destination register (32 = none), mask = the
 * registers the load instruction touches (bit n = register n). */
uint32_t psx_bus_load32_timed(PsxCpuContext* ctx, uint32_t addr, uint32_t rt, uint32_t mask);
uint32_t psx_bus_load16_timed(PsxCpuContext* ctx, uint32_t addr, uint32_t rt, uint32_t mask);
uint32_t psx_bus_load8_timed(PsxCpuContext* ctx, uint32_t addr, uint32_t rt, uint32_t mask);
uint32_t psx_bus_load32_waited(PsxCpuContext* ctx, uint32_t addr);
int32_t psx_bus_load_delay_enabled(void);
/* Bus cycles a store of `width` bytes to physical address phys outside RAM
 * and the scratchpad keeps the bus (bus; the core asks through
 * psx_cpu_wq_io_store_cycles). */
uint32_t psx_bus_store_cycles(uint32_t phys, uint32_t width);
/* The same, asked by the core through its bus links (0 while no bus is
 * attached). */
uint32_t psx_cpu_wq_io_store_cycles(uint32_t phys, uint32_t width);

/* Latency interlocks and the scheduler (core). */
uint32_t psx_cpu_mult_latency(int32_t x);
uint32_t psx_cpu_multu_latency(uint32_t x);
uint64_t psx_cpu_muldiv_start(PsxCpuContext* ctx, uint32_t cycles);
void psx_cpu_muldiv_wait(PsxCpuContext* ctx);
void psx_cpu_gte_wait(PsxCpuContext* ctx);
void psx_cpu_gte_wait_result(PsxCpuContext* ctx, uint8_t reg);
void psx_sched_run_events(void);
void psx_sched_step_cycles(uint32_t n);

/* Geometry coprocessor (gte). */
uint32_t psx_gte_command(PsxCpuContext* ctx, uint32_t command);
uint32_t psx_gte_read_data(PsxCpuContext* ctx, uint32_t n);
void psx_gte_write_data(PsxCpuContext* ctx, uint32_t n, uint32_t value);
uint32_t psx_gte_read_control(PsxCpuContext* ctx, uint32_t n);
void psx_gte_write_control(PsxCpuContext* ctx, uint32_t n, uint32_t value);

/* Precise-vertex hooks (gte). */
void pgxp_alu_hook(PsxCpuContext* ctx, uint32_t instruction, uint32_t result, uint32_t a, uint32_t b);
void pgxp_load_hook(PsxCpuContext* ctx, uint32_t instruction, uint32_t addr, uint32_t value);
void pgxp_store_hook(PsxCpuContext* ctx, uint32_t instruction, uint32_t addr, uint32_t value);
void pgxp_muldiv_hook(PsxCpuContext* ctx, uint32_t instruction, uint32_t hi, uint32_t lo,
                      uint32_t rs_value, uint32_t rt_value);
void pgxp_cop2_hook(PsxCpuContext* ctx, uint32_t instruction, uint32_t value, uint32_t addr);
void pgxp_swc2_hook(uint32_t addr, uint32_t reg);

/* System calls and traps (core). psx_exc_syscall (ctx->pc = the SYSCALL's
 * address): 0 = continue with the next instruction, nonzero = leave the
 * function, ctx->pc set. psx_exc_overflow (ctx->pc = the ADD/ADDI/SUB's
 * address) delivers the Overflow exception to the guest's handler; the
 * function then leaves with ctx->pc as the handler left it (the run ends only
 * when the guest has no handler). BREAK and address errors end the run. */
int32_t psx_exc_syscall(PsxCpuContext* ctx);
void psx_exc_break(PsxCpuContext* ctx, uint32_t code, uint32_t pc);
void psx_exc_overflow(PsxCpuContext* ctx);
void psx_exc_address_error(PsxCpuContext* ctx, uint32_t addr, uint32_t pc);

/* Game dispatch unit (core). */
int32_t psx_dispatch_game_native_ok(uint32_t pc);
void psx_dispatch_unknown_target(PsxCpuContext* ctx, uint32_t pc, uint32_t key);

/* ---- Inline helpers -------------------------------------------------------*/

/* Commit n cycles now, folding in the pending batch. */
static inline void psx_cpu_commit_cycles(uint32_t n)
{
    uint32_t p = psx_sched_pending;
    if (p != 0) {
        psx_sched_pending = 0;
        psx_sched_pending_limit = 0;
        if ((uint32_t)(n + p) < n) {
            psx_cycle_count += p;
            if (!psx_sched_in_events &&
                (psx_sched_deadline == 0 || psx_cycle_count >= psx_sched_deadline))
                psx_sched_run_events();
        } else {
            n += p;
            if (n == 0)
                return;
        }
    }
    if (psx_dispatch_replay_mode || psx_sched_conservative) {
        psx_sched_step_cycles(n);
        return;
    }
    psx_cycle_count += n;
    if (!psx_sched_in_events &&
        (psx_sched_deadline == 0 || psx_cycle_count >= psx_sched_deadline))
        psx_sched_run_events();
}

/* Charge n cycles through the 16.16 scale; the fraction carries over. */
static inline void psx_cpu_add_cycles_scaled(uint32_t n)
{
    uint64_t c = (uint64_t)n * psx_cycle_scale + psx_cycle_scale_rem;
    psx_cycle_scale_rem = (uint16_t)(c & 0xFFFF);
    n = (uint32_t)(c >> 16);
    if (n == 0)
        return;
    psx_cpu_commit_cycles(n);
}

/* Charge n instruction cycles; most charges only grow the batch. */
static inline void psx_cpu_add_cycles(uint32_t n)
{
    uint32_t p, t, limit;
    if (psx_cycle_scale != 0x10000) {
        psx_cpu_add_cycles_scaled(n);
        return;
    }
    if (psx_dispatch_replay_mode || psx_sched_conservative) {
        psx_cpu_commit_cycles(n);
        return;
    }
    if (psx_sched_in_events) {
        psx_cycle_count += n;
        return;
    }
    if (psx_sched_countdown != NULL) {
        uint32_t* cd = psx_sched_countdown;
        uint32_t v = *cd;
        uint32_t s = v + n;
        if (s >= v && s <= 0x0FFFFFFFu) {
            *cd = s;
            return;
        }
        *cd = 0;
        psx_sched_countdown = NULL;
        if (v != 0)
            psx_cpu_commit_cycles(v);
        psx_sched_countdown = cd;
        *cd = n;
        return;
    }
    p = psx_sched_pending;
    t = p + n;
    if (t < p) {
        psx_sched_pending = 0;
        psx_sched_pending_limit = 0;
        psx_cycle_count += p;
        if (!psx_sched_in_events &&
            (psx_sched_deadline == 0 || psx_cycle_count >= psx_sched_deadline))
            psx_sched_run_events();
        psx_cpu_commit_cycles(n);
        return;
    }
    if (psx_sched_nest_depth > 0) {
        psx_sched_pending = t;
        return;
    }
    if (p != 0) {
        if (t >= psx_sched_pending_limit) {
            psx_sched_pending = 0;
            psx_sched_pending_limit = 0;
            psx_cpu_commit_cycles(t);
        } else {
            psx_sched_pending = t;
        }
        return;
    }
    if (psx_sched_deadline > psx_cycle_count) {
        uint64_t d = psx_sched_deadline - psx_cycle_count;
        limit = d < 64 ? (uint32_t)d : 64;
    } else {
        limit = 1;
    }
    if (n < limit) {
        psx_sched_pending = n;
        psx_sched_pending_limit = limit;
    } else {
        psx_cpu_commit_cycles(n);
    }
}

/* Commit the attached accumulator and the pending batch. */
static inline void psx_cpu_flush_cycles(void)
{
    uint32_t* cd = psx_sched_countdown;
    if (cd != NULL && *cd != 0) {
        uint32_t v = *cd;
        *cd = 0;
        psx_sched_countdown = NULL;
        psx_cpu_commit_cycles(v);
        psx_sched_countdown = cd;
    }
    if (psx_sched_pending != 0) {
        uint32_t p = psx_sched_pending;
        psx_sched_pending = 0;
        psx_sched_pending_limit = 0;
        psx_cpu_commit_cycles(p);
    }
}

/* ---- The write queue ------------------------------------------------------
 * A store goes into the CPU's write queue (4 entries) and the CPU moves on;
 * the bus retires the queued stores one after the other, each taking the
 * bus for its region's store time. A load from RAM or a device waits until
 * the queue has drained; a load of an on-die register (memory control, the
 * serial ports, interrupts, DMA, the root counters) does not wait for the
 * RAM stores queued after the last store to anything else. A store waits
 * only while all 4 entries are taken. Scratchpad stores never enter it (the
 * scratchpad is inside the CPU). The queue is kept as the cycle its last
 * store retires (psx_cpu_wq_ready) and the cycle its last store outside RAM
 * retires (psx_cpu_wq_dev_ready, never counted past the first); "now" is
 * the counter with the cycles charged but not yet committed. */
#define PSX_WQ_DEPTH 4u
/* A RAM store keeps the bus 7 cycles (the DRAM's access and its precharge):
 * a run of stores settles at one each 7 cycles, and a load right behind one
 * sets itself up (psx_cpu_load_setup_left) while it waits. */
#define PSX_WQ_RAM_CYCLES 7u
/* A queue further ahead than this is one the counter moved back from (a
 * state loaded): it counts as empty. */
#define PSX_WQ_MAX_AHEAD 1024u

/* Bus time of a store to addr (0: it does not enter the queue). */
static inline uint32_t psx_cpu_wq_store_cycles(uint32_t addr, uint32_t width)
{
    uint32_t phys = addr & 0x1FFFFFFFu;
    if (addr >= 0xC0000000u || (phys & 0x1FFFFC00u) == 0x1F800000u)
        return 0; /* cache control, the scratchpad: inside the CPU */
    if (phys < 0x800000u)
        return PSX_WQ_RAM_CYCLES;
    return psx_cpu_wq_io_store_cycles(phys, width);
}

/* Cycles a bus access made at `now` waits for the queue to drain. */
static inline uint32_t psx_cpu_wq_wait(uint64_t now)
{
    uint64_t r = psx_cpu_wq_ready;
    if (r <= now)
        return 0;
    if (r - now > PSX_WQ_MAX_AHEAD) {
        psx_cpu_wq_ready = now;
        return 0;
    }
    return (uint32_t)(r - now);
}

/* Cycles a load of an on-die register made at `now` waits: for the stores
 * up to the last one outside RAM. */
static inline uint32_t psx_cpu_wq_dev_wait(uint64_t now)
{
    uint32_t w = psx_cpu_wq_wait(now);
    uint64_t d = psx_cpu_wq_dev_ready;
    if (w == 0 || d <= now)
        return 0;
    return d - now < w ? (uint32_t)(d - now) : w;
}

/* Notes a store to addr just queued (psx_cpu_wq_push): outside RAM, the
 * on-die registers' loads wait for it. */
static inline void psx_cpu_wq_note_store(uint32_t addr)
{
    if ((addr & 0x1FFFFFFFu) >= 0x800000u)
        psx_cpu_wq_dev_ready = psx_cpu_wq_ready;
}

/* Queues a store of `cycles` bus time made at `now`; returns the cycles the
 * CPU waits first for a free entry (the queue full). */
static inline uint32_t psx_cpu_wq_push(uint64_t now, uint32_t cycles)
{
    uint64_t r = psx_cpu_wq_ready;
    uint32_t stall = 0;
    if (r <= now || r - now > PSX_WQ_MAX_AHEAD) {
        r = now;
    } else if (r - now > (uint64_t)(PSX_WQ_DEPTH - 1u) * cycles) {
        stall = (uint32_t)(r - now) - (PSX_WQ_DEPTH - 1u) * cycles;
    }
    psx_cpu_wq_ready = r + cycles;
    return stall;
}

/* The counter with the cycles charged and not yet committed. */
static inline uint64_t psx_cpu_now(void)
{
    uint64_t n = psx_cycle_count + psx_sched_pending;
    if (psx_sched_countdown != NULL)
        n += *psx_sched_countdown;
    return n;
}

/* The general executor's store of `width` bytes to addr: queued, the CPU
 * waiting for a free entry. */
static inline void psx_cpu_wq_store(uint32_t addr, uint32_t width)
{
    uint32_t c, s;
    if (psx_cpu_load_delay_switch == 0)
        return;
    c = psx_cpu_wq_store_cycles(addr, width);
    if (c == 0)
        return;
    s = psx_cpu_wq_push(psx_cpu_now(), c);
    psx_cpu_wq_note_store(addr);
    if (s != 0)
        psx_cpu_add_cycles(s);
}

/* The general executor's load from the bus: the wait for the queue (the
 * cycles returned). */
static inline uint32_t psx_cpu_wq_load_wait(void)
{
    uint32_t w = psx_cpu_wq_wait(psx_cpu_now());
    if (w != 0)
        psx_cpu_add_cycles(w);
    return w;
}

/* The same for a load of an on-die register. */
static inline uint32_t psx_cpu_wq_dev_load_wait(void)
{
    uint32_t w = psx_cpu_wq_dev_wait(psx_cpu_now());
    if (w != 0)
        psx_cpu_add_cycles(w);
    return w;
}

/* A load that does not follow another load (last_reg, the register of the
 * load one instruction back, is PSX_REG_NONE or above) first sets up the
 * bus for 2 cycles; a load that waited for the bus (the write queue, a DMA
 * burst) set it up while it waited. The cycles of it left after `waited`.
 * Known gap: a root counter read through a called accessor (lhu v0;
 * jr ra; andi v0 - the result used right after the delay slot) costs the
 * console nothing beyond its instruction (a timing loop of 123
 * instructions with two such reads and a RAM store takes 123 cycles),
 * while the same load in a loop of unrelated instructions takes 2 more
 * cycles than an instruction. Here such a read costs 4 more: these 2, the
 * register's wait state, and one of its 2 bus cycles (the delay slot does
 * not overlap the access, the using instruction hides one cycle). No rule
 * of set-up, bus time and overlap tried here gives both figures. */
#define PSX_LOAD_SETUP_CYCLES 2u
static inline uint32_t psx_cpu_load_setup_left(uint32_t last_reg, uint32_t waited)
{
    if (last_reg < 32u || waited >= PSX_LOAD_SETUP_CYCLES)
        return 0;
    return PSX_LOAD_SETUP_CYCLES - waited;
}

/* Clear the overlap countdowns of the registers in mask (bit 0 excepted). */
static inline void psx_cpu_clear_touched(PsxCpuContext* ctx, uint32_t mask)
{
    mask &= ~1u;
    while (mask != 0) {
#if defined(__GNUC__) && !defined(__TINYC__)
        unsigned b = (unsigned)__builtin_ctz(mask);
#else
        unsigned b = 0;
        while (((mask >> b) & 1u) == 0)
            b++;
#endif
        ctx->load_overlap[b] = 0;
        mask &= mask - 1;
    }
}

/* Per-instruction timing of a non-load instruction: absorb the cycle into
 * a running load overlap or charge it, end the overlap of touched
 * registers, install the countdown of the load one instruction back. */
static inline void psx_cpu_tick(PsxCpuContext* ctx, uint32_t mask)
{
    uint8_t i = ctx->overlap_index;
    uint8_t r;
    if (ctx->load_overlap[i] != 0)
        ctx->load_overlap[i]--;
    else
        psx_cpu_add_cycles(1);
    psx_cpu_clear_touched(ctx, mask);
    r = ctx->pending_load_reg;
    ctx->load_overlap[r] = (uint8_t)ctx->pending_load_overlap;
    ctx->last_load_reg = r;
    ctx->overlap_index |= (uint8_t)(r & 31);
    ctx->pending_load_reg = PSX_REG_NONE;
}

/* Timing of a RAM fast-path load into rt once load delays are known to be
 * on (the execution core, which asks the bus through its links). */
static inline void psx_cpu_load_timing_on(PsxCpuContext* ctx, uint32_t rt, uint32_t mask)
{
    uint8_t i, e;
    uint32_t waited = psx_cpu_wq_load_wait();
    i = ctx->overlap_index;
    if (ctx->load_overlap[i] != 0)
        ctx->load_overlap[i]--;
    else
        psx_cpu_add_cycles(1);
    psx_cpu_clear_touched(ctx, mask);
    e = ctx->pending_load_reg;
    if (e == rt)
        e = 0;
    ctx->load_overlap[e] = (uint8_t)ctx->pending_load_overlap;
    ctx->last_load_reg = e;
    ctx->load_overlap[(e & 31) | ctx->overlap_index] = 0;
    ctx->overlap_index = 0;
    ctx->pending_load_reg = PSX_REG_NONE;
    ctx->pending_load_overlap = 5;
    psx_cpu_add_cycles(5u + psx_cpu_load_setup_left(ctx->last_load_reg, waited));
    ctx->pending_load_reg = (uint8_t)rt;
    if (psx_cpu_poll_proof_cycles > 0 && !psx_dispatch_replay_mode)
        psx_cpu_add_cycles((uint32_t)psx_cpu_poll_proof_cycles);
}

/* Timing of a RAM fast-path load into rt. */
static inline void psx_cpu_load_timing(PsxCpuContext* ctx, uint32_t rt, uint32_t mask)
{
    int32_t sw = psx_cpu_load_delay_switch;
    if (sw < 0) {
        sw = psx_bus_load_delay_enabled() ? 1 : 0;
        psx_cpu_load_delay_switch = sw;
    }
    if (sw)
        psx_cpu_load_timing_on(ctx, rt, mask);
}

/* LW of an aligned address. */
static inline uint32_t psx_cpu_load32(PsxCpuContext* ctx, uint32_t addr, uint32_t rt, uint32_t mask)
{
    uint32_t w;
    if (psx_dispatch_trace_state || datashard_recording || (addr & 0x1FFFFFFFu) >= 0x800000u)
        return psx_bus_load32_timed(ctx, addr, rt, mask);
    psx_cpu_load_timing(ctx, rt, mask);
    memcpy(&w, psx_ram_base + ((addr & 0x1FFFFFFFu) & psx_ram_mask), 4);
    return w;
}

/* LH/LHU of an aligned address, zero-extended. */
static inline uint32_t psx_cpu_load16(PsxCpuContext* ctx, uint32_t addr, uint32_t rt, uint32_t mask)
{
    uint16_t h;
    if (psx_dispatch_trace_state || datashard_recording || (addr & 0x1FFFFFFFu) >= 0x800000u)
        return psx_bus_load16_timed(ctx, addr, rt, mask);
    psx_cpu_load_timing(ctx, rt, mask);
    memcpy(&h, psx_ram_base + ((addr & 0x1FFFFFFFu) & psx_ram_mask), 2);
    return h;
}

static inline uint32_t psx_cpu_lwl(PsxCpuContext* ctx, uint32_t addr, uint32_t old, uint32_t rt, uint32_t mask)
{
    uint32_t w = psx_cpu_load32(ctx, addr & ~3u, rt, mask);
    switch (addr & 3u) {
    case 0: return (w << 24) | (old & 0x00FFFFFFu);
    case 1: return (w << 16) | (old & 0x0000FFFFu);
    case 2: return (w << 8) | (old & 0x000000FFu);
    default: return w;
    }
}

static inline uint32_t psx_cpu_lwr(PsxCpuContext* ctx, uint32_t addr, uint32_t old, uint32_t rt, uint32_t mask)
{
    uint32_t w = psx_cpu_load32(ctx, addr & ~3u, rt, mask);
    switch (addr & 3u) {
    case 0: return w;
    case 1: return (w >> 8) | (old & 0xFF000000u);
    case 2: return (w >> 16) | (old & 0xFFFF0000u);
    default: return (w >> 24) | (old & 0xFFFFFF00u);
    }
}

static inline void psx_cpu_swl(PsxCpuContext* ctx, uint32_t addr, uint32_t v)
{
    uint32_t m = ctx->read32(addr & ~3u);
    uint32_t r;
    switch (addr & 3u) {
    case 0: r = (m & 0xFFFFFF00u) | (v >> 24); break;
    case 1: r = (m & 0xFFFF0000u) | (v >> 16); break;
    case 2: r = (m & 0xFF000000u) | (v >> 8); break;
    default: r = v; break;
    }
    ctx->write32(addr & ~3u, r);
}

static inline void psx_cpu_swr(PsxCpuContext* ctx, uint32_t addr, uint32_t v)
{
    uint32_t m = ctx->read32(addr & ~3u);
    uint32_t r;
    switch (addr & 3u) {
    case 0: r = v; break;
    case 1: r = (m & 0x000000FFu) | (v << 8); break;
    case 2: r = (m & 0x0000FFFFu) | (v << 16); break;
    default: r = (m & 0x00FFFFFFu) | (v << 24); break;
    }
    ctx->write32(addr & ~3u, r);
}

#ifdef __cplusplus
}
#endif

#endif /* PSX_RUNTIME_H */
