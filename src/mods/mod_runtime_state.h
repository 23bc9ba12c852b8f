// The mod runtime's one global record, ModRuntimeState, and the module
// state kept beside it (hook tables, nesting depths, the VBlank count, the
// named counters); the plan's guarded writes into guest memory; guarded
// guest access for mod code; feature activation and the per-VBlank tick.
//
// Field names. The launch (mod_launch.cpp) and the runtime name a few
// fields differently; this record uses the launch's names and these are the
// runtime's names for them:
//   disc_patch_maps [raw writes, user writes, raw overlays, user overlays]
//                            -> raw_write_sectors, user_write_sectors,
//                               raw_overlay_sectors, user_overlay_sectors
//   boot_image_override      -> derived_disc_path
//   stock_image_fingerprint  -> exe_sha256 (the game executable's image
//                               fingerprint taken at catalog open)
//   image_fingerprint        -> disc_sha256
//   image_path               -> stock_image_path
//   last_error (mod_last_error) -> last_error
//
// The execution core, the bus and the devices sit above the mod system, so
// the runtime reaches guest memory through ModGuestLinks, which the bus
// fills when memory is set up.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mods/mod_plan.h"
#include "mods/mod_registry.h"
#include "mods/mod_store.h"

struct PsxCpuContext;

namespace TarnwheelV4 {

// A derived disc whose SHA-256 matched in this run, at this size and time.
struct ModVerifiedDerivedDisc {
  uintmax_t size = 0;
  std::filesystem::file_time_type time{};
  std::string sha256;
};

using ModSectorIndex = std::map<uint32_t, std::vector<uint64_t>>;

struct ModRuntimeState {
  // The disc layer (appended sectors, audio tracks, its guard state) keeps
  // its own record in mods/mod_disc.cpp.
  // True only while mod_runtime_activate runs the activation callbacks.
  bool activating = false;

  ModPackageManager manager;
  ModPlan active_plan;   // the plan in force
  ModPlan pending_plan;  // a copy of every plan handed to installation
  // The active plan's per-sector disc patch indexes (indices into the
  // plan's writes or overlays); raw = 2352-byte sectors.
  ModSectorIndex raw_write_sectors, user_write_sectors;
  ModSectorIndex raw_overlay_sectors, user_overlay_sectors;
  std::string game_id;
  std::string last_error;
  std::string exe_sha256;   // the game executable's fingerprint
  std::string disc_sha256;  // the fingerprint of stock_image_path
  std::filesystem::path stock_image_path;  // the disc image in use
  std::string derived_disc_path;           // boots instead of the stock disc
  uint32_t entry_address = 0;              // AND 0x1FFFFFFF
  uint64_t generation = 1;                 // session fingerprint changes
  bool prepare_media = false;
  bool catalog_open = false;
  // The plan's executable writes were handled at the entry address.
  bool entry_applied = false;
  // The entry application found a guard mismatch: the plan's executable
  // writes stay out of guest memory for the rest of the run.
  bool entry_rejected = false;
  // Own view (netplay): this player's mods observe the guest, never change it.
  bool own_view = false;

  // The running code: the feature, the CPU context of the running call or
  // entry hook, and a running call hook's request to skip the function.
  const ModActiveFeature* current_feature = nullptr;
  PsxCpuContext* hook_context = nullptr;
  bool return_requested = false;

  // Netplay: the local manager saved while a session's plan is in force.
  std::unique_ptr<ModPackageManager> saved_manager;
  // Launch: derived discs checked in this run, by cache path.
  std::map<std::string, ModVerifiedDerivedDisc> verified_cache;
};

// Hook table rows, each table sorted by the unsigned address.
struct ModCallHookRow {
  uint32_t address = 0;  // AND 0x1FFFFFFF
  ModHookCallback hook = nullptr;
  ModHookOverride override = nullptr;
  const ModActiveFeature* feature = nullptr;  // none in the game filter table
};
struct ModEntryHookRow {
  uint32_t address = 0;  // physical
  ModHookCallback callback = nullptr;
  const ModActiveFeature* feature = nullptr;
};
struct ModSiteHookRow {
  uint32_t address = 0;  // physical, word aligned, below 8 MB
  uint32_t expected = 0;
  ModHookCallback callback = nullptr;
  const ModActiveFeature* feature = nullptr;
};

// What the runtime keeps beside the record.
struct ModRuntimeModule {
  int32_t call_hook_depth = 0;  // call hooks running, nested
  int32_t observer_depth = 0;   // own-view observer hooks running
  uint64_t mod_frame_count = 0;  // VBlanks seen by mod_runtime_frame_tick
  std::vector<ModCallHookRow> call_hook_table;
  std::vector<ModCallHookRow> filter_hook_table;  // the game filter's rows
  std::vector<ModEntryHookRow> entry_hook_table;
  std::vector<ModSiteHookRow> site_hook_table;
  uint32_t call_hook_count = 0;  // call_hook_table + filter_hook_table rows
  uint32_t entry_hook_count = 0;
  uint32_t site_hook_count = 0;
};

}  // namespace TarnwheelV4

// The global record, constructed on first use (mod_runtime_state_init) and
// destroyed at exit (mod_runtime_state_destroy).
TarnwheelV4::ModRuntimeState& mod_runtime_state(void);
void mod_runtime_state_init(void);
void mod_runtime_state_destroy(void);
TarnwheelV4::ModRuntimeModule& mod_runtime_module(void);
// True when the catalog is open and the active plan resolved.
bool mod_runtime_plan_ok(void);

// Clearing the parts of the runtime at catalog open. Each empties what its
// part keeps (the disc layer: mod_disc_layer_reset in mods/mod_disc.h, also
// for a vanilla netplay reset).
// Netplay: the saved local manager and the session fingerprints
// (mods/mod_netplay.cpp).
void mod_netplay_backup_reset(void);
// Sets call_hook_count (and the dispatcher's flag) from the two call tables.
uint32_t mod_call_hooks_recount(void);

// What the runtime uses of the modules above it. Any entry may be null.
struct ModGuestLinks {
  // Guest loads with everything a guest load does (timing, traces).
  uint32_t (*read8)(uint32_t address);
  uint32_t (*read16)(uint32_t address);
  uint32_t (*read32)(uint32_t address);
  // Stores the host makes on the guest's behalf (cache isolation ignored).
  void (*host_write8)(uint32_t address, uint32_t value);
  void (*host_write16)(uint32_t address, uint32_t value);
  void (*host_write32)(uint32_t address, uint32_t value);
  // Side-effect-free aligned word read: 1 and *out when readable.
  int (*peek32)(uint32_t address, uint32_t* out);
  // Marks a physical range dirty for the code-page tracking.
  void (*mark_dirty)(uint32_t address, uint32_t length);
  // Zeroed bump allocations in the 1 MB and 8 MB mod arenas; 0 on failure.
  uint32_t (*alloc_exp1)(uint32_t length, uint32_t alignment);
  uint32_t (*alloc_ext)(uint32_t length, uint32_t alignment);
  // Clears a feature's 8 MB RAM request.
  void (*ram_8mb_reset)(void);
  // 1 once the guest reached the game's entry.
  int32_t (*game_entered)(void);
};
// Null detaches.
void mod_guest_attach(const ModGuestLinks* links);
const ModGuestLinks& mod_guest_links(void);
// Resets what features may have set in an earlier activation in the
// modules above (frame-interpolation captures, the widescreen vanilla hook,
// the HD texture session); the application sets it.
void mod_runtime_set_feature_reset(void (*reset)(void));

// Plan application. mod_plan_apply_at_entry (mods/mod_runtime.h) runs the
// one-shot guarded application at the game's entry address.
// Writes one main_exe write unguarded and marks what it wrote dirty.
void mod_plan_write_apply(const TarnwheelV4::ModPlanWrite& write);
// After a save state was loaded: the plan's executable writes again (guarded
// when the entry application has not applied them), then the features'
// after-restore callbacks.
void mod_plan_reapply_after_restore(void);
// 1 once the guest reached the game's entry.
int mod_game_entered(void);

// Guarded guest access for mod code. Inside an own-view observer hook reads
// are side-effect free and writes are dropped; in own view a host_output
// feature cannot write.
uint32_t mod_guest_read8(uint32_t address);
uint32_t mod_guest_read16(uint32_t address);
uint32_t mod_guest_read32(uint32_t address);
uint32_t mod_guest_read8_raw(uint32_t address);
uint32_t mod_guest_read16_raw(uint32_t address);
uint32_t mod_guest_read32_raw(uint32_t address);
void mod_guest_write8(uint32_t address, uint32_t value);
void mod_guest_write16(uint32_t address, uint32_t value);
void mod_guest_write32(uint32_t address, uint32_t value);
// A word write that also marks the word dirty (code patches).
void mod_guest_write32_code(uint32_t address, uint32_t value);
bool mod_guest_writes_blocked(void);
// Mod arena allocations; 0 inside an own-view observer hook.
uint32_t mod_api_alloc_exp1(uint32_t length, uint32_t alignment);
uint32_t mod_api_alloc_ext(uint32_t length, uint32_t alignment);

// Named counters: 128 entries in first-counted order; increments to further
// names go to the overflow. name must stay alive (callers pass literals).
constexpr int32_t kModCounterCapacity = 128;
void mod_counter_add(const char* name, uint32_t amount);
// Copies min(used, max) entries and the overflow (when given); returns the
// number of entries in use.
int32_t mod_counters_snapshot(const char** names, uint64_t* values, uint64_t* frames, int32_t max,
                              uint64_t* overflow);
