// The discs of a multi-disc game (at most 8 image paths) and the swap that
// opens the drive shell, mounts another entry and lets the shell close again.
#pragma once
#include <cstdint>

extern "C" {
// Copies the paths (null or longer than 1023 characters: skipped); current
// is 1-based, 0 = none.
void psx_cdrom_set_disc_roster(const char* const* paths, int count, int current);
int psx_cdrom_disc_count(void);
int psx_cdrom_current_disc(void);
const char* psx_cdrom_disc_path(int n);  // 1-based; null out of range
// 1 on success; 0 for a bad index (no change) or an image that cannot be
// opened (the drive is then empty).
int psx_cdrom_select_disc(int n);
// The mounted image's own view (appended virtual track included); 0 without a disc.
uint32_t psx_cdrom_disc_leadout(void);
int psx_cdrom_disc_track_count(void);
}
