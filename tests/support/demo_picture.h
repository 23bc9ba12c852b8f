// The picture the demo disc shows: 320 x 240 RGB from the buffer it
// finished last (display area y 0 or 256), read through the GPU's display.
#pragma once
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "gpu/display.h"
#include "gpu/gpu.h"

namespace tw_test {

inline constexpr int kDemoWidth = 320, kDemoHeight = 240;
using DemoPicture = std::vector<std::array<uint8_t, 3>>;

inline DemoPicture grab_demo_picture() {
  char text[4096];
  psx_gpu_state_dump(text, sizeof text);
  const std::string dump(text);
  const size_t at = dump.find(" display_area_y ");
  PsxDisplayInfo info{};
  info.y = at == std::string::npos ? 0 : static_cast<int32_t>(std::strtoul(dump.c_str() + at + 16, nullptr, 16));
  info.width = kDemoWidth;
  info.height = kDemoHeight;
  DemoPicture px(kDemoWidth * kDemoHeight);
  for (int y = 0; y < kDemoHeight; ++y)
    for (int x = 0; x < kDemoWidth; ++x) {
      auto& p = px[y * kDemoWidth + x];
      psx_gpu_read_display_pixel(&info, x, y, &p[0], &p[1], &p[2]);
    }
  return px;
}

}  // namespace tw_test
