// Loading numeric-PNG packs: the two layouts, the name grammar, Hashes.ini,
// repeated keys, the identity and the load's refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "pack_fixture.h"

namespace fs = std::filesystem;
using hd_test::key;
using hd_test::load;
using hd_test::PackDir;

// Builds small packs in temporary folders, loads them with texpack_load and checks the resulting
// index, lookups, statistics and error texts. A load first looks for numeric PNGs in the root
// itself; failing that, it needs Hashes.ini and one replacement folder. The two hex numbers in a
// file name form a 64-bit key, texture in the high half and palette in the low, through which the
// tests find entries and ini values. The refusals test also sets and clears a process-wide
// environment variable. This first test checks the name parser alone, without files.
TEST(PackLoad, NameGrammar) {
  struct Case {
    const char* name;
    bool numeric;
    uint64_t key;
  } cases[] = {
      {"1-2.png", true, key(1, 2)},
      {"00AB-0.png", true, key(0xAB, 0)},
      {"ab-00000000.PNG", true, key(0xAB, 0)},
      {"ffffffff-FFFFFFFF.Png", true, key(0xFFFFFFFF, 0xFFFFFFFF)},
      {"123456789-0.png", false, 0},  // nine digits
      {"1-123456789.png", false, 0},
      {"1-2-3.png", false, 0},
      {"-1.png", false, 0},
      {"1-.png", false, 0},
      {"1-2.png.bak", false, 0},
      {"g-1.png", false, 0},
      {"1-2.jpg", false, 0},
      {"+1-2.png", false, 0},
      {"0x1-2.png", false, 0},
      {" 1-2.png", false, 0},
      {"12.png", false, 0},
      {".png", false, 0},
  };
  for (const Case& c : cases) {
    // Reset for each name so that a key left by an earlier case cannot make this one pass.
    // 00AB-0.png and ab-00000000.PNG must both give 0xAB00000000.
    uint64_t k = 0;
    EXPECT_EQ(texpack_is_numeric_png(c.name, &k), c.numeric) << c.name;
    if (c.numeric) EXPECT_EQ(k, c.key) << c.name;
  }
}

TEST(PackLoad, FlatFolderWinsOverIniLayout) {
  PackDir d;
  d.png("1-2.png");
  d.write("Hashes.ini", "1-2=flat\n");
  d.png("a-texture-replacements/3-4.png");
  d.png("b-texture-replacements/5-6.png");
  const auto l = load(d.path());
  ASSERT_EQ(l.result, 1) << l.error;
  EXPECT_EQ(l.error, "");
  EXPECT_EQ(l.pack->replacement_dir, fs::canonical(d.path()).string());
  EXPECT_EQ(l.pack->entries.size(), 1u);
  TexPackKeyInfo info;
  ASSERT_EQ(texpack_lookup(l.pack.get(), 1, 2, &info), 1);
  EXPECT_STREQ(info.ini_value, "flat");
  EXPECT_EQ(texpack_lookup(l.pack.get(), 3, 4, &info), 0);
}

TEST(PackLoad, FlatFolderReadsHashesIniFromItsParent) {
  PackDir d;
  d.write("Hashes.ini", "[any section]\n10-20 = from parent\n");
  d.png("pack/10-20.png");
  const auto l = load(d.path() / "pack");
  ASSERT_EQ(l.result, 1) << l.error;
  TexPackKeyInfo info;
  // Names are read as hex, so 10-20 is texture 0x10 and palette 0x20.
  ASSERT_EQ(texpack_lookup(l.pack.get(), 0x10, 0x20, &info), 1);
  EXPECT_STREQ(info.ini_value, "from parent");
  EXPECT_EQ(l.pack->hashes_ini_entries, 1u);
}

TEST(PackLoad, IniLayoutNeedsExactlyOneReplacementFolder) {
  PackDir d;
  d.write("Hashes.ini", "7-8=x\n");
  // The capitals check that the folder suffix matches in either case.
  d.png("B-Texture-Replacements/7-8.png");
  {
    const auto l = load(d.path());
    ASSERT_EQ(l.result, 1) << l.error;
    EXPECT_EQ(fs::path(l.pack->replacement_dir).filename(), "B-Texture-Replacements");
    EXPECT_EQ(l.pack->root, fs::absolute(d.path()).lexically_normal().string());
    TexPackStats st;
    texpack_stats(l.pack.get(), &st);
    EXPECT_EQ(st.png_count, 1u);
    EXPECT_EQ(st.replacements, 1u);
    EXPECT_EQ(st.hashes_ini_entries, 1u);
    EXPECT_EQ(texpack_has_replacement(l.pack.get(), 7), 1);
    // The question is about texture hashes alone; 8 is only the palette half of the key.
    EXPECT_EQ(texpack_has_replacement(l.pack.get(), 8), 0);
  }
  // An empty second folder is enough to refuse the pack: folders are counted whether or not they
  // hold PNGs.
  fs::create_directories(d.path() / "a-texture-replacements");
  const auto two = load(d.path());
  EXPECT_EQ(two.result, 0);
  EXPECT_EQ(two.pack, nullptr);
  EXPECT_EQ(two.error, "pack root must contain exactly one *-texture-replacements directory");
}

TEST(PackLoad, RefusalsCarryTheirMessages) {
  PackDir d;
  fs::create_directories(d.path() / "empty");
  d.write("file.txt", "x");
  d.write("ini_only/Hashes.ini", "1-2=x\n");
  d.write("no_pngs/Hashes.ini", "1-2=x\n");
  d.write("no_pngs/x-texture-replacements/readme.txt", "x");
  d.png("no_pngs/x-texture-replacements/sub/1-2.png");  // not listed recursively
  struct Case {
    fs::path root;
    const char* message;
  } cases[] = {
      {d.path() / "missing", "HD asset root is not a directory"},
      {d.path() / "file.txt", "HD asset root is not a directory"},
      {d.path() / "empty", "no numeric PNGs or Hashes.ini + replacement directory found"},
      {d.path() / "ini_only", "pack root must contain exactly one *-texture-replacements directory"},
      {d.path() / "no_pngs", "replacement directory has no numeric PNGs"},
  };
  for (const Case& c : cases) {
    const auto l = load(c.root);
    EXPECT_EQ(l.result, 0) << c.root;
    EXPECT_EQ(l.pack, nullptr);
    EXPECT_EQ(l.error, c.message) << c.root;
  }

  char err[256];
  // d holds nothing loadable at its top level, so this message shows that the null pointer is
  // reported ahead of any fault in the folder.
  EXPECT_EQ(texpack_load(d.path().string().c_str(), nullptr, err, sizeof err), 0);
  EXPECT_STREQ(err, "out_pack is null");

  // No root given: the environment names it, or the load says it is unset.
  std::unique_ptr<TexturePack> pack;
  ::unsetenv("TARNWHEEL_HD_TEXTURE_ROOT");
  EXPECT_EQ(texpack_load("", &pack, err, sizeof err), 0);
  EXPECT_STREQ(err, "HD asset root is unset (TARNWHEEL_HD_TEXTURE_ROOT)");
  d.png("env/4-5.png");
  ::setenv("TARNWHEEL_HD_TEXTURE_ROOT", (d.path() / "env").string().c_str(), 1);
  // A null root falls back to the variable, which is cleared right after so that later loads in
  // this process do not see it.
  EXPECT_EQ(texpack_load(nullptr, &pack, err, sizeof err), 1) << err;
  ::unsetenv("TARNWHEEL_HD_TEXTURE_ROOT");

  // Messages are cut to the caller's buffer.
  char small[8];
  // pack still holds the result of the load above, so the null check below shows that a failed
  // load clears it. Seven characters and the terminator fill small.
  EXPECT_EQ(texpack_load((d.path() / "missing").string().c_str(), &pack, small, sizeof small), 0);
  EXPECT_STREQ(small, "HD asse");
  EXPECT_EQ(pack, nullptr);
}

TEST(PackLoad, RepeatedKeysAreAmbiguous) {
  PackDir d;
  d.png("1-2.png");
  d.png("0001-00000002.PNG");
  d.png("3-4.png");
  const auto l = load(d.path());
  ASSERT_EQ(l.result, 1) << l.error;
  TexPackStats st;
  texpack_stats(l.pack.get(), &st);
  EXPECT_EQ(st.png_count, 3u);
  // The three files form two keys: 1-2 twice, which counts as ambiguous and not as a replacement,
  // and 3-4 once.
  EXPECT_EQ(st.ambiguous, 1u);
  EXPECT_EQ(st.replacements, 1u);
  const TexPackEntry& e = l.pack->entries.at(key(1, 2));
  EXPECT_EQ(fs::path(e.path).filename(), "0001-00000002.PNG");  // sorts first
  EXPECT_TRUE(e.ambiguous);
  // Filled with junk so that a null path proves the lookup wrote to it.
  TexPackKeyInfo info{1, 1, "x", "y"};
  EXPECT_EQ(texpack_lookup(l.pack.get(), 1, 2, &info), 2);
  EXPECT_EQ(info.path, nullptr);
  EXPECT_EQ(texpack_lookup(nullptr, 1, 2, &info), -1);
  texpack_stats(nullptr, &st);
  EXPECT_EQ(st.png_count, 0u);
  EXPECT_EQ(texpack_identity(nullptr), 0u);
}

TEST(PackLoad, HashesIniLines) {
  PackDir d;
  d.png("1a-2b.png");
  d.png("5-6.png");
  d.write("Hashes.ini",
          "# comment\n"
          "  1a-2b  =  some value \t\r\n"
          "1a-2b=\n"
          ";1-2=x\n"
          "no equals sign\n"
          "5-6 = first\r\n"
          "[section]\n"
          "5-6=second\n"
          "9-9=no file\n");
  auto l = load(d.path());
  ASSERT_EQ(l.result, 1) << l.error;
  // The later line with an empty value does not replace this one, whereas for 5-6 a later
  // non-empty value does.
  EXPECT_EQ(l.pack->entries.at(key(0x1A, 0x2B)).ini_value, "some value");
  EXPECT_EQ(l.pack->entries.at(key(5, 6)).ini_value, "second");
  // Counts distinct keys, with or without a PNG: 1a-2b, 5-6 and 9-9.
  EXPECT_EQ(l.pack->hashes_ini_entries, 3u);

  // The keys differ only in the case of their hex digits, so the second line replaces the first.
  // The value for 5-6 must come back empty, with nothing kept from the earlier load.
  d.write("Hashes.ini", "1A-2B=other\n1a-2b=later\n");
  l = load(d.path());
  EXPECT_EQ(l.pack->entries.at(key(0x1A, 0x2B)).ini_value, "later");
  EXPECT_EQ(l.pack->entries.at(key(5, 6)).ini_value, "");
}

TEST(PackLoad, IdentityFollowsTheSetOfKeysOnly) {
  PackDir a, b;
  a.png("1-2.png");
  a.png("ff-0.png");
  a.write("Hashes.ini", "1-2=x\n");
  b.png("inner/00000001-00000002.png");
  b.png("inner/FF-00.png");
  const auto la = load(a.path());
  const auto lb = load(b.path() / "inner");
  ASSERT_EQ(la.result, 1);
  ASSERT_EQ(lb.result, 1);
  // FNV-1a 32 over the sorted keys, low byte first.
  uint32_t h = 0x811C9DC5u;
  // Order matters to the hash: key(1, 2) is 0x100000002, sorts before 0xFF00000000 and feeds the
  // bytes 02 00 00 00 01 00 00 00.
  for (uint64_t k : {key(1, 2), key(0xFF, 0)})
    for (int i = 0; i < 8; ++i) h = (h ^ static_cast<uint8_t>(k >> (8 * i))) * 16777619u;
  EXPECT_EQ(texpack_identity(la.pack.get()), h);
  EXPECT_EQ(texpack_identity(lb.pack.get()), h);
  b.png("inner/3-3.png");
  EXPECT_NE(texpack_identity(load(b.path() / "inner").pack.get()), h);
}

TEST(PackLoad, LinksStayInsideThePackRoot) {
  PackDir outside, d;
  const auto secret = outside.png("secret/1-1.png");
  d.png("pack/2-2.png");
  std::error_code ec;
  fs::create_symlink(secret, d.path() / "pack" / "3-3.png", ec);
  ASSERT_FALSE(ec);
  fs::create_symlink(d.path() / "pack" / "2-2.png", d.path() / "pack" / "4-4.png", ec);
  fs::create_symlink(d.path() / "pack" / "gone.png", d.path() / "pack" / "5-5.png", ec);  // broken
  const auto l = load(d.path() / "pack");
  ASSERT_EQ(l.result, 1) << l.error;
  EXPECT_EQ(l.pack->entries.count(key(2, 2)), 1u);
  EXPECT_EQ(l.pack->entries.count(key(4, 4)), 1u);  // a link inside the root is followed
  EXPECT_EQ(l.pack->entries.count(key(3, 3)), 0u);  // one leading out is not
  EXPECT_EQ(l.pack->entries.count(key(5, 5)), 0u);
  EXPECT_EQ(l.pack->png_count, 2u);

  // A replacement folder that is a link out of the root counts as absent.
  PackDir e;
  e.write("Hashes.ini", "1-1=x\n");
  // The target does hold 1-1.png, so only the link leading out of the root can explain the
  // refusal.
  fs::create_directory_symlink(secret.parent_path(), e.path() / "x-texture-replacements", ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(load(e.path()).error, "pack root must contain exactly one *-texture-replacements directory");
}
