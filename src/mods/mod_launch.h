// The mod system as the launch sees it: the catalog of installed mods at
// start-up, image fingerprints, the launch preparation that resolves the
// selection and installs the plan (with its derived disc), activation, the
// plug-in registry audit (launch timing: mods/mod_launch_timing.h;
// translation: mods/mod_translate.h).
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "mods/mod_launch_timing.h"

namespace TarnwheelV4 {
class ModPackageManager;
struct ModPlan;
struct ModPlanDerivedDisc;
}

// Opens the catalog of the mods root for a game: resets all mod state,
// scans the packages, loads state.toml, reports ignored manifests and
// orphaned selections, prepares texture-pack folders and fingerprints the
// game's executable. False (scan or state-file error) leaves mods off.
bool mod_catalog_open(const std::filesystem::path& root, const std::string& game_id, uint32_t entry,
                      const std::filesystem::path& exe_path, std::string* error);
bool mod_catalog_is_open(void);
// The package manager of the running process (the catalog and selection).
TarnwheelV4::ModPackageManager& mod_package_manager(void);
// Empties the runtime hook tables before a plan is installed.
void mod_hooks_clear(void);

// SHA-256 of an image or file as 64 lowercase hex digits: a CUE sheet is
// identified by the file of its first data track, any other file by its
// own bytes; an empty path gives true and an empty text.
bool mod_image_fingerprint(const std::filesystem::path& path, std::string* out, std::string* error);
// The fingerprint of the stock disc the launch was prepared for. The launch
// takes it on a thread of its own; this waits for it (empty when it cannot
// be computed or no launch was prepared).
const std::string& mod_disc_sha256(void);
// Makes disc_path the stock disc and gives its fingerprint: the one already
// taken (or being taken) when the path is the same, else a fresh one.
const std::string& mod_stock_disc_fingerprint(const std::filesystem::path& disc_path);

// Turns the selection into the installed run plan for this disc: disc
// fingerprint, media preparation, resolution, stock overlay checks,
// derived disc, selection save (persist), installation. True without an
// open catalog.
bool mod_launch_prepare(const std::filesystem::path& disc_path, std::string* error, bool persist);
// The same with the provider flag raised for the call: media preparation
// runs each preparer's provider callable instead of its first one.
bool mod_launch_prepare_provider(const std::filesystem::path& disc_path, std::string* error, bool persist);
bool mod_prepare_imports(const std::filesystem::path& disc_path, std::string* error);
// The run-plan builder of mod_launch_prepare: checks a resolved plan (the
// netplay checks when netplay is set), verifies stock overlay ranges, builds
// or reuses the derived disc, saves the selection (persist) and installs it.
bool mod_launch_build_plan(TarnwheelV4::ModPlan plan, bool persist, bool netplay, std::string* error);
// The last failure of the launch entry points.
const std::string& mod_last_error(void);
// The installed plan's disc sector indexes: write (or overlay) indices by
// sector; raw = 2352-byte sectors, else 2048-byte user sectors.
const std::vector<uint64_t>* mod_plan_sector_writes(bool raw, uint32_t sector);
const std::vector<uint64_t>* mod_plan_sector_overlays(bool raw, uint32_t sector);
// The fingerprint text of the installed plan (empty when none).
const std::string& mod_active_plan_fingerprint(void);
// The installed plan itself (ok false when none is installed).
const TarnwheelV4::ModPlan& mod_active_plan(void);
// The disc image the launch was prepared for (empty before a launch).
const std::filesystem::path& mod_image_path(void);
// The package and feature ids of the feature whose code runs now (its
// activation, frame callback or hook); both empty when none runs.
const std::string& mod_activating_package(void);
const std::string& mod_activating_feature(void);

// The derived-disc decoder: TARNWHEEL_XDELTA3 when set and not empty, else
// "xdelta3" beside the mods root, else "xdelta3" found on PATH.
std::filesystem::path mod_xdelta3_path(const std::filesystem::path& root);
// Decodes patch against source into output with a time-out; false with the
// message in mod_last_error.
bool mod_run_xdelta3(const std::filesystem::path& decoder, const std::filesystem::path& source,
                     const std::filesystem::path& patch, const std::filesystem::path& output, int timeout_ms);
// True when path is a regular file of the derived disc's output size.
bool mod_file_has_size(const std::filesystem::path& path, const TarnwheelV4::ModPlanDerivedDisc& disc);
// One argument quoted for display in a command line (the decoder itself is
// started from an argument vector, never through a shell).
std::string mod_quote_argument(const std::string& argument);
// The data file of a stock image: the first FILE of a .cue sheet, else the
// image itself; empty with the reason in mod_last_error.
std::filesystem::path mod_read_disc_cue(const std::filesystem::path& image);

// CHD images are read through the disc image library, which lies above the
// mod system: the application fills these hooks. Without them a CHD cannot
// be fingerprinted or range-checked.
struct ModDiscReaderHooks {
  void* (*open)(const char* path);  // null when the image cannot be opened
  void (*close)(void* image);
  uint32_t (*sector_count)(void* image);
  // 2352 raw bytes (raw) or 2048 user bytes; false when the read fails.
  bool (*read)(void* image, uint32_t lba, bool raw, uint8_t* out);
  // The image's own track table (tracks numbered from 1; start = INDEX 01,
  // pregap start = INDEX 00). Used by the mod disc layer.
  int (*track_count)(void* image) = nullptr;
  uint32_t (*track_start)(void* image, int track) = nullptr;
  uint32_t (*track_pregap_start)(void* image, int track) = nullptr;
  bool (*track_is_audio)(void* image, int track) = nullptr;
};
void mod_disc_reader_set_hooks(const ModDiscReaderHooks& hooks);
const ModDiscReaderHooks& mod_disc_reader_hooks(void);

// Runs the active features' activation callbacks, then rebuilds the hook
// tables from what they registered (mods/mod_runtime_state.cpp).
void mod_runtime_activate(void);
// Records that the game offers netplay mods.
void mod_set_launch_flag(bool offered);
bool mod_launch_flag(void);
int32_t mod_builtin_render_lines(void);
// Stores a mod's render-line request: 0, or 120..8192; refuses the rest.
bool mod_builtin_set_render_lines(int32_t lines);

// Values for activation callbacks, copied into out (cap bytes with the
// NUL); false when the value is missing, empty or does not fit.
// The active plan's effective value of a package feature's option:
bool mod_active_option_value(const char* package, const char* feature, const char* option, char* out, size_t cap);
// The option value and resource path of the feature being activated:
bool mod_api_option_value(const char* option, char* out, size_t cap);
bool mod_api_resource_path(const char* resource, char* out, size_t cap);
// HD texture replacement for the feature being activated: opens the HD
// texture session on the folder of its resource resource_id; 1 on success,
// 0 (with a line on the standard error stream) without a folder or when the
// session refuses it.
int mod_hd_textures_enable(const char* resource_id, int replacements, int dump);
// Dumping of the open session on or off; 0 when no session is open.
int mod_hd_textures_set_dump(int on);
// Reopens the open session; 0 with a line on the standard error stream.
int mod_hd_textures_reload(void);
void mod_builtin_clear_render_lines(void);
// The image to boot instead of the stock disc; empty when no mod gives one.
const std::string& mod_boot_image_override(void);

// The plug-in audit: every manifest.toml under the folders is read, and
// every registered runtime id that none of them declares is listed.
struct ModPluginAudit {
  std::vector<std::string> undeclared;  // registered ids no manifest declares, in id order
  std::vector<std::string> declared;    // plug-in ids of the manifests read, in id order
  std::vector<std::string> errors;      // in the order found
  uint64_t manifests = 0;               // manifests read without error
};
ModPluginAudit mod_registry_audit_manifests(const std::vector<std::string>& folders);

