// Start-up of the overlay native tier: where the capture file lives, the
// capture store and its history, the native tier with its blocklist, the
// compile toolchain and the compile command handed to the compile job.
//
// Everything comes in through OverlayTierSetupArgs, filled by the
// application from the game configuration; the set-up reads only its own
// PSX_OVERLAY_* environment variables and the ".tarnwheel.env" and ".env"
// files that name the capture location.
#pragma once
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

struct OverlayTierSetupArgs {
  // The program's argument vector; the first finds the executable's folder.
  std::vector<std::string> arguments;
  std::filesystem::path project_root;
  std::string game_id;
  bool capture_history = false;
  std::string capture_persist_dir;  // project-relative
  uint32_t config_fingerprint = 0;
  std::vector<uint32_t> native_blocklist;
  std::string backend;                  // empty: auto
  const char* game_toml_path = nullptr;  // null: "game.toml"
  bool has_gcc_command = false;
  bool has_tcc_command = false;
  std::string tcc_command;
  std::string gcc_command;
  // The dispatch mode of the linked translation (the compile's --cps).
  bool dispatch_cps = false;
};

// The folders the set-up uses for an executable folder. The cache and the
// default capture file sit beside the executable when its folder is
// writable, else in the per-user cache and data folders; the toolchain is
// the executable's "overlay_toolchain" when that folder exists or the
// executable's folder is writable, else the per-user data folder's.
struct OverlayTierFolders {
  std::filesystem::path exe_dir;
  std::filesystem::path cache_root;
  std::filesystem::path toolchain_dir;
  std::filesystem::path default_capture;
};
OverlayTierFolders overlay_tier_folders(const std::filesystem::path& exe_dir);

// Runs the set-up; fatal problems throw a standard exception.
void overlay_tier_setup(const OverlayTierSetupArgs& args);

// path unchanged when absolute, else base / path.
std::filesystem::path overlay_path_resolve(const std::filesystem::path& base, const std::filesystem::path& path);

// The capture location named by environment files, searched as the set-up
// does: project root's ".tarnwheel.env" and ".env", then ".tarnwheel.env" in
// the executable's folder and up to 7 of its parents. base is the folder of
// the file that set a value (unchanged when none did).
struct OverlayCaptureEnv {
  std::string captures;
  std::string capture_root;
  std::filesystem::path base;
};
void overlay_read_capture_env_files(const std::filesystem::path& project_root, const std::filesystem::path& exe_dir,
                                    OverlayCaptureEnv* env);

// The set-up worker's context: the arguments and, after the worker ran, the
// exception the set-up threw (null: none).
struct OverlayTierSetupContext {
  const OverlayTierSetupArgs* args = nullptr;
  std::exception_ptr error;
};
// Worker-thread body of the set-up: runs overlay_tier_setup and keeps what
// it throws in context->error.
void overlay_tier_setup_thread_proxy(OverlayTierSetupContext* context);
