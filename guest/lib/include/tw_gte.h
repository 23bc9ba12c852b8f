/* tw_gte.h - moving values to and from the geometry transformation engine
 * (coprocessor 2) and issuing its commands from guest C code.
 *
 * Register numbers are the GTE's own: data registers 0-31 (VXY0 = 0, VZ0 = 1,
 * ..., SXY0-2 = 12-14, SXYP = 15, SZ0-3 = 16-19, MAC0 = 24, IRGB = 28,
 * ORGB = 29, LZCS/LZCR = 30/31) for MTC2/MFC2/LWC2/SWC2, control registers
 * 0-31 (rotation matrix 0-4, translation 5-7, OFX/OFY = 24/25, H = 26,
 * FLAG = 31) for CTC2/CFC2.
 *
 * Each transfer is followed by a nop: a value moved out with MFC2/CFC2 reaches
 * the CPU register one instruction late, and after a move in the next
 * instruction is never a command that would read the register at once.
 *
 * Coprocessor 2 must be usable (SR bit 30) before any of this runs: the
 * kernel enables it for a program it starts from disc; a program that may run
 * without that calls GTE_ENABLE() first. */
#ifndef TW_GTE_H
#define TW_GTE_H

#include <stdint.h>

#include "tw_guest.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sets SR.CU2, leaving the other status bits as they are. */
#define GTE_ENABLE() TW_MTC0(12, TW_MFC0(12) | 0x40000000u)

/* ---- transfers ------------------------------------------------------------ */
#define MTC2(reg, v) __asm__ volatile("mtc2 %0, $" #reg "\n\tnop" ::"r"((uint32_t)(v)))
#define CTC2(reg, v) __asm__ volatile("ctc2 %0, $" #reg "\n\tnop" ::"r"((uint32_t)(v)))
#define MFC2(reg)                                                              \
    ({                                                                         \
        uint32_t tw_gte_v_;                                                    \
        __asm__ volatile("mfc2 %0, $" #reg "\n\tnop" : "=r"(tw_gte_v_));       \
        tw_gte_v_;                                                             \
    })
#define CFC2(reg)                                                              \
    ({                                                                         \
        uint32_t tw_gte_v_;                                                    \
        __asm__ volatile("cfc2 %0, $" #reg "\n\tnop" : "=r"(tw_gte_v_));       \
        tw_gte_v_;                                                             \
    })
/* Data register <-> the word at p (p word aligned). */
#define LWC2(reg, p) __asm__ volatile("lwc2 $" #reg ", 0(%0)\n\tnop" ::"r"(p) : "memory")
#define SWC2(reg, p) __asm__ volatile("swc2 $" #reg ", 0(%0)\n\tnop" ::"r"(p) : "memory")

/* ---- command words ---------------------------------------------------------
 * The encodings the console's libraries use (sf = 1 for the 12-bit fraction
 * where the command has it; NCCS also with lm = 1). Bits 20-24 hold a
 * command number of their own that the hardware ignores; bits 0-5 select the
 * command. GTE_CYCLES_x is the number of cycles the command keeps the GTE
 * busy. */
#define GTE_OP_RTPS 0x4A180001   /* perspective transform of V0 */
#define GTE_OP_RTPT 0x4A280030   /* perspective transform of V0, V1, V2 */
#define GTE_OP_NCLIP 0x4B400006  /* normal clipping: MAC0 = signed area of SXY0-2 */
#define GTE_OP_AVSZ4 0x4B68002E  /* OTZ = ZSF4 * (SZ0 + SZ1 + SZ2 + SZ3) */
#define GTE_OP_NCCS 0x4B08041B   /* normal colour colour of V0 with RGBC */
#define GTE_CYCLES_RTPS 15
#define GTE_CYCLES_RTPT 23
#define GTE_CYCLES_NCLIP 8
#define GTE_CYCLES_AVSZ4 6
#define GTE_CYCLES_NCCS 17

#define TW_GTE_STR_(x) #x
#define TW_GTE_STR(x) TW_GTE_STR_(x)

/* Issues a command word between two pairs of nops and goes on: on the console
 * an instruction that reads a GTE register while the command still runs holds
 * the CPU until it ends. */
#define GTE_CMD(word) \
    __asm__ volatile("nop\n\tnop\n\t.word " TW_GTE_STR(word) "\n\tnop\n\tnop" ::: "memory")
/* Issues a command word followed by `cycles` nops, so its results are in place
 * before the next instruction without relying on that hold. */
#define GTE_CMD_WAIT(word, cycles) \
    __asm__ volatile(".word " TW_GTE_STR(word) "\n\t.rept " TW_GTE_STR(cycles) "\n\tnop\n\t.endr")

/* By name: GTE_ISSUE(RTPT), GTE_RUN(NCLIP). */
#define GTE_ISSUE(name) GTE_CMD(GTE_OP_##name)
#define GTE_RUN(name) GTE_CMD_WAIT(GTE_OP_##name, GTE_CYCLES_##name)

/* A plain view: identity rotation, no translation, screen offsets 0 and
 * projection distance H (a vertex at depth H projects onto its own x and
 * y). */
#define GTE_PLAIN_VIEW(h) \
    do {                  \
        CTC2(0, 0x1000);  \
        CTC2(1, 0);       \
        CTC2(2, 0x1000);  \
        CTC2(3, 0);       \
        CTC2(4, 0x1000);  \
        CTC2(5, 0);       \
        CTC2(6, 0);       \
        CTC2(7, 0);       \
        CTC2(24, 0);      \
        CTC2(25, 0);      \
        CTC2(26, (h));    \
    } while (0)

#ifdef __cplusplus
}
#endif

#endif
