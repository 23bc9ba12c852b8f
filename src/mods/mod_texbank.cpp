#include "mods/mod_texbank.h"

#include <cstddef>
#include <map>
#include <vector>

namespace {

struct Bank {
  std::vector<uint16_t> pixels;
  int width = 0, height = 0;
};

std::map<uint32_t, Bank> banks;
ModTexbankPopulate populate = nullptr;
bool populating = false;
bool enabled = false;

const Bank* find(uint32_t id) {
  auto it = banks.find(id);
  return it == banks.end() || it->second.pixels.empty() ? nullptr : &it->second;
}

}  // namespace

void mod_texbank_set_populate_callback(ModTexbankPopulate callback) { populate = callback; }
void mod_texbank_set_enabled(bool on) { enabled = on; }

int mod_texbank_applies(int bank_selected, int check_mask, int blend_mode) {
  return enabled && bank_selected && !check_mask && (blend_mode == 0 || blend_mode == 1 || blend_mode == 3)
             ? 1
             : 0;
}

const uint16_t* mod_texbank_lookup(uint32_t bank_id, int* width, int* height) {
  if (!width || !height) return nullptr;
  bank_id &= 0xFFFF;
  *width = *height = 0;
  if (bank_id == 0) return nullptr;
  const Bank* b = find(bank_id);
  if (!b && populate && !populating) {
    populating = true;
    populate(bank_id);
    populating = false;
    b = find(bank_id);
  }
  if (!b) return nullptr;
  *width = b->width;
  *height = b->height;
  return b->pixels.data();
}

void mod_texbank_store(uint32_t bank_id, const uint16_t* pixels, int width, int height) {
  bank_id &= 0xFFFF;
  if (!pixels || width <= 0 || height <= 0) {
    banks.erase(bank_id);
    return;
  }
  Bank& b = banks[bank_id];
  b.pixels.assign(pixels, pixels + static_cast<size_t>(width) * height);
  b.width = width;
  b.height = height;
}
