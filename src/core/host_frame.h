// The host frame counter. The application's host frame raises it once per
// frame; the core, the devices and the widescreen engine read its low 32 bits
// as a frame stamp and compare stamps with unsigned differences.
#pragma once
#include <cstdint>

extern "C" {
// Count of host frames since start-up; raised once per host frame.
extern uint64_t host_frame_number;
}
