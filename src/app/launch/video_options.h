// Renderer choice and video options at launch. This is the minimal form:
// the software renderer draws every frame; an OpenGL (or Vulkan) request
// falls back to software with a message until the OpenGL renderer arrives.
#pragma once
#include "app/launch/launch_settings.h"

struct NetplayOptions;

// Chooses the renderer table for the launch. False (message on stderr)
// when the launch must end.
bool launch_select_renderer(LaunchSettings& s, const NetplayOptions& netplay);
// Hands the video settings the software renderer honours to it (internal
// scale 1..4, texture filter).
void launch_apply_video_options(LaunchSettings& s);
