// Host frame services the console core reads. The frame loop itself lives in
// the application; until it exists this holds the frame counter alone.
#pragma once
#include <cstdint>

extern "C" {
// Count of host frames since start-up; raised once per host frame.
extern uint64_t host_frame_number;
}
