// Shared between the mod disc layer's files (mod_disc*.cpp); not for use
// outside the layer.
#pragma once
#include <string>

// The layer serves reads (set when the disc is mounted).
bool mod_disc_layer_enabled(void);
// Turns the disc plan back on (the catalog open).
void mod_disc_plan_enable(void);
// The image the layer reads the stock disc from: the boot image override,
// else the launch's disc image; empty when neither is known.
std::string mod_disc_image_path(void);
