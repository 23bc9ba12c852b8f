/*
 * Restores remembered option values to guest memory and saves the current ones. The TOML reader
 * only builds a list; arming copies that list into the single g_opts record, clears the report and
 * reads the saved values, so it has to come before everything else. Loaded values then reach the
 * game by two paths: restore writes them byte by byte, and the store hook puts them into the
 * game's own initial store. Saving and the JSON report read guest memory afresh instead of using
 * the loaded values. No function takes a lock on g_opts, so calls must not overlap.
 */
#include "config/game_options.h"

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "util/toml_doc.h"

#include "bus/bus.h"
#include "config/config_values.h"
#include "config/user_settings.h"
#include "platform/atomic_file.h"
#include "platform/regular_file.h"

namespace fs = std::filesystem;

std::vector<GameOptionSpec> config_load_game_options_toml(const fs::path& path) {
  std::vector<GameOptionSpec> list;
  if (path.empty()) return list;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  // A status error, such as a folder that may not be searched, counts as no file and gives an
  // empty list instead of an exception.
  if (ec || !fs::exists(st)) return list;
  const TomlValue root = config_parse_toml_file(path);
  if (!root.is_table() || !root.contains("option")) return list;
  for (const TomlValue& el : toml_find(root, "option").as_array()) {
    el.as_table();  // an element that is no table raises the TOML library's type error
    GameOptionSpec o;
    // The name is read first so that the messages about the address, size and range below can say
    // which option they mean.
    o.name = toml_find(el, "name").as_string();
    o.addr = config_read_hex_field(toml_find(el, "addr").as_string(),
                                   fmt::format("game_options [[option]] '{}' addr", o.name));
    const int64_t size = toml_find(el, "size").as_integer();
    o.size = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(size)));
    if (o.size != 1 && o.size != 2) {
      throw std::runtime_error(fmt::format("game_options [[option]] '{}' size must be 1 or 2: {}", o.name, o.size));
    }
    // Without the key the field stays 0, which the store hook reads as no init store.
    if (el.contains("init_store_pc")) {
      o.init_store_pc = config_read_hex_field(toml_find(el, "init_store_pc").as_string(),
                                              fmt::format("game_options '{}' init_store_pc", o.name));
    }
    // The range depends on max: a min without a max is not read. With max = 5 alone the range is 0
    // to 5, while max = -1 alone is refused because the default min of 0 lies above it.
    if (el.contains("max")) {
      o.max = toml_find(el, "max").as_integer();
      o.min = el.contains("min") ? toml_find(el, "min").as_integer() : 0;
      if (o.max < o.min) {
        throw std::runtime_error(fmt::format("game_options '{}' max ({}) < min ({})", o.name, o.max, o.min));
      }
      o.has_range = true;
    }
    list.push_back(std::move(o));
  }
  return list;
}

namespace {

// The file's fixed first line; kept as it was first shipped so that files
// written by every version look the same.
constexpr const char* kGameOptionsHeader = "# Persistent game options (issue #5). Written by the runtime on exit.";
// Goes into every saved file. The reader refuses versions from 2 upwards by a literal of its own,
// so raising this number means changing that test too, or the module would turn away its own
// files.
constexpr int kFormatVersion = 1;
// Names are cut to this length when arming, and the saved file holds the cut name, so both sides
// still match on the next run.
constexpr size_t kNameMax = 31;

// One armed option. The loaded number means something only while valid is set, and a field counts
// only while its index is below the record's count.
struct GameOptionField {
  uint32_t addr = 0;
  uint8_t size = 1;  // bytes, little-endian
  std::string name;
  int32_t min = INT32_MIN;
  int32_t max = INT32_MAX;
  int32_t loaded = 0;
  bool valid = false;
  uint32_t init_pc = 0;    // the game's store that sets the default, 0 none
  bool init_done = false;  // that store carried the loaded value
};

// Everything the module knows between calls. Arming resets the report members and the count but
// does not wipe old array entries, so every loop has to stop at count.
struct GameOptionsState {
  std::string path;  // kept whole
  int32_t count = 0;
  GameOptionField fields[kGameOptionsMax];
  // Set only when at least one value was accepted; a file that opens but offers nothing usable
  // leaves it false, and fopen below tells the two cases apart.
  bool have_file = false;
  bool fopen = false;
  // Counts accepted lines, not options: a name that appears twice with good values adds two.
  int32_t matched = 0;
  int32_t rejected = 0;
  bool version_rejected = false;
  bool restored = false;  // the loaded values went into guest memory
};

GameOptionsState g_opts;

// strtol in base 0, saturated to 32 bits (long is 64-bit here).
int32_t parse_value(const char* text) {
  // Text without a leading number gives 0, and whatever follows the digits, such as the line end,
  // is ignored. As an example, 4294967295 comes back as 2147483647.
  const long v = std::strtol(text, nullptr, 0);
  if (v < INT32_MIN) return INT32_MIN;
  if (v > INT32_MAX) return INT32_MAX;
  return static_cast<int32_t>(v);
}

// Fills loaded and valid of the fields already armed. It matches by name against the first count
// fields, so names, bounds and count must be in place before the call.
void read_options_file() {
  // Only a regular file is read: a folder, a named pipe or a device is
  // treated like a missing file.
  std::FILE* f = platform_fopen_regular(g_opts.path, nullptr);
  if (!f) return;
  g_opts.fopen = true;
  int accepted = 0;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    if (line[0] == '\n' || line[0] == '\r' || line[0] == '#') continue;
    char* eq = std::strchr(line, '=');
    if (!eq) continue;
    // The name is every byte before the first equals sign, spaces included, so a line with a blank
    // in front of the sign does not match the option.
    const std::string name(line, static_cast<size_t>(eq - line));
    const int32_t value = parse_value(eq + 1);
    if (name == "format_version") {
      // Values accepted from earlier lines stay marked valid, but matched and have_file are set
      // only after the loop. The early return leaves them at 0 and false, so nothing from a
      // refused file is used.
      if (value >= 2) {
        g_opts.version_rejected = true;
        std::fclose(f);
        return;
      }
      continue;
    }
    for (int i = 0; i < g_opts.count; ++i) {
      GameOptionField& o = g_opts.fields[i];
      if (o.name != name) continue;
      // A value out of range is counted and otherwise ignored; one accepted from an earlier line
      // for the same option stays in force.
      if (value < o.min || value > o.max) {
        ++g_opts.rejected;
      } else {
        o.loaded = value;
        o.valid = true;
        ++accepted;
      }
      // Only the first field of that name takes the value. A later line with the same name
      // replaces it.
      break;
    }
  }
  std::fclose(f);
  g_opts.matched = accepted;
  g_opts.have_file = accepted > 0;
}

// The option's current value in guest memory, little-endian.
uint32_t current_value(const GameOptionField& o) {
  uint32_t v = 0;
  // The lowest address gives the lowest byte: bytes 0x34 and 0x12 make 0x1234. A one-byte option
  // leaves the upper bits zero, without sign extension.
  for (uint32_t i = 0; i < o.size; ++i) v |= (psx_bus_read8(o.addr + i) & 0xFFu) << (8 * i);
  return v;
}

void json_escape_into(std::string& out, std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7F) {
      out += fmt::format("\\u{:04x}", u);
    } else {
      out += c;
    }
  }
}

}  // namespace

void config_game_options_arm(const char* path, const uint32_t* addrs, const int32_t* sizes,
                             const char* const* names, const int32_t* mins, const int32_t* maxs, int count) {
  // The report starts again with every arming, one with no fields too.
  g_opts.count = 0;
  g_opts.have_file = false;
  g_opts.fopen = false;
  g_opts.matched = 0;
  g_opts.rejected = 0;
  g_opts.version_rejected = false;
  g_opts.restored = false;
  g_opts.path = path ? path : "";
  // The count is already 0 here, so an early return leaves a module whose other functions find no
  // option to work on.
  if (!path || !*path || count <= 0) return;
  const int n = count < kGameOptionsMax ? count : kGameOptionsMax;
  for (int i = 0; i < n; ++i) {
    GameOptionField& o = g_opts.fields[i];
    o.addr = addrs ? addrs[i] : 0;
    // Any size other than 2, or no size array at all, means one byte.
    o.size = (sizes && sizes[i] == 2) ? 2 : 1;
    const char* name = names ? names[i] : nullptr;
    o.name = name ? std::string(name).substr(0, kNameMax) : "f";
    o.min = mins ? mins[i] : INT32_MIN;
    o.max = maxs ? maxs[i] : INT32_MAX;
    o.valid = false;  // an earlier loaded value stays but is not valid
    o.init_pc = 0;
    o.init_done = false;
  }
  // Set before the file is read, because the reader looks for names only among the first count
  // fields.
  g_opts.count = n;
  read_options_file();
}

void config_game_options_arm_specs(const std::string& path, const std::vector<GameOptionSpec>& specs) {
  std::vector<uint32_t> addrs;
  std::vector<int32_t> sizes, mins, maxs;
  std::vector<const char*> names;
  for (const GameOptionSpec& s : specs) {
    addrs.push_back(s.addr);
    sizes.push_back(s.size);
    // Borrowed pointers into the specs' strings; they hold for the call below, which makes its own
    // copies of the names.
    names.push_back(s.name.c_str());
    // The range of a 1- or 2-byte option fits in 32 bits; wider bounds are
    // clamped so that a huge max does not wrap into a negative one.
    const auto clamp32 = [](int64_t v) {
      return static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
    };
    mins.push_back(s.has_range ? clamp32(s.min) : INT32_MIN);
    maxs.push_back(s.has_range ? clamp32(s.max) : INT32_MAX);
  }
  config_game_options_arm(path.c_str(), addrs.data(), sizes.data(), names.data(), mins.data(), maxs.data(),
                          static_cast<int>(specs.size()));
  // Has to follow the arming, which sets init_pc to 0 for each field. Arming keeps the first
  // options in order, so index i means the same option in both lists, and the loop stops at the
  // number kept.
  for (int i = 0; i < g_opts.count; ++i) g_opts.fields[i].init_pc = specs[static_cast<size_t>(i)].init_store_pc;
}

int32_t config_game_option_override(uint32_t address, int32_t value) {
  if (!g_opts.have_file) return value;
  for (int i = 0; i < g_opts.count; ++i) {
    const GameOptionField& o = g_opts.fields[i];
    // Dropping the top three address bits makes the segment aliases equal: 0x80012344 and
    // 0x00012344 name the same byte.
    if ((o.addr & 0x1FFFFFFFu) != (address & 0x1FFFFFFFu)) continue;
    // The first option at the address decides, even when it has no accepted value; a later one at
    // the same address is not asked.
    return o.valid ? o.loaded : value;
  }
  return value;
}

int config_game_options_restore() {
  int written = 0;
  for (int i = 0; i < g_opts.count; ++i) {
    const GameOptionField& o = g_opts.fields[i];
    if (!g_opts.have_file || !o.valid) continue;
    // Goes through the override instead of taking loaded directly, so that when two options share
    // an address both writes use the first one's value.
    const uint32_t v = static_cast<uint32_t>(config_game_option_override(o.addr, static_cast<int32_t>(current_value(o))));
    // The low byte goes to the lowest address, the reverse of current_value: 0x0102 in a two-byte
    // option writes 02 and then 01.
    for (uint32_t b = 0; b < o.size; ++b) psx_bus_host_write8(o.addr + b, (v >> (8 * b)) & 0xFFu);
    ++written;
  }
  // Set even when no option was written: it records that the step ran, not that it changed memory.
  g_opts.restored = true;
  return written;
}

bool config_game_options_restored() { return g_opts.restored; }

uint32_t config_game_options_store_value(uint32_t address, uint32_t value, int width, uint32_t pc) {
  if (!g_opts.have_file) return value;
  const uint32_t phys = address & 0x1FFFFFFFu;
  for (int i = 0; i < g_opts.count; ++i) {
    GameOptionField& o = g_opts.fields[i];
    // Compares the store's pc without the segment bits as well, so code running from a cached or
    // uncached alias matches the same init_store_pc.
    if (!o.valid || o.init_pc == 0 || o.init_done || ((o.init_pc ^ pc) & 0x1FFFFFFFu) != 0) continue;
    const uint32_t at = o.addr & 0x1FFFFFFFu;
    // The option must lie wholly inside the bytes being stored; a store that covers only part of
    // it passes through unchanged and the option goes on waiting.
    if (at < phys || at + o.size > phys + static_cast<uint32_t>(width)) continue;
    const uint32_t v = static_cast<uint32_t>(o.loaded);
    for (uint32_t k = 0; k < o.size; ++k) {
      // Places each option byte within the stored word. For a two-byte option at 0x1002 holding
      // 0x1234 and a four-byte store of 0xAAAABBBB to 0x1000, the shifts are 16 and 24 and the
      // result is 0x1234BBBB.
      const uint32_t shift = 8 * (at - phys + k);
      value = (value & ~(0xFFu << shift)) | (((v >> (8 * k)) & 0xFFu) << shift);
    }
    // From now on the game's stores at this pc go through untouched, so a later change by the
    // player is kept. The loop goes on because one wide store may set several options.
    o.init_done = true;
  }
  return value;
}

bool config_game_options_store_pending() {
  if (!g_opts.have_file) return false;
  for (int i = 0; i < g_opts.count; ++i) {
    const GameOptionField& o = g_opts.fields[i];
    // Uses the same conditions as the store hook, so once this turns false the hook has nothing
    // left to replace until the next arming.
    if (o.valid && o.init_pc != 0 && !o.init_done) return true;
  }
  return false;
}

bool config_game_options_save() {
  if (g_opts.count <= 0) return true;
  uint32_t values[kGameOptionsMax];
  bool any = false;
  for (int i = 0; i < g_opts.count; ++i) {
    // All values are read before anything is decided, so the test for zero and the saved text use
    // the same readings.
    values[i] = current_value(g_opts.fields[i]);
    any = any || values[i] != 0;
  }
  // Skipping the write counts as success. Once a value has been accepted from the file, zeros are
  // written too, so an option set back to 0 is remembered.
  if (!any && !g_opts.have_file) return true;
  std::string text = fmt::format("{}\nformat_version={}\n", kGameOptionsHeader, kFormatVersion);
  for (int i = 0; i < g_opts.count; ++i) text += fmt::format("{}={}\n", g_opts.fields[i].name, values[i]);
  std::string error;
  if (!atomic_write_file(g_opts.path, text.data(), text.size(), &error)) {
    std::fprintf(stderr, "tarnwheel: game options not saved to %s: %s\n", g_opts.path.c_str(), error.c_str());
    return false;
  }
  return true;
}

size_t config_game_options_json(char* out, size_t size) {
  std::string path = g_opts.path;
  // Only the report's copy of the path is changed to forward slashes; g_opts.path keeps its form
  // for saving.
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  std::string text = fmt::format(
      "{{\"count\":{},\"have_file\":{},\"fopen\":{},\"matched\":{},\"rejected\":{},\"version_rejected\":{},"
      "\"format_version\":{},\"path\":\"",
      g_opts.count, g_opts.have_file ? 1 : 0, g_opts.fopen ? 1 : 0, g_opts.matched, g_opts.rejected,
      g_opts.version_rejected ? 1 : 0, kFormatVersion);
  json_escape_into(text, path);
  text += "\",\"fields\":[";
  for (int i = 0; i < g_opts.count; ++i) {
    const GameOptionField& o = g_opts.fields[i];
    text += i ? ",{\"name\":\"" : "{\"name\":\"";
    json_escape_into(text, o.name);
    // The loaded value is shown as unsigned, so -1 appears as 4294967295, while min and max keep
    // their sign. The current value is read from guest memory at this moment, so the bus must be
    // ready when the report is asked for.
    text += fmt::format("\",\"addr\":\"0x{:08X}\",\"size\":{},\"min\":{},\"max\":{},\"loaded\":{},\"valid\":{},\"cur\":{}}}",
                        o.addr, o.size, o.min, o.max, static_cast<uint32_t>(o.loaded), o.valid ? 1 : 0,
                        current_value(o));
  }
  text += "]}";
  if (out && size > 0) {
    // Leaves one byte for the terminator: a size of 10 takes at most 9 characters. A cut report
    // may end in the middle of a field, and the caller can tell because the returned length is
    // then not less than size.
    const size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
  }
  return text.size();
}
