/*
 * Answers the self-check's window query with a constant 0: none is active.
 */
#include "state/session_services.h"

extern "C" {
int rb_selfcheck_window_active(void) { return 0; }
}
