/*
 * Builds slot file paths from one folder setting and answers the thumbnail and file time queries
 * through them, so without a folder every slot looks empty. The hotkey action uses the time query
 * to tell an empty slot from a filled one and answers with a toast.
 */
#include "state/ui_services.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "state/pad_session_services.h"

namespace {

std::string g_folder;
int g_selected = 0;

}  // namespace

void savestate_set_directory(const char* folder) { g_folder = folder ? folder : ""; }

bool savestate_slot_path(int slot, const char* extension, char* out, unsigned size) {
  if (g_folder.empty() || slot < 0 || slot >= kSaveStateSlots || !out || size == 0) return false;
  // File names count from 1: slot 0 with "pst" is slot1.pst.
  const int n = std::snprintf(out, size, "%s/slot%d.%s", g_folder.c_str(), slot + 1, extension);
  // snprintf returns the full length wanted, so n >= size means the path was cut short.
  return n > 0 && static_cast<unsigned>(n) < size;
}

extern "C" {

int savestate_thumb_read(int slot, uint32_t* dst, int width, int height) {
  char path[4096];
  if (!dst || width != kThumbWidth || height != kThumbHeight || !savestate_slot_path(slot, "thumb", path, sizeof path))
    return 0;
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return 0;
  uint32_t header[3] = {};
  bool ok = std::fread(header, sizeof header, 1, f) == 1 && header[0] == kThumbMagic &&
            header[1] == static_cast<uint32_t>(kThumbWidth) && header[2] == static_cast<uint32_t>(kThumbHeight);
  // Reads 128 * 96 = 12288 pixels straight into dst, so a short file returns 0 but may have
  // overwritten part of it.
  ok = ok && std::fread(dst, sizeof(uint32_t), kThumbWidth * kThumbHeight, f) ==
                 static_cast<size_t>(kThumbWidth * kThumbHeight);
  std::fclose(f);
  return ok ? 1 : 0;
}

int savestate_slot_mtime(int slot, std::time_t* out) {
  if (out) *out = 0;
  char path[4096];
  if (!savestate_slot_path(slot, "pst", path, sizeof path)) return 0;
  struct stat st {};
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return 0;
  if (out) *out = st.st_mtime;
  return 1;
}

// Clamps to the slot range: -3 becomes 0 and 15 becomes 11.
void savestate_hotkey_set_slot(int slot) { g_selected = slot < 0 ? 0 : slot > 11 ? 11 : slot; }

void savestate_hotkey_slot_action(int save) {
  // Only a load needs a filled slot; a save goes straight to the refusal.
  if (!save && !savestate_slot_mtime(g_selected, nullptr)) {
    char text[32];
    std::snprintf(text, sizeof text, "Slot %d is empty", g_selected + 1);
    rewind_osd_toast(text, 1500);
    return;
  }
  rewind_osd_toast("Save states are unavailable in this game mode", 1500);
}

void rewind_open_overlay(void) {}
int rewind_overlay_open(void) { return 0; }
int rewind_title_blocked(void) { return 0; }
void rewind_overlay_input(int, int, int, int) {}
void rewind_osd_status_text(const char*) {}

void netplay_end_session(const char* reason) {
  if (reason && *reason) std::fprintf(stderr, "tarnwheel: %s\n", reason);
  std::exit(0);
}

void netplay_present_stall(void) {}
}
