// The game.toml record as text for tools: one "field = value" line per
// field, lists one line per element.
#include <fmt/format.h>

#include <iterator>
#include <utility>

#include "config/game_config.h"
#include "config/runtime_settings_internal.h"

using config_detail::hex_list;
using config_detail::toml_quoted;

// Builds the whole record in one string, in the order of the statements below. Every field goes
// through the line lambda, directly or by way of text, path, addr or addrs, which differ only in
// how they turn the value into text first. The runtime settings are the exception and arrive as
// finished text. Tools that compare two dumps depend on this order and on the names, so a new
// field needs its own statement here.
std::string config_format_game_config(const GameConfig& c) {
  std::string o;
  // Takes any value fmt can format: a bool comes out as true or false, a number in decimal.
  // Strings need quoting first, so they go through text and not straight in here.
  auto line = [&o](const char* name, const auto& value) { fmt::format_to(std::back_inserter(o), "{} = {}\n", name, value); };
  auto text = [&](const char* name, std::string_view value) { line(name, toml_quoted(value)); };
  auto path = [&](const char* name, const std::filesystem::path& value) { line(name, toml_quoted(value.string())); };
  // Eight digits are padded with zeros, so 0x1F is written as 0x0000001F and an address left at
  // zero still shows as 0x00000000.
  auto addr = [&](const char* name, uint32_t value) { line(name, fmt::format("0x{:08X}", value)); };
  // Passes the list as one value under one name, so an empty list still has its line. The loops
  // further down repeat the name for each element and write nothing for an empty list.
  auto addrs = [&](const char* name, const std::vector<uint32_t>& list) { line(name, hex_list(list)); };

  path("config_path", c.config_path);
  path("project_root", c.project_root);
  text("name", c.name);
  text("id", c.id);
  text("region", c.region);
  line("players", c.players);
  path("exe_path", c.exe_path);
  addr("load_address", c.load_address);
  addr("entry_pc", c.entry_pc);
  addr("text_size", c.text_size);
  addr("stack_base", c.stack_base);
  // Repeats the name for each path and keeps the list's order; a game without discs has no
  // disc_paths line at all.
  for (const auto& p : c.disc_paths) path("disc_paths", p);
  for (const auto& s : c.disc_serials) text("disc_serials", s);
  // The flag stands beside the value because a crc of zero alone cannot tell a key that was given
  // as zero from one that was left out.
  line("has_disc_crc", c.has_disc_crc);
  addr("disc_crc", c.disc_crc);
  text("disc_sha1", c.disc_sha1);

  line("require_cue", c.require_cue);
  line("required_tracks", c.required_tracks);
  // Same pairing as has_disc_crc: zero is a legal lead-out value, so presence is written
  // separately.
  line("has_required_leadout_lba", c.has_required_leadout_lba);
  line("required_leadout_lba", c.required_leadout_lba);
  text("required_disc_fp", c.required_disc_fp);
  for (const auto& f : c.required_disc_fps) text("required_disc_fps", f);
  text("local_viewport", c.local_viewport);
  text("local_viewport_aspect", c.local_viewport_aspect);
  text("local_viewport_renderer", c.local_viewport_renderer);
  addrs("local_viewport_width_sites", c.local_viewport_width_sites);
  addr("local_viewport_state_addr", c.local_viewport_state_addr);
  addrs("local_viewport_state_values", c.local_viewport_state_values);
  line("content_negotiation", c.content_negotiation);

  path("seeds_path", c.seeds_path);
  path("bios_thunks_path", c.bios_thunks_path);
  path("bios_config_path", c.bios_config_path);
  path("out_dir", c.out_dir);
  line("strict", c.strict);
  text("discovery", c.discovery);
  text("out_stem", c.out_stem);
  // The id and the note are free text and may hold spaces, so both are quoted to keep them apart
  // from the words and numbers around them.
  for (const RecompilerPatch& p : c.patches) {
    line("patches", fmt::format("{} address 0x{:08X} expected 0x{:08X} replacement 0x{:08X} note {}", toml_quoted(p.id),
                                p.address, p.expected, p.replacement, toml_quoted(p.note)));
  }

  // Appended as it comes, without the line lambda, so this text must bring its own line ends;
  // without a final one the sprite_tag_funcs line would run on from it.
  o += config_format_runtime_settings(c.runtime);

  addrs("sprite_tag_funcs", c.sprite_tag_funcs);
  addr("sprite_anchor_addr", c.sprite_anchor_addr);
  line("hud_sprt_squash", c.hud_sprt_squash);
  line("auto_ui_squash", c.auto_ui_squash);
  // These two settings are bools in the record but are written as words: true gives in_place here
  // and proportional below, false gives edges and original.
  line("auto_ui_anchor", c.auto_ui_anchor ? "in_place" : "edges");
  line("auto_ui_size", c.auto_ui_size ? "proportional" : "original");

  addrs("data_shard_funcs", c.data_shard_funcs);
  addrs("mod_function_entry_funcs", c.mod_function_entry_funcs);
  addrs("mod_instruction_sites", c.mod_instruction_sites);
  addrs("hot_funcs", c.hot_funcs);
  line("load_charge_batch", c.load_charge_batch);
  addrs("load_charge_batch_funcs", c.load_charge_batch_funcs);

  addr("vsync_query_func", c.vsync_query_func);
  addr("vsync_query_counter_addr", c.vsync_query_counter_addr);
  addr("vsync_query_gpustat_ptr_addr", c.vsync_query_gpustat_ptr_addr);
  addr("vsync_query_timer1_ptr_addr", c.vsync_query_timer1_ptr_addr);
  addr("vsync_query_timer1_cache_addr", c.vsync_query_timer1_cache_addr);
  addrs("event_horizon_sites", c.event_horizon_sites);
  addrs("event_horizon_extra_sites", c.event_horizon_extra_sites);
  line("event_horizon_any", c.event_horizon_any);

  // Pairs each name with a pointer to the list inside c, so no list is copied. The pointers are
  // used only within this call, while c is alive. A further address list needs one more row and no
  // other change.
  const std::pair<const char*, const std::vector<uint32_t>*> cull_lists[] = {
      {"bias_sites", &c.bias_sites},           {"bias_lower_sites", &c.bias_lower_sites},
      {"range_sites", &c.range_sites},         {"a1_sites", &c.a1_sites},
      {"screen_x_sites", &c.screen_x_sites},   {"slti_sites", &c.slti_sites},
      {"slti_lower_sites", &c.slti_lower_sites}, {"bltz_sites", &c.bltz_sites},
      {"negsub_sites", &c.negsub_sites},       {"vxrange_sites", &c.vxrange_sites},
      {"depth_sites", &c.depth_sites},         {"plane_nx_sites", &c.plane_nx_sites},
      {"xclip_load_sites", &c.xclip_load_sites}, {"nclip_keep_sites", &c.nclip_keep_sites},
      {"nclip_exact_sites", &c.nclip_exact_sites}, {"branch_keep_sites", &c.branch_keep_sites},
  };
  // The lists come out in the order of the table's rows, which read left to right and then down.
  for (const auto& [name, list] : cull_lists) addrs(name, *list);
  for (const WsCullKeep& k : c.cull_keep) {
    line("cull_keep", fmt::format("address 0x{:08X} expected 0x{:08X} result {}", k.address, k.expected, k.result));
  }
  // The operand flag becomes a register field name: nonzero is written as rt, zero as rs.
  for (const WsCullScale& s : c.cull_scale) {
    line("cull_scale", fmt::format("address 0x{:08X} expected 0x{:08X} operand {} half_extent {}", s.address,
                                   s.expected, s.operand ? "rt" : "rs", s.half_extent));
  }
  for (const WsCullAngle& a : c.cull_angle) {
    line("cull_angle", fmt::format("address 0x{:08X} expected 0x{:08X}", a.address, a.expected));
  }
  // The cone is a record of its own inside the config, so its lines carry the prefix aspect_cone.
  // to keep names such as sites and regs apart from the outer fields.
  const WsAspectCone& cone = c.aspect_cone;
  for (const WsAspectConeSite& s : cone.sites) {
    // The four registers are written as object, x, z, y, with z before y. The aspect_cone.regs
    // line below uses the same order, so the two can be compared position by position.
    line("aspect_cone.sites",
         fmt::format("address 0x{:08X} expected 0x{:08X} cosine_threshold {} regs {} {} {} {} queue_guard {}", s.address,
                     s.expected, s.cosine_threshold, s.object_reg, s.x_reg, s.z_reg, s.y_reg, s.queue_guard));
  }
  addr("aspect_cone.forward_addr", cone.forward_addr);
  // The offset, the register numbers, the hysteresis and the reserve are plain numbers and stay
  // decimal; only addresses, instruction words and masks in this block are hex.
  line("aspect_cone.object_type_offset", cone.object_type_offset);
  line("aspect_cone.regs", fmt::format("{} {} {} {}", cone.object_reg, cone.x_reg, cone.z_reg, cone.y_reg));
  line("aspect_cone.hysteresis_pixels", cone.hysteresis_pixels);
  line("aspect_cone.queue_reserve", cone.queue_reserve);
  // The three arrays run in parallel: index q picks the count address, capacity and type mask of
  // one queue. All three lines are written even for queues left at zero, so the line's position
  // tells which queue it is.
  for (int q = 0; q < 3; ++q) {
    line("aspect_cone.queue", fmt::format("count_addr 0x{:08X} capacity {} type_mask 0x{:08X}",
                                          cone.queue_count_addrs[q], cone.queue_capacities[q],
                                          cone.queue_type_masks[q]));
  }
  line("guard_pixels", c.guard_pixels);
  line("activation_guard_pixels", c.activation_guard_pixels);
  addrs("screen_w_imms", c.screen_w_imms);
  addrs("screen_h_imms", c.screen_h_imms);
  addrs("backdrop_x_sites", c.backdrop_x_sites);
  addrs("backdrop_unsquash_funcs", c.backdrop_unsquash_funcs);
  addrs("dome_call_sites", c.dome_call_sites);
  line("auto_screen_x", c.auto_screen_x);
  line("auto_backdrop", c.auto_backdrop);
  line("full_2d", c.full_2d);
  line("gte_game_mode", c.gte_game_mode);
  line("precise_nclip", c.precise_nclip);
  addr("gameplay_state_addr", c.gameplay_state_addr);
  addrs("gameplay_state_values", c.gameplay_state_values);
  line("native_wide", c.native_wide);
  line("nw_hud_corners", c.nw_hud_corners);
  addr("nw_left_hud_packet_lo", c.nw_left_hud_packet_lo);
  addr("nw_left_hud_packet_hi", c.nw_left_hud_packet_hi);
  line("nw_backdrop", c.nw_backdrop);
  line("clear_reveal", c.clear_reveal);
  line("nw_flat_backdrop", c.nw_flat_backdrop);
  line("nw_phase_backdrop", c.nw_phase_backdrop);
  line("nw_textured_edges", c.nw_textured_edges);
  line("nw_textured_edge_scale", c.nw_textured_edge_scale);
  line("nw_full_mirror", c.nw_full_mirror);
  line("ws_list", c.ws_list);
  // Carries just the address and the word expected there, in the same form as the cull_angle
  // lines.
  for (const WsSignedXBound& b : c.signed_x_bounds) {
    line("signed_x_bounds", fmt::format("address 0x{:08X} expected 0x{:08X}", b.address, b.expected));
  }
  line("offer", c.offer);
  line("offer_vulkan", c.offer_vulkan);
  line("adaptive_view", c.adaptive_view);
  line("offer_ultrawide", c.offer_ultrawide);
  // Holds copies of the numbers rather than pointers, unlike cull_lists, since each is a single
  // 32-bit word. Rows belong here only when the value should read as hex; the column, layer and
  // stride counts below go through line and stay decimal.
  const std::pair<const char*, uint32_t> bg2d[] = {
      {"bg2d_count_site", c.bg2d_count_site},
      {"bg2d_startcol_site", c.bg2d_startcol_site},
      {"bg2d_startx_site", c.bg2d_startx_site},
      {"bg2d_stream_left_site", c.bg2d_stream_left_site},
      {"bg2d_stream_right_site", c.bg2d_stream_right_site},
      {"bg2d_bufbase_site", c.bg2d_bufbase_site},
      {"bg2d_cap_site", c.bg2d_cap_site},
      {"bg2d_layer_base", c.bg2d_layer_base},
      {"bg2d_ring_base", c.bg2d_ring_base},
      {"bg2d_map_size_addr", c.bg2d_map_size_addr},
      {"bg2d_layer_stride_addr", c.bg2d_layer_stride_addr},
  };
  for (const auto& [name, value] : bg2d) addr(name, value);
  line("bg2d_ring_cols", c.bg2d_ring_cols);
  line("bg2d_layer_count", c.bg2d_layer_count);
  line("bg2d_layer_struct_stride", c.bg2d_layer_struct_stride);
  addr("bg2d_init_func", c.bg2d_init_func);
  line("bg2d_packet_cap", c.bg2d_packet_cap);
  addrs("bgez_sites", c.bgez_sites);
  addrs("clip_edge_x_load_sites", c.clip_edge_x_load_sites);
  line("clip_edge_width", c.clip_edge_width);
  // The mask is written in hex with all eight digits, so its bits can be read off in the same way
  // as those of the instruction word before it.
  for (const WsMaskedReject& m : c.masked_reject) {
    line("masked_reject", fmt::format("address 0x{:08X} expected 0x{:08X} reject_mask 0x{:08X}", m.address,
                                      m.expected, m.reject_mask));
  }
  for (const DrawDistanceClamp& d : c.draw_distance_clamps) {
    line("draw_distance_clamps",
         fmt::format("address 0x{:08X} expected 0x{:08X} reg {} max {}", d.address, d.expected, d.reg, d.max));
  }
  // Comes from a method call and not from a stored field, and closes the text as its last line.
  addr("code_site_fingerprint", c.code_site_fingerprint());
  return o;
}
