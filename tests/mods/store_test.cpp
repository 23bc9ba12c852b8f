// The package store over temporary mods roots: the scan of "bundled" and
// "installed", the migration of the old "packages" folder, the version
// lookup and developer-feature stripping.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "mods_fixture.h"

using namespace TarnwheelV4;
using mods_test::feature;
using mods_test::ModsRoot;

namespace fs = std::filesystem;

namespace {
// A missing file gives an empty string and no failure of its own, so comparing with non-empty text
// also proves that the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
}  // namespace

TEST(ModStore, EmptyRootRefreshes) {
  ModsRoot root;
  ModPackageManager m(root.path());
  // The preset text shows that a successful refresh leaves the caller's error string alone.
  // Missing package folders count as an empty store, not as a failure.
  std::string error = "untouched";
  EXPECT_TRUE(m.refresh(&error));
  EXPECT_EQ(error, "untouched");
  EXPECT_TRUE(m.catalog.empty());
  EXPECT_TRUE(m.ignored_manifests.empty());
}

TEST(ModStore, ScanOriginsAndMismatches) {
  ModsRoot root;
  root.add("bundled", "shared", "1.0.0", "");
  root.add("installed", "shared", "1.0.0", "");  // replaces the shipped copy
  root.add("bundled", "older", "1.0.0", "");
  root.add("installed", "older", "2.0.0", "");
  root.add("installed", "only", "1.0.0", "");
  // A folder named a, holding b's manifest.
  root.write("bundled/a/1.0.0/manifest.toml", mods_test::manifest("b", "1.0.0", ""));
  // This manifest has a format version but no package identity, so it is refused by the reader
  // itself, whereas the one above reads well and fails on its place.
  root.write("installed/broken/1.0.0/manifest.toml", "format_version = 1\n");
  root.write("installed/stray.txt", "not a folder");
  fs::create_directories(root.path() / "installed/empty/1.0.0");  // no manifest: skipped silently

  ModPackageManager m(root.path());
  ASSERT_TRUE(m.refresh(nullptr));
  ASSERT_TRUE(m.catalog.contains("shared"));
  const ModPackage& shared = m.catalog["shared"]["1.0.0"];
  // Origin 1 stands for the installed folder and 0 for the bundled one. With the same id and
  // version in both, a single entry remains and it points at the installed folder.
  EXPECT_EQ(shared.origin, 1);
  EXPECT_TRUE(shared.overrides_bundled);
  EXPECT_EQ(shared.package_dir, root.path() / "installed/shared/1.0.0");
  // The override mark goes by package id, not by version: installed 2.0.0 carries it though only
  // 1.0.0 was shipped, and both versions stay in the catalog.
  EXPECT_TRUE(m.catalog["older"]["2.0.0"].overrides_bundled);
  EXPECT_EQ(m.catalog["older"]["1.0.0"].origin, 0);
  EXPECT_FALSE(m.catalog["only"]["1.0.0"].overrides_bundled);
  // A mismatched package is listed neither under its folder's name nor under the id in its
  // manifest.
  EXPECT_FALSE(m.catalog.contains("a"));
  EXPECT_FALSE(m.catalog.contains("b"));
  EXPECT_FALSE(m.catalog.contains("empty"));

  ASSERT_EQ(m.ignored_manifests.size(), 2u);
  // Directory iteration has no fixed order, so the reports are sorted before they are checked by
  // index. The count of 2 also shows that the stray file and the empty version folder are not
  // reported.
  std::sort(m.ignored_manifests.begin(), m.ignored_manifests.end());
  EXPECT_EQ(m.ignored_manifests[0],
            (root.path() / "bundled/a/1.0.0/manifest.toml").string() + ": package path does not match manifest id/version");
  EXPECT_EQ(m.ignored_manifests[1].rfind((root.path() / "installed/broken/1.0.0/manifest.toml").string() + ": ", 0), 0u);

  // A reset forgets the catalog and the selections; a refresh keeps selections.
  m.package_selections["gone"] = {};
  ASSERT_TRUE(m.refresh(nullptr));
  EXPECT_TRUE(m.package_selections.contains("gone"));
  // The new root does not exist, so the refresh below succeeds with an empty catalog and nothing
  // of the old root comes back.
  m.reset(root.path() / "elsewhere");
  EXPECT_TRUE(m.catalog.empty());
  EXPECT_TRUE(m.package_selections.empty());
  ASSERT_TRUE(m.refresh(nullptr));
  EXPECT_TRUE(m.catalog.empty());
}

TEST(ModStore, UnreadableFolderStopsTheScan) {
  ModsRoot root;
  // A folder that is absent is accepted, but a regular file in its place makes the scan fail.
  // "bundled" is scanned before "installed", which is why the valid package is never reached.
  root.write("bundled", "a file where a folder belongs");
  root.add("installed", "p", "1.0.0", "");
  ModPackageManager m(root.path());
  std::string error;
  EXPECT_FALSE(m.refresh(&error));
  EXPECT_EQ(error.rfind("cannot scan packages: ", 0), 0u) << error;
  EXPECT_FALSE(m.catalog.contains("p"));  // installed is not scanned after a failure
}

TEST(ModStore, LookupBySemanticOrder) {
  ModsRoot root;
  // As text "1.9.9" sorts after "1.10.0", so only a comparison by number picks 1.10.0 as the
  // newest.
  for (const char* v : {"1.2.0", "1.10.0", "1.9.9", "1.0.0"}) root.add("installed", "p", v, "");
  ModPackageManager m(root.path());
  ASSERT_TRUE(m.refresh(nullptr));
  // An empty version in the selection asks for the newest one in the catalog.
  ModSelection s;
  ASSERT_NE(m.catalog_lookup("p", s), nullptr);
  EXPECT_EQ(m.catalog_lookup("p", s)->version, "1.10.0");
  s.version = "1.9.9";
  EXPECT_EQ(m.catalog_lookup("p", s)->version, "1.9.9");
  // A named version must match the catalog's text exactly. "1.0" does not find "1.0.0", and there
  // is no fallback to the newest.
  s.version = "1.0";
  EXPECT_EQ(m.catalog_lookup("p", s), nullptr);
  EXPECT_EQ(m.catalog_lookup("q", ModSelection{}), nullptr);
  // Texts that order as equal: the one that sorts first byte-wise.
  root.add("installed", "t", "1.0.0", "");
  // The trailing dot does not change the order, so both texts tie as newest; "1.0.0" wins because
  // a prefix sorts before the longer text.
  root.add("installed", "t", "1.0.0.", "");
  ASSERT_TRUE(m.refresh(nullptr));
  EXPECT_EQ(m.catalog_lookup("t", ModSelection{})->version, "1.0.0");
}

TEST(ModStore, Migration) {
  ModsRoot root;
  root.add("packages", "moved", "1.0.0", "");
  root.write("packages/moved/1.0.0/data/blob.bin", "payload");
  // Copies of versions already in place, byte for byte.
  root.add("packages", "dup", "1.0.0", "[[dependency]]\nid = \"kept\"\n");
  root.add("installed", "dup", "1.0.0", "[[dependency]]\nid = \"kept\"\n");
  root.add("packages", "shipped", "2.0.0", "");
  root.add("bundled", "shipped", "2.0.0", "");

  // refresh migrates before it scans, so the moved package is already in the catalog, with origin
  // 1, after this single call.
  ModPackageManager m(root.path());
  ASSERT_TRUE(m.refresh(nullptr));
  EXPECT_TRUE(m.ignored_manifests.empty());
  // Everything moved or duplicated: the old folder is gone.
  EXPECT_FALSE(fs::exists(root.path() / "packages"));
  EXPECT_TRUE(fs::exists(root.path() / "installed/moved/1.0.0/data/blob.bin"));
  EXPECT_EQ(m.catalog["moved"]["1.0.0"].origin, 1);
  ASSERT_EQ(m.catalog["dup"]["1.0.0"].dependencies.size(), 1u);
  EXPECT_EQ(m.catalog["shipped"]["2.0.0"].origin, 0);
  // A version that is already bundled is not copied into "installed" as well; the old copy is just
  // dropped.
  EXPECT_FALSE(fs::exists(root.path() / "installed/shipped"));
}

// The player's own files in the old folder survive the migration: loose
// files, notes beside version folders, and the files of an old version
// already in place that differ from (or are missing in) the copy in place.
TEST(ModStore, MigrationKeepsFilesItDoesNotMove) {
  ModsRoot root;
  root.write("packages/README.txt", "my notes");
  root.add("packages", "moved", "1.0.0", "");
  root.write("packages/moved/notes.txt", "beside the version");
  root.add("packages", "dup", "1.0.0", "");
  root.write("packages/dup/1.0.0/extra/save.txt", "only here");
  root.write("packages/dup/1.0.0/same.bin", "same");
  root.add("installed", "dup", "1.0.0", "");
  root.write("installed/dup/1.0.0/same.bin", "same");
  root.add("packages", "shipped", "2.0.0", "");
  // Overwrites the manifest that add wrote just before, so the old copy now differs from the
  // bundled one in exactly that file.
  root.write("packages/shipped/2.0.0/manifest.toml", "changed by the player");
  root.add("bundled", "shipped", "2.0.0", "");

  ModPackageManager m(root.path());
  // Files left behind do not make the refresh fail; duplicates that differ are reported through
  // ignored_manifests instead.
  ASSERT_TRUE(m.refresh(nullptr));
  const fs::path old = root.path() / "packages";
  EXPECT_EQ(slurp(old / "README.txt"), "my notes");
  EXPECT_EQ(slurp(old / "moved/notes.txt"), "beside the version");
  EXPECT_TRUE(fs::exists(root.path() / "installed/moved/1.0.0/manifest.toml"));
  EXPECT_FALSE(fs::exists(old / "moved/1.0.0"));
  // The duplicate keeps only what the installed copy lacks.
  EXPECT_EQ(slurp(old / "dup/1.0.0/extra/save.txt"), "only here");
  // Files equal to those in place are removed one by one, even though the version folder has to
  // stay for extra/save.txt.
  EXPECT_FALSE(fs::exists(old / "dup/1.0.0/same.bin"));
  EXPECT_FALSE(fs::exists(old / "dup/1.0.0/manifest.toml"));
  EXPECT_EQ(slurp(old / "shipped/2.0.0/manifest.toml"), "changed by the player");
  // One report for each version folder that kept files. README.txt and notes.txt stay without one,
  // since they belong to no version.
  ASSERT_EQ(m.ignored_manifests.size(), 2u);
  std::sort(m.ignored_manifests.begin(), m.ignored_manifests.end());
  EXPECT_EQ(m.ignored_manifests[0], (old / "dup/1.0.0").string() + ": already in place at " +
                                        (root.path() / "installed/dup/1.0.0").string() +
                                        "; the files that differ were left where they are");
  EXPECT_EQ(m.ignored_manifests[1].rfind((old / "shipped/2.0.0").string() + ": already in place at ", 0), 0u);
  // The copies in place are untouched and read as before.
  EXPECT_EQ(slurp(root.path() / "installed/dup/1.0.0/same.bin"), "same");
  EXPECT_EQ(m.catalog["dup"]["1.0.0"].origin, 1);
  EXPECT_EQ(m.catalog["shipped"]["2.0.0"].origin, 0);
}

TEST(ModStore, MigrationOfAFileIsReported) {
  ModsRoot root;
  root.write("packages", "not a folder");
  ModPackageManager m(root.path());
  // Unlike a file in place of "bundled", a file in place of "packages" does not stop the refresh.
  // It is only reported, with a count of 0 because no version was found to move.
  ASSERT_TRUE(m.refresh(nullptr));
  ASSERT_EQ(m.ignored_manifests.size(), 1u);
  EXPECT_EQ(m.ignored_manifests[0], (root.path() / "packages").string() + ": could not migrate 0 package version(s) to " +
                                        (root.path() / "installed").string() + "; the old catalog was left in place");
  EXPECT_TRUE(fs::is_regular_file(root.path() / "packages"));
}

TEST(ModStore, DeveloperFeaturesAreStripped) {
  ModsRoot root;
  // The option is tied to the feature "dev", so it has to disappear together with that feature, or
  // it would refer to one that no longer exists.
  const std::string opt = "[[option]]\nfeature = \"dev\"\nid = \"o\"\nlabel = \"O\"\ntype = \"boolean\"\n";
  root.add("installed", "mixed", "1.0.0", feature("keep") + feature("dev", false, "channel = \"developer\"\n") + opt);
  root.add("installed", "devonly", "1.0.0", feature("dev", false, "channel = \"developer\"\n"));
  ModPackageManager m(root.path());
  ASSERT_TRUE(m.refresh(nullptr));
  EXPECT_EQ(m.catalog["mixed"]["1.0.0"].features.size(), 2u);  // kept while developer features are on
  m.developer_features = false;
  // The flag takes effect when the manifests are read again, so the catalog changes only with this
  // refresh.
  ASSERT_TRUE(m.refresh(nullptr));
  ASSERT_EQ(m.catalog["mixed"]["1.0.0"].features.size(), 1u);
  EXPECT_EQ(m.catalog["mixed"]["1.0.0"].features[0].id, "keep");
  EXPECT_TRUE(m.catalog["mixed"]["1.0.0"].options.empty());
  // A package whose features were all for developers is dropped from the catalog altogether, and
  // as the next check shows, without a report.
  EXPECT_FALSE(m.catalog.contains("devonly"));
  EXPECT_TRUE(m.ignored_manifests.empty());
}
