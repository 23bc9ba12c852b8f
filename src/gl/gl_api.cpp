/*
 * Fills and clears the global table of GL entry points, using a lookup function that the caller
 * passes in.
 */
#include "gl/gl_api.h"

#include <cstring>

GlApi gl{};

const char* gl_load_entries(void* (*lookup)(const char* name)) {
  const char* missing = nullptr;
#define TW_GL_LOAD(type, name)                                 \
  gl.name = reinterpret_cast<type>(lookup(#name));            \
  if (!gl.name && !missing) missing = #name;
  // Loading goes on after a miss; only the first missing name is kept.
  TW_GL_REQUIRED(TW_GL_LOAD)
  TW_GL_BASE(TW_GL_LOAD)
#undef TW_GL_LOAD
#define TW_GL_LOAD_OPT(type, name) gl.name = reinterpret_cast<type>(lookup(#name));
  TW_GL_OPTIONAL(TW_GL_LOAD_OPT)
#undef TW_GL_LOAD_OPT
  return missing;
}

void gl_clear_entries(void) { std::memset(&gl, 0, sizeof gl); }
