// What the render-pass service, the stereo stage and the OpenXR hook points
// share inside the GL renderer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "gl/gl_api.h"
#include "gl/passes/render_pass.h"

// Frees the service's GL objects (GL shutdown, the context still current).
void render_pass_service_release(void);

namespace glp {

// A texture with an optional depth-stencil renderbuffer and a framebuffer.
struct Target {
  GLuint tex = 0, rb = 0, fbo = 0;
  int w = 0, h = 0;
};
// Keeps t at w x h: returns at once when it already is; else remakes it
// (counting one creation in *created), recording the GL error before, the
// framebuffer status and the GL error in diag (may be null). False, with
// the line on stdout, when the framebuffer is incomplete.
bool target_ensure(Target& t, GLint internal, GLenum format, GLenum type, int w, int h, bool depth,
                   RenderPassGlDiag* diag, uint64_t* created);
void target_release(Target& t);

// The open pass.
int pass_open(void);
void pass_rect(int* x, int* y, int* w, int* h);
int forced(void);
// Flushes the batches, the pending uploads and the wide queue.
void flush(void);
// Puts the pass rectangle and the journal back and closes the pass.
void restore_pass(bool keep_display);
RenderPassGlDiag* diag(void);
uint64_t* textures_created(void);
// Copies the scaled VRAM area (VRAM pixels) into a texture at (0, 0).
void copy_scaled(GLuint texture, int x, int y, int w, int h);
// Joins a relative folder onto the diagnostics folder into out: 0 when
// empty, absolute, climbing out with "..", or too long.
int dump_folder_join(const char* folder, char* out, size_t capacity);
// Reads a framebuffer's w x h colour as RGB rows (row 0 first, as VRAM
// orientation keeps it); false when the buffer cannot be had.
bool read_rgb(GLuint fbo, int w, int h, std::vector<uint8_t>& out);
// Writes an RGB image as a PNG through a temporary file and rename; a file
// that cannot be opened is skipped.
void write_png(const std::string& path, const uint8_t* rgb, int w, int h);

// The stereo stage being filled takes the pass rectangle (stereo_begin).
void stereo_stage_rect(int x, int y, int w, int h);
void stereo_release(void);

}  // namespace glp
