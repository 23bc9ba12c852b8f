// The GP0/GP1 command processor against a recording renderer: command
// lengths, primitive assembly, transfers, drawing state, display control,
// GPUSTAT and GPUREAD.
#include <cstring>

#include "core/sched.h"
#include "gpu/vram_dirty.h"
#include "gpu_test_support.h"

namespace {

// The fixture sends command words into the GPU code while a recording table stands in for the
// renderer. Tests then compare the recorded calls in g_calls, by slot name and argument list, with
// what the words should produce, and read everything else back through GPUSTAT, GPUREAD or the
// GPU's own VRAM.
class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    renderer_use_table(&kRecordingOps, RENDERER_SOFTWARE);
    // The recorder's VRAM is a global array, so pixels left by one test would otherwise be seen by
    // the next one.
    std::memset(g_rec_vram, 0, sizeof g_rec_vram);
    // The region has to be set before psx_gpu_init, because the status word after init depends on
    // it.
    psx_gpu_set_pal(0);
    psx_gpu_init();
    // The lower right corner is inclusive, hence 1023 and 511. g_calls is cleared afterwards so
    // that the calls made by this setup never count in a test.
    gp0({0xE3000000, 0xE4000000 | 1023 | (511 << 10)});  // whole VRAM as draw area
    g_calls.clear();
    irq_clear();
  }
  // A null table brings the software renderer back, so tests outside this fixture do not write
  // into the recorder.
  void TearDown() override { renderer_use_table(nullptr, RENDERER_SOFTWARE); }
};

// Turns a braced list into the vector type of the recorded arguments, since EXPECT_EQ cannot take
// a bare braced list. Everything widens to int64_t, so signed coordinates and unsigned register
// values compare alike.
std::vector<int64_t> args(std::initializer_list<int64_t> a) { return a; }

TEST(CommandWords, EveryOpcodeClass) {
  // The word counts include the command word. For example 0x3C is a textured shaded quad: four
  // vertices of colour, position and texture coordinate make 12 words, the first colour sharing
  // the command word. -1 marks polylines, whose length depends on a terminator, and 0 marks
  // opcodes that are no command. The ranges join without gaps from 0x00 to 0xFF.
  struct Case { uint32_t first, last; int words; } cases[] = {
      {0x00, 0x01, 1}, {0x02, 0x02, 3}, {0x03, 0x1F, 1}, {0x20, 0x23, 4}, {0x24, 0x27, 7},
      {0x28, 0x2B, 5}, {0x2C, 0x2F, 9}, {0x30, 0x33, 6}, {0x34, 0x37, 9}, {0x38, 0x3B, 8},
      {0x3C, 0x3F, 12}, {0x40, 0x47, 3}, {0x48, 0x4F, -1}, {0x50, 0x57, 4}, {0x58, 0x5F, -1},
      {0x60, 0x63, 3}, {0x64, 0x67, 4}, {0x68, 0x6B, 2}, {0x6C, 0x6F, 3}, {0x70, 0x73, 2},
      {0x74, 0x77, 3}, {0x78, 0x7B, 2}, {0x7C, 0x7F, 3}, {0x80, 0x9F, 4}, {0xA0, 0xBF, 3},
      {0xC0, 0xDF, 3}, {0xE0, 0xEF, 1}, {0xF0, 0xFE, 0}, {0xFF, 0xFF, 1},
  };
  for (const Case& c : cases)
    for (uint32_t op = c.first; op <= c.last; ++op)
      EXPECT_EQ(psx_gpu_gp0_command_words(op), c.words) << std::hex << "opcode 0x" << op;
}

TEST_F(CommandTest, ResetValuesAndStatusWord) {
  // Bit 13 reads 1 while interlace is off.
  EXPECT_EQ(psx_gpu_read_status(), 0x14802000u);
  // Only bit 20, the PAL video mode, differs from the NTSC value: 0x14902000 - 0x14802000 =
  // 0x00100000.
  psx_gpu_set_pal(1);
  psx_gpu_init();
  EXPECT_EQ(psx_gpu_read_status(), 0x14902000u);
  // GP1(00h) goes back to NTSC timing even on a PAL disc and keeps VRAM.
  psx_gpu_vram()[5] = 0x1234;
  psx_gpu_gp1_write(0x00000000);
  EXPECT_EQ(psx_gpu_read_status(), 0x14802000u);
  EXPECT_EQ(psx_irq_vblank_is_pal(), 0);
  EXPECT_EQ(psx_gpu_vram()[5], 0x1234);
  uint32_t x1, x2, y1, y2;
  psx_gpu_display_ranges(&x1, &x2, &y1, &y2, nullptr, nullptr);
  EXPECT_EQ(args({x1, x2, y1, y2}), args({512, 3072, 16, 256}));
  // The region is global, and tests outside this fixture call psx_gpu_init without choosing one.
  psx_gpu_set_pal(0);
}

TEST_F(CommandTest, PolygonsReachTheRendererWithTheDrawOffset) {
  // Each offset is an 11-bit two's complement field, so -3 is stored as 0x7FD and has to come back
  // sign-extended.
  gp0({0xE5000000 | (5 & 0x7FF) | ((uint32_t(-3) & 0x7FF) << 11)});  // offset (5, -3)
  g_calls.clear();
  // Colours lose their low three bits per channel on the way to 15 bits: red 0xF8 >> 3 gives 0x1F.
  // In the quad below, green 0xF8 becomes 0x1F << 5 = 0x3E0.
  gp0({0x200000F8, xy(0, 0), xy(10, 0), xy(0, 10)});
  gp0({0x28000000 | 0x00F800, xy(0, 0), xy(10, 0), xy(0, 10), xy(10, 10)});
  gp0({0x30000008, xy(1, 2), 0x00000010, xy(3, 4), 0x00000018, xy(5, 6)});
  auto d = draw_calls();
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0].op, "draw_triangle_flat");
  EXPECT_EQ(d[0].a, args({5, -3, 15, -3, 5, 7, 0x1F}));
  // A quad is the triangles (p0, p1, p2) and (p2, p1, p3).
  EXPECT_EQ(d[1].a, args({5, -3, 15, -3, 5, 7, 0x3E0}));
  EXPECT_EQ(d[2].a, args({5, 7, 15, -3, 15, 7, 0x3E0}));
  EXPECT_EQ(d[3].op, "draw_triangle_shaded");
  // Each vertex is recorded as x, y, colour. Vertex (1, 2) plus the offset (5, -3) is (6, -1), and
  // red 0x08, 0x10 and 0x18 become 1, 2 and 3.
  EXPECT_EQ(d[3].a, args({6, -1, 1, 8, 1, 2, 10, 3, 3}));
}

TEST_F(CommandTest, OversizeTrianglesAreDropped) {
  // The pairs sit on both sides of each limit. Horizontally -512 to 512 spans 1024 and is dropped
  // while 1023 is drawn; vertically 511 is drawn and 512 is dropped.
  struct Case { int x0, x1, y2; bool drawn; } cases[] = {
      {-512, 512, 10, false}, {-512, 511, 10, true}, {0, 10, 511, true}, {0, 10, 512, false}};
  for (const Case& c : cases) {
    g_calls.clear();
    gp0({0x20000000, xy(c.x0, 0), xy(c.x1, 0), xy(0, c.y2)});
    EXPECT_EQ(draw_calls().size(), c.drawn ? 1u : 0u) << c.x0 << " " << c.x1 << " " << c.y2;
  }
  // A quad whose first triangle spans 1100 pixels draws its second alone.
  g_calls.clear();
  // The size test applies to each triangle separately. The first runs from x -600 to 500; the
  // second, made of p2, p1 and p3, spans only 0 to 500 and survives.
  gp0({0x28000000, xy(-600, 0), xy(0, 0), xy(500, 10), xy(10, 10)});
  auto d = draw_calls();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].a, args({500, 10, 0, 0, 10, 10, 0}));
}

TEST_F(CommandTest, TexturedPolygonsSetTheTexturePageButRectanglesDoNot) {
  // Textured triangle: texpage word 0x0195 = x 5, y 1, semi 0, colours 3 (bits 7-8 = 11b)
  const uint32_t tp = 0x0195;
  gp0({0xE1000800});  // texture disable: ignored without GP1(09h)'s permission
  // The high half of the first texture word is the CLUT, that of the second is the texture page.
  // The low halves hold v and u, so 0x0201 is u 1, v 2.
  gp0({0x25808080, xy(0, 0), 0x7FFF0000 | 0x0201, xy(8, 0), (tp << 16) | 0x0209, xy(0, 8), 0x0A01});
  uint32_t st = psx_gpu_read_status();
  // The low nine bits of GPUSTAT mirror the page, blend mode and colour depth of the last texture
  // page taken over.
  EXPECT_EQ(st & 0x1FF, tp & 0x1FF);
  EXPECT_FALSE(st & (1u << 15));
  auto d = calls_named("draw_triangle_textured");
  ASSERT_EQ(d.size(), 1u);
  // CLUT x = bits 16-21 * 16 = 0x3F * 16, CLUT y = bits 22-30 = 0x1FF.
  EXPECT_EQ(d[0].a, args({0, 0, 1, 2, 8, 0, 9, 2, 0, 8, 1, 10, 0x3F0, 0x1FF, tp}));
  auto tint = calls_named("set_sprite_color");
  // Stops here when nothing was recorded, because back() on an empty vector is undefined.
  ASSERT_FALSE(tint.empty());
  EXPECT_EQ(tint.back().a, args({0x80, 0x80, 0x80, 1}));
  // Textured rectangle: the status word keeps the polygon's page.
  gp0({0x65000000, xy(0, 0), 0x00000000, 0x00100010});
  // The rectangle's texture word is all zero, so a page wrongly taken from it would show up as 0
  // instead of 0x195.
  EXPECT_EQ(psx_gpu_read_status() & 0x1FF, tp & 0x1FF);
}

// GPUSTAT bit 15 follows bit 11 of GP0(E1h) and of textured polygons'
// texpage attributes only while GP1(09h) bit 0 allows it; taking the
// permission away keeps the bit until the next such write, and GP1(00h)
// keeps the permission (the corpus's gpu/gp0-e1 on a console).
TEST_F(CommandTest, TextureDisableBitNeedsGp1Permission) {
  auto bit15 = [] { return (psx_gpu_read_status() >> 15) & 1; };
  auto polygon = [](uint32_t tp) {
    // The page goes into the high half of the second texture word; the other vertices leave theirs
    // zero. Its bit 11 is the one under test.
    gp0({0x2C808080, xy(0, 0), 0, xy(32, 0), tp << 16 | 0xFF, xy(0, 32), 0xFF00, xy(32, 32), 0xFFFF});
  };
  // The steps build on each other: each starts from the bit and the permission left by the one
  // before, so reordering or removing one changes what the later ones prove.
  struct Step { bool send; uint32_t gp1, gp0; bool poly; uint32_t want; const char* what; } steps[] = {
      {true, 0x09000000, 0xE1000FFF, false, 0, "not allowed: E1 ignored"},
      {true, 0x09000001, 0xE1000FFF, false, 1, "allowed: E1 sets it"},
      {false, 0, 0x0000, true, 0, "allowed: a polygon's attribute clears it"},
      {false, 0, 0xFFFF, true, 1, "allowed: a polygon's attribute sets it"},
      {true, 0x09000000, 0, false, 1, "permission taken away: the bit stays"},
      {false, 0, 0xE1000000, false, 0, "the next E1 clears it"},
      {false, 0, 0x0800, true, 0, "not allowed: a polygon's attribute ignored"},
      {true, 0x09000001, 0, false, 0, "allowed again"},
      {true, 0x00000000, 0xE1000800, false, 1, "GP1(00h) keeps the permission"},
  };
  for (const Step& s : steps) {
    if (s.send) psx_gpu_gp1_write(s.gp1);
    // The polygon flag is looked at first because a polygon may carry attribute 0, which must
    // still be sent. Without the flag, a zero gp0 means the step writes GP1 only.
    if (s.poly)
      polygon(s.gp0);
    else if (s.gp0)
      gp0({s.gp0});
    EXPECT_EQ(bit15(), s.want) << s.what;
  }
}

TEST_F(CommandTest, TexturedQuadAlignedWithItsTextureBecomesASprite) {
  // One texel per pixel: a sprite. Mirrored or scaled: the quad's two
  // triangles, which step their texture coordinates as polygons do.
  struct Case { int u_left, u_right; const char* op; size_t calls; } cases[] = {
      {0, 16, "draw_sprite", 1}, {16, 0, "draw_triangle_textured", 2},
      {0, 32, "draw_triangle_textured", 2}};
  for (const Case& c : cases) {
    g_calls.clear();
    const uint32_t tp = 0x0008u << 16;
    // v runs from 0 at the top to 16 at the bottom in every case, so only the u direction decides
    // between sprite and triangles.
    gp0({0x2C808080, xy(10, 20), uint32_t(c.u_left), xy(26, 20), tp | uint32_t(c.u_right),
         xy(10, 36), uint32_t(c.u_left) | 16 << 8, xy(26, 36), uint32_t(c.u_right) | 16 << 8});
    auto d = draw_calls();
    ASSERT_EQ(d.size(), c.calls) << c.op;
    EXPECT_EQ(d[0].op, c.op);
    EXPECT_EQ(d[0].a[0], 10);
    EXPECT_EQ(d[0].a[1], 20);
    if (c.calls == 1) {
      EXPECT_EQ(d[0].a[2], 16);
      EXPECT_EQ(d[0].a[3], 16);
    }
    // A sprite records x, y, width, height and then u, which puts u at index 4. A triangle records
    // u straight after its first x and y, at index 2.
    EXPECT_EQ(d[0].a[c.calls == 1 ? 4 : 2], c.u_left);
  }
}

TEST_F(CommandTest, SemiTransparentAxisQuadIsOneRectangle) {
  // The corners are deliberately out of the usual order. Drawn as triangles (p0, p1, p2) and (p2,
  // p1, p3) they would overlap under the top edge and blend there twice, whereas a single
  // rectangle blends each pixel once. Red 0x1F >> 3 gives the colour 3.
  gp0({0x2A00001F, xy(4, 4), xy(0, 0), xy(4, 0), xy(0, 4)});
  auto d = draw_calls();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].op, "draw_rect_flat");
  EXPECT_EQ(d[0].a, args({0, 0, 4, 4, 0x3}));
}

TEST_F(CommandTest, LinesAndPolylines) {
  gp0({0x42000000 | 0xF8, xy(1, 1), xy(5, 3)});
  // A span of 1023 is the longest that is drawn; the next line spans 1024 and must leave no call.
  gp0({0x50000008, xy(0, 0), 0x000010, xy(1023, 0)});
  gp0({0x40000000, xy(0, 0), xy(1024 - 2048, 0)});  // |dx| = 1024: skipped
  auto d = draw_calls();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].a, args({1, 1, 5, 3, 0x1F}));
  EXPECT_EQ(d[1].op, "draw_line_shaded");
  EXPECT_EQ(d[1].a, args({0, 0, 1, 1023, 0, 2}));
  auto semi = calls_named("set_semi_transparency");
  // The first line's opcode 0x42 has the semi-transparency bit set, so the first recorded call
  // switches blending on, with blend mode 0.
  EXPECT_EQ(semi[0].a, args({1, 0}));

  // Flat polyline: 0x55555555 before two vertices is a vertex (-683, -683);
  // only a terminator after two vertices ends it.
  g_calls.clear();
  // 0x55555555 fits the terminator pattern, but as a position its low 11 bits are 0x555 = 1365,
  // and 1365 - 2048 = -683. Three vertices therefore give two segments, and the second 0x55555555
  // ends the line.
  gp0({0x48000000 | 0xF8, 0x55555555, xy(-680, -680), xy(-600, -600), 0x55555555});
  psx_sched_add_cycles(1u << 20);  // past the drawing time of the lines above
  // Bit 26 reports that the GPU is ready for a command word.
  EXPECT_EQ(psx_gpu_read_status() & 0x04000000u, 0x04000000u);
  d = draw_calls();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].a, args({-683, -683, -680, -680, 0x1F}));
  EXPECT_EQ(d[1].a, args({-680, -680, -600, -600, 0x1F}));
  // The polyline has ended: the next word is a command again.
  g_calls.clear();
  // A fill serves as a probe for the parser's state here and in later tests. If the polyline were
  // still open, these three words would be taken as vertices and no fill_rect would be recorded.
  gp0({0x02000000, 0, 0x00010010});
  EXPECT_EQ(calls_named("fill_rect").size(), 1u);

  // Shaded polyline: vertex, colour, vertex, colour, vertex, terminator.
  g_calls.clear();
  // In a shaded polyline the terminator stands where the next colour would be. Each segment starts
  // with the colour its predecessor ended on, here 2.
  gp0({0x58000008, xy(0, 0), 0x10, xy(4, 0), 0x18, xy(4, 4), 0x50005000});
  d = draw_calls();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].a, args({0, 0, 1, 4, 0, 2}));
  EXPECT_EQ(d[1].a, args({4, 0, 2, 4, 4, 3}));
  g_calls.clear();
  gp0({0x02000000, 0, 0x00010010});
  EXPECT_EQ(calls_named("fill_rect").size(), 1u);
}

TEST_F(CommandTest, RectangleSizesAndDrawOffset) {
  gp0({0xE5000000 | 2 | (1 << 11)});  // offset (2, 1)
  // The expected positions include the offset, so (10, 10) becomes (12, 11). Size words hold
  // height above width: 0x00200030 is 48 x 32, and 0xFFFFFFFF is masked to 1023 x 511. Opcodes
  // 0x68, 0x70 and 0x78 have fixed sizes and send no size word.
  struct Case { std::vector<uint32_t> words; std::vector<int64_t> expect; const char* op; } cases[] = {
      {{0x60000000 | 0xF8, xy(10, 10), 0x00200030}, {12, 11, 48, 32, 0x1F}, "draw_rect_flat"},
      {{0x68000000, xy(10, 10)}, {12, 11, 1, 1, 0}, "draw_rect_flat"},
      {{0x70000000, xy(10, 10)}, {12, 11, 8, 8, 0}, "draw_rect_flat"},
      {{0x78000000, xy(10, 10)}, {12, 11, 16, 16, 0}, "draw_rect_flat"},
      {{0x60000000, xy(0, 0), 0xFFFFFFFF}, {2, 1, 1023, 511, 0}, "draw_rect_flat"},
      {{0x64000000, xy(0, 0), 0x7FFF1020, 0x00050007}, {2, 1, 7, 5, 0x20, 0x10, 0x3F0, 0x1FF, 0},
       "draw_sprite"},
      {{0x7C000000, xy(0, 0), 0x00000000}, {2, 1, 16, 16, 0, 0, 0, 0, 0}, "draw_sprite"},
  };
  for (const auto& c : cases) {
    g_calls.clear();
    for (uint32_t w : c.words) psx_gpu_gp0_write(w);
    auto d = draw_calls();
    ASSERT_EQ(d.size(), 1u) << c.op;
    EXPECT_EQ(d[0].op, c.op);
    EXPECT_EQ(d[0].a, c.expect);
  }
  // Zero-sized variable rectangles draw nothing.
  g_calls.clear();
  // The width is 0 and the height 5, so one zero dimension is enough to suppress the call.
  gp0({0x64000000, xy(0, 0), 0, 0x00050000});
  EXPECT_TRUE(draw_calls().empty());
}

TEST_F(CommandTest, FillAndCopyParameters) {
  // Fills work in steps of 16 pixels across: x 31 is rounded down to 16 and width 17 up to 32. y
  // and height are used as given.
  gp0({0x020000F8, 0x0010001F, 0x00100011});
  auto f = calls_named("fill_rect");
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].a, args({16, 16, 32, 16, 0x1F}));
  // A size of 0 stands for the full 1024 x 512, unlike a rectangle, where it draws nothing.
  gp0({0x80000000, xy(1, 2), xy(3, 4), 0});
  gp0({0x80000000, 0x01FF03FF, 0x00010002, 0x00200010});
  auto c = calls_named("copy_rect");
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].a, args({1, 2, 3, 4, 1024, 512}));
  EXPECT_EQ(c[1].a, args({1023, 511, 2, 1, 16, 32}));
}

TEST_F(CommandTest, CpuToVramStream) {
  // 3 x 1 pixels: two data words, the high half of the second ignored.
  gp0({0xA0000000, xy(10, 20), 0x00010003, 0x22221111, 0x44443333});
  EXPECT_EQ(psx_gpu_vram()[20 * 1024 + 10], 0x1111);
  EXPECT_EQ(psx_gpu_vram()[20 * 1024 + 11], 0x2222);
  EXPECT_EQ(psx_gpu_vram()[20 * 1024 + 12], 0x3333);
  EXPECT_EQ(psx_gpu_vram()[20 * 1024 + 13], 0x0000);
  auto u = calls_named("upload");
  ASSERT_EQ(u.size(), 1u);
  // The recorder notes the rectangle and its first and last pixel, and the whole stream arrives as
  // one upload.
  EXPECT_EQ(u[0].a, args({10, 20, 3, 1, 0x1111, 0x3333}));
  // Back to idle: the next word is a command.
  gp0({0x02000000, 0, 0x00010010});
  EXPECT_EQ(calls_named("fill_rect").size(), 1u);

  // Size 0 means 1024 x 512; the stream wraps at the VRAM edges.
  g_calls.clear();
  gp0({0xA0000000, xy(1022, 511), 0x00000000});
  // Two pixels per word make 262144 words. The second word is 0x00030002, so it can be told apart
  // from the first, and as the transfer covers each pixel once, the values checked below are not
  // overwritten.
  for (int i = 0; i < 1024 * 512 / 2; ++i) psx_gpu_gp0_write(0x00020001u + (i == 1 ? 0x00010001u : 0));
  u = calls_named("upload");
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0].a[2], 1024);
  EXPECT_EQ(u[0].a[3], 512);
  EXPECT_EQ(psx_gpu_vram()[511 * 1024 + 1022], 1);
  EXPECT_EQ(psx_gpu_vram()[511 * 1024 + 1023], 2);
  EXPECT_EQ(psx_gpu_vram()[511 * 1024 + 0], 2);  // second word
  EXPECT_EQ(psx_gpu_vram()[511 * 1024 + 1], 3);
}

TEST_F(CommandTest, CpuToVramHonoursTheMaskBits) {
  g_rec_vram[0] = 0x8000;  // renderer's pixel (0, 0) is masked
  gp0({0xE6000003});       // set and check
  // Four pixels in two words, low half first. Setting the mask ORs in 0x8000, so 0x22 is stored as
  // 0x8022.
  gp0({0xA0000000, xy(0, 0), 0x00010004, 0x00220011, 0x00440033});
  // The check has to look at the renderer's pixel. Had it been passed over, this would read
  // 0x8011.
  EXPECT_EQ(psx_gpu_vram()[0], 0);  // skipped
  EXPECT_EQ(psx_gpu_vram()[1], 0x8022);
  EXPECT_EQ(psx_gpu_vram()[3], 0x8044);
  EXPECT_EQ(calls_named("upload").size(), 1u);  // the skipped pixel still counted
}

TEST_F(CommandTest, GpuStopsAnUploadOnCommandBufferReset) {
  // A 2 x 2 transfer needs two words and gets one, so the upload stays open.
  gp0({0xA0000000, xy(0, 0), 0x00020002, 0x11111111});
  EXPECT_EQ(calls_named("hd_upload").back().a, args({1}));
  psx_gpu_gp1_write(0x01000000);
  EXPECT_EQ(calls_named("hd_upload").back().a, args({0}));
  // With the transfer still pending, the first of these words would be swallowed as its missing
  // pixel data.
  gp0({0x02000000, 0, 0x00010010});
  EXPECT_EQ(calls_named("fill_rect").size(), 1u);
}

TEST_F(CommandTest, VramToCpuThroughGpuread) {
  for (int i = 0; i < 6; ++i) g_rec_vram[100 * 1024 + 1022 + (i % 3 == 2 ? -1022 : 0) + (i % 3 < 2 ? i % 3 : 0)] = 0;
  g_rec_vram[100 * 1024 + 1022] = 0x0A0A;
  g_rec_vram[100 * 1024 + 1023] = 0x0B0B;
  g_rec_vram[100 * 1024 + 0] = 0x0C0C;  // wraps at x = 1024
  g_rec_vram[101 * 1024 + 1022] = 0x0D0D;
  g_rec_vram[101 * 1024 + 1023] = 0x0E0E;
  g_rec_vram[101 * 1024 + 0] = 0x0F0F;
  // Three pixels by two rows are six pixels, or three words. The second word straddles the rows:
  // its low half is the last pixel of row 100, its high half the first of row 101.
  gp0({0xC0000000, xy(1022, 100), 0x00020003});
  // Bit 27 says that VRAM data is waiting. It has to hold until the last word has been read and
  // drop right after.
  EXPECT_TRUE(psx_gpu_read_status() & (1u << 27));
  EXPECT_EQ(psx_gpu_read_data(), 0x0B0B0A0Au);
  EXPECT_EQ(psx_gpu_read_data(), 0x0D0D0C0Cu);
  EXPECT_TRUE(psx_gpu_read_status() & (1u << 27));
  EXPECT_EQ(psx_gpu_read_data(), 0x0F0F0E0Eu);
  EXPECT_FALSE(psx_gpu_read_status() & (1u << 27));
  EXPECT_EQ(psx_gpu_read_data(), 0x0F0F0E0Eu);  // the latch again

  // An odd pixel count ends with a half-filled word.
  gp0({0xC0000000, xy(1022, 100), 0x00010001});
  EXPECT_EQ(psx_gpu_read_data(), 0x00000A0Au);
  EXPECT_FALSE(psx_gpu_read_status() & (1u << 27));
}

TEST_F(CommandTest, DrawingSettingsAndTheirReadback) {
  gp0({0xE1003FFF});  // every draw-mode bit; bits 12-13 are ignored
  uint32_t st = psx_gpu_read_status();
  EXPECT_EQ(st & 0x7FF, 0x7FFu);
  // Bits 11 and 12 of the status word belong to the mask setting of GP0(E6h), so the same bits of
  // the E1 word must not leak into them.
  EXPECT_EQ(st & 0x1800, 0u);
  EXPECT_FALSE(st & (1u << 15));  // texture disable needs GP1(09h)'s permission
  EXPECT_EQ(calls_named("set_dither").back().a, args({1}));
  gp0({0xE2012345});
  EXPECT_EQ(calls_named("set_texture_window").back().a, args({0x12345}));
  gp0({0xE3000000 | 5 | (7 << 10)});
  gp0({0xE4000000 | 300 | (200 << 10)});
  EXPECT_EQ(calls_named("set_draw_area").back().a, args({5, 7, 300, 200}));
  // All 22 bits set means -1 in both 11-bit fields.
  gp0({0xE5000000 | 0x003FFFFF});
  EXPECT_EQ(calls_named("set_draw_offset").back().a, args({-1, -1}));
  gp0({0xE6000002});
  EXPECT_EQ(calls_named("set_mask").back().a, args({0, 1}));
  st = psx_gpu_read_status();
  EXPECT_EQ((st >> 11) & 3, 2u);

  // Sub-commands 2 to 5 return the raw fields sent above, so this table depends on those settings
  // and has to follow them.
  struct Info { uint32_t sub, value; } infos[] = {
      {2, 0x12345}, {3, 5 | (7 << 10)}, {4, 300 | (200 << 10)}, {5, 0x3FFFFF}, {7, 2}, {8, 0}};
  for (const Info& i : infos) {
    psx_gpu_gp1_write(0x10000000 | i.sub);
    EXPECT_EQ(psx_gpu_read_data(), i.value) << "GP1(10h) sub " << i.sub;
  }
  // Sub-commands 0 and 6 leave the latch alone.
  psx_gpu_gp1_write(0x10000007);
  psx_gpu_gp1_write(0x10000006);
  EXPECT_EQ(psx_gpu_read_data(), 2u);
  psx_gpu_gp1_write(0x10000000);
  EXPECT_EQ(psx_gpu_read_data(), 2u);
}

TEST_F(CommandTest, DisplayControlCommands) {
  // In GP1(08h) bits 0-5 land in GPUSTAT bits 17-22, bit 6 in bit 16 and bit 7 in bit 14. In
  // GP1(04h) the direction goes to bits 29-30, so 2 reads as 0x40000000.
  struct Case { uint32_t word; uint32_t mask, value; } cases[] = {
      {0x03000000, 1u << 23, 0},              // display on
      {0x03000001, 1u << 23, 1u << 23},       // display off
      {0x04000002, 0x60000000u | (1u << 25), 0x40000000u | (1u << 25)},
      {0x04000000, 0x60000000u | (1u << 25), 0},
      {0x08000001, 3u << 17, 1u << 17},
      {0x08000040, 1u << 16, 1u << 16},
      {0x08000004, 1u << 19, 1u << 19},
      {0x08000008, 1u << 20, 1u << 20},
      {0x08000010, 1u << 21, 1u << 21},
      {0x08000020, 1u << 22, 1u << 22},
      {0x08000000, 1u << 13, 1u << 13},  // no interlace: bit 13 reads 1
      {0x08000020, 1u << 13, 0},         // interlace: field 0 until the next VBlank
      {0x08000080, 1u << 14, 1u << 14},
  };
  for (const Case& c : cases) {
    // The reset makes each case independent of the mode bits the previous one set.
    psx_gpu_gp1_write(0x00000000);
    psx_gpu_gp1_write(c.word);
    EXPECT_EQ(psx_gpu_read_status() & c.mask, c.value) << std::hex << c.word;
  }
  psx_gpu_gp1_write(0x08000008);
  EXPECT_EQ(psx_irq_vblank_is_pal(), 1);

  psx_gpu_gp1_write(0x05000000 | 1023 | (511 << 10));
  // The horizontal fields are 12 bits wide and the vertical ones 10, hence the different shifts.
  psx_gpu_gp1_write(0x06000000 | 0x260 | (0xC60 << 12));
  psx_gpu_gp1_write(0x07000000 | 0x10 | (0x100 << 10));
  uint32_t x1, x2, y1, y2, h1, h2;
  psx_gpu_display_ranges(&x1, &x2, &y1, &y2, &h1, &h2);
  EXPECT_EQ(args({x1, x2, y1, y2}), args({0x260, 0xC60, 0x10, 0x100}));
}

TEST_F(CommandTest, InterruptRequestAndAcknowledge) {
  gp0({0x1F000000});
  EXPECT_TRUE(psx_gpu_read_status() & (1u << 24));
  EXPECT_EQ(irq_raised(), 1u << 1);
  psx_gpu_gp1_write(0x02000000);
  EXPECT_FALSE(psx_gpu_read_status() & (1u << 24));
}

TEST_F(CommandTest, UnknownCommandsAreIgnored) {
  uint64_t gp0_before, gp1_before, gp0_after, gp1_after;
  // The counters keep running across tests, so only the differences are checked: 15 opcodes from
  // 0xF0 to 0xFE and four GP1 commands.
  psx_gpu_unknown_command_counts(&gp0_before, &gp1_before);
  const uint32_t before = psx_gpu_read_status();
  for (uint32_t op = 0xF0; op <= 0xFE; ++op) psx_gpu_gp0_write(op << 24);
  for (uint32_t cmd : {0x0Au, 0x0Fu, 0x20u, 0x3Fu}) psx_gpu_gp1_write(cmd << 24 | 0x123);
  EXPECT_EQ(psx_gpu_read_status(), before);
  // The stream is still in step: a fill right after is taken as a command.
  gp0({0x02000000, 0, 0x00010010});
  EXPECT_EQ(calls_named("fill_rect").size(), 1u);
  EXPECT_TRUE(draw_calls().empty());
  psx_gpu_unknown_command_counts(&gp0_after, &gp1_after);
  EXPECT_EQ(gp0_after - gp0_before, 15u);
  EXPECT_EQ(gp1_after - gp1_before, 4u);
  EXPECT_GT(psx_gpu_gp0_write_count(), 15u);
}

TEST_F(CommandTest, TwentyFourBitDisplayHeightChangeSkipsPresents) {
  psx_gpu_gp1_write(0x08000010);                           // 24-bit
  psx_gpu_gp1_write(0x07000000 | 16 | (256 << 10));        // height 240
  EXPECT_EQ(psx_gpu_read_status() & (1u << 21), 1u << 21);
  // The height goes from 256 - 16 = 240 to 240 - 16 = 224 while 24-bit colour is on, which is what
  // arms the skip.
  psx_gpu_gp1_write(0x07000000 | 16 | (240 << 10));        // height 224
  uint8_t blob[288];
  psx_gpu_state_save(blob);
  int32_t present_skip;
  // The counter is read from byte 280 of the saved state, so a change to that layout breaks this
  // test. memcpy avoids an unaligned read.
  std::memcpy(&present_skip, blob + 280, 4);
  EXPECT_EQ(present_skip, 3);
}

TEST(VramDirty, RowBitmap) {
  psx_gpu_vram_dirty_enable(0);
  psx_gpu_vram_dirty_mark_row(3);
  // With tracking off, every row reports as dirty whatever was marked, so a caller relying on the
  // map misses no change.
  EXPECT_EQ(psx_gpu_vram_dirty_count(), 512);
  EXPECT_EQ(psx_gpu_vram_dirty_any(), 1);

  psx_gpu_vram_dirty_enable(1);
  EXPECT_EQ(psx_gpu_vram_dirty_count(), 512);
  psx_gpu_vram_dirty_clear();
  EXPECT_EQ(psx_gpu_vram_dirty_any(), 0);
  // Rows wrap at 512: 510, 511, 0 and 1. Rows 0 and 1 are the low bits of word 0; row 510 = 7 * 64
  // + 62 is bit 62 of word 7.
  psx_gpu_vram_dirty_mark_rows(510, 4);
  EXPECT_EQ(psx_gpu_vram_dirty_count(), 4);
  // The pointer is used again further down, after psx_gpu_init and several clears, so the map must
  // stay in one place.
  const uint64_t* bits = psx_gpu_vram_dirty_bitmap();
  EXPECT_EQ(bits[0], 0x3ull);
  EXPECT_EQ(bits[7], 0xC000000000000000ull);

  psx_gpu_vram_dirty_clear();
  psx_gpu_vram_dirty_mark_rect(100, 7, 0, 5);  // zero width: nothing
  EXPECT_EQ(psx_gpu_vram_dirty_count(), 0);
  // The 600 rows exceed the height of VRAM, and each row still counts once.
  psx_gpu_vram_dirty_mark_rect(0, 0, 1, 600);
  EXPECT_EQ(psx_gpu_vram_dirty_count(), 512);
  psx_gpu_vram_dirty_clear();
  EXPECT_EQ(psx_gpu_vram_dirty_count(), 0);

  // The GP0 pixel stream and the reset mark what they write.
  renderer_use_table(nullptr, RENDERER_SOFTWARE);
  psx_gpu_init();
  psx_gpu_vram_dirty_clear();
  gp0({0xA0000000, xy(0, 300), 0x00020001, 0x11111111});
  EXPECT_EQ(psx_gpu_vram_dirty_count(), 2);
  // Row 300 is bit 44 of word 4, since 300 = 4 * 64 + 44; the two rows of the upload are adjacent
  // bits.
  EXPECT_EQ((bits[300 >> 6] >> (300 & 63)) & 3, 3u);
  psx_gpu_reset(1);
  EXPECT_EQ(psx_gpu_vram_dirty_count(), 512);
  psx_gpu_vram_dirty_enable(0);
}

TEST(RendererSelect, ReportLines) {
  // An unavailable type 1 or 2 is announced and replaced by type 0, while an unknown type such as
  // 5 falls back silently. The escapes are the three UTF-8 bytes of a dash, so the length of 84
  // below counts bytes, not characters.
  struct Case { int type; int active; const char* line; } cases[] = {
      {2, 0, "tarnwheel: renderer = vulkan requested but unavailable \xE2\x80\x94 falling back to software\n"},
      {5, 0, ""},
      {0, 0, ""},
      {1, 0, "tarnwheel: renderer = opengl requested but unavailable \xE2\x80\x94 falling back to software\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    renderer_select(c.type);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, c.line) << c.type;
    EXPECT_EQ(renderer_active_type(), c.active);
  }
  EXPECT_EQ(std::string(cases[0].line).size(), 84u);
  char buf[4];
  // The text "[]" needs three bytes with its terminator. A buffer of two gives 0, and a large
  // enough one returns the length without the terminator.
  EXPECT_EQ(renderer_vk_perf_json(buf, 2), 0);
  EXPECT_EQ(renderer_vk_perf_json(buf, 3), 2);
  EXPECT_STREQ(buf, "[]");
}

}  // namespace
