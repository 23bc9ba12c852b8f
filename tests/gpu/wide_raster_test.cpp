// Drawing into wide surfaces: a fixed scene of every primitive kind (flat,
// shaded, textured and shaded-textured triangles with 4-, 8- and 15-bit
// textures, perspective and precise vertices, bilinear filtering, flat
// rectangles, sprites at texel scale 1 and stretched, flat and shaded lines)
// under the four blend modes, the mask bits and a texture window, drawn at
// internal scales 1 to 3 with and without a wide surface selected. Known
// checksums of VRAM, the shadow VRAM, the surfaces and the VRAM rows marked
// dirty pin the output down bit for bit, and the surface is checked against
// the picture drawn into VRAM (or the shadow) moved by the surface origin.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "gpu/sw_raster.h"
#include "gpu/sw_raster_internal.h"
#include "gpu/vram_dirty.h"
#include "gte/widescreen.h"
#include "util/crc32.h"

namespace {

// Texture pages and CLUTs of the scene.
constexpr uint16_t kPage4 = 8;                         // 4-bit, VRAM x 512
constexpr uint16_t kPage8 = 10 | 1 << 7;               // 8-bit, VRAM x 640
constexpr uint16_t kPage15 = 12 | 1 << 4 | 2 << 7;     // 15-bit, VRAM (768, 256)
constexpr int kClut4Y = 480, kClut8Y = 481;

struct PageRef {
  uint16_t texpage, clut_y;
};
constexpr PageRef kPages[3] = {{kPage4, kClut4Y}, {kPage8, kClut8Y}, {kPage15, 0}};

// Draw state of one band of the scene.
struct Band {
  int semi, mode;        // semi-transparency enable and mode
  int mask_set, mask_check;
  uint32_t window;       // GP0(E2h) word
  int filter;
  int stretch;           // 1: every primitive classified as a backdrop
  int stretch_pct;
};

constexpr Band kBands[] = {
    {0, 0, 0, 0, 0, 0, 0, 0},
    {1, 0, 0, 0, 0, 0, 0, 0},
    {1, 1, 1, 0, 0, 0, 1, 0},
    {1, 2, 0, 1, 0, 0, 0, 0},
    {1, 3, 1, 1, 0x3 | 0x3 << 5 | 0x1 << 10 | 0x2 << 15, 0, 0, 0},
    {0, 0, 0, 1, 0, 1, 0, 0},
    {1, 0, 1, 0, 0, 1, 1, 150},
    {0, 0, 1, 1, 0x1F | 0x01 << 10, 0, 1, 0},
};

struct Config {
  const char* name;
  int scale;
  int wide_w, margin, key;  // wide_w 0: no surface selected
  int enable, shift, lclip, rclip;
  int area_l, area_t, area_r, area_b;
  uint32_t vram_crc, shadow_crc, wide_crc, dirty_crc;
};

// Checksums of the scene as the rasteriser draws it (captured again when
// textured pixels began to keep their texel's bit 15: any
// change of a single pixel, surface pixel or dirty row shows here).
const Config kConfigs[] = {
    {"plain_scale1", 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 319, 239,
     0xE9939F14, 0x00000000, 0x00000000, 0x131FB757},
    {"wide_scale1", 1, 426, 53, 0, 0, 0, 0, 0, 0, 0, 319, 239,
     0xE9939F14, 0x00000000, 0x3BA03CF9, 0x131FB757},
    {"wide_scale1_clipped", 1, 426, 53, 0, 1, 4, 20, 30, 8, 6, 300, 220,
     0x804E8B04, 0x00000000, 0xAD04FB91, 0x8C91BFB2},
    {"wide_scale1_key320", 1, 426, 53, 320, 1, -3, 0, 0, 320, 0, 639, 239,
     0x158DA39A, 0x00000000, 0xE4AFB5C1, 0x131FB757},
    {"plain_scale2", 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 319, 239,
     0xE9939F14, 0x0C3675B8, 0x00000000, 0x131FB757},
    {"wide_scale2", 2, 426, 53, 0, 0, 0, 0, 0, 0, 0, 319, 239,
     0xE9939F14, 0x0C3675B8, 0x5C6517A8, 0x131FB757},
    {"wide_scale2_clipped", 2, 400, 40, 0, 1, 2, 10, 17, 5, 3, 310, 230,
     0xB0972ADE, 0xBDD88D41, 0x6D137C7B, 0x80624F4F},
    // The surface's clip columns and the draw area apart: rows reach both
    // targets in two separate pieces.
    {"wide_scale2_apart", 2, 426, 53, 0, 1, 0, 260, 0, 0, 0, 150, 239,
     0xFB1054F6, 0x7F98EB1E, 0xAD945833, 0x131FB757},
    {"wide_scale1_apart", 1, 426, 53, 0, 1, 0, 260, 0, 0, 0, 150, 239,
     0xFB1054F6, 0x00000000, 0x5D8EEF0F, 0x131FB757},
    {"wide_scale3_key320", 3, 426, 53, 320, 1, 1, 3, 3, 320, 0, 639, 239,
     0x158DA39A, 0x8A58F9A9, 0x6DAF348B, 0x131FB757},
};

uint32_t crc_of(const uint16_t* p, size_t n) { return p ? crc32_compute(p, n * 2) : 0; }

class WideRasterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vram_.assign(1024 * 512, 0);
    sw_raster_init(vram_.data());
    sw_raster_set_authoritative(0);
  }
  void TearDown() override {
    ws_set_classify_debug(0, 0, 0, 0);
    sw_raster_set_backdrop_stretch(1, 0);
    sw_raster_set_wide_display(0, 0, 0, 0);
    sw_raster_set_wide_size(0, 0);
    sw_raster_set_scale(1);
    sw_raster_set_texture_filter(0);
    psx_gpu_vram_dirty_enable(0);
  }

  // Random VRAM with mask bits, CLUTs holding transparent (0), black
  // semi-transparent (0x8000) and bit-15 entries, and a 15-bit page with
  // transparent texels.
  void fill_vram() {
    std::mt19937 rng(12345);
    for (auto& p : vram_) p = static_cast<uint16_t>(rng());
    for (int i = 0; i < 16; ++i) {
      uint16_t c = static_cast<uint16_t>(rng());
      if (i == 0) c = 0;
      if (i == 3) c = 0x8000;
      vram_[kClut4Y * 1024 + i] = c;
    }
    for (int i = 0; i < 256; ++i) {
      uint16_t c = static_cast<uint16_t>(rng());
      if (i % 9 == 0) c = 0;
      vram_[kClut8Y * 1024 + i] = c;
    }
    for (int y = 256; y < 512; ++y)
      for (int x = 768; x < 1024; ++x)
        if (rng() % 11 == 0) vram_[y * 1024 + x] = 0;
    sw_raster_upload(0, 0, 1024, 512, vram_.data());
  }

  // Random contents of a surface, so that blending and the mask check see
  // the pixels beneath.
  static void fill_surface(uint16_t* s, size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<uint16_t>(rng());
  }

  // The scene, bands of primitives from left of the display (native x
  // -60) to right of it, offset by the surface key. With same_geometry
  // true no precise vertices are given and nothing is stretched.
  static void draw_scene(int x_base, bool same_geometry) {
    const bool with_precise = !same_geometry;
    const int nb = static_cast<int>(sizeof kBands / sizeof kBands[0]);
    for (int i = 0; i < nb; ++i) {
      const Band& b = kBands[i];
      sw_raster_set_semi_transparency(b.semi, b.mode);
      sw_raster_set_mask(b.mask_set, b.mask_check);
      sw_raster_set_texture_window(b.window);
      sw_raster_set_texture_filter(b.filter);
      const bool stretch = b.stretch && !same_geometry;
      sw_raster_set_backdrop_stretch(stretch, b.stretch_pct);
      ws_set_classify_debug(stretch ? 7 : 0, 0, 0, 0);
      // Textured triangles take the tint and raw flag last set.
      sw_raster_set_sprite_color(static_cast<uint32_t>(200 - 9 * i), 90,
                                 static_cast<uint32_t>(128 + 15 * i), i % 4 == 3);
      const int x = x_base - 60 + i * 55, y = -6 + i * 31;
      const PageRef& pa = kPages[i % 3];
      const PageRef& pb = kPages[(i + 1) % 3];
      const PageRef& pc = kPages[(i + 2) % 3];

      sw_raster_draw_triangle_flat(x, y, x + 70, y + 5, x + 12, y + 40,
                                   static_cast<uint16_t>(0x1234 | (i & 1) << 15));
      sw_raster_draw_triangle_shaded(x + 80, y, 0x001F, x + 140, y + 20, 0x03E0 | 0x8000, x + 90,
                                     y + 45, 0x7C00);
      if (i % 4 == 1) sw_raster_set_texture_perspective(1, 1.0f, 2.5f, 0.75f);
      if (with_precise && i % 4 == 2)
        sw_raster_set_precise_vertices(1, (x + 10) * 65536 + 30000, (y + 8) * 65536 - 20000,
                                       (x + 95) * 65536 + 40000, (y + 14) * 65536,
                                       (x + 30) * 65536 - 7000, (y + 60) * 65536 + 32768);
      sw_raster_draw_triangle_textured(x + 10, y + 8, 3, 5, x + 95, y + 14, 120, 9, x + 30, y + 60,
                                       17, 99, 0, pa.clut_y, pa.texpage);
      if (with_precise && i % 4 == 3)
        sw_raster_set_precise_vertices(1, (x + 40) * 65536 + 12345, (y + 20) * 65536 + 50000,
                                       (x + 130) * 65536, (y + 30) * 65536 - 40000,
                                       (x + 70) * 65536 + 65535, (y + 70) * 65536);
      sw_raster_draw_triangle_shaded_textured(x + 40, y + 20, 200, 40, 0x8040FF, x + 130, y + 30,
                                              255, 10, 0x20FF20 | 0x01000000, x + 70, y + 70, 130,
                                              120, 0xFF8010, 0, pb.clut_y, pb.texpage, i % 2);
      sw_raster_draw_rect_flat(x + 5, y + 50, 45, 12, static_cast<uint16_t>(0x4210 | (i & 2) << 14));
      sw_raster_set_sprite_color(static_cast<uint32_t>(60 + 25 * i), 128,
                                 static_cast<uint32_t>(250 - 20 * i), i % 3 == 0);
      sw_raster_draw_sprite(x + 60, y + 40, 33, 21, 7 + i, 11, 0, pc.clut_y, pc.texpage);
      sw_raster_draw_sprite_scaled(x + 100, y + 45, 41, 17, 40, 30, 8, 50, 0, pa.clut_y,
                                   pa.texpage);
      // Many texels per pixel, mirrored on both axes.
      sw_raster_draw_sprite_scaled(x + 20, y + 80, 23, 9, 200, 90, 20, 10, 0, pb.clut_y,
                                   pb.texpage);
      sw_raster_draw_line(x, y + 75, x + 120, y + 60, static_cast<uint16_t>(0x7FFF));
      sw_raster_draw_line_shaded(x + 30, y + 20, 0x001F, x - 5, y + 90, 0x7C00);
    }
    ws_set_classify_debug(0, 0, 0, 0);
    sw_raster_set_backdrop_stretch(0, 0);

    // Rows longer than any buffer of the rasteriser: triangles across the
    // display and both margins.
    sw_raster_set_semi_transparency(1, 2);
    sw_raster_set_mask(1, 0);
    sw_raster_set_texture_window(0);
    sw_raster_set_texture_filter(0);
    sw_raster_draw_triangle_shaded(x_base - 70, 60, 0x7C1F, x_base + 520, 90, 0x03E0, x_base + 100,
                                   200, 0x001F);
    sw_raster_set_semi_transparency(0, 0);
    sw_raster_draw_triangle_shaded_textured(x_base - 80, 120, 0, 0, 0xFF00FF, x_base + 600, 130,
                                            255, 20, 0x00FF00, x_base - 10, 230, 30, 255, 0x0000FF,
                                            0, kClut8Y, kPage8, 0);
    sw_raster_draw_triangle_shaded(x_base + 700, 20, 0x0000, x_base - 90, 40, 0x7FFF, x_base + 300,
                                   45, 0x3DEF);
    sw_raster_draw_sprite(x_base - 40, 40, 400, 12, 3, 17, 0, kClut4Y, kPage4);

    // Primitives that read their own texture while they draw: a 15-bit page
    // where they draw, each pixel showing a texel drawn a few pixels earlier
    // on the same row (and the surface the texels as they are after VRAM).
    sw_raster_set_semi_transparency(1, 0);
    sw_raster_set_mask(0, 0);
    sw_raster_set_texture_window(0);
    sw_raster_set_texture_filter(0);
    sw_raster_set_sprite_color(128, 128, 128, 0);
    const uint16_t own = static_cast<uint16_t>((x_base / 64) | 2 << 7);
    sw_raster_draw_triangle_textured(x_base + 20, 10, 10, 10, x_base + 120, 10, 60, 10, x_base + 20,
                                     110, 10, 110, 0, 0, own);
    sw_raster_draw_sprite(x_base + 30, 150, 60, 20, 20, 150, 0, 0, own);
    sw_raster_draw_sprite_scaled(x_base + 100, 180, 80, 20, 40, 180, 80, 200, 0, 0, own);
  }

  // Sets up a configuration, draws the scene and returns the checksums.
  Config run(const Config& c) {
    sw_raster_set_scale(c.scale);
    fill_vram();
    if (swr::st.shadow)
      fill_surface(swr::st.shadow, static_cast<size_t>(swr::st.shadow_w) * swr::st.shadow_h, 99);
    sw_raster_set_wide_size(c.wide_w, c.margin);
    sw_raster_set_wide_display(c.enable, c.shift, c.lclip, c.rclip);
    uint16_t* surface = nullptr;
    const size_t n = static_cast<size_t>(c.wide_w) * c.scale * 512 * c.scale;
    if (c.wide_w > 0) {
      sw_raster_select_wide(c.key);
      surface = swr::st.wide_cur;
      EXPECT_NE(surface, nullptr);
      if (surface) fill_surface(surface, n, 7);
    }
    sw_raster_set_draw_area(c.area_l, c.area_t, c.area_r, c.area_b);
    psx_gpu_vram_dirty_enable(1);
    psx_gpu_vram_dirty_clear();
    draw_scene(c.key, false);
    sw_raster_deselect_wide();
    Config out = c;
    out.vram_crc = crc_of(vram_.data(), vram_.size());
    out.shadow_crc = crc_of(swr::st.shadow,
                            static_cast<size_t>(swr::st.shadow_w) * swr::st.shadow_h *
                                (swr::st.shadow ? 1 : 0));
    out.wide_crc = crc_of(surface, n);
    out.dirty_crc = crc32_compute(psx_gpu_vram_dirty_bitmap(), 512 / 8);
    return out;
  }

  std::vector<uint16_t> vram_;
};

TEST_F(WideRasterTest, FixedSceneMatchesKnownChecksums) {
  for (const Config& c : kConfigs) {
    const Config got = run(c);
    EXPECT_EQ(got.vram_crc, c.vram_crc) << c.name << " VRAM";
    EXPECT_EQ(got.shadow_crc, c.shadow_crc) << c.name << " shadow";
    EXPECT_EQ(got.wide_crc, c.wide_crc) << c.name << " wide surface";
    EXPECT_EQ(got.dirty_crc, c.dirty_crc) << c.name << " dirty rows";
    if (got.vram_crc != c.vram_crc || got.shadow_crc != c.shadow_crc ||
        got.wide_crc != c.wide_crc || got.dirty_crc != c.dirty_crc)
      std::printf("%s: 0x%08X, 0x%08X, 0x%08X, 0x%08X\n", c.name, got.vram_crc, got.shadow_crc,
                  got.wide_crc, got.dirty_crc);
  }
}

// Without stretch or precise vertices a primitive lands in the surface at
// exactly the position it has in VRAM (scale 1) or in the shadow, moved by
// the surface origin: where both targets' clip rectangles cover a pixel
// and both started equal, they end equal.
TEST_F(WideRasterTest, SurfaceHoldsTheTargetPictureMovedByTheOrigin) {
  struct Case {
    int scale, wide_w, margin, key, shift, lclip, rclip;
  } cases[] = {{1, 426, 53, 0, 0, 0, 0}, {1, 400, 40, 320, 6, 10, 20}, {2, 426, 53, 0, -4, 2, 2},
               {3, 380, 30, 0, 3, 0, 9}};
  for (const Case& c : cases) {
    sw_raster_set_scale(c.scale);
    fill_vram();
    const int k = c.scale;
    uint16_t* base = k == 1 ? vram_.data() : swr::st.shadow;
    const int bw = k == 1 ? 1024 : swr::st.shadow_w;
    ASSERT_NE(base, nullptr);
    if (k > 1) fill_surface(base, static_cast<size_t>(bw) * 512 * k, 3);
    sw_raster_set_wide_size(c.wide_w, c.margin);
    sw_raster_set_wide_display(1, c.shift, c.lclip, c.rclip);
    sw_raster_select_wide(c.key);
    uint16_t* s = swr::st.wide_cur;
    ASSERT_NE(s, nullptr);
    const int o = c.shift + c.margin - c.key, sw = k * c.wide_w, h = 512 * k;
    // Surface column sx shows target column sx - k * o.
    for (int y = 0; y < h; ++y)
      for (int sx = 0; sx < sw; ++sx) {
        const int tx = sx - k * o;
        s[static_cast<size_t>(y) * sw + sx] =
            tx >= 0 && tx < bw ? base[static_cast<size_t>(y) * bw + tx] : 0x1111;
      }
    const int l = c.key > 8 ? c.key - 8 : 0;
    sw_raster_set_draw_area(l, 0, l + 335, 250);
    draw_scene(c.key, true);
    sw_raster_deselect_wide();
    // Columns both targets may draw: inside the draw area and the surface's
    // clip columns.
    const int x_lo = std::max(k * l, k * c.lclip - k * o);
    const int x_hi = std::min(k * (l + 335) + k - 1, k * (c.wide_w - c.rclip) - 1 - k * o);
    int mismatches = 0;
    for (int y = 0; y < k * 251 && mismatches < 5; ++y)
      for (int tx = std::max(x_lo, 0); tx <= x_hi && tx < bw; ++tx) {
        const uint16_t want = base[static_cast<size_t>(y) * bw + tx];
        const uint16_t got = s[static_cast<size_t>(y) * sw + tx + k * o];
        if (want != got && ++mismatches <= 5)
          ADD_FAILURE() << "scale " << k << " key " << c.key << " at (" << tx << "," << y
                        << "): target " << want << " surface " << got;
      }
    sw_raster_set_wide_size(0, 0);
  }
}

// The row writers shared by every target (several pixels at a time) against
// the pixel rules one pixel at a time: transparent texels skipped, the mask
// check, the four blend equations per 5-bit channel, the mask bit set, and
// unblended colours keeping their own bit 15. Lengths cover partial groups.
TEST_F(WideRasterTest, RowWritersFollowThePixelRules) {
  auto blend = [](uint16_t d, uint16_t s, int mode) {
    int out = 0;
    for (int sh = 0; sh <= 10; sh += 5) {
      const int dc = (d >> sh) & 31, sc = (s >> sh) & 31;
      const int r = mode == 0 ? (dc + sc) >> 1
                    : mode == 1 ? std::min(dc + sc, 31)
                    : mode == 2 ? std::max(dc - sc, 0)
                                : std::min(dc + (sc >> 2), 31);
      out |= r << sh;
    }
    return static_cast<uint16_t>(out);
  };
  std::mt19937 rng(77);
  for (int semi = 0; semi < 2; ++semi)
    for (int mode = 0; mode < 4; ++mode)
      for (int set = 0; set < 2; ++set)
        for (int check = 0; check < 2; ++check) {
          sw_raster_set_semi_transparency(semi, mode);
          sw_raster_set_mask(set, check);
          for (int n : {1, 7, 8, 9, 16, 37}) {
            std::vector<uint16_t> dst(n), want(n), cdst(n), cwant(n);
            std::vector<uint32_t> words(n);
            const uint16_t flat = static_cast<uint16_t>(rng());
            for (int i = 0; i < n; ++i) {
              dst[i] = cdst[i] = static_cast<uint16_t>(rng());
              const uint32_t r = rng();
              words[i] = (r & 0xFFFF) | (r >> 16 & 1 ? swr::kSkip : 0) |
                         (semi && (r >> 17 & 1) ? swr::kBlend : 0);
            }
            want = dst;
            cwant = cdst;
            for (int i = 0; i < n; ++i) {
              const uint16_t m = set ? 0x8000 : 0;
              if (!(words[i] & swr::kSkip) && !(check && (want[i] & 0x8000))) {
                const uint16_t c = static_cast<uint16_t>(words[i]);
                // A blended pixel keeps the bit 15 of its source word.
                want[i] = static_cast<uint16_t>(
                    ((words[i] & swr::kBlend) ? blend(want[i], c, mode) | (c & 0x8000) : c) | m);
              }
              if (!(check && (cwant[i] & 0x8000)))
                cwant[i] = static_cast<uint16_t>((semi ? blend(cwant[i], flat, mode) : flat) | m);
            }
            swr::write_span(dst.data(), words.data(), n);
            swr::write_const(cdst.data(), flat, n);
            EXPECT_EQ(dst, want) << "span semi " << semi << " mode " << mode << " set " << set
                                 << " check " << check << " n " << n;
            EXPECT_EQ(cdst, cwant) << "colour semi " << semi << " mode " << mode << " set "
                                   << set << " check " << check << " n " << n;
          }
        }
}

}  // namespace
