// Test programs of the feature layers start as the program does: the
// overlay tier, the mod runtime and the HD texture layer are linked with the
// console before the first test runs.
#include <gtest/gtest.h>

#include "hd/hd_console_links.h"
#include "mods/mod_console_links.h"
#include "overlay/overlay_console_links.h"

namespace {
class LayersAttached : public ::testing::Environment {
 public:
  void SetUp() override {
    overlay_attach_console();
    mod_attach_console();
    hd_attach_console();
  }
};
[[maybe_unused]] ::testing::Environment* const g_layers = ::testing::AddGlobalTestEnvironment(new LayersAttached);
}  // namespace
