// The HD texture layer sits above the console. hd_attach_console fills the
// GPU's table of its services (VRAM events and the texture dump); the
// program calls it once at start-up, before the renderer starts. Until then
// the GPU runs as without the layer.
#pragma once

void hd_attach_console(void);
