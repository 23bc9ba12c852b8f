// VBlank step, display read-out, CRT colour table, save state, checkpoint
// and state hash.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpu/crt_lut.h"
#include "gpu/display.h"
#include "gpu_test_support.h"

namespace {

// The buffer must have psx_gpu_state_size() bytes before the save writes into it. Comparing two
// such vectors compares the whole serialised state, which is how the tests below prove that
// nothing changed.
std::vector<uint8_t> saved() {
  std::vector<uint8_t> b(psx_gpu_state_size());
  psx_gpu_state_save(b.data());
  return b;
}

// Copies through memcpy because fields need not be aligned: the words at 290 and 294 are not on a
// 4-byte boundary. The caller keeps off + 4 within the blob.
uint32_t word_at(const std::vector<uint8_t>& b, size_t off) {
  uint32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}

class StateTest : public ::testing::Test {
 protected:
  // The GPU functions take no handle, so their state outlives a test. The callback, its pending
  // mark, the interrupts and the recorded calls are therefore each reset before the next one.
  void SetUp() override {
    renderer_use_table(nullptr, RENDERER_SOFTWARE);
    psx_gpu_set_pal(0);
    psx_gpu_init();
    psx_gpu_set_frame_callback(nullptr);
    psx_gpu_frame_callback_reset();
    irq_clear();
    g_calls.clear();
  }
  // Puts the default table back even when a failed ASSERT leaves a test while kRecordingOps is
  // still installed.
  void TearDown() override { renderer_use_table(nullptr, RENDERER_SOFTWARE); }
};

// Global because the frame callback takes no argument to carry a counter; each test that uses it
// starts by setting it to 0.
int g_frames;
void count_frame() { ++g_frames; }

TEST_F(StateTest, VblankTogglesTheFieldRaisesIrq0AndCallsTheFrameCallback) {
  g_frames = 0;
  psx_gpu_set_frame_callback(count_frame);
  psx_gpu_gp1_write(0x08000020);  // vertical interlace
  for (int i = 1; i <= 4; ++i) {
    // Cleared on each pass, so the exact comparison shows that this VBlank raised bit 0 and
    // nothing else.
    irq_clear();
    psx_gpu_vblank();
    EXPECT_EQ(irq_raised(), 1u << 0) << "VBlank " << i;
    const uint32_t st = psx_gpu_read_status();
    // The field bit starts at 0, so VBlank 1 gives bit 31 = 1 and bit 13 = 0, and VBlank 2 gives 0
    // and 1.
    EXPECT_EQ(st >> 31, uint32_t(i & 1));
    EXPECT_EQ((st >> 13) & 1, uint32_t(!(i & 1))) << "interlace field is the inverse of the field bit";
  }
  EXPECT_EQ(g_frames, 4);
  // Without interlace bit 13 reads 1 at every field, as on the console.
  psx_gpu_gp1_write(0x08000000);
  // Two VBlanks cover both values of the field bit.
  for (int i = 0; i < 2; ++i) {
    psx_gpu_vblank();
    EXPECT_EQ((psx_gpu_read_status() >> 13) & 1, 1u) << "VBlank " << i;
  }
}

TEST_F(StateTest, DeferredFrameCallbackRunsOncePerPendingMark) {
  g_frames = 0;
  psx_gpu_set_frame_callback(count_frame);
  // Without a mark the call must do nothing; after a mark it runs the callback once and consumes
  // the mark.
  psx_gpu_run_deferred_frame_callback();
  EXPECT_EQ(g_frames, 0);
  psx_gpu_frame_callback_mark_pending();
  EXPECT_EQ(psx_gpu_frame_callback_pending(), 1);
  psx_gpu_run_deferred_frame_callback();
  EXPECT_EQ(g_frames, 1);
  EXPECT_EQ(psx_gpu_frame_callback_pending(), 0);
}

TEST_F(StateTest, DisplayPixelsIn15And24BitModes) {
  uint16_t* vram = psx_gpu_vram();
  vram[10 * 1024 + 100] = 0x7FFF;
  vram[10 * 1024 + 101] = 0x0421;  // (1, 1, 1)
  PsxDisplayInfo info{};
  info.x = 100;
  info.y = 10;
  psx_gpu_set_screen_model(0);
  // A full channel gives 31 << 3 = 0xF8, not 0xFF, and a channel of 1 gives 8.
  EXPECT_EQ(psx_gpu_display_pixel_argb(&info, 0, 0), 0xFFF8F8F8u);  // c << 3, no high-bit copy
  EXPECT_EQ(psx_gpu_display_pixel_argb(&info, 1, 0), 0xFF080808u);

  // 24-bit: bytes of the row taken three at a time from 2 * x.
  const uint8_t bytes[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  // x still counts 16-bit units, so x = 8 starts at byte 16 of the row. The second pixel starts at
  // byte 19, in the middle of a VRAM halfword. The first byte of each three is red.
  std::memcpy(reinterpret_cast<uint8_t*>(vram + 20 * 1024 + 8), bytes, 6);
  info.x = 8;
  info.y = 20;
  info.depth24 = 1;
  EXPECT_EQ(psx_gpu_display_pixel_argb(&info, 0, 0), 0xFF112233u);
  EXPECT_EQ(psx_gpu_display_pixel_argb(&info, 1, 0), 0xFF445566u);
  uint32_t row[3];
  // The result counts pixels written to the row. Only six bytes were placed in VRAM, so row[2] is
  // not compared.
  EXPECT_EQ(psx_gpu_read_display24_row(&info, 0, row, 3), 3);
  EXPECT_EQ(row[0], 0xFF112233u);
  EXPECT_EQ(row[1], 0xFF445566u);
  // At x = 1023 the row has no room for a pixel: black.
  vram[20 * 1024 + 1023] = 0xFFFF;
  // A row has 2048 bytes and x = 1023 starts at byte 2046, which leaves two of the three bytes
  // needed. The row read still reports 3, as black pixels count too.
  info.x = 1023;
  EXPECT_EQ(psx_gpu_display_pixel_argb(&info, 0, 0), 0xFF000000u);
  EXPECT_EQ(psx_gpu_read_display24_row(&info, 0, row, 3), 3);
  EXPECT_EQ(row[0], 0xFF000000u);
}

TEST_F(StateTest, TwentyFourBitUploadEdgeLimitsTheVisibleWidth) {
  EXPECT_EQ(psx_gpu_display24_visible_width(0, 320), 320);  // 15-bit display
  psx_gpu_gp1_write(0x08000010);
  EXPECT_EQ(psx_gpu_display24_visible_width(0, 320), 0);  // nothing uploaded yet
  // Upload widths are in 16-bit units and the result in 24-bit pixels: 480 * 2 / 3 = 320 and 300 *
  // 2 / 3 = 200.
  struct Case { int upload_w; int expect; } cases[] = {{480, 320}, {300, 200}};
  for (const Case& c : cases) {
    psx_gpu_clear_display24_edge();
    gp0({0xA0000000, 0, 0x00010000u | uint32_t(c.upload_w)});
    // Each word carries two halfwords, so upload_w / 2 words complete the one-row transfer. Fewer
    // would leave it open and the next command would be taken as pixel data.
    for (int i = 0; i < c.upload_w / 2; ++i) psx_gpu_gp0_write(0);
    EXPECT_EQ(psx_gpu_display24_visible_width(0, 320), c.expect) << c.upload_w;
  }
  // Narrow uploads (below 256 pixels) do not move the edge.
  psx_gpu_clear_display24_edge();
  gp0({0xA0000000, 0, 0x00010010});
  for (int i = 0; i < 8; ++i) psx_gpu_gp0_write(0);
  EXPECT_EQ(psx_gpu_display24_visible_width(0, 320), 0);
}

TEST(CrtTable, ModelsAndParsing) {
  int32_t mode = -1;
  struct P { const char* text; int ok; int mode; } parses[] = {
      {"raw", 1, 0}, {"crt", 1, 1}, {"composite", 1, 2}, {"trinitron", 1, 3}, {"CRT", 0, -1}, {"", 0, -1}};
  for (const P& p : parses) {
    // Reset for each text, so a mode still at -1 afterwards shows that a refused name leaves the
    // output untouched.
    mode = -1;
    EXPECT_EQ(psx_gpu_crt_mode_parse(p.text, &mode), p.ok) << p.text;
    EXPECT_EQ(mode, p.mode) << p.text;
  }
  EXPECT_EQ(psx_gpu_crt_mode_parse(nullptr, &mode), 0);

  // Null parameters give the identity table, whereas a null table passed to the identity query
  // further down gives 0.
  CrtColorLut* id = psx_gpu_crt_lut_build(nullptr);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(psx_gpu_crt_lut_is_identity(id), 1);
  uint8_t r, g, b;
  psx_gpu_crt_lut_lookup(id, 0x7FFF, &r, &g, &b);
  // The lookup widens 31 to 255, unlike the display read-out of model 0, which gives 248. In the
  // next lookup bit 15 of 0x8001 has no effect and red 1 becomes 8.
  EXPECT_EQ(std::vector<int>({r, g, b}), std::vector<int>({255, 255, 255}));
  psx_gpu_crt_lut_lookup(id, 0x8001, &r, &g, &b);
  EXPECT_EQ(std::vector<int>({r, g, b}), std::vector<int>({8, 0, 0}));
  psx_gpu_crt_lut_free(id);

  for (int m = 1; m <= 3; ++m) {
    CrtLutParams p{m, -1.0, 0};
    CrtColorLut* t = psx_gpu_crt_lut_build(&p);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(psx_gpu_crt_lut_is_identity(t), 0);
    psx_gpu_crt_lut_lookup(t, 0x7FFF, &r, &g, &b);
    EXPECT_TRUE(r == g && g == b) << "white stays neutral in model " << m;
    if (m == 1) {
      // 246 is 0xF6, the white that the display read-out gives for model 1 in the next test. Black
      // is raised to 13 in this model.
      EXPECT_EQ(r, 246);
      psx_gpu_crt_lut_lookup(t, 0x0000, &r, &g, &b);
      EXPECT_EQ(std::vector<int>({r, g, b}), std::vector<int>({13, 13, 13}));
    }
    psx_gpu_crt_lut_free(t);
  }
  EXPECT_EQ(psx_gpu_crt_lut_is_identity(nullptr), 0);
}

TEST_F(StateTest, ScreenModelAndEnvironmentOverride) {
  psx_gpu_vram()[0] = 0x7FFF;
  PsxDisplayInfo info{};
  psx_gpu_set_screen_model(1);
  EXPECT_EQ(psx_gpu_display_pixel_argb(&info, 0, 0), 0xFFF6F6F6u);
  // The variable wins over the argument: model 0 is requested and the picture stays that of model
  // 1. It belongs to the whole process, so it must be unset before raw output can be expected
  // again.
  setenv("PSX_SCREEN", "crt", 1);
  psx_gpu_set_screen_model(0);
  EXPECT_EQ(psx_gpu_display_pixel_argb(&info, 0, 0), 0xFFF6F6F6u);
  unsetenv("PSX_SCREEN");
  // Passing through model 2 makes the last call a real change of model, and the raw white shows
  // that no earlier table stays in use.
  psx_gpu_set_screen_model(2);
  psx_gpu_set_screen_model(0);
  EXPECT_EQ(psx_gpu_display_pixel_argb(&info, 0, 0), 0xFFF8F8F8u);
}

TEST_F(StateTest, SerialisedResetState) {
  auto b = saved();
  // The fixed size and offsets pin the record layout: a field inserted or resized would shift
  // those after it and make existing records unreadable.
  ASSERT_EQ(b.size(), 298u);
  EXPECT_EQ(word_at(b, 290), 0u);  // the drawing engine idle
  EXPECT_EQ(word_at(b, 294), 0u);
  EXPECT_EQ(word_at(b, 120), 512u);
  EXPECT_EQ(word_at(b, 124), 3072u);
  EXPECT_EQ(word_at(b, 128), 16u);
  EXPECT_EQ(word_at(b, 132), 256u);
  EXPECT_EQ(word_at(b, 216), 0xFFFFFFFFu);
  EXPECT_EQ(word_at(b, 220), 0xFFFFFFFFu);
  EXPECT_EQ(word_at(b, 96), 1u);  // display disabled
  char text[64];
  psx_gpu_state_dump(text, sizeof text);
  // rfind with position 0 matches only at the start, so just the beginning of the dump is fixed.
  EXPECT_EQ(std::string(text).rfind(" texpage_x 0 texpage_y 0", 0), 0u);
}

TEST_F(StateTest, SaveLoadRoundTripMidUpload) {
  // Each setting gets a value that can be recognised in the renderer calls after the load. In the
  // E1h word, for example, bit 9 turns dithering on.
  gp0({0xE1003215, 0xE2000421, 0xE3000000, 0xE4000000 | 1023 | (511 << 10), 0xE5000000 | 7,
       0xE6000001});
  psx_gpu_gp1_write(0x05000000 | 64 | (32 << 10));
  // Four pixels need two data words and only one is sent, so the record has to hold a transfer
  // with its second row outstanding.
  gp0({0xA0000000, xy(200, 100), 0x00020002, 0x22221111});  // half of a 2 x 2 upload
  const auto before = saved();
  // Moves the state away from the saved one, so that the equality after the load cannot come from
  // a load that did nothing.
  psx_gpu_reset(1);
  EXPECT_NE(saved(), before);
  renderer_use_table(&kRecordingOps, RENDERER_SOFTWARE);
  ASSERT_EQ(psx_gpu_state_load(before.data(), before.size()), 1);
  EXPECT_EQ(saved(), before);
  // The renderer is told every drawing setting of the loaded state.
  ASSERT_FALSE(calls_named("set_texture_window").empty());
  EXPECT_EQ(calls_named("set_texture_window").back().a, std::vector<int64_t>({0x421}));
  EXPECT_EQ(calls_named("set_draw_offset").back().a, std::vector<int64_t>({7, 0}));
  EXPECT_EQ(calls_named("set_mask").back().a, std::vector<int64_t>({1, 0}));
  EXPECT_EQ(calls_named("set_draw_area").back().a, std::vector<int64_t>({0, 0, 1023, 511}));
  EXPECT_EQ(calls_named("set_dither").back().a, std::vector<int64_t>({1}));
  renderer_use_table(nullptr, RENDERER_SOFTWARE);
  // The transfer carries on where the saved state left it.
  psx_gpu_gp0_write(0x44443333);
  EXPECT_EQ(psx_gpu_vram()[101 * 1024 + 200], 0x8000 | 0x3333);
  EXPECT_EQ(psx_gpu_vram()[101 * 1024 + 201], 0x8000 | 0x4444);
  gp0({0x02000000, 0, 0x00010010});  // idle again: a fill is a command
  EXPECT_EQ(psx_gpu_vram()[0], 0);
}

// The rectangle flips (GP0(E1h) bits 12, 13) are the record's last field,
// two bytes at 288; a 288-byte record of an earlier version loads with the
// flips off and everything else as saved.
TEST_F(StateTest, RectangleFlipsSaveAndOldRecordsLoad) {
  gp0({0xE1002000 | 0x10A});  // Y flip, 15-bit page 10
  gp0({0x02000000, 0, (16u << 16) | 16u});  // a fill: the engine is busy (time stands still here)
  auto b = saved();
  ASSERT_EQ(b.size(), 298u);
  // The field is little-endian and holds the flips as bits 0 and 1, so Y flip alone (bit 13 of the
  // command) reads 2.
  EXPECT_EQ(b[288] | b[289] << 8, 2);
  EXPECT_NE(word_at(b, 290) | word_at(b, 294), 0u);
  // Switches to the X flip and page 0, so the load has to bring back both the Y flip and page 10.
  gp0({0xE1001000});
  ASSERT_EQ(psx_gpu_state_load(b.data(), b.size()), 1);
  EXPECT_EQ(saved(), b);
  EXPECT_EQ(psx_gpu_read_status() & 0x04000000u, 0u);

  // A record from before the drawing time was kept: the engine idle.
  std::vector<uint8_t> old2(b.begin(), b.begin() + 290);
  ASSERT_EQ(psx_gpu_state_load(old2.data(), old2.size()), 1);
  const auto loaded2 = saved();
  EXPECT_EQ(std::vector<uint8_t>(loaded2.begin(), loaded2.begin() + 290), old2);
  EXPECT_EQ(psx_gpu_read_status() & 0x04000000u, 0x04000000u);

  std::vector<uint8_t> old(b.begin(), b.begin() + 288);
  // Both flips are on before the load, so reading 0 afterwards shows that a 288-byte record clears
  // them instead of leaving the live values.
  gp0({0xE1003000});
  ASSERT_EQ(psx_gpu_state_load(old.data(), old.size()), 1);
  const auto now = saved();
  EXPECT_EQ(std::vector<uint8_t>(now.begin(), now.begin() + 288), old);
  EXPECT_EQ(now[288] | now[289] << 8, 0);
  EXPECT_EQ(psx_gpu_read_status() & 0x1FF, 0x10Au);  // texpage from the old record
  b[288] = 4;  // no such flip bit
  EXPECT_EQ(psx_gpu_state_load(b.data(), b.size()), 0);
}

TEST_F(StateTest, LoadRefusesBadBlobsAndLeavesTheStateAlone) {
  gp0({0xE1000123});
  const auto good = saved();
  EXPECT_EQ(psx_gpu_state_load(good.data(), 284), 0);
  std::vector<uint8_t> longer(good);
  // Shortens the 298-byte record to 292, between the accepted lengths 290 and 298. A length must
  // match one of the known layouts exactly.
  longer.resize(292);
  EXPECT_EQ(psx_gpu_state_load(longer.data(), longer.size()), 0);

  struct Patch { size_t off; int width; uint32_t value; };
  // Most cases first patch in the mode that gives the bad field its meaning. Limits are exclusive:
  // with a height of 4 the rows are 0 to 3, so row 4 is refused, as is x = 1024.
  struct Case { const char* what; std::vector<Patch> patches; } cases[] = {
      {"gp0 state 5", {{140, 4, 5}}},
      {"collected past the buffer", {{140, 4, 1}, {208, 4, 40}, {212, 4, 41}}},
      {"needed past the buffer", {{140, 4, 1}, {208, 4, 1}, {212, 4, 17}}},
      {"polyline counter 4", {{140, 4, 4}, {240, 4, 4}}},
      {"upload of width 0", {{140, 4, 2}, {248, 2, 0}, {250, 2, 1}, {256, 4, 1}}},
      {"upload wider than VRAM", {{248, 2, 2000}}},
      {"upload column past the width", {{140, 4, 2}, {248, 2, 4}, {250, 2, 4}, {252, 2, 9}, {256, 4, 4}}},
      {"upload longer than its rectangle", {{140, 4, 2}, {248, 2, 2}, {250, 2, 2}, {256, 4, 50}}},
      {"read of height 0", {{260, 4, 1}, {268, 2, 4}, {270, 2, 0}}},
      {"read row past the height", {{260, 4, 1}, {268, 2, 4}, {270, 2, 4}, {274, 2, 4}}},
      {"read x outside VRAM", {{264, 2, 1024}}},
      {"24-bit edge past VRAM", {{276, 4, 2000}}},
      {"draw offset outside 11 bits", {{64, 4, 5000}}},
  };
  for (const Case& c : cases) {
    // Starts from a fresh good copy, so patches of one case do not leak into the next.
    std::vector<uint8_t> bad(good);
    for (const Patch& p : c.patches) std::memcpy(bad.data() + p.off, &p.value, size_t(p.width));
    EXPECT_EQ(psx_gpu_state_load(bad.data(), bad.size()), 0) << c.what;
    // The whole record has to be checked before any of it is applied; a refusal halfway through
    // would show here as a changed state.
    EXPECT_EQ(saved(), good) << c.what;
  }
}

TEST_F(StateTest, CheckpointAndHash) {
  gp0({0xE1000011});
  const auto at_capture = saved();
  const uint64_t h0 = psx_gpu_state_hash();
  ASSERT_EQ(psx_gpu_checkpoint_capture(), 1);
  gp0({0xE1000002});
  // Raises the status-read count as well, so the hash can return to h0 only if the checkpoint
  // restores that count along with the registers.
  psx_gpu_read_status();
  EXPECT_NE(psx_gpu_state_hash(), h0);
  ASSERT_EQ(psx_gpu_checkpoint_restore(), 1);
  EXPECT_EQ(saved(), at_capture);
  EXPECT_EQ(psx_gpu_state_hash(), h0);
  const auto after = saved();
  // A capture can be restored once. The second attempt returns 0 and must leave the state as it
  // is.
  EXPECT_EQ(psx_gpu_checkpoint_restore(), 0);
  EXPECT_EQ(saved(), after);

  // The status-read count takes part; VRAM does not.
  psx_gpu_vram()[123] ^= 0x5555;
  EXPECT_EQ(psx_gpu_state_hash(), h0);
  psx_gpu_read_status();
  const uint64_t h1 = psx_gpu_state_hash();
  EXPECT_NE(h1, h0);
  // The blob is unchanged while the hash moved, so the read count is hashed but not saved.
  EXPECT_EQ(saved(), after);
  psx_gpu_vblank();  // restarts the count (and toggles the field bit)
  // The second VBlank toggles the field bit back; after only one, the blob itself would differ and
  // so would the hash.
  psx_gpu_vblank();
  EXPECT_EQ(psx_gpu_state_hash(), h0);
}

TEST_F(StateTest, HashIsFnv1aOfTheBlobAndTheReadCount) {
  const auto b = saved();
  uint64_t h = 0x14650FB0739D0383ull;
  for (uint8_t byte : b) h = (h ^ byte) * 0x100000001B3ull;
  // The count enters as one step after the blob, not byte by byte. Even at 0 it multiplies once
  // more, so the result differs from a hash of the blob alone. No status read may precede this in
  // the test.
  h = (h ^ 0u) * 0x100000001B3ull;
  EXPECT_EQ(psx_gpu_state_hash(), h);
}

}  // namespace
