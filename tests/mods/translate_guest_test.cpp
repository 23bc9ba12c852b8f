// The xlatetext guest program (guest/xlatetext) run through the BIOS
// dispatch loop, the interpreter, the bus and the GPU with a translations
// folder loaded: its text routine, entered through a call vector, draws the
// English translation instead of the Japanese greeting, a string without a
// translation stays as it was, and uploaded lettering is replaced in VRAM
// before the game copies it onto the screen. The screen is written to a PNG
// and the checks read the picture back.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "../../guest/xlatetext/xlate_font.h"
#include "bus/bus.h"
#include "core/cpu_run.h"
#include "core/dispatch.h"
#include "core/bios_hooks.h"
#include "core/icache.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "mods/mod_translate.h"
#include "psx_runtime.h"
#include "support/guest_harness.h"
#include "support/png_read.h"
#include "support/temp_dir.h"
#include "util/png.h"

using namespace TarnwheelV4;

namespace {

constexpr int kScreenW = 320, kScreenH = 240;

std::string exe_path() { return std::string(TW_BINARY_DIR) + "/guest/xlatetext/xlatetext.exe"; }

// Replacement lettering: green on the left half, blue on the right.
uint16_t replacement(int x, int) { return x < XLATE_LETTER_W / 2 ? 0x03E0 : 0x7C00; }

std::string pixels_hex(uint16_t (*pixel)(int, int)) {
  std::string s;
  char b[8];
  for (int y = 0; y < XLATE_LETTER_H; ++y)
    for (int x = 0; x < XLATE_LETTER_W; ++x) {
      const uint16_t p = pixel(x, y);
      std::snprintf(b, sizeof b, "%02x%02x", p & 0xFF, p >> 8);
      s += b;
    }
  return s;
}

const unsigned char* glyph_rows(uint16_t code) {
  for (const XlateGlyph& g : kXlateFont)
    if (g.code == code) return g.rows;
  return kXlateBox;
}

// Vector calls stop the interpreter so the dispatch loop (and its function
// entry hook) sees them; the vector itself is left to the loop.
int no_kernel_hook(PsxCpuContext*, uint32_t) { return 0; }

TEST(TranslateGuest, TextRoutineDrawsTheTranslationOnScreen) {
  if (!std::ifstream(exe_path())) GTEST_SKIP() << "guest programs not built (TW_BUILD_GUEST off): " << exe_path();

  tw_test::TempDir dir("tw-xlate-guest-");
  dir.write("translations/game.toml",
            "[[entry]]\nsrc_hex = \"82b182f182c982bf82cd\"\nen = \"HELLO WORLD!\"\nfr = \"BONJOUR\"\n\n"
            "[[vram_patch]]\nx = " + std::to_string(XLATE_LETTER_X) + "\ny = 0\nw = " +
                std::to_string(XLATE_LETTER_W) + "\nh = " + std::to_string(XLATE_LETTER_H) + "\nsrc_hex = \"" +
                pixels_hex([](int x, int y) { return xlate_lettering(x, y); }) + "\"\nen_hex = \"" +
                pixels_hex(replacement) + "\"\n");

  ASSERT_TRUE(tw_test::power_on_bus());
  renderer_use_table(nullptr, RENDERER_SOFTWARE);
  psx_gpu_init();
  unsetenv("PSX_LANG");
  xlate_init(dir.path().string().c_str(), "en");
  ASSERT_TRUE(xlate_apply_enabled());

  tw_test::GuestRun g;
  uint32_t entry = 0;
  ASSERT_TRUE(g.load(exe_path(), &entry));
  g.install_tty_stub();
  psx_bus_attach_context(&g.ctx);
  psx_dispatch_init();
  psx_icache_init();
  psx_bios_entry_hook = no_kernel_hook;
  psx_bios_stop_refresh();
  psx_bios_dispatch(&g.ctx, entry);  // returns when the program jumps to 0
  psx_bios_entry_hook = nullptr;
  psx_bios_stop_refresh();
  psx_bus_set_sr_ptr(nullptr);
  TW_EXPECT_GUEST_PASSED(g.output());

  // The screen as a picture.
  const uint16_t* vram = psx_gpu_vram();
  std::vector<uint8_t> rgb(size_t(kScreenW) * kScreenH * 3);
  for (int y = 0; y < kScreenH; ++y)
    for (int x = 0; x < kScreenW; ++x) {
      const uint16_t p = vram[size_t(y) * 1024 + x];
      uint8_t* o = &rgb[(size_t(y) * kScreenW + x) * 3];
      o[0] = uint8_t((p & 31) << 3);
      o[1] = uint8_t(((p >> 5) & 31) << 3);
      o[2] = uint8_t(((p >> 10) & 31) << 3);
    }
  const std::string png = (dir.path() / "screen.png").string();  // never a shared name in the working folder
  std::FILE* f = std::fopen(png.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(png_write_rgb24(f, rgb.data(), kScreenW, kScreenH), 1);
  std::fclose(f);
  int w = 0, h = 0;
  std::vector<uint8_t> pic;
  ASSERT_TRUE(tw_test::read_png_rgb(png, &w, &h, &pic));
  ASSERT_EQ(w, kScreenW);
  ASSERT_EQ(h, kScreenH);
  auto white = [&](int x, int y) {
    const uint8_t* p = &pic[(size_t(y) * w + x) * 3];
    return p[0] > 200 && p[1] > 200 && p[2] > 200;
  };
  auto rgb_at = [&](int x, int y) {
    const uint8_t* p = &pic[(size_t(y) * w + x) * 3];
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
  };
  // The glyph pixel (row, column) of character cell i on a line, tested at
  // its centre.
  auto cell_matches = [&](int i, int line_y, const unsigned char* rows) {
    for (int r = 0; r < 7; ++r)
      for (int c = 0; c < 5; ++c) {
        const int x = XLATE_TEXT_X + i * XLATE_ADVANCE + c * XLATE_SCALE + 1;
        const int y = line_y + r * XLATE_SCALE + 1;
        if (white(x, y) != ((rows[r] & (0x10 >> c)) != 0)) return false;
      }
    return true;
  };

  const std::string text = "HELLO WORLD!";
  for (size_t i = 0; i < text.size(); ++i)
    EXPECT_TRUE(cell_matches(int(i), XLATE_TEXT_Y, glyph_rows(xlate_ascii_to_sjis(uint8_t(text[i])))))
        << "character " << i << " '" << text[i] << "'";
  // Nothing drawn beyond the translation on its line.
  EXPECT_FALSE(white(XLATE_TEXT_X + int(text.size()) * XLATE_ADVANCE + 1, XLATE_TEXT_Y + 1));
  // The farewell has no translation: five boxes, the game's own glyphs.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(cell_matches(i, XLATE_LINE2_Y, kXlateBox)) << "farewell " << i;
  // The lettering copied onto the screen is the replacement.
  EXPECT_EQ(rgb_at(XLATE_SHOW_X + 2, XLATE_SHOW_Y + 2), 0x00F800u);
  EXPECT_EQ(rgb_at(XLATE_SHOW_X + XLATE_LETTER_W - 2, XLATE_SHOW_Y + XLATE_LETTER_H - 2), 0x0000F8u);

  // The report agrees: one text hit, one VRAM application.
  std::vector<char> buf(1 << 16);
  const int n = xlate_debug_command("stats", buf.data(), int(buf.size()));
  const std::string stats(buf.data(), size_t(n));
  EXPECT_NE(stats.find("\"hits\":1,"), std::string::npos) << stats;
  EXPECT_NE(stats.find("\"vram_applied\":1,"), std::string::npos) << stats;
}

}  // namespace
