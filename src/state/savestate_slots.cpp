/*
 * Queues save-state requests for numbered slots and carries them out later, when the running CPU
 * can be stopped and resumed at a known pc. Requests from the hotkeys, netplay or a memory blob
 * pass the admission checks, set a pending slot number in the shared state g and ask the interrupt
 * code for a safe point. savestate_execute_pending then runs the save first and the load after it,
 * and reports through flags, a generation counter and on-screen messages. savestate_configure has
 * to come first, since it fixes the folder and ids that the slot paths, writes and loads use; it
 * also renames files left by older naming schemes.
 */
#include "state/savestate_slots.h"

#include "core/irq.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "cdrom/cdrom_warm.h"
#include "core/cpu_run.h"
#include "core/exc.h"
#include "core/irq.h"
#include "gpu/display.h"
#include "gpu/display_info.h"
#include "gte/widescreen.h"
#include "hd/hd_textures.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "platform/atomic_file.h"
#include "spu/audio_output.h"
#include "state/netplay_interfaces.h"
#include "state/savestate.h"
#include "state/title_profile.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kPathMax = 600;
constexpr double kDeferLimitMs = 2000.0;

// All module state except the front-end callbacks. Slot numbers in here count from 0, with -1 for
// "none"; file names and messages add 1. There is room for one waiting save and one waiting load,
// so a newer request of the same kind replaces the older one.
struct Slots {
  bool configured = false;
  uint32_t bios_id = 0, entry = 0, builtin_id = 0;
  char root[512] = "";
  char dir[512] = "";
  char bios_folder[32] = "";
  char disc_token[16] = "";
  char game_token[16] = "";
  int mode_blocked = 0;
  int pending_save = -1, pending_load = -1;
  // The slot whose save is being put off and when that began. While deferred_slot equals the
  // waiting slot the clock keeps running; any other value makes execute_save start it afresh.
  int deferred_slot = -1;
  double defer_began = 0;
  // State bytes for a load from memory. have_blob decides whether execute_load reads these or the
  // slot's file.
  std::vector<uint8_t> blob;
  bool have_blob = false;
  // Zero from the moment a save is queued until it succeeds, and again after a failure.
  uint32_t last_saved_pc = 0;
  int save_failed = 0, load_failed = 0, loaded = 0;
  // Goes up by one for each save or load that finish() closes, so a poller can tell a new result
  // from the previous one. Refused requests and requests dropped by a mode block leave it alone.
  uint32_t generation = 0;
  // last_op_load and last_slot are set when a request is queued, last_ok when one finishes.
  int pending = 0, last_ok = 0, last_op_load = 0, last_slot = -1;
  int selected = 0;
} g;
// Optional callbacks, all null until savestate_set_front_end supplies them, so each use tests its
// pointer first. savestate_slots_reset leaves them installed.
SavestateFrontEnd g_fe{};

void release_input() {
  if (g_fe.mouse_release) g_fe.mouse_release();
  if (g_fe.input_release_guard) g_fe.input_release_guard(90, 700);
}

bool slot_ok(uint32_t slot) { return slot < static_cast<uint32_t>(kSavestateSlots); }

// "<dir>/state_<entry><game><disc>_slotNN<ext>", NN the player's number of
// the slot (01..12).
bool slot_file(uint32_t slot, const char* ext, char* buf, size_t len) {
  if (!g.configured || !slot_ok(slot)) return false;
  // The tokens are read on every call, so a changed disc or game takes effect with the next path.
  // With dir "saves", entry 0x80010000, no game token and disc 2, slot 0 gives
  // "saves/state_80010000_disc2_slot01.pst". An empty dir gives a name relative to the working
  // directory.
  const int n = std::snprintf(buf, len, "%s%sstate_%08X%s%s_slot%02u%s", g.dir, g.dir[0] ? "/" : "", g.entry,
                              g.game_token, g.disc_token, slot + 1, ext);
  // snprintf returns the length it wanted to write, so a result of len or more means the path was
  // cut. Such a path is refused, because it could name some other file.
  return n > 0 && static_cast<size_t>(n) < len;
}

void make_dirs(const char* path) {
  if (!path || !*path) return;
  std::string p(path);
  for (char& c : p)
    if (c == '\\') c = '/';
  // The error is dropped here; a folder that could not be made shows up when a file in it is
  // written.
  std::error_code ec;
  fs::create_directories(fs::path(p), ec);
}

// Stops at one character so that the root "/" survives: "saves//" becomes "saves", "//" becomes
// "/".
void cut_trailing_separators(char* s) {
  size_t n = std::strlen(s);
  while (n > 1 && (s[n - 1] == '/' || s[n - 1] == '\\')) s[--n] = '\0';
}

// "state_" + 1..8 hex digits + "_slot" + 2 digits + ".pst"
bool legacy_name(const char* name) {
  // The match is exact from end to end, so names with a game or disc token fail: after the hex
  // digits "_slot" has to follow at once. "state_80010000_slot01.pst" passes,
  // "state_80010000_disc1_slot01.pst" does not. The digit tests run left to right and stop at the
  // terminator of a short name.
  if (std::strncmp(name, "state_", 6) != 0) return false;
  const char* p = name + 6;
  int hex = 0;
  while (std::isxdigit(static_cast<unsigned char>(p[hex]))) ++hex;
  if (hex < 1 || hex > 8) return false;
  p += hex;
  if (std::strncmp(p, "_slot", 5) != 0) return false;
  p += 5;
  return std::isdigit(static_cast<unsigned char>(p[0])) && std::isdigit(static_cast<unsigned char>(p[1])) &&
         std::strcmp(p + 2, ".pst") == 0;
}

// Moves token-less states lying directly in the root into a folder per BIOS, chosen from the BIOS
// id in each file's header. The marker file is written even when files were skipped, so a root is
// processed once; if writing the marker fails, the next configure tries again.
void migrate_once() {
  char marker[kPathMax];
  std::snprintf(marker, sizeof marker, "%s/%s", g.root, kMigrationMarker);
  struct stat st;
  if (::stat(marker, &st) == 0) return;
  make_dirs(g.root);
  int moved = 0, skipped = 0;
  if (DIR* d = ::opendir(g.root)) {
    while (const dirent* e = ::readdir(d)) {
      if (!legacy_name(e->d_name)) continue;
      char from[kPathMax];
      std::snprintf(from, sizeof from, "%s/%s", g.root, e->d_name);
      if (::stat(from, &st) != 0 || !S_ISREG(st.st_mode)) continue;
      uint8_t head[12] = {};
      bool open_bios = false;
      if (std::FILE* f = std::fopen(from, "rb")) {
        uint32_t w[3] = {};
        // Twelve bytes cover the magic, the version and the BIOS id. A file that is shorter, has a
        // foreign magic or version, or carries another id goes to "scph1001"; a builtin id of 0
        // matches nothing.
        if (std::fread(head, 1, sizeof head, f) == sizeof head) {
          std::memcpy(w, head, sizeof w);
          open_bios = w[0] == kSavestateMagic && w[1] >= kSavestateVersionMin && w[1] <= kSavestateVersion &&
                      g.builtin_id != 0 && w[2] == g.builtin_id;
        }
        std::fclose(f);
      }
      char target_dir[kPathMax], to[kPathMax];
      std::snprintf(target_dir, sizeof target_dir, "%s/%s", g.root, open_bios ? "openbios" : "scph1001");
      make_dirs(target_dir);
      std::snprintf(to, sizeof to, "%s/%s", target_dir, e->d_name);
      // rename may replace an existing target, so a name already present in the BIOS folder is
      // tested first. The file then stays in the root and counts as skipped.
      if (::stat(to, &st) == 0 || std::rename(from, to) != 0)
        ++skipped;
      else
        ++moved;
    }
    ::closedir(d);
  }
  char text[128];
  const int n = std::snprintf(text, sizeof text, "tarnwheel-pst-bios-isolated-v1\nmoved=%d\nskipped=%d\n", moved,
                              skipped);
  atomic_write_file(marker, text, static_cast<size_t>(n));
  if (moved > 0 || skipped > 0)
    std::printf("tarnwheel: savestate BIOS isolate — migrated %d legacy .pst (skipped %d) under %s\n", moved, skipped,
                g.root);
}

// The slot number of a slot file of an older build, which counted from 00
// ("state_..._slotNN" + ".pst", ".thumb" or ".hdres"); -1 for other names.
int zero_based_slot(const char* name) {
  // The extension has to follow the two digits directly, which means an accepted name contains
  // "_slot" once. renumber_slots_once relies on this when it looks for the same spot from the end
  // of the name.
  if (std::strncmp(name, "state_", 6) != 0) return -1;
  const char* at = std::strstr(name, "_slot");
  if (!at) return -1;
  at += 5;
  if (!std::isdigit(static_cast<unsigned char>(at[0])) || !std::isdigit(static_cast<unsigned char>(at[1]))) return -1;
  const int slot = (at[0] - '0') * 10 + (at[1] - '0');
  const char* ext = at + 2;
  // Numbers at or above kSavestateSlots cannot come from the zero-based scheme and are left as
  // they are.
  if (slot >= kSavestateSlots || (std::strcmp(ext, ".pst") != 0 && std::strcmp(ext, ".thumb") != 0 &&
                                  std::strcmp(ext, ".hdres") != 0))
    return -1;
  return slot;
}

// Slot files count from 01 like the menu; files an older build wrote
// (slot00..slot11) are renamed one up, once per state folder (a marker file
// records it), highest first so that no name is taken twice.
void renumber_slots_once() {
  if (!g.dir[0]) return;
  char marker[kPathMax];
  std::snprintf(marker, sizeof marker, "%s/%s", g.dir, kSlotNumberMarker);
  struct stat st;
  // Without the marker a second run would take the already shifted files for old ones and move
  // them up again.
  if (::stat(marker, &st) == 0) return;
  // Names are collected before any rename, so the directory does not change while it is being
  // read.
  std::vector<std::pair<int, std::string>> files;
  if (DIR* d = ::opendir(g.dir)) {
    while (const dirent* e = ::readdir(d)) {
      const int slot = zero_based_slot(e->d_name);
      if (slot >= 0) files.emplace_back(slot, e->d_name);
    }
    ::closedir(d);
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  int moved = 0, skipped = 0;
  // With slot03 and slot04 present, 04 moves to 05 first and then 03 finds 04 free. A target that
  // is still taken, for instance by an existing slot12 file, makes the move a skip instead of an
  // overwrite.
  for (const auto& [slot, name] : files) {
    const size_t at = name.rfind("_slot") + 5;
    char to_name[kPathMax], from[kPathMax], to[kPathMax];
    // Keeps everything up to "_slot", puts in the new number and appends what follows the two old
    // digits, so a slot's .pst, .thumb and .hdres files move alike.
    std::snprintf(to_name, sizeof to_name, "%s%02d%s", name.substr(0, at).c_str(), slot + 1, name.c_str() + at + 2);
    std::snprintf(from, sizeof from, "%s/%s", g.dir, name.c_str());
    std::snprintf(to, sizeof to, "%s/%s", g.dir, to_name);
    if (::stat(from, &st) != 0 || !S_ISREG(st.st_mode) || ::stat(to, &st) == 0 || std::rename(from, to) != 0)
      ++skipped;
    else
      ++moved;
  }
  char text[128];
  const int n =
      std::snprintf(text, sizeof text, "tarnwheel-pst-slots-from-1-v1\nmoved=%d\nskipped=%d\n", moved, skipped);
  atomic_write_file(marker, text, static_cast<size_t>(n));
  if (moved > 0 || skipped > 0)
    std::printf("tarnwheel: save-state slot files renumbered from 01 (%d moved, %d skipped) in %s\n", moved, skipped,
                g.dir);
}

// Needs the disc token to be set before savestate_configure, its one caller; with no token the old
// names are still the ones slot_file builds and there is nothing to report.
void per_disc_notice() {
  if (!g.disc_token[0] || !g.dir[0]) return;
  int count = 0;
  if (DIR* d = ::opendir(g.dir)) {
    while (const dirent* e = ::readdir(d))
      if (legacy_name(e->d_name)) ++count;
    ::closedir(d);
  }
  if (count > 0)
    std::printf(
        "tarnwheel: %d savestate(s) in %s predate per-disc naming and are not listed; nothing in them says which disc "
        "they were taken on, so rename with the disc token to use one.\n",
        count, g.dir);
}

// A waiting save or load is taken at the very next safe point.
void want_safe_point() { psx_irq_want_safe_point(g.pending_save >= 0 || g.pending_load >= 0 ? 1 : 0); }

// Callers clear their own pending slot before this. The safe-point wish and g.pending are then
// recomputed, and both stay on when the other kind of request is still waiting.
void finish(bool ok) {
  want_safe_point();
  g.pending = (g.pending_save >= 0 || g.pending_load >= 0) ? 1 : 0;
  g.last_ok = ok ? 1 : 0;
  ++g.generation;
}

// The result is 0 in every case, so a check can return it directly as "not queued".
int refuse(int is_load, int slot, const char* text) {
  std::fprintf(stderr, "savestate: %s\n", text);
  savestate_notify_refused(is_load, slot, text);
  return 0;
}

// Refusals common to both kinds; 1 when the request may be queued.
int admissible(int is_load, uint32_t slot) {
  if (g.mode_blocked) return refuse(is_load, static_cast<int>(slot), "Save states are unavailable in this game mode");
  if (!netplay_title_profile_allows_savestates())
    return refuse(is_load, static_cast<int>(slot), "Save states are unavailable in this netplay mode");
  if (!g.configured) {
    std::fprintf(stderr, "savestate: not configured\n");
    savestate_notify_refused(is_load, static_cast<int>(slot), "Save states are not available yet");
    return 0;
  }
  // An out-of-range slot is refused without a message, unlike the other refusals. The scheduler
  // test after it concerns loads alone; a save is accepted without the HLE scheduler.
  if (!slot_ok(slot)) return 0;
  if (is_load && !psx_hle_scheduler_enabled()) {
    std::fprintf(stderr,
                 "savestate: load requires the HLE scheduler (default); PSX_HLE_SCHEDULER=0 run cannot load states.\n");
    savestate_notify_refused(1, static_cast<int>(slot), "Cannot load: this run uses the legacy thread scheduler");
    return 0;
  }
  return 1;
}

// During netplay the player's own requests go through the host's synced path.
bool refused_by_netplay() {
  // Called by savestate_request_save and savestate_request_load but not by the savestate_queue_
  // functions, which accept requests while netplay is active.
  if (!netplay_active()) return false;
  std::fprintf(stderr, netplay_is_host() ? "savestate: during netplay use host Shift+F / F (synced path)\n"
                                         : "savestate: netplay guest cannot save/load (host-only)\n");
  return true;
}

// Zero, unaligned addresses and three fixed addresses are turned down before
// savestate_resume_pc_ok is asked. Used both to pick the pc for a save and to judge the pc that a
// load brought in.
bool pc_resumable(uint32_t pc) {
  return pc != 0 && (pc & 3) == 0 && pc != 0xBFC00180u && pc != 0x80000000u && pc != 0x80000080u &&
         savestate_resume_pc_ok(pc);
}

// Goes through the candidates from the most to the least preferred and takes the first that can be
// resumed. The order matters: the poll site and the caller's hint come first, remembered pcs
// later, and the return address in register 31 is the last resort. Returns 0 when none will do.
uint32_t choose_resume_pc(const PsxCpuContext* ctx, uint32_t hint) {
  const uint32_t candidates[] = {psx_irq_poll_site_kind() != 0 ? psx_irq_poll_site_pc() : 0u,
                                 hint,
                                 ctx->pc,
                                 psx_irq_resume_hint(),
                                 psx_irq_last_resume_pc(),
                                 rb_sticky_resume_pc(),
                                 ctx->gpr[31]};
  for (uint32_t pc : candidates)
    if (pc_resumable(pc)) return pc;
  return 0;
}

void print_defer(const char* head, int slot, uint32_t hint, const PsxCpuContext* ctx) {
  std::fprintf(stderr,
               "savestate: %s slot %d — no safe resume PC (hint=0x%08X cpu=0x%08X compiled=0x%08X last=0x%08X "
               "sticky=0x%08X ra=0x%08X safe=%d site=%d)\n",
               head, slot, hint, ctx->pc, psx_irq_resume_hint(), psx_irq_last_resume_pc(), rb_sticky_resume_pc(),
               ctx->gpr[31], psx_irq_is_safe_point(ctx->pc), static_cast<int>(psx_irq_poll_site_kind()));
}

// The HD texture residency beside a slot: written when the HD session gives
// a blob, removed otherwise.
void save_hdres(uint32_t slot) {
  char path[kPathMax];
  if (!slot_file(slot, ".hdres", path, sizeof path)) return;
  void* blob = nullptr;
  size_t size = 0;
  if (hd_residency_save(&blob, &size) && blob) {
    // A residency file that could not be replaced is deleted, because the old one belongs to the
    // state that this slot held before.
    if (!atomic_write_file(path, blob, size)) std::remove(path);
    std::free(blob);
  } else {
    std::remove(path);
  }
}

void restore_hdres(int slot) {
  char path[kPathMax];
  if (!slot_file(static_cast<uint32_t>(slot), ".hdres", path, sizeof path)) return;
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return;
  std::vector<uint8_t> blob;
  if (std::fseek(f, 0, SEEK_END) == 0) {
    const long size = std::ftell(f);
    // Empty and oversized files leave the vector empty, and so does a short read below, so a
    // partial blob never reaches the restore call. A missing or rejected file does not undo the
    // load.
    if (size >= 1 && size <= static_cast<long>(kSavestateMaxFile)) {
      blob.resize(static_cast<size_t>(size));
      std::rewind(f);
      if (std::fread(blob.data(), 1, blob.size(), f) != blob.size()) blob.clear();
    }
  }
  std::fclose(f);
  if (!blob.empty() && !hd_residency_restore(blob.data(), blob.size()))
    std::fprintf(stderr,
                 "savestate: slot %d HD texture residency not restored (different pack or VRAM); replacements resume "
                 "on new uploads\n",
                 slot + 1);
}

// The pending save. False while it defers (a pending load waits too).
bool execute_save(PsxCpuContext* ctx, uint32_t hint) {
  const int slot = g.pending_save;
  const uint32_t pc = choose_resume_pc(ctx, hint);
  // Besides being resumable, the pc has to be a safe point. Without a hint it must also name the
  // same place as ctx->pc, compared on the low 29 bits: 0x80012340 and 0xA0012340 differ in bit 29
  // alone and match. This keeps a remembered pc from being stored with registers that belong to
  // other code.
  const bool may = pc_resumable(pc) && psx_irq_is_safe_point(pc) &&
                   (hint != 0 || (ctx->pc != 0 && ((ctx->pc ^ pc) & 0x1FFFFFFFu) == 0));
  if (!may) {
    // The first refusal starts the clock and prints one line; later calls for the same slot reuse
    // both. savestate_queue_save clears deferred_slot, so a repeated request gets the full time
    // again.
    if (g.deferred_slot != slot) {
      g.deferred_slot = slot;
      g.defer_began = savestate_now_ms();
      print_defer("deferring", slot + 1, hint, ctx);
    }
    // Deferring since 5000 ms, a call at 6999 ms still returns false and one at 7000 ms gives up.
    // The time is checked on calls alone, so the failure comes with the first call after the
    // limit.
    if (savestate_now_ms() - g.defer_began < kDeferLimitMs) return false;
    g.pending_save = -1;
    g.deferred_slot = -1;
    g.last_saved_pc = 0;
    g.save_failed = 1;
    print_defer("SAVE FAILED", slot + 1, hint, ctx);
    finish(false);
    savestate_osd_result(0, static_cast<uint32_t>(slot), 0);
    return true;
  }
  // Taken off the queue before writing, so a failed write is reported once and not retried at the
  // next safe point.
  g.pending_save = -1;
  g.deferred_slot = -1;
  if (hint == 0) std::fprintf(stderr, "savestate: slot %d resume_pc was 0 — using fallback pc=0x%08X\n", slot + 1, pc);
  char path[kPathMax];
  bool ok = false;
  if (slot_file(static_cast<uint32_t>(slot), ".pst", path, sizeof path)) {
    // The chosen pc goes into a copy, since the live context carries on running with its own pc
    // after the save.
    PsxCpuContext copy = *ctx;
    copy.pc = pc;
    make_dirs(g.dir);
    ok = savestate_write_file(&copy, g.bios_id, g.entry, path) != 0;
    if (ok) {
      g.last_saved_pc = pc;
      g.save_failed = 0;
      // The thumbnail and the HD residency follow a successful state write only. After a failed
      // write the slot keeps its old state together with the old companions. Their own failures do
      // not turn the save into a failure.
      savestate_thumb_write(static_cast<uint32_t>(slot));
      save_hdres(static_cast<uint32_t>(slot));
    } else {
      g.last_saved_pc = 0;
      g.save_failed = 1;
    }
    std::fprintf(stderr, "savestate: %s slot %d @ pc=0x%08X -> %s\n", ok ? "SAVED" : "SAVE FAILED", slot + 1, pc, path);
  } else {
    g.last_saved_pc = 0;
    g.save_failed = 1;
  }
  finish(ok);
  savestate_osd_result(0, static_cast<uint32_t>(slot), ok ? 1 : 0);
  return true;
}

// Applies the waiting blob or slot file. savestate_load puts the machine back by itself when it
// refuses a state; the extra snapshot taken here covers a state that was applied but whose pc
// cannot be resumed, which is known only afterwards.
void execute_load(PsxCpuContext* ctx) {
  const int slot = g.pending_load;
  const bool from_blob = g.have_blob;
  g.pending_load = -1;
  const double t0 = savestate_now_ms();
  void* undo = nullptr;
  uint64_t undo_len = 0;
  bool ok = false;
  const char* tag = from_blob ? " [blob]" : "";
  // Without the snapshot no load is attempted, as there would be no way back from an unusable pc.
  if (!savestate_write_raw_blob(ctx, g.bios_id, g.entry, &undo, &undo_len)) {
    std::fprintf(stderr, "savestate: LOAD FAILED slot %d — no memory for the undo snapshot%s\n", slot + 1, tag);
  } else if (from_blob) {
    ok = savestate_load(g.blob.data(), g.blob.size(), g.bios_id, g.entry, ctx) != 0;
    if (!ok)
      std::fprintf(stderr, "savestate: LOAD FAILED blob (%zu bytes, entry=%08X)\n", g.blob.size(), g.entry);
  } else {
    char path[kPathMax];
    if (slot_file(static_cast<uint32_t>(slot), ".pst", path, sizeof path)) {
      ok = savestate_load_file(path, g.bios_id, g.entry, ctx) != 0;
      if (!ok) std::fprintf(stderr, "savestate: LOAD FAILED slot %d %s\n", slot + 1, path);
    } else {
      std::fprintf(stderr, "savestate: LOAD FAILED slot %d (no path)\n", slot + 1);
    }
  }
  // The blob serves one attempt, whether it worked or not. Clearing alone would keep the capacity,
  // hence shrink_to_fit.
  if (from_blob) {
    g.blob.clear();
    g.blob.shrink_to_fit();
    g.have_blob = false;
  }
  const double t_boot = savestate_now_ms();
  // ctx->pc now comes from the loaded state. If it is unusable, the snapshot is applied and the
  // scheduler resynchronised for the old machine, and the operation counts as failed.
  if (ok && !pc_resumable(ctx->pc)) {
    std::fprintf(stderr, "savestate: LOAD FAILED slot %d — resume pc=0x%08X (null/undispatchable)%s\n", slot + 1, ctx->pc,
                 tag);
    if (!savestate_load(undo, undo_len, g.bios_id, g.entry, ctx))
      std::fprintf(stderr, "tarnwheel: savestate undo snapshot could not be applied\n");
    savestate_resync_after_load(ctx);
    ok = false;
  }
  std::free(undo);
  if (!ok) {
    g.load_failed = 1;
    finish(false);
    savestate_osd_result(1, static_cast<uint32_t>(slot), 0);
    return;
  }
  // Reached with a loaded state and a usable pc. The scheduler is brought in line with the new
  // context before the interrupt service state is reset and the front end hears of the load.
  savestate_resync_after_load(ctx);
  psx_irq_reset_service_state();
  psx_cdrom_arm_savestate_boost();
  // What the SPU made before the load belongs to the old timeline: the next
  // pump drops it.
  audio_flush_requested = 1;
  g.loaded = 1;
  finish(true);
  savestate_post_load_begin();
  // A blob is queued under slot 0 merely as a placeholder, so the residency file of that slot has
  // nothing to do with it.
  if (!from_blob) restore_hdres(slot);
  const double now = savestate_now_ms();
  std::fprintf(stderr,
               "savestate: LOADED slot %d -> resuming pc=0x%08X (boot=%.1f frontend=%.1f poll_total=%.1f ms)%s\n",
               slot + 1, ctx->pc, t_boot - t0, now - t_boot, now - t0, tag);
  savestate_osd_result(1, static_cast<uint32_t>(slot), 1);
  // Kept as the last step: flags, result and messages are settled before the CPU is sent to the
  // loaded pc.
  psx_cpu_resume_at(ctx->pc);
}

}  // namespace

extern "C" {

// Chooses between two layouts: without a BIOS folder the states lie in root itself, otherwise in
// root/bios_folder. May be called again; the paths are rebuilt each time, while queued requests
// and the disc and game tokens stay.
void savestate_configure(const char* root, uint32_t bios_id, uint32_t entry_pc, const char* bios_folder,
                         uint32_t builtin_bios_id) {
  g.bios_id = bios_id;
  g.entry = entry_pc;
  g.configured = true;
  g.root[0] = g.dir[0] = g.bios_folder[0] = '\0';
  // With no root the module still counts as configured, and slot files get names relative to the
  // working directory.
  if (!root || !*root) return;
  if (!bios_folder || !*bios_folder) {
    std::snprintf(g.dir, sizeof g.dir, "%.511s", root);
    std::snprintf(g.root, sizeof g.root, "%.511s", root);
    make_dirs(g.dir);
    renumber_slots_once();
    return;
  }
  std::snprintf(g.root, sizeof g.root, "%.511s", root);
  cut_trailing_separators(g.root);
  std::snprintf(g.bios_folder, sizeof g.bios_folder, "%.31s", bios_folder);
  // Has to be set before migrate_once, which compares the headers with it.
  g.builtin_id = builtin_bios_id;
  migrate_once();
  // The buffer holds 511 characters and the terminator. A root of 500 with a folder name of 12
  // would need 513, so the root itself is used instead of a cut folder name.
  if (std::strlen(g.root) + 1 + std::strlen(g.bios_folder) > 511)
    std::snprintf(g.dir, sizeof g.dir, "%s", g.root);
  else
    std::snprintf(g.dir, sizeof g.dir, "%s/%s", g.root, g.bios_folder);
  make_dirs(g.dir);
  // Runs after the migration, so that files just moved into this folder are renumbered with the
  // rest.
  renumber_slots_once();
  per_disc_notice();
}

void savestate_bios_isolate(const char* folder, uint32_t bios_word_sum, uint32_t entry, const char* bios_kind,
                            uint32_t builtin_bios_id) {
  savestate_configure(folder, bios_word_sum, entry, bios_kind, builtin_bios_id);
}

// Zero and negative indexes mean "no disc token"; 2 gives "_disc2". Paths built from then on use
// it, and existing files are not renamed.
void savestate_set_disc_index(int index) {
  if (index > 0)
    std::snprintf(g.disc_token, sizeof g.disc_token, "_disc%d", index);
  else
    g.disc_token[0] = '\0';
}

void savestate_set_game_token(uint32_t crc) {
  if (crc != 0)
    std::snprintf(g.game_token, sizeof g.game_token, "_%08X", crc);
  else
    g.game_token[0] = '\0';
}

// Blocking drops waiting requests for good and raises their failed flags, so a poller does not
// wait forever; finish() is not involved and the generation stays. Unblocking merely lets new
// requests in.
int32_t savestate_set_mode_blocked(int32_t blocked) {
  g.mode_blocked = blocked ? 1 : 0;
  if (blocked) {
    if (g.pending_save >= 0 || g.deferred_slot >= 0) g.save_failed = 1;
    if (g.pending_load >= 0) g.load_failed = 1;
    g.pending_save = g.pending_load = g.deferred_slot = -1;
    g.last_saved_pc = 0;
    g.pending = 0;
    g.blob.clear();
    g.have_blob = false;
    want_safe_point();
  }
  return g.mode_blocked;
}

int32_t savestate_mode_blocked(void) { return g.mode_blocked; }

// A return of 1 means queued, not saved; the outcome arrives through savestate_take_save_failed,
// savestate_last_saved_pc or the generation counter. The results of the previous save are cleared
// first so that they cannot be taken for this one.
int32_t savestate_queue_save(uint32_t slot) {
  if (!admissible(0, slot)) return 0;
  g.save_failed = 0;
  g.last_saved_pc = 0;
  g.deferred_slot = -1;
  savestate_attach_core();
  g.pending_save = static_cast<int>(slot);
  want_safe_point();
  g.pending = 1;
  g.last_op_load = 0;
  g.last_slot = static_cast<int>(slot);
  return 1;
}

// Leaves the choice of source to its callers: savestate_request_load drops a waiting blob so that
// the file is read, savestate_load_blob supplies one after queueing.
int32_t savestate_queue_load(uint32_t slot) {
  if (!admissible(1, slot)) return 0;
  g.load_failed = 0;
  g.loaded = 0;
  savestate_attach_core();
  g.pending_load = static_cast<int>(slot);
  want_safe_point();
  g.pending = 1;
  g.last_op_load = 1;
  g.last_slot = static_cast<int>(slot);
  return 1;
}

int32_t savestate_request_save(int32_t slot) {
  if (refused_by_netplay()) return 0;
  return slot < 0 ? 0 : savestate_queue_save(static_cast<uint32_t>(slot));
}

bool savestate_request_load(int32_t slot) {
  if (refused_by_netplay()) return false;
  if (slot < 0) return false;
  if (!savestate_queue_load(static_cast<uint32_t>(slot))) return false;
  // Done after the request was accepted, so a refused one does not destroy a blob load that is
  // already waiting.
  g.blob.clear();
  g.have_blob = false;
  return true;
}

// The bytes are copied, so the caller may release its buffer on return. Sizes from 1 byte to
// kSavestateMaxFile are accepted here; the contents are judged when the load runs.
int32_t savestate_load_blob(const void* data, size_t size) {
  if (!data || size < 1 || size > kSavestateMaxFile) return 0;
  if (!g.configured) {
    std::fprintf(stderr, "savestate: load_blob — not configured\n");
    return 0;
  }
  if (!psx_hle_scheduler_enabled()) {
    std::fprintf(stderr, "savestate: load_blob requires the HLE scheduler\n");
    return 0;
  }
  if (!savestate_queue_load(0)) return 0;
  try {
    g.blob.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "savestate: load_blob malloc(%zu) failed\n", size);
    // Withdraws the load queued just above; left in place, it would go ahead under slot 0 without
    // the new bytes. A waiting save keeps g.pending at 1.
    g.pending_load = -1;
    g.pending = g.pending_save >= 0;
    want_safe_point();
    return 0;
  }
  g.have_blob = true;
  return 1;
}

void savestate_set_front_end(const SavestateFrontEnd* fe) { g_fe = fe ? *fe : SavestateFrontEnd{}; }

void savestate_hotkey_set_slot(int32_t slot) { g.selected = slot < 0 ? 0 : slot >= kSavestateSlots ? kSavestateSlots - 1 : slot; }
int32_t savestate_hotkey_slot(void) { return g.selected; }

// Acts on the selected slot and tells the player by toast why nothing happens. In netplay the
// host's request goes to the synced functions and a guest is turned away; otherwise it is queued
// here.
int32_t savestate_hotkey_slot_action(int32_t save) {
  const int slot = g.selected;
  if (g.mode_blocked || !netplay_title_profile_allows_savestates()) {
    rewind_osd_toast("Save states are unavailable in this game mode", 1800);
    return 0;
  }
  int accepted = 0;
  if (save) {
    if (netplay_active()) {
      if (netplay_is_host())
        accepted = netplay_request_synced_save(slot);
      else
        rewind_osd_toast("Save states are host-only in netplay", 1500);
    } else {
      accepted = savestate_request_save(slot);
    }
  } else {
    // Checked before queueing, so an empty slot gives its own message instead of a failed load
    // later.
    if (!savestate_slot_exists(static_cast<uint32_t>(slot))) {
      char text[32];
      std::snprintf(text, sizeof text, "Slot %d is empty", slot + 1);
      rewind_osd_toast(text, 1200);
      return 0;
    }
    release_input();
    if (netplay_active()) {
      if (netplay_is_host())
        accepted = netplay_request_synced_load(slot);
      else
        rewind_osd_toast("Save states are host-only in netplay", 1500);
    } else {
      accepted = savestate_request_load(slot) ? 1 : 0;
    }
  }
  // The menu closes for an accepted request only, and stays open for another choice after a
  // refusal.
  if (accepted && g_fe.menu_is_open && g_fe.menu_is_open() && g_fe.menu_set_open) g_fe.menu_set_open(0, slot);
  return accepted ? 1 : 0;
}

// Performs the waiting requests and is meant to be called where the CPU may be stopped. While a
// mod hook is active nothing is done and the requests stay queued.
void savestate_execute_pending(PsxCpuContext* ctx, uint32_t resume_hint) {
  if (!ctx || (g.pending_save < 0 && g.pending_load < 0) || mod_hook_active()) return;
  // A deferring save holds back the load as well, since the load would replace the very machine
  // that is to be saved. With both waiting on one slot, the load reads the file just written.
  if (g.pending_save >= 0 && !execute_save(ctx, resume_hint)) return;
  if (g.pending_load >= 0) execute_load(ctx);
}

int32_t savestate_slot_path(uint32_t slot, char* buf, size_t len) {
  return buf && slot_file(slot, ".pst", buf, len) ? 1 : 0;
}

// Checks the header only, so 1 does not promise that the payloads will load. "not_configured" also
// stands for a bad slot or an overlong path, "missing" also for an empty file or one above 16 MiB.
int32_t savestate_slot_check(uint32_t slot, char* reasons, size_t len) {
  if (reasons && len) reasons[0] = '\0';
  char path[kPathMax];
  if (!g.configured || !slot_file(slot, ".pst", path, sizeof path)) {
    if (reasons && len) std::snprintf(reasons, len, "not_configured");
    return 0;
  }
  std::vector<uint8_t> bytes;
  std::FILE* f = std::fopen(path, "rb");
  if (f) {
    uint8_t buf[65536];
    size_t n;
    // Reading stops once the limit is passed, so an oversized file costs at most one more buffer
    // of 64 KiB.
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && bytes.size() <= (16u << 20))
      bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
  }
  if (!f || bytes.empty() || bytes.size() > (16u << 20)) {
    if (reasons && len) std::snprintf(reasons, len, "missing");
    return 0;
  }
  return savestate_check_header(bytes.data(), bytes.size(), g.bios_id, g.entry, reasons, len);
}

// Stores the bytes as given, without looking at the header; savestate_slot_check or a load decides
// later whether they fit this game.
int32_t savestate_write_slot_bytes(uint32_t slot, const void* data, size_t len) {
  char path[kPathMax];
  if (!data || !slot_file(slot, ".pst", path, sizeof path)) {
    std::fprintf(stderr, "savestate: write_slot=%u failed (not configured / bad slot) dir='%s' configured=%d\n", slot,
                 g.dir, g.configured ? 1 : 0);
    return 0;
  }
  make_dirs(g.dir);
  std::string error;
  if (!atomic_write_file(path, data, len, &error)) {
    std::fprintf(stderr, "savestate: write_slot fwrite('%s') %zu/%zu failed: %s\n", path, size_t{0}, len,
                 error.c_str());
    return 0;
  }
  return 1;
}

int32_t savestate_slot_exists(uint32_t slot) {
  time_t t;
  return savestate_slot_mtime(slot, &t);
}

// Empty files and anything but a regular file count as no state. out may be null.
int32_t savestate_slot_mtime(uint32_t slot, time_t* out) {
  char path[kPathMax];
  struct stat st;
  if (!slot_file(slot, ".pst", path, sizeof path) || ::stat(path, &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size <= 0)
    return 0;
  if (out) *out = st.st_mtime;
  return 1;
}

// Writes three header words (magic, width, height) and then the pixels as 32-bit words in host
// byte order, the layout savestate_thumb_read expects.
int32_t savestate_thumb_write(uint32_t slot) {
  char path[kPathMax];
  if (!slot_file(slot, ".thumb", path, sizeof path)) return 0;
  PsxDisplayInfo info{};
  ws_get_display_info(&info);
  const int W = info.width ? info.width : 320, H = info.height ? info.height : 240;
  std::vector<uint32_t> file(3 + kSavestateThumbW * kSavestateThumbH);
  file[0] = kSavestateThumbMagic;
  file[1] = kSavestateThumbW;
  file[2] = kSavestateThumbH;
  // Nearest-sample scaling: column c reads display column c * W / kSavestateThumbW, which stays
  // below W, and rows work the same way. Alpha is forced to opaque, and a disabled display gives
  // solid black.
  for (int r = 0; r < kSavestateThumbH; ++r)
    for (int c = 0; c < kSavestateThumbW; ++c)
      file[3 + r * kSavestateThumbW + c] =
          info.disabled ? 0xFF000000u : (psx_gpu_display_pixel_argb(&info, c * W / kSavestateThumbW, H * r / kSavestateThumbH) | 0xFF000000u);
  return atomic_write_file(path, file.data(), file.size() * 4) ? 1 : 0;
}

// The caller's size has to equal the stored thumbnail size, as no scaling is done. On 0 the pixels
// may be partly overwritten if the file ended early, so they must not be shown.
int32_t savestate_thumb_read(uint32_t slot, uint32_t* pixels, int w, int h) {
  char path[kPathMax];
  if (!pixels || w != kSavestateThumbW || h != kSavestateThumbH || !slot_file(slot, ".thumb", path, sizeof path)) return 0;
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return 0;
  uint32_t head[3];
  const bool ok = std::fread(head, 4, 3, f) == 3 && head[0] == kSavestateThumbMagic && head[1] == kSavestateThumbW &&
                  head[2] == kSavestateThumbH && std::fread(pixels, 4, kSavestateThumbW * kSavestateThumbH, f) == size_t(kSavestateThumbW * kSavestateThumbH);
  std::fclose(f);
  return ok ? 1 : 0;
}

// Produces members without the surrounding braces, for the caller to place inside an object of its
// own. Output that does not fit in len is cut.
void savestate_status_json(char* buf, size_t len) {
  if (!buf || !len) return;
  std::snprintf(buf, len, "\"generation\":%u,\"pending\":%d,\"last_ok\":%d,\"last_op\":\"%s\",\"last_slot\":%d",
                g.generation, g.pending, g.last_ok, g.last_op_load ? "load" : "save", g.last_slot);
}

int32_t savestate_request_pending(void) { return g.pending_save >= 0 || g.pending_load >= 0; }

int32_t savestate_resume_pc_ok(uint32_t pc) { return psx_irq_resume_pc_ok(pc); }

// A finished save makes the menu's view of the slots stale, hence the invalidation. A finished
// load releases the input, so that held keys or the mouse do not act on the restored game.
void savestate_osd_result(int32_t is_load, uint32_t slot, int32_t ok) {
  if (ok && !is_load && g_fe.menu_invalidate) g_fe.menu_invalidate();
  if (ok && is_load) release_input();
  char text[64];
  std::snprintf(text, sizeof text, "%s slot %u", ok ? (is_load ? "Loaded" : "Saved") : (is_load ? "Load failed" : "Save failed"),
                slot + 1);
  rewind_osd_toast(text, 2000);
}

void savestate_notify_refused(int32_t, int32_t, const char*) {}

// Called by execute_load once the new state is in place and resynchronised. The front end's
// post_load runs before the mod plan is applied again.
void savestate_post_load_begin(void) {
  if (g_fe.mouse_release) g_fe.mouse_release();
  psx_gpu_clear_present_skip();
  if (g_fe.post_load) g_fe.post_load();
  mod_plan_reapply_after_restore();
  savestate_post_load_probe_arm();
}

void savestate_post_load_restage(void) {
  psx_gpu_clear_present_skip();
  if (g_fe.post_restage) g_fe.post_restage();
  netplay_note_restage();
}

// Points into g, so the text changes with the next savestate_configure or reset. Without a BIOS
// folder both directories are the same.
const char* savestate_root_dir(void) { return g.root; }
const char* savestate_state_dir(void) { return g.dir; }

// Reading clears the flag, as in the two functions below, so each outcome is reported to one
// caller.
int32_t savestate_take_save_failed(void) {
  const int v = g.save_failed;
  g.save_failed = 0;
  return v;
}
int32_t savestate_take_load_failed(void) {
  const int v = g.load_failed;
  g.load_failed = 0;
  return v;
}
int32_t savestate_take_loaded(void) {
  const int v = g.loaded;
  g.loaded = 0;
  return v;
}
uint32_t savestate_last_saved_pc(void) { return g.last_saved_pc; }

// Forgets everything in g, including the disc and game tokens, so these and savestate_configure
// have to be set again before the next request. The safe-point wish is withdrawn afterwards
// because it is computed from the emptied queue.
void savestate_slots_reset(void) {
  g = Slots{};
  want_safe_point();
}

}  // extern "C"
