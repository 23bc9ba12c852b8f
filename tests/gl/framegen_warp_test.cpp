// The depth warp on an offscreen GL context: a class-1 quad at a known
// depth moved by a known camera translation lands where the projection
// says; without class-1 depth the target shows the source picture.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gl/gl_api.h"
#include "gl/gl_framegen_warp.h"
#include "gl/gl_internal.h"
#include "gl_harness.h"
#include "util/png.h"

namespace {

constexpr int kW = 64, kH = 64;

struct Pictures {
  GLuint src_tex = 0, src_fbo = 0, dst_tex = 0, dst_rb = 0, dst_fbo = 0;
};

// Source: blue, with a red square at x, y 16..47.
Pictures make_pictures() {
  Pictures p;
  std::vector<uint8_t> px(kW * kH * 4);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const bool red = x >= 16 && x < 48 && y >= 16 && y < 48;
      uint8_t* q = &px[(y * kW + x) * 4];
      q[0] = red ? 255 : 0;
      q[1] = 0;
      q[2] = red ? 0 : 255;
      q[3] = 255;
    }
  p.src_tex = glr::gl_create_texture_2d(GL_RGBA8, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE);
  gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  p.src_fbo = glr::make_fbo(p.src_tex, 0);
  p.dst_tex = glr::gl_create_texture_2d(GL_RGBA8, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE);
  gl.glGenRenderbuffers(1, &p.dst_rb);
  gl.glBindRenderbuffer(GL_RENDERBUFFER, p.dst_rb);
  gl.glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, kW, kH);
  gl.glBindRenderbuffer(GL_RENDERBUFFER, 0);
  p.dst_fbo = glr::make_fbo(p.dst_tex, p.dst_rb);
  gl.glBindTexture(GL_TEXTURE_2D, 0);
  return p;
}

std::vector<uint8_t> read(GLuint fbo) {
  std::vector<uint8_t> out(kW * kH * 4);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  gl.glReadPixels(0, 0, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  return out;
}

bool is_red(const std::vector<uint8_t>& px, int x, int y) { return px[(y * kW + x) * 4] > 128; }

void keep_png(const std::vector<uint8_t>& px, const char* name) {
  const char* keep = std::getenv("TW_KEEP_SHOT");
  if (!keep) return;
  std::vector<uint8_t> big(kW * 4 * kH * 4 * 4);  // 4x for viewing
  for (int y = 0; y < kH * 4; ++y)
    for (int x = 0; x < kW * 4; ++x)
      for (int c = 0; c < 4; ++c) big[(y * kW * 4 + x) * 4 + c] = px[((y / 4) * kW + x / 4) * 4 + c];
  if (std::FILE* f = std::fopen((std::string(keep) + name).c_str(), "wb")) {
    png_write_rgba32(f, big.data(), kW * 4, kH * 4);
    std::fclose(f);
  }
}

FgWarpInput input(const Pictures& p, const FgZVertices* z, float tx) {
  FgWarpInput in{};
  in.src_fbo = p.src_fbo;
  in.src_texture = p.src_tex;
  in.grid_w = kW;
  in.grid_h = kH;
  in.scale = 1;
  in.target_fbo = p.dst_fbo;
  in.z = z;
  const float view0[4] = {32, 32, 100, 1};
  for (int v = 0; v < 4; ++v)
    for (int k = 0; k < 4; ++k) in.views[v * 4 + k] = v == 0 ? view0[k] : (k == 2 ? 1.f : 0.f);
  for (int v = 0; v < 4; ++v) {
    float* m = &in.M[v * 12];
    m[0] = 1;
    m[3] = v == 0 ? tx : 0;
    m[5] = 1;
    m[10] = 1;
  }
  return in;
}

TEST(FramegenWarp, ClassOneQuadMovesByTheCameraAndNoDepthShowsTheSource) {
  std::string why;
  if (!glt::presenting_window(64, 64, &why)) GTEST_SKIP() << why;
  const Pictures p = make_pictures();

  // The whole picture is one class-1 surface at depth 100 in view 0; the
  // pose moves it 10 units right: 10 * focal 100 / depth 100 = 10 pixels.
  FgZVertices z;
  framegen_push_z_quad(&z, 0, 0, kW, kH, 1.0f / 100.0f, 1, 0);
  FgWarpInput in = input(p, &z, 10.0f);
  ASSERT_EQ(framegen_depth_warp(&in), 1);
  const std::vector<uint8_t> moved = read(p.dst_fbo);
  keep_png(moved, ".warp.png");
  EXPECT_FALSE(is_red(moved, 20, 32));  // the red square's old left part
  EXPECT_TRUE(is_red(moved, 27, 32));
  EXPECT_TRUE(is_red(moved, 57, 32));
  EXPECT_FALSE(is_red(moved, 59, 32));

  // No 3D (no class-1 texels): every cell is dropped and the source shows.
  FgZVertices none;
  in = input(p, &none, 10.0f);
  ASSERT_EQ(framegen_depth_warp(&in), 1);
  const std::vector<uint8_t> source = read(p.dst_fbo);
  keep_png(source, ".nowarp.png");
  EXPECT_EQ(source, read(p.src_fbo));

  // An empty grid does nothing.
  in.grid_w = 0;
  EXPECT_EQ(framegen_depth_warp(&in), 0);
}

}  // namespace
