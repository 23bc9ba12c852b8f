// The mod system's view of the netplay front end: the lobby's mod plan and
// the registered title profile (called by app_static_init).
#pragma once

void app_mod_netplay_link(void);
