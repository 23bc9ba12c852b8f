// Memory cards: the read, write and identify commands through the serial
// port registers, and the card image files behind them.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "bus/sio_diag.h"
#include "sio_fixture.h"

namespace {

using namespace sio_test;
namespace fs = std::filesystem;

// A file that is missing or cannot be opened gives an empty vector rather than an error, so check
// the size before indexing into the result.
std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Opening truncates an existing file and follows a symbolic link to its target. The stream closes
// when the function returns, so a card opened right afterwards sees the complete contents.
void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Directory iteration has no defined order, so the names are sorted to compare equal to a literal
// list. Unexpected files show up too, which is how the tests notice a temporary file left behind
// by a flush.
std::vector<std::string> folder_entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets its own temporary folder, so the card files that one test makes cannot be loaded
// by the next. The helpers build complete card commands and pass them to selection(), whose result
// has one Answer per byte sent.
class Memcard : public SioTest {
 protected:
  void SetUp() override {
    SioTest::SetUp();
    // mkdtemp replaces the X characters in place, so this has to be a writable array. The returned
    // pointer refers to the same array and is copied into dir_ before the array goes out of scope.
    char tmpl[] = "/tmp/tw_memcard_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    // The error_code overloads keep cleanup from throwing, for example when the folder is already
    // gone. Owner permissions are restored first, because remove_all cannot delete entries from a
    // folder without write permission.
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  // File numbers start at 1 while slots and ports start at 0, so card(1) is the image behind slot
  // 0.
  std::string card(int n) const { return dir_ + "/card" + std::to_string(n) + ".mcd"; }

  // No explicit path is set, so the images are the card1.mcd and card2.mcd files in dir_. A second
  // call loads the files again, which the dangling link test relies on after it creates the
  // target.
  void open_cards(bool second = true) {
    PsxMemcardOptions o{};
    o.enabled[0] = 1;
    o.enabled[1] = second ? 1 : 0;
    psx_memcard_open(dir_.c_str(), &o);
  }

  // 81 52 00 00 MSB LSB 00 00 00 00, 128 data bytes, checksum, end byte.
  std::vector<Answer> read_sector(int port, uint16_t sector) {
    std::vector<uint8_t> send = {0x81, 0x52, 0x00, 0x00, static_cast<uint8_t>(sector >> 8),
                                 static_cast<uint8_t>(sector), 0x00, 0x00, 0x00, 0x00};
    // The read takes 140 exchanges: 10 command bytes, 128 data bytes, the checksum and the end
    // byte. In the answers the data is therefore at 10 to 137, the checksum at 138 and the end
    // byte at 139.
    send.resize(send.size() + 128 + 2, 0x00);
    return selection(port, send);
  }

  // 81 57 00 00 MSB LSB, 128 data bytes, checksum, 00 00 00.
  std::vector<Answer> write_sector(int port, uint16_t sector, const std::vector<uint8_t>& data,
                                   int checksum_error = 0) {
    const uint8_t hi = static_cast<uint8_t>(sector >> 8), lo = static_cast<uint8_t>(sector);
    std::vector<uint8_t> send = {0x81, 0x57, 0x00, 0x00, hi, lo};
    // The checksum is the XOR of both sector bytes and the data; the command bytes before them do
    // not count. For sector 0x3FF it starts as 0x03 ^ 0xFF = 0xFC.
    uint8_t x = hi ^ lo;
    for (uint8_t b : data) {
      send.push_back(b);
      x ^= b;
    }
    // A nonzero checksum_error spoils only this byte, so a refusal can be put down to the checksum
    // alone.
    send.push_back(static_cast<uint8_t>(x + checksum_error));
    // These three bytes clock out the card's closing answers 5C and 5D and then the result, so the
    // last Answer of a write tells whether it was accepted.
    send.insert(send.end(), {0x00, 0x00, 0x00});
    return selection(port, send);
  }

  // Since 7 is odd, the 128 values are all different modulo 256, and a shifted or repeated byte
  // shows up in a comparison. With seed 1 the data starts 1, 8, 15 and ends with 122.
  static std::vector<uint8_t> pattern(uint8_t seed) {
    std::vector<uint8_t> d(128);
    for (int i = 0; i < 128; ++i) d[i] = static_cast<uint8_t>(seed + i * 7);
    return d;
  }

  std::string dir_;
};

// ---- Card files ----------------------------------------------------------------

TEST_F(Memcard, MissingFilesBecomeFormattedBlankCards) {
  open_cards();
  for (int n : {1, 2}) {
    const std::vector<uint8_t> f = read_file(card(n));
    ASSERT_EQ(f.size(), 131072u) << n;
    EXPECT_EQ(psx_memcard_present(n - 1), 1);
    std::vector<uint8_t> frame0(128, 0);
    frame0[0] = 'M';
    frame0[1] = 'C';
    // Byte 127 of a frame is the XOR of the bytes before it: 0x4D ^ 0x43 = 0x0E.
    frame0[127] = 0x0E;
    EXPECT_TRUE(std::equal(frame0.begin(), frame0.end(), f.begin()));
    // Frame 63, the last one of the first 8 KiB block, has to hold the same header as frame 0.
    EXPECT_TRUE(std::equal(frame0.begin(), frame0.end(), f.begin() + 63 * 128));
    EXPECT_EQ(f[1 * 128], 0xA0);   // free directory frame
    EXPECT_EQ(f[1 * 128 + 8], 0xFF);
    // The checksum equals the first byte of the frame, so the remaining bytes, among them the 0xFF
    // at offset 8, have to cancel out under XOR.
    EXPECT_EQ(f[1 * 128 + 127], 0xA0);
    EXPECT_EQ(f[16 * 128 + 3], 0xFF);  // empty broken-sector list
    EXPECT_EQ(f[16 * 128 + 4], 0x00);
    EXPECT_EQ(f[40 * 128], 0x00);
    // Frames 64 to 1023 lie outside the first block. The checks here and on the next line look at
    // the first and the last byte of that area, since 1024 * 128 = 131072.
    EXPECT_EQ(f[64 * 128], 0xFF);
    EXPECT_EQ(f[131071], 0xFF);
  }
  EXPECT_EQ(folder_entries(dir_), (std::vector<std::string>{"card1.mcd", "card2.mcd"}));
}

// A row for WhichFilesLoad: card1.mcd is written with size zero bytes, slot 0 is opened with the
// given enabled flag, and present is what the slot must report.
struct CardFile {
  const char* what;
  size_t size;  // SIZE_MAX: no file
  bool enabled;
  bool present;
};

TEST_F(Memcard, WhichFilesLoad) {
  const CardFile cases[] = {
      {"all zeros of the right size (no magic check)", 131072, true, true},
      {"short file", 1000, true, false},
      {"one byte too long", 131073, true, false},
      {"empty file", 0, true, false},
      {"disabled slot with a good file", 131072, false, false},
  };
  for (const CardFile& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> content(c.size, 0x00);
    write_file(card(1), content);
    PsxMemcardOptions o{};
    o.enabled[0] = c.enabled;
    psx_memcard_open(dir_.c_str(), &o);
    EXPECT_EQ(psx_memcard_present(0), c.present ? 1 : 0);
    EXPECT_EQ(psx_memcard_present(1), 0);
    // A refused file is never rewritten, even when the guest writes.
    write_sector(0, 5, pattern(1));
    // The flush forces out anything still pending, so an unwanted rewrite would be on disk before
    // the comparison below.
    psx_memcard_flush_all();
    // The loaded card is left out because its sector 5 has legitimately changed. The next row
    // writes the file anew, so that change does not carry over.
    if (!c.present) {
      EXPECT_EQ(read_file(card(1)), content);
    }
  }
}

// A card file without write permission is a write-protected card: the
// game's saves work for the session, the file is never replaced (root
// included), and one message says so.
TEST_F(Memcard, ReadOnlyCardFileIsWriteProtected) {
  std::vector<uint8_t> content(131072, 0x00);
  content[0] = 'M';
  write_file(card(1), content);
  ASSERT_EQ(::chmod(card(1).c_str(), 0444), 0);
  struct stat st {};
  ASSERT_EQ(stat(card(1).c_str(), &st), 0);
  // A flush that renames a new file into place changes the inode even when the contents are equal,
  // so the inode reveals a replacement that a comparison of bytes would miss.
  const ino_t before = st.st_ino;
  open_cards(false);
  ASSERT_EQ(psx_memcard_present(0), 1);
  testing::internal::CaptureStderr();
  write_sector(0, 5, pattern(1));
  // The second write gives a warning issued per write the chance to appear twice.
  write_sector(0, 6, pattern(2));
  psx_memcard_flush_all();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(card(1)), content);
  ASSERT_EQ(stat(card(1).c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, before);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  const std::string line = "memory card 1: \"" + card(1) + "\" is read-only (write-protected)";
  const size_t first = err.find(line);
  EXPECT_NE(first, std::string::npos) << err;
  // The search resumes one character after the first match, so a second copy of the line would be
  // found. If the first search failed, npos + 1 is 0 and the whole text is searched again, again
  // without a match.
  EXPECT_EQ(err.find(line, first + 1), std::string::npos) << "one message: " << err;
  std::vector<uint8_t> back(128);
  ASSERT_EQ(psx_memcard_read_frame(0, 6, back.data()), 0);
  EXPECT_EQ(back, pattern(2));  // kept in memory
}

// A named pipe (or a folder) where a card file belongs is neither read nor
// replaced, and opening it never waits for a writer.
TEST_F(Memcard, NamedPipeIsNoCard) {
  // A plain blocking open for reading waits on a pipe until a writer appears. No writer exists
  // here, so such an open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(card(1).c_str(), 0600), 0);
  testing::internal::CaptureStderr();
  open_cards(false);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(psx_memcard_present(0), 0);
  EXPECT_NE(err.find("\"" + card(1) + "\" is a named pipe, not a card image"), std::string::npos) << err;
  struct stat st {};
  ASSERT_EQ(stat(card(1).c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A card file that is a link to a card on a drive that is not mounted: the
// slot runs empty with a message, the link stays as it was (no blank card
// takes its place), and once the drive is back the card is there again.
TEST_F(Memcard, DanglingLinkLeavesTheSlotEmptyAndTheLinkAlone) {
  // Neither the folder nor the file in it exists yet, so the link dangles at its parent folder as
  // well, like a mount point that is gone.
  const std::string drive = dir_ + "/drive";
  const std::string target = drive + "/saves.mcd";
  ASSERT_EQ(::symlink(target.c_str(), card(1).c_str()), 0);
  testing::internal::CaptureStderr();
  open_cards();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(psx_memcard_present(0), 0);
  EXPECT_EQ(psx_memcard_present(1), 1);  // the other slot as before
  EXPECT_NE(err.find("memory card 1: the card's file is missing (\"" + card(1) + "\" links to \"" + target +
                     "\", which does not exist); slot left empty, the link kept"),
            std::string::npos)
      << err;
  write_sector(0, 5, pattern(1));  // the game's save goes nowhere
  psx_memcard_flush_all();
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and fail, because the target does not
  // exist.
  ASSERT_EQ(::lstat(card(1).c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  char back[512] = {};
  // readlink adds no terminating zero. The zeroed buffer and the limit of one less than its size
  // keep the string terminated.
  ASSERT_GT(::readlink(card(1).c_str(), back, sizeof back - 1), 0);
  EXPECT_EQ(std::string(back), target);
  EXPECT_NE(::stat(drive.c_str(), &st), 0);  // nothing made where it points
  // The drive is back: its card is the one in the slot.
  std::vector<uint8_t> saves(131072, 0x00);
  saves[0] = 'M';
  saves[1] = 'C';
  // Byte 200 belongs to frame 1, which covers bytes 128 to 255, and is read back below at offset
  // 72. A blank card has no such mark, so it proves that this file was loaded.
  saves[200] = 0x5A;
  ASSERT_EQ(::mkdir(drive.c_str(), 0700), 0);
  write_file(target, saves);
  open_cards();
  ASSERT_EQ(psx_memcard_present(0), 1);
  std::vector<uint8_t> frame(128);
  ASSERT_EQ(psx_memcard_read_frame(0, 1, frame.data()), 0);
  EXPECT_EQ(frame[200 - 128], 0x5A);
  // A save goes to that card; the link stays.
  write_sector(0, 5, pattern(3));
  psx_memcard_flush_all();
  // Renaming a new file over the link's own path would turn the link into a regular file. The save
  // therefore has to reach the target with the link left in place.
  ASSERT_EQ(::lstat(card(1).c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  const std::vector<uint8_t> saved = read_file(target);
  ASSERT_EQ(saved.size(), 131072u);
  EXPECT_TRUE(std::equal(saved.begin() + 5 * 128, saved.begin() + 6 * 128, pattern(3).begin()));
}

// An overlong explicit path must be refused as a whole. Cutting it to fit would open or create a
// card under a different name, and the empty folder at the end rules that out.
TEST_F(Memcard, OverlongPathIsRefused) {
  const std::string longpath = dir_ + "/" + std::string(600, 'x') + ".mcd";
  PsxMemcardOptions o{};
  o.path[0] = longpath.c_str();
  o.enabled[0] = 1;
  psx_memcard_open(dir_.c_str(), &o);
  EXPECT_EQ(psx_memcard_present(0), 0);
  // Both variables start with values that the status call should not leave behind, so the checks
  // cannot pass on untouched output. The null arguments are for results the test does not need.
  const char* path = nullptr;
  int present = -1;
  ASSERT_EQ(psx_memcard_status(0, &path, nullptr, &present, nullptr), 0);
  EXPECT_STREQ(path, "");
  EXPECT_EQ(folder_entries(dir_).size(), 0u);
}

TEST_F(Memcard, FrameWriteFlushesAtomically) {
  open_cards(false);
  const std::vector<uint8_t> data = pattern(0x33);
  // Frame 1023 is the last one, so its data must end up in the final 128 bytes of the file. Unlike
  // a sector write by the guest, this call only marks the card dirty, and the file changes at the
  // flush.
  ASSERT_EQ(psx_memcard_write_frame(0, 1023, data.data()), 0);
  int dirty = 0;
  psx_memcard_status(0, nullptr, nullptr, nullptr, &dirty);
  EXPECT_EQ(dirty, 1);
  EXPECT_EQ(psx_memcard_write_frame(0, 1024, data.data()), -1);
  EXPECT_EQ(psx_memcard_write_frame(1, 0, data.data()), -1);  // slot disabled
  struct stat st {};
  ASSERT_EQ(stat(card(1).c_str(), &st), 0);
  const ino_t before = st.st_ino;
  psx_memcard_flush(0);
  psx_memcard_status(0, nullptr, nullptr, nullptr, &dirty);
  EXPECT_EQ(dirty, 0);
  const std::vector<uint8_t> f = read_file(card(1));
  ASSERT_EQ(f.size(), 131072u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), f.end() - 128));
  ASSERT_EQ(stat(card(1).c_str(), &st), 0);
  EXPECT_NE(st.st_ino, before);  // a new file renamed over the old one
  EXPECT_EQ(folder_entries(dir_), (std::vector<std::string>{"card1.mcd"}));
}

TEST_F(Memcard, FailedFlushKeepsTheCardAndRetries) {
  const std::string sub = dir_ + "/cards";
  // Null options select the defaults, with which slot 0 is enabled. The open also has to create
  // the missing folder, since the test never makes it before this point.
  psx_memcard_open(sub.c_str(), nullptr);
  ASSERT_EQ(psx_memcard_present(0), 1);
  const std::vector<uint8_t> data = pattern(0x5A);
  // The folder disappears under the running game.
  fs::remove_all(sub);
  ASSERT_EQ(psx_memcard_write_frame(0, 7, data.data()), 0);
  testing::internal::CaptureStderr();
  psx_memcard_flush(0);
  const std::string err = testing::internal::GetCapturedStderr();
  // rfind with start position 0 can only match at the very beginning, so this tests that the
  // message starts with the prefix.
  EXPECT_EQ(err.rfind("tarnwheel: ", 0), 0u) << err;
  int dirty = 0;
  psx_memcard_status(0, nullptr, nullptr, nullptr, &dirty);
  // The dirty mark has to survive the failed flush. Clearing it would make the later flush skip
  // the card and lose the write.
  EXPECT_EQ(dirty, 1);
  std::vector<uint8_t> back(128);
  ASSERT_EQ(psx_memcard_read_frame(0, 7, back.data()), 0);
  EXPECT_EQ(back, data);
  // The folder is back: the next flush writes the kept contents.
  fs::create_directories(sub);
  // No new write happens in between, so the data can only come from the image kept in memory.
  psx_memcard_flush(0);
  psx_memcard_status(0, nullptr, nullptr, nullptr, &dirty);
  EXPECT_EQ(dirty, 0);
  const std::vector<uint8_t> f = read_file(sub + "/card1.mcd");
  ASSERT_EQ(f.size(), 131072u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), f.begin() + 7 * 128));
}

TEST_F(Memcard, FolderCreation) {
  psx_memcard_mkdirs((dir_ + "/a/b/c/").c_str());
  EXPECT_TRUE(fs::is_directory(dir_ + "/a/b/c"));
  psx_memcard_mkdirs((dir_ + "/a/b/c").c_str());  // existing: fine
  EXPECT_TRUE(fs::is_directory(dir_ + "/a/b/c"));
  // Too long for a card folder: nothing is created, not even a cut-down prefix.
  psx_memcard_mkdirs((dir_ + "/long/" + std::string(600, 'd')).c_str());
  // Creating the folders one by one before checking the length would already have made this
  // parent, so its absence shows that the length is checked first.
  EXPECT_FALSE(fs::exists(dir_ + "/long"));
}

TEST_F(Memcard, CopyBytesClipsToTheImage) {
  open_cards(false);
  uint8_t out[16] = {};
  EXPECT_EQ(psx_memcard_copy_bytes(0, 0, 2, out), 2u);
  EXPECT_EQ(out[0], 'M');
  // The image ends at 0x20000. Of the 16 bytes asked for from 0x1FFF8 only 8 exist, and the return
  // value is the number actually copied.
  EXPECT_EQ(psx_memcard_copy_bytes(0, 0x1FFF8, 16, out), 8u);
  EXPECT_EQ(psx_memcard_copy_bytes(0, 0x20000, 1, out), 0u);
  EXPECT_EQ(psx_memcard_copy_bytes(1, 0, 1, out), 0u);
}

// ---- Card protocol ---------------------------------------------------------------

TEST_F(Memcard, ReadSectorZeroOfABlankCard) {
  open_cards();
  const std::vector<Answer> a = read_sector(0, 0);
  // In order: the idle FF, the FLAG byte 08 of a card not yet written to, 5A 5D, two zeros while
  // the sector number is sent, 5C 5D, the sector number repeated, and then the data starting with
  // "MC".
  std::vector<uint8_t> want = {0xFF, 0x08, 0x5A, 0x5D, 0x00, 0x00, 0x5C, 0x5D, 0x00, 0x00, 0x4D, 0x43};
  want.resize(10 + 127, 0x00);
  want.push_back(0x0E);
  // The header frame already ends in its own XOR checksum, so its 128 bytes cancel to zero, and
  // sector number 0 adds nothing.
  want.push_back(0x00);  // checksum
  want.push_back(0x47);  // 'G'
  EXPECT_EQ(rx_of(a), want);
  std::vector<bool> acks(a.size(), true);
  // The acknowledge asks for another byte, so the final byte of a command goes without one.
  acks.back() = false;
  EXPECT_EQ(ack_of(a), acks);
}

TEST_F(Memcard, WriteThenReadBack) {
  open_cards();
  const std::vector<uint8_t> data = pattern(0x11);
  const std::vector<Answer> w = write_sector(0, 0x3FF, data);
  // The sector bytes come back one exchange late: 03 is answered while FF is sent, and FF while
  // the first data byte is sent. The other 127 data bytes and the checksum are answered with 00.
  std::vector<uint8_t> want = {0xFF, 0x08, 0x5A, 0x5D, 0x00, 0x03, 0xFF};
  want.resize(want.size() + 127, 0x00);
  want.insert(want.end(), {0x00, 0x5C, 0x5D, 0x47});
  EXPECT_EQ(rx_of(w), want);
  EXPECT_FALSE(w.back().ack);
  EXPECT_TRUE(w[w.size() - 2].ack);

  // There is no flush call before this, so a finished guest write must already be in the file.
  const std::vector<uint8_t> f = read_file(card(1));
  ASSERT_EQ(f.size(), 131072u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), f.begin() + 0x3FF * 128));

  const std::vector<Answer> r = read_sector(0, 0x3FF);
  ASSERT_EQ(r.size(), 140u);
  EXPECT_EQ(r[1].rx, 0x00);  // FLAG cleared by the finished write
  for (int i = 0; i < 128; ++i) EXPECT_EQ(r[10 + i].rx, data[i]) << i;
  uint8_t x = 0x03 ^ 0xFF;
  for (uint8_t b : data) x ^= b;
  EXPECT_EQ(r[138].rx, x);
  EXPECT_EQ(r[139].rx, 0x47);
  // The other card's FLAG is its own.
  EXPECT_EQ(read_sector(1, 0)[1].rx, 0x08);
}

// checksum_error is added to the correct checksum, and result is the last answer of the write:
// 0x4E for a wrong checksum, 0xFF for a sector outside the card.
struct BadWrite {
  const char* what;
  uint16_t sector;
  int checksum_error;
  uint8_t result;
};

TEST_F(Memcard, RefusedWritesLeaveImageAndFile) {
  const BadWrite cases[] = {
      {"checksum off by one", 0x010, 1, 0x4E},
      {"sector 0x400", 0x400, 0, 0xFF},
      {"sector 0xFFFF", 0xFFFF, 0, 0xFF},
  };
  open_cards(false);
  const std::vector<uint8_t> before = read_file(card(1));
  for (const BadWrite& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<Answer> w = write_sector(0, c.sector, pattern(0x77), c.checksum_error);
    EXPECT_EQ(w.back().rx, c.result);
    EXPECT_FALSE(w.back().ack);
    // Masking the sector number to ten bits would send 0x400 to sector 0 and 0xFFFF to sector
    // 0x3FF. Comparing the whole file catches a write to either.
    EXPECT_EQ(read_file(card(1)), before);
    uint8_t img[128];
    ASSERT_EQ(psx_memcard_read_frame(0, 0x010, img), 0);
    EXPECT_EQ(std::vector<uint8_t>(img, img + 128), std::vector<uint8_t>(before.begin() + 0x10 * 128,
                                                                         before.begin() + 0x11 * 128));
  }
}

TEST_F(Memcard, ReadPastTheCard) {
  open_cards(false);
  const std::vector<Answer> r = read_sector(0, 0x400);
  for (int i = 0; i < 128; ++i) EXPECT_EQ(r[10 + i].rx, 0xFF) << i;
  EXPECT_EQ(r[138].rx, 0x04 ^ 0x00);  // 128 bytes of 0xFF cancel out
  EXPECT_EQ(r[139].rx, 0xFF);
}

TEST_F(Memcard, IdentifyAndBadCommand) {
  open_cards(false);
  const std::vector<Answer> s = selection(0, {0x81, 0x53, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(rx_of(s), (std::vector<uint8_t>{0xFF, 0x08, 0x5A, 0x5D, 0x04, 0x00, 0x00, 0x80}));
  EXPECT_FALSE(s.back().ack);
  const std::vector<Answer> b = selection(0, {0x81, 0x41, 0x00});
  // An unknown command byte gets the idle value and no acknowledge, so the card has dropped out of
  // the exchange at that point.
  EXPECT_EQ(b[1], (Answer{0xFF, false}));
}

TEST_F(Memcard, AbsentCardAnswersNothing) {
  open_cards(false);
  // Even the address byte must stay unacknowledged, because that missing acknowledge is how a game
  // recognises an empty slot.
  const std::vector<Answer> a = selection(1, {0x81, 0x52, 0x00, 0x00});
  for (const Answer& x : a) EXPECT_EQ(x, (Answer{0xFF, false}));
}

TEST_F(Memcard, TwoCommandsOnOneSelectionAndAPadAfter) {
  open_cards(false);
  psx_pad_set_connected(0, 1);
  // Two identify commands fill positions 0 to 15, and the pad's address is at 16. A finished
  // command must return the port to waiting for a device address without a new selection, or the
  // later bytes would go unanswered.
  std::vector<uint8_t> send = {0x81, 0x53, 0, 0, 0, 0, 0, 0, 0x81, 0x53, 0, 0, 0, 0, 0, 0, 0x01, 0x42, 0, 0, 0};
  const std::vector<Answer> a = selection(0, send);
  EXPECT_EQ(a[15], (Answer{0x80, false}));
  EXPECT_EQ(a[17], (Answer{0x41, true}));
}

TEST_F(Memcard, CheckpointCarriesACardCommand) {
  open_cards(false);
  psx_sio_write_reg(kCtrl, 0x1003);
  // Eleven bytes cover the ten command bytes and the first data byte, 'M'. The state is saved in
  // the middle of the data, so the position within the sector has to be restored as well.
  for (uint8_t b : {0x81, 0x52, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}) xfer(b);
  const std::vector<uint8_t> saved = save_state();
  EXPECT_EQ(psx_sio_card_active(), 1);
  // Deselecting ends the running command, so the activity seen after the load can only come from
  // the saved state.
  psx_sio_write_reg(kCtrl, 0);
  EXPECT_EQ(psx_sio_card_active(), 0);
  ASSERT_EQ(psx_sio_state_load(saved.data(), static_cast<uint32_t>(saved.size())), 1);
  EXPECT_EQ(psx_sio_card_active(), 1);
  EXPECT_EQ(xfer(0x00).rx, 0x43);  // byte 1 of sector 0 ("MC")
}

TEST_F(Memcard, TransmitAuditSortsBytesByDeviceAndAcknowledge) {
  open_cards(false);
  psx_pad_set_connected(0, 1);
  selection(0, {0x81, 0x53, 0, 0, 0, 0, 0, 0});  // the identify command: its last byte goes unacknowledged
  // The address byte alone is acknowledged, which brings the card to 9 bytes: 7 acknowledged ones
  // from the identify command, its unacknowledged last byte, and this one.
  selection(0, {0x81});
  EXPECT_EQ(psx_sio_arm_last_countdown(), 170) << "the acknowledge of the last card byte is 170 cycles away";
  // The pad with CTRL's acknowledge interrupt off.
  psx_sio_write_reg(kCtrl, 0x0003);
  for (uint8_t b : {0x01, 0x42, 0x00, 0x00, 0x00}) xfer(b);
  psx_sio_write_reg(kCtrl, 0);
  selection(1, {0x55});  // nothing answers on port 1

  PsxSioArmAudit a{};
  psx_sio_arm_audit(&a);
  struct Row {
    const char* device;
    // The columns after tx_total split it up: 8 + 1 + 0 = 9 for the card and 0 + 1 + 4 = 5 for the
    // pad. The pad's first four bytes count as no_ackirqen because CTRL has the interrupt off,
    // while its last byte is never acknowledged.
    uint32_t tx_total, armed, no_ack, no_ackirqen;
  } const rows[] = {{"card", 9, 8, 1, 0}, {"pad", 5, 0, 1, 4}, {"none", 1, 0, 1, 0}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(rows[i].device);
    EXPECT_EQ(a.device[i].tx_total, rows[i].tx_total);
    EXPECT_EQ(a.device[i].armed, rows[i].armed);
    EXPECT_EQ(a.device[i].no_ack, rows[i].no_ack);
    EXPECT_EQ(a.device[i].no_ackirqen, rows[i].no_ackirqen);
  }
  EXPECT_EQ(a.device[1].ctrl_last & 0x1000u, 0u);
  EXPECT_EQ(a.device[1].stat_post_last & 0x80u, 0u) << "the pad's last byte is not acknowledged";

  PsxSioBurstStats b;
  // The structure is filled with a nonzero pattern, so zeros afterwards prove that the call wrote
  // these fields.
  std::memset(&b, 0xA5, sizeof b);
  psx_sio_burst_stats(&b);
  EXPECT_EQ(b.calls, 0u);
  EXPECT_EQ(b.last_break_reason, 0u);
}

TEST_F(Memcard, TransactionRecords) {
  open_cards();
  read_sector(0, 0x012);
  selection(0, {0x81, 0x52});                   // probe given up after two bytes
  selection(0, {0x81, 0x41});                   // not a card command
  selection(1, {0x81, 0x57, 0x00, 0x00, 0x00});  // deselected in the middle
  // A read on port 0 cut short by a port reset.
  psx_sio_write_reg(kCtrl, 0x1003);
  for (uint8_t b : {0x81, 0x52, 0x00, 0x00, 0x00}) xfer(b);
  psx_sio_write_reg(kCtrl, 0x0040);  // port reset

  struct Want {
    uint8_t slot, command, reason;
    uint32_t tx_count;
    uint16_t sector;
  };
  // Sector stays 0 for commands that ended before a complete sector number arrived. The rows are
  // in the order in which the transactions ended.
  const Want want[] = {
      {0, 'R', PSX_SIO_TXN_SUCCESS, 140, 0x012},  {0, 'R', PSX_SIO_TXN_ABORT_OTHER, 2, 0},
      {0, 'A', PSX_SIO_TXN_ABORT_BAD_CMD, 2, 0},  {1, 'W', PSX_SIO_TXN_ABORT_OTHER, 5, 0},
      {0, 'R', PSX_SIO_TXN_ABORT_RESET, 5, 0},
  };
  uint64_t total = 0;
  const PsxSioCardTxn* ring = psx_sio_card_txn_ring(&total);
  ASSERT_EQ(total, std::size(want));
  ASSERT_NE(ring, nullptr);
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ring[i].slot, want[i].slot);
    EXPECT_EQ(ring[i].command, want[i].command);
    // Comparing names instead of numbers makes a failure readable.
    EXPECT_STREQ(psx_sio_txn_end_name(ring[i].end_reason), psx_sio_txn_end_name(want[i].reason));
    EXPECT_EQ(ring[i].tx_count, want[i].tx_count);
    EXPECT_EQ(ring[i].sector, want[i].sector);
  }
  EXPECT_EQ(ring[0].acks, 139u);
  EXPECT_EQ(ring[0].rx[139], 0x47);
  // The port reset closed the last read, so no transaction may remain open.
  EXPECT_EQ(psx_sio_card_txn_open(), nullptr);

  // The handoff ring saw the command bytes, the card acknowledges and the
  // abandoned probe.
  uint64_t handoffs = 0;
  const PsxSioHandoffRecord* h = psx_sio_card_handoff_ring(&handoffs);
  EXPECT_EQ(psx_sio_card_handoff_armed(), 1);
  int probe_aborts = 0, card_acks = 0;
  // handoffs is a running total and can exceed the ring, so the index is limited by the capacity
  // as well.
  for (uint64_t i = 0; i < handoffs && i < psx_sio_card_handoff_cap(); ++i) {
    probe_aborts += h[i].kind == PSX_SIO_HANDOFF_PROBE_ABORT;
    card_acks += h[i].kind == PSX_SIO_HANDOFF_CARD_ACK;
  }
  EXPECT_EQ(probe_aborts, 1);
  EXPECT_GT(card_acks, 0);
}

}  // namespace
