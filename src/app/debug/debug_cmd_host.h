// The application's debug commands over the host side, the OpenGL renderer,
// render passes, screenshots and video settings. Each family registers its
// handlers with the debug server; app_debug_register_commands calls them.
#pragma once
#include <cstdint>

#include "app/debug/debug_cmd_args.h"

void debug_cmd_host_register(void);
void debug_cmd_gl_register(void);
void debug_cmd_pass_register(void);
void debug_cmd_shot_register(void);
void debug_cmd_video_register(void);

// The backend name of renderer_active_type: "opengl", "vulkan" or "software".
const char* debug_cmd_backend_name(void);
