// The player's twelve save-state slots per game, BIOS and disc: slot file
// names and folders, the one-time move of older states into the per-BIOS
// folders, 128 x 96 thumbnails, save and load requests with their refusals,
// and the executor that carries them out at a safe point of guest execution
// (the interrupt service calls it). The functions take slot indexes 0..11;
// the player, the slot files and PSX_LOAD_SLOT number them 1..12.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "psx_runtime.h"

constexpr int kSavestateSlots = 12;
constexpr uint32_t kSavestateThumbMagic = 0x48545350u;  // "PSTH"
constexpr int kSavestateThumbW = 128, kSavestateThumbH = 96;
constexpr const char* kMigrationMarker = ".pst_bios_isolated";
constexpr const char* kSlotNumberMarker = ".pst_slots_from_1";

// What the slots need of the front end above them (save-state menu, mouse,
// input guard, frame loop), installed by the application; any member may be
// null (nothing happens then).
struct SavestateFrontEnd {
  int (*menu_is_open)(void);
  int (*menu_set_open)(int open, int slot);
  void (*menu_invalidate)(void);
  void (*mouse_release)(void);
  // Withholds inputs for at least min_ms and up to max_ms while any key or
  // button stays held.
  void (*input_release_guard)(uint32_t min_ms, uint32_t max_ms);
  // The frame loop's presentation and pacing reset after a slot load, and
  // its post-load present state after a self-check restore.
  void (*post_load)(void);
  void (*post_restage)(void);
};

extern "C" {
void savestate_set_front_end(const SavestateFrontEnd* fe);
// The save-state menu's current slot, the slot of the hotkey action (set by
// the menu; clamped to 0..11).
void savestate_hotkey_set_slot(int32_t slot);
int32_t savestate_hotkey_slot(void);
// Save (1) or load (0) of the selected slot from a hotkey, with the
// on-screen refusals; 1 when the request was accepted.
int32_t savestate_hotkey_slot_action(int32_t save);
// Configures the slots: the state root (folders are created below it), the
// BIOS identity and game entry that stamp the states, the BIOS folder name
// ("openbios" or "scph1001") and the built-in BIOS identity. Moves legacy
// states into the per-BIOS folders once (a marker file records it).
void savestate_configure(const char* root, uint32_t bios_id, uint32_t entry_pc, const char* bios_folder,
                         uint32_t builtin_bios_id);
// The launch's name for savestate_configure.
void savestate_bios_isolate(const char* folder, uint32_t bios_word_sum, uint32_t entry, const char* bios_kind,
                            uint32_t builtin_bios_id);
// Keeps the slots of a multi-disc game apart: index > 0 sets the slot-name
// token to "_disc<index>", 0 or less clears it.
void savestate_set_disc_index(int index);
// Keeps apart the slots of games that share an entry point (a disc without a
// game.toml): non-zero adds "_<crc, 8 hex digits>" to the slot names, 0
// removes it.
void savestate_set_game_token(uint32_t crc);
// Blocks save states for the current game mode; blocking abandons pending work.
int32_t savestate_set_mode_blocked(int32_t blocked);
int32_t savestate_mode_blocked(void);
// The player's requests (refused during netplay); then the queue operations.
int32_t savestate_request_save(int32_t slot);
bool savestate_request_load(int32_t slot);
int32_t savestate_queue_save(uint32_t slot);
int32_t savestate_queue_load(uint32_t slot);
// A state held in memory (1 byte to 64 MiB), copied and loaded at the next
// safe point as a load request.
int32_t savestate_load_blob(const void* data, size_t size);
// Carries out the pending save, then the pending load (at a safe point). A
// successful load restarts the guest and does not return.
void savestate_execute_pending(PsxCpuContext* ctx, uint32_t resume_hint);
// Hands the execution core this layer's safe-point services (netplay,
// rollback, pending saves and loads, the boot state); called whenever one of
// them arms.
void savestate_attach_core(void);
int32_t savestate_slot_exists(uint32_t slot);
int32_t savestate_slot_mtime(uint32_t slot, time_t* out);
// The slot's ".pst" path; 0 when unconfigured or the slot is out of range.
int32_t savestate_slot_path(uint32_t slot, char* buf, size_t len);
// Reads the slot file (at most 16 MiB) and checks its header against this
// build and game; 0 with the reasons ("not_configured", "missing", or the
// header's) otherwise.
int32_t savestate_slot_check(uint32_t slot, char* reasons, size_t len);
// Publishes a ready-made state as the slot's file (atomically). 1 on success.
int32_t savestate_write_slot_bytes(uint32_t slot, const void* data, size_t len);
// Thumbnails: written from the current display; read back as 0xFFRRGGBB.
int32_t savestate_thumb_write(uint32_t slot);
int32_t savestate_thumb_read(uint32_t slot, uint32_t* pixels, int w, int h);
void savestate_status_json(char* buf, size_t len);
int32_t savestate_request_pending(void);
// 1 when pc can be resumed at: neither 0 nor the exception sentinel 0x80000048.
int32_t savestate_resume_pc_ok(uint32_t pc);
void savestate_osd_result(int32_t is_load, uint32_t slot, int32_t ok);
void savestate_notify_refused(int32_t is_load, int32_t slot, const char* text);
void savestate_post_load_begin(void);
// Post-load probe (PSX_POST_LOAD_PROBE=1): armed by a slot load, then one
// tick per VBlank (the host frame) for 300 VBlanks.
void savestate_post_load_probe_arm(void);
void savestate_post_load_probe_tick(int turbo, int reached);
int32_t savestate_post_load_probe_active(void);
void savestate_post_load_restage(void);
// The folders in use: the state root and the state folder (root/BIOS folder).
const char* savestate_root_dir(void);
const char* savestate_state_dir(void);
// One-shot result readers (each clears its flag).
int32_t savestate_take_save_failed(void);
int32_t savestate_take_load_failed(void);
int32_t savestate_take_loaded(void);
uint32_t savestate_last_saved_pc(void);
// Forgets the configuration and every request (tests and a new game).
void savestate_slots_reset(void);
}
