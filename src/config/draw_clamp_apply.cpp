/*
 * Converts the configured clamps to interpreter sites, installs them, then switches clamping by
 * the stored count.
 */
#include "config/draw_clamp_apply.h"

#include <vector>

#include "core/draw_clamp.h"

uint32_t config_apply_draw_distance_clamps(const GameConfig& c) {
  std::vector<PsxDrawDistSite> sites;
  sites.reserve(c.draw_distance_clamps.size());
  for (const DrawDistanceClamp& d : c.draw_distance_clamps) {
    // The mask drops the segment bits: 0x80012340 becomes 0x00012340.
    sites.push_back(PsxDrawDistSite{d.address & 0x1FFFFFFFu, d.expected, d.reg, d.max});
  }
  const uint32_t stored = psx_interp_drawdist_set_sites(sites.data(), static_cast<int32_t>(sites.size()));
  psx_interp_drawdist_enable(stored > 0);
  return stored;
}
