// The built-in backend describes the project's boot ROM as it is: its
// DeliverEvent anchor is the return point of the callback routine the ROM's
// kernel keeps in low RAM, so the HLE kernel calls work with the built-in
// BIOS out of the box. A program side-loaded under the boot ROM opens an
// event in callback mode, enables it and delivers it twice with the HLE
// calls on: the calls are carried out natively, the callback runs as a guest
// call that returns to the anchor, and the program continues after each.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "app/machine.h"
#include "core/bios_backend.h"
#include "core/bios_hooks.h"
#include "core/cpu_run.h"
#include "core/dispatch_miss.h"
#include "interp_harness.h"
#include "machine_boot.h"

namespace {

const char* const kBootRom = TW_BINARY_DIR "/guest/bootrom/bootrom.rom";

constexpr uint32_t kEntry = 0x80010000u;
constexpr uint32_t kCallback = 0x80010200u;
constexpr uint32_t kRecords = 0x80100000u;  // +0 callback runs, +4 done marker, +8 a0 seen by the callback
constexpr uint32_t kClass = 0xF4000001u, kSpec = 2;

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

void li32(std::vector<uint32_t>& c, uint32_t r, uint32_t w) {
  c.push_back(mips::lui(r, static_cast<uint16_t>(w >> 16)));
  c.push_back(mips::ori(r, r, static_cast<uint16_t>(w & 0xFFFF)));
}

// B0h call number fn; the arguments are already in a0..a3.
void b0(std::vector<uint32_t>& c, uint32_t fn) {
  using namespace mips;
  c.push_back(addiu(t2, zero, 0xB0));
  c.push_back(addiu(t1, zero, static_cast<int16_t>(fn)));
  c.push_back(jalr(ra, t2));
  c.push_back(nop);
}

std::vector<uint8_t> build_exe() {
  using namespace mips;
  std::vector<uint32_t> c;
  li32(c, sp, 0x801FFF00u);
  li32(c, a0, kClass);
  c.push_back(addiu(a1, zero, kSpec));
  c.push_back(addiu(a2, zero, 0x1000));  // callback mode
  li32(c, a3, kCallback);
  b0(c, 0x08);  // OpenEvent
  c.push_back(addu(s0, v0, zero));
  c.push_back(addu(a0, s0, zero));
  b0(c, 0x0C);  // EnableEvent
  for (int i = 0; i < 2; ++i) {
    li32(c, a0, kClass);
    c.push_back(addiu(a1, zero, kSpec));
    b0(c, 0x07);  // DeliverEvent
  }
  c.push_back(lui(t0, kRecords >> 16));
  c.push_back(addiu(t3, zero, 0x600D));
  c.push_back(sw(t3, 4, t0));
  c.push_back(beq(zero, zero, -1));
  c.push_back(nop);

  const std::vector<uint32_t> callback = {
      lui(t0, kRecords >> 16), lw(t1, 0, t0), nop, addiu(t1, t1, 1), sw(t1, 0, t0), sw(a0, 8, t0), jr(ra), nop,
  };

  std::vector<uint8_t> exe(2048 + 2048, 0);
  std::memcpy(exe.data(), "PS-X EXE", 8);
  put32(exe, 0x10, kEntry);
  put32(exe, 0x18, kEntry);
  put32(exe, 0x1C, 2048);
  for (size_t i = 0; i < c.size(); ++i) put32(exe, 2048 + 4 * i, c[i]);
  for (size_t i = 0; i < callback.size(); ++i) put32(exe, 2048 + (kCallback - kEntry) + 4 * i, callback[i]);
  return exe;
}

int g_frames = 0;
void on_frame() {
  if (++g_frames >= 3) psx_cpu_request_stop();
}

bool rom_built() {
  FILE* f = std::fopen(kBootRom, "rb");
  if (!f) return false;
  std::fclose(f);
  return true;
}

TEST(BuiltinBiosHle, EventCallbacksReturnToTheBootRomAnchor) {
  if (!rom_built()) GTEST_SKIP() << "guest programs not built";
  const std::vector<uint8_t> exe = build_exe();
  Machine machine;
  ASSERT_TRUE(coretest::boot_rom_side_load(machine, kBootRom, exe, kEntry));
  psx_bios_hle_configure(1, 0);
  ASSERT_TRUE(psx_bios_hle_calls_enabled()) << "the built-in descriptor carries the DeliverEvent anchor";
  const uint64_t log0 = psx_bios_hle_log_count();

  g_frames = 0;
  machine.set_frame_hook(on_frame);
  machine.run();
  machine.set_frame_hook(nullptr);

  PsxCpuContext& ctx = machine.context();
  EXPECT_EQ(ctx.read32(kRecords + 4), 0x600Du) << "the program went on after both deliveries";
  EXPECT_EQ(ctx.read32(kRecords), 2u) << "one callback per delivery";
  int delivered_here = 0;
  PsxHleCallRecord r{};
  for (uint64_t seq = log0; seq < psx_bios_hle_log_count(); ++seq)
    if (psx_bios_hle_log_get(seq, &r) && r.vec == 0xB0 && r.fn == 0x07 && r.route == PSX_HLE_ROUTE_HLE)
      delivered_here += static_cast<int>(r.repeat);
  EXPECT_EQ(delivered_here, 2) << "DeliverEvent is carried out natively";

  psx_bios_backend_registry_reset();
  psx_bios_entry_hook = nullptr;
  psx_dispatch_entry_reset();
}

}  // namespace
