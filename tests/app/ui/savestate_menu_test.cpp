// The save-state menu's image: a golden picture of the last page (slots
// 10-12, slot 12 selected, one slot with a thumbnail and a save time, one
// with a time but no thumbnail, one empty), which card is highlighted at the
// ends of the slot range, the redraw only after a change, the closed menu,
// and the font's glyphs. After a deliberate change of the picture, the
// golden file is the test's own output (left in the build folder)
// recompressed with tools/png_recompress.py.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "app/ui/savestate_menu.h"
#include "app/ui/ui_draw.h"
#include "state/netplay_interfaces.h"
#include "state/savestate_slots.h"
#include "support/temp_dir.h"
#include "util/png.h"

namespace fs = std::filesystem;

#ifndef TW_UI_GOLDEN_DIR
#error TW_UI_GOLDEN_DIR names the folder of the golden pictures
#endif

namespace {

constexpr uint32_t kSelectedOutline = 0xFFFFD24D;

// An 8-bit RGB PNG whose rows all use filter 0 (the golden files are kept
// that way): the pixels as 0xFFRRGGBB, empty when the file is not one.
std::vector<uint32_t> read_png_rgb(const fs::path& path, int* width, int* height) {
  std::ifstream f(path, std::ios::binary);
  const std::string png((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto be32 = [&](size_t at) {
    return uint32_t(uint8_t(png[at])) << 24 | uint32_t(uint8_t(png[at + 1])) << 16 |
           uint32_t(uint8_t(png[at + 2])) << 8 | uint32_t(uint8_t(png[at + 3]));
  };
  if (png.size() < 33 || png.compare(12, 4, "IHDR") != 0) return {};
  *width = static_cast<int>(be32(16));
  *height = static_cast<int>(be32(20));
  if (png[24] != 8 || png[25] != 2) return {};
  std::string z;
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t len = be32(at);
    if (png.compare(at + 4, 4, "IDAT") == 0) z += png.substr(at + 8, len);
    at += 12 + len;
  }
  const size_t stride = static_cast<size_t>(*width) * 3 + 1;
  std::vector<uint8_t> raw(stride * *height);
  uLongf raw_len = raw.size();
  if (uncompress(raw.data(), &raw_len, reinterpret_cast<const Bytef*>(z.data()), z.size()) != Z_OK ||
      raw_len != raw.size())
    return {};
  std::vector<uint32_t> out;
  for (int y = 0; y < *height; ++y) {
    const uint8_t* row = &raw[y * stride];
    if (row[0] != 0) return {};
    for (int x = 0; x < *width; ++x)
      out.push_back(0xFF000000u | uint32_t(row[1 + 3 * x]) << 16 | uint32_t(row[2 + 3 * x]) << 8 | row[3 + 3 * x]);
  }
  return out;
}

void write_png(const fs::path& path, const uint32_t* argb, int w, int h) {
  std::vector<uint8_t> rgb;
  for (int i = 0; i < w * h; ++i) {
    rgb.push_back(uint8_t(argb[i] >> 16));
    rgb.push_back(uint8_t(argb[i] >> 8));
    rgb.push_back(uint8_t(argb[i]));
  }
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  png_write_rgb24(f, rgb.data(), w, h);
  std::fclose(f);
}

class SaveStateMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    savestate_menu_reset();
    savestate_configure(dir_.path().c_str(), 0x12345678u, 0x80010000u, "", 0);
  }
  void TearDown() override {
    savestate_menu_reset();
    savestate_slots_reset();
  }
  // The slot's file name with the given ending, relative to the folder.
  static std::string slot_file(int slot, const char* ending) {
    char path[1024];
    EXPECT_TRUE(savestate_slot_path(static_cast<uint32_t>(slot), path, sizeof path));
    std::string name = fs::path(path).filename().string();
    return name.substr(0, name.size() - 4) + ending;
  }
  // A thumbnail: a colour ramp with a light frame, 0x00 alpha (the menu
  // forces it opaque).
  void write_thumb(int slot, uint32_t tint) {
    std::vector<uint32_t> px(kSavestateThumbW * kSavestateThumbH);
    for (int y = 0; y < kSavestateThumbH; ++y)
      for (int x = 0; x < kSavestateThumbW; ++x) {
        const bool frame = x < 4 || y < 4 || x >= kSavestateThumbW - 4 || y >= kSavestateThumbH - 4;
        px[y * kSavestateThumbW + x] = frame ? 0x00E0E0E0u : (uint32_t(x * 2) << 16 | uint32_t(y * 2) << 8 | tint);
      }
    const uint32_t header[3] = {kSavestateThumbMagic, kSavestateThumbW, kSavestateThumbH};
    std::string bytes(reinterpret_cast<const char*>(header), sizeof header);
    bytes.append(reinterpret_cast<const char*>(px.data()), px.size() * 4);
    dir_.write(slot_file(slot, ".thumb"), bytes);
  }
  void write_state(int slot, std::time_t when) {
    const fs::path p = dir_.write(slot_file(slot, ".pst"), "state");
    const utimbuf t{when, when};
    utime(p.c_str(), &t);
  }
  static std::vector<uint32_t> render() {
    const uint32_t* px = nullptr;
    int w = 0, h = 0;
    EXPECT_TRUE(savestate_menu_render(&px, &w, &h));
    EXPECT_EQ(w, kSaveMenuWidth);
    EXPECT_EQ(h, kSaveMenuHeight);
    return px ? std::vector<uint32_t>(px, px + w * h) : std::vector<uint32_t>{};
  }
  tw_test::TempDir dir_{"tw-menu-"};
};

TEST_F(SaveStateMenu, LastPageMatchesGolden) {
  write_thumb(10, 0x60);
  write_state(10, 1767225600 + 13 * 3600 + 37 * 60);  // 2026-01-01 13:37 UTC
  write_state(11, 1700000000);                         // 2023-11-14 22:13 UTC, no thumbnail
  write_thumb(3, 0x20);                                // off the page
  EXPECT_EQ(savestate_menu_set_open(1, 15), 11);
  const std::vector<uint32_t> image = render();
  ASSERT_EQ(image.size(), size_t(640 * 480));
  for (uint32_t p : image) ASSERT_EQ(p >> 24, 0xFFu);

  const fs::path out = fs::path(TW_UI_OUTPUT_DIR) / "savestate_menu_10_12.png";
  write_png(out, image.data(), 640, 480);
  int w = 0, h = 0;
  const std::vector<uint32_t> golden = read_png_rgb(fs::path(TW_UI_GOLDEN_DIR) / "savestate_menu_10_12.png", &w, &h);
  ASSERT_EQ(w, 640);
  ASSERT_EQ(h, 480);
  ASSERT_EQ(golden.size(), image.size());
  int differ = 0, first = -1;
  for (size_t i = 0; i < image.size(); ++i)
    if (image[i] != golden[i]) {
      if (first < 0) first = static_cast<int>(i);
      ++differ;
    }
  EXPECT_EQ(differ, 0) << "first difference at (" << first % 640 << ", " << first / 640 << "); picture in " << out;
}

// The selected card keeps to the middle except at the ends of the range.
TEST_F(SaveStateMenu, SelectedCardPosition) {
  const struct {
    int slot, card;
  } cases[] = {{0, 0}, {1, 1}, {6, 1}, {10, 1}, {11, 2}, {-4, 0}};
  for (const auto& c : cases) {
    savestate_menu_set_open(1, c.slot);
    const std::vector<uint32_t> image = render();
    for (int k = 0; k < 3; ++k) {
      const uint32_t outline = image[(58 + 114 * k) * 640 + 300];
      EXPECT_EQ(outline == kSelectedOutline, k == c.card) << "slot " << c.slot << " card " << k;
    }
  }
}

TEST_F(SaveStateMenu, RedrawsOnlyAfterAChange) {
  write_thumb(0, 0x10);
  savestate_menu_set_open(1, 0);
  const std::vector<uint32_t> first = render();
  write_thumb(0, 0xF0);
  EXPECT_EQ(render(), first) << "an unchanged menu read the slots again";
  savestate_menu_set_open(1, 0);
  EXPECT_EQ(render(), first);
  savestate_menu_invalidate();
  EXPECT_NE(render(), first);

  savestate_menu_set_open(0, 0);
  const uint32_t* px = reinterpret_cast<const uint32_t*>(1);
  int w = -1, h = -1;
  EXPECT_FALSE(savestate_menu_render(&px, &w, &h));
  EXPECT_EQ(px, nullptr);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  EXPECT_FALSE(savestate_menu_render(nullptr, nullptr, nullptr));
}

TEST(UiFont, GlyphsOfEveryCode) {
  std::set<std::vector<uint8_t>> seen;
  for (int c = 33; c <= 90; ++c) {
    const uint8_t* g = ui_font_glyph(static_cast<unsigned char>(c));
    const std::vector<uint8_t> rows(g, g + 8);
    EXPECT_NE(rows, std::vector<uint8_t>(8, 0)) << "no ink for " << char(c);
    EXPECT_TRUE(seen.insert(rows).second) << "glyph of " << char(c) << " repeats another";
  }
  EXPECT_EQ(std::vector<uint8_t>(ui_font_glyph(' '), ui_font_glyph(' ') + 8), std::vector<uint8_t>(8, 0));
  const struct {
    unsigned char in, as;
  } same[] = {{'a', 'A'}, {'z', 'Z'}, {'[', '?'}, {'~', '?'}, {0xC3, '?'}, {0xFF, '?'}};
  for (const auto& s : same) EXPECT_EQ(ui_font_glyph(s.in), ui_font_glyph(s.as)) << int(s.in);
}

TEST(UiFont, TextIsClippedAtTheImageEdges) {
  std::vector<uint32_t> px(16 * 8, 0);
  const UiImage img{px.data(), 16, 8};
  ui_draw_text(img, 12, -3, "HI", 0xFFFFFFFF, 2);  // mostly outside
  ui_draw_text(img, -7, 0, "I", 0xFF0000FF, 1);
  int lit = 0;
  for (uint32_t p : px) lit += p != 0;
  EXPECT_GT(lit, 0);
}

}  // namespace
