#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "../util/temp_dir.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

size_t entries_in(const fs::path& folder) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
  return n;
}

TEST(AtomicFile, ReadersSeeTheOldOrTheNewFileNeverAMix) {
  TempDir t;
  const fs::path target = t.path() / "card0.mcd";
  const std::string a(131072, 'a'), b(70000, 'b');
  ASSERT_TRUE(atomic_write_file(target, a.data(), a.size()));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      const std::string s = slurp(target);
      if (s != a && s != b) ++bad;
      ++reads;
    }
  });
  for (int i = 0; i < 200; ++i) {
    const std::string& next = (i & 1) ? a : b;
    std::string error;
    ASSERT_TRUE(atomic_write_file(target, next.data(), next.size(), &error)) << error;
  }
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(slurp(target), a);
  EXPECT_EQ(entries_in(t.path()), 1u) << "temporary files left behind";
}

TEST(AtomicFile, DiscardOrFailureLeavesTheOldFile) {
  TempDir t;
  const fs::path target = t.path() / "settings.toml";
  ASSERT_TRUE(atomic_write_file(target, "old", 3));
  {
    AtomicFileWriter w;
    ASSERT_TRUE(w.open(target, nullptr));
    std::fputs("half of the new", w.file());
    // Destroyed without commit, as when the program stops half way.
  }
  EXPECT_EQ(slurp(target), "old");
  {
    AtomicFileWriter w;
    ASSERT_TRUE(w.open(target, nullptr));
    std::fputs("new", w.file());
    w.discard();
    std::string error;
    EXPECT_FALSE(w.commit(&error));
  }
  EXPECT_EQ(slurp(target), "old");
  // The target cannot be replaced: it is a folder now.
  const fs::path folder_target = t.path() / "taken";
  fs::create_directories(folder_target / "inside");
  std::string error;
  EXPECT_FALSE(atomic_write_file(folder_target, "x", 1, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(fs::is_directory(folder_target / "inside"));
  // The folder does not exist.
  EXPECT_FALSE(atomic_write_file(t.path() / "no-folder" / "f", "x", 1, &error));
  EXPECT_EQ(entries_in(t.path()), 2u);
}

TEST(AtomicFile, KeepsPermissionsAndWritesThroughALink) {
  TempDir t;
  const fs::path real = t.path() / "real.mcd";
  ASSERT_TRUE(atomic_write_file(real, "1", 1));
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  const fs::path link = t.path() / "link.mcd";
  fs::create_symlink(real, link);
  ASSERT_TRUE(atomic_write_file(link, "22", 2, nullptr, AtomicLinks::follow));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(slurp(real), "22");
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // A new file gets the usual mode, not the temporary file's 0600.
  const fs::path fresh = t.path() / "fresh.txt";
  ASSERT_TRUE(atomic_write_file(fresh, "", 0));
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  const mode_t mask = ::umask(022);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
  EXPECT_EQ(fs::file_size(fresh), 0u);
}

// A link planted where the program writes a file of its own (a card, a
// state, a trace) is replaced by the new file: the file it points to, or
// the place a dangling one names, is never written. Both forms of the
// writer, an existing and a dangling link.
TEST(AtomicFile, PlantedLinkIsReplacedNotWrittenThrough) {
  TempDir t;
  const fs::path victim = t.path() / "victim";
  const fs::path absent = t.path() / "absent";
  for (const bool dangling : {false, true}) {
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(std::string(dangling ? "dangling" : "existing") + (stream ? " stream" : " buffer"));
      fs::remove(victim);
      fs::remove(absent);
      if (!dangling) {
        std::ofstream(victim) << "keep";
        ASSERT_EQ(::chmod(victim.c_str(), 0640), 0);
      }
      const fs::path link = t.path() / "card.mcd";
      fs::remove(link);
      fs::create_symlink(dangling ? absent : victim, link);
      if (stream) {
        AtomicFileWriter w;
        ASSERT_TRUE(w.open(link, nullptr));
        std::fputs("new", w.file());
        ASSERT_TRUE(w.commit(nullptr));
      } else {
        ASSERT_TRUE(atomic_write_file(link, "new", 3));
      }
      EXPECT_FALSE(fs::is_symlink(link));
      EXPECT_EQ(slurp(link), "new");
      EXPECT_FALSE(fs::exists(absent));
      if (!dangling) {
        EXPECT_EQ(slurp(victim), "keep");
        struct stat st {};
        ASSERT_EQ(::stat(link.c_str(), &st), 0);
        const mode_t mask = ::umask(022);
        ::umask(mask);
        EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);  // a new file's mode, not the link target's
      }
      EXPECT_EQ(entries_in(t.path()), dangling ? 1u : 2u);  // no temporary left
    }
  }
}

}  // namespace
