// Native-wide pieces of the OpenGL presenter: the composition of a wide
// surface's centre from the scaled VRAM, the depth-source records frame
// generation reads, and the surface services of the render-pass service.
#pragma once
#include <cstddef>
#include <cstdint>

// With the fast native-wide mode on (the renderer leaves the centre of the
// surfaces undrawn), copies VRAM columns [x, x + W - 2M) at full height into
// columns [M, W - M) of the wide surface `wide_fbo`: from the scaled VRAM,
// or in high-resolution-window mode from the tile covering the columns (or
// the 1x surface overlaid by every overlapping tile). Nothing otherwise.
void present_compose_wide_frame(unsigned wide_fbo, int x);

// The depth source of the presented picture for frame generation.
struct PresentDepthSource {
  bool valid = false;
  unsigned depth_rb = 0;          // depth-stencil renderbuffer of the source framebuffer
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // source rectangle in texture pixels
  int tex_w = 0, tex_h = 0;       // the source texture's size in pixels
  bool wide = false;
  float centre_left = 0.f, centre_right = 1.f;  // fractions of the wide width
};
// Forgets the record; while depth capture is wanted (frame generation with
// depth reprojection) stores the source rectangle (native units of a texture
// of tex_w x tex_h native pixels) in the pixels of the framebuffer's
// texture. Framebuffers without a depth renderbuffer leave it invalid.
void present_note_depth_source(unsigned fbo, unsigned texture, float tex_w, float tex_h, int sx, int sy, int sw,
                               int sh);
// The same for the centre of a native-wide picture, with the centre's edges
// m / e and (e - m) / e of the wide width e = centre_w + 2 margin.
void present_note_wide_depth_source(unsigned fbo, unsigned texture, float tex_w, float tex_h, int sx, int sy,
                                    int sw, int sh, int centre_w, int margin);
PresentDepthSource present_depth_source(void);

// The framebuffer of the wide surface owned by display x; 0 when the wide
// width is 0 or no surface has that owner.
unsigned present_find_wide_surface(int owner_x);
// Blits a rectangle (target pixels) between framebuffers with nearest
// filtering after the wide queue has reached the surfaces.
void present_blit_fbo_rect(unsigned src_fbo, unsigned dst_fbo, int sx, int sy, int dx, int dy, int w, int h,
                           unsigned mask);
// Reads the render-pass rectangle (x, y, w, h): the scaled colour (RGBA
// bytes from the scaled VRAM at (x·s, y·s, w·s, h·s)) and the native 16-bit
// words. Grows the caller's buffers (std::malloc family, the caller frees)
// to s²·w·h·4 and w·h·2 bytes; false (nothing read) without a pipeline, for
// an empty rectangle or when a buffer cannot grow.
bool gl_read_back_pass_rect(uint8_t** rgba, size_t* rgba_capacity, uint16_t** words, size_t* words_capacity);
