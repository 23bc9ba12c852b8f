// What the crash report and the freeze watchdog read of the running console,
// and the orderly end of a terminate signal.
#pragma once

// Installs the crash sources and the terminate hook (before the handlers).
void launch_install_crash_sources(void);
