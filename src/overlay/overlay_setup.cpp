/*
 * Works out where the overlay tier keeps its shard cache, captures and toolchain, then brings the
 * tier up in a fixed order. Folders come first, since the capture store, the native tier and the
 * compile command are all built from them. Environment values go before environment files, and
 * both before the defaults. Autocapture is turned on only at the end, once a compile job is
 * configured. The work can run on another thread through a proxy that carries exceptions back.
 */
#include "overlay/overlay_setup.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "overlay/overlay_autocompile.h"
#include "overlay/overlay_capture.h"
#include "overlay/overlay_api.h"
#include "overlay/overlay_shards.h"
#include "platform/host_dirs.h"
#include "platform/process.h"
#include "util/paths.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kCaptureName = "overlay_captures.json";
constexpr const char* kDataFolder = "tarnwheel-v4";
constexpr int kEnvSearchFolders = 8;

// Makes an unset variable and an empty one the same to the callers.
std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The error_code form does not throw on a file system error; such a path counts as absent.
bool path_present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Reads one environment file; false when it does not open.
bool read_env_file(const fs::path& file, OverlayCaptureEnv* env) {
  std::ifstream in(file);
  if (!in) return false;
  std::string raw;
  while (std::getline(in, raw)) {
    const std::string line = trim(raw);
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim(line.substr(0, eq));
    std::string value = trim(line.substr(eq + 1));
    // Strips one pair of matching quotes, so "a b" in quotes gives a b. The length test keeps a
    // lone quote from matching itself.
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
      value = value.substr(1, value.size() - 2);
    if (key == "PSX_OVERLAY_CAPTURES") {
      env->captures = value;
      // A relative value is later resolved against the folder of the file that named it, not the
      // project root.
      env->base = file.parent_path();
    } else if (key == "PSX_OVERLAY_CAPTURE_ROOT") {
      env->capture_root = value;
      env->base = file.parent_path();
    }
  }
  return true;
}

// Reads the first line of compiler.txt: the gcc to use, when it exists.
std::string read_compiler_txt(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return {};
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\n')) line.pop_back();
  // A name that does not exist counts as none, so the caller falls back on the gcc from PATH.
  if (line.empty() || !path_present(line)) return {};
  return line;
}

// Only the first character is tested, so "0" and "01" are both off, and "no" is on.
bool env_switch_on(const char* name) {
  const char* v = std::getenv(name);
  return v && v[0] && v[0] != '0';
}

}  // namespace

fs::path overlay_path_resolve(const fs::path& base, const fs::path& path) {
  return path.is_absolute() ? path : base / path;
}

// A writable program folder keeps everything beside the program. Otherwise cache and captures go
// to the user's folders, and where such a folder is unknown (empty path) the program folder is
// used after all.
OverlayTierFolders overlay_tier_folders(const fs::path& exe_dir) {
  OverlayTierFolders f;
  f.exe_dir = exe_dir;
  const bool writable = ::access(exe_dir.c_str(), W_OK) == 0;
  std::error_code ec;
  const bool bundled_toolchain = fs::is_directory(exe_dir / "overlay_toolchain", ec);
  if (writable) {
    f.cache_root = exe_dir / "cache";
    f.default_capture = exe_dir / kCaptureName;
  } else {
    const fs::path cache = platform_user_cache_dir();
    const fs::path data = platform_user_data_dir();
    f.cache_root = cache.empty() ? exe_dir / "cache" : cache / kDataFolder / "cache";
    f.default_capture = data.empty() ? exe_dir / kCaptureName : data / kDataFolder / kCaptureName;
  }
  // A toolchain shipped beside the program is used even if that folder is read-only, because it is
  // already there.
  if (writable || bundled_toolchain || platform_user_data_dir().empty()) {
    f.toolchain_dir = exe_dir / "overlay_toolchain";
  } else {
    f.toolchain_dir = platform_user_data_dir() / kDataFolder / "overlay_toolchain";
  }
  return f;
}

// Tries the project's two files, then the program folder and its parents, eight folders at most.
// The first file that sets either variable ends the search; one that opens but sets neither does
// not.
void overlay_read_capture_env_files(const fs::path& project_root, const fs::path& exe_dir, OverlayCaptureEnv* env) {
  std::vector<fs::path> candidates = {project_root / ".tarnwheel.env", project_root / ".env"};
  fs::path folder = exe_dir;
  for (int i = 0; i < kEnvSearchFolders; ++i) {
    candidates.push_back(folder / ".tarnwheel.env");
    const fs::path parent = folder.parent_path();
    // The root folder is its own parent, which would repeat the same file until the limit.
    if (parent == folder || parent.empty()) break;
    folder = parent;
  }
  for (const fs::path& file : candidates) {
    if (!read_env_file(file, env)) continue;
    if (!env->captures.empty() || !env->capture_root.empty()) return;
  }
}

// Throws std::runtime_error for a game id that cannot name a folder and when even the default
// capture path is refused. Folders that cannot be created are reported and replaced or left out.
void overlay_tier_setup(const OverlayTierSetupArgs& a) {
  // The id names the capture, cache and data-shard folders.
  if (!a.game_id.empty() && !path_game_id_ok(a.game_id))
    throw std::runtime_error("game id '" + a.game_id + "' cannot name a folder");
  // 1. Folders.
  const fs::path exe_dir = path_exe_dir(a.arguments.empty() ? nullptr : a.arguments[0].c_str());
  const OverlayTierFolders folders = overlay_tier_folders(exe_dir);
  const std::string cache_root = folders.cache_root.string();

  // 2. and 3. Capture location: the process environment, else the
  // environment files.
  OverlayCaptureEnv env;
  env.captures = env_text("PSX_OVERLAY_CAPTURES");
  env.capture_root = env_text("PSX_OVERLAY_CAPTURE_ROOT");
  env.base = a.project_root;
  // One variable set in the process is enough to leave the files unread, so values from the two
  // sources are never mixed.
  if (env.captures.empty() && env.capture_root.empty()) overlay_read_capture_env_files(a.project_root, exe_dir, &env);

  // 4. Capture path and its folder.
  fs::path capture;
  if (!env.captures.empty()) {
    capture = overlay_path_resolve(env.base, env.captures);
  } else if (!env.capture_root.empty()) {
    // With base "/p", root "caps" and game id "G1" the store is /p/caps/G1/overlay_captures.json.
    // An explicit captures path takes precedence and gets no game folder.
    capture = overlay_path_resolve(env.base, env.capture_root) / a.game_id / kCaptureName;
  } else {
    capture = folders.default_capture;
  }
  {
    std::error_code ec;
    const fs::path parent = capture.parent_path();
    if (!parent.empty()) fs::create_directories(parent, ec);
    if (ec) {
      std::fprintf(stderr, "tarnwheel: cannot create overlay capture store %s: %s\n", parent.string().c_str(),
                   ec.message().c_str());
      capture = folders.default_capture;
    }
  }

  // 5. Capture store.
  if (!overlay_capture_set_path(capture.string().c_str())) {
    // A refused path is replaced by the default once; capture is updated too, because the compile
    // job is given this path later.
    capture = folders.default_capture;
    if (!overlay_capture_set_path(capture.string().c_str()))
      throw std::runtime_error("overlay capture path exceeds runtime limit");
  }
  const std::string capture_text = capture.string();
  overlay_capture_set_enabled(1);
  std::printf("tarnwheel: additive overlay capture store = %s (+ .d history)\n", capture_text.c_str());

  // 6. History.
  std::string immutable;
  if (a.capture_history && !a.capture_persist_dir.empty()) {
    const fs::path dir = a.project_root / a.capture_persist_dir;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      std::fprintf(stderr, "tarnwheel: cannot create overlay capture history %s: %s\n", dir.string().c_str(),
                   ec.message().c_str());
    } else {
      // Stays empty if the folder could not be made, and the history then starts with a null
      // folder.
      immutable = dir.string();
    }
  }
  overlay_capture_history_init(a.capture_history ? 1 : 0, immutable.empty() ? nullptr : immutable.c_str(),
                               a.game_id.c_str());

  // 7. Native tier and its blocklist.
  overlay_native_init(cache_root.c_str(), a.game_id.c_str(), a.config_fingerprint);
  // Entries are added after overlay_native_init has set up the native tier.
  for (uint32_t address : a.native_blocklist) overlay_native_block_add(address);
  if (!a.native_blocklist.empty()) {
    std::printf("tarnwheel: overlay native blocklist seeded with %zu entr%s\n", a.native_blocklist.size(),
                a.native_blocklist.size() == 1 ? "y" : "ies");
  }

  // 8. Autocapture stays off unless a compile command is configured below.
  overlay_autocapture_set_enabled(0);

  // 9. Toolchain: its own python3, else the system's when the toolchain
  // folder is there (the script and headers come from that folder).
  const fs::path toolchain = folders.toolchain_dir;
  fs::path interpreter = toolchain / "python" / "python3";
  bool have_interpreter = path_present(interpreter);
  if (!have_interpreter) {
    std::error_code ec;
    const std::string system_python = process_find_program("python3");
    if (!system_python.empty() && fs::is_directory(toolchain, ec)) {
      interpreter = system_python;
      have_interpreter = true;
    }
  }
  const std::string gcc_path = read_compiler_txt(toolchain / "compiler.txt");

  // 10. gcc availability.
  bool gcc_available = false;
  // The probe is skipped if neither an interpreter nor a gcc command exists, as no compile could
  // be started. Either a successful probe or the compiler.txt path is enough.
  if (have_interpreter || a.has_gcc_command) gcc_available = autocompile_probe_gcc() != 0 || !gcc_path.empty();

  // 11. Tier and command.
  const int backend = autocompile_resolve_backend(a.backend.empty() ? nullptr : a.backend.c_str(), gcc_available);
  // tc takes the address of this local, so it must live until the command is built.
  const char* toml = a.game_toml_path;
  AutocompileToolchain tc;
  tc.interpreter = interpreter;
  tc.toolchain_dir = toolchain;
  tc.captures_path = capture;
  tc.game_toml_path = &toml;
  tc.exe_dir = exe_dir;
  tc.gcc_path = gcc_path;
  tc.out_dir = folders.cache_root;
  tc.cps = a.dispatch_cps;
  // The toolchain's own tcc, else the system's (an absolute name replaces
  // the toolchain's tcc folder in the command).
  std::string system_tcc;
  // tc.tcc_name points into system_tcc, which therefore sits outside this block and must not
  // change before the command is built.
  if (!path_present(toolchain / "tcc" / "tcc")) system_tcc = process_find_program("tcc");
  if (!system_tcc.empty()) tc.tcc_name = system_tcc.c_str();
  std::string command;
  // Value 3 selects the tcc tier, all others the gcc tier. In both, a command from the arguments
  // goes before one built from the toolchain; with neither, command stays empty and no job is set
  // up.
  if (backend == 3) {
    if (a.has_tcc_command) {
      command = a.tcc_command;
    } else if (have_interpreter) {
      command = autocompile_build_command(tc, "tcc");
      std::printf("tarnwheel: tcc tier using bundled toolchain (%s)\n", toolchain.string().c_str());
    } else {
      std::printf("tarnwheel: tcc tier active but no bundled toolchain at %s (overlay gaps -> interpreter)\n",
                  toolchain.string().c_str());
    }
  } else {
    if (a.has_gcc_command) {
      command = a.gcc_command;
    } else if (have_interpreter) {
      command = autocompile_build_command(tc, "gcc");
      std::printf("tarnwheel: gcc tier using bundled toolchain (%s) with %s\n", toolchain.string().c_str(),
                  gcc_path.empty() ? "gcc from PATH" : gcc_path.c_str());
    }
  }
  // Replaces the command of either tier, even an empty one, so a job can run without a toolchain.
  if (const std::string over = env_text("PSX_OVERLAY_AUTOCOMPILE_CMD"); !over.empty()) {
    command = over;
    std::printf("tarnwheel: overlay autocompile command overridden by environment\n");
  }

  // 12. Compile job.
  if (env_switch_on("PSX_OVERLAY_AUTOCOMPILE_OFF")) {
    std::printf("tarnwheel: overlay autocompile disabled by environment\n");
  } else if (!command.empty()) {
    // Uses the final capture path, after any fallback above, so the job reads the store that is
    // being written.
    autocompile_set_child_paths(cache_root.c_str(), capture_text.c_str());
    std::string cwd = a.project_root.string();
    if (const std::string over = env_text("PSX_OVERLAY_AUTOCOMPILE_CWD"); !over.empty()) cwd = over;
    autocompile_configure(command.c_str(), cwd.c_str());
    // Comes after the configuration, so captures are not triggered before there is a job to take
    // them.
    overlay_autocapture_set_enabled(1);
    std::printf("tarnwheel: overlay autocompile enabled (%s); cache=%s; captures=%s\n",
                autocompile_backend_name(backend), cache_root.c_str(), capture_text.c_str());
  }

  // 13. The backend once more, as the job reports it.
  autocompile_resolve_backend(a.backend.empty() ? nullptr : a.backend.c_str(), gcc_available);
  std::fflush(stdout);
}

// An exception leaving a thread's function would end the process, so it is stored in the context
// for the starter to look at after joining. error is cleared first; null there means success, or
// that no arguments were given.
void overlay_tier_setup_thread_proxy(OverlayTierSetupContext* context) {
  if (!context) return;
  context->error = nullptr;
  try {
    if (context->args) overlay_tier_setup(*context->args);
  } catch (...) {
    context->error = std::current_exception();
  }
}
