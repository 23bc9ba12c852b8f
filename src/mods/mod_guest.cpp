// Guest memory as mod code sees it: in own view an observer hook reads the
// memory without disturbing it and writes nothing, and a host_output
// feature never writes; the named mod counters.
#include <cstring>

#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"

using namespace TarnwheelV4;

namespace {

// The name is kept as a pointer, not copied, so the caller's string must stay valid as long as the
// counter is listed.
struct ModCounter {
  const char* name;
  uint64_t value;
  uint64_t last_frame;
};

struct ModCounters {
  ModCounter entries[kModCounterCapacity];
  uint64_t used;
  uint64_t overflow;
};
ModCounters g_counters;

bool observing_own_view() { return mod_own_view_only() != 0; }

// Rounds the address down to its word and yields 0 when no peek link is set or the peek fails, so
// callers cannot tell an unmapped word from a zero one.
uint32_t peek_word(uint32_t address) {
  const ModGuestLinks& links = mod_guest_links();
  uint32_t word = 0;
  if (!links.peek32 || !links.peek32(address & 0xFFFFFFFCu, &word)) return 0;
  return word;
}

}  // namespace

// Shifts without masking. For the word 0x44332211, address offset 1 gives 0x00443322, whose low
// byte 0x22 is the wanted one.
uint32_t mod_guest_read8_raw(uint32_t address) { return peek_word(address) >> (8 * (address & 3)); }
// Address bit 0 is ignored: offsets 2 and 3 both give the upper half.
uint32_t mod_guest_read16_raw(uint32_t address) { return peek_word(address) >> ((address & 2) ? 16 : 0); }
uint32_t mod_guest_read32_raw(uint32_t address) { return peek_word(address); }

uint32_t mod_guest_read8(uint32_t address) {
  if (observing_own_view()) return mod_guest_read8_raw(address);
  const ModGuestLinks& links = mod_guest_links();
  return links.read8 ? links.read8(address) : 0;
}

uint32_t mod_guest_read16(uint32_t address) {
  if (observing_own_view()) return mod_guest_read16_raw(address);
  const ModGuestLinks& links = mod_guest_links();
  return links.read16 ? links.read16(address) : 0;
}

uint32_t mod_guest_read32(uint32_t address) {
  if (observing_own_view()) return mod_guest_read32_raw(address);
  const ModGuestLinks& links = mod_guest_links();
  return links.read32 ? links.read32(address) : 0;
}

// Inside an observer hook, own-view mode alone blocks the write. Outside one, the running feature
// must also be a host-output feature; with own view off nothing is blocked.
bool mod_guest_writes_blocked(void) {
  const ModRuntimeState& s = mod_runtime_state();
  if (mod_runtime_module().observer_depth > 0) return s.own_view;
  return s.own_view && s.current_feature && s.current_feature->netplay_host_output;
}

void mod_guest_write8(uint32_t address, uint32_t value) {
  const ModGuestLinks& links = mod_guest_links();
  if (!mod_guest_writes_blocked() && links.host_write8) links.host_write8(address, value);
}

void mod_guest_write16(uint32_t address, uint32_t value) {
  const ModGuestLinks& links = mod_guest_links();
  if (!mod_guest_writes_blocked() && links.host_write16) links.host_write16(address, value);
}

void mod_guest_write32(uint32_t address, uint32_t value) {
  const ModGuestLinks& links = mod_guest_links();
  if (!mod_guest_writes_blocked() && links.host_write32) links.host_write32(address, value);
}

// Also reports the four bytes as changed, by physical address: 0x80012340 is marked as 0x00012340.
// A blocked write returns first, as memory did not change.
void mod_guest_write32_code(uint32_t address, uint32_t value) {
  if (mod_guest_writes_blocked()) return;
  const ModGuestLinks& links = mod_guest_links();
  if (links.host_write32) links.host_write32(address, value);
  if (links.mark_dirty) links.mark_dirty(address & 0x1FFFFFFFu, 4);
}

uint32_t mod_api_alloc_exp1(uint32_t length, uint32_t alignment) {
  const ModGuestLinks& links = mod_guest_links();
  // An observer must leave guest state alone, so it gets 0, the same answer as a missing
  // allocator.
  if (observing_own_view() || !links.alloc_exp1) return 0;
  return links.alloc_exp1(length, alignment);
}

uint32_t mod_api_alloc_ext(uint32_t length, uint32_t alignment) {
  const ModGuestLinks& links = mod_guest_links();
  if (observing_own_view() || !links.alloc_ext) return 0;
  return links.alloc_ext(length, alignment);
}

void mod_counter_add(const char* name, uint32_t amount) {
  if (!name || !*name) return;
  const uint64_t frame = mod_runtime_module().mod_frame_count;
  for (uint64_t i = 0; i < g_counters.used; ++i) {
    ModCounter& c = g_counters.entries[i];
    if (c.name == name || std::strcmp(c.name, name) == 0) {
      c.value += amount;
      c.last_frame = frame;
      return;
    }
  }
  if (g_counters.used == kModCounterCapacity) {
    // Table full: a new name is not recorded and only its amount is added to the shared total;
    // names already listed keep counting above.
    g_counters.overflow += amount;
    return;
  }
  g_counters.entries[g_counters.used++] = {name, amount, frame};
}

int32_t mod_counters_snapshot(const char** names, uint64_t* values, uint64_t* frames, int32_t max,
                              uint64_t* overflow) {
  // The return is the number of counters in use, not the number copied: with 5 in use and max 3 it
  // copies 3 and returns 5. Each output pointer may be null.
  const int32_t used = static_cast<int32_t>(g_counters.used);
  for (int32_t i = 0; i < used && i < max; ++i) {
    const ModCounter& c = g_counters.entries[i];
    if (names) names[i] = c.name;
    if (values) values[i] = c.value;
    if (frames) frames[i] = c.last_frame;
  }
  if (overflow) *overflow = g_counters.overflow;
  return used;
}
