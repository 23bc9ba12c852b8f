// Shared set-up for the execution-core tests: a clean scheduler, a context
// over a small guest memory of the test's own (RAM, scratch words, and a
// handful of kernel words), and fake devices for the scheduler's slots.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "core/cpu_run.h"
#include "core/irq.h"
#include "core/sched.h"
#include "psx_runtime.h"

namespace coretest {

// 2 MiB of guest RAM reachable through psx_ram_base and the context's
// callbacks; other addresses are a sparse map (BIOS words, I/O).
struct GuestMemory {
  std::vector<uint8_t> ram = std::vector<uint8_t>(0x800000);
  std::map<uint32_t, uint32_t> other;
  std::vector<std::pair<uint32_t, uint32_t>> writes;

  static GuestMemory*& current() {
    static GuestMemory* m = nullptr;
    return m;
  }
  static bool in_ram(uint32_t a) { return (a & 0x1FFFFFFFu) < 0x800000u; }
  uint32_t rd32(uint32_t a) {
    if (in_ram(a)) {
      uint32_t v;
      std::memcpy(&v, &ram[(a & 0x1FFFFFFFu) & 0x1FFFFC], 4);
      return v;
    }
    auto it = other.find(a & 0x1FFFFFFCu);
    return it == other.end() ? 0 : it->second;
  }
  void wr32(uint32_t a, uint32_t v) {
    writes.emplace_back(a, v);
    if (in_ram(a))
      std::memcpy(&ram[(a & 0x1FFFFFFFu) & 0x1FFFFC], &v, 4);
    else
      other[a & 0x1FFFFFFCu] = v;
  }
  static uint32_t read32(uint32_t a) { return current()->rd32(a); }
  static void write32(uint32_t a, uint32_t v) { current()->wr32(a, v); }
  static uint32_t read16(uint32_t a) { return (current()->rd32(a & ~3u) >> ((a & 2) * 8)) & 0xFFFF; }
  static void write16(uint32_t a, uint32_t v) {
    uint32_t w = current()->rd32(a & ~3u);
    int s = (a & 2) * 8;
    current()->wr32(a & ~3u, (w & ~(0xFFFFu << s)) | ((v & 0xFFFF) << s));
  }
  static uint32_t read8(uint32_t a) { return (current()->rd32(a & ~3u) >> ((a & 3) * 8)) & 0xFF; }
  static void write8(uint32_t a, uint32_t v) {
    uint32_t w = current()->rd32(a & ~3u);
    int s = (a & 3) * 8;
    current()->wr32(a & ~3u, (w & ~(0xFFu << s)) | ((v & 0xFF) << s));
  }
};

inline void reset_timing_state() {
  for (int s = 0; s < PSX_SCHED_SLOT_COUNT; ++s) psx_sched_unregister_device(s);
  psx_sched_set_periodic(0, nullptr);
  psx_sched_reset();
  psx_sched_scale_reset();
  psx_sched_conservative = 0;
  psx_dispatch_replay_mode = 0;
  psx_dispatch_trace_state = 0;
  psx_cpu_load_delay_switch = 1;
  psx_sched_deadline = ~0ull;  // no event run unless a test asks for one
}

inline void init_context(PsxCpuContext* ctx, GuestMemory* mem) {
  std::memset(ctx, 0, sizeof *ctx);
  GuestMemory::current() = mem;
  ctx->read32 = GuestMemory::read32;
  ctx->write32 = GuestMemory::write32;
  ctx->read16 = GuestMemory::read16;
  ctx->write16 = GuestMemory::write16;
  ctx->read8 = GuestMemory::read8;
  ctx->write8 = GuestMemory::write8;
  ctx->last_load_reg = PSX_REG_NONE;
  ctx->pending_load_reg = PSX_REG_NONE;
  psx_ram_base = mem->ram.data();
  psx_ram_mask = 0x1FFFFF;
}

// A fake device: a distance to its next event that the test sets, and a log
// of every advance in the order the scheduler made them.
struct FakeDevice {
  uint32_t next = PSX_SCHED_NO_EVENT;   // cycles to the next event
  uint32_t irq_bit = 0;                 // I_MASK bit it answers for (0 = all)
  uint64_t elapsed = 0;
  uint32_t period = 0;                  // re-arm after an event (0 = none)
};

struct FakeBank {
  FakeDevice dev[PSX_SCHED_SLOT_COUNT];
  std::vector<std::pair<int, uint32_t>> log;  // (slot, cycles)
  static FakeBank*& current() {
    static FakeBank* b = nullptr;
    return b;
  }
};

template <int Slot>
uint32_t fake_query(uint32_t mask) {
  FakeDevice& d = FakeBank::current()->dev[Slot];
  if (d.irq_bit && mask != 0xFFFFFFFFu && !(mask & d.irq_bit)) return PSX_SCHED_NO_EVENT;
  return d.next;
}

template <int Slot>
void fake_advance(uint32_t n) {
  FakeBank* b = FakeBank::current();
  FakeDevice& d = b->dev[Slot];
  b->log.emplace_back(Slot, n);
  d.elapsed += n;
  if (d.next != PSX_SCHED_NO_EVENT) {
    d.next = n >= d.next ? (d.period ? d.period : PSX_SCHED_NO_EVENT) : d.next - n;
  }
}

inline void install_fakes(FakeBank* bank) {
  FakeBank::current() = bank;
  psx_sched_register_device(0, fake_query<0>, fake_advance<0>);
  psx_sched_register_device(1, fake_query<1>, fake_advance<1>);
  psx_sched_register_device(2, fake_query<2>, fake_advance<2>);
  psx_sched_register_device(3, fake_query<3>, fake_advance<3>);
  psx_sched_register_device(4, fake_query<4>, fake_advance<4>);
  psx_sched_register_device(5, fake_query<5>, fake_advance<5>);
}

}  // namespace coretest
