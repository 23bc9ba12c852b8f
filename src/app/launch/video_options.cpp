#include "app/launch/video_options.h"

#include <cstdio>

#include "app/launch/launch.h"
#include "gl/gl_renderer.h"
#include "gpu/renderer.h"
#include "state/netplay_options.h"

bool launch_select_renderer(LaunchSettings& s, const NetplayOptions& netplay) {
  if (app_hidden_gl) s.renderer = RENDERER_OPENGL;
  if (s.renderer == RENDERER_VULKAN) {
    std::printf("tarnwheel: Vulkan renderer is not available in this build (PSX_ENABLE_VULKAN=OFF); using OpenGL "
                "instead.\n");
    s.renderer = RENDERER_OPENGL;
  }
  int table = s.renderer;
  if (!netplay.enabled && app_headless && !app_hidden_gl) table = RENDERER_SOFTWARE;
  const char* suffix = app_hidden_gl ? " (hidden context)" : (app_headless && s.renderer != 0 ? " (headless)" : "");
  std::printf("tarnwheel: renderer backend requested: %s%s\n", table == RENDERER_OPENGL ? "opengl" : "software",
              netplay.enabled ? (table == RENDERER_OPENGL ? " (netplay dual-raster)" : " (netplay sim)") : suffix);
  // The OpenGL table exists only once gl_init has started the pipeline on
  // the window: until then the software table draws, and the window start-up
  // switches to OpenGL when its context is ready.
  renderer_select(table == RENDERER_OPENGL && !gl_ready() ? RENDERER_SOFTWARE : table);
  return true;
}

void launch_apply_video_options(LaunchSettings& s) {
  int32_t scale = s.internal_scale;
  if (scale < 1) scale = 1;
  if (scale > 4) scale = 4;  // the software renderer's maximum
  renderer_set_scale(scale);
  renderer_set_texture_filter(s.texture_filter != 0 ? 1 : 0);
}
