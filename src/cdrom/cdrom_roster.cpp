// Disc roster and disc swap. A swap opens the shell (the guest sees INT5
// and the stopped drive), mounts the chosen image, and the shell closes by
// itself two seconds of guest time later; the guest then finds the new
// disc as after a real disc change.
#include "cdrom/cdrom_roster.h"

#include <cstdio>
#include <cstring>

#include "cdrom/cdrom.h"
#include "cdrom/cdrom_controller_state.h"
#include "cdrom/cdrom_neighbours.h"
#include "cdrom/disc_access.h"

using namespace cdrom;

extern "C" {

void psx_cdrom_set_disc_roster(const char* const* paths, int count, int current) {
  nb_sched_changed();
  std::memset(g_cd.roster, 0, sizeof g_cd.roster);
  g_cd.disc_count = 0;
  g_cd.current_disc = 0;
  if (!paths || count < 1) return;
  const int n = count < kRosterSlots ? count : kRosterSlots;
  for (int i = 0; i < n; ++i) {
    const char* p = paths[i];
    if (!p) continue;
    const size_t len = strnlen(p, kRosterPath);
    if (len >= static_cast<size_t>(kRosterPath)) continue;
    std::memcpy(g_cd.roster[g_cd.disc_count++], p, len + 1);
  }
  if (current >= 1 && current <= g_cd.disc_count) g_cd.current_disc = current;
}

int psx_cdrom_disc_count(void) { return g_cd.disc_count; }
int psx_cdrom_current_disc(void) { return g_cd.current_disc; }

const char* psx_cdrom_disc_path(int n) {
  if (n < 1 || n > g_cd.disc_count) return nullptr;
  return g_cd.roster[n - 1];
}

uint32_t psx_cdrom_disc_leadout(void) { return g_cd.disc ? disc_image_leadout_lba(g_cd.disc) : 0; }
int psx_cdrom_disc_track_count(void) { return g_cd.disc ? disc_image_track_count(g_cd.disc) : 0; }

int psx_cdrom_select_disc(int n) {
  if (n < 1 || n > g_cd.disc_count || g_cd.roster[n - 1][0] == '\0') return 0;
  open_shell();
  disc_close(g_cd.disc);
  g_cd.disc = disc_open(g_cd.roster[n - 1]);
  if (!g_cd.disc) {
    // The drive stays empty; the shell still closes on time and the guest
    // sees no disc.
    std::fprintf(stderr, "tarnwheel: disc %d could not be opened, the drive is empty: %s\n", n,
                 g_cd.roster[n - 1]);
    g_cd.current_disc = 0;
    return 0;
  }
  for (SectorBuffer& b : g_cd.ring) {
    b.size = 0;
    b.read_pos = 0;
  }
  g_cd.request &= 0x7F;
  g_cd.read_slot = g_cd.write_slot = 0;
  g_cd.last_lba = -1;
  g_cd.last_size = 0;
  g_cd.setloc_lba = -1;
  warm_disarm();
  g_cd.current_disc = n;
  nb_savestate_disc_index(g_cd.disc_count >= 2 ? n : 0);
  psx_cdrom_trace('M', static_cast<uint32_t>(n), 1, 0);
  return 1;
}

}  // extern "C"
