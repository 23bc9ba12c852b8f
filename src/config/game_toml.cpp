// config_load_game_toml: the tables of game.toml in their fixed reading
// order ([game], [netplay], [recompiler], [video] offer_vulkan, the function
// lists, [load_accel.vsync_query], the widescreen tables, the run-time
// option tables, then [draw_distance]). The first bad value ends the read;
// nothing partial is returned.
#include <fmt/format.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "bus/exe.h"
#include "config/config_values.h"
#include "config/game_config.h"
#include "config/runtime_settings_internal.h"
#include "config/ws_tables.h"
#include "util/paths.h"

using namespace config_detail;
namespace fs = std::filesystem;

namespace {

// Physical word of a guest address in KUSEG, KSEG0 or KSEG1.
constexpr uint32_t kPhysicalMask = 0x1FFFFFFFu;

// Holds references to the parsed document and to the config being filled, so both must outlive it.
// The methods write straight into c and report a bad value through fail; the code after each such
// call counts on fail not returning. Project_root must be set before the first method that
// resolves a path.
struct Reader {
  const TomlValue& root;
  GameConfig& c;
  std::string shown;  // config_path as text, for messages that name the file

  // Takes the value as a string, so a bare TOML number is a type error and addresses have to be
  // quoted. The field name serves only the message.
  uint32_t hex(const TomlValue& v, const char* field) const { return config_read_hex_field(v.as_string(), field); }

  // table[key] as hex when present.
  bool read_hex(const TomlValue& table, const char* key, const char* field, uint32_t& out) const {
    // When the key is missing, out keeps the default it had, and the result tells the caller which
    // case it was.
    const TomlValue* v = find_key(table, key);
    if (v) out = hex(*v, field);
    return v != nullptr;
  }

  // table[key] as an array of hex strings, every element under one name.
  bool read_hex_list(const TomlValue& table, const char* key, const char* field, std::vector<uint32_t>& out) const {
    const TomlValue* v = find_key(table, key);
    if (!v) return false;
    // Elements are collected aside, so out is replaced only after the last one has been read. An
    // empty array that is present empties out and still returns true.
    std::vector<uint32_t> list;
    for (const TomlValue& e : v->as_array()) list.push_back(hex(e, field));
    out = std::move(list);
    return true;
  }

  fs::path resolve(const TomlValue& v) const { return config_resolve_path(c.project_root, fs::path(v.as_string())); }


  void game();
  void netplay();
  const TomlValue& recompiler_table() const;
  void recompiler(const std::string& exe_text);
  void function_lists();
  void vsync_query();
};

void Reader::game() {
  // When both blocks exist, [game] is used and [program] is not looked at. The same order is
  // repeated in exe_text_as_written and must stay the same there.
  const TomlValue* table = find_key(root, "game");
  if (!table) table = find_key(root, "program");
  if (!table) fail(fmt::format("{}: missing [game] (or [program]) block", shown));
  const TomlValue& g = *table;

  // The name is the one key here that is fetched without a check first; a missing one raises the
  // TOML library's own error.
  c.name = toml_find(g, "name").as_string();
  read_string(g, "id", c.id);
  // The id names the game's files and folders (its options, overlay cache
  // and data shards): one that is a path of its own is refused.
  if (!c.id.empty() && !path_game_id_ok(c.id))
    fail(fmt::format("{}: [game] id \"{}\" cannot name a file: use 1 to 63 characters, no '/', '\\' or "
                     "control character, not beginning with '.'",
                     shown, c.id));
  read_string(g, "region", c.region);
  // Counts are never negative: -1 must not become 4294967295.
  read_ranged(g, "players", 0, 0xFFFFFFFFu, "[game] players out of range (0..4294967295): {}", c.players);
  // An exe key wins over rom. The resolved path is needed right below, where the header may have
  // to be read.
  const TomlValue* exe = find_key(g, "exe");
  if (!exe) exe = find_key(g, "rom");
  if (!exe) fail(fmt::format("{}: [game] missing 'exe' or 'rom' field", shown));
  c.exe_path = resolve(*exe);

  // Whatever the table leaves out of the load layout comes from the
  // executable's own header; with every key given the file is not opened.
  const TomlValue* load = find_key(g, "load_address");
  const TomlValue* entry = find_key(g, "entry_pc");
  const TomlValue* size = find_key(g, "text_size");
  const TomlValue* stack = find_key(g, "stack_base");
  bool header_ok = false;
  uint32_t h_pc = 0, h_load = 0, h_size = 0, h_stack = 0;
  // One missing key of the four is enough to open the executable. A file that cannot be loaded is
  // no error yet: it becomes one only if the load address or the text size turns out to be
  // missing.
  if (!load || !entry || !size || !stack) {
    std::string why;  // the loader's reason is not part of any message here
    const PsxExe exe_file = psx_exe_load_file(c.exe_path.c_str(), why);
    if (exe_file.valid) {
      header_ok = true;
      h_pc = exe_file.pc();
      h_load = exe_file.t_addr();
      // Rounds the size up to whole 4 KiB pages: 0x1234 becomes 0x2000, and 0x1000 stays as it is.
      // A text_size written in the table is taken without rounding.
      h_size = (exe_file.t_size() + 0xFFFu) & ~0xFFFu;
      h_stack = exe_file.field(0x38);
    }
  }
  // The table's key comes before the header, so a config can correct a single value and leave the
  // others to the executable.
  if (load) {
    c.load_address = hex(*load, "game.load_address");
  } else if (header_ok) {
    c.load_address = h_load;
  } else {
    fail("game.toml: missing 'load_address' in [game] and could not auto-detect from EXE header");
  }
  // The last resort is the load address, so this line has to stay below the one that settles it.
  c.entry_pc = entry ? hex(*entry, "game.entry_pc") : header_ok ? h_pc : c.load_address;
  if (size) {
    c.text_size = hex(*size, "game.text_size");
  } else if (header_ok) {
    c.text_size = h_size;
  } else {
    fail("game.toml: missing 'text_size' in [game] and could not auto-detect from EXE header");
  }
  // A zero stack in the header counts as not given and leads to the fixed default, as does a
  // header that could not be read.
  c.stack_base = stack ? hex(*stack, "game.stack_base") : (header_ok && h_stack != 0) ? h_stack : 0x801FFFF0u;

  // A discs array, even an empty one, hides the single disc key. Either way the result is a list,
  // so later code handles one disc like several.
  if (const TomlValue* discs = find_key(g, "discs")) {
    for (const TomlValue& d : discs->as_array()) c.disc_paths.push_back(resolve(d));
  } else if (const TomlValue* disc = find_key(g, "disc")) {
    c.disc_paths.push_back(resolve(*disc));
  }
  if (const TomlValue* serials = find_key(g, "disc_serials")) {
    for (const TomlValue& s : serials->as_array()) c.disc_serials.push_back(s.as_string());
  }
  // Keeps whether the key was there, since a crc of zero is a value of its own.
  c.has_disc_crc = read_hex(g, "disc_crc", "game.disc_crc", c.disc_crc);
  // Kept in lower case, so the same digest written with capitals gives the same text.
  if (read_string(g, "disc_sha1", c.disc_sha1)) c.disc_sha1 = config_ascii_lower(c.disc_sha1);
}

void Reader::netplay() {
  const TomlValue* table = find_key(root, "netplay");
  // Without the table all netplay fields keep their defaults, and none of the checks below run.
  if (!table) return;
  const TomlValue& n = *table;

  read_bool(n, "content_negotiation", c.content_negotiation);
  read_bool(n, "require_cue", c.require_cue);
  read_ranged(n, "required_tracks", 0, 0xFFFFFFFFu, "[netplay] required_tracks out of range (0..4294967295): {}",
              c.required_tracks);
  // The flag is the only sign that the key was given, because 0 is within the allowed range.
  c.has_required_leadout_lba =
      read_ranged(n, "required_leadout_lba", 0, 0xFFFFFFFFu,
                  "[netplay] required_leadout_lba out of range (0..4294967295): {}", c.required_leadout_lba);
  if (read_string(n, "required_disc_fp", c.required_disc_fp)) c.required_disc_fp = config_ascii_lower(c.required_disc_fp);
  if (const TomlValue* fps = find_key(n, "required_disc_fps")) {
    for (const TomlValue& f : fps->as_array()) c.required_disc_fps.push_back(config_ascii_lower(f.as_string()));
  }

  if (read_string(n, "local_viewport", c.local_viewport)) {
    c.local_viewport = config_ascii_lower(c.local_viewport);
    // An empty string is accepted and means the same as leaving the key out. The checks for
    // aspect, renderer and state address below rely on this field being settled first.
    if (!c.local_viewport.empty() && c.local_viewport != "vertical_split") {
      fail(fmt::format("[netplay] local_viewport must be \"vertical_split\", got '{}'", c.local_viewport));
    }
  }
  if (read_string(n, "local_viewport_aspect", c.local_viewport_aspect)) {
    // The assignment lowers the stored text and the reference then names that same field, so the
    // comparison and the message both see the lowered form.
    const std::string& a = c.local_viewport_aspect = config_ascii_lower(c.local_viewport_aspect);
    if (!a.empty() && a != "16:9" && a != "21:9" && a != "fixed" && a != "adaptive") {
      fail(fmt::format(
          "[netplay] local_viewport_aspect must be \"16:9\", \"21:9\", \"fixed\", or \"adaptive\", got '{}'", a));
    }
    if (!a.empty() && c.local_viewport.empty()) fail("[netplay] local_viewport_aspect requires local_viewport");
  }
  // Read into a local list because its checks need the renderer, which is read just after it. The
  // config receives the sites only once they have passed all of them.
  std::vector<uint32_t> sites;
  read_hex_list(n, "local_viewport_width_sites", "netplay.local_viewport_width_sites", sites);
  if (read_string(n, "local_viewport_renderer", c.local_viewport_renderer)) {
    const std::string& r = c.local_viewport_renderer = config_ascii_lower(c.local_viewport_renderer);
    // Unlike the viewport and the aspect, an empty renderer is refused when the key is present.
    if (r != "native_wide" && r != "projection") {
      fail(fmt::format("[netplay] local_viewport_renderer must be \"native_wide\" or \"projection\", got '{}'", r));
    }
    if (c.local_viewport.empty()) fail("[netplay] local_viewport_renderer requires local_viewport");
  }
  // An empty list asks for nothing and so needs no projection renderer.
  if (!sites.empty()) {
    if (c.local_viewport_renderer != "projection") fail("[netplay] local_viewport_width_sites requires projection renderer");
    if (sites.size() > 16) fail("[netplay] local_viewport_width_sites supports at most 16 sites");
    std::set<uint32_t> seen;
    for (uint32_t site : sites) {
      // Folds the segment aliases together for the range and duplicate tests. The mask also clears
      // the two low bits, which is why alignment is tested on the address as written.
      const uint32_t physical = site & 0x1FFFFFFCu;
      if ((site & 3u) != 0 || physical >= 0x800000u) {
        fail("[netplay] local_viewport_width_sites requires aligned main RAM addresses");
      }
      // Compares folded addresses: 0x80010000 and 0xA0010000 are the same site, and the second one
      // is refused. The list itself keeps the addresses as they were written.
      if (!seen.insert(physical).second) fail("[netplay] duplicate local_viewport_width_sites address");
    }
    c.local_viewport_width_sites = std::move(sites);
  }

  const TomlValue* state_addr = find_key(n, "local_viewport_state_addr");
  const TomlValue* state_values = find_key(n, "local_viewport_state_values");
  // True when exactly one of the two keys is present; both or neither is fine.
  if ((state_addr != nullptr) != (state_values != nullptr)) {
    fail("[netplay] local_viewport_state_addr and local_viewport_state_values must be set together");
  }
  if (state_addr) {
    if (c.local_viewport.empty()) fail("[netplay] local_viewport_state_addr requires local_viewport");
    c.local_viewport_state_addr = hex(*state_addr, "netplay.local_viewport_state_addr");
    read_hex_list(n, "local_viewport_state_values", "netplay.local_viewport_state_values", c.local_viewport_state_values);
    // The pair test sees only that the key exists, so an empty array passes it and has to be
    // caught here.
    if (c.local_viewport_state_values.empty()) fail("[netplay] local_viewport_state_values must not be empty");
  }
}

// Both recompiler and function_lists fetch the block here, so a missing one gives the same message
// from either.
const TomlValue& Reader::recompiler_table() const {
  const TomlValue* r = find_key(root, "recompiler");
  if (!r) fail(fmt::format("{}: missing [recompiler] block", shown));
  return *r;
}

void Reader::recompiler(const std::string& exe_text) {
  const TomlValue& r = recompiler_table();
  const TomlValue* seeds = find_key(r, "seeds");
  if (!seeds) fail(fmt::format("{}: [recompiler] missing 'seeds' field", shown));
  c.seeds_path = resolve(*seeds);
  if (const TomlValue* v = find_key(r, "bios_thunks")) c.bios_thunks_path = resolve(*v);
  if (const TomlValue* v = find_key(r, "bios_config")) c.bios_config_path = resolve(*v);
  const TomlValue* out_dir = find_key(r, "out_dir");
  // Both cases end under the rules of config_resolve_path, with a folder named generated as the
  // default.
  c.out_dir = out_dir ? resolve(*out_dir) : config_resolve_path(c.project_root, "generated");
  read_bool(r, "strict", c.strict);
  // The value is checked only when the key is present; otherwise the default stays as the config
  // type sets it.
  if (read_string(r, "discovery", c.discovery) && c.discovery != "whole-image" && c.discovery != "reachable") {
    fail(fmt::format("{}: [recompiler].discovery must be 'whole-image' or 'reachable'", shown));
  }
  // Any out_stem that is present is taken as written. Otherwise the stem comes from the file name
  // in the exe text, before it was resolved to a path.
  if (!read_string(r, "out_stem", c.out_stem)) c.out_stem = config_exe_name_normalize(file_name_part(exe_text));

  const TomlValue* patches = find_key(r, "patch");
  if (!patches) return;
  // Two sets guard two separate rules: no id twice, and no instruction word patched twice.
  std::set<std::string> ids;
  std::set<uint32_t> words;
  for (const TomlValue& e : patches->as_array()) {
    RecompilerPatch p;
    p.id = toml_find(e, "id").as_string();
    p.address = hex(toml_find(e, "address"), "recompiler.patch.address");
    p.expected = hex(toml_find(e, "expected"), "recompiler.patch.expected");
    p.replacement = hex(toml_find(e, "replacement"), "recompiler.patch.replacement");
    read_string(e, "note", p.note);
    if (p.id.empty()) fail("recompiler.patch.id must not be empty");
    // Instructions are four bytes long, so an address such as 0x80010002 would straddle two of
    // them. The id is tested for being empty first because this message quotes it.
    if (p.address % 4 != 0) {
      fail(fmt::format("{}: recompiler patch '{}' address 0x{:08X} is not instruction-aligned", shown, p.id, p.address));
    }
    if (!ids.insert(p.id).second) fail(fmt::format("{}: duplicate [[recompiler.patch]] id '{}'", shown, p.id));
    // Patches at 0x80010000 and 0xA0010000 both fold to 0x00010000, so the second is refused even
    // though the texts differ.
    const uint32_t physical = p.address & kPhysicalMask;
    if (!words.insert(physical).second) {
      fail(fmt::format("{}: duplicate [[recompiler.patch]] physical address 0x{:08X} (KUSEG/KSEG aliases are one site)",
                       shown, physical));
    }
    // Reached only after every check, so the list holds whole entries in the order of the file.
    c.patches.push_back(std::move(p));
  }
}

void Reader::function_lists() {
  if (const TomlValue* shards = find_key(root, "data_shards")) {
    read_hex_list(*shards, "funcs", "data_shards.funcs", c.data_shard_funcs);
  }
  const TomlValue& r = recompiler_table();
  if (const TomlValue* sites = find_key(r, "mod_instruction_sites")) {
    // The elements are read one at a time instead of through read_hex_list because each has its
    // own range test. The upper bound in that test is needed besides the mask: 0xC0010000 has none
    // of the masked bits set and is turned away only by the bound.
    for (const TomlValue& e : sites->as_array()) {
      const uint32_t site = hex(e, "recompiler.mod_instruction_sites");
      // KUSEG, KSEG0 or KSEG1; word-aligned and inside the first 8 MiB.
      if (site > 0xBFFFFFFFu || (site & 0x1F800003u) != 0) fail("mod instruction site must be aligned main RAM");
      c.mod_instruction_sites.push_back(site);
    }
  }
  read_hex_list(r, "mod_function_entry_funcs", "recompiler.mod_function_entry_funcs", c.mod_function_entry_funcs);
  read_hex_list(r, "hot_funcs", "recompiler.hot_funcs", c.hot_funcs);
  read_bool(r, "load_charge_batch", c.load_charge_batch);
  read_hex_list(r, "load_charge_batch_funcs", "recompiler.load_charge_batch_funcs", c.load_charge_batch_funcs);
  // The hot functions stand in when batching is on and no list of its own is given. Both lists
  // must have been read by this point, so this stays last.
  if (c.load_charge_batch && c.load_charge_batch_funcs.empty()) c.load_charge_batch_funcs = c.hot_funcs;
}

void Reader::vsync_query() {
  const TomlValue* accel = find_key(root, "load_accel");
  if (!accel) return;
  const TomlValue* table = find_key(*accel, "vsync_query");
  if (!table) return;
  const TomlValue& q = *table;
  // The five keys that describe the routine together. The number compared with present below has
  // to follow the length of this array.
  static constexpr const char* kAddressKeys[] = {"func", "counter_addr", "gpustat_ptr_addr", "timer1_ptr_addr",
                                                 "timer1_cache_addr"};
  int present = 0;
  // Each key that exists adds one, so the sum is 0 for an unused table and 5 for a complete one;
  // three keys, for example, lead to the failure below.
  for (const char* key : kAddressKeys) present += find_key(q, key) != nullptr;
  if (present == 0) return;  // the event-horizon keys mean nothing without the routine
  if (present != 5) {
    fail(fmt::format("{}: [load_accel.vsync_query] func, counter_addr, gpustat_ptr_addr, timer1_ptr_addr, and "
                     "timer1_cache_addr must be set together",
                     shown));
  }
  read_hex(q, "func", "load_accel.vsync_query.func", c.vsync_query_func);
  read_hex(q, "counter_addr", "load_accel.vsync_query.counter_addr", c.vsync_query_counter_addr);
  read_hex(q, "gpustat_ptr_addr", "load_accel.vsync_query.gpustat_ptr_addr", c.vsync_query_gpustat_ptr_addr);
  read_hex(q, "timer1_ptr_addr", "load_accel.vsync_query.timer1_ptr_addr", c.vsync_query_timer1_ptr_addr);
  read_hex(q, "timer1_cache_addr", "load_accel.vsync_query.timer1_cache_addr", c.vsync_query_timer1_cache_addr);
  // The event-horizon keys are optional and are read only once all five addresses are there.
  read_hex_list(q, "event_horizon_sites", "load_accel.vsync_query.event_horizon_sites", c.event_horizon_sites);
  read_hex_list(q, "event_horizon_extra_sites", "load_accel.vsync_query.event_horizon_extra_sites",
                c.event_horizon_extra_sites);
  read_bool(q, "event_horizon_any", c.event_horizon_any);
}

// The exe (else rom) text as written, for the default output stem.
std::string exe_text_as_written(const TomlValue& root) {
  const TomlValue* g = find_key(root, "game");
  if (!g) g = find_key(root, "program");
  // Follows the pointers without testing them, so it may run only after Reader::game has accepted
  // the document, which makes sure that the block and one of the two keys exist.
  const TomlValue* exe = find_key(*g, "exe");
  if (!exe) exe = find_key(*g, "rom");
  return exe->as_string();
}

}  // namespace

// Reads the tables in a fixed order, so a file with several errors reports the one in the earliest
// table read. The config is a local until the return, and a failure on the way hands the caller
// nothing.
GameConfig config_load_game_toml(const fs::path& path) {
  GameConfig c;
  // Made absolute first, so that the messages and the search for the project root both work from
  // the full path.
  c.config_path = path.is_absolute() ? path : fs::absolute(path);
  const std::string shown = c.config_path.string();
  std::error_code ec;
  const fs::file_status st = fs::status(c.config_path, ec);
  // Tested before parsing so that a missing file gets this message and not one about its contents.
  // A status error other than absence ends here as well.
  if (ec || st.type() == fs::file_type::not_found || st.type() == fs::file_type::none) {
    fail(fmt::format("game config not found: {}", shown));
  }
  // Needed before any table is read, because each relative path in them is resolved with it.
  c.project_root = config_find_project_root(c.config_path);
  const TomlValue root = read_toml_file(c.config_path, "game config not found: {}", "game config");

  Reader r{root, c, shown};
  r.game();
  r.netplay();
  // Must follow game(), which proves that the keys exist that exe_text_as_written reads without a
  // check.
  r.recompiler(exe_text_as_written(root));
  // Only this one key of [video] is taken here; without the table offer_vulkan keeps its default.
  if (const TomlValue* video = find_key(root, "video")) read_bool(*video, "offer_vulkan", c.offer_vulkan);
  r.function_lists();
  r.vsync_query();
  config_read_widescreen_tables(root, shown, c);
  // Receives the project root as well, since it works on c.runtime alone and cannot see the rest
  // of the config.
  config_read_runtime_settings(c.runtime, root, c.project_root);
  config_read_draw_distance(root, shown, c);
  return c;
}
