/* Shared declarations of the demo. */
#ifndef DEMO_H
#define DEMO_H
#include <stdint.h>

/* 5x7 glyphs for the characters 32..95: seven rows each, bit 4 = leftmost. */
extern const uint8_t demo_font[64][7];

#endif
