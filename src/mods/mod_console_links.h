// The mod runtime sits above the console. mod_attach_console hands it the
// console's services (guest memory and calls, the GPU ports, the SPU's
// transfers and voices) and fills the console's tables of the runtime's
// hooks (the core's entry, call and site hooks, the GPU's hints and frame
// callbacks, the drive's mod disc layer). The program calls it once at
// start-up, before the console runs; until then the console runs as without
// mods.
#pragma once

void mod_attach_console(void);
// Its groups, one per module of the console.
void mod_attach_bus(void);
void mod_attach_gpu(void);
void mod_attach_spu(void);
void mod_attach_disc(void);

// Hands the mod system its way into disc images: ModDiscReaderHooks over
// DiscImage, the stock image without the mod disc layer on top.
void disc_link_mod_reader(void);
