// The decode worker: requests and takes, the queue of 32 keys, the 64 MiB
// budget with least-recently-used eviction, and files that fail for good.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <thread>

#include "pack_fixture.h"

namespace fs = std::filesystem;
using hd_test::add_entry;
using hd_test::PackDir;

namespace {

// Requests until the answer is no longer "not yet" (0).
int settle(TexturePack* pack, uint32_t texture, uint32_t palette) {
  for (int i = 0; i < 2000; ++i) {
    const int r = texpack_request_decode(pack, texture, palette);
    if (r != 0) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

uint32_t job_state(TexturePack* pack, uint32_t texture, uint32_t palette) {
  std::lock_guard<std::mutex> hold(pack->lock);
  const auto it = pack->jobs.find(static_cast<uint64_t>(texture) << 32 | palette);
  return it == pack->jobs.end() ? 99 : it->second.state;
}

// A named pipe as a pack file: the worker blocks opening it until the test
// opens the other end, which holds the worker in one decode.
struct Pipe {
  fs::path path;
  explicit Pipe(fs::path p) : path(std::move(p)) { EXPECT_EQ(mkfifo(path.c_str(), 0600), 0); }
  void release() const {
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd >= 0) ::close(fd);
  }
};

void wait_for_state(TexturePack* pack, uint32_t texture, uint32_t palette, uint32_t state) {
  for (int i = 0; i < 6000 && job_state(pack, texture, palette) != state; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(job_state(pack, texture, palette), state);
}

}  // namespace

TEST(PackDecode, RequestThenTake) {
  PackDir d;
  d.png("1-2.png", 5, 3, 77);
  d.png("3-4.png");
  d.png("0003-0004.png");
  d.png("5-6.png");
  auto l = hd_test::load(d.path());
  ASSERT_EQ(l.result, 1) << l.error;
  TexturePack* pack = l.pack.get();

  TexPackImage img{};
  EXPECT_EQ(texpack_take_image(pack, 1, 2, &img), 0);  // no job yet
  EXPECT_FALSE(pack->started);
  EXPECT_EQ(texpack_request_decode(pack, 1, 2), 0);
  EXPECT_TRUE(pack->started);
  ASSERT_EQ(settle(pack, 1, 2), 1);
  ASSERT_EQ(texpack_take_image(pack, 1, 2, &img), 1);
  EXPECT_EQ(img.width, 5u);
  EXPECT_EQ(img.height, 3u);
  EXPECT_EQ(img.stride, 20u);
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 0; x < 5; ++x) {
      const uint8_t* p = img.pixels + y * img.stride + x * 4;
      EXPECT_EQ(p[0], x);
      EXPECT_EQ(p[1], y);
      EXPECT_EQ(p[2], 77);
      EXPECT_EQ(p[3], 255);
    }
  {
    std::lock_guard<std::mutex> hold(pack->lock);
    EXPECT_EQ(pack->used, 60u);
  }
  texpack_release_image(&img);
  EXPECT_EQ(img.pixels, nullptr);
  EXPECT_EQ(img.holder, nullptr);
  texpack_release_image(nullptr);

  EXPECT_EQ(texpack_request_decode(pack, 9, 9), -1);  // no entry
  EXPECT_EQ(texpack_request_decode(pack, 3, 4), -1);  // two files name it
  EXPECT_EQ(texpack_request_decode(nullptr, 1, 2), -1);
  EXPECT_EQ(texpack_take_image(pack, 1, 2, nullptr), -1);
  EXPECT_EQ(texpack_take_image(nullptr, 1, 2, &img), -1);
  texpack_set_decode_budget(pack, 0);  // evicts everything; nothing new starts
  EXPECT_EQ(texpack_take_image(pack, 1, 2, &img), 0);
  EXPECT_EQ(texpack_request_decode(pack, 5, 6), -1);
}

TEST(PackDecode, BrokenFilesFailOnce) {
  PackDir d;
  TexturePack pack;
  add_entry(&pack, 1, 0, d.write("1-0.png", ""));
  add_entry(&pack, 2, 0, d.write("2-0.png", "\x89PNG\r\n\x1a\n not really"));
  add_entry(&pack, 3, 0, d.path() / "missing.png");
  add_entry(&pack, 4, 0, d.write("4-0.png", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\x7f\xff\xff\xff\x7f\xff\xff\xff\x08\x06\0\0\0"));
  for (uint32_t t = 1; t <= 4; ++t) {
    EXPECT_EQ(settle(&pack, t, 0), -1) << t;
    TexPackImage img;
    EXPECT_EQ(texpack_take_image(&pack, t, 0, &img), -1) << t;
  }
  // Mending a file does not bring the key back: it is never read again.
  d.png("1-0.png", 2, 2);
  d.png("2-0.png", 2, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(texpack_request_decode(&pack, 1, 0), -1);
  EXPECT_EQ(texpack_request_decode(&pack, 2, 0), -1);
}

TEST(PackDecode, QueueHoldsThirtyTwoKeys) {
  PackDir d;
  TexturePack pack;
  const Pipe pipe(d.path() / "blocker");
  add_entry(&pack, 0, 0, pipe.path);
  const fs::path small = d.png("small.png", 1, 1);
  for (uint32_t k = 1; k <= 33; ++k) add_entry(&pack, k, 0, small);

  EXPECT_EQ(texpack_request_decode(&pack, 0, 0), 0);
  wait_for_state(&pack, 0, 0, 1);  // the worker sits in the pipe
  for (uint32_t k = 1; k <= 32; ++k) EXPECT_EQ(texpack_request_decode(&pack, k, 0), 0) << k;
  EXPECT_EQ(texpack_request_decode(&pack, 33, 0), 0);
  {
    std::lock_guard<std::mutex> hold(pack.lock);
    EXPECT_EQ(pack.queue.size(), 32u);
    EXPECT_EQ(pack.jobs.count(static_cast<uint64_t>(33) << 32), 0u);  // no job for the 33rd
  }
  pipe.release();
  EXPECT_EQ(settle(&pack, 0, 0), -1);  // an empty read
  for (uint32_t k = 1; k <= 32; ++k) EXPECT_EQ(settle(&pack, k, 0), 1) << k;
  EXPECT_EQ(settle(&pack, 33, 0), 1);  // asked again once there is room
}

TEST(PackDecode, LeastRecentlyUsedImagesLeaveFirst) {
  PackDir d;
  TexturePack pack;
  for (uint32_t k = 1; k <= 3; ++k) add_entry(&pack, k, 0, d.png(std::to_string(k) + ".png", 16, 16, uint8_t(k)));
  texpack_set_decode_budget(&pack, 2 * 1024);  // room for two 16 x 16 images
  ASSERT_EQ(settle(&pack, 1, 0), 1);
  ASSERT_EQ(settle(&pack, 2, 0), 1);
  TexPackImage held;
  ASSERT_EQ(texpack_take_image(&pack, 1, 0, &held), 1);  // 1 is now the most recent
  ASSERT_EQ(settle(&pack, 3, 0), 1);
  TexPackImage img;
  EXPECT_EQ(texpack_take_image(&pack, 2, 0, &img), 0);  // evicted
  EXPECT_EQ(job_state(&pack, 2, 0), 99u);
  ASSERT_EQ(texpack_take_image(&pack, 1, 0, &img), 1);
  texpack_release_image(&img);

  // An evicted image stays valid for the holder that took it.
  texpack_set_decode_budget(&pack, 1024);
  texpack_set_decode_budget(&pack, 0);
  EXPECT_EQ(texpack_take_image(&pack, 1, 0, &img), 0);
  EXPECT_EQ(held.pixels[4 * 17 + 2], 1);
  EXPECT_EQ(held.pixels[4 * 17 + 0], 1);
  texpack_release_image(&held);
  texpack_set_decode_budget(&pack, kTexPackDefaultBudget);
  EXPECT_EQ(texpack_request_decode(&pack, 1, 0), 0);  // a fresh decode
  EXPECT_EQ(settle(&pack, 1, 0), 1);
}

TEST(PackDecode, SixtyFourMebibyteBudget) {
  PackDir d;
  TexturePack pack;
  add_entry(&pack, 1, 0, d.png("small.png", 8, 8));
  add_entry(&pack, 2, 0, d.png("full.png", 4096, 4096, 9));
  add_entry(&pack, 3, 0, d.png("over.png", 4097, 4096));
  ASSERT_EQ(settle(&pack, 1, 0), 1);
  ASSERT_EQ(settle(&pack, 2, 0), 1);  // exactly 64 MiB, after the small one left
  TexPackImage img;
  EXPECT_EQ(texpack_take_image(&pack, 1, 0, &img), 0);
  ASSERT_EQ(texpack_take_image(&pack, 2, 0, &img), 1);
  EXPECT_EQ(img.width, 4096u);
  EXPECT_EQ(img.pixels[(4095ull * 4096 + 4095) * 4 + 2], 9);
  texpack_release_image(&img);
  {
    std::lock_guard<std::mutex> hold(pack.lock);
    EXPECT_EQ(pack.used, 64ull << 20);
  }
  EXPECT_EQ(settle(&pack, 3, 0), -1);
  EXPECT_EQ(texpack_request_decode(&pack, 3, 0), -1);  // for good
  EXPECT_EQ(texpack_request_decode(&pack, 2, 0), 1);   // and the big one stays
}

TEST(PackDecode, DestructionWaitsForTheDecodeAndDropsTheQueue) {
  PackDir d;
  auto pack = std::make_unique<TexturePack>();
  const Pipe pipe(d.path() / "blocker");
  add_entry(pack.get(), 0, 0, pipe.path);
  add_entry(pack.get(), 1, 0, d.png("1.png"));
  EXPECT_EQ(texpack_request_decode(pack.get(), 0, 0), 0);
  wait_for_state(pack.get(), 0, 0, 1);
  EXPECT_EQ(texpack_request_decode(pack.get(), 1, 0), 0);
  std::thread destroy([&] { texpack_destroy(pack.release()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pipe.release();
  destroy.join();
}

TEST(PackDecode, InflateBombStaysBounded) {
  // A 1 x 1 PNG whose image data inflates to 640 MiB of zeros (a few MiB of
  // file). The decoder must give up long before holding that much.
  std::string png("\x89PNG\r\n\x1a\n", 8);
  auto chunk = [&](const char* type, const std::string& data) {
    std::string c;
    for (int i = 3; i >= 0; --i) c += static_cast<char>(data.size() >> (8 * i));
    const std::string body = std::string(type, 4) + data;
    c += body;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    for (int i = 3; i >= 0; --i) c += static_cast<char>(crc >> (8 * i));
    png += c;
  };
  chunk("IHDR", std::string("\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0", 13));
  z_stream z{};
  ASSERT_EQ(deflateInit(&z, 1), Z_OK);
  std::vector<uint8_t> zeros(1 << 20), out(1 << 16);
  std::string idat;
  for (int i = 0; i < 640; ++i) {
    z.next_in = zeros.data();
    z.avail_in = static_cast<uInt>(zeros.size());
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, i == 639 ? Z_FINISH : Z_NO_FLUSH);
      idat.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  chunk("IDAT", idat);
  chunk("IEND", "");

  PackDir d;
  TexturePack pack;
  add_entry(&pack, 1, 0, d.write("bomb.png", png));
  EXPECT_EQ(settle(&pack, 1, 0), -1);
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  EXPECT_LT(use.ru_maxrss, 512 * 1024) << "peak KiB";
}
