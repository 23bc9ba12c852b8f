/*
 * Defines the shared frame counter, which starts at zero.
 */
#include "core/host_frame.h"

extern "C" {
uint64_t host_frame_number = 0;
}
