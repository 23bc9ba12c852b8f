/* Shared by the DMA timing programs: root counter 0 as the stopwatch, the
 * DMA register stores as a console program makes them, and a line of text
 * drawn on screen with GP0 writes (and printed over the TTY) after each
 * case, as test programs for the console show their results. */
#ifndef DMATIME_H
#define DMATIME_H

#include <stdint.h>

#include "tw_guest.h"
#include "tw_io.h"

#define GP0 0x1F801810u
#define GP1 0x1F801814u
#define GPUSTAT 0x1F801814u
#define T0_COUNT 0x1F801100u
#define T0_MODE 0x1F801104u

/* A case run between two reads of root counter 0, which counts system
 * clock cycles (cycles between the reads, the reads and the call
 * included), with its four arguments in registers before the first read;
 * the second of two runs (the first brings the code into the instruction
 * cache). */
typedef void (*dt_case)(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3);
uint32_t dt_time(dt_case fn, const uint32_t args[4]);

/* Counter 0 free-running at the system clock; the GPU and the screen set
 * up for text (GP1(04h) = 1: DMA direction FIFO). */
void dt_setup(void);

/* Prints a line over the TTY and draws it on the next text row with GP0
 * writes, each command after GPUSTAT bit 26 shows the GPU ready. */
void dt_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Polls channel n's busy bit until it clears or polls run out; 1 when it
 * cleared. */
int dt_wait(unsigned n, unsigned polls);

/* One figure and its console range: a FAIL line when outside it. */
void dt_expect(const char *name, uint32_t got, uint32_t lo, uint32_t hi);

#endif
