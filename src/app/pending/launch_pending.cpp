// Stand-ins for launch steps built elsewhere in the application; each does
// the least that a headless run needs.
#include "app/pending/launch_pending.h"

#include <cstdio>
#include <system_error>

#include "app/launch/launch.h"
#include "app/launch/timing.h"
#include "app/machine.h"
#include "cdrom/cdrom.h"
#include "core/host_frame.h"
#include "gpu/gpu.h"

bool launch_start_devices(LaunchState& st) {
  const std::string disc = st.boot_disc_path.string();
  machine_reset_devices(&st.ctx, disc.c_str(), false, nullptr);
  if (!disc.empty() && !psx_cdrom_has_disc()) {
    const std::string text =
        "The disc image was found and verified, but the CD-ROM drive could not mount it, so the game would boot "
        "with an empty drive.\n\nSelected:\n" +
        st.disc_path.string() +
        (st.boot_disc_path != st.disc_path ? "\nMounted as:\n" + disc : std::string()) +
        "\n\nIf this is a .cue, check that every FILE line it names exists next to it; selecting the .bin "
        "directly also works.";
    app_error_dialog("Disc Could Not Be Mounted", text.c_str());
    return false;
  }
  return true;
}

bool launch_open_window(LaunchState&) {
  if (!app_headless) std::printf("tarnwheel: no window in this build; running headless\n");
  return true;
}

bool launch_netplay_gate(LaunchState& st) {
  psx_gpu_frame_callback_reset();
  psx_gpu_set_frame_callback(host_frame_vblank_callback);
  if (!st.netplay.enabled) return true;
  const int32_t code = netplay_start(&st.netplay);
  if (code == 0) return true;
  netplay_report_start_failure(code, &st.netplay);
  return false;
}

void host_frame_vblank_callback(void) {
  ++host_frame_number;
  app_frame_hooks_run();
}

void launch_close_window(void) {}
