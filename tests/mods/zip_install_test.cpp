// Installing packages from ZIP archives made at test time with python3's
// zipfile (tests/mods/zip_maker.py), some with single fields patched into
// damaged forms.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "mods_fixture.h"
#include "util/crc32.h"

using namespace TarnwheelV4;
using mods_test::ModsRoot;

namespace fs = std::filesystem;

namespace {

// Quotes one argument for the shell (the tests' own temporary paths and
// fixed case names).
std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

fs::path make_zip(const ModsRoot& root, const std::string& name, const std::string& arg = "") {
  const fs::path out = root.path() / (name + ".zip");
  std::string cmd = "python3 " + sh_quote(std::string(TW_SOURCE_DIR) + "/tests/mods/zip_maker.py") + " " +
                    sh_quote(out.string()) + " " + sh_quote(name);
  if (!arg.empty()) cmd += " " + sh_quote(arg);
  const int rc = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << cmd;
  return out;
}

bool staging_empty(const ModsRoot& root) {
  const fs::path staging = root.path() / ".staging";
  return !fs::exists(staging) || fs::is_empty(staging);
}

}  // namespace

TEST(ModZipInstall, InstallsAndRefusesASecondCopy) {
  ModsRoot root;
  ModPackageManager m(root.path());
  std::string id, version, error;
  ASSERT_TRUE(m.install_archive(make_zip(root, "good"), &id, &version, &error)) << error;
  EXPECT_EQ(id, "zipped");
  EXPECT_EQ(version, "1.0.0");
  const fs::path dir = root.path() / "installed/zipped/1.0.0";
  EXPECT_TRUE(fs::is_regular_file(dir / "manifest.toml"));
  EXPECT_EQ(fs::file_size(dir / "data/blob.bin"), 5000u);
  EXPECT_EQ(fs::file_size(dir / "sub/file.txt"), 9u);    // backslash names become folders
  EXPECT_TRUE(fs::is_directory(dir / "dir"));
  ASSERT_TRUE(m.catalog["zipped"].contains("1.0.0"));
  EXPECT_EQ(m.catalog["zipped"]["1.0.0"].origin, 1);
  EXPECT_EQ(m.catalog["zipped"]["1.0.0"].package_dir, dir);
  EXPECT_TRUE(fs::is_directory(root.path() / ".staging"));
  EXPECT_TRUE(staging_empty(root));

  EXPECT_FALSE(m.install_archive(make_zip(root, "good"), &id, &version, &error));
  EXPECT_EQ(error, "package version is already installed");
  EXPECT_TRUE(staging_empty(root));

  // The end record behind the longest comment is found.
  fs::remove_all(dir);
  EXPECT_TRUE(m.install_archive(make_zip(root, "comment"), nullptr, nullptr, &error)) << error;
  fs::remove_all(dir);
  EXPECT_TRUE(m.install_archive(make_zip(root, "data_descriptor"), nullptr, nullptr, &error)) << error;
  fs::remove_all(dir);
  EXPECT_TRUE(m.install_archive(make_zip(root, "entries4096"), nullptr, nullptr, &error)) << error;
  fs::remove_all(dir);
  EXPECT_TRUE(m.install_archive(make_zip(root, "folder_twice"), nullptr, nullptr, &error)) << error;
}

TEST(ModZipInstall, Refusals) {
  ModsRoot root;
  ModPackageManager m(root.path());
  struct Case {
    std::string archive;
    std::string arg;
    std::string error;
  } cases[] = {
      {"short", "", "not a ZIP archive"},
      {"empty", "", "archive root does not contain manifest.toml"},
      {"nested_manifest", "", "archive root does not contain manifest.toml"},
      {"comment_too_far", "", "ZIP end record is missing"},
      {"entries4097", "", "ZIP central directory is invalid"},
      {"zip64_count", "", "ZIP central directory is invalid"},
      {"zip64_offset", "", "ZIP central directory is invalid"},
      {"encrypted", "", "encrypted ZIP entries are not supported"},
      {"method12", "", "ZIP compression method is not supported"},
      {"too_large", "", "expanded archive exceeds the size limit"},
      {"exactly_limit", "", "stored ZIP entry has inconsistent size"},  // past the size check
      {"bad_crc", "", "ZIP entry checksum failed: manifest.toml"},
      {"bad_deflate", "", "cannot inflate ZIP entry: manifest.toml"},
      {"unsafe", "../x", "unsafe ZIP path: ../x"},
      {"unsafe", "/x", "unsafe ZIP path: /x"},
      {"unsafe", "\\x", "unsafe ZIP path: /x"},
      {"unsafe", "C:x", "unsafe ZIP path: C:x"},
      {"unsafe", "a/../../x", "unsafe ZIP path: a/../../x"},
      {"unsafe", "a\x01"
                 "b",
       "ZIP entry name holds a control character"},
      {"unsafe", "a<nul>b/../../../x", "ZIP entry name holds a control character"},
      {"unsafe", "../", "unsafe ZIP path: ../"},
      {"slash_version", "", "package version cannot name a folder: 1.0.0-a/b"},
      {"duplicate", "", "duplicate ZIP entry name: data/blob.bin"},
      {"duplicate_manifest", "", "duplicate ZIP entry name: manifest.toml"},
      {"file_and_folder", "", "duplicate ZIP entry name: data/blob.bin/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive + " " + c.arg);
    std::string id = "untouched", error;
    EXPECT_FALSE(m.install_archive(make_zip(root, c.archive, c.arg), &id, nullptr, &error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(id, "untouched");
    EXPECT_TRUE(staging_empty(root));
    EXPECT_FALSE(fs::exists(root.path() / "installed/zipped"));
  }
  EXPECT_TRUE(m.catalog.empty());
  std::string error;
  EXPECT_FALSE(m.install_archive(root.path() / "missing.zip", nullptr, nullptr, &error));
  EXPECT_EQ(error, "cannot open " + (root.path() / "missing.zip").string());

  // Safe names that normalise inside the package pass.
  EXPECT_TRUE(m.install_archive(make_zip(root, "unsafe", "a/../x"), nullptr, nullptr, &error)) << error;
  EXPECT_TRUE(fs::is_regular_file(root.path() / "installed/zipped/1.0.0/x"));
}

TEST(ModZipInstall, LeftoverStagingBlocksTheSameArchive) {
  ModsRoot root;
  ModPackageManager m(root.path());
  const fs::path zip = make_zip(root, "good");
  std::ifstream in(zip, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const fs::path leftover = root.path() / (".staging/install-" + std::to_string(crc32_compute(bytes.data(), bytes.size())));
  fs::create_directories(leftover);
  std::string error;
  EXPECT_FALSE(m.install_archive(zip, nullptr, nullptr, &error));
  EXPECT_EQ(error, "install staging path already exists; remove " + leftover.string());
  EXPECT_TRUE(fs::is_directory(leftover));  // not the installer's to delete
  fs::remove(leftover);
  EXPECT_TRUE(m.install_archive(zip, nullptr, nullptr, &error)) << error;
}

TEST(ModZipInstall, InflateWrapper) {
  // "hello" deflated with a fixed block.
  const std::vector<uint8_t> hello = {0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00};
  std::vector<uint8_t> out;
  ASSERT_TRUE(mod_zip_inflate(hello.data(), hello.size(), 5, out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "hello");
  EXPECT_FALSE(mod_zip_inflate(hello.data(), hello.size(), 4, out));  // more than declared
  EXPECT_FALSE(mod_zip_inflate(hello.data(), hello.size(), 6, out));  // less than declared
  EXPECT_FALSE(mod_zip_inflate(hello.data(), 3, 5, out));             // input runs out
  std::vector<uint8_t> trailing = hello;
  trailing.push_back(0x55);  // bytes after the final block are ignored
  EXPECT_TRUE(mod_zip_inflate(trailing.data(), trailing.size(), 5, out));
  const uint8_t stored_empty[] = {0x01, 0x00, 0x00, 0xff, 0xff};
  EXPECT_TRUE(mod_zip_inflate(stored_empty, sizeof stored_empty, 0, out));
  EXPECT_TRUE(out.empty());
}

namespace {

// Deflate bits, least significant first.
struct BitWriter {
  std::vector<uint8_t> out;
  uint64_t bit = 0;
  void put(uint32_t v, int n) {
    for (int i = 0; i < n; ++i, ++bit) {
      if ((bit >> 3) >= out.size()) out.push_back(0);
      out[bit >> 3] |= static_cast<uint8_t>(((v >> i) & 1) << (bit & 7));
    }
  }
  void align() { bit = (bit + 7) & ~uint64_t{7}; }
};

// A final dynamic block that codes 'A' and the end of the block with one-bit
// codes; its one distance code has the length given (0: no distance code).
void dynamic_a(BitWriter& w, uint32_t distance_length) {
  w.put(1, 1);
  w.put(2, 2);
  w.put(0, 5);   // 257 literal/length codes
  w.put(0, 5);   // 1 distance code
  w.put(14, 4);  // 18 code-length code lengths
  for (int i = 0; i < 18; ++i) w.put(i == 3 || i == 17 ? 1 : 0, 3);  // symbols 0 and 1: one bit each
  for (int s = 0; s < 257; ++s) w.put(s == 65 || s == 256 ? 1 : 0, 1);
  w.put(distance_length, 1);
  w.put(0, 1);  // 'A'
  w.put(1, 1);  // end of block
}

}  // namespace

// zlib takes a dynamic block without distance codes (literals only); the
// installer refuses it as an empty code, also when it is not the first block.
TEST(ModZipInstall, InflateRefusesDynamicBlocksWithoutDistanceCodes) {
  for (const bool after_stored : {false, true}) {
    for (const uint32_t distance_length : {0u, 1u}) {
      SCOPED_TRACE(testing::Message() << "after a stored block " << after_stored << ", distance length "
                                      << distance_length);
      BitWriter w;
      if (after_stored) {
        w.put(0, 3);  // not final, stored
        w.align();
        w.put(1, 16);
        w.put(0xFFFE, 16);
        w.put('B', 8);
      }
      dynamic_a(w, distance_length);
      std::vector<uint8_t> out;
      const std::string want = after_stored ? "BA" : "A";
      EXPECT_EQ(mod_zip_inflate(w.out.data(), w.out.size(), want.size(), out), distance_length != 0);
      if (distance_length) {
        EXPECT_EQ(std::string(out.begin(), out.end()), want);
      }
    }
  }
}
