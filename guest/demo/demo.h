/* Shared declarations of the demo. */
#ifndef DEMO_H
#define DEMO_H
#include <stdint.h>

/* 5x7 glyphs for the characters 32..95: seven rows each, bit 4 = leftmost. */

/* The tune (tune.c): sound RAM and voices set up once, then one call a frame. */
void demo_tune_start(void);
void demo_tune_frame(void);

#endif
