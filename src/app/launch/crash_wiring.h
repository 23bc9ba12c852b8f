// What the crash report and the freeze watchdog read of the running console,
// and the orderly end of a terminate signal.
#pragma once

// Installs the crash sources and the terminate hook (before the handlers).
void launch_install_crash_sources(void);
// True once a terminate signal (SIGINT, SIGTERM, SIGHUP) has asked the
// program to end: a launch it interrupted does not start the guest run.
bool launch_terminate_signalled(void);
