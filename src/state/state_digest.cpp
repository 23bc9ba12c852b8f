/*
 * Hashes the emulated machine part by part into CRC-32 values, so that two runs can be compared
 * and a difference traced to one part. Registers, clock, timers and memories are hashed straight
 * from their owners' accessors, while device blobs are first saved into a scratch buffer kept for
 * each device. Some part digests are hashed again into combined ones. The scratch buffers are
 * static and have no lock, so the blob digests must not run at the same time on several threads.
 */
#include "state/state_digest.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "bus/bus.h"
#include "core/code_pages.h"
#include "bus/dma.h"
#include "bus/mdec.h"
#include "bus/sio.h"
#include "bus/timers.h"
#include "cdrom/cdrom_state.h"
#include "core/icache.h"
#include "core/irq.h"
#include "gpu/gpu.h"
#include "spu/spu.h"
#include "spu/spu_state.h"
#include "state/title_profile.h"
#include "util/crc32.h"

namespace {

// Chained CRC-32: start, feed pieces, finish.
struct Crc {
  // Starts at all ones and is inverted only in done(), so hashing no bytes gives 0.
  uint32_t v = 0xFFFFFFFFu;
  Crc& add(const void* p, size_t n) {
    v = crc32_update(v, static_cast<const uint8_t*>(p), n);
    return *this;
  }
  // Hashes the object's raw bytes in host order, so pass types without padding; padding bytes
  // could differ between equal values.
  template <typename T>
  Crc& val(const T& x) {
    return add(&x, sizeof x);
  }
  uint32_t done() const { return ~v; }
};

// Scratch buffers of the owners' blobs, grown once and kept.
std::vector<uint8_t>& scratch(int which, size_t n) {
  // One slot per blob digest, 0 to 5. A buffer never shrinks, so it may be longer than n with old
  // bytes behind; callers hash n bytes, not size().
  static std::vector<uint8_t> bufs[6];
  if (bufs[which].size() < n) bufs[which].resize(n);
  return bufs[which];
}

bool spu_regs_only() {
  // Read once, on the first call. The setting changes what the sound digest covers, so both sides
  // of a comparison need the same one.
  static const int on = [] {
    const char* v = std::getenv("PSX_RB_SPU_DIG_REGS_ONLY");
    return v && std::strcmp(v, "1") == 0 ? 1 : 0;
  }();
  return on != 0;
}

}  // namespace

extern "C" {

void rb_digest_core(const PsxCpuContext* c, RbCoreDigests* out) {
  Crc cpu;
  cpu.add(c->gpr, sizeof c->gpr).val(c->pc).val(c->hi).val(c->lo);
  cpu.val(c->cop0[PSX_COP0_SR]).val(c->cop0[PSX_COP0_CAUSE]).val(c->cop0[PSX_COP0_EPC]);
  cpu.add(c->gte_data, sizeof c->gte_data).add(c->gte_ctrl, sizeof c->gte_ctrl);
  out->cpu = cpu.done();

  Crc clk;
  // I_MASK as the bus reads it back: the enable bits and the upper half.
  const uint32_t stat = psx_irq_stat(), mask = psx_mmio_imask_value(), accum = psx_irq_vblank_accum_get();
  clk.val(psx_cycle_count).val(stat).val(mask).val(accum).add(psx_icache_tags, sizeof psx_icache_tags);
  out->clk = clk.done();

  uint16_t counters[3], targets[3];
  uint32_t modes[3], latches[3], rem[3];
  psx_timer_state_save(counters, modes, targets, latches, rem);
  out->tim = Crc().add(counters, sizeof counters).add(modes, sizeof modes).add(targets, sizeof targets)
                 .add(latches, sizeof latches).add(rem, sizeof rem).done();

  out->ram = psx_mem_ram() ? Crc().add(psx_mem_ram(), psx_mem_ram_size()).done() : 0;
  Crc dirty;
  for (uint32_t i = 0, n = psx_mem_dirty_word_count(); i < n; ++i) dirty.val(psx_mem_dirty_word(i));
  out->dirty = dirty.done();

  const bool profile = netplay_title_profile_has_state_value() != 0;
  out->profile = profile ? netplay_title_profile_state_value() : 0;
  Crc core;
  core.val(out->cpu).val(out->clk).val(out->tim).val(out->ram).val(out->dirty);
  // With a profile value core covers 24 bytes instead of 20, so a value of 0 is still told apart
  // from having none.
  if (profile) core.val(out->profile);
  out->core = core.done();
}

uint32_t rb_digest_gpu(void) {
  Crc av;
  const size_t n = psx_gpu_state_size();
  if (n > 0) {
    std::vector<uint8_t>& b = scratch(0, n);
    psx_gpu_state_save(b.data());
    // The blob's last 12 bytes are left out of the comparison by zeroing them: with n = 100, bytes
    // 88 to 99. The guard keeps the offset from going below the start.
    if (n > 11) std::memset(b.data() + n - 12, 0, 12);
    av.add(b.data(), n);
  }
  if (const uint16_t* vram = psx_gpu_vram()) av.add(vram, 1024 * 512 * 2);
  return av.done();
}

uint32_t rb_digest_spu(void) {
  const uint32_t n = psx_spu_state_size();
  // At least one byte is kept so that data() has storage even for an empty blob; the hash still
  // covers n bytes, here none.
  std::vector<uint8_t>& b = scratch(1, n ? n : 1);
  if (n) psx_spu_state_save(b.data());
  const uint32_t blob = Crc().add(b.data(), n).done();
  Crc spu;
  spu.val(blob);
  if (!spu_regs_only()) spu.add(psx_spu_ram(), psx_spu_ram_size());
  return spu.done();
}

uint32_t rb_digest_mdec(void) {
  const uint32_t n = psx_mdec_state_size();
  if (!n) return 0;
  std::vector<uint8_t>& b = scratch(2, n);
  psx_mdec_state_save(b.data());
  return Crc().add(b.data(), n).done();
}

uint32_t rb_digest_aux(void) {
  const uint32_t spu = rb_digest_spu(), mdec = rb_digest_mdec();
  return Crc().val(spu).val(mdec).done();
}

uint32_t rb_digest_cd(void) {
  const uint32_t n = psx_cdrom_state_size();
  if (!n) return 0;
  std::vector<uint8_t>& b = scratch(3, n);
  psx_cdrom_state_save(b.data());
  return Crc().add(b.data(), n).done();
}

uint32_t rb_digest_scratchpad(void) { return Crc().add(psx_mem_scratchpad(), 1024).done(); }

uint32_t rb_digest_dma(void) {
  const uint32_t n = psx_dma_state_size();
  if (!n) return 0;
  std::vector<uint8_t>& b = scratch(4, n);
  psx_dma_state_save(b.data());
  return Crc().add(b.data(), n).done();
}

uint32_t rb_digest_sio_parts(uint32_t out[5]) {
  PsxSioStateLayout l{};
  psx_sio_state_layout(&l);
  const uint32_t n = psx_sio_state_size();
  // Ascending offsets keep the section lengths below from wrapping around as unsigned differences,
  // and the total must match the bytes actually saved.
  if (n != l.total || !(l.pad <= l.card && l.card <= l.timing && l.timing <= l.tail && l.tail <= l.total)) return 0;
  std::vector<uint8_t>& b = scratch(5, n ? n : 1);
  psx_sio_state_save(b.data());
  // Six bounds make five adjoining sections: section i runs from cuts[i] up to cuts[i + 1], and an
  // empty one digests to 0.
  const uint32_t cuts[6] = {0, l.pad, l.card, l.timing, l.tail, l.total};
  Crc all;
  for (int i = 0; i < 5; ++i) {
    out[i] = Crc().add(b.data() + cuts[i], cuts[i + 1] - cuts[i]).done();
    all.val(out[i]);
  }
  return all.done();
}

}  // extern "C"
