// The runtime registries: callback slots set once, the identifier rule,
// call, entry and site hooks with their address rules, the runtime id
// listing, and the resolver and preparer registries.
#include <gtest/gtest.h>

#include "mods/mod_plan.h"
#include "mods/mod_registry.h"

using namespace TarnwheelV4;

namespace {

// Records which callback ran last, 1 or 2. It is shared by the whole process, so a test resets it
// before relying on it.
int g_ran = 0;
void first() { g_ran = 1; }
void second() { g_ran = 2; }
// Hooks return nothing, while overrides such as take() return an int32_t; the two signatures go to
// different registration calls.
void observe(PsxCpuContext*, uint32_t) {}
int32_t take(PsxCpuContext*, uint32_t) { return 1; }

// The registries are global, so each test starts and ends with them cleared. Resolvers and
// preparers have clear calls of their own and are emptied only in TearDown.
class ModRegistry : public ::testing::Test {
 protected:
  void SetUp() override { mod_registry_clear(); }
  void TearDown() override {
    mod_registry_clear();
    mod_registry_clear_resolvers();
    mod_registry_clear_preparers();
  }
};

}  // namespace

// A refused second registration must leave the first callback in place, which is why the test also
// runs the slot and checks for 1 instead of 2. Null ids and null callbacks are refused as well.
TEST_F(ModRegistry, SlotsAreSetOnce) {
  EXPECT_TRUE(mod_registry_register_activation("psx.fast-loading", first));
  EXPECT_FALSE(mod_registry_register_activation("psx.fast-loading", second));
  EXPECT_FALSE(mod_registry_register_activation(nullptr, second));
  EXPECT_FALSE(mod_registry_set_frame_hook("psx.fast-loading", nullptr));
  g_ran = 0;
  mod_registry_run_activation("psx.fast-loading");
  EXPECT_EQ(g_ran, 1);
  mod_registry_run_frame_hook("psx.fast-loading");  // none set: nothing runs
  mod_registry_run_activation("unknown");
  EXPECT_EQ(g_ran, 1);
  EXPECT_TRUE(mod_registry_register_restore_hook("r", second));
  mod_registry_run_restore_hook("r");
  EXPECT_EQ(g_ran, 2);
}

// Each accepted id is used once, so a refusal can only come from the name and not from an occupied
// slot. The length limit is tested on both sides, at 96 and 97 characters.
TEST_F(ModRegistry, IdentifierRule) {
  const std::string max(96, 'a');
  for (const std::string& id : {std::string("a"), std::string("mix-0.9_z"), max})
    EXPECT_TRUE(mod_registry_set_activation(id, first)) << id;
  for (const std::string& id : {std::string(".a"), std::string("a."), std::string("Aa"), std::string("a b"),
                                std::string(""), std::string(97, 'a')})
    EXPECT_FALSE(mod_registry_set_activation(id, first)) << id;
}

// 0x80012340 and 0xA0012340 are the cached and uncached views of one physical address. Id "a"
// cannot take both, even with a hook for one and an override for the other, but id "b" can use the
// same address.
TEST_F(ModRegistry, CallHooksOnePerPhysicalAddressAndId) {
  EXPECT_TRUE(mod_registry_add_call_hook("a", 0x80012340, observe));
  EXPECT_FALSE(mod_registry_add_call_override("a", 0xA0012340, take));
  EXPECT_TRUE(mod_registry_add_call_override("b", 0xA0012340, take));
  EXPECT_FALSE(mod_registry_add_call_hook("c", 0, observe));
  EXPECT_FALSE(mod_registry_add_call_hook("c", 0x80010000, nullptr));
  const auto hooks = mod_registry_call_hooks("b");
  ASSERT_EQ(hooks.size(), 1u);
  // Call hooks keep the address as it was given, whereas site and entry hooks store the physical
  // one.
  EXPECT_EQ(hooks[0].address, 0xA0012340u);
  EXPECT_EQ(hooks[0].callback, nullptr);
  EXPECT_EQ(hooks[0].override, take);
  EXPECT_TRUE(mod_registry_call_hooks("nobody").empty());
}

TEST_F(ModRegistry, SiteAndEntryHookAddresses) {
  // This is the last aligned word below 8 MB. The next address, 0x80800000, is out of range, and
  // 0x80010002 is not word-aligned.
  EXPECT_TRUE(mod_registry_add_site_hook("s", 0x807FFFFC, 0x1234, observe));
  EXPECT_FALSE(mod_registry_add_site_hook("s", 0x80800000, 0, observe));
  EXPECT_FALSE(mod_registry_add_site_hook("s", 0x80010002, 0, observe));
  EXPECT_FALSE(mod_registry_add_site_hook("s", 0x007FFFFC, 0, observe));  // same site, same id
  EXPECT_TRUE(mod_registry_add_site_hook("t", 0x807FFFFC, 0, observe));   // another id
  ASSERT_EQ(mod_registry_site_hooks("s").size(), 1u);
  EXPECT_EQ(mod_registry_site_hooks("s")[0].address, 0x7FFFFCu);
  EXPECT_EQ(mod_registry_site_hooks("s")[0].expected, 0x1234u);

  EXPECT_FALSE(mod_registry_add_entry_hook("e", 0x80010000, observe));  // guest RAM
  // Entry hooks follow the opposite rule to site hooks and must lie outside guest RAM. An address
  // can be claimed once across all ids: the three views in the loop below share physical
  // 0x0F000100 and are refused for "f" too.
  EXPECT_TRUE(mod_registry_add_entry_hook("e", 0x8F000100, observe));
  for (uint32_t other : {0x0F000100u, 0xAF000100u, 0x8F000100u})
    EXPECT_FALSE(mod_registry_add_entry_hook("f", other, observe)) << std::hex << other;
  EXPECT_FALSE(mod_registry_add_entry_hook("f", 0xCF000100u, observe));
  EXPECT_FALSE(mod_registry_add_entry_hook("f", 0x8F000102u, observe));
  EXPECT_EQ(mod_registry_entry_hooks("e")[0].address, 0x0F000100u);

  // Only site hooks: a runtime, but not listed.
  EXPECT_TRUE(mod_registry_has_runtime("s"));
  EXPECT_TRUE(mod_registry_has_runtime("e"));
  // Every registration for "f" was refused, and a refusal leaves no trace of the id.
  EXPECT_FALSE(mod_registry_has_runtime("f"));
  EXPECT_TRUE(mod_registry_set_restore_hook("only-restore", first));
  EXPECT_TRUE(mod_registry_has_runtime("only-restore"));
  // The ids "s" and "t" have only site hooks and "only-restore" has only a restore hook, so "e"
  // with its entry hook is the one id listed.
  EXPECT_EQ(mod_registry_runtime_ids(), std::vector<std::string>{"e"});
}

// Resolver ids follow the same lower-case rule, and a taken id is refused even when the same
// function is offered again.
TEST_F(ModRegistry, ResolversAndPreparers) {
  auto resolver = [](const ModPackage&, const ModSelection&, const ModResolveContext&, std::vector<ModPlanWrite>&,
                     std::vector<std::string>&) { return true; };
  EXPECT_TRUE(mod_registry_register_resolver("r1", resolver));
  EXPECT_FALSE(mod_registry_register_resolver("r1", resolver));
  EXPECT_FALSE(mod_registry_register_resolver("R1", resolver));
  EXPECT_FALSE(mod_registry_register_resolver("r2", nullptr));
  EXPECT_TRUE(mod_registry_find_resolver("r1"));
  EXPECT_FALSE(mod_registry_find_resolver("r2"));
  mod_registry_clear_resolvers();
  EXPECT_FALSE(mod_registry_find_resolver("r1"));

  auto prep = [](const ModPrepareRequest&, std::map<std::string, std::filesystem::path>&, std::string&) {
    return true;
  };
  // The first function is required and the second is optional. A missing second one is stored as
  // empty, so callers have to test it before calling.
  EXPECT_FALSE(mod_registry_register_preparer("p", nullptr, prep));
  EXPECT_TRUE(mod_registry_register_preparer("p", prep, nullptr));
  EXPECT_FALSE(mod_registry_register_preparer("p", prep, prep));
  ASSERT_NE(mod_registry_find_preparer("p"), nullptr);
  EXPECT_FALSE(mod_registry_find_preparer("p")->second);
  EXPECT_EQ(mod_registry_find_preparer("q"), nullptr);
}
