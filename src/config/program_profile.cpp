/*
 * Turns a TOML profile into a ProgramProfile in one pass, stopping at the first fault so that a
 * caller gets a complete profile or an exception. The path is made absolute first, because the
 * project root is found from it, and the root must be known before the executable, seed list and
 * output folder can be resolved. The program table comes next, then the recompiler table with its
 * optional lists, whose entries keep file order. The small readers at the top decide how a missing
 * key behaves: an error, a fallback or an empty list.
 */
#include "config/program_profile.h"

#include <fmt/format.h>

#include <stdexcept>

#include "util/toml_doc.h"

#include "util/file_nocase.h"
#include "config/config_values.h"
#include "config/runtime_settings_internal.h"

using namespace config_detail;
namespace fs = std::filesystem;

namespace {

// The value must be a quoted TOML string; a bare integer raises the library's type error. The
// field argument is only the dotted name handed on with the text.
uint32_t hex(const TomlValue& v, const char* field) { return config_read_hex_field(v.as_string(), field); }
uint32_t required_hex(const TomlValue& table, const char* key, const char* field) {
  return hex(toml_find(table, key), field);
}
// Only absence selects the fallback; a key that is present but malformed is still an error.
uint32_t optional_hex(const TomlValue& table, const char* key, const char* field, uint32_t fallback) {
  const TomlValue* v = find_key(table, key);
  return v ? hex(*v, field) : fallback;
}
// The low 32 bits of the 64-bit TOML integer are kept and reinterpreted as signed, so 4294967295
// comes out as -1.
int32_t required_int(const TomlValue& table, const char* key) {
  return static_cast<int32_t>(static_cast<uint32_t>(toml_find(table, key).as_integer()));
}
// The elements of table[key] (an array of tables), or nothing when absent.
const TomlArray* array_of(const TomlValue& table, const char* key) {
  // A key that is present but not an array raises the type error instead of counting as absent.
  // The pointer refers into the table, so the parsed document must outlive it.
  const TomlValue* v = find_key(table, key);
  return v ? &v->as_array() : nullptr;
}

}  // namespace

const char* config_install_resume_name(InstallResume resume) {
  switch (resume) {
    case InstallResume::fallthrough: return "fallthrough";
    case InstallResume::none: return "none";
    // Covers jalr as well as any value outside the enumeration, so the caller gets a string in
    // every case.
    default: return "jalr";
  }
}

ProgramProfile config_load_program_profile(const fs::path& path) {
  ProgramProfile p;
  p.config_path = path.is_absolute() ? path : fs::absolute(path);
  const std::string shown = p.config_path.string();
  std::error_code ec;
  // The error_code form reports trouble through ec instead of throwing, which lets a missing and
  // an unreachable file share one message. A directory passes this test and is left to the reader
  // below.
  const fs::file_status st = fs::status(p.config_path, ec);
  if (ec || st.type() == fs::file_type::not_found || st.type() == fs::file_type::none) {
    fail(fmt::format("config file not found: {}", shown));
  }
  p.project_root = config_find_project_root(p.config_path);
  const TomlValue root = read_toml_file(p.config_path, "config file not found: {}", "profile");

  // Tested before any other key, so a file of preferences gets this explanation and not a
  // complaint about a missing program field.
  if (find_key(root, "runtime")) {
    fail(fmt::format(
        "{}: a BIOS profile has no [runtime] block \u2014 it describes an image, not a preference. Runtime options "
        "belong in game.toml / settings.toml. (The BIOS-dependent HLE gating is expressed by "
        "[recompiler.runtime_exports]: shell_entry_phys enables the boot-skip, deliver_event_ret enables the "
        "kernel-call HLE tier.)",
        shown));
  }
  // When both tables exist, [program] wins and [game] is ignored. Field names in messages say
  // program in either case.
  const TomlValue* program = find_key(root, "program");
  if (!program) program = find_key(root, "game");
  if (!program) fail(fmt::format("{}: missing [program] (or [game]) block", shown));
  const TomlValue& g = *program;

  p.name = toml_find(g, "name").as_string();
  read_string(g, "id", p.id);
  std::string exe_text;
  // The second read runs only when rom is absent, so rom takes precedence. The text is kept as
  // written because the default output stem is derived from it further down.
  if (!read_string(g, "rom", exe_text) && !read_string(g, "exe", exe_text)) {
    fail(fmt::format("{}: [program] missing 'rom' or 'exe' field", shown));
  }
  p.exe_path = launch_find_file_nocase(config_resolve_path(p.project_root, exe_text));
  p.load_address = required_hex(g, "load_address", "program.load_address");
  // Needs load_address to be read already: with load_address "0x80010000" and no entry_pc,
  // entry_pc becomes 0x80010000.
  p.entry_pc = optional_hex(g, "entry_pc", "program.entry_pc", p.load_address);
  p.text_size = required_hex(g, "text_size", "program.text_size");
  // The digest is only stored here; nothing in this function compares it with the executable.
  if (const TomlValue* image = find_key(g, "image")) {
    read_string(*image, "sha256", p.sha256);
    read_bool(*image, "redistributable", p.redistributable);
  }

  const TomlValue* rec = find_key(root, "recompiler");
  if (!rec) fail(fmt::format("{}: missing [recompiler] block", shown));
  const TomlValue& r = *rec;
  const TomlValue* seeds = find_key(r, "seeds");
  if (!seeds) fail(fmt::format("{}: [recompiler] missing 'seeds' field", shown));
  p.seeds_path = config_resolve_path(p.project_root, seeds->as_string());
  // The default is set first because an absent key leaves the string untouched; it is then
  // resolved against the project root like a configured folder.
  std::string out_dir = "generated";
  read_string(r, "out_dir", out_dir);
  p.out_dir = config_resolve_path(p.project_root, out_dir);
  read_bool(r, "strict", p.strict);
  // The fallback uses the name as the profile spells it, not exe_path, which comes from a lookup
  // that disregards letter case. An explicit out_stem is taken without normalizing.
  if (!read_string(r, "out_stem", p.out_stem)) p.out_stem = config_exe_name_normalize(file_name_part(exe_text));

  if (const TomlArray* list = array_of(r, "bios_vectors")) {
    for (const TomlValue& e : *list) {
      BiosVectorEntry v;
      v.ram_addr = required_hex(e, "ram_addr", "bios_vectors.ram_addr");
      v.index_reg = required_int(e, "index_reg");
      v.table_rom_addr = required_hex(e, "table_rom_addr", "bios_vectors.table_rom_addr");
      v.table_count = required_int(e, "table_count");
      // The one optional field of a vector; 0 stands for a key that was not given.
      v.table_ram_addr = optional_hex(e, "table_ram_addr", "bios_vectors.table_ram_addr", 0);
      p.bios_vectors.push_back(v);
    }
  }
  if (const TomlArray* list = array_of(r, "bios_aliases")) {
    for (const TomlValue& e : *list) {
      BiosAliasEntry a;
      a.ram_addr = required_hex(e, "ram_addr", "bios_aliases.ram_addr");
      a.target_key = required_hex(e, "target_key", "bios_aliases.target_key");
      p.bios_aliases.push_back(a);
    }
  }
  if (const TomlValue* model = find_key(r, "address_model")) {
    if (const TomlValue* mask = find_key(*model, "normalize_mask")) {
      // The mask is checked but not stored, since this is the only value accepted. It clears the
      // top three address bits, so 0x80010000 and 0xA0010000 both become 0x00010000.
      if (hex(*mask, "address_model.normalize_mask") != 0x1FFFFFFFu) {
        fail(fmt::format("{}: address_model.normalize_mask must be 0x1FFFFFFF", shown));
      }
    }
    if (const TomlArray* list = array_of(*model, "copy")) {
      for (const TomlValue& e : *list) {
        AddressCopyRange c;
        c.name = toml_find(e, "name").as_string();
        c.rom_lo = required_hex(e, "rom_lo", "address_model.copy.rom_lo");
        c.rom_hi = required_hex(e, "rom_hi", "address_model.copy.rom_hi");
        c.ram_lo = required_hex(e, "ram_lo", "address_model.copy.ram_lo");
        c.runtime_base = required_hex(e, "runtime_base", "address_model.copy.runtime_base");
        const std::string& key = toml_find(e, "dispatch_key").as_string();
        // Compared exactly, including case, before being reduced to a bool. Without this test a
        // misspelling such as "RAM" would silently select the ROM.
        if (key != "ram" && key != "rom") {
          fail(fmt::format("{}: address_model.copy '{}': dispatch_key must be \"ram\" or \"rom\", got '{}'", shown,
                           c.name, key));
        }
        c.dispatch_from_ram = key == "ram";
        read_bool(e, "kernel_bless", c.kernel_bless);
        // The entry is moved from here, so anything that reads c, such as the error message above,
        // must come before.
        p.copies.push_back(std::move(c));
      }
    }
  }
  if (const TomlArray* list = array_of(r, "install_slots")) {
    for (const TomlValue& e : *list) {
      InstallSlot s;
      s.ram_addr = required_hex(e, "ram_addr", "install_slots.ram_addr");
      s.len = optional_hex(e, "len", "install_slots.len", 0x10);
      // Starting from the default's text sends an absent key through the same comparisons as a
      // written one.
      std::string resume = "jalr";
      read_string(e, "resume", resume);
      if (resume == "jalr") {
        s.resume = InstallResume::jalr;
      } else if (resume == "fallthrough") {
        s.resume = InstallResume::fallthrough;
      } else if (resume == "none") {
        s.resume = InstallResume::none;
      } else {
        // Slots have no name, so the message identifies the entry by its address, which is why
        // ram_addr is read first.
        fail(fmt::format("{}: install_slots 0x{:08X}: resume must be \"jalr\", \"fallthrough\" or \"none\", got '{}'",
                         shown, s.ram_addr, resume));
      }
      p.install_slots.push_back(s);
    }
  }
  // Without this table both addresses stay 0, which leaves the features that depend on them off.
  if (const TomlValue* exports = find_key(r, "runtime_exports")) {
    p.shell_entry_phys = optional_hex(*exports, "shell_entry_phys", "runtime_exports.shell_entry_phys", 0);
    p.deliver_event_ret = optional_hex(*exports, "deliver_event_ret", "runtime_exports.deliver_event_ret", 0);
  }
  return p;
}
