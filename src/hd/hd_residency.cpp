// The HD texture residency of save-state slots, in its own object so that
// programs with their own HD texture hooks can link the save states.
#include "hd/hd_textures.h"

extern "C" {
int hd_residency_save(void** out, size_t* out_size) {
  if (out) *out = nullptr;
  if (out_size) *out_size = 0;
  return 0;
}
int hd_residency_restore(const void*, size_t) { return 0; }
}
