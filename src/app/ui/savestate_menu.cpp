/*
 * Holds the menu's open flag, selected slot and cached image in one object, and paints the image
 * in software only when a caller asks for it and the cache is stale. State changes clear
 * image_valid; savestate_menu_render then runs redraw, which reads the thumbnails, draws three
 * cards and the footer and sets the flag again. The cached pixels stay as they are until then, so
 * a change to a slot's files must be followed by savestate_menu_invalidate.
 */
#include "app/ui/savestate_menu.h"

#include <cstdio>
#include <ctime>
#include <vector>

#include "app/frame/host_frame.h"
#include "app/frame/host_overlays.h"
#include "app/frame/reports.h"
#include "app/frame/runtime_settings.h"
#include "app/input/host_keymap.h"
#include "app/input/hotkeys.h"
#include "app/launch/shutdown.h"
#include "app/launch/window.h"
#include "gl/display_services.h"
#include "app/ui/ui_draw.h"
#include "state/netplay_interfaces.h"
#include "state/savestate_slots.h"

namespace {

constexpr uint32_t kBackground = 0xFF0F1118;
constexpr uint32_t kBand = 0xFF171B25;
constexpr uint32_t kTitle = 0xFFFFD24D;
constexpr uint32_t kHint = 0xFFB8BDC8;
constexpr uint32_t kPage = 0xFF7F8796;
constexpr uint32_t kCardSelected = 0xFF2B2830;
constexpr uint32_t kCardOther = 0xFF191D27;
constexpr uint32_t kOutlineOther = 0xFF303746;
constexpr uint32_t kLabel = 0xFFE2E5EB;
constexpr uint32_t kTimeSelected = 0xFFFFFFFF;
constexpr uint32_t kTimeOther = 0xFFB2B8C2;
constexpr uint32_t kEmptyFill = 0xFF242A35;
constexpr uint32_t kEmptyOutline = 0xFF3A4352;
constexpr uint32_t kEmptyText = 0xFF707887;

// A 4:3 area that leaves 3 lines free above and below inside the 108-line card.
constexpr int kThumbAreaW = 136, kThumbAreaH = 102;

struct Menu {
  int open = 0;
  int selected = 0;
  bool image_valid = false;
  // Sized at the first drawing: a run that never opens the menu neither
  // allocates nor clears them.
  std::vector<uint32_t> image;
  // One flat buffer for all slots; slot s starts at s * kSavestateThumbW * kSavestateThumbH, and
  // thumb_present tells whether its pixels may be shown.
  std::vector<uint32_t> thumbs;
  int thumb_present[kSavestateSlots] = {};
} g_menu;

// Footer icons, 16 x 16 with (x, y) the top left corner.
void icon_dpad(const UiImage& img, int x, int y) {
  constexpr uint32_t c = 0xFFD7DCE6;
  ui_fill_rect(img, x + 5, y, 6, 16, c);
  ui_fill_rect(img, x, y + 5, 16, 6, c);
}

void icon_cross(const UiImage& img, int x, int y) {
  constexpr uint32_t c = 0xFF5FA8FF;
  for (int i = 0; i < 15; ++i) {
    // The last 2 x 2 dot covers offsets 14 and 15, so both diagonals stay inside the 16-pixel
    // icon.
    ui_fill_rect(img, x + i, y + i, 2, 2, c);
    ui_fill_rect(img, x + 14 - i, y + i, 2, 2, c);
  }
}

void icon_square(const UiImage& img, int x, int y) {
  constexpr uint32_t c = 0xFFFF7EB6;
  ui_outline_rect(img, x + 1, y + 1, 14, 14, c);
  ui_outline_rect(img, x + 2, y + 2, 12, 12, c);
}

void icon_circle(const UiImage& img, int x, int y) {
  constexpr uint32_t c = 0xFFFF6B6B;
  for (int r = 0; r < 16; ++r)
    for (int col = 0; col < 16; ++col) {
      // Measuring from 7.5, midway between pixels 7 and 8, keeps the ring symmetric.
      const double dx = col - 7.5, dy = r - 7.5, d2 = dx * dx + dy * dy;
      if (d2 <= 7.5 * 7.5 && d2 >= 5.0 * 5.0) ui_fill_rect(img, x + col, y + r, 1, 1, c);
    }
}

void draw_card(const UiImage& img, int slot, int k) {
  const bool sel = slot == g_menu.selected;
  // Cards are 108 lines high at a pitch of 114: the tops lie at 58, 172 and 286, and the last card
  // ends at 394, above the footer band at 410.
  const int y0 = 114 * k;
  ui_fill_rect(img, 28, 58 + y0, 584, 108, sel ? kCardSelected : kCardOther);
  ui_outline_rect(img, 28, 58 + y0, 584, 108, sel ? kTitle : kOutlineOther);
  char text[64];
  std::snprintf(text, sizeof text, "SLOT %02d", slot + 1);
  ui_draw_text(img, 46, 76 + y0, text, sel ? kTitle : kLabel, 1);

  const int tx = 146, ty = 61 + y0;
  if (g_menu.thumb_present[slot]) {
    const uint32_t* thumb = &g_menu.thumbs[static_cast<size_t>(slot) * kSavestateThumbW * kSavestateThumbH];
    for (int r = 0; r < kThumbAreaH; ++r)
      for (int c = 0; c < kThumbAreaW; ++c) {
        // Nearest-neighbour scaling; c and r stay below the area's size, so the integer division
        // never reaches past the last source column or row. The alpha byte is forced below, which
        // makes the pixel opaque whatever the thumbnail holds there.
        const int sx = kSavestateThumbW * c / kThumbAreaW, sy = kSavestateThumbH * r / kThumbAreaH;
        ui_fill_rect(img, tx + c, ty + r, 1, 1, thumb[sy * kSavestateThumbW + sx] | 0xFF000000u);
      }
  } else {
    ui_fill_rect(img, tx, ty, kThumbAreaW, kThumbAreaH, kEmptyFill);
    ui_outline_rect(img, tx, ty, kThumbAreaW, kThumbAreaH, kEmptyOutline);
    ui_draw_text(img, 197, 104 + y0, "NEW", kEmptyText, 1);
  }

  std::time_t t = 0;
  // The time is looked up apart from the thumbnail, so a slot can show a date beside an empty
  // picture.
  if (savestate_slot_mtime(slot, &t)) {
    std::tm tm{};
    localtime_r(&t, &tm);
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
  } else {
    std::snprintf(text, sizeof text, "NEW SLOT");
  }
  ui_draw_text(img, 306, 100 + y0, text, sel ? kTimeSelected : kTimeOther, 1);
  if (sel) ui_draw_text(img, 524, 140 + y0, "SELECT", kTitle, 1);
}

void redraw() {
  // The sizes are constant, so only the first drawing allocates. Both calls must come before the
  // pointers into the vectors are taken.
  g_menu.image.resize(static_cast<size_t>(kSaveMenuWidth) * kSaveMenuHeight);
  g_menu.thumbs.resize(static_cast<size_t>(kSavestateSlots) * kSavestateThumbW * kSavestateThumbH);
  const UiImage img{g_menu.image.data(), kSaveMenuWidth, kSaveMenuHeight};
  ui_fill_rect(img, 0, 0, kSaveMenuWidth, kSaveMenuHeight, kBackground);
  ui_fill_rect(img, 0, 0, kSaveMenuWidth, 46, kBand);
  ui_draw_text(img, 24, 14, "SAVE STATES", kTitle, 2);

  char key[33];
  host_keymap_binding_text(kHostKeySaveStateMenu, key, sizeof key);
  char text[64];
  std::snprintf(text, sizeof text, "%s MENU", key[0] ? key : "F7");
  ui_draw_text(img, 432, 18, text, kHint, 1);

  for (int s = 0; s < kSavestateSlots; ++s)
    g_menu.thumb_present[s] = savestate_thumb_read(
        s, &g_menu.thumbs[static_cast<size_t>(s) * kSavestateThumbW * kSavestateThumbH], kSavestateThumbW, kSavestateThumbH);

  // Puts the selected card in the middle where it can. Slot 5 gives first = 4 and the page text
  // 05-07; slots 0 and 11 are held to 1 and 10, giving 01-03 and 10-12, so no card falls outside
  // the slots.
  const int clamped = g_menu.selected < 1 ? 1 : g_menu.selected > 10 ? 10 : g_menu.selected;
  const int first = clamped - 1;
  std::snprintf(text, sizeof text, "%02d-%02d / %02d", first + 1, first + 3, kSavestateSlots);
  ui_draw_text(img, 24, 42, text, kPage, 1);
  for (int k = 0; k < 3; ++k) draw_card(img, first + k, k);

  ui_fill_rect(img, 0, 410, kSaveMenuWidth, 70, kBand);
  // The icons are 16 high, so this centres them on the line kLabelY + 4.
  constexpr int kLabelY = 428, kIconY = kLabelY + 4 - 8;
  icon_dpad(img, 32, kIconY);
  ui_draw_text(img, 56, kLabelY, "SLOT", kLabel, 1);
  icon_cross(img, 132, kIconY);
  ui_draw_text(img, 156, kLabelY, "LOAD", kLabel, 1);
  icon_square(img, 230, kIconY);
  ui_draw_text(img, 254, kLabelY, "SAVE", kLabel, 1);
  icon_circle(img, 328, kIconY);
  ui_draw_text(img, 352, kLabelY, "BACK", kLabel, 1);
  ui_draw_text(img, 32, 454, "KEYS: ARROWS SLOT  ENTER/L LOAD  SHIFT+ENTER/S SAVE  ESC BACK", kHint, 1);
  g_menu.image_valid = true;
}

}  // namespace

int savestate_menu_set_open(int open, int slot) {
  const int s = slot <= 0 ? 0 : slot > 11 ? 11 : slot;
  const int o = open ? 1 : 0;
  // Must run before the new values are stored. Reopening on the same slot also counts as a change,
  // so the slot files are read again then.
  if (o != g_menu.open || s != g_menu.selected) g_menu.image_valid = false;
  g_menu.open = o;
  g_menu.selected = s;
  savestate_hotkey_set_slot(s);
  return s;
}

void savestate_menu_invalidate(void) { g_menu.image_valid = false; }
int savestate_menu_is_open(void) { return g_menu.open; }
int savestate_menu_selected(void) { return g_menu.selected; }

bool savestate_menu_render(const uint32_t** pixels, int* width, int* height) {
  if (!g_menu.open) {
    if (pixels) *pixels = nullptr;
    if (width) *width = 0;
    if (height) *height = 0;
    return false;
  }
  // Drawing comes before the pointer is handed out, because the first redraw gives the image its
  // storage.
  if (!g_menu.image_valid) redraw();
  if (pixels) *pixels = g_menu.image.data();
  if (width) *width = kSaveMenuWidth;
  if (height) *height = kSaveMenuHeight;
  return true;
}

void savestate_menu_reset(void) {
  g_menu.open = 0;
  g_menu.selected = 0;
  // The buffers keep their memory; a cleared flag is enough to have them repainted at the next
  // opening.
  g_menu.image_valid = false;
  savestate_hotkey_set_slot(0);
}
