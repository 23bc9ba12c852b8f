// The game.toml record as text for tools: one "field = value" line per
// field, lists one line per element.
#include <fmt/format.h>

#include <iterator>

#include "config/game_config.h"
#include "config/runtime_settings_internal.h"

using config_detail::hex_list;
using config_detail::toml_quoted;

std::string config_format_game_config(const GameConfig& c) {
  std::string o;
  auto line = [&o](const char* name, const auto& value) { fmt::format_to(std::back_inserter(o), "{} = {}\n", name, value); };
  auto text = [&](const char* name, std::string_view value) { line(name, toml_quoted(value)); };
  auto path = [&](const char* name, const std::filesystem::path& value) { line(name, toml_quoted(value.string())); };
  auto addr = [&](const char* name, uint32_t value) { line(name, fmt::format("0x{:08X}", value)); };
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
  for (const auto& p : c.disc_paths) path("disc_paths", p);
  for (const auto& s : c.disc_serials) text("disc_serials", s);
  line("has_disc_crc", c.has_disc_crc);
  addr("disc_crc", c.disc_crc);
  text("disc_sha1", c.disc_sha1);

  line("require_cue", c.require_cue);
  line("required_tracks", c.required_tracks);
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
  for (const RecompilerPatch& p : c.patches) {
    line("patches", fmt::format("{} address 0x{:08X} expected 0x{:08X} replacement 0x{:08X} note {}", toml_quoted(p.id),
                                p.address, p.expected, p.replacement, toml_quoted(p.note)));
  }

  o += config_format_runtime_settings(c.runtime);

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

  line("offer_vulkan", c.offer_vulkan);
  return o;
}
