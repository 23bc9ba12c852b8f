// The application's debug commands over the host side, the OpenGL renderer,
// render passes, screenshots and video settings. Each family registers its
// handlers with the debug server; app_debug_register_commands calls them.
#pragma once
#include <cstdint>

void debug_cmd_host_register(void);
void debug_cmd_gl_register(void);
void debug_cmd_pass_register(void);
void debug_cmd_shot_register(void);
void debug_cmd_video_register(void);

// An integer request key: taken only when its value begins with a minus sign
// or a digit (base prefixes allowed), otherwise fallback.
int32_t debug_cmd_int_arg(const char* request, const char* key, int32_t fallback);
// 1..n: values below 2 give 1, values above n give n.
inline int32_t debug_cmd_clamp(int32_t value, int32_t n) { return value < 2 ? 1 : (value > n ? n : value); }
// The backend name of renderer_active_type: "opengl", "vulkan" or "software".
const char* debug_cmd_backend_name(void);
