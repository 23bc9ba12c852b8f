// SPU reverb unit: same-side and different-side reflections, four comb taps
// and two all-pass stages over a work area in sound RAM from the reverb base
// (0x1F801DA2, 8-byte units) to the end of RAM. The mixer runs it at 22.05 kHz
// on averaged input pairs. Every work-area access goes through the IRQ check.
#include "spu/spu_internal.h"

using namespace spu_detail;

namespace {

// Reverb register indexes (halfwords from 0x1F801DC0).
enum : int {
  kApfDelay1 = 0, kApfDelay2, kVolIir, kVolComb1, kVolComb2, kVolComb3, kVolComb4, kVolWall,
  kVolApf1, kVolApf2, kSameL, kSameR, kComb1L, kComb1R, kComb2L, kComb2R,
  kSameSrcL, kSameSrcR, kDiffL, kDiffR, kComb3L, kComb3R, kComb4L, kComb4R,
  kDiffSrcL, kDiffSrcR, kApf1L, kApf1R, kApf2L, kApf2R, kVolInL, kVolInR,
};

struct Area {
  uint32_t base, size, cur;
  const uint16_t* r;

  // Byte address of register reg (8-byte units) plus byte offset e,
  // reduced into the work area (modulo toward negative infinity).
  uint32_t addr(int reg, int32_t e) const {
    int64_t off = static_cast<int64_t>(r[reg]) * 8 + e + static_cast<int64_t>(cur) - base;
    off %= size;
    if (off < 0) off += size;
    return base + static_cast<uint32_t>(off);
  }
  int32_t read(int reg, int32_t e) const {
    const uint32_t a = addr(reg, e) & ~1u;
    irq_check(a, 1);
    return ram_read16(a);
  }
  void write(int reg, int32_t v, bool enable) const {
    if (!enable) return;
    const uint32_t a = addr(reg, 0) & ~1u;
    irq_check(a, 1);
    ram_write16(a, static_cast<int16_t>(v));
  }
  int32_t vol(int reg) const { return static_cast<int16_t>(r[reg]); }
};

inline int32_t mul15(int64_t a, int64_t b) { return static_cast<int32_t>((a * b) >> 15); }

}  // namespace

namespace spu_detail {

void psx_spu_reverb_step(int32_t in_l, int32_t in_r, bool we) {
  Area w;
  w.base = static_cast<uint32_t>(g_spu.regs[kRvbBase]) * 8;
  w.size = kRamSize - w.base;
  w.cur = g_spu.reverb_cur;
  auto advance = [&] {
    uint32_t next = (g_spu.reverb_cur + 2) & 0x7FFFE;
    if (next <= w.base) next = w.base;
    g_spu.reverb_cur = next;
  };
  // Writes off, no IRQ address check and both output volumes 0: the step
  // changes nothing but its position, and its output is 0.
  if (!we && !(ctrl() & 0x40) && g_spu.regs[kRvbOutL] == 0 && g_spu.regs[kRvbOutR] == 0) {
    g_spu.reverb_out[0] = g_spu.reverb_out[1] = 0;
    advance();
    return;
  }
  w.r = &g_spu.regs[kRvbFirst];

  const int32_t lin = mul15(in_l, w.vol(kVolInL));
  const int32_t rin = mul15(in_r, w.vol(kVolInR));
  const int32_t iir = w.vol(kVolIir), wall = w.vol(kVolWall);

  auto reflect = [&](int dst, int src, int32_t in) {
    const int32_t x = w.read(dst, -2), y = w.read(src, 0);
    w.write(dst, clamp16(x + mul15(iir, static_cast<int64_t>(in) + mul15(wall, y) - x)), we);
  };
  reflect(kSameL, kSameSrcL, lin);
  reflect(kSameR, kSameSrcR, rin);
  reflect(kDiffL, kDiffSrcR, lin);
  reflect(kDiffR, kDiffSrcL, rin);

  auto combs = [&](int c1, int c2, int c3, int c4) {
    return mul15(w.vol(kVolComb1), w.read(c1, 0)) + mul15(w.vol(kVolComb2), w.read(c2, 0)) +
           mul15(w.vol(kVolComb3), w.read(c3, 0)) + mul15(w.vol(kVolComb4), w.read(c4, 0));
  };
  int32_t lc = combs(kComb1L, kComb2L, kComb3L, kComb4L);
  int32_t rc = combs(kComb1R, kComb2R, kComb3R, kComb4R);

  const int32_t apf1 = w.vol(kVolApf1), apf2 = w.vol(kVolApf2);
  const int32_t d1 = -static_cast<int32_t>(w.r[kApfDelay1]) * 8;
  const int32_t d2 = -static_cast<int32_t>(w.r[kApfDelay2]) * 8;

  lc = clamp16(lc - mul15(apf1, w.read(kApf1L, d1)));
  w.write(kApf1L, lc, we);
  const int32_t p = w.read(kApf1L, d1);
  rc = clamp16(rc - mul15(apf1, w.read(kApf1R, d1)));
  w.write(kApf1R, rc, we);
  const int32_t q = w.read(kApf1R, d1);

  lc = mul15(lc, apf1) + p;
  lc = clamp16(lc - mul15(apf2, w.read(kApf2L, d2)));
  w.write(kApf2L, lc, we);
  const int32_t p2 = w.read(kApf2L, d2);

  rc = mul15(rc, apf1) + q;
  rc = clamp16(rc - mul15(apf2, w.read(kApf2R, d2)));
  w.write(kApf2R, rc, we);
  const int32_t q2 = w.read(kApf2R, d2);

  lc = clamp16(p2 + mul15(apf2, lc));
  rc = clamp16(q2 + mul15(apf2, rc));

  g_spu.reverb_out[0] = mul15(lc, static_cast<int16_t>(g_spu.regs[kRvbOutL]));
  g_spu.reverb_out[1] = mul15(rc, static_cast<int16_t>(g_spu.regs[kRvbOutR]));

  advance();
}

}  // namespace spu_detail
