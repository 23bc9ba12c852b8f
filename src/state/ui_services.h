// Save-state slots, rewind overlay and netplay session services that the
// host UI (hotkeys, save-state menu) calls. This build has no save-state
// writer, rewind buffer or netplay transport: slots are read from the
// save-state folder when one is set (a ".pst" file per slot and its
// ".thumb" picture), a slot action only reports, the rewind overlay never
// opens and there is never a session to end.
#pragma once
#include <cstdint>
#include <ctime>

constexpr int kSaveStateSlots = 12;
constexpr uint32_t kThumbMagic = 0x48545350;  // "PSTH"
constexpr int kThumbWidth = 128;
constexpr int kThumbHeight = 96;

// The folder that holds the slot files (null or "" : none set up).
void savestate_set_directory(const char* folder);
// "<folder>/slot<N><disc token>.pst" (and ".thumb") for slot 0..11 into out;
// false when no folder is set or the slot is out of range.
bool savestate_slot_path(int slot, const char* extension, char* out, unsigned size);

extern "C" {
// 1 with the slot's 128 x 96 ARGB thumbnail in dst when its ".thumb" file
// holds the 12-byte header {"PSTH", 128, 96} and the whole picture; 0 for a
// slot out of range, no folder, another size, a missing, short or foreign file.
int savestate_thumb_read(int slot, uint32_t* dst, int width, int height);
// 1 with the ".pst" file's modification time in *out (may be null) when the
// file exists and is not empty; else 0 and *out = 0.
int savestate_slot_mtime(int slot, std::time_t* out);
// Saves (1) or loads (0) the save-state menu's selected slot; refuses with a
// toast. Nothing saves or loads in this build: an empty slot toasts
// "Slot %d is empty", anything else "Save states are unavailable in this
// game mode".
void savestate_hotkey_slot_action(int save);
// The menu's selected slot for the slot action (set by the menu).
void savestate_hotkey_set_slot(int slot);

// Rewind overlay (never open here).
void rewind_open_overlay(void);
int rewind_overlay_open(void);
int rewind_title_blocked(void);
void rewind_overlay_input(int left, int right, int confirm, int cancel);
// Sets (text) or clears (null) the on-screen status line; nothing is drawn.
void rewind_osd_status_text(const char* text);

// Ends the netplay session with a reason and exits; never called without a
// session, which this build never has.
[[noreturn]] void netplay_end_session(const char* reason);
// Re-presents the last frame while a modal host loop pauses the guest.
void netplay_present_stall(void);
}

// Test hook: receives every toast (text, milliseconds); null removes it.
using OsdToastObserver = void (*)(const char* text, uint32_t ms);
void rewind_osd_set_toast_observer(OsdToastObserver observer);
