// Automatic backdrop widening: the code shape that places a scrolled
// backdrop. The game divides the camera position (a halfword it keeps in
// the scratchpad at 0x1F800176) by a constant (a multiply by 0x66666667,
// MFHI, SRA 5) and adds the quotient to the backdrop's X positions at
// different offsets. The additions of such a shape are backdrop sites:
// their results go through ws_backdrop_x, the smaller offset's moved right
// and the greater one's moved left by the widening of the difference of
// their offsets, and each is logged in the backdrop ring.
#include <cstring>

#include "core/code_pages.h"
#include "core/guest_memory.h"
#include "gte/widescreen.h"

namespace {

constexpr uint32_t kCameraAddr = 0x1F800176u;
constexpr uint32_t kDivisor = 0x66666667u;
constexpr uint32_t kCacheSize = 8192;
constexpr int kMaxSites = 32;

struct CacheEntry {
  uint32_t pc, gen, word;
  int8_t kind;
  int16_t amount;
  bool valid;
};
CacheEntry g_cache[kCacheSize];

uint32_t op_of(uint32_t w) { return w >> 26; }
uint32_t rs_of(uint32_t w) { return (w >> 21) & 31; }
uint32_t rt_of(uint32_t w) { return (w >> 16) & 31; }
uint32_t rd_of(uint32_t w) { return (w >> 11) & 31; }
int32_t imm_of(uint32_t w) { return (int16_t)(w & 0xFFFF); }
bool special(uint32_t w, uint32_t fn) { return op_of(w) == 0 && (w & 0x3F) == fn; }

// The general register the word writes, or -1.
int dest_of(uint32_t w) {
  const uint32_t op = op_of(w);
  if (op == 0) {
    const uint32_t fn = w & 0x3F;
    if (fn == 0x08 || fn == 0x0C || fn == 0x0D || fn == 0x11 || fn == 0x13 || (fn >= 0x18 && fn <= 0x1B)) return -1;
    return (int)rd_of(w);
  }
  if (op == 0x03) return 31;
  if (op == 0x01) return (rt_of(w) & 0x10) ? 31 : -1;
  if ((op >= 0x08 && op <= 0x0F) || (op >= 0x20 && op <= 0x26)) return (int)rt_of(w);
  if (op == 0x12 && (rs_of(w) == 0 || rs_of(w) == 2)) return (int)rt_of(w);  // MFC2, CFC2
  return -1;
}

bool is_branch(uint32_t w) {
  const uint32_t op = op_of(w);
  return (op >= 0x04 && op <= 0x07) || (op == 0x01 && rt_of(w) <= 1);
}

bool is_call(uint32_t w) { return op_of(w) == 0x03 || special(w, 0x09); }

struct Window {
  const uint32_t* w;
  int n;
};

// The index of the word that last wrote reg before position p, -1 when the
// trace ends (the window's start, a call that clobbers reg, a jump with no
// single branch to the code after it).
int writer_before(const Window& win, int p, uint32_t reg) {
  while (p > 0) {
    // Code after a J and its delay slot is reached only by a branch.
    if (p >= 2 && op_of(win.w[p - 2]) == 0x02) {
      int from = -1;
      for (int b = 0; b < win.n; ++b) {
        if (!is_branch(win.w[b]) || b + 1 + imm_of(win.w[b]) != p) continue;
        if (from >= 0) return -1;
        from = b;
      }
      if (from < 0) return -1;
      p = from + 2;
      continue;
    }
    const uint32_t w = win.w[--p];
    if (is_call(w) && !(reg >= 16 && reg <= 23)) return -1;
    if (dest_of(w) == (int)reg) return p;
  }
  return -1;
}

// The constant reg holds at position p (LUI, ORI, ADDIU and moves).
bool const_at(const Window& win, int p, uint32_t reg, int steps, uint32_t* out) {
  if (reg == 0) {
    *out = 0;
    return true;
  }
  if (steps <= 0) return false;
  const int j = writer_before(win, p, reg);
  if (j < 0) return false;
  const uint32_t w = win.w[j];
  uint32_t v = 0;
  switch (op_of(w)) {
    case 0x0F: *out = (w & 0xFFFF) << 16; return true;
    case 0x0D: if (!const_at(win, j, rs_of(w), steps - 1, &v)) return false; *out = v | (w & 0xFFFF); return true;
    case 0x09: if (!const_at(win, j, rs_of(w), steps - 1, &v)) return false; *out = v + (uint32_t)imm_of(w); return true;
    case 0x00:
      if ((special(w, 0x21) || special(w, 0x25)) && (rs_of(w) == 0 || rt_of(w) == 0))
        return const_at(win, j, rs_of(w) == 0 ? rt_of(w) : rs_of(w), steps - 1, out);
      return false;
    default: return false;
  }
}

// reg at position p comes from a halfword load of the camera position.
bool camera_at(const Window& win, int p, uint32_t reg, int steps) {
  if (reg == 0 || steps <= 0) return false;
  const int j = writer_before(win, p, reg);
  if (j < 0) return false;
  const uint32_t w = win.w[j];
  const uint32_t op = op_of(w);
  if (op == 0x21 || op == 0x25) {  // LH, LHU
    uint32_t base = 0;
    return const_at(win, j, rs_of(w), 4, &base) && base + (uint32_t)imm_of(w) == kCameraAddr;
  }
  if (op == 0x08 || op == 0x09) return camera_at(win, j, rs_of(w), steps - 1);
  if (special(w, 0x21) || special(w, 0x25) || special(w, 0x23))
    return camera_at(win, j, rs_of(w), steps - 1) || camera_at(win, j, rt_of(w), steps - 1);
  return false;
}

// A word that adds the quotient q to another value: ADDU, OR, SUBU with q
// as an operand, or ADDI/ADDIU of q. Its offset: the immediate, or for the
// register forms the immediate that put the other operand in place (0 when
// none is found).
bool combining(const Window& win, int k, uint32_t q, int32_t* offset) {
  const uint32_t w = win.w[k];
  const uint32_t op = op_of(w);
  if ((op == 0x08 || op == 0x09) && rs_of(w) == q) {
    *offset = imm_of(w);
    return true;
  }
  if (!(special(w, 0x21) || special(w, 0x25) || special(w, 0x23)) || (rs_of(w) != q && rt_of(w) != q)) return false;
  const uint32_t other = rs_of(w) == q ? rt_of(w) : rs_of(w);
  *offset = 0;
  const int j = writer_before(win, k, other);
  if (j >= 0 && (op_of(win.w[j]) == 0x08 || op_of(win.w[j]) == 0x09)) *offset = imm_of(win.w[j]);
  return true;
}

}  // namespace

int ws_backdrop_scan(const uint32_t* words, int n, int index, int32_t* kind, int32_t* amount) {
  *kind = 0;
  *amount = 0;
  const Window win{words, n};
  int sites = 0;
  for (int i = 0; i < n && sites < kMaxSites; ++i) {
    const uint32_t m = words[i];
    if (!special(m, 0x18) || rs_of(m) == rt_of(m)) continue;
    uint32_t c = 0;
    const bool shape = (const_at(win, i, rs_of(m), 4, &c) && c == kDivisor && camera_at(win, i, rt_of(m), 8)) ||
                       (const_at(win, i, rt_of(m), 4, &c) && c == kDivisor && camera_at(win, i, rs_of(m), 8));
    if (!shape) continue;
    // MFHI q, then SRA s, q, 5, within the next 16 words.
    int k = i + 1, end = i + 17 < n ? i + 17 : n;
    for (; k < end && !special(words[k], 0x10); ++k) {}
    if (k >= end) continue;
    const uint32_t q = rd_of(words[k]);
    int s = k + 1;
    for (; s < end && !(special(words[s], 0x03) && rt_of(words[s]) == q && ((words[s] >> 6) & 31) == 5); ++s) {}
    if (s >= end) continue;
    const uint32_t quotient = rd_of(words[s]);
    // The combining words that follow, in pairs with different offsets.
    int prev = -1;
    int32_t prev_off = 0;
    for (int j = s + 1; j < n && sites < kMaxSites; ++j) {
      int32_t off = 0;
      if (!combining(win, j, quotient, &off)) {
        if (dest_of(words[j]) == (int)quotient) break;  // the quotient is gone
        continue;
      }
      if (prev >= 0 && off != prev_off) {
        const int32_t diff = off > prev_off ? off - prev_off : prev_off - off;
        // The word with the greater offset grows outwards, the other shrinks.
        const int grows = off > prev_off ? j : prev, shrinks = off > prev_off ? prev : j;
        if (index == grows || index == shrinks) {
          *kind = index == grows ? 1 : 2;
          *amount = diff;
          return 1;
        }
        sites += 2;
        prev = -1;
        continue;
      }
      prev = j;
      prev_off = off;
    }
  }
  return 0;
}

bool ws_backdrop_site_value(PsxCpuContext* ctx, uint32_t pc, uint32_t w, uint32_t* v) {
  const uint32_t op = w >> 26;
  const bool imm_form = op == 0x08 || op == 0x09;
  const bool reg_form = op == 0 && ((w & 0x3F) == 0x21 || (w & 0x3F) == 0x25);
  if (!(imm_form || reg_form) || !ws_backdrop_active()) return false;
  const uint32_t phys = pc & 0x1FFFFFFC;
  const uint32_t size = psx_ram_mask + 1;
  if (pc >= 0xC0000000u || phys >= size || !psx_ram_base) return false;
  CacheEntry& e = g_cache[(pc & 0x7FFC) >> 2];
  const uint32_t gen = (uint32_t)psx_mem_tracking_generation();
  if (!e.valid || e.pc != pc || e.gen != gen || e.word != w) {
    uint32_t words[258];
    const uint32_t lo = phys >= 512 ? phys - 512 : 0;
    const uint32_t hi = phys + 516 < size ? phys + 516 : size;
    const int n = (int)((hi - lo) / 4);
    std::memcpy(words, psx_ram_base + lo, (size_t)n * 4);
    int32_t kind = 0, amount = 0;
    ws_backdrop_scan(words, n, (int)((phys - lo) / 4), &kind, &amount);
    e = CacheEntry{pc, gen, w, (int8_t)kind, (int16_t)amount, true};
  }
  if (e.kind == 0) return false;
  const uint32_t dest = imm_form ? (w >> 16) & 31 : (w >> 11) & 31;
  if (dest == 0) return false;
  const int32_t value = (int32_t)*v;
  // This record replaces the one ws_backdrop_x would write.
  ws_set_backdrop_caller_logs(1);
  const int32_t result = ws_backdrop_x(value, e.kind == 2, e.amount);
  ws_set_backdrop_caller_logs(0);
  const uint32_t scratch = ctx->read32 ? ctx->read32(0x1F800174u) : 0;
  const uint32_t r16 = ctx->gpr[16];
  const int32_t extent = (int16_t)(ctx->gpr[23] & 0xFFFF);
  ws_backdrop_ring_push(pc, e.kind, e.amount, value, result, extent, (int16_t)(scratch >> 16),
                        ctx->read8 ? (int32_t)(ctx->read8(r16 + 3) & 0xFF) : 0, ctx->gpr[20], r16);
  // The backdrop's table window for the debug server: [r20, r20 + the
  // length word the table keeps for this extent), read from RAM only.
  if (extent >= 1 && extent <= 256) {
    const uint32_t base = ctx->gpr[20], at = base + (uint32_t)extent * 4 + 1024;
    if (at < 0xC0000000u && (at & 0x1FFFFFFF) < size && (at & 3) == 0) {
      uint32_t length;
      std::memcpy(&length, psx_ram_base + (at & 0x1FFFFFFF), 4);
      WsDebugSettings& d = ws_debug_settings();
      d.bd_lo = base;
      d.bd_hi = base + length;
    }
  }
  *v = (uint32_t)result;
  return true;
}
