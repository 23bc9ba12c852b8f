/* The interface that translated guest code is compiled against: the CPU
 * context record, the runtime variables translated code reads and writes,
 * the inline timing and load helpers, and the runtime entry points it calls.
 * Plain C99 so that gcc, tcc and C++ compilers all accept it. */
#ifndef PSX_RUNTIME_H
#define PSX_RUNTIME_H

#include <stdint.h>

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

#define PSX_COP0_SR 12
#define PSX_COP0_CAUSE 13
#define PSX_COP0_EPC 14

#ifdef __cplusplus
}
#endif

#endif /* PSX_RUNTIME_H */
