/*
 * Carries out mod requests against the emulated console through link tables that are looked up
 * afresh on each call. Guest calls borrow the caller's CPU context and put its registers back; the
 * uploads check their arguments first and then feed the bus, SPU or GPU word by word; the voice
 * calls pass straight through to the SPU. The one state kept here is the list of hint regions:
 * mod_api_add_gpu_hint_region fills it, and the two hint readers search it to decide whether a
 * packet address may carry extra data.
 */
#include "mods/mod_services.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "mods/mod_host_links.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "psx_runtime.h"

using namespace TarnwheelV4;

namespace {

constexpr uint32_t kHintTag = 0x48545031u;  // "1PTH"
constexpr size_t kMaxHintRegions = 16;

struct HintRegion {
  uint32_t start;  // physical
  uint32_t length;
};
std::vector<HintRegion> g_hint_regions;

bool refused() { return mod_own_view_only() != 0; }

// The guest range [address, address + length) lies in RAM.
bool ram_range_ok(const ModBusLinks& bus, uint32_t address, uint32_t length) {
  // Masking off the top three bits turns a segment address into a physical one, so 0x80010000
  // becomes 0x00010000. Comparing length with r - p avoids the overflow that p + length could
  // have: with r = 0x200000 and p = 0x1FFFF0, a length of 16 passes and 17 fails.
  const uint32_t p = address & 0x1FFFFFFFu;
  const uint32_t r = bus.ram_size();
  return address < 0xC0000000u && p < r && length <= r - p;
}

// The context members that carry guest time: saved around a budgeted call.
constexpr size_t kTimingOffset = offsetof(PsxCpuContext, hilo_ready_cycle);
// Covers everything from hilo_ready_cycle to the end of the context. A timing member placed before
// hilo_ready_cycle would not be given back after a budgeted call.
constexpr size_t kTimingSize = sizeof(PsxCpuContext) - kTimingOffset;

// Runs a guest function on the caller's own context. All 32 general registers are copied first
// because the callee may change any of them, the stack pointer included. What the callee writes to
// guest memory stays.
uint32_t call_guest(const ModBusLinks& bus, PsxCpuContext* ctx, uint32_t pc, uint32_t return_address, uint32_t a0,
                    uint32_t a1, uint32_t a2, uint32_t a3) {
  uint32_t gpr[32];
  std::memcpy(gpr, ctx->gpr, sizeof gpr);
  const uint32_t saved_pc = ctx->pc, hi = ctx->hi, lo = ctx->lo;
  ctx->gpr[4] = a0;
  ctx->gpr[5] = a1;
  ctx->gpr[6] = a2;
  ctx->gpr[7] = a3;
  ctx->gpr[PSX_REG_RA] = return_address;
  bus.host_call_enter();
  bus.run_until(ctx, pc, return_address);
  // The result has to be taken here, since the next line overwrites register 2 with the caller's
  // old value.
  const uint32_t v0 = ctx->gpr[2];
  std::memcpy(ctx->gpr, gpr, sizeof gpr);
  ctx->pc = saved_pc;
  ctx->hi = hi;
  ctx->lo = lo;
  bus.host_call_leave();
  return v0;
}

}  // namespace

// Empties the list only; the arena memory behind the regions is not released by this call.
void mod_gpu_hint_regions_reset(void) { g_hint_regions.clear(); }

extern "C" {

// ---- Guest calls ----------------------------------------------------------------------

uint32_t mod_call_guest(PsxCpuContext* ctx, uint32_t pc, uint32_t return_address, uint32_t a0, uint32_t a1,
                        uint32_t a2, uint32_t a3) {
  const ModBusLinks* bus = mod_host_bus();
  if (refused() || !ctx || !bus) return 0;
  return call_guest(*bus, ctx, pc, return_address, a0, a1, a2, a3);
}

// The outputs are cleared before any early return, so a refused call reports 0 for both. The
// timing block is copied before the budget begins, which makes the copy hold the time as it was
// before the call.
uint32_t mod_call_guest_budgeted(PsxCpuContext* ctx, uint32_t pc, uint32_t return_address, uint32_t a0, uint32_t a1,
                                 uint32_t a2, uint32_t a3, uint32_t budget, int* exhausted, uint64_t* cycles) {
  if (exhausted) *exhausted = 0;
  if (cycles) *cycles = 0;
  const ModBusLinks* bus = mod_host_bus();
  if (refused() || !ctx || !bus) return 0;
  unsigned char timing[kTimingSize];
  std::memcpy(timing, reinterpret_cast<const unsigned char*>(ctx) + kTimingOffset, kTimingSize);
  // When the budget can't be armed the guest function still runs, as a plain call whose time
  // counts.
  const bool armed = bus->budget_begin(budget) != 0;
  const uint32_t v0 = call_guest(*bus, ctx, pc, return_address, a0, a1, a2, a3);
  if (!armed) return v0;
  // The cycle count is read while the budget is still open, because the next call closes it.
  const uint64_t used = bus->budget_used();
  const bool held = bus->budget_end() != 0;
  // Only a budget that held to the end gets its time back; otherwise the context keeps the
  // advanced clock.
  if (held) std::memcpy(reinterpret_cast<unsigned char*>(ctx) + kTimingOffset, timing, kTimingSize);
  if (exhausted) *exhausted = held ? 0 : 1;
  if (cycles) *cycles = used;
  return v0;
}

uint32_t mod_api_call_guest_budgeted(PsxCpuContext* ctx, uint32_t pc, uint32_t return_address, uint32_t a0,
                                     uint32_t a1, uint32_t a2, uint32_t a3, uint32_t budget, int* exhausted) {
  return mod_call_guest_budgeted(ctx, pc, return_address, a0, a1, a2, a3, budget, exhausted, nullptr);
}

// ---- Guest RAM, SPU RAM, VRAM ----------------------------------------------------------

int mod_api_dma_write(uint32_t address, const void* data, uint32_t length, int32_t source) {
  const ModBusLinks* bus = mod_host_bus();
  if (refused() || !bus) return 0;
  return bus->dma_host_block_write(address, data, length, source) ? 1 : 0;
}

int mod_api_write_guest_ram(uint32_t address, const void* data, uint32_t length) {
  const ModBusLinks* bus = mod_host_bus();
  const ModGuestLinks& guest = mod_guest_links();
  // A null data pointer is accepted only for a zero length, which then succeeds without writing.
  if (refused() || !bus || !guest.host_write8 || !guest.host_write32 || (!data && length != 0) ||
      !ram_range_ok(*bus, address, length))
    return 0;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t a = address, left = length;
  // Single bytes up to the first word boundary, then words, then the remaining bytes. Nine bytes
  // at 0x80010002 go out as 2 bytes, one word and 3 bytes. The memcpy is there because the host
  // pointer need not be aligned.
  for (; left > 0 && (a & 3) != 0; --left) guest.host_write8(a++, *p++);
  for (; left >= 4; left -= 4, a += 4, p += 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    guest.host_write32(a, w);
  }
  for (; left > 0; --left) guest.host_write8(a++, *p++);
  return 1;
}

int mod_api_spu_upload(uint32_t spu_address, uint32_t guest_address, uint32_t byte_count, int stop_transfer) {
  const ModBusLinks* bus = mod_host_bus();
  const ModSpuLinks* spu = mod_host_spu();
  if (refused() || !bus || !spu) return 0;
  // All checks come before the first register write, so a refused upload leaves the SPU untouched.
  if ((guest_address & 3) != 0 || (spu_address & 7) != 0 || byte_count > 0x80000 || (byte_count & 3) != 0 ||
      spu_address > 0x7FFFF || !ram_range_ok(*bus, guest_address, byte_count))
    return 0;
  // The register counts in units of 8 bytes, hence the alignment rule: SPU address 0x1010 is
  // written as 0x202.
  spu->write_reg(0x1F801DA6u, spu_address / 8);
  // Kept without the two transfer mode bits, so the same value can end the transfer below.
  const uint32_t control = spu->control() & ~0x30u;
  spu->write_reg(0x1F801DAAu, control | 0x20u);  // transfer mode: DMA write
  for (uint32_t i = 0; i < byte_count / 4; ++i) spu->dma_write(mod_guest_read32(guest_address + 4 * i));
  if (stop_transfer) spu->write_reg(0x1F801DAAu, control);
  return 1;
}

int mod_api_vram_upload(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint32_t guest_address) {
  const ModBusLinks* bus = mod_host_bus();
  const ModVideoLinks* video = mod_host_video();
  if (refused() || !bus || !video) return 0;
  // A zero width or height wraps to 0xFFFFFFFF when 1 is subtracted and is refused, while a width
  // of 1024 gives 1023 and passes. One OR tests both values because the limits are powers of two.
  if ((guest_address & 3) != 0 || guest_address > 0xBFFFFFFFu || (x | (width - 1)) >= 1024 ||
      (y | (height - 1)) >= 512)
    return 0;
  const uint32_t pixels = width * height;
  // Two 16-bit pixels share a word, rounded up: 3 by 5 is 15 pixels, so 8 words are sent.
  const uint32_t n = (pixels + 1) / 2;
  const uint32_t p = guest_address & 0x1FFFFFFCu;
  const uint32_t r = bus->ram_size();
  // The whole source must fit before the copy command goes out, as the GPU would otherwise be left
  // waiting for the missing words.
  if (p >= r || (r - p) / 4 < n) return 0;
  video->set_gp0_source(guest_address);
  video->gp1_write(0x04000000u);  // DMA off
  video->gp0_write(0x01000000u);  // clear the texture cache
  video->gp0_write(0xA0000000u);  // copy CPU to VRAM
  video->gp0_write(x | (y << 16));
  video->gp0_write(width + (height << 16));
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t a = guest_address + 4 * i;
    video->set_gp0_source(a);
    video->gp0_write(mod_guest_read32(a));
  }
  if (pixels > 30) video->gp1_write(0x04000002u);  // DMA direction CPU to GP0
  return 1;
}

// ---- Host sample voices ----------------------------------------------------------------

int mod_api_spu_bank_register(uint32_t bank, const void* data, uint32_t length) {
  // A missing SPU gives the same result as a refusal; otherwise the SPU's own answer is returned
  // unchanged. The voice calls below follow this pattern.
  const ModSpuLinks* spu = mod_host_spu();
  return refused() || !spu ? 0 : spu->bank_register(bank, data, length);
}
int mod_api_spu_voice_bind_bank(uint32_t voice, uint32_t bank) {
  const ModSpuLinks* spu = mod_host_spu();
  return refused() || !spu ? 0 : spu->voice_bind_bank(voice, bank);
}
int mod_api_spu_voice_start(uint32_t voice, uint32_t bank, const uint16_t* parameters, uint32_t mode) {
  const ModSpuLinks* spu = mod_host_spu();
  return refused() || !spu ? 0 : spu->voice_start(voice, bank, parameters, mode);
}
uint32_t mod_api_spu_voice_key_off(uint32_t voice_mask) {
  const ModSpuLinks* spu = mod_host_spu();
  return refused() || !spu ? 1 : spu->voice_key_off(voice_mask);
}
int mod_api_spu_voice_set_volume(uint32_t voice, uint16_t left, uint16_t right) {
  const ModSpuLinks* spu = mod_host_spu();
  return refused() || !spu ? 0 : spu->voice_set_volume(voice, left, right);
}
uint32_t mod_api_spu_voice_activity(void) {
  const ModSpuLinks* spu = mod_host_spu();
  return spu ? spu->voice_activity() : 0;
}

// ---- GPU hints -------------------------------------------------------------------------

uint32_t mod_api_add_gpu_hint_region(uint32_t length, uint32_t alignment) {
  // The count is tested before allocating, so a full list takes no arena memory. The minimum
  // length also keeps r.length - 36 in mod_gpu_hint_texbank from wrapping below zero.
  if (refused() || length < 40 || g_hint_regions.size() >= kMaxHintRegions) return 0;
  const uint32_t address = mod_api_alloc_ext(length, alignment);
  if (address == 0) return 0;
  // Stored as a physical address, so packets match whichever segment they are addressed through.
  g_hint_regions.push_back(HintRegion{address & 0x1FFFFFFFu, length});
  return address;
}

// All 36 bytes of the packet must lie inside one region. The bank comes from the top bytes of the
// second and third vertex colour words: 0x02 in word 3 and 0x01 in word 6 give 0x0102.
int mod_gpu_hint_texbank(uint32_t packet_address, const uint32_t* words, int32_t word_count) {
  if (word_count != 9 || !words || words[0] < 0x34000000u || words[0] > 0x37FFFFFFu) return 0;
  const uint32_t p = packet_address & 0x1FFFFFFFu;
  for (const HintRegion& r : g_hint_regions)
    if (r.start <= p && p - r.start <= r.length - 36) return static_cast<int>(((words[6] >> 24) << 8) | (words[3] >> 24));
  return 0;
}

// The record follows the 36-byte packet: tag at 36, factors at 40, values at 52, ending at 76. The
// length test comes before the subtraction so that a short region can't wrap it. Since outputs are
// stored one at a time, a late failure leaves earlier ones changed; use them only when the result
// is 1.
int mod_gpu_hint_read(uint32_t packet_address, float factors[3], uint32_t values[6]) {
  if (!factors || !values) return 0;
  const uint32_t p = packet_address & 0x1FFFFFFFu;
  bool found = false;
  for (const HintRegion& r : g_hint_regions)
    if (r.length >= 80 && r.start <= p && p - r.start <= r.length - 76) {
      found = true;
      break;
    }
  if (!found || mod_guest_read32(packet_address + 36) != kHintTag) return 0;
  for (uint32_t k = 0; k < 3; ++k) {
    const uint32_t bits = mod_guest_read32(packet_address + 40 + 4 * k);
    float f;
    std::memcpy(&f, &bits, 4);
    if (!std::isfinite(f) || !(f > 0.0f) || f > 1.0f) return 0;
    factors[k] = f;
  }
  for (uint32_t k = 0; k < 6; ++k) {
    const uint32_t bits = mod_guest_read32(packet_address + 52 + 4 * k);
    float v;
    std::memcpy(&v, &bits, 4);
    if (!std::isfinite(v) || std::fabs(v) > 2048.0f) return 0;
    values[k] = bits;
  }
  return 1;
}

}  // extern "C"
