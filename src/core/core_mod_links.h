// The mod runtime's hooks into guest execution, as the execution core and
// the interrupt service call them. The mod runtime sits above the console:
// it fills psx_core_mod_links when it attaches (mod_attach_console), and
// until then every slot answers as a runtime without mods would (nothing
// registered, nothing replaced). The core tests the three counts before it
// calls a dispatch slot; with empty hook tables they stay 0 and every hook
// costs one test.
#pragma once
#include <cstdint>

struct PsxCpuContext;
namespace TarnwheelV4 {
struct ModActiveFeature;
}

// The mod hook dispatch context (nesting depth, current feature, CPU
// context, return request); saved around exception frames.
struct ModHookContext {
  int32_t depth;
  const TarnwheelV4::ModActiveFeature* feature;
  PsxCpuContext* ctx;
  int32_t return_requested;
};

extern "C" {
// The rows of the entry-hook table, the call-hook and game-filter tables
// together, and the site-hook table (kept by the mod runtime).
extern int32_t mod_entry_hooks_installed;
extern int32_t mod_call_hooks_present;
extern int32_t mod_site_hooks_present;
// Moves on whenever the site-hook table is rebuilt or cleared.
extern uint32_t mod_site_hooks_generation;
}

struct PsxCoreModLinks {
  // Runs the entry hook registered for pc: 1 when one replaced the function
  // (ctx->pc = ra), else 0.
  int32_t (*function_entry)(PsxCpuContext* ctx, uint32_t pc);
  // 1 when an entry hook is registered at pc's physical address.
  int32_t (*entry_wanted)(uint32_t pc);
  // Call hooks and overrides for a call target: nonzero when one replaced
  // the function (ctx->pc = ra; the caller returns without running it).
  int32_t (*call_target)(PsxCpuContext* ctx, uint32_t target);
  // 1 when a call hook or game-filter row is registered at target's physical
  // address: the interpreter hands such transfers to the dispatcher.
  int32_t (*call_wanted)(uint32_t target);
  // 1 when a site-hook row is registered at pc's physical address, whatever
  // word it expects: the interpreter runs that word through its general
  // executor, which calls instruction_site.
  int32_t (*site_wanted)(uint32_t pc);
  // Instruction-site hooks whose expected word matches the fetched word and
  // memory at pc.
  void (*instruction_site)(PsxCpuContext* ctx, uint32_t pc, uint32_t word);
  void (*context_save)(ModHookContext* out);
  void (*context_restore)(const ModHookContext* saved);
  // 1 while a mod call hook runs.
  int32_t (*hook_active)(void);
  // Nonzero while an observer hook runs in own-view mode: mods then observe
  // the guest and change nothing (every write and host service refuses).
  int32_t (*own_view_only)(void);
  // Guarded plan writes at the game executable's entry; 1 when applied.
  int32_t (*plan_apply_at_entry)(uint32_t pc);
  // The physical entry address a plan still waits for (its application not
  // yet tried), else 0xFFFFFFFF.
  uint32_t (*plan_entry_pending)(void);
  // In-game text translation at a function entry: may point the argument
  // registers a0..a3 at translated copies.
  void (*text_call)(PsxCpuContext* ctx, uint32_t pc);
  // 1 while capture or apply is on, so that text_call acts.
  int32_t (*text_hook_armed)(void);
};

extern PsxCoreModLinks psx_core_mod_links;
