// Depth reprojection of frame generation (GL, render thread): the last real
// picture is moved by its per-pixel depth and the solved camera motion.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "gl/framegen/framegen_math.h"
#include "gl/gl_framegen.h"

// Vertices of the z pass: five floats each (x, y in z-target pixels,
// inverse depth, class, view).
struct FgZVertices {
  std::vector<float> data;
};
// Classes of the z pass: 0 shows the source picture, 1 is warped by depth,
// 2 is a hole (the warp drops it and the source stays), 3 takes the older
// picture.
enum : int { kFgZSource = 0, kFgZWarp = 1, kFgZHole = 2, kFgZOlder = 3 };
// Appends one triangle; 0 when the array cannot grow.
int framegen_push_z_triangle(FgZVertices* v, const float x[3], const float y[3], const float inv_depth[3], int cls,
                             int view);
// Appends two triangles covering the rectangle (class 0, no depth); 0 when
// the array cannot grow.
int framegen_push_z_quad(FgZVertices* v, float x0, float y0, float x1, float y1);

// Two recorded lists as the depth pass sees them. Capture records are the
// lists' primitive records with their camera data; screen positions are
// relative to each list's display origin. The projection records (three per
// capture record of the current list) and the camera come from solving the
// motion from the older list to the current one.
struct FgDepthScene {
  const FrameGenList* list[2] = {};  // older, current
  int index[2] = {-1, -1};           // their list slots (the saved pictures' key)
  FramegenPrimList prims[2] = {};
  std::vector<FramegenVertexState> proj;
  // Per current capture record: 1 for a small flat primitive the sprite
  // matcher moves towards its place in the older list (it is drawn moved,
  // and its area takes the older picture), else 0.
  std::vector<uint8_t> moved;
  FramegenSolveResult camera{};
  bool camera_found = false;
  // Native-wide lists: where each list's display origin lies in its wide
  // surface (0 otherwise).
  int32_t wide_offset[2] = {0, 0};
};
// Builds the capture records of both lists, marks the moved flat ones and
// solves the camera; false when no camera was found (the scene still holds
// the records).
bool framegen_depth_prepare(FgDepthScene* s, const FrameGenList* older, int older_index,
                            const FrameGenList* current, int current_index);
void framegen_depth_scene_free(FgDepthScene* s);

// Whether a primitive whose three projection records have their own motion
// moves by itself: re-projected with its view's pose at t = 0 a vertex
// lands more than (|inverse depth| + 1) x 0.04 pixels from where it was.
bool framegen_prim_moves_alone(const FramegenPrimList* prims, const FramegenVertexState* proj,
                               const FramegenSolveResult* camera, uint32_t index);

// Copies the displayed picture of list slot `index` (w x h pixels at
// (sx, sy) of src_fbo) as one of the two saved real pictures.
bool framegen_depth_save_picture(int index, unsigned src_fbo, int sx, int sy, int w, int h);

// Copies the whole saved picture of list slot `index` (w x h pixels) into
// target_fbo at the origin; false when no picture of that size is saved.
bool framegen_depth_copy_saved(int index, unsigned target_fbo, int origin_x, int origin_y, int w, int h);

// Builds the raster, warp and fill programs and their buffers; false (and
// depth reprojection switched off) when a program does not build.
bool framegen_build_reprojection(void);

// Draws the current list's saved picture warped to fraction t into the
// target rectangle (origin in target pixels, grid in native pixels). 1 when
// drawn; 0 for an empty grid (GL untouched), missing resources, no saved
// picture of the right size, or a z target that cannot be made.
int framegen_render_depth_frame(const FgDepthScene* scene, double t, unsigned target_fbo, int origin_x,
                                int origin_y, int grid_w, int grid_h, int x_offset, int scale);

// After a failed warp: copies from the current list's saved picture the
// parts of the target that its 3D primitives (and their older places)
// cover, in 16-pixel tiles, so a replay draws over the real picture there.
// The number of rectangles copied (0: no saved picture of this size).
int framegen_depth_copy_affected(const FgDepthScene* scene, unsigned target_fbo, int origin_x, int origin_y,
                                 int grid_w, int grid_h, int x_offset, int scale);

// After a successful warp, replays the current list to correct what the
// warp cannot: its state records as recorded; the marked flat primitives
// where the sprite matcher moves them at t (from the older place, 0, to
// the current one, 1); and, once the first
// primitive of a view has marked it warped, small textured primitives
// (at most 96 x 64 pixels) that move by themselves, moved along their own
// camera-space motion. Flat 2D records, fills and everything else are left
// to the warp. Returns the primitives drawn.
int framegen_depth_replay_corrections(const FgDepthScene* s, double t, FgReplaySink sink, void* user);

// Render thread: one generated frame from the last two lists by depth
// reprojection (the camera solved once per saved picture), followed by the
// corrections replayed through sink; 1 when drawn, 0 otherwise (counted as
// a fallback: the caller replays the list instead). Without a camera the
// saved picture is copied into the target whole; when the warp fails with
// one, only the regions its primitives cover. x offsets: where each list's
// display origin lies in its wide surface (native-wide lists; else 0).
int framegen_depth_generate(const FrameGenList* older, int older_index, const FrameGenList* newer, int newer_index,
                            double t, unsigned target_fbo, int origin_x, int origin_y, int grid_w, int grid_h,
                            int older_x_offset, int x_offset, int scale, FgReplaySink sink, void* user);

// What the last passes measured (the status report's rp_ms and rp_zn).
struct FgDepthStats {
  double z_ms, warp_ms;
  uint64_t z_vertices, frames, fallbacks, saved;
  uint64_t sprites_moved;  // marked flat primitives the corrections drew moved
};
FgDepthStats framegen_depth_stats(void);

// The z vertices the last z pass rasterised (tests).
const FgZVertices* framegen_depth_last_z(void);
