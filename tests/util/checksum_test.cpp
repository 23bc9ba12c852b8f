/*
 * Checks the CRC-32, SHA-256 and FNV-1a helpers against published values and against slower or
 * differently fed computations of the same result. The CRC cases compare the library with a
 * bit-by-bit reference over seeded random buffers, while the SHA-256 cases compare hex strings so
 * that a mismatch prints readably. The file digests run on files in a private temporary folder and
 * must also leave the output buffer alone on failure. The choice of SHA-256 implementation is
 * state shared by the whole process, so the cases that change it select the hardware path again at
 * their end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <sys/stat.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "util/crc32.h"
#include "util/fnv.h"
#include "util/sha256.h"

namespace {

// Bit-at-a-time reflected CRC register update, the textbook definition.
uint32_t crc_bitwise(uint32_t crc, const uint8_t* p, size_t n) {
  // Works on the raw register with no inversion before or after, which is what crc32_update is
  // compared with; crc32_compute adds both inversions.
  while (n--) {
    crc ^= *p++;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc;
}

// The high half of each byte comes first, so 0xA5 becomes "a5" and 32 bytes become 64 characters.
std::string hex(const uint8_t* d, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

std::string sha_hex(const std::string& s) {
  uint8_t out[32];
  sha256_digest(s.data(), s.size(), out);
  return hex(out, 32);
}

// The digest of no input at all, expected both from memory and from an empty file.
const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(Crc32, StandardCheckValueAndEmptyInput) {
  EXPECT_EQ(crc32_compute("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(crc32_compute("", 0), 0u);
  // An update of zero bytes must hand the register back unchanged and may be given a null pointer.
  EXPECT_EQ(crc32_update(0x12345678u, nullptr, 0), 0x12345678u);
  const std::string fox = "The quick brown fox jumps over the lazy dog";
  EXPECT_EQ(crc32_compute(fox.data(), fox.size()), 0x414FA339u);
}

// Short buffers take the table loop, from 64 bytes the carry-less folding
// (where the processor has it) with the table loop for the last bytes.
TEST(Crc32, FastPathsMatchBitwiseAtEveryLengthAndAlignment) {
  // A fixed seed makes a failing alignment and length come up again on the next run.
  std::mt19937 rng(1234);
  // The 16 spare bytes keep the furthest read inside the buffer: alignment 15 plus length 4095
  // ends at 4110 of 4112.
  std::vector<uint8_t> buf(4096 + 16);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  for (size_t align = 0; align < 16; ++align) {
    for (size_t len = 0; len < 200; ++len) {
      // A random starting register shows that the fast paths carry in any earlier state, not just
      // the usual all-ones start.
      const uint32_t seed = static_cast<uint32_t>(rng());
      ASSERT_EQ(crc32_update(seed, buf.data() + align, len), crc_bitwise(seed, buf.data() + align, len))
          << "align " << align << " len " << len;
    }
  }
  for (int i = 0; i < 200; ++i) {
    const size_t align = rng() % 16;
    const size_t len = rng() % 4096;
    ASSERT_EQ(crc32_update(0xFFFFFFFFu, buf.data() + align, len),
              crc_bitwise(0xFFFFFFFFu, buf.data() + align, len))
        << "align " << align << " len " << len;
  }
}

TEST(Crc32, ChainedUpdatesEqualOnePass) {
  std::vector<uint8_t> buf(1000);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 7 + 3);
  // Cuts 0 and 1000 make one of the two pieces empty, and 7, 8 and 9 end the first piece on either
  // side of an 8-byte step.
  for (size_t cut : {0u, 1u, 7u, 8u, 9u, 500u, 999u, 1000u}) {
    const uint32_t a = crc32_update(0xFFFFFFFFu, buf.data(), cut);
    // The register passes from one update to the next uninverted; only the final value is inverted
    // to match crc32_compute.
    EXPECT_EQ(~crc32_update(a, buf.data() + cut, buf.size() - cut), crc32_compute(buf.data(), buf.size()))
        << "cut " << cut;
  }
}

TEST(Sha256, PublishedVectorsAndPaddingBoundaries) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", kEmptySha},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopq"
       "rstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      // 55 bytes: padding and length fit one block; 56 and 63: they spill into a
      // second block; 64: a full block then a padding-only block.
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
      {std::string(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // Both compression paths (the CPU's SHA instructions where present, and the
  // portable code) must give the published digests.
  for (bool hw : {false, true}) {
    // The selection stays in force for the digests that follow. The returned value goes into the
    // failure message, so the message reports what the call answered and not just what was asked
    // for.
    const bool in_use = sha256_select_hardware(hw);
    for (const auto& c : cases) EXPECT_EQ(sha_hex(c.input), c.digest) << "length " << c.input.size() << " hw " << in_use;
  }
  sha256_select_hardware(true);
}

TEST(Sha256, UpdatesInAnyPiecesEqualOneShot) {
  // The bytes 0 to 255 four times over, 1024 in all, which makes 16 whole blocks and leaves the
  // padding a block of its own.
  std::string data;
  for (int i = 0; i < 1024; ++i) data += static_cast<char>(i & 0xFF);
  const char* want = "785b0751fc2c53dc14a4ce3d800e69ef9ce1009eb327ccf458afe09c242c26c9";
  ASSERT_EQ(sha_hex(data), want);
  std::mt19937 rng(99);
  for (int trial = 0; trial < 100; ++trial) {
    // Odd trials ask for the hardware path and even ones for the portable code, so both meet
    // random piece sizes.
    sha256_select_hardware(trial & 1);
    Sha256Ctx ctx;
    sha256_init(&ctx);
    size_t pos = 0;
    while (pos < data.size()) {
      // Pieces are 0 to 149 bytes long: empty updates, pieces shorter than a 64-byte block and
      // pieces spanning several all occur. An empty piece leaves pos where it was and the loop
      // draws again.
      const size_t n = std::min<size_t>(data.size() - pos, rng() % 150);
      sha256_update(&ctx, data.data() + pos, n);
      pos += n;
    }
    uint8_t out[32];
    sha256_final(&ctx, out);
    ASSERT_EQ(hex(out, 32), want) << "trial " << trial;
  }
  sha256_select_hardware(true);
}

TEST(Sha256File, MatchesTheInMemoryDigest) {
  TempDir dir;
  std::mt19937 rng(5);
  // Sizes around the 1 MiB read chunk, and several megabytes.
  for (size_t size : {size_t{1}, size_t{1} << 20, (size_t{1} << 20) + 1, (size_t{3} << 20) + 12345}) {
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    // Each size replaces the same file, so a digest that read leftovers of the previous size would
    // differ from the in-memory one.
    const auto p = dir.write("f.bin", data);
    uint8_t want[32], got[32];
    sha256_digest(data.data(), data.size(), want);
    ASSERT_EQ(sha256_file(p.c_str(), got), 0) << size;
    EXPECT_EQ(hex(got, 32), hex(want, 32)) << size;
  }
}

TEST(Sha256File, FailuresLeaveTheOutputUntouched) {
  TempDir dir;
  // A path that cannot be digested and the exact code expected for it: 1 for a missing file, 2 for
  // something that is there but is not readable as a file.
  struct Case {
    std::string path;
    int32_t code;
  };
  std::filesystem::create_directories(dir.path() / "folder");
  const Case cases[] = {
      {(dir.path() / "missing.bin").string(), 1},
      {(dir.path() / "folder").string(), 2},  // opens on Linux, every read fails
      {(dir.path() / "pipe").string(), 2},    // a named pipe is refused, never waited on
  };
  // The table above holds only paths, so the pipe has to exist before the loop reaches it. Nobody
  // opens its writing end, and a plain blocking open for reading would hang the test here.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  for (const auto& c : cases) {
    uint8_t out[32];
    // The buffer is filled with a marker byte before each call; any write by a failing digest,
    // even a partial one, shows up as a byte other than 0xA5.
    std::fill(std::begin(out), std::end(out), uint8_t{0xA5});
    EXPECT_EQ(sha256_file(c.path.c_str(), out), c.code) << c.path;
    for (uint8_t b : out) ASSERT_EQ(b, 0xA5) << c.path;
  }
  // An empty file is not a failure: it returns 0 and gives the digest of no input.
  const auto empty = dir.write("empty.bin", "");
  uint8_t out[32];
  ASSERT_EQ(sha256_file(empty.c_str(), out), 0);
  EXPECT_EQ(hex(out, 32), kEmptySha);
}

// The stoppable digest: the same digest while not stopped; once stopped it
// gives up (3) and leaves the output alone.
TEST(Sha256File, AStoppedDigestGivesUpAndLeavesTheOutputUntouched) {
  TempDir dir;
  // Two whole 1 MiB chunks and 7 bytes more, so the digest that runs to its end needs several
  // reads.
  const std::string data((size_t{2} << 20) + 7, 'x');
  const auto p = dir.write("f.bin", data);
  uint8_t want[32], got[32];
  sha256_digest(data.data(), data.size(), want);
  std::atomic<bool> stop{false};
  ASSERT_EQ(sha256_file_stoppable(p.c_str(), got, &stop), 0);
  EXPECT_EQ(hex(got, 32), hex(want, 32));
  // The flag is set before the second call starts, so that call has to notice it without any
  // change happening while it runs.
  stop = true;
  std::fill(std::begin(got), std::end(got), uint8_t{0xA5});
  EXPECT_EQ(sha256_file_stoppable(p.c_str(), got, &stop), 3);
  for (uint8_t b : got) ASSERT_EQ(b, 0xA5);
}

TEST(Fnv, PublishedValuesAndThisSystemsBasis) {
  // Published FNV-1a vectors (with the published 64-bit basis as the seed).
  const uint64_t published64 = 0xCBF29CE484222325ull;
  EXPECT_EQ(fnv1a64_update(published64, "a", 1), 0xAF63DC4C8601EC8Cull);
  EXPECT_EQ(fnv1a64_update(published64, "foobar", 6), 0x85944171F73967E8ull);
  EXPECT_EQ(fnv1a32_update(kFnv32Basis, "a", 1), 0xE40C292Cu);
  EXPECT_EQ(fnv1a32_update(kFnv32Basis, "foobar", 6), 0xBF9CF968u);
  // A command without words hashes to the basis mixed with a count of 0.
  EXPECT_EQ(fnv1a64_mix(fnv1a64_words(kFnv64Basis, nullptr, 0), 0), 0x44BD2BD473CCF799ull);
  // Words count as their bytes in little-endian order: 0x38FF00FF is hashed as FF 00 FF 38, the
  // first four entries of the byte array. Both calls must therefore agree.
  const uint32_t words[3] = {0x38FF00FFu, 0x00100010u, 0xDEADBEEFu};
  const uint8_t bytes[12] = {0xFF, 0x00, 0xFF, 0x38, 0x10, 0x00, 0x10, 0x00, 0xEF, 0xBE, 0xAD, 0xDE};
  EXPECT_EQ(fnv1a64_words(kFnv64Basis, words, 3), fnv1a64(bytes, sizeof bytes));
}

}  // namespace
