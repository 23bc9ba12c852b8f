// Stand-ins for launch steps built elsewhere in the application; each does
// the least that a headless run needs.
#include "app/pending/launch_pending.h"

#include <cstdio>
#include <system_error>

#include "app/launch/launch.h"
#include "app/launch/timing.h"
#include "app/machine.h"
#include "cdrom/cdrom.h"
#include "core/bios_backend.h"
#include "core/host_frame.h"
#include "gpu/gpu.h"
#include "mods/mod_launch.h"
#include "util/paths.h"

namespace {

bool is_bios_sized_file(const std::filesystem::path& path) {
  // The error_code overloads make a missing or unreadable path give false instead of throwing; the
  // size must be exactly 512 KiB, 524288 bytes.
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) == 512u * 1024u && !ec;
}

}  // namespace

std::filesystem::path launch_choose_disc(const char* disc_arg, bool, const std::filesystem::path& configured,
                                         const std::string&, const std::string&, const char*) {
  // A null and an empty argument both count as not given.
  if (disc_arg && disc_arg[0]) return disc_arg;
  return configured;
}

std::filesystem::path launch_boot_disc_path(const std::filesystem::path& stock) {
  const std::string& override_path = mod_boot_image_override();
  // An empty override means there is no replacement image, and the stock path goes through
  // unchanged.
  if (override_path.empty()) return stock;
  std::printf("tarnwheel: stock disc remains %s; mounting private mod cache %s\n", stock.string().c_str(),
              override_path.c_str());
  return override_path;
}

std::filesystem::path launch_choose_bios(const char* argv0, bool, const char* bios_arg, const std::string&) {
  if (bios_arg && bios_arg[0]) return bios_arg;
  const std::filesystem::path builtin = path_exe_dir_join(argv0, "bios/openbios.bin");
  // An explicit argument was returned above without a size check, which is left to
  // launch_verify_bios; the built-in image is checked here, so a missing or truncated one gives an
  // empty path.
  return is_bios_sized_file(builtin) ? builtin : std::filesystem::path();
}

bool launch_verify_bios(const std::filesystem::path& path) {
  // The size test comes first, so a wrong file leaves the active backend as it was.
  if (!is_bios_sized_file(path)) return false;
  return psx_bios_backend_activate(psx_bios_backend_bundled()) != 0;
}

void app_reset_frontend_state(void) {}

void host_keymap_load(const char*) {}
void input_mouse_reset(void) {}
void input_close_controllers(void) {}
