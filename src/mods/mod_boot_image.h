// The disc image a mod supplies in place of the stock disc (the mod system's
// private derived-disc cache). No mod builds one in this build.
#pragma once
#include <filesystem>

// The image to boot instead of the stock disc; empty when no mod supplies
// one. The first call constructs it empty.
const std::filesystem::path& mod_boot_image_override();
