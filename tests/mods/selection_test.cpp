// Selection records and their edits, constraint evaluation under a
// selection, resource paths, the effective selection across package
// requirements and the removal of installed versions, over temporary mods
// roots.
#include <gtest/gtest.h>

#include "mods_fixture.h"

using namespace TarnwheelV4;
using mods_test::feature;
using mods_test::ModsRoot;

namespace fs = std::filesystem;

namespace {

std::string int_option(const std::string& f, const std::string& id, const std::string& label, int def) {
  return "[[option]]\nfeature = \"" + f + "\"\nid = \"" + id + "\"\nlabel = \"" + label +
         "\"\ntype = \"integer\"\nmin = 0\nmax = 5\ndefault = " + std::to_string(def) + "\n";
}

std::string requires_feature(const std::string& f, const std::string& req, const std::string& option = "",
                             const std::string& value = "") {
  std::string t = "[[constraint]]\nfeature = \"" + f + "\"\nkind = \"requires_feature\"\nrequires_feature = \"" + req + "\"\n";
  if (!option.empty()) t += "requires_option = \"" + option + "\"\nrequires_value = \"" + value + "\"\n";
  return t;
}

// alpha: extra -> turbo -> base (level = 2), an ordered pair lo <= hi on
// base, a cycle c1 <-> c2, a folder resource with a default and a shared
// input; legacy: one implicit feature with a choice option.
void add_alpha(const ModsRoot& root) {
  const std::string body =
      feature("base") + feature("turbo") + feature("extra") + feature("c1") + feature("c2") +
      int_option("base", "level", "Level", 0) + int_option("base", "lo", "Low", 1) + int_option("base", "hi", "High", 3) +
      requires_feature("turbo", "base", "level", "2") + requires_feature("extra", "turbo") +
      "[[constraint]]\nfeature = \"base\"\nkind = \"ordered_integer\"\ndirection = \"nondecreasing\"\n"
      "options = [\"lo\", \"hi\"]\n" +
      requires_feature("c1", "c2") + requires_feature("c2", "c1") +
      "[[resource]]\nfeature = \"base\"\nid = \"tex\"\nlabel = \"Textures\"\nformat = \"folder\"\ndefault = \"textures\"\n"
      "[[resource]]\nfeature = \"base\"\nid = \"escape\"\nlabel = \"Escape\"\ndefault = \"link/x.bin\"\n"
      "[[resource]]\nfeature = \"base\"\nid = \"disc\"\nlabel = \"Disc\"\nformat = \"psx-disc\"\n"
      "size = 10\nsha256 = \"" + std::string(64, 'a') + "\"\n";
  root.add("installed", "alpha", "1.0.0", body);
  fs::create_directories(root.path() / "installed/alpha/1.0.0/textures");
  root.add("installed", "legacy", "1.0.0",
           "[[option]]\nid = \"speed\"\nlabel = \"Speed\"\ntype = \"choice\"\ndefault = \"slow\"\n"
           "choice = [{ value = \"slow\", label = \"Slow\" }, { value = \"fast\", label = \"Fast\" }]\n");
}

}  // namespace

TEST(ModSelectionEdits, PackageLevel) {
  ModsRoot root;
  add_alpha(root);
  ModPackageManager m(root.path());
  ASSERT_TRUE(m.refresh(nullptr));
  ASSERT_TRUE(m.ignored_manifests.empty()) << m.ignored_manifests[0];
  std::string error;
  EXPECT_FALSE(m.set_package_enabled("nothing", true, &error));
  EXPECT_EQ(error, "package is not installed");
  EXPECT_FALSE(m.set_package_enabled("alpha", true, &error));
  EXPECT_EQ(error, "feature-style packages must be enabled per feature");
  EXPECT_TRUE(m.set_package_enabled("legacy", true, &error));
  EXPECT_TRUE(m.feature_enabled("legacy", "legacy"));
  EXPECT_FALSE(m.set_package_option("legacy", "speed", "warp", &error));
  EXPECT_EQ(error, "invalid option value");
  EXPECT_FALSE(m.set_package_option("legacy", "other", "fast", &error));
  EXPECT_EQ(error, "unknown package option");
  EXPECT_FALSE(m.set_package_option("alpha", "level", "1", &error));
  EXPECT_EQ(error, "feature-style package options must name a feature");
  EXPECT_TRUE(m.set_package_option("legacy", "speed", "fast", &error));
  EXPECT_EQ(m.feature_option_value("legacy", "legacy", "speed"), "fast");

  EXPECT_FALSE(m.select_version("legacy", "1.0.0.", &error));
  EXPECT_EQ(error, "package version is not installed");
  EXPECT_TRUE(m.select_version("legacy", "1.0.0", &error));
  m.package_selections["legacy"].version = "2.0.0";
  EXPECT_FALSE(m.set_package_enabled("legacy", false, &error));
  EXPECT_EQ(error, "package/version is not installed");
}

TEST(ModSelectionEdits, FeaturesFollowTheirConstraints) {
  ModsRoot root;
  add_alpha(root);
  ModPackageManager m(root.path());
  ASSERT_TRUE(m.refresh(nullptr));
  std::string error;
  EXPECT_FALSE(m.set_feature_enabled("alpha", "legacy", true, &error));
  EXPECT_EQ(error, "unknown package feature");

  // Switching on the end of a chain switches on everything it requires,
  // with the required option value.
  ASSERT_TRUE(m.set_feature_enabled("alpha", "extra", true, &error)) << error;
  EXPECT_TRUE(m.feature_enabled("alpha", "turbo"));
  EXPECT_TRUE(m.feature_enabled("alpha", "base"));
  EXPECT_EQ(m.feature_option_value("alpha", "base", "level"), "2");

  // Changing the required value switches off, transitively, what needs it.
  ASSERT_TRUE(m.set_feature_option("alpha", "base", "level", "3", &error)) << error;
  EXPECT_TRUE(m.feature_enabled("alpha", "base"));
  EXPECT_FALSE(m.feature_enabled("alpha", "turbo"));
  EXPECT_FALSE(m.feature_enabled("alpha", "extra"));

  ASSERT_TRUE(m.set_feature_enabled("alpha", "extra", true, &error));
  ASSERT_TRUE(m.set_feature_enabled("alpha", "base", false, &error));
  EXPECT_FALSE(m.feature_enabled("alpha", "turbo"));
  EXPECT_FALSE(m.feature_enabled("alpha", "extra"));

  // An ordered pair: the edit that breaks it is refused, nothing changes.
  ASSERT_TRUE(m.set_feature_enabled("alpha", "base", true, &error));
  const ModSelection before = m.package_selections["alpha"];
  EXPECT_FALSE(m.set_feature_option("alpha", "base", "lo", "4", &error));
  EXPECT_EQ(error, "alpha/base: Low must be less than or equal to High");
  EXPECT_EQ(m.feature_option_value("alpha", "base", "lo"), "1");
  EXPECT_EQ(m.package_selections["alpha"].features.size(), before.features.size());
  EXPECT_FALSE(m.set_feature_option("alpha", "base", "lo", "01", &error));
  EXPECT_EQ(error, "invalid feature option value");
  EXPECT_FALSE(m.set_feature_option("alpha", "turbo", "lo", "1", &error));
  EXPECT_EQ(error, "unknown feature option");

  // A cycle of requirements ends.
  ASSERT_TRUE(m.set_feature_enabled("alpha", "c1", true, &error)) << error;
  EXPECT_TRUE(m.feature_enabled("alpha", "c2"));
  // An option edit on a package without a selection creates an empty one
  // and keeps the features' default states.
  ModPackageManager fresh(root.path());
  ASSERT_TRUE(fresh.refresh(nullptr));
  ASSERT_TRUE(fresh.set_feature_option("alpha", "base", "hi", "5", &error)) << error;
  EXPECT_FALSE(fresh.package_selections["alpha"].features["base"].is_explicit);
  EXPECT_FALSE(fresh.feature_enabled("alpha", "base"));
}

TEST(ModSelectionEdits, ConstraintEvaluation) {
  ModsRoot root;
  add_alpha(root);
  ModPackageManager m(root.path());
  ASSERT_TRUE(m.refresh(nullptr));
  const ModPackage& p = *m.selected_package("alpha");
  ModSelection s;
  std::string message;
  const ModConstraint& turbo = p.constraints[0];
  const ModConstraint& ordered = p.constraints[2];
  EXPECT_TRUE(runtime_constraint_satisfied(p, s, turbo, &message));  // turbo is off
  s.features["turbo"] = {true, true, {}, {}};
  EXPECT_FALSE(runtime_constraint_satisfied(p, s, turbo, &message));
  EXPECT_EQ(message, "requires Feature base to be enabled");
  s.features["base"] = {true, true, {{"level", "1"}, {"lo", "3"}, {"hi", "2"}}, {}};
  EXPECT_FALSE(runtime_constraint_satisfied(p, s, turbo, &message));
  EXPECT_EQ(message, "requires Feature base Level = 2");
  EXPECT_FALSE(runtime_constraint_satisfied(p, s, ordered, &message));
  EXPECT_EQ(message, "Low must be less than or equal to High");
  s.features["base"].values["lo"] = "+1";
  EXPECT_FALSE(runtime_constraint_satisfied(p, s, ordered, &message));
  EXPECT_EQ(message, "constraint references a non-integer value");
  ModConstraint odd = ordered;
  odd.kind = static_cast<ModConstraintKind>(7);
  EXPECT_FALSE(runtime_constraint_satisfied(p, s, odd, &message));
  EXPECT_EQ(message, "unsupported constraint kind");
  const std::string f = "base", o = "lo", v = "0";
  EXPECT_EQ(mod_option_value_override(p, s, "base", "lo", &f, &o, &v), "0");
  EXPECT_EQ(mod_option_value_override(p, s, "base", "hi", &f, &o, &v), "2");
}

TEST(ModSelectionEdits, Resources) {
  ModsRoot root;
  add_alpha(root);
  root.write("outside/x.bin", "x");
  fs::create_symlink(root.path() / "outside", root.path() / "installed/alpha/1.0.0/link");
  const auto disc = root.write("disc.bin", "0123456789");
  // beta shares a source with gamma.
  const std::string shared = "[[resource]]\nfeature = \"f\"\nid = \"src\"\nlabel = \"Source\"\ninput_only = true\n"
                             "shared_source = \"donor\"\n";
  root.add("installed", "beta", "1.0.0", feature("f") + shared, "prepare = \"prep\"\n");
  root.add("installed", "gamma", "1.0.0", feature("f") + shared, "prepare = \"prep\"\n");
  ModPackageManager m(root.path());
  ASSERT_TRUE(m.refresh(nullptr)) << (m.ignored_manifests.empty() ? "" : m.ignored_manifests[0]);
  ASSERT_TRUE(m.ignored_manifests.empty()) << m.ignored_manifests[0];

  EXPECT_EQ(m.resource_path("alpha", "base", "tex"), root.path() / "installed/alpha/1.0.0/textures");
  EXPECT_EQ(m.resource_path("alpha", "base", "escape"), fs::path());  // leads out through a link
  std::string error;
  EXPECT_FALSE(m.set_feature_resource("alpha", "base", "tex", disc, &error));
  EXPECT_EQ(error, "selected resource path is not a directory");
  EXPECT_FALSE(m.set_feature_resource("alpha", "base", "disc", root.path(), &error));
  EXPECT_EQ(error, "selected resource path is not a file");
  EXPECT_FALSE(m.set_feature_resource("alpha", "base", "disc", "", &error));
  EXPECT_EQ(error, "resource path is empty");
  EXPECT_FALSE(m.set_feature_resource("alpha", "base", "none", disc, &error));
  EXPECT_EQ(error, "unknown feature resource");
  ASSERT_TRUE(m.set_feature_resource("alpha", "base", "disc", disc, &error));
  EXPECT_EQ(m.resource_path("alpha", "base", "disc"), disc);

  EXPECT_EQ(m.resource_path("gamma", "f", "src"), fs::path());
  ASSERT_TRUE(m.set_feature_resource("beta", "f", "src", disc, &error));
  EXPECT_EQ(m.source_bindings["donor"], disc);
  EXPECT_EQ(m.resource_path("gamma", "f", "src"), disc);
}

namespace {

std::string requirement(const std::string& f, const std::string& package, const std::string& req,
                        const std::string& extra = "") {
  return "[[requirement]]\nfeature = \"" + f + "\"\npackage = \"" + package + "\"\nrequires_feature = \"" + req + "\"\n" +
         extra;
}

// a/fa (on by default) requires b/g; b/g requires b/h (constraint) and c/k
// (requirement); a/fa also names a missing package, a version c does not
// have, and b/cond while its mode is "x".
void add_chain(const ModsRoot& root) {
  root.add("installed", "a", "1.0.0",
           feature("fa", true) +
               "[[option]]\nfeature = \"fa\"\nid = \"mode\"\nlabel = \"Mode\"\ntype = \"choice\"\ndefault = \"y\"\n"
               "choice = [{ value = \"x\", label = \"X\" }, { value = \"y\", label = \"Y\" }]\n" +
               requirement("fa", "b", "g") + requirement("fa", "zz", "q") +
               requirement("fa", "c", "k", "version = \"^2.0.0\"\n") +
               requirement("fa", "b", "cond", "when = { mode = \"x\" }\n") + requirement("fa", "b", "legacy") +
               "[[dependency]]\nid = \"c\"\nversion = \"^1.0.0\"\n");
  root.add("installed", "b", "1.0.0",
           feature("g") + feature("h") + feature("cond") + requires_feature("g", "h") + requirement("g", "c", "k"));
  root.add("installed", "c", "1.0.0", feature("k"));
  root.add("installed", "c", "0.9.0", feature("k"));
  root.add("bundled", "c", "0.5.0", feature("k"));
}

}  // namespace

TEST(ModEffectiveSelection, RequirementsAcrossPackages) {
  ModsRoot root;
  add_chain(root);
  ModPackageManager m(root.path());
  ASSERT_TRUE(m.refresh(nullptr));
  ASSERT_TRUE(m.ignored_manifests.empty()) << m.ignored_manifests[0];
  std::vector<ModImplicitEnable> implicit;
  std::vector<ModRequirementIssue> issues;
  std::vector<std::string> messages;
  const ModSelections eff = m.effective_selection(&implicit, &issues, &messages);

  const ModPackage& b = *m.selected_package("b");
  const ModPackage& c = *m.selected_package("c");
  ASSERT_TRUE(eff.contains("b"));
  EXPECT_TRUE(mod_select_feature_on(b, eff.at("b"), "g"));
  EXPECT_TRUE(eff.at("b").features.at("g").is_explicit);
  EXPECT_TRUE(mod_select_feature_on(b, eff.at("b"), "h"));
  EXPECT_FALSE(mod_select_feature_on(b, eff.at("b"), "cond"));  // its condition does not hold
  EXPECT_TRUE(mod_select_feature_on(c, eff.at("c"), "k"));
  EXPECT_FALSE(m.package_selections.contains("b"));  // the stored selections stay
  ASSERT_EQ(implicit.size(), 2u);
  EXPECT_EQ(implicit[0].package, "b");
  EXPECT_EQ(implicit[0].feature, "g");
  EXPECT_EQ(implicit[0].required_by_package, "a");
  EXPECT_EQ(implicit[0].required_by_feature, "fa");
  EXPECT_EQ(implicit[1].package, "c");
  EXPECT_EQ(implicit[1].required_by_package, "b");
  EXPECT_TRUE(m.feature_implicitly_enabled("c", "k"));
  EXPECT_FALSE(m.feature_implicitly_enabled("a", "fa"));

  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "a/fa requires zz/q, but package zz is not in this build's mod catalog");
  EXPECT_EQ(messages[1], "a/fa requires c/k, but c 1.0.0 does not satisfy ^2.0.0");
  EXPECT_EQ(messages[2], "a/fa requires b/legacy, but b 1.0.0 has no feature legacy");
  ASSERT_EQ(issues.size(), 3u);
  EXPECT_EQ(issues[1].key, "requirement:c/k");
  EXPECT_EQ(issues[1].requiring_package, "a");

  // Once the condition holds the requirement acts.
  std::string error;
  ASSERT_TRUE(m.set_feature_option("a", "fa", "mode", "x", &error)) << error;
  const ModSelections eff2 = m.effective_selection();
  EXPECT_TRUE(mod_select_feature_on(b, eff2.at("b"), "cond"));

  // A selected version that is missing.
  m.package_selections["b"].version = "3.0.0";
  messages.clear();
  m.effective_selection(nullptr, nullptr, &messages);
  EXPECT_EQ(messages[0], "a/fa requires b/g, but the selected version of b is not installed");
}

TEST(ModEffectiveSelection, RemoveVersion) {
  ModsRoot root;
  add_chain(root);
  ModPackageManager m(root.path());
  ASSERT_TRUE(m.refresh(nullptr));
  std::string error;
  EXPECT_FALSE(m.remove_version("c", "1.0.0", &error));
  EXPECT_EQ(error, "cannot remove a version required by b/g");
  EXPECT_FALSE(m.remove_version("a", "1.0.0", &error));
  EXPECT_EQ(error, "cannot remove an active package version");
  EXPECT_FALSE(m.remove_version("c", "0.5.0", &error));
  EXPECT_EQ(error, "cannot remove a bundled package; it ships with the game");
  EXPECT_FALSE(m.remove_version("c", "2.0.0", &error));
  EXPECT_EQ(error, "package version is not installed");
  // 0.9.0 does not satisfy a's dependency ^1.0.0 and is not selected.
  // A folder that cannot be moved aside changes nothing.
  fs::rename(root.path() / "installed/c/0.9.0", root.path() / "elsewhere");
  EXPECT_FALSE(m.remove_version("c", "0.9.0", &error));
  EXPECT_EQ(error.rfind("cannot remove package version: ", 0), 0u) << error;
  EXPECT_TRUE(m.catalog["c"].contains("0.9.0"));
  fs::rename(root.path() / "elsewhere", root.path() / "installed/c/0.9.0");
  ASSERT_TRUE(m.remove_version("c", "0.9.0", &error)) << error;
  EXPECT_FALSE(fs::exists(root.path() / "installed/c/0.9.0"));
  EXPECT_FALSE(m.catalog["c"].contains("0.9.0"));
  EXPECT_TRUE(fs::is_empty(root.path() / ".staging"));
  // A dependency that the version satisfies keeps it.
  m.package_selections["c"].version = "0.5.0";
  EXPECT_FALSE(m.remove_version("c", "1.0.0", &error));
  EXPECT_EQ(error, "cannot remove a version required by a");
  // With a off, nothing holds b or c: the last installed version goes, the
  // selection stays and shows as an orphan once the id has no version.
  ASSERT_TRUE(m.set_feature_enabled("a", "fa", false, &error));
  ASSERT_TRUE(m.remove_version("b", "1.0.0", &error)) << error;
  EXPECT_FALSE(m.catalog.contains("b"));
  m.package_selections["b"] = {};
  EXPECT_EQ(m.orphan_selections(), std::vector<std::string>{"b"});
}
