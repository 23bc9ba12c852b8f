#include "platform/regular_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Every kind of path a player might name: only a regular file is read, the
// rest is refused at once (a named pipe without a writer included) saying
// what it is.
TEST(RegularFile, OnlyRegularFilesAreRead) {
  tw_test::TempDir dir("tw-regular-");
  const fs::path file = dir.write("file.bin", "abc");
  fs::create_directories(dir.path() / "folder");
  const fs::path pipe = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const fs::path link = dir.path() / "link";
  fs::create_symlink(file, link);
  struct Case {
    fs::path path;
    bool ok;
    std::string why;
  };
  const Case cases[] = {
      {file, true, ""},
      {link, true, ""},  // a link to a regular file is that file
      {dir.path() / "folder", false, "is a folder"},
      {pipe, false, "is a named pipe"},
      {"/dev/null", false, "is a character device"},
      {dir.path() / "missing", false, "No such file or directory"},
  };
  for (const Case& c : cases) {
    std::string why;
    std::string text;
    EXPECT_EQ(platform_read_regular_file(c.path, 1024, &text, &why), c.ok) << c.path;
    EXPECT_EQ(why, c.why) << c.path;
    if (c.ok) EXPECT_EQ(text, "abc");
    why.clear();
    std::FILE* f = platform_fopen_regular(c.path, &why);
    EXPECT_EQ(f != nullptr, c.ok) << c.path;
    EXPECT_EQ(why, c.why) << c.path;
    if (f) {
      // The stream reads normally (blocking mode restored).
      char buf[4] = {};
      EXPECT_EQ(std::fread(buf, 1, 4, f), 3u);
      std::fclose(f);
    } else if (c.path != dir.path() / "missing") {
      EXPECT_EQ(errno, 0) << "a file of the wrong kind is no system error";
    }
    EXPECT_EQ(platform_is_regular_file(c.path), c.ok) << c.path;
  }
}

TEST(RegularFile, SizeCap) {
  tw_test::TempDir dir("tw-regular-");
  const fs::path at_cap = dir.write("at.bin", std::string(4096, 'x'));
  const fs::path over = dir.write("over.bin", std::string(4097, 'x'));
  std::string text, why;
  EXPECT_TRUE(platform_read_regular_file(at_cap, 4096, &text, &why));
  EXPECT_EQ(text.size(), 4096u);
  EXPECT_FALSE(platform_read_regular_file(over, 4096, &text, &why));
  EXPECT_EQ(why, "is larger than 4 KiB");
  const fs::path huge = dir.write("huge.bin", "");
  fs::resize_file(huge, (16u << 20) + 1);
  EXPECT_FALSE(platform_read_regular_file(huge, 16u << 20, &text, &why));
  EXPECT_EQ(why, "is larger than 16 MiB");
}

}  // namespace

namespace {
std::string slurp(const std::filesystem::path& p) {
  std::string text;
  std::string why;
  platform_read_regular_file(p, 1 << 20, &text, &why);
  return text;
}
}  // namespace

// Output at a name the caller was given: a new or existing file is written
// from the start; a link at the name, dangling or not, is refused and what
// it points to keeps its bytes (or stays absent).
TEST(RegularFile, OutputNeverFollowsALinkAtTheName) {
  tw_test::TempDir dir("tw-regular-");
  const std::filesystem::path file = dir.write("out.csv", "old old old");
  std::FILE* f = platform_fopen_output(file, "w");
  ASSERT_NE(f, nullptr);
  std::fputs("new", f);
  std::fclose(f);
  EXPECT_EQ(std::filesystem::file_size(file), 3u);

  const std::filesystem::path victim = dir.write("victim", "keep");
  const std::filesystem::path absent = dir.path() / "absent";
  for (const std::filesystem::path& target : {victim, absent}) {
    const std::filesystem::path link = dir.path() / "planted.csv";
    std::filesystem::remove(link);
    std::filesystem::create_symlink(target, link);
    errno = 0;
    EXPECT_EQ(platform_fopen_output(link, "wb"), nullptr) << target;
    EXPECT_EQ(errno, ELOOP);
  }
  EXPECT_EQ(std::filesystem::file_size(victim), 4u);
  EXPECT_FALSE(std::filesystem::exists(absent));

  // A hard link at the name is replaced, not written through: the other
  // name keeps its bytes, through the confined open too. Until the close
  // the old content stays at the name.
  const std::filesystem::path hard = dir.path() / "hard.csv";
  std::filesystem::create_hard_link(victim, hard);
  f = platform_fopen_output(hard, "w");
  ASSERT_NE(f, nullptr);
  std::fputs("replaced", f);
  std::fflush(f);
  EXPECT_EQ(slurp(hard), "keep");
  EXPECT_EQ(std::fclose(f), 0);
  EXPECT_EQ(slurp(hard), "replaced");
  EXPECT_EQ(slurp(victim), "keep");
  std::filesystem::remove(hard);
  std::filesystem::create_hard_link(victim, hard);
  f = platform_fopen_beneath(dir.path(), "hard.csv", "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("again", f);
  EXPECT_EQ(std::fclose(f), 0);
  EXPECT_EQ(slurp(hard), "again");
  EXPECT_EQ(slurp(victim), "keep");
  // The descriptor form refuses a file with other names.
  std::filesystem::remove(hard);
  std::filesystem::create_hard_link(victim, hard);
  const int base_fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  errno = 0;
  EXPECT_EQ(platform_open_beneath(base_fd, "hard.csv", true), -1);
  EXPECT_EQ(errno, EMLINK);
  ::close(base_fd);
  EXPECT_EQ(slurp(victim), "keep");
  // Nothing of the writes stays behind.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().string().find(".tmp-"), std::string::npos) << e.path();
}

namespace {

// Every file and folder below root, links included, as root-relative names.
std::vector<std::string> listing(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(root)) names.push_back(e.path().lexically_relative(root));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// The confined open walks from a folder descriptor: a link planted at any
// part of the name (the first folder, a deeper one, the file itself; to a
// folder outside, to a file outside, or dangling) is refused with ELOOP for
// reading, writing and folder making alike, and nothing outside changes.
TEST(RegularFile, ConfinedOpenRefusesALinkAtEveryPart) {
  tw_test::TempDir dir("tw-beneath-");
  const fs::path box = dir.path() / "box", outside = dir.path() / "outside";
  fs::create_directories(outside);
  dir.write("outside/c.txt", "victim");
  const int base_fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(base_fd, 0);
  const std::vector<std::string> before = listing(outside);
  struct Plant {
    const char* at;      // the part made a link, below box
    fs::path target;
  };
  const Plant plants[] = {
      {"a", outside},                {"a/b", outside},           {"a/b/c.txt", outside / "c.txt"},
      {"a/b/c.txt", outside / "new.txt"}, {"a", outside / "gone"}, {"a/b", outside / "gone"},
  };
  for (const Plant& p : plants) {
    fs::remove_all(box);
    fs::create_directories(box / "a" / "b");
    fs::remove_all(box / p.at);
    fs::create_symlink(p.target, box / p.at);
    for (const bool write : {false, true})
      for (const bool make : {false, true}) {
        errno = 0;
        EXPECT_EQ(platform_open_beneath(base_fd, "box/a/b/c.txt", write, make), -1) << p.at << write << make;
        EXPECT_EQ(errno, ELOOP) << p.at << " write " << write << " make " << make;
      }
    errno = 0;
    EXPECT_EQ(platform_open_folder_beneath(base_fd, "box/a/b/c.txt/d", true), -1) << p.at;
    EXPECT_EQ(errno, ELOOP) << p.at;
    EXPECT_EQ(platform_fopen_beneath(dir.path(), "box/a/b/c.txt", "w"), nullptr) << p.at;
    EXPECT_EQ(listing(outside), before) << p.at;
    EXPECT_EQ(slurp(outside / "c.txt"), "victim");
  }

  // Without links: a file is written and read back, missing folders are
  // made on request only, and names leaving the folder are refused.
  fs::remove_all(box);
  fs::create_directories(box);
  EXPECT_EQ(platform_open_beneath(base_fd, "box/n/m/x.txt", true), -1);
  EXPECT_EQ(errno, ENOENT);
  const int fd = platform_open_beneath(base_fd, "./box/n//m/x.txt", true, true);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::write(fd, "new", 3), 3);
  ::close(fd);
  std::FILE* f = platform_fopen_beneath(dir.path(), "box/n/m/x.txt", "rb");
  ASSERT_NE(f, nullptr);
  char got[8] = {};
  EXPECT_EQ(std::fread(got, 1, sizeof got, f), 3u);
  std::fclose(f);
  EXPECT_STREQ(got, "new");
  for (const char* bad : {"../outside/c.txt", "box/../../x", "/tmp/x", "", "."}) {
    errno = 0;
    EXPECT_EQ(platform_open_beneath(base_fd, bad, true, true), -1) << bad;
    EXPECT_EQ(errno, EINVAL) << bad;
  }
  // A named pipe at the name is refused at once for both directions.
  ASSERT_EQ(::mkfifo((box / "pipe").c_str(), 0600), 0);
  for (const bool write : {false, true}) {
    errno = 0;
    EXPECT_EQ(platform_open_beneath(base_fd, "box/pipe", write), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  errno = 0;
  EXPECT_EQ(platform_fopen_output(box / "pipe", "w"), nullptr);
  EXPECT_EQ(errno, EINVAL);
  ::close(base_fd);
}
