// The texture cache's worker: decodes requested replacement images into a
// bounded set of ready images, and writes queued dumps as PNG files that
// appear under their final names only when complete (never over an existing
// file). Dumps go before loads.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "hd/hd_decode.h"
#include "hd/hd_texcache.h"
#include "util/png.h"

namespace fs = std::filesystem;

namespace {

// Keeps one reference to a ready image alive behind TexcacheImage::holder, so a taker can go on
// reading the pixels after the slot was evicted, until it calls texcache_release_replacement.
struct ImageHolder {
  std::shared_ptr<Image> image;
};

std::mutex g_png_lock;                 // serialises dump writing of all caches
std::atomic<uint64_t> g_partial_seq{0};  // ".partial-N" numbers, process-wide

// Removes the ready or failed slot with the smallest stamp; false when none.
bool evict_oldest(TextureCache* c, bool ready_only, bool count) {
  // The caller must hold worker_lock. Only states 2 (ready) and 3 (failed) qualify, so eviction
  // does not take a queued or loading slot from under the worker. With a ready slot at stamp 7 and
  // a failed one at stamp 3, ready_only removes stamp 7; otherwise stamp 3 goes.
  auto victim = c->slots.end();
  for (auto it = c->slots.begin(); it != c->slots.end(); ++it) {
    const uint32_t st = it->second.state;
    if (st != 2 && (ready_only || st != 3)) continue;
    if (victim == c->slots.end() || it->second.stamp < victim->second.stamp) victim = it;
  }
  if (victim == c->slots.end()) return false;
  // A failed slot has no image and added nothing to replacement_bytes. For a ready one the bytes
  // stop counting here, even if a taker still holds the pixels.
  if (victim->second.image) c->replacement_bytes -= victim->second.image->rgba.size();
  if (count) ++c->evicted_count;
  c->slots.erase(victim);
  return true;
}

// The whole file when its size is 1..64 MiB.
bool read_file(const std::string& path, std::vector<uint8_t>* bytes) {
  std::ifstream in(fs::path(path), std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 1 || static_cast<uint64_t>(size) > TEXCACHE_IMAGE_MAX_ENCODED) return false;
  in.seekg(0, std::ios::beg);
  bytes->resize(static_cast<size_t>(size));
  in.read(reinterpret_cast<char*>(bytes->data()), size);
  return in.gcount() == size;
}

// Runs on the worker thread. worker_lock is held only to read the budget and later to store the
// result, so requests and takes do not wait for a decode. Slot and budget may both have changed by
// then, hence the lookup and the size check after decoding.
void load_image(TextureCache* c, uint64_t entry, const std::string& path) {
  std::shared_ptr<Image> image;
  uint64_t budget;
  {
    std::lock_guard<std::mutex> lock(c->worker_lock);
    budget = c->max_replacement_cache_vram_usage;
  }
  try {
    std::vector<uint8_t> bytes;
    TexcacheDecodedImage decoded;
    std::string error;
    if (read_file(path, &bytes) && texcache_image_decode(bytes.data(), bytes.size(), budget, &decoded, &error)) {
      image = std::make_shared<Image>();
      image->width = decoded.width;
      image->height = decoded.height;
      image->rgba = std::move(decoded.pixels);
    }
  } catch (...) {
    // An exception, such as a failed allocation, ends as a failed slot instead of escaping the
    // thread, which would terminate the process.
    image.reset();
  }
  std::lock_guard<std::mutex> lock(c->worker_lock);
  auto slot = c->slots.find(entry);
  if (slot == c->slots.end()) return;
  if (!image) {
    slot->second.state = 3;
    return;
  }
  const uint64_t bytes = image->rgba.size();
  // Makes room before storing. With a budget of 100, 70 bytes in use and 50 arriving, 120 is too
  // much; evicting a 30-byte image leaves 40 + 50 = 90, which fits.
  while (c->max_replacement_cache_vram_usage < c->replacement_bytes + bytes)
    if (!evict_oldest(c, true, true)) break;
  slot = c->slots.find(entry);  // eviction only removes ready slots, but look again
  if (slot == c->slots.end()) return;
  // Still true when the image alone exceeds the budget, for example because the budget was lowered
  // during the decode.
  if (c->max_replacement_cache_vram_usage < c->replacement_bytes + bytes) {
    slot->second.state = 3;
    return;
  }
  slot->second.image = std::move(image);
  c->replacement_bytes += bytes;
  slot->second.state = 2;
  slot->second.stamp = ++c->use_counter;
  ++c->loaded_count;
}

// Moves from to to unless to exists. 0 moved, EEXIST when to exists, else errno.
int move_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without RENAME_NOREPLACE: a hard link fails the same way
  // when the target exists.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

void texcache_png_chunk(std::FILE* file, const char type[4], const uint8_t* data, size_t len) {
  png_write_chunk(file, type, data, len);
}

std::string texcache_write_dump(const fs::path& path, const Image& image) {
  try {
    fs::path temp = path;
    temp += ".partial-" + std::to_string(++g_partial_seq);
    std::error_code ec;
    if (path.has_parent_path()) {
      fs::create_directories(path.parent_path(), ec);
      if (ec) return "cannot create texture dump directory: " + ec.message();
    }
    // symlink_status does not follow links, so even a dangling link counts as existing. This check
    // only saves encoding work; the no-replace move below settles the case of a file that appears
    // meanwhile.
    if (fs::exists(fs::symlink_status(path, ec))) return std::string();
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return "cannot create temporary texture dump PNG";
    std::FILE* file = ::fdopen(fd, "wb");
    if (!file) {
      ::close(fd);
      fs::remove(temp, ec);
      return "cannot create temporary texture dump PNG";
    }
    int32_t ok;
    {
      std::lock_guard<std::mutex> lock(g_png_lock);
      ok = image.rgba.size() == size_t{image.width} * image.height * 4
               ? png_write_rgba32(file, image.rgba.data(), image.width, image.height)
               : 0;
      // Order matters: fflush hands stdio's buffer to the kernel, then fsync pushes it to disk,
      // and only after both succeed may the file get its final name.
      if (ok && (std::fflush(file) != 0 || ::fsync(fd) != 0)) ok = 0;
    }
    if (std::fclose(file) != 0) ok = 0;
    if (!ok) {
      fs::remove(temp, ec);
      return "cannot write texture dump PNG";
    }
    const int moved = move_no_replace(temp, path);
    if (moved == EEXIST) {
      fs::remove(temp, ec);
      return std::string();
    }
    if (moved != 0) {
      fs::remove(temp, ec);
      return "cannot publish texture dump PNG";
    }
    fs::remove(temp, ec);
    return std::string();
  } catch (const std::exception& e) {
    // The worker takes an empty string as success, so an exception with an empty message needs a
    // text of its own.
    return e.what()[0] ? e.what() : "texture dump allocation failed";
  } catch (...) {
    return "texture dump allocation failed";
  }
}

void texcache_start_worker(std::thread* thread, TextureCache* cache) {
  try {
    *thread = std::thread(texcache_worker, cache);
  } catch (...) {
    throw std::runtime_error("thread constructor failed");
  }
}

// Each round takes one job under worker_lock and runs it unlocked. The dump queue is tested before
// stop, so queued dumps are still written before the thread ends, while queued loads are dropped.
void texcache_worker(TextureCache* c) {
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 5);  // below normal; failure is harmless
  for (;;) {
    DumpJob job;
    bool dump = false;
    uint64_t entry = 0;
    std::string path;
    {
      std::unique_lock<std::mutex> lock(c->worker_lock);
      c->worker_wake.wait(lock, [c] { return c->stop || !c->dump_jobs.empty() || !c->load_queue.empty(); });
      if (!c->dump_jobs.empty()) {
        job = std::move(c->dump_jobs.front());
        c->dump_jobs.pop_front();
        // Set in the same locked section as the pop, so a thread holding the lock cannot see an
        // empty queue and writing 0 while this dump is still in hand.
        c->writing = 1;
        dump = true;
      } else if (c->stop) {
        return;
      } else {
        entry = c->load_queue.front();
        c->load_queue.pop_front();
        auto slot = c->slots.find(entry);
        if (slot == c->slots.end()) continue;
        slot->second.state = 1;
        path = slot->second.path;
      }
    }
    if (dump) c->worker_wake.notify_all();
    if (!dump) {
      load_image(c, entry, path);
      continue;
    }
    const std::string error = job.image ? texcache_write_dump(job.path, *job.image) : std::string();
    {
      std::lock_guard<std::mutex> lock(c->worker_lock);
      if (!error.empty()) c->worker_error = error;
      if (job.image) c->queued_dump_bytes -= std::min<uint64_t>(c->queued_dump_bytes, job.image->rgba.size());
      c->writing = 0;
    }
    c->worker_wake.notify_all();
  }
}

// Returns 1 when the image is ready, 0 when it is pending or there was no room to queue it, and -1
// for a bad or ambiguous entry, a failed load or a zero budget. Entry numbers start at 1: entry 5
// is entries[4].
int texcache_request_replacement(TextureCache* c, uint64_t entry) {
  if (!c || entry == 0 || entry > c->entries.size() || c->entries[entry - 1].ambiguous) return -1;
  try {
    std::unique_lock<std::mutex> lock(c->worker_lock);
    auto slot = c->slots.find(entry);
    if (slot != c->slots.end()) {
      slot->second.stamp = ++c->use_counter;
      return slot->second.state == 2 ? 1 : slot->second.state == 3 ? -1 : 0;
    }
    if (c->max_replacement_cache_vram_usage == 0) return -1;
    if (c->load_queue.size() >= TEXCACHE_MAX_LOAD_QUEUE) return 0;
    if (c->slots.size() >= TEXCACHE_MAX_SLOTS && !evict_oldest(c, false, false)) return 0;
    // Started on first need and before the slot is inserted, so a thread that cannot start leaves
    // no slot waiting for it. The new thread blocks on worker_lock until this function lets go.
    if (!c->worker.joinable()) texcache_start_worker(&c->worker, c);
    ReplacementSlot fresh;
    fresh.path = c->entries[entry - 1].path;
    c->slots.emplace(entry, std::move(fresh));
    c->load_queue.push_back(entry);
    lock.unlock();
    c->worker_wake.notify_one();
    return 0;
  } catch (...) {
    return -1;
  }
}

int texcache_take_replacement(TextureCache* c, uint64_t entry, TexcacheImage* out) {
  if (out) *out = TexcacheImage{};
  if (!c || !out) return -1;
  try {
    std::lock_guard<std::mutex> lock(c->worker_lock);
    auto slot = c->slots.find(entry);
    if (slot == c->slots.end()) return 0;
    if (slot->second.state == 3) return -1;
    if (slot->second.state != 2) return 0;
    auto* holder = new ImageHolder{slot->second.image};
    slot->second.stamp = ++c->use_counter;
    const Image& img = *holder->image;
    out->pixels = img.rgba.data();
    out->width = img.width;
    out->height = img.height;
    out->stride = img.width * 4;
    out->holder = holder;
    return 1;
  } catch (...) {
    return -1;
  }
}

void texcache_release_replacement(TexcacheImage* image) {
  if (!image) return;
  // Drops only the holder's reference, so no lock is needed. Clearing the struct afterwards makes
  // a second release delete a null pointer, which does nothing.
  delete static_cast<ImageHolder*>(image->holder);
  *image = TexcacheImage{};
}

void texcache_set_replacement_budget(TextureCache* c, uint64_t bytes) {
  if (!c) return;
  std::lock_guard<std::mutex> lock(c->worker_lock);
  // Stored before evicting, so a decode in progress is measured against the new value when it
  // finishes. Failed slots stay even at 0, as they hold no image bytes.
  c->max_replacement_cache_vram_usage = bytes;
  while (c->replacement_bytes > bytes)
    if (!evict_oldest(c, true, true)) break;
}
