/*
 * Joins the mod runtime to the console by filling the core's hook table and then running the bus,
 * GPU, SPU and disc attachments.
 */
#include "mods/mod_console_links.h"

#include "core/core_mod_links.h"
#include "mods/mod_runtime.h"

void mod_attach_console(void) {
  // The initialiser is positional, so the functions must follow the member order of
  // PsxCoreModLinks. Swapping two with the same signature would still compile and route calls to
  // the wrong hook.
  psx_core_mod_links = PsxCoreModLinks{mod_hook_function_entry,
                                       mod_hook_entry_wanted,
                                       mod_hook_call_target,
                                       mod_hook_call_wanted,
                                       mod_hook_site_wanted,
                                       mod_hook_instruction_site,
                                       mod_hook_context_save,
                                       mod_hook_context_restore,
                                       mod_hook_active,
                                       mod_own_view_only,
                                       mod_plan_apply_at_entry,
                                       mod_plan_entry_pending,
                                       xlate_on_text_call,
                                       xlate_text_hook_armed};
  mod_attach_bus();
  mod_attach_gpu();
  mod_attach_spu();
  mod_attach_disc();
}
