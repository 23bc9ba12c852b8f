// Faster disc loading without changing what the guest reads: warm routes
// (configured Setloc sequences whose reads are delivered at a set number of
// sectors per frame while the guest keeps up), read bursts (loading
// episodes, for the frame loop and diagnostics) and the boost after a save
// state is loaded (outstanding drive delays shortened for 180 frames).
#pragma once
#include <cstddef>
#include <cstdint>

struct CdromBurst {
  uint32_t start_frame;  // host frame of the first sector
  uint32_t end_frame;    // host frame of the latest sector
  uint64_t start_ms;     // host milliseconds at the first sector
  uint64_t end_ms;       // host milliseconds at the latest sector
  uint32_t sectors;
  uint32_t rate;     // active route's rate, else the instant budget
  uint32_t divisor;  // 0 while a route is active, else the disc-speed divisor
};

extern "C" {
// Appends a route (at most 16; 1..64 entries; rate clamped to 1..4096).
// Returns 1 when added, 0 when refused (nothing changes then).
int psx_cdrom_add_warm_route(int32_t arm_lba, const int32_t* entries, int32_t count, int32_t rate);
int psx_cdrom_enable_warm_routes(int flag);
// Route status as JSON object members without the braces.
void psx_cdrom_warm_route_json(char* buffer, size_t length);

// Up to max (at most 128) bursts, newest first.
int psx_cdrom_bursts(CdromBurst* out, int max);
uint32_t psx_cdrom_burst_count(void);

void psx_cdrom_arm_savestate_boost(void);
void psx_cdrom_clamp_delays(int log);
void psx_cdrom_savestate_boost_tick(void);
int psx_cdrom_savestate_boost_pending(void);
int psx_cdrom_savestate_boost_frames(void);
}
