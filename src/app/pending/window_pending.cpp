#include "app/pending/window_pending.h"

#include <cstdio>

#include "app/frame/host_frame.h"
#include "core/cpu_run.h"
#include "platform/sdl/sdl_host.h"

// Drains the queue; a quit or a window close ends the guest run.
bool hotkey_pump_events(void) {
  HostEvent e;
  while (sdl_host_poll_event(&e)) {
    if (e.type == HostEventType::kQuit || e.type == HostEventType::kWindowClose) psx_cpu_request_stop();
  }
  return true;
}
bool hotkey_pad_binding_held(int, int) { return false; }
void hotkey_toggle_fast_forward(void) { host_frame_toggle_fast_forward(); }

