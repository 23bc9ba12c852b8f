// The text image guard armed from the game's EXE at start-up: the local EXE
// when there is one, else the boot EXE on the disc image.
#pragma once
#include <cstdint>

// Arms the text image guard from the local EXE, else from the disc's boot
// EXE (disc_image_path may be null), else prints the not-armed warning.
// Start-up, once.
void psx_exe_arm_text_guard(const char* local_exe_path, uint32_t load_address, const char* disc_image_path);
