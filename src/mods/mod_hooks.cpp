// Hook dispatch for the execution core: call hooks and overrides before a
// guest function is entered (with the game filter's rows after them), entry
// hooks in the BIOS dispatch loop, instruction-site hooks in the
// interpreter; the hook context that tells feature code which feature runs;
// and own-view mode, in which call hooks of host-output features observe a
// copy of the CPU context whose stores go nowhere.
//
// Dispatch may be left by a long jump out of guest code that a hook calls,
// so it holds no object with a destructor; the execution core resets the
// hook context when it regains control after such an escape.
#include "mods/mod_hooks.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mods/mod_host_links.h"
#include "mods/mod_launch.h"
#include "mods/mod_plan.h"
#include "mods/mod_runtime_state.h"
#include "psx_runtime.h"

namespace TarnwheelV4 {

namespace {

// Features switched off for the rest of the run for breaking the hook
// contract, by registration id.
std::vector<std::string> g_disabled;

// PSX_GAME_FILTER_OFFLINE_PROBE: exactly "1" turns the filter on outside
// netplay; read once.
int g_filter_switch = -1;

bool filter_offline_probe() {
  // -1 stands for not read yet; after the first call a change of the environment has no effect
  // until mod_hooks_reset.
  if (g_filter_switch < 0) {
    const char* v = std::getenv("PSX_GAME_FILTER_OFFLINE_PROBE");
    g_filter_switch = v && std::strcmp(v, "1") == 0 ? 1 : 0;
  }
  return g_filter_switch == 1;
}

// Index of the first row at or above the address, or rows.size() when there is none, so callers
// test the index before the row. With rows at 0x100, 0x200 and 0x200, address 0x200 gives 1, 0x180
// also gives 1, and 0x300 gives 3. The rows must be sorted.
template <class Row>
size_t lower_bound_of(const std::vector<Row>& rows, uint32_t address) {
  return static_cast<size_t>(
      std::lower_bound(rows.begin(), rows.end(), address,
                       [](const Row& r, uint32_t a) { return r.address < a; }) -
      rows.begin());
}

template <class Row>
bool has_address(const std::vector<Row>& rows, uint32_t address) {
  const size_t i = lower_bound_of(rows, address);
  return i < rows.size() && rows[i].address == address;
}

template <class Row>
void sort_by_address(std::vector<Row>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const Row& x, const Row& y) { return x.address < y.address; });
}

// Hooks run as in normal mode unless own-view mode is on outside a
// local-view render pass.
bool normal_mode() {
  if (!mod_runtime_state().own_view) return true;
  // Own view is on: only a running local-view pass counts as normal, and a missing link counts as
  // none.
  const ModViewLinks* view = mod_host_view();
  return view && view->local_view_active && view->local_view_active() != 0;
}

bool row_disabled(const ModActiveFeature* feature) {
  return !g_disabled.empty() && feature &&
         std::find(g_disabled.begin(), g_disabled.end(), feature->id) != g_disabled.end();
}

// The state of the surrounding hook, kept on the stack of each dispatch, since a hook may run
// guest code that reaches another hook.
struct SavedContext {
  const ModActiveFeature* feature;
  PsxCpuContext* context;
  bool return_requested;
};

SavedContext enter_hook(const ModActiveFeature* feature, PsxCpuContext* context) {
  ModRuntimeState& s = mod_runtime_state();
  const SavedContext saved{s.current_feature, s.hook_context, s.return_requested};
  s.current_feature = feature;
  s.hook_context = context;
  // A request made by the outer hook must not count for the inner one; leave_hook puts it back.
  s.return_requested = false;
  return saved;
}

void leave_hook(const SavedContext& saved) {
  ModRuntimeState& s = mod_runtime_state();
  s.current_feature = saved.feature;
  s.hook_context = saved.context;
  s.return_requested = saved.return_requested;
}

// The hooked function returns at once to its caller.
int32_t replace_function(PsxCpuContext* ctx, const SavedContext& saved) {
  // Acts like the function's own return. The register is read after the callback, so a return
  // address it changed takes effect.
  ctx->pc = ctx->gpr[PSX_REG_RA];
  leave_hook(saved);
  return 1;
}

void drop_store(uint32_t, uint32_t) {}

// An observer: the hook sees a copy of the context whose loads read memory
// without side effects and whose stores do nothing; its register changes
// stay in the copy.
void observe(PsxCpuContext* ctx, const ModCallHookRow& row, uint32_t target) {
  PsxCpuContext copy = *ctx;
  copy.read32 = mod_guest_read32_raw;
  copy.read16 = mod_guest_read16_raw;
  copy.read8 = mod_guest_read8_raw;
  copy.write32 = drop_store;
  copy.write16 = drop_store;
  copy.write8 = drop_store;
  // The copy becomes the hook context. With observer_depth raised around the callback, the
  // mod_guest_* reads turn to peeks and their writes are dropped as well, so those services follow
  // the same rule as the copied context.
  const SavedContext saved = enter_hook(row.feature, &copy);
  ModRuntimeModule& m = mod_runtime_module();
  m.observer_depth++;
  row.hook(&copy, target);
  m.observer_depth--;
  leave_hook(saved);
}

int32_t game_filter_probe(PsxCpuContext* ctx, uint32_t target) {
  const std::vector<ModCallHookRow>& rows = mod_runtime_module().filter_hook_table;
  if (rows.empty()) return 0;
  const ModBusLinks* bus = mod_host_bus();
  const bool netplay = bus && bus->netplay_active && bus->netplay_active() != 0;
  if (!netplay && !filter_offline_probe()) return 0;
  const uint32_t a = target & 0x1FFFFFFFu;
  for (size_t i = lower_bound_of(rows, a); i < rows.size() && rows[i].address == a; ++i) {
    const ModCallHookRow row = rows[i];  // a hook may add rows
    // Filter rows run without enter_hook, so the current feature and call_hook_depth stay as they
    // were.
    if (row.hook) row.hook(ctx, target);
    if (row.override && row.override(ctx, target) != 0) {
      ctx->pc = ctx->gpr[PSX_REG_RA];
      return 1;
    }
  }
  return 0;
}

// A site hook moved the resume pc: the pc is put back and the feature is
// switched off with one message.
void disable_feature(const ModActiveFeature* feature, uint32_t pc) {
  if (!feature || row_disabled(feature)) return;
  g_disabled.push_back(feature->id);
  std::fprintf(stderr,
               "tarnwheel: mod feature %s/%s disabled: its instruction-site hook at 0x%08X changed the resume pc\n",
               feature->package.c_str(), feature->feature.c_str(), pc);
}

}  // namespace

bool mod_feature_disabled(const ModActiveFeature* feature) { return row_disabled(feature); }

void mod_hooks_reset(void) {
  mod_hooks_clear();
  ModRuntimeModule& m = mod_runtime_module();
  m.filter_hook_table.clear();
  // mod_hooks_clear counted while the filter rows were still there, so the count is taken again.
  mod_call_hooks_recount();
  m.call_hook_depth = m.observer_depth = 0;
  g_disabled.clear();
  g_filter_switch = -1;
  ModRuntimeState& s = mod_runtime_state();
  s.current_feature = nullptr;
  s.hook_context = nullptr;
  s.return_requested = false;
}

}  // namespace TarnwheelV4

using namespace TarnwheelV4;

extern "C" {

// Returns 1 when the function was replaced and pc already holds its return address, 0 when the
// caller should enter it. In normal mode the rows of one address run in table order until one
// replaces the function, which also skips the later rows and the game filter.
int32_t mod_hook_call_target(PsxCpuContext* ctx, uint32_t target) {
  if (!ctx || mod_call_hooks_present == 0) return 0;
  const uint32_t a = target & 0x1FFFFFFFu;
  const std::vector<ModCallHookRow>& rows = mod_runtime_module().call_hook_table;
  ModRuntimeModule& m = mod_runtime_module();
  const ModRuntimeState& s = mod_runtime_state();
  if (normal_mode()) {
    for (size_t i = lower_bound_of(rows, a); i < rows.size() && rows[i].address == a; ++i) {
      const ModCallHookRow row = rows[i];
      if (row_disabled(row.feature)) continue;
      const SavedContext saved = enter_hook(row.feature, ctx);
      m.call_hook_depth++;
      if (row.hook) {
        row.hook(ctx, target);
        // A request to return wins over the row's override, which is then not called. The depth is
        // lowered on each way out, or mod_hook_active would keep reporting a running hook.
        if (s.return_requested) {
          m.call_hook_depth--;
          return replace_function(ctx, saved);
        }
      }
      if (row.override) {
        const int32_t took = row.override(ctx, target);
        m.call_hook_depth--;
        if (took != 0) return replace_function(ctx, saved);
      } else {
        m.call_hook_depth--;
      }
      leave_hook(saved);
    }
  } else {
    for (size_t i = lower_bound_of(rows, a); i < rows.size() && rows[i].address == a; ++i) {
      const ModCallHookRow row = rows[i];
      // Overrides are passed over in own view, as replacing the function would change the real
      // run.
      if (!row.feature || !row.feature->netplay_host_output || !row.hook || row_disabled(row.feature)) continue;
      observe(ctx, row, target);
    }
  }
  return game_filter_probe(ctx, target);
}

// Tests the address alone: disabled features, own view and the filter switch are not considered,
// so a 1 may still be followed by a dispatch that does nothing.
int32_t mod_hook_call_wanted(uint32_t target) {
  const uint32_t a = target & 0x1FFFFFFFu;
  const ModRuntimeModule& m = mod_runtime_module();
  return has_address(m.call_hook_table, a) || has_address(m.filter_hook_table, a) ? 1 : 0;
}

int32_t mod_hook_entry_wanted(uint32_t pc) {
  return mod_entry_hooks_installed != 0 && has_address(mod_runtime_module().entry_hook_table, pc & 0x1FFFFFFFu) ? 1 : 0;
}

int32_t mod_hook_function_entry(PsxCpuContext* ctx, uint32_t pc) {
  // Addresses from 0xC0000000 up are refused before masking, since 0xC0001000 would otherwise
  // become 0x00001000 and could match a low-memory hook.
  if (pc > 0xBFFFFFFFu || !ctx || mod_entry_hooks_installed == 0) return 0;
  if (!normal_mode()) return 0;
  const std::vector<ModEntryHookRow>& rows = mod_runtime_module().entry_hook_table;
  const uint32_t a = pc & 0x1FFFFFFFu;
  const size_t i = lower_bound_of(rows, a);
  if (i >= rows.size() || rows[i].address != a) return 0;
  const ModEntryHookRow row = rows[i];
  if (row_disabled(row.feature)) return 0;
  const SavedContext saved = enter_hook(row.feature, ctx);
  row.callback(ctx, pc);
  // An entry hook stands in for the routine: its callback has no result to decline with, so pc
  // goes to the return address each time it runs.
  return replace_function(ctx, saved);
}

int32_t mod_hook_site_wanted(uint32_t pc) {
  return mod_site_hooks_present != 0 && has_address(mod_runtime_module().site_hook_table, pc & 0x1FFFFFFFu) ? 1 : 0;
}

void mod_hook_instruction_site(PsxCpuContext* ctx, uint32_t pc, uint32_t word) {
  if (pc > 0xBFFFFFFFu || !ctx || mod_site_hooks_present == 0) return;
  if (!normal_mode()) return;
  const std::vector<ModSiteHookRow>& rows = mod_runtime_module().site_hook_table;
  const uint32_t a = pc & 0x1FFFFFFFu;
  for (size_t i = lower_bound_of(rows, a); i < rows.size() && rows[i].address == a; ++i) {
    const ModSiteHookRow row = rows[i];
    // The expected word must equal both the word passed in and the one in memory now, so a hook
    // stays off when other code occupies the address. Memory is read again for each row, since an
    // earlier callback may have changed it.
    if (row_disabled(row.feature) || row.expected != word || row.expected != mod_guest_read32(pc)) continue;
    // The null context makes mod_hook_request_return fail during a site hook.
    const SavedContext saved = enter_hook(row.feature, nullptr);
    const uint32_t resume = ctx->pc;
    row.callback(ctx, pc);
    // Only pc is put back; other register changes by the callback stay. Further rows of the same
    // feature at this address are skipped from the next turn on.
    if (ctx->pc != resume) {
      ctx->pc = resume;
      disable_feature(row.feature, pc);
    }
    // Register 0 reads as zero on MIPS, so a value the callback left there is cleared before
    // execution goes on.
    ctx->gpr[0] = 0;
    leave_hook(saved);
  }
}

void mod_hook_context_save(ModHookContext* out) {
  if (!out) return;
  const ModRuntimeState& s = mod_runtime_state();
  *out = ModHookContext{mod_runtime_module().call_hook_depth, s.current_feature, s.hook_context,
                        s.return_requested ? 1 : 0};
}

void mod_hook_context_restore(const ModHookContext* saved) {
  ModRuntimeState& s = mod_runtime_state();
  // A null pointer restores a value-initialised context, which serves as the reset.
  const ModHookContext c = saved ? *saved : ModHookContext{};
  mod_runtime_module().call_hook_depth = c.depth;
  s.current_feature = c.feature;
  s.hook_context = c.ctx;
  s.return_requested = c.return_requested != 0;
}

int32_t mod_hook_active(void) { return mod_runtime_module().call_hook_depth != 0 ? 1 : 0; }

int32_t mod_own_view_only(void) {
  // Observer depth alone is not enough: with own view switched off, the guarded reads and writes
  // act normally again.
  return mod_runtime_module().observer_depth > 0 && mod_runtime_state().own_view ? 1 : 0;
}

int32_t mod_hook_request_return(PsxCpuContext* ctx) {
  if (mod_own_view_only()) return 0;
  ModRuntimeState& s = mod_runtime_state();
  // Compares pointers: ctx has to be the very context given to the running call or entry hook.
  // Outside a hook, or with a copy the hook made, the request is refused.
  if (!ctx || ctx != s.hook_context || !s.current_feature) return 0;
  s.return_requested = true;
  return 1;
}

// Puts the hook in the registry only; the dispatch table picks it up when mod_hooks_rebuild runs
// with this feature id in its list. The id, address and callback must all be set, or 0 is
// returned.
int32_t mod_api_add_call_hook(const char* id, uint32_t address, ModHookCallback hook) {
  if (!id || address == 0 || !hook) return 0;
  return mod_registry_add_call_hook(id, address, hook) ? 1 : 0;
}

int32_t mod_api_add_call_override(const char* id, uint32_t address, ModHookOverride handler) {
  if (!id || address == 0 || !handler) return 0;
  return mod_registry_add_call_override(id, address, handler) ? 1 : 0;
}

int32_t mod_api_add_entry_hook(const char* id, uint32_t address, ModHookCallback callback) {
  if (!id) return 0;
  return mod_registry_add_entry_hook(id, address, callback) ? 1 : 0;
}

int32_t mod_api_add_site_hook(const char* id, uint32_t address, uint32_t expected, ModHookCallback callback) {
  if (!id) return 0;
  return mod_registry_add_site_hook(id, address, expected, callback) ? 1 : 0;
}

// Goes straight into the dispatch table, so no rebuild is needed. Adding the same address, hook
// and override again returns 1 without a second row; addresses that differ only in segment bits
// count as the same.
int32_t mod_game_filter_add(uint32_t address, ModHookCallback hook, ModHookOverride override) {
  if (address == 0 || (!hook && !override)) return 0;
  const uint32_t a = address & 0x1FFFFFFFu;
  std::vector<ModCallHookRow>& rows = mod_runtime_module().filter_hook_table;
  for (const ModCallHookRow& r : rows)
    if (r.address == a && r.hook == hook && r.override == override) return 1;
  rows.push_back(ModCallHookRow{a, hook, override, nullptr});
  // The binary search needs sorted rows, so the order is restored after each addition.
  sort_by_address(rows);
  mod_call_hooks_recount();
  return 1;
}

int32_t mod_game_filter_add_hook(uint32_t address, ModHookCallback hook) {
  return hook ? mod_game_filter_add(address, hook, nullptr) : 0;
}

int32_t mod_game_filter_add_override(uint32_t address, ModHookOverride handler) {
  return handler ? mod_game_filter_add(address, nullptr, handler) : 0;
}

// ---- Widescreen and display ----------------------------------------------------------

int32_t mod_api_ws_cull_margin(void) {
  // Without attached video links the widescreen calls do nothing, and those with a result return
  // 0.
  const ModVideoLinks* v = mod_host_video();
  return v ? v->ws_cull_margin() : 0;
}
int32_t mod_api_ws_nw_extra_width(void) {
  const ModVideoLinks* v = mod_host_video();
  return v ? v->ws_nw_extra_width() : 0;
}
int32_t mod_api_ws_tag_packet_side(uint32_t packet_address, int32_t side) {
  const ModVideoLinks* v = mod_host_video();
  return v ? v->ws_tag_packet_side(packet_address, side) : 0;
}
int32_t mod_api_ws_tag_hud_packet(uint32_t packet_address, int32_t side) {
  const ModVideoLinks* v = mod_host_video();
  return v ? v->ws_tag_hud_packet(packet_address, side) : 0;
}
void mod_api_ws_tag_flat_quad(uint32_t packet_address) {
  if (const ModVideoLinks* v = mod_host_video()) v->ws_tag_flat_quad(packet_address);
}
void mod_api_ws_tag_scaled_packet(uint32_t packet_address, float scale) {
  if (const ModVideoLinks* v = mod_host_video()) v->ws_tag_scaled_packet(packet_address, scale);
}
int32_t mod_api_ws_tag_packet_flag(uint32_t packet_address, int32_t flag) {
  const ModVideoLinks* v = mod_host_video();
  return v ? v->ws_tag_packet_flag(packet_address, flag) : 0;
}
void mod_api_ws_backdrop_unsquash(int32_t mode) {
  if (const ModVideoLinks* v = mod_host_video()) v->ws_backdrop_unsquash(mode);
}
uint32_t mod_api_display_width(void) {
  uint32_t w = 0, h = 0;
  // The link reports both dimensions at once, so the height is fetched and dropped; without a link
  // the width stays 0.
  if (const ModVideoLinks* v = mod_host_video()) v->display_size(&w, &h);
  return w;
}
uint32_t mod_api_display_height(void) {
  uint32_t w = 0, h = 0;
  if (const ModVideoLinks* v = mod_host_video()) v->display_size(&w, &h);
  return h;
}

}  // extern "C"
