// The built-in post-processing presets and shader bodies.
#pragma once

struct PostfxBuiltinShader {
  const char* name;
  const char* body;
};
struct PostfxBuiltinPreset {
  const char* name;
  const char* text;
};
extern const PostfxBuiltinShader kPostfxBuiltinShaders[4];
extern const PostfxBuiltinPreset kPostfxBuiltinPresets[3];
