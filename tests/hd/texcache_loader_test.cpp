// Replacement loading on the texture-cache worker, its memory bounds, and
// dump publication: the stored-deflate PNG, ".partial-N" files and never
// replacing an existing file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <stb/stb_image.h>

#include "hd/hd_texcache.h"

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Image pattern(uint32_t w, uint32_t h) {
  Image img;
  img.width = w;
  img.height = h;
  img.rgba.resize(size_t{w} * h * 4);
  for (size_t i = 0; i < img.rgba.size(); ++i) img.rgba[i] = static_cast<uint8_t>(i * 7 + i / 3);
  return img;
}

class Loader : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tw_loader_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    texcache_construct(&c_);
  }
  void TearDown() override {
    texcache_destruct(&c_);
    fs::remove_all(dir_);
  }
  // A C16 entry whose file is path; returns its number.
  uint64_t entry(const fs::path& path) {
    ReplacementName n;
    n.mode = 2;
    n.source_width = 16;
    n.source_height = 16;
    n.width = 16;
    n.height = 16;
    n.texture_hash = c_.entries.size() + 1;
    texcache_add_entry(&c_, n, path.string());
    return c_.entries.size();
  }
  // Requests until the answer is not 0 (the worker finished), at most 5 s.
  int settle(uint64_t e) {
    for (int i = 0; i < 5000; ++i) {
      const int r = texcache_request_replacement(&c_, e);
      if (r != 0) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
  }
  bool no_partials() {
    for (const auto& e : fs::recursive_directory_iterator(dir_))
      if (e.path().filename().string().find(".partial-") != std::string::npos) return false;
    return true;
  }
  fs::path dir_;
  TextureCache c_;
};

TEST_F(Loader, StoredDeflatePngReadsBack) {
  const Image one = pattern(1, 1);
  ASSERT_EQ(texcache_write_dump(dir_ / "one.png", one), "");
  const auto bytes = read_all(dir_ / "one.png");
  EXPECT_EQ(bytes.size(), 73u);  // signature, IHDR, IDAT of one stored block, IEND

  // 64 x 255 is 65535 raw bytes: one stored block; 128 x 128 needs two.
  struct Case {
    uint32_t w, h;
    size_t blocks;
  } cases[] = {{64, 255, 1}, {128, 128, 2}, {3, 5, 1}};
  for (const Case& c : cases) {
    const Image img = pattern(c.w, c.h);
    const fs::path p = dir_ / ("img" + std::to_string(c.w) + ".png");
    ASSERT_EQ(texcache_write_dump(p, img), "");
    const auto png = read_all(p);
    const size_t raw = size_t{c.h} * (c.w * 4 + 1);
    EXPECT_EQ(png.size(), 8 + 25 + 12 + 2 + 5 * c.blocks + raw + 4 + 12) << c.w;
    int w = 0, h = 0, comp = 0;
    stbi_uc* back = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &comp, 4);
    ASSERT_NE(back, nullptr) << stbi_failure_reason();
    EXPECT_EQ(w, static_cast<int>(c.w));
    EXPECT_EQ(h, static_cast<int>(c.h));
    EXPECT_EQ(comp, 4);
    EXPECT_EQ(0, std::memcmp(back, img.rgba.data(), img.rgba.size()));
    stbi_image_free(back);
  }
  EXPECT_TRUE(no_partials());
}

TEST_F(Loader, DumpsNeverReplaceAFile) {
  const fs::path target = dir_ / "dumps" / "deep" / "a.png";
  fs::create_directories(target.parent_path());
  std::ofstream(target) << "keep";
  EXPECT_EQ(texcache_write_dump(target, pattern(4, 4)), "");
  EXPECT_EQ(read_all(target), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
  EXPECT_TRUE(no_partials());
  // A folder where the file should be is kept as well.
  fs::create_directories(dir_ / "dumps" / "b.png");
  EXPECT_EQ(texcache_write_dump(dir_ / "dumps" / "b.png", pattern(4, 4)), "");
  EXPECT_TRUE(fs::is_directory(dir_ / "dumps" / "b.png"));
  // A parent that is a file: the folder cannot be made.
  std::ofstream(dir_ / "plain") << "x";
  const std::string err = texcache_write_dump(dir_ / "plain" / "c.png", pattern(4, 4));
  EXPECT_EQ(err.rfind("cannot create texture dump directory: ", 0), 0u) << err;
  EXPECT_TRUE(no_partials());
}

TEST_F(Loader, WorkerWritesQueuedDumpsBeforeItEnds) {
  {
    std::lock_guard<std::mutex> lock(c_.worker_lock);
    for (int i = 0; i < 3; ++i) {
      auto img = std::make_shared<Image>(pattern(8, 8));
      c_.queued_dump_bytes += img->rgba.size();
      c_.dump_jobs.push_back(DumpJob{dir_ / "dumps" / ("d" + std::to_string(i) + ".png"), img});
    }
    texcache_start_worker(&c_.worker, &c_);
  }
  texcache_destruct(&c_);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(fs::is_regular_file(dir_ / "dumps" / ("d" + std::to_string(i) + ".png")));
  EXPECT_EQ(c_.queued_dump_bytes, 0u);
  EXPECT_TRUE(no_partials());
  texcache_construct(&c_);  // TearDown destructs again
}

TEST_F(Loader, RequestsTakesAndTheBudget) {
  ASSERT_EQ(texcache_write_dump(dir_ / "a.png", pattern(16, 16)), "");
  ASSERT_EQ(texcache_write_dump(dir_ / "b.png", pattern(16, 8)), "");
  std::ofstream(dir_ / "bad.png") << "not an image";
  const uint64_t a = entry(dir_ / "a.png");
  const uint64_t b = entry(dir_ / "b.png");
  const uint64_t missing = entry(dir_ / "missing.png");
  const uint64_t bad = entry(dir_ / "bad.png");

  EXPECT_EQ(texcache_request_replacement(&c_, 0), -1);
  EXPECT_EQ(texcache_request_replacement(&c_, 99), -1);
  EXPECT_EQ(texcache_request_replacement(&c_, missing), 0);
  EXPECT_EQ(settle(missing), -1);
  EXPECT_EQ(texcache_request_replacement(&c_, missing), -1);  // stays failed
  EXPECT_EQ(settle(bad), -1);

  TexcacheImage view;
  EXPECT_EQ(texcache_take_replacement(&c_, a, &view), 0);  // never requested
  ASSERT_EQ(settle(a), 1);
  ASSERT_EQ(texcache_take_replacement(&c_, a, &view), 1);
  EXPECT_EQ(view.width, 16u);
  EXPECT_EQ(view.height, 16u);
  EXPECT_EQ(view.stride, 64u);
  const Image expect = pattern(16, 16);
  EXPECT_EQ(0, std::memcmp(view.pixels, expect.rgba.data(), expect.rgba.size()));
  texcache_release_replacement(&view);
  EXPECT_EQ(texcache_take_replacement(&c_, missing, &view), -1);
  EXPECT_EQ(view.pixels, nullptr);  // zeroed first
  ASSERT_EQ(texcache_take_replacement(&c_, a, &view), 1);

  // Room for one 16 x 16 image and not two: loading b evicts a, whose
  // pixels stay valid in the view until it is released.
  texcache_set_replacement_budget(&c_, 1500);
  ASSERT_EQ(settle(b), 1);
  TextureCacheStats st;
  texcache_stats(&c_, &st);
  EXPECT_EQ(st.evicted, 1u);
  EXPECT_EQ(st.loaded, 2u);
  EXPECT_EQ(st.replacement_bytes, 16u * 8 * 4);
  EXPECT_EQ(0, std::memcmp(view.pixels, expect.rgba.data(), expect.rgba.size()));
  texcache_release_replacement(&view);
  EXPECT_EQ(view.holder, nullptr);
  texcache_release_replacement(nullptr);

  // A budget of 0 turns replacements off; an image above the budget fails.
  texcache_set_replacement_budget(&c_, 100);
  EXPECT_EQ(c_.replacement_bytes, 0u);
  EXPECT_EQ(settle(a), -1);
  texcache_set_replacement_budget(&c_, 0);
  EXPECT_EQ(texcache_request_replacement(&c_, b), -1);

  // Ambiguous entries are never loaded.
  ReplacementName dup = c_.entries[b - 1].name;
  texcache_add_entry(&c_, dup, "other.png");
  EXPECT_EQ(texcache_request_replacement(&c_, b), -1);
}

TEST_F(Loader, SlotMapAndQueueBounds) {
  std::vector<uint64_t> e;
  for (int i = 0; i < 513; ++i) e.push_back(entry(dir_ / ("none" + std::to_string(i) + ".png")));
  // Fill the slot map with failed loads, 32 requests at a time.
  for (int i = 0; i < 512; ++i) {
    ASSERT_EQ(texcache_request_replacement(&c_, e[i]), 0);
    if (i % 32 == 31)
      for (int k = i - 31; k <= i; ++k) ASSERT_EQ(settle(e[k]), -1);
  }
  {
    std::lock_guard<std::mutex> lock(c_.worker_lock);
    ASSERT_EQ(c_.slots.size(), 512u);
  }
  // Asking for e[0] again refreshes its stamp: e[1] is now the least
  // recently used slot and makes room for e[512].
  EXPECT_EQ(texcache_request_replacement(&c_, e[0]), -1);
  EXPECT_EQ(texcache_request_replacement(&c_, e[512]), 0);
  {
    std::lock_guard<std::mutex> lock(c_.worker_lock);
    EXPECT_EQ(c_.slots.size(), 512u);
    EXPECT_EQ(c_.slots.count(e[1]), 0u);
    EXPECT_EQ(c_.slots.count(e[0]), 1u);
    EXPECT_EQ(c_.evicted_count, 0u);  // making room is not an eviction
  }
  EXPECT_EQ(settle(e[512]), -1);

  // With 32 numbers waiting, a new request is not queued.
  TextureCache q;
  texcache_construct(&q);
  for (int i = 0; i < 40; ++i) {
    ReplacementName n = c_.entries[0].name;
    n.texture_hash = 1000 + i;
    texcache_add_entry(&q, n, "none.png");
  }
  {
    std::lock_guard<std::mutex> lock(q.worker_lock);
    for (int i = 0; i < 32; ++i) q.load_queue.push_back(1000);  // as if waiting
  }
  EXPECT_EQ(texcache_request_replacement(&q, 1), 0);
  {
    std::lock_guard<std::mutex> lock(q.worker_lock);
    EXPECT_EQ(q.slots.count(1), 0u);
    q.load_queue.clear();
  }
  texcache_destruct(&q);
}

TEST_F(Loader, FromTreeToTexelsOfADraw) {
  // A game uploads a 16 x 16 15-bit texture; the pack names its hash.
  std::vector<uint16_t> vram(TEXTURE_VRAM_PIXELS);
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) vram[(256 + r) * 1024 + 512 + c] = static_cast<uint16_t>(r * 16 + c + 1);
  ReplacementName n;
  n.mode = 2;
  n.source_width = 16;
  n.source_height = 16;
  n.width = 16;
  n.height = 16;
  n.texture_hash = texcache_hash_vram_rect(vram.data(), vram.size(), 512, 256, 16, 16);
  const Image hd = pattern(64, 64);
  ASSERT_EQ(texcache_write_dump(dir_ / "pack" / "replacements" / "ui" / (texcache_entry_name(n) + ".png"), hd), "");

  TextureCache* cache = nullptr;
  char error[256] = "";
  ASSERT_EQ(texcache_scan_root((dir_ / "pack").string().c_str(), &cache, error, sizeof error), 1) << error;
  ASSERT_EQ(cache->entries.size(), 1u);
  ASSERT_EQ(texcache_note_upload(cache, 512, 256, 16, 16, vram.data(), vram.size()), 1);
  HdDrawKey k;
  k.page_x = 512;
  k.page_y = 256;
  k.mode = 2;
  k.u_max = 15;
  k.v_max = 15;
  k.vram = vram.data();
  k.vram_pixels = vram.size();
  PageCandidate out[64];
  uint64_t count = 0;
  ASSERT_EQ(texcache_page_candidates(cache, &k, 0, out, 64, &count), 1);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(out[0].entry, 1u);
  EXPECT_EQ(out[0].u_span, 16);
  int r = 0;
  for (int i = 0; i < 30000 && (r = texcache_request_replacement(cache, out[0].entry)) == 0; ++i)  // 30 s at most
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(r, 1);
  TexcacheImage view;
  ASSERT_EQ(texcache_take_replacement(cache, out[0].entry, &view), 1);
  EXPECT_EQ(view.width, 64u);
  EXPECT_EQ(0, std::memcmp(view.pixels, hd.rgba.data(), hd.rgba.size()));
  texcache_release_replacement(&view);
  texcache_destroy(cache);
}

}  // namespace
