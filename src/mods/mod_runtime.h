// The mod runtime's hooks into guest execution (mods/mod_hooks.cpp). The
// execution core and the interrupt service reach them through
// psx_core_mod_links (core/core_mod_links.h), the render passes directly.
#pragma once
#include <cstdint>

// ModHookContext and the three counts.
#include "core/core_mod_links.h"

extern "C" {
// Runs the entry hook registered for pc: 1 when one replaced the function
// (ctx->pc = ra), else 0.
int32_t mod_hook_function_entry(PsxCpuContext* ctx, uint32_t pc);
// 1 when an entry hook is registered at pc's physical address.
int32_t mod_hook_entry_wanted(uint32_t pc);
// Call hooks and overrides for a call target: nonzero when one replaced the
// function (ctx->pc = ra; the caller returns without running it).
int32_t mod_hook_call_target(PsxCpuContext* ctx, uint32_t target);
// 1 when a call hook or game-filter row is registered at target's physical
// address: the interpreter hands such transfers to the dispatcher.
int32_t mod_hook_call_wanted(uint32_t target);
// 1 when a site-hook row is registered at pc's physical address, whatever
// word it expects: the interpreter runs that word through its general
// executor, which calls mod_hook_instruction_site.
int32_t mod_hook_site_wanted(uint32_t pc);
// Instruction-site hooks whose expected word matches the fetched word and
// memory at pc.
void mod_hook_instruction_site(PsxCpuContext* ctx, uint32_t pc, uint32_t word);
void mod_hook_context_save(ModHookContext* out);
void mod_hook_context_restore(const ModHookContext* saved);
// 1 while a mod call hook runs.
int32_t mod_hook_active(void);
// Nonzero while an observer hook runs in own-view mode: mods then observe
// the guest and change nothing (every write and host service refuses).
int32_t mod_own_view_only(void);
// Guarded plan writes at the game executable's entry; 1 when applied.
int32_t mod_plan_apply_at_entry(uint32_t pc);
// The physical entry address a plan still waits for (its application not
// yet tried), else 0xFFFFFFFF.
uint32_t mod_plan_entry_pending(void);
// In-game text translation at a function entry (mods/mod_translate.h):
// may point the argument registers a0..a3 at translated copies.
void xlate_on_text_call(PsxCpuContext* ctx, uint32_t pc);
// 1 while capture or apply is on, so that xlate_on_text_call acts.
int32_t xlate_text_hook_armed(void);
// Per VBlank: frame callbacks of the active mod features (none here).
void mod_runtime_frame_tick(void);
// After each finished CPU-to-VRAM rectangle: the text-translation VRAM
// patches that lie inside it.
void xlate_on_vram_upload(int x, int y, int w, int h);
}
