// The mod system as the launch sees it: the catalog of installed mods at
// start-up, image fingerprints, the launch preparation that resolves the
// selection and installs the plan (with its derived disc), activation, the
// plug-in registry audit and the launch-timing hooks (translation:
// mods/mod_translate.h).
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace TarnwheelV4 {
class ModPackageManager;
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

// Turns the selection into the installed run plan for this disc: disc
// fingerprint, media preparation, resolution, stock overlay checks,
// derived disc, selection save (persist), installation. True without an
// open catalog.
bool mod_launch_prepare(const std::filesystem::path& disc_path, std::string* error, bool persist);
bool mod_prepare_imports(const std::filesystem::path& disc_path, std::string* error);
// The last failure of the launch entry points.
const std::string& mod_last_error(void);
// The installed plan's disc sector indexes: write (or overlay) indices by
// sector; raw = 2352-byte sectors, else 2048-byte user sectors.
const std::vector<uint64_t>* mod_plan_sector_writes(bool raw, uint32_t sector);
const std::vector<uint64_t>* mod_plan_sector_overlays(bool raw, uint32_t sector);
// The fingerprint text of the installed plan (empty when none).
const std::string& mod_active_plan_fingerprint(void);

// The derived-disc decoder: TARNWHEEL_XDELTA3 when set and not empty, else
// "xdelta3" beside the mods root, else "xdelta3" found on PATH.
std::filesystem::path mod_xdelta3_path(const std::filesystem::path& root);
// Decodes patch against source into output with a time-out; false with the
// message in mod_last_error.
bool mod_run_xdelta3(const std::filesystem::path& decoder, const std::filesystem::path& source,
                     const std::filesystem::path& patch, const std::filesystem::path& output, int timeout_ms);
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
};
void mod_disc_reader_set_hooks(const ModDiscReaderHooks& hooks);

// Launch timing: the ring lives with the application's start-up scopes; the
// application fills these hooks. Without them the mod scopes record nothing.
struct ModLaunchTimingHooks {
  void* (*open)(uint32_t stage);
  void (*close)(void* scope, bool ok, const char* package, const char* feature);
};
void mod_launch_timing_set_hooks(const ModLaunchTimingHooks& hooks);
// A timed mod step: opened here, recorded once when it ends.
class ModLaunchScope {
 public:
  explicit ModLaunchScope(uint32_t stage);
  ~ModLaunchScope() { close(); }
  ModLaunchScope(const ModLaunchScope&) = delete;
  ModLaunchScope& operator=(const ModLaunchScope&) = delete;
  void set_ok(bool ok) { ok_ = ok; }
  void set_labels(const std::string& package, const std::string& feature) {
    package_ = package;
    feature_ = feature;
  }
  void close();

 private:
  void* scope_ = nullptr;
  bool ok_ = false;
  bool closed_ = false;
  std::string package_, feature_;
};
enum : uint32_t {
  kModStageCommit = 2,
  kModStageDiscHash = 3,
  kModStagePrepareResources = 4,
  kModStageMediaProvider = 5,
  kModStageResolve = 6,
  kModStageOverlayVerify = 7,
  kModStageDerivedDisc = 8,
  kModStageSaveState = 9,
  kModStageBuildDiscIndex = 10,
  kModStagePluginActivation = 13,
  kModStagePluginCallback = 14,
};
// Netplay plans (no transport here: they succeed with nothing to apply).
bool mod_title_netplay_profile_apply(std::string* error);
bool mod_netplay_apply_host_plan(std::string* error);
bool mod_lan_commit(std::string* error);
bool mod_netplay_own_view_setup(std::string* error);
// Runs the active features' activation callbacks, then rebuilds the hook
// tables from what they registered.
void mod_runtime_activate(void);
bool mod_own_view_active(void);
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
// HD texture replacement for the feature being activated: the pack folder
// is its resource resource_id. Recorded for the HD texture session, which
// reads it with mod_hd_textures_request.
int mod_hd_textures_enable(const char* resource_id, int replacements, int dump);
struct ModHdTexturesRequest {
  bool enabled = false;
  std::string pack;
  bool replacements = false;
  bool dump = false;
};
const ModHdTexturesRequest& mod_hd_textures_request(void);
void mod_builtin_clear_render_lines(void);
// The image to boot instead of the stock disc; empty when no mod gives one.
const std::string& mod_boot_image_override(void);

// The plug-in manifest audit over folders.
struct ModManifestAudit {
  size_t manifest_count = 0;
  std::vector<std::string> declared_ids;
  std::vector<std::string> manifest_errors;
  std::vector<std::string> undeclared_ids;
};
// Reads the manifests under the folders. A folder that does not exist is a
// manifest error; an existing folder holds no manifest this build can read.
ModManifestAudit mod_registry_audit_manifests(const std::vector<std::string>& folders);

// Launch-timing phase names: 0 "provider_commit" .. 15
// "provider_netplay_commit", "unknown" above.
const char* mod_launch_phase_name(uint32_t phase);
