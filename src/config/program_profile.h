// Program and BIOS profiles: TOML files that describe a guest image for the
// ahead-of-time translation (where its code lies, the seed list, the output)
// and, for a BIOS, its call vectors, address aliases, ROM-to-RAM code copies,
// install slots and the two kernel addresses that the boot skip and the
// kernel-call tier depend on. The runtime itself takes its game description
// from game.toml; nothing at start-up loads a profile.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// A BIOS call vector: a dispatcher at ram_addr choosing a function by the
// index in register index_reg from a table of table_count entries.
struct BiosVectorEntry {
  uint32_t ram_addr = 0;
  int32_t index_reg = 0;
  uint32_t table_rom_addr = 0;
  int32_t table_count = 0;
  uint32_t table_ram_addr = 0;
};

struct BiosAliasEntry {
  uint32_t ram_addr = 0;
  uint32_t target_key = 0;
};

// Code copied from ROM [rom_lo, rom_hi) to RAM at ram_lo, run from
// runtime_base; dispatched from the RAM copy ("ram") or the ROM ("rom").
struct AddressCopyRange {
  std::string name;
  uint32_t rom_lo = 0;
  uint32_t rom_hi = 0;
  uint32_t ram_lo = 0;
  uint32_t runtime_base = 0;
  bool dispatch_from_ram = false;
  bool kernel_bless = false;
};

// How execution continues after code installed into a RAM slot.
enum class InstallResume : uint32_t { jalr = 0, fallthrough = 1, none = 2 };

struct InstallSlot {
  uint32_t ram_addr = 0;
  uint32_t len = 0x10;
  InstallResume resume = InstallResume::jalr;
};

struct ProgramProfile {
  std::filesystem::path config_path;   // the profile, absolute
  std::filesystem::path project_root;  // base of its relative paths
  std::string name;
  std::string id;
  std::filesystem::path exe_path;  // key rom, else exe; found regardless of letter case
  uint32_t load_address = 0;
  uint32_t entry_pc = 0;  // default load_address
  uint32_t text_size = 0;
  std::string sha256;  // [program.image], as written
  bool redistributable = false;
  std::filesystem::path seeds_path;
  std::filesystem::path out_dir;  // default <project_root>/generated
  bool strict = true;
  std::string out_stem;  // default: the rom/exe name without .bin/.exe
  std::vector<BiosVectorEntry> bios_vectors;
  std::vector<BiosAliasEntry> bios_aliases;
  std::vector<AddressCopyRange> copies;
  std::vector<InstallSlot> install_slots;
  uint32_t shell_entry_phys = 0;   // non-zero enables the boot skip
  uint32_t deliver_event_ret = 0;  // non-zero enables the kernel-call tier
};

// Reads the profile at path (made absolute against the current folder).
// Throws std::runtime_error with the first fault ("config file not found:
// <path>", "cannot read profile <path>: <why>", "TOML syntax error in
// <path>: <description>", or a value's message); the TOML library's own type and key
// errors pass through unchanged.
ProgramProfile config_load_program_profile(const std::filesystem::path& path);

// "jalr", "fallthrough" or "none".
const char* config_install_resume_name(InstallResume resume);
