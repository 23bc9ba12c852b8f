// The part of the mod runtime's state that hooks and host services share:
// the hook tables with their counts, the nesting depths, the running code
// (feature, CPU context, return request), own-view mode, and the guarded
// guest reads that observer hooks use. Kept in one place so that the hook
// dispatch and the services reach it through these names only.
#pragma once
#include <cstdint>
#include <vector>

#include "mods/mod_registry.h"

struct PsxCpuContext;

namespace TarnwheelV4 {

struct ModActiveFeature;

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

struct ModHookModule {
  int32_t call_hook_depth = 0;  // call hooks running, nested
  int32_t observer_depth = 0;   // own-view observer hooks running
  std::vector<ModCallHookRow> call_hook_table;
  std::vector<ModCallHookRow> filter_hook_table;  // the game filter's rows
  std::vector<ModEntryHookRow> entry_hook_table;
  std::vector<ModSiteHookRow> site_hook_table;
  uint32_t call_hook_count = 0;  // call_hook_table + filter_hook_table rows
  uint32_t entry_hook_count = 0;
  uint32_t site_hook_count = 0;
};
ModHookModule& mod_hook_module(void);

// The running code: the feature, the CPU context of the running call or
// entry hook, and a running call hook's request to skip the function.
struct ModHookRunState {
  const ModActiveFeature* current_feature = nullptr;
  PsxCpuContext* hook_context = nullptr;
  bool return_requested = false;
};
ModHookRunState& mod_hook_run_state(void);

// Own-view mode: the launch's flag (set for netplay), or the mode set here.
bool mod_hook_own_view(void);
void mod_hook_set_own_view(bool on);

// Sets call_hook_count (and the dispatcher's flag) from the two call tables.
uint32_t mod_call_hooks_recount(void);
// Empties the call, entry and site tables and rebuilds them from the hooks
// that the features (in this order) registered. The features must outlive
// the tables: they are the active plan's, which is replaced only after
// mod_hooks_clear.
void mod_hooks_rebuild(const std::vector<ModActiveFeature>& features);

}  // namespace TarnwheelV4

// Guarded reads: inside an own-view observer hook the side-effect-free read,
// else the guest load of the same width.
uint32_t mod_guest_read8(uint32_t address);
uint32_t mod_guest_read16(uint32_t address);
uint32_t mod_guest_read32(uint32_t address);
// Side-effect-free reads of the aligned word (0 where nothing is mapped);
// the narrower forms shift the word (the caller keeps the low bits).
uint32_t mod_guest_read8_raw(uint32_t address);
uint32_t mod_guest_read16_raw(uint32_t address);
uint32_t mod_guest_read32_raw(uint32_t address);
