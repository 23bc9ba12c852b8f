// Numeric-PNG pack: images are decoded on demand by one worker thread per
// pack, so drawing never waits on a file. At most 32 keys wait; decoded
// images are held up to a byte budget (64 MiB by default), least recently
// used out first. A file that fails to read or decode stays failed for the
// life of the pack, so a broken file is read at most once.
//
// PNG files are outside input: files above 64 MiB are refused before
// reading, the image size in the header is checked against the budget
// before stb_image allocates the pixels, and no allocation of the decoder
// may exceed four times the budget.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <new>
#include <system_error>

#include "hd/texture_pack.h"

namespace {
// stb_image inflates a PNG's data into a buffer that doubles as needed, up to
// 4 GiB whatever the header says; a small file can ask for that much. Each
// of its allocations on the decode worker is capped instead: a valid image
// that fits the budget needs at most twice its RGBA size (16-bit samples),
// and one doubling on top.
thread_local size_t t_decode_alloc_cap = 0;
void* capped_malloc(size_t n) { return n > t_decode_alloc_cap ? nullptr : std::malloc(n); }
void* capped_realloc(void* p, size_t n) { return n > t_decode_alloc_cap ? nullptr : std::realloc(p, n); }
}  // namespace

#define STBI_MALLOC(sz) capped_malloc(sz)
#define STBI_REALLOC(p, newsz) capped_realloc(p, newsz)
#define STBI_FREE(p) std::free(p)
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#include <stb/stb_image.h>

struct TexPackImageHolder {
  std::shared_ptr<const DecodedImage> image;
};

namespace {

uint64_t key_of(uint32_t texture_hash, uint32_t palette_hash) {
  return static_cast<uint64_t>(texture_hash) << 32 | palette_hash;
}

// Drops least recently used ready images until needed more bytes fit.
void evict_images(TexturePack* pack, uint64_t needed) {
  while (pack->used + needed > pack->budget) {
    auto oldest = pack->jobs.end();
    for (auto it = pack->jobs.begin(); it != pack->jobs.end(); ++it)
      if (it->second.state == 2 && (oldest == pack->jobs.end() || it->second.last_use < oldest->second.last_use))
        oldest = it;
    if (oldest == pack->jobs.end()) return;
    pack->used -= oldest->second.bytes;
    pack->jobs.erase(oldest);
  }
}

bool read_file(const std::string& path, std::vector<uint8_t>* out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  bool ok = std::fseek(f, 0, SEEK_END) == 0;
  const long size = ok ? std::ftell(f) : -1;
  ok = ok && size > 0 && static_cast<uint64_t>(size) <= kTexPackMaxFileBytes && std::fseek(f, 0, SEEK_SET) == 0;
  if (ok) {
    try {
      out->resize(static_cast<size_t>(size));
      ok = std::fread(out->data(), 1, out->size(), f) == out->size();
    } catch (const std::bad_alloc&) {
      ok = false;
    }
  }
  std::fclose(f);
  return ok;
}

// Reads and decodes one PNG into RGBA8; null when the file is unreadable,
// too large, not decodable, or its pixels would not fit max_bytes.
std::shared_ptr<const DecodedImage> decode_file(const std::string& path, uint64_t max_bytes) {
  std::vector<uint8_t> bytes;
  if (!read_file(path, &bytes)) return nullptr;
  int w = 0, h = 0, comp = 0;
  const int len = static_cast<int>(bytes.size());
  if (!stbi_info_from_memory(bytes.data(), len, &w, &h, &comp) || w <= 0 || h <= 0 ||
      static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * 4 > max_bytes)
    return nullptr;
  t_decode_alloc_cap = max_bytes > (SIZE_MAX >> 3) ? SIZE_MAX : static_cast<size_t>(max_bytes * 4 + (1u << 20));
  stbi_uc* pixels = stbi_load_from_memory(bytes.data(), len, &w, &h, &comp, 4);
  if (!pixels) return nullptr;
  std::shared_ptr<DecodedImage> image;
  if (w > 0 && h > 0) {
    try {
      image = std::make_shared<DecodedImage>();
      image->rgba.assign(pixels, pixels + static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
      image->width = w;
      image->height = h;
    } catch (const std::bad_alloc&) {
      image.reset();
    }
  }
  stbi_image_free(pixels);
  return image;
}

}  // namespace

TexturePack::TexturePack() = default;

TexturePack::~TexturePack() {
  {
    std::lock_guard<std::mutex> hold(lock);
    stop = true;
  }
  wake.notify_all();
  if (started && worker.joinable()) worker.join();
}

void texpack_decode_worker(TexturePack* pack) {
  // Below normal priority; a refusal leaves the thread as it is.
  const int tid = static_cast<int>(syscall(SYS_gettid));
  errno = 0;
  const int nice_now = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (errno == 0) setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice_now + 2);

  std::unique_lock<std::mutex> hold(pack->lock);
  for (;;) {
    pack->wake.wait(hold, [&] { return pack->stop || !pack->queue.empty(); });
    if (pack->stop) return;
    const uint64_t key = pack->queue.front();
    pack->queue.pop_front();
    auto job = pack->jobs.find(key);
    if (job == pack->jobs.end()) continue;
    job->second.state = 1;
    const std::string path = job->second.path;
    const uint64_t budget = pack->budget;
    hold.unlock();

    std::shared_ptr<const DecodedImage> image = decode_file(path, budget);

    hold.lock();
    job = pack->jobs.find(key);
    if (job == pack->jobs.end()) continue;
    const uint64_t bytes = image ? static_cast<uint64_t>(image->width) * image->height * 4 : 0;
    if (image && bytes <= pack->budget) {
      evict_images(pack, bytes);
      // Eviction may have removed other jobs; this one is decoding, never evicted.
      job = pack->jobs.find(key);
      if (pack->used + bytes <= pack->budget) {
        job->second.image = std::move(image);
        job->second.bytes = bytes;
        job->second.last_use = ++pack->image_use_counter;
        job->second.state = 2;
        pack->used += bytes;
        continue;
      }
    }
    job->second.state = 3;
  }
}

int texpack_request_decode(TexturePack* pack, uint32_t texture_hash, uint32_t palette_hash) {
  if (!pack) return -1;
  const uint64_t key = key_of(texture_hash, palette_hash);
  const auto entry = pack->entries.find(key);
  if (entry == pack->entries.end() || entry->second.ambiguous) return -1;
  std::lock_guard<std::mutex> hold(pack->lock);
  if (const auto job = pack->jobs.find(key); job != pack->jobs.end()) {
    switch (job->second.state) {
      case 2: job->second.last_use = ++pack->image_use_counter; return 1;
      case 3: return -1;
      default: return 0;
    }
  }
  if (pack->budget == 0) return -1;
  if (pack->queue.size() >= kTexPackQueueLimit) return 0;
  try {
    TexPackDecodeJob job;
    job.key = key;
    job.path = entry->second.path;
    pack->jobs.emplace(key, std::move(job));
    pack->queue.push_back(key);
    if (!pack->started) {
      pack->worker = std::thread(texpack_decode_worker, pack);
      pack->started = true;
    }
  } catch (const std::exception&) {
    // No thread or no memory: forget the request; a later one tries again.
    if (!pack->queue.empty() && pack->queue.back() == key) pack->queue.pop_back();
    pack->jobs.erase(key);
    return -1;
  }
  pack->wake.notify_one();
  return 0;
}

int texpack_take_image(TexturePack* pack, uint32_t texture_hash, uint32_t palette_hash, TexPackImage* out) {
  if (!out) return -1;
  *out = TexPackImage{};
  if (!pack) return -1;
  std::lock_guard<std::mutex> hold(pack->lock);
  const auto job = pack->jobs.find(key_of(texture_hash, palette_hash));
  if (job == pack->jobs.end()) return 0;
  if (job->second.state == 3) return -1;
  if (job->second.state != 2 || !job->second.image) return 0;
  auto* holder = new (std::nothrow) TexPackImageHolder;
  if (!holder) return -1;
  holder->image = job->second.image;
  job->second.last_use = ++pack->image_use_counter;
  const DecodedImage& image = *holder->image;
  *out = TexPackImage{image.rgba.data(), static_cast<uint32_t>(image.width), static_cast<uint32_t>(image.height),
                      static_cast<uint32_t>(image.width) * 4, holder};
  return 1;
}

void texpack_release_image(TexPackImage* image) {
  if (!image) return;
  delete image->holder;
  *image = TexPackImage{};
}

void texpack_set_decode_budget(TexturePack* pack, uint64_t bytes) {
  if (!pack) return;
  std::lock_guard<std::mutex> hold(pack->lock);
  pack->budget = bytes;
  evict_images(pack, 0);
}
