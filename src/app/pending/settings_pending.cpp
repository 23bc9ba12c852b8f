// Minimal stand-ins; see settings_pending.h.
#include "app/pending/settings_pending.h"

namespace {
HostMessageBoxHook g_box_hook = nullptr;
void* g_box_hook_data = nullptr;
}  // namespace

void sdl_host_set_message_box_hook(HostMessageBoxHook hook, void* userdata) {
  g_box_hook = hook;
  g_box_hook_data = userdata;
}

// Without the SDL adapter no box can be shown: only a hook answers.
int sdl_host_message_box(const HostMessageBox& box) { return g_box_hook ? g_box_hook(box, g_box_hook_data) : -1; }

// The host frame keeps no per-run state yet.
void host_frame_reset(void) {}
