#include "state/session_services.h"

extern "C" {
int rb_selfcheck_window_active(void) { return 0; }
int netplay_resimulating(void) { return 0; }
uint32_t netplay_sim_tick(void) { return 0; }
int netplay_rb_trace_enabled(void) { return 0; }
}
