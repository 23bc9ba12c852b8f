// Launch preparation with a registered media preparer: the ordinary launch
// runs the preparer's first callable, the provider variant its second one
// (and only for the duration of its call); each run is timed as a
// media_provider scope inside prepare_resources, and the stock disc is
// fingerprinted only when its path changes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "mods/mod_launch.h"
#include "mods/mod_registry.h"
#include "mods/mod_runtime_state.h"
#include "mods_fixture.h"

using namespace TarnwheelV4;

namespace {

class LaunchPrepare : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string made = "prepared";
    root_.write("mods/installed/port/1.0.0/manifest.toml",
                mods_test::manifest("port", "1.0.0",
                                    mods_test::feature("f", true) +
                                        "[[resource]]\nfeature = \"f\"\nid = \"data\"\nlabel = \"Data\"\n"
                                        "required = true\nsize = 8\nsha256 = \"" +
                                        mod_sha256_hex(made.data(), made.size()) + "\"\n",
                                    "prepare = \"extract\""));
    output_ = root_.write("out/data.bin", made);
    disc_ = root_.write("disc.bin", std::string(2352, '\0'));
    auto preparer = [this](const char* which) {
      return [this, which](const ModPrepareRequest& request, std::map<std::string, std::filesystem::path>& outputs,
                           std::string&) {
        calls_.push_back(which);
        imports_ = request.imports_dir;
        outputs["data"] = output_;
        return true;
      };
    };
    ASSERT_TRUE(mod_registry_register_preparer("extract", preparer("first"), preparer("provider")));
    setenv("LOCALAPPDATA", root_.path().c_str(), 1);
    std::string error;
    ASSERT_TRUE(mod_catalog_open(root_.path() / "mods", "SLUS-00001", 0, "", &error)) << error;
  }
  void TearDown() override {
    unsetenv("LOCALAPPDATA");
    mod_registry_clear_preparers();
  }

  // The scopes appended since before, oldest first.
  static std::vector<ModLaunchTiming> since(uint64_t before) {
    std::vector<ModLaunchTiming> all(256);
    uint64_t total = 0;
    all.resize(mod_launch_timings_snapshot(all.data(), all.size(), &total, nullptr));
    std::vector<ModLaunchTiming> out;
    for (const ModLaunchTiming& t : all)
      if (t.seq > before) out.push_back(t);
    return out;
  }
  // The scopes but the disc fingerprint's, which runs on a thread of its own
  // and so lands anywhere among them: expects `hashes` of them, ok and on
  // no other scope.
  static std::vector<ModLaunchTiming> without_disc_hash(const std::vector<ModLaunchTiming>& scopes, size_t hashes) {
    std::vector<ModLaunchTiming> out;
    size_t seen = 0;
    for (const ModLaunchTiming& t : scopes) {
      if (t.stage != kModStageDiscHash) {
        out.push_back(t);
        continue;
      }
      ++seen;
      EXPECT_EQ(t.ok, 1u);
      EXPECT_EQ(t.parent_id, 0u);
    }
    EXPECT_EQ(seen, hashes);
    return out;
  }
  // The launch's "startup.disc_hash" counter.
  static uint64_t disc_hashes() {
    const char* names[128];
    uint64_t values[128], frames[128];
    const int32_t n = mod_counters_snapshot(names, values, frames, 128, nullptr);
    for (int32_t i = 0; i < n && i < 128; ++i)
      if (std::string(names[i]) == "startup.disc_hash") return values[i];
    return 0;
  }
  static uint64_t total() {
    uint64_t n = 0;
    mod_launch_timings_snapshot(nullptr, 0, &n, nullptr);
    return n;
  }

  mods_test::ModsRoot root_;
  std::filesystem::path output_, disc_, imports_;
  std::vector<std::string> calls_;
};

TEST_F(LaunchPrepare, ProviderVariantRunsTheSecondCallableForItsCallOnly) {
  std::string error;
  uint64_t before = total();
  const uint64_t hashes = disc_hashes();
  ASSERT_TRUE(mod_launch_prepare_provider(disc_, &error, true)) << error;
  EXPECT_EQ(calls_, std::vector<std::string>{"provider"});
  EXPECT_EQ(imports_, root_.path() / "tarnwheel/imports");
  mod_disc_sha256();
  std::vector<ModLaunchTiming> scopes = without_disc_hash(since(before), 1);
  std::vector<uint32_t> stages;
  for (const ModLaunchTiming& t : scopes) stages.push_back(t.stage);
  EXPECT_EQ(stages, (std::vector<uint32_t>{kModStageMediaProvider, kModStagePrepareResources, kModStageResolve,
                                           kModStageOverlayVerify, kModStageDerivedDisc, kModStageSaveState,
                                           kModStageBuildDiscIndex, kModStageCommit}));
  ASSERT_EQ(scopes.size(), 8u);
  EXPECT_STREQ(scopes[0].package, "port");
  EXPECT_STREQ(scopes[0].feature, "f");
  EXPECT_EQ(scopes[0].ok, 1u);
  EXPECT_EQ(scopes[0].parent_id, scopes[1].scope_id);
  EXPECT_EQ(mod_package_manager().resource_path("port", "f", "data"), output_);

  // The flag fell again: the ordinary launch runs the first callable, and
  // the unchanged disc path is not fingerprinted again.
  before = total();
  ASSERT_TRUE(mod_launch_prepare(disc_, &error, true)) << error;
  EXPECT_EQ(calls_, (std::vector<std::string>{"provider", "first"}));
  for (const ModLaunchTiming& t : since(before)) EXPECT_NE(t.stage, kModStageDiscHash);
  EXPECT_EQ(disc_hashes(), hashes + 1);
}

TEST_F(LaunchPrepare, AFailingPreparerEndsTheLaunchAndItsScopeIsNotOk) {
  // A preparer without a provider callable fails the provider variant.
  mod_registry_clear_preparers();
  ASSERT_TRUE(mod_registry_register_preparer(
      "extract",
      [](const ModPrepareRequest&, std::map<std::string, std::filesystem::path>&, std::string&) { return true; },
      nullptr));
  std::string error;
  const uint64_t before = total();
  EXPECT_FALSE(mod_launch_prepare_provider(disc_, &error, true));
  EXPECT_EQ(error, "port package: ");
  EXPECT_EQ(mod_last_error(), "port package: ");
  mod_disc_sha256();
  const std::vector<ModLaunchTiming> scopes = without_disc_hash(since(before), 1);
  ASSERT_EQ(scopes.size(), 3u);  // media_provider, prepare_resources, commit
  EXPECT_EQ(scopes[0].stage, kModStageMediaProvider);
  EXPECT_EQ(scopes[0].ok, 0u);
  EXPECT_EQ(scopes[1].ok, 0u);
  EXPECT_EQ(scopes[2].stage, kModStageCommit);
  EXPECT_EQ(scopes[2].ok, 0u);
}

}  // namespace

namespace {

// Without packages the launch does not wait for the disc's fingerprint; the
// plan's fingerprint, asked for later, is the one a launch that waited gets.
TEST(LaunchPrepareDeferred, APlanWithoutPackagesTakesTheDiscFingerprintWhenAskedFor) {
  mods_test::ModsRoot root;
  const std::filesystem::path disc = root.write("disc.bin", std::string(3 * 2352, '\x5a'));
  setenv("LOCALAPPDATA", root.path().c_str(), 1);
  std::string error;
  ASSERT_TRUE(mod_catalog_open(root.path() / "mods", "SLUS-00001", 0, "", &error)) << error;
  ASSERT_TRUE(mod_launch_prepare(disc, &error, false)) << error;
  std::string digest;
  ASSERT_TRUE(mod_image_fingerprint(disc, &digest, &error)) << error;
  const std::string text = "source_disc=" + digest + "\n";
  EXPECT_EQ(mod_active_plan_fingerprint(), mod_sha256_hex(text.data(), text.size()));
  EXPECT_EQ(mod_disc_sha256(), digest);
  EXPECT_FALSE(mod_active_plan().fingerprint_deferred);
  // A new catalog forgets the disc; a new launch takes it again.
  ASSERT_TRUE(mod_catalog_open(root.path() / "mods", "SLUS-00001", 0, "", &error)) << error;
  EXPECT_EQ(mod_disc_sha256(), "");
  ASSERT_TRUE(mod_launch_prepare(disc, &error, false)) << error;
  EXPECT_EQ(mod_disc_sha256(), digest);
  unsetenv("LOCALAPPDATA");
}

// Packages whose targets name no disc stand before the disc's fingerprint
// is known (they match any disc): the plan and, asked for later, its
// fingerprint are those of a launch that waited. A package that names the
// disc makes the launch match it against the fingerprint.
TEST(LaunchPrepareDeferred, PackagesNamingNoDiscStandAndOnesNamingItAreMatched) {
  mods_test::ModsRoot root;
  // Big enough that hashing it usually outlasts the launch's resolution.
  const std::filesystem::path disc = root.write("disc.bin", std::string(4096 * 2352, '\x33'));
  root.add("mods/installed", "any", "1.0.0", mods_test::feature("f", true));
  setenv("LOCALAPPDATA", root.path().c_str(), 1);
  std::string error, digest;
  ASSERT_TRUE(mod_image_fingerprint(disc, &digest, &error)) << error;
  ASSERT_TRUE(mod_catalog_open(root.path() / "mods", "SLUS-00001", 0, "", &error)) << error;
  EXPECT_FALSE(mod_package_manager().resolve_reads_disc());
  ASSERT_TRUE(mod_launch_prepare(disc, &error, true)) << error;
  ASSERT_EQ(mod_active_plan().packages.size(), 1u);
  const ModPlan waited = mod_package_manager().resolve("SLUS-00001", "", digest, false);
  ASSERT_TRUE(waited.ok);
  EXPECT_EQ(mod_active_plan_fingerprint(), waited.fingerprint);
  EXPECT_EQ(mod_disc_sha256(), digest);

  root.add("mods/installed", "exact", "1.0.0", "disc_sha256 = \"" + digest + "\"\n" + mods_test::feature("g", true));
  ASSERT_TRUE(mod_catalog_open(root.path() / "mods", "SLUS-00001", 0, "", &error)) << error;
  EXPECT_TRUE(mod_package_manager().resolve_reads_disc());
  ASSERT_TRUE(mod_launch_prepare(disc, &error, true)) << error;
  EXPECT_EQ(mod_active_plan().packages.size(), 2u);
  EXPECT_FALSE(mod_active_plan().fingerprint_deferred);
  EXPECT_EQ(mod_active_plan_fingerprint(), mod_package_manager().resolve("SLUS-00001", "", digest, false).fingerprint);
  unsetenv("LOCALAPPDATA");
}

}  // namespace
