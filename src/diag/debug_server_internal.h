// What the debug server's files share inside the diagnostics module.
#pragma once
#include "diag/debug_server.h"

// The handler registered under name (null when none); known is false for a
// name that is not in the table.
DebugCommandHandler debug_server_find(const char* name, bool* known);

// The start-up arming around the socket set-up (debug_tables.cpp): the part
// that runs before the socket and the part after the I/O thread.
void debug_arm_before_socket(void);
void debug_arm_after_threads(void);
// At the stop: the recorders the start armed stop recording (what they
// hold stays).
void debug_disarm_at_stop(void);
