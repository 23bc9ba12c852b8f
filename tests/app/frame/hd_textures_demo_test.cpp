// HD texture replacement end to end: the demo's font sheet (a 15-bit upload
// of 128 x 32 pixels at 640,256) is replaced by a numeric-PNG pack the test
// writes, four times larger and orange. The start-up report says the session
// is active, and the OpenGL picture shows the glyphs in the pack's colour
// where the software picture shows them white-tinted; with the render thread
// the same happens on that thread.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "gl_demo_run.h"
#include "../../support/hd_pack.h"
#include "hd/hd_decode.h"
#include "hd/hd_names.h"
#include "hd/hd_textures.h"
#include "hd/texture_pack.h"
#include "util/png.h"

using namespace gl_demo;

namespace {

constexpr int kFontX = 640, kFontY = 256, kFontW = 128, kFontH = 32;

// "<crc>-0.png": the font sheet at 4x, opaque orange.
bool write_pack(const std::filesystem::path& dir, uint32_t crc) {
  return tw_test::write_solid_pack(dir, crc, kFontW * 4, kFontH * 4, 255, 128, 0);
}

// Pixels of the title line ("TARNWHEEL DEMO" at 96,16 of 320 x 240, so
// 192..416 x 32..48 of the 640 x 480 shot) that are orange: strong red,
// green well below it, little blue (the demo tints its white glyphs pale
// yellow).
int orange_title_pixels(const Shot& s) {
  int n = 0;
  for (int y = 32; y < 48; ++y)
    for (int x = 192; x < 416; ++x) {
      const uint8_t* p = &s.rgb[(static_cast<size_t>(y) * s.w + x) * 3];
      if (p[0] > 150 && p[1] + 50 < p[0] && p[2] < 60) ++n;
    }
  return n;
}

}  // namespace

TEST(HdTexturesDemo, FontReplacedInTheOpenGlPicture) {
  const Shot sw = run_demo(RENDERER_SOFTWARE);
  ASSERT_TRUE(sw.ok) << sw.why;
  EXPECT_EQ(orange_title_pixels(sw), 0);
  std::vector<uint16_t> font;
  for (int y = 0; y < kFontH; ++y)
    for (int x = 0; x < kFontW; ++x) font.push_back(sw.vram[(kFontY + y) * 1024 + kFontX + x]);
  const uint32_t crc = texpack_vram_crc(font.data(), font.size());

  tw_test::TempDir dir;
  const std::filesystem::path pack = dir.path() / "font-texture-replacements";
  ASSERT_TRUE(write_pack(pack, crc));
  setenv("PS1_VORLUNE_HD_TEXTURE_ROOT", pack.c_str(), 1);
  setenv("PS1_VORLUNE_HD_REPLACEMENTS", "1", 1);
  setenv("PS1_VORLUNE_HD_DUMP", "0", 1);

  for (const char* threaded : {"0", "1"}) {
    SCOPED_TRACE(std::string("render thread ") + threaded);
    setenv("PSX_RENDER_THREAD", threaded, 1);
    host_frame_reset();
    testing::internal::CaptureStdout();
    const Shot gl = run_demo(RENDERER_OPENGL);
    const std::string out = testing::internal::GetCapturedStdout();
    if (gl.renderer != RENDERER_OPENGL) GTEST_SKIP() << "no OpenGL 3.3 context on this machine";
    ASSERT_TRUE(gl.ok) << gl.why;
    EXPECT_NE(out.find("tarnwheel: texture pack '" + pack.string() + "': 1 replacements, 0 ambiguous, 0 ignored\n"),
              std::string::npos)
        << out;
    if (threaded[0] == '1') EXPECT_NE(out.find("tarnwheel: render thread on"), std::string::npos) << out;
    EXPECT_NE(out.find("hd_active=1 replacements=1 dump=0 replacement_count=1\n"), std::string::npos) << out;

    HdDiag d;
    hd_diag(&d);
    EXPECT_EQ(d.format, 1);
    EXPECT_GT(d.matched_draws, 0u);
    EXPECT_GT(d.ready_draws, 0u);
    EXPECT_GT(d.applied_draws, 0u);
    EXPECT_GE(d.gl_uploads, 1u);
    // The glyphs are orange; the rest of the picture is the software one.
    EXPECT_GT(orange_title_pixels(gl), 200);
    size_t differ = 0;
    for (size_t i = 0; i < gl.rgb.size(); i += 3)
      if (gl.rgb[i] != sw.rgb[i] || gl.rgb[i + 1] != sw.rgb[i + 1] || gl.rgb[i + 2] != sw.rgb[i + 2]) ++differ;
    EXPECT_GT(differ, 200u);
    EXPECT_LT(differ, 20000u) << "only text pixels change";
    hd_session_close();
  }
  unsetenv("PSX_RENDER_THREAD");
  unsetenv("PS1_VORLUNE_HD_TEXTURE_ROOT");
  unsetenv("PS1_VORLUNE_HD_REPLACEMENTS");
  unsetenv("PS1_VORLUNE_HD_DUMP");
}

// Dumping through the software renderer's front: the demo's 15-bit font
// sheet and cube texture become PNG files in the root's "dumps" folder
// (15-bit dumps switched on by the root's config.yaml), named for the
// catalogue, the font's glyph pixels opaque and the rest transparent.
TEST(HdTexturesDemo, SoftwareRunDumpsTheFontSheet) {
  tw_test::TempDir dir;
  const std::filesystem::path root = dir.path() / "dumping";
  dir.write("dumping/config.yaml", "DumpC16Textures: true\n");
  setenv("PS1_VORLUNE_HD_TEXTURE_ROOT", root.c_str(), 1);
  setenv("PS1_VORLUNE_HD_REPLACEMENTS", "0", 1);
  setenv("PS1_VORLUNE_HD_DUMP", "1", 1);
  testing::internal::CaptureStdout();
  const Shot sw = run_demo(RENDERER_SOFTWARE);
  const std::string out = testing::internal::GetCapturedStdout();
  unsetenv("PS1_VORLUNE_HD_TEXTURE_ROOT");
  unsetenv("PS1_VORLUNE_HD_REPLACEMENTS");
  unsetenv("PS1_VORLUNE_HD_DUMP");
  ASSERT_TRUE(sw.ok) << sw.why;
  EXPECT_NE(out.find("hd_active=1 replacements=0 dump=1 replacement_count=0\n"), std::string::npos) << out;
  hd_set_dump(0);  // finishes the pending dumps
  HdDiag d;
  hd_diag(&d);
  EXPECT_GT(d.draw_queries, 0u);
  EXPECT_GE(d.dumped_textures, 2u);

  std::filesystem::path font;
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(root / "dumps")) {
    ++files;
    ReplacementName n;
    ASSERT_EQ(texcache_parse_name(e.path().filename().c_str(), &n), 1) << e.path();
    EXPECT_EQ(n.mode, 2);
    if (n.source_width == kFontW && n.source_height == kFontH) font = e.path();
  }
  EXPECT_EQ(files, static_cast<int>(d.dumped_textures));
  ASSERT_FALSE(font.empty());
  std::ifstream in(font, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  TexcacheDecodedImage img;
  std::string error;
  ASSERT_TRUE(texcache_image_decode(bytes.data(), bytes.size(), 1 << 22, &img, &error)) << error;
  size_t opaque = 0, clear = 0;
  for (size_t i = 0; i < img.pixels.size(); i += 4) {
    if (img.pixels[i + 3] == 255 && img.pixels[i] == 255) ++opaque;
    if (img.pixels[i + 3] == 0) ++clear;
  }
  EXPECT_GT(opaque, 100u);
  EXPECT_EQ(opaque + clear, img.pixels.size() / 4) << "white glyph pixels or transparent ones only";
  if (const char* keep = std::getenv("TW_KEEP_SHOT"))
    std::filesystem::copy_file(font, std::string(keep) + ".font_dump.png",
                               std::filesystem::copy_options::overwrite_existing);
  hd_session_close();
}
