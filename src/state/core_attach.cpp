// The save-state layer's services the execution core calls at its safe
// points (core/core_links.h). Filled as soon as anything in this layer arms:
// a queued save or load, a boot state, the rollback self-check.
#include "core/core_links.h"
#include "state/netplay_interfaces.h"
#include "state/savestate.h"
#include "state/savestate_slots.h"
#include "state/selfcheck.h"

void savestate_attach_core(void) {
  if (psx_core_links.state.savestate_execute_pending == savestate_execute_pending) return;
  psx_core_links.state = PsxCoreStateLinks{netplay_active,
                                           rb_run_restart_pc,
                                           rb_selfcheck_enabled,
                                           rb_selfcheck_safe_point,
                                           savestate_execute_pending,
                                           savestate_write_boot_state,
                                           netplay_resimulating,
                                           netplay_sim_tick,
                                           netplay_rb_trace_enabled,
                                           rb_selfcheck_window_active,
                                           savestate_set_disc_index};
  const int index = psx_core_links_unclaimed_disc_index();
  if (index >= 0) savestate_set_disc_index(index);
}
