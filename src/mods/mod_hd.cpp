// HD texture replacement as a mod feature: the session opens on the pack
// folder that the running feature's resource names.
#include <cstdio>

#include "hd/hd_textures.h"
#include "mods/mod_launch.h"

// Resolves the folder first and opens the session only if that works; either failure prints its
// reason and returns 0, leaving the decision to the caller.
int mod_hd_textures_enable(const char* resource_id, int replacements, int dump) {
  char pack[4096];
  if (!mod_api_resource_path(resource_id, pack, sizeof pack)) {
    std::fprintf(stderr, "tarnwheel: HD textures require a selected pack folder\n");
    return 0;
  }
  char error[512];
  if (!hd_session_open(pack, replacements, dump, error, sizeof error)) {
    std::fprintf(stderr, "tarnwheel: HD textures: %s\n", error);
    return 0;
  }
  std::printf("tarnwheel: HD textures: %s (replacements %s, dumping %s)\n", pack, replacements ? "on" : "off",
              dump ? "on" : "off");
  std::fflush(stdout);
  return 1;
}

int mod_hd_textures_set_dump(int on) {
  HdDiag diag{};
  hd_diag(&diag);
  // A non-empty root stands for an open session; without one there is nothing to switch, and 0 is
  // returned.
  if (!diag.root || !diag.root[0]) return 0;
  hd_set_dump(on);
  return 1;
}

int mod_hd_textures_reload(void) {
  char error[512];
  const int ok = hd_session_reload(error, sizeof error);
  // The buffer is read only after a failure, since nothing here initialises it.
  if (!ok) std::fprintf(stderr, "tarnwheel: HD textures: %s\n", error);
  return ok;
}
