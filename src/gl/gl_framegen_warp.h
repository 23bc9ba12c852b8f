// The depth warp pass of frame generation (GL, render thread).
#pragma once
#include <vector>

// Vertices of the z pass: five floats each (x, y in grid pixels, inverse
// depth, class, view).
struct FgZVertices {
  std::vector<float> data;
};
// Appends two triangles covering the rectangle.
int framegen_push_z_quad(FgZVertices* v, float x0, float y0, float x1, float y1, float inv_depth, float cls,
                         float view);

struct FgWarpInput {
  unsigned src_fbo, src_texture;  // the real picture at `scale`
  int src_x, src_y;               // its grid origin in native pixels
  int grid_w, grid_h;             // native pixels
  int scale;
  unsigned target_fbo;
  int target_x, target_y;         // target pixels
  const FgZVertices* z;
  float views[16];  // per view (cx, cy, focal, 1); unused views (0, 0, 1, 0)
  float M[48];      // per view three rows (x, y, z, offset) of the pose at t
};
// Draws the warped picture into the target (the source underneath where
// no class-1 depth moves it); 0 without touching GL for an empty grid, or
// when the programs or the z target cannot be made.
int framegen_depth_warp(const FgWarpInput* in);
