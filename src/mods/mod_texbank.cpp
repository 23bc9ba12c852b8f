/*
 * Holds write-once texel images in a table of atomic pointers, so a look-up needs no lock, while
 * stores, the byte total and the budget share one mutex. A look-up that meets an empty slot gives
 * the registered callback one chance to store the image, then reads the slot again. Only the reset
 * frees images, so a pointer from a look-up stays valid until then.
 */
#include "mods/mod_texbank.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace {


struct BankImage {
  uint32_t width = 0, height = 0;
  std::unique_ptr<uint16_t[]> pixels;
};

// One slot per bank number; a slot goes from null to its image once.
std::atomic<const BankImage*> g_slots[65536];
std::mutex g_store_lock;  // stores (emulation thread and populate callbacks)
uint32_t g_total = 0;     // under g_store_lock
uint32_t g_budget = 0x10000000u;  // under g_store_lock
std::atomic<int> g_enabled{0};
std::atomic<ModTexbankPopulate> g_populate{nullptr};
// Set while the callback runs: a look-up of an empty bank from inside it, or from another thread
// meanwhile, reports the bank empty instead of calling it again.
std::atomic<bool> g_populating{false};

}  // namespace

extern "C" {

void mod_texbank_set_enabled(int on) { g_enabled.store(on ? 1 : 0, std::memory_order_relaxed); }

void mod_texbank_set_populate_callback(ModTexbankPopulate callback) {
  g_populate.store(callback, std::memory_order_release);
}

int mod_texbank_store(uint32_t bank, uint32_t width, uint32_t height, const uint16_t* pixels) {
  bank &= 0xFFFFu;
  if (bank == 0 || width < 1 || width > 1024 || height < 1 || height > 512 || !pixels) return 0;
  const size_t count = static_cast<size_t>(width) * height;
  const uint32_t size = static_cast<uint32_t>(count * 2);
  std::lock_guard<std::mutex> lock(g_store_lock);
  // A filled slot is not overwritten because a reader may hold its pixels. Storing identical
  // content succeeds without adding to the total.
  if (const BankImage* have = g_slots[bank].load(std::memory_order_acquire))
    return have->width == width && have->height == height &&
                   std::memcmp(have->pixels.get(), pixels, count * 2) == 0
               ? 1
               : 0;
  // Subtracting avoids a wrapping sum, as g_total never exceeds g_budget. A 1024 x 512 image takes
  // 1048576 bytes, so 256 of them fill the default budget.
  if (size > g_budget - g_total) return 0;
  BankImage* image = new (std::nothrow) BankImage;
  if (!image) return 0;
  image->pixels.reset(new (std::nothrow) uint16_t[count]);
  if (!image->pixels) {
    delete image;
    return 0;
  }
  std::memcpy(image->pixels.get(), pixels, count * 2);
  image->width = width;
  image->height = height;
  g_total += size;
  g_slots[bank].store(image, std::memory_order_release);
  return 1;
}

const uint16_t* mod_texbank_lookup(uint32_t bank, uint32_t* width, uint32_t* height) {
  if (!width || !height) return nullptr;
  bank &= 0xFFFFu;
  if (bank == 0) return nullptr;
  const BankImage* image = g_slots[bank].load(std::memory_order_acquire);
  if (!image) {
    const ModTexbankPopulate populate = g_populate.load(std::memory_order_acquire);
    if (populate && !g_populating.exchange(true, std::memory_order_acq_rel)) {
      // Runs without g_store_lock, so the callback can call mod_texbank_store. What it writes to
      // width and height is overwritten below from the slot.
      populate(bank, width, height);
      g_populating.store(false, std::memory_order_release);
      image = g_slots[bank].load(std::memory_order_acquire);
    }
  }
  *width = image ? image->width : 0;
  *height = image ? image->height : 0;
  return image ? image->pixels.get() : nullptr;
}

int mod_texbank_applies(int bank_selected, int state, uint32_t mode) {
  return bank_selected != 0 && state == 0 && g_enabled.load(std::memory_order_relaxed) != 0 &&
                 (mode == 0 || mode == 1 || mode == 3)
             ? 1
             : 0;
}

}  // extern "C"

uint32_t mod_texbank_total_bytes(void) {
  std::lock_guard<std::mutex> lock(g_store_lock);
  return g_total;
}

void mod_texbank_reset(uint32_t budget) {
  std::lock_guard<std::mutex> lock(g_store_lock);
  for (std::atomic<const BankImage*>& slot : g_slots) delete slot.exchange(nullptr, std::memory_order_acq_rel);
  g_total = 0;
  g_budget = budget;
  g_enabled.store(0);
  g_populate.store(nullptr);
}
