/*
 * Copies the widescreen part of a GameConfig into the widescreen engine, the GPU and the GTE
 * through their setter functions. Plain switches go first, then the lists of guest code addresses,
 * then the rule tables. Lists that already are flat arrays are passed as pointer and count, while
 * arrays of structs are first split into parallel arrays in which index i describes one rule.
 * Nothing is validated again here: the address and instruction checks belong to the reading of
 * game.toml. The exact NCLIP marks have to follow the keep sites they refer to.
 */
#include "config/ws_apply.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "gte/gte.h"
#include "gte/widescreen.h"

namespace {

// The setters take counts as int32_t. For parallel arrays one count serves them all, so they must
// be filled in step.
int32_t n(const std::vector<uint32_t>& v) { return static_cast<int32_t>(v.size()); }

}  // namespace

// Empty lists are passed on too, with a count of 0, so a table the game does not use still reaches
// its setter. The local arrays are cleared, refilled and finally destroyed here, so their pointers
// are good only for the duration of each setter call.
void config_apply_widescreen(const GameConfig& c) {
  ws_set_full_2d(c.full_2d);
  ws_set_gte_game_mode(c.gte_game_mode);
  ws_set_precise_nclip(c.precise_nclip);
  ws_set_auto_ui_squash(c.auto_ui_squash);
  ws_set_auto_ui_anchor(c.auto_ui_anchor);
  ws_set_auto_ui_size(c.auto_ui_size);
  ws_set_clear_reveal(c.clear_reveal);
  // The address and its accepted values travel together; the reader of [widescreen] refuses a file
  // that sets just one of them or leaves the values empty.
  ws_set_gameplay_state(c.gameplay_state_addr, c.gameplay_state_values.data(), n(c.gameplay_state_values));
  psx_gpu_set_hud_shift_all(c.nw_hud_corners);
  psx_gpu_set_hud_packet_range(c.nw_left_hud_packet_lo, c.nw_left_hud_packet_hi);
  psx_gpu_set_ws_list_flag(c.ws_list);
  psx_gpu_set_nw_backdrop(c.nw_backdrop);
  psx_gpu_set_nw_flat_backdrop(c.nw_flat_backdrop);
  ws_set_phase_backdrop(c.nw_phase_backdrop);
  ws_set_textured_edges(c.nw_textured_edges, c.nw_textured_edge_scale);
  // The margins are unsigned in the config and signed in the engine. The reader limits both to
  // 0..256, so the casts keep the value.
  ws_set_guard_pixels(static_cast<int32_t>(c.guard_pixels));
  ws_set_activation_guard_pixels(static_cast<int32_t>(c.activation_guard_pixels));

  ws_set_bias_slti_range_sites(c.bias_sites.data(), n(c.bias_sites), c.slti_sites.data(), n(c.slti_sites),
                               c.range_sites.data(), n(c.range_sites));
  ws_set_bias_lower_sites(c.bias_lower_sites.data(), n(c.bias_lower_sites));
  ws_set_slti_lower_sites(c.slti_lower_sites.data(), n(c.slti_lower_sites));
  ws_set_negsub_sites(c.negsub_sites.data(), n(c.negsub_sites));
  ws_set_vxrange_sites(c.vxrange_sites.data(), n(c.vxrange_sites));
  ws_set_depth_sites(c.depth_sites.data(), n(c.depth_sites));
  ws_set_plane_nx_sites(c.plane_nx_sites.data(), n(c.plane_nx_sites));
  ws_set_xclip_load_sites(c.xclip_load_sites.data(), n(c.xclip_load_sites));
  ws_set_branch_sites(c.bltz_sites.data(), n(c.bltz_sites), c.bgez_sites.data(), n(c.bgez_sites),
                      c.branch_keep_sites.data(), n(c.branch_keep_sites));
  // An unset clip width is the first screen width the detector looks for
  // (320 when there is none), as the fingerprint counts it.
  const uint32_t clip_width =
      c.clip_edge_width != 0 ? c.clip_edge_width : !c.screen_w_imms.empty() ? c.screen_w_imms.front() : 320u;
  // With clip_edge_width left at 0 and screen_w_imms holding 368 and 320, the width passed is 368;
  // with an empty screen_w_imms it is 320.
  ws_set_clip_edge_x_load_sites(c.clip_edge_x_load_sites.data(), n(c.clip_edge_x_load_sites),
                                static_cast<int32_t>(clip_width));
  ws_set_a1_screen_x_sites(c.a1_sites.data(), n(c.a1_sites), c.screen_x_sites.data(), n(c.screen_x_sites));
  // NCLIP keep sites name addresses only: any branch on zero there counts.
  ws_set_nclip_keep_sites(c.nclip_keep_sites.data(), nullptr, n(c.nclip_keep_sites));
  // Must stay after ws_set_nclip_keep_sites, since an exact mark refers to a site of that list. An
  // entry that is not in the list only produces a warning, and the loop goes on with the next one.
  for (uint32_t site : c.nclip_exact_sites) {
    // The top three bits select the KUSEG, KSEG0 or KSEG1 view of the same memory. Masking them
    // makes 0x80012340 in one list match 0x00012340 in the other.
    const uint32_t p = site & 0x1FFFFFFFu;
    const bool listed = std::any_of(c.nclip_keep_sites.begin(), c.nclip_keep_sites.end(),
                                    [p](uint32_t k) { return (k & 0x1FFFFFFFu) == p; });
    if (listed)
      ws_mark_nclip_exact_site(site, 0);
    else
      std::fprintf(stderr, "tarnwheel: [widescreen.cull] nclip_exact_sites 0x%08X is not an nclip_keep_sites entry; "
                           "ignored\n", site);
  }

  // These two arrays are reused by the rule tables further down; each of those clears both before
  // filling them, or rules of the table before would be sent again.
  std::vector<uint32_t> addrs, words;
  for (const WsSignedXBound& b : c.signed_x_bounds) {
    addrs.push_back(b.address);
    words.push_back(b.expected);
  }
  ws_set_signed_x_bounds(addrs.data(), words.data(), n(addrs));

  psx_gte_set_dome_sites(c.dome_call_sites.data(), static_cast<int>(c.dome_call_sites.size()));

  // Copied element by element because the setter takes signed values and the config holds unsigned
  // ones.
  const std::vector<int32_t> w(c.screen_w_imms.begin(), c.screen_w_imms.end());
  const std::vector<int32_t> h(c.screen_h_imms.begin(), c.screen_h_imms.end());
  ws_set_screen_imms(w.data(), static_cast<int32_t>(w.size()), h.data(), static_cast<int32_t>(h.size()));
  ws_set_auto_flags(c.auto_screen_x, c.auto_backdrop);

  std::vector<uint32_t> masks;
  addrs.clear();
  words.clear();
  for (const WsMaskedReject& m : c.masked_reject) {
    addrs.push_back(m.address);
    words.push_back(m.expected);
    masks.push_back(m.reject_mask);
  }
  ws_set_masked_reject_sites(addrs.data(), words.data(), masks.data(), n(addrs));

  std::vector<uint32_t> results;
  addrs.clear();
  words.clear();
  for (const WsCullKeep& k : c.cull_keep) {
    addrs.push_back(k.address);
    words.push_back(k.expected);
    results.push_back(k.result);
  }
  ws_set_cull_keep_sites(addrs.data(), words.data(), results.data(), n(addrs));

  std::vector<uint8_t> operands;
  std::vector<int32_t> extents;
  addrs.clear();
  words.clear();
  for (const WsCullScale& s : c.cull_scale) {
    addrs.push_back(s.address);
    words.push_back(s.expected);
    // The reader stores 0 for "rs" and 1 for "rt", so the value fits a byte.
    operands.push_back(static_cast<uint8_t>(s.operand));
    extents.push_back(static_cast<int32_t>(s.half_extent));
  }
  ws_set_cull_scale_sites(addrs.data(), words.data(), operands.data(), extents.data(), n(addrs));

  addrs.clear();
  words.clear();
  for (const WsCullAngle& a : c.cull_angle) {
    addrs.push_back(a.address);
    words.push_back(a.expected);
  }
  ws_set_cull_angle_sites(addrs.data(), words.data(), n(addrs));

  const WsAspectCone& cone = c.aspect_cone;
  std::vector<int32_t> thresholds;
  // Register numbers were checked to be 0..31 and fit a byte. The guards are bytes rather than a
  // vector of bool, because std::vector<bool> is packed and offers no data() pointer.
  std::vector<uint8_t> object_regs, x_regs, z_regs, y_regs, guards;
  addrs.clear();
  words.clear();
  // Without an aspect_cone table there are no sites, and the call below then passes a count of 0.
  for (const WsAspectConeSite& s : cone.sites) {
    addrs.push_back(s.address);
    words.push_back(s.expected);
    thresholds.push_back(static_cast<int32_t>(s.cosine_threshold));
    object_regs.push_back(static_cast<uint8_t>(s.object_reg));
    x_regs.push_back(static_cast<uint8_t>(s.x_reg));
    z_regs.push_back(static_cast<uint8_t>(s.z_reg));
    y_regs.push_back(static_cast<uint8_t>(s.y_reg));
    guards.push_back(s.queue_guard ? 1 : 0);
  }
  // Only the capacities need a signed copy; the count addresses and type masks are handed over as
  // the config stores them. Index q means the same queue in all three arrays.
  const int32_t capacities[3] = {static_cast<int32_t>(cone.queue_capacities[0]),
                                 static_cast<int32_t>(cone.queue_capacities[1]),
                                 static_cast<int32_t>(cone.queue_capacities[2])};
  ws_set_aspect_cone(addrs.data(), words.data(), thresholds.data(), object_regs.data(), x_regs.data(), z_regs.data(),
                     y_regs.data(), guards.data(), n(addrs), cone.forward_addr,
                     static_cast<int32_t>(cone.object_type_offset), static_cast<int32_t>(cone.hysteresis_pixels),
                     static_cast<int32_t>(cone.queue_reserve), cone.queue_count_addrs, capacities,
                     cone.queue_type_masks);

  ws_set_bg2d_layout(c.bg2d_layer_base, c.bg2d_ring_base, c.bg2d_map_size_addr, c.bg2d_layer_stride_addr,
                     static_cast<int32_t>(c.bg2d_ring_cols), static_cast<int32_t>(c.bg2d_layer_count),
                     static_cast<int32_t>(c.bg2d_layer_struct_stride), static_cast<int32_t>(c.bg2d_packet_cap));
  ws_set_backdrop_x_sites(c.backdrop_x_sites.data(), n(c.backdrop_x_sites));
  ws_set_entry_functions(c.sprite_tag_funcs.data(), n(c.sprite_tag_funcs), c.backdrop_unsquash_funcs.data(),
                         n(c.backdrop_unsquash_funcs), c.bg2d_init_func);
}
