// Decoding of skippable loops (see interp_loops.h).
#include "core/interp_loops.h"

#include <cstring>

#include "core/core_links.h"
#include "core/interp.h"
#include "core/sched.h"

namespace {

enum Kind : uint8_t { kPlain, kSelfAdd, kEqBranch, kBranch, kJump, kStore };

struct Insn {
  Kind kind;
  uint8_t write;   // register written (0 = none)
  uint32_t reads;  // registers read (r0 excluded)
  uint8_t rs, rt;
  uint32_t target;  // branches
};

// False for anything outside the loop's allowed set.
bool decode(uint32_t pc, uint32_t w, Insn* in) {
  const uint32_t op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31, rd = (w >> 11) & 31;
  const uint32_t imm_s = (uint32_t)(int32_t)(int16_t)(w & 0xFFFF);
  *in = Insn{kPlain, 0, 0, (uint8_t)rs, (uint8_t)rt, 0};
  auto reg = [](uint32_t r) { return r ? 1u << r : 0u; };
  switch (op) {
    case 0x00: {
      const uint32_t fn = w & 0x3F;
      if (fn == 0x00 || fn == 0x02 || fn == 0x03) {
        in->reads = reg(rt);
      } else if (fn == 0x04 || fn == 0x06 || fn == 0x07 || fn == 0x21 || fn == 0x23 || (fn >= 0x24 && fn <= 0x27) ||
                 fn == 0x2A || fn == 0x2B) {
        in->reads = reg(rs) | reg(rt);
      } else {
        return false;
      }
      in->write = (uint8_t)rd;
      return true;
    }
    case 0x09:
      in->reads = reg(rs);
      in->write = (uint8_t)rt;
      if (rs == rt && rt != 0 && (w & 0xFFFF) != 0) in->kind = kSelfAdd;
      return true;
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x0E:
    case 0x20:
    case 0x21:
    case 0x23:
    case 0x24:
    case 0x25:
      in->reads = reg(rs);
      in->write = (uint8_t)rt;
      return true;
    case 0x0F:
      in->write = (uint8_t)rt;
      return true;
    case 0x04:
    case 0x05:
      in->kind = kEqBranch;
      in->reads = reg(rs) | reg(rt);
      in->target = pc + 4 + (imm_s << 2);
      return true;
    case 0x06:
    case 0x07:
      if (rt != 0) return false;
      in->kind = kBranch;
      in->reads = reg(rs);
      in->target = pc + 4 + (imm_s << 2);
      return true;
    case 0x01:
      if (rt != 0x00 && rt != 0x01) return false;  // the linking forms write r31
      in->kind = kBranch;
      in->reads = reg(rs);
      in->target = pc + 4 + (imm_s << 2);
      return true;
    case 0x2B:  // SW: only a RAM counter's (mem_counter)
      in->kind = kStore;
      in->reads = reg(rs) | reg(rt);
      return true;
    case 0x02:
      in->kind = kJump;
      in->target = ((pc + 4) & 0xF0000000u) | ((w & 0x03FFFFFFu) << 2);
      return true;
    default:
      return false;
  }
}

bool is_transfer(Kind k) { return k == kEqBranch || k == kBranch || k == kJump; }

bool is_load(uint32_t op) { return op == 0x20 || op == 0x21 || op == 0x23 || op == 0x24 || op == 0x25; }
uint32_t load_size(uint32_t op) { return (op & 3) == 0 ? 1 : (op & 3) == 1 ? 2 : 4; }

// What words [0, at) of the body do to register base (InterpLoop::Load):
// only a LUI of it, then ORI and ADDIU of it onto itself, give a value.
void base_before(const uint32_t* words, const Insn* insns, uint32_t at, uint32_t base, uint8_t* set, uint32_t* value) {
  *set = 0;
  for (uint32_t k = 0; k < at; k++) {
    if (base == 0 || insns[k].write != base) continue;
    const uint32_t w = words[k], op = w >> 26, rs = (w >> 21) & 31;
    if (op == 0x0F) {
      *set = 1;
      *value = (w & 0xFFFF) << 16;
    } else if (*set == 1 && op == 0x0D && rs == base) {
      *value |= w & 0xFFFF;
    } else if (*set == 1 && op == 0x09 && rs == base) {
      *value += (uint32_t)(int32_t)(int16_t)(w & 0xFFFF);
    } else {
      *set = 2;
    }
  }
}

// The store at `at` keeps a counter in RAM (see InterpLoop::has_mem): one
// pass over the round follows what each register holds -- a value that does
// not depend on the counter (0), the counter's word as the round found it
// plus add (1), or a compare's answer on it (2).
bool mem_counter(InterpLoop* out, const Insn* insns, uint32_t n, uint32_t at, uint32_t written) {
  const uint8_t base = insns[at].rs;
  const int32_t off = (int32_t)(int16_t)(out->words[at] & 0xFFFF);
  if (base == 0 || (written & (1u << base))) return false;
  uint8_t tag[32] = {};
  int32_t add[32] = {};
  int32_t now = 0;  // what the word holds now, over its value at the round's start
  bool stored = false;
  for (uint32_t i = 0; i < n; i++) {
    const uint32_t w = out->words[i], op = w >> 26, fn = w & 0x3F;
    const Insn& in = insns[i];
    const int32_t imm = (int32_t)(int16_t)(w & 0xFFFF);
    bool tagged = false;
    for (uint32_t r = 1; r < 32; r++)
      if ((in.reads & (1u << r)) && tag[r]) tagged = true;
    uint8_t wtag = 0;
    int32_t wadd = 0;
    auto compare = [&](uint8_t is_unsigned, uint8_t other, uint8_t counter_right, int32_t a, int32_t k) {
      if (out->n_mem_compares == 4) return false;
      out->mem_compares[out->n_mem_compares++] = {is_unsigned, other, counter_right, a, k};
      wtag = 2;
      return true;
    };
    if (i == at) {
      if (tag[in.rt] != 1) return false;
      now = add[in.rt];
      stored = true;
    } else if (is_load(op) && in.rs == base && imm < off + 4 && imm + (int32_t)load_size(op) > off) {
      if (op != 0x23 || imm != off) return false;  // a part of the word
      wtag = 1;
      wadd = now;
    } else if (!tagged) {
      // Nothing of the counter in it.
    } else if (op == 0x09 && tag[in.rs] == 1) {
      wtag = 1;
      wadd = add[in.rs] + imm;
    } else if ((op == 0x0A || op == 0x0B) && tag[in.rs] == 1) {
      if (!compare(op == 0x0B, 0xFF, 0, add[in.rs], imm)) return false;
    } else if (op == 0x00 && (fn == 0x2A || fn == 0x2B)) {
      const uint32_t c = tag[in.rs] == 1 ? in.rs : in.rt, o = c == in.rs ? in.rt : in.rs;
      if (tag[c] != 1 || tag[o] != 0 || (o != 0 && (written & (1u << o)))) return false;
      if (!compare(fn == 0x2B, (uint8_t)o, c == in.rt, add[c], 0)) return false;
    } else if ((in.kind == kEqBranch && (in.rs == 0 || in.rt == 0) && tag[in.rs | in.rt] == 2) ||
               (in.kind == kBranch && tag[in.rs] == 2)) {
      // A branch on a compare's answer.
    } else {
      return false;
    }
    if (in.write) {
      tag[in.write] = wtag;
      add[in.write] = wadd;
    }
  }
  if (!stored || now == 0) return false;
  out->has_mem = 1;
  out->mem_base = base;
  out->mem_off = (int16_t)off;
  out->mem_step = now;
  return true;
}

// Rounds from now that a compare's answer stays as it was in the last round
// while the compared value moves by step a round (y0: its value now), with
// no wrap past lo or hi on the way.
uint64_t stable_rounds(int64_t y0, int64_t step, int64_t limit, bool counter_right, int64_t lo, int64_t hi) {
  if (counter_right) {  // limit < y is -y < -limit
    y0 = -y0;
    step = -step;
    limit = -limit;
    const int64_t t = lo;
    lo = -hi;
    hi = -t;
  }
  const int64_t prev = y0 - step;
  if (prev < lo || prev > hi) return 0;
  const bool want = prev < limit;
  const uint64_t in_range = (uint64_t)(step > 0 ? (hi - y0) / step : (y0 - lo) / -step) + 1;
  uint64_t r = in_range;
  if (want && step > 0) r = y0 < limit ? (uint64_t)((limit - y0 + step - 1) / step) : 0;
  if (!want && step < 0) r = y0 >= limit ? (uint64_t)((y0 - limit) / -step) + 1 : 0;
  return r < in_range ? r : in_range;
}

}  // namespace

void psx_interp_loop_analyze(uint32_t head, uint32_t branch, InterpLoop* out) {
  std::memset(out, 0, sizeof *out);
  out->head = head;
  out->branch = branch;
  if (branch < head || (branch - head) / 4 + 2 > kInterpLoopMaxWords || ((head | branch) & 3)) return;
  const uint32_t n = (branch - head) / 4 + 2;
  Insn insns[kInterpLoopMaxWords];
  for (uint32_t i = 0; i < n; i++) {
    const uint32_t pc = head + 4 * i;
    out->words[i] = psx_interp_fetch(pc);
    if (!decode(pc, out->words[i], &insns[i])) return;
  }
  // The back branch goes to the head; other branches only leave the loop;
  // no branch sits in a delay slot (the last word is the back branch's).
  if (!is_transfer(insns[n - 2].kind) || insns[n - 2].target != head || is_transfer(insns[n - 1].kind)) return;
  for (uint32_t i = 0; i + 2 < n; i++) {
    if (!is_transfer(insns[i].kind)) continue;
    if (insns[i].kind == kJump || is_transfer(insns[i + 1].kind)) return;
    if (insns[i].target >= head && insns[i].target <= branch + 4) return;
  }
  out->n_words = (uint8_t)n;
  for (uint32_t i = 0; i < n; i++) {
    const uint32_t op = out->words[i] >> 26;
    if (op != 0x20 && op != 0x21 && op != 0x23 && op != 0x24 && op != 0x25) continue;
    if (out->n_loads >= 4) {
      out->n_loads = 0xFF;
      break;
    }
    uint8_t set = 0;
    uint32_t value = 0;
    base_before(out->words, insns, i, insns[i].rs, &set, &value);
    out->loads[out->n_loads++] = {insns[i].rs, (uint8_t)((op & 3) == 0 ? 1 : (op & 3) == 1 ? 2 : 4), set,
                                  (int16_t)(out->words[i] & 0xFFFF), value};
  }

  // Counters: one self-adding addiu the only write, read only by it and by
  // BEQ/BNE against registers the body does not write.
  uint32_t written = 0;
  for (uint32_t i = 0; i < n; i++)
    if (insns[i].write) written |= 1u << insns[i].write;
  // A store: the RAM counter's, the body's only one.
  uint32_t store_at = ~0u;
  for (uint32_t i = 0; i < n; i++) {
    if (insns[i].kind != kStore) continue;
    if (store_at != ~0u) return;
    store_at = i;
  }
  if (store_at != ~0u && !mem_counter(out, insns, n, store_at, written)) return;
  for (uint32_t r = 1; r < 32; r++) {
    if (!(written & (1u << r))) continue;
    int writes = 0;
    int32_t step = 0;
    bool ok = true;
    for (uint32_t i = 0; i < n && ok; i++) {
      const Insn& in = insns[i];
      if (in.write == r) {
        writes++;
        if (in.kind != kSelfAdd) ok = false;
        step = (int32_t)(int16_t)(out->words[i] & 0xFFFF);
      }
      if (!(in.reads & (1u << r)) || in.kind == kSelfAdd) continue;
      if (in.kind != kEqBranch || in.rs == in.rt) {
        ok = false;
        continue;
      }
      const uint32_t other = in.rs == r ? in.rt : in.rs;
      if (other != 0 && (written & (1u << other))) ok = false;
    }
    if (!ok || writes != 1) continue;
    if (out->n_counters == 2) return;  // more than the record holds: not skipped
    const uint8_t c = out->n_counters++;
    out->counters[c] = {(uint8_t)r, step};
    for (uint32_t i = 0; i < n; i++) {
      const Insn& in = insns[i];
      if (in.kind != kEqBranch || !(in.reads & (1u << r))) continue;
      if (out->n_compares == 4) return;
      out->compares[out->n_compares++] = {c, (uint8_t)(in.rs == r ? in.rt : in.rs)};
    }
  }
  out->skippable = 1;
}

uint64_t psx_interp_loop_room(const InterpLoop& loop, const uint32_t* gpr, uint32_t mem) {
  uint64_t room = ~0ull;
  for (uint32_t i = 0; loop.has_mem && i < loop.n_mem_compares; i++) {
    const InterpLoop::MemCompare& c = loop.mem_compares[i];
    const uint32_t value = mem + (uint32_t)c.add, other = c.other == 0xFF ? (uint32_t)c.imm : gpr[c.other];
    const uint64_t r =
        c.is_unsigned ? stable_rounds(value, loop.mem_step, other, c.counter_right, 0, 0xFFFFFFFFll)
                      : stable_rounds((int32_t)value, loop.mem_step, (int32_t)other, c.counter_right, INT32_MIN, INT32_MAX);
    if (r < room) room = r;
  }
  for (uint32_t i = 0; i < loop.n_compares; i++) {
    const InterpLoop::Counter& c = loop.counters[loop.compares[i].counter];
    const uint32_t value = gpr[c.reg], other = gpr[loop.compares[i].other];
    // Rounds until the counter could equal the other register, moving by
    // step each round without wrapping past it.
    const uint32_t distance = c.step > 0 ? other - value : value - other;
    const uint32_t stride = c.step > 0 ? (uint32_t)c.step : 0u - (uint32_t)c.step;
    const uint64_t r = distance / stride;
    if (r < room) room = r;
  }
  if (room == ~0ull) return room;
  return room > 2 ? room - 2 : 0;
}

int32_t psx_interp_loop_io_enabled = 1;

namespace {
// The address a load of the loop reads in a round that starts from the
// register state gpr; false when the body sets its base register before it
// to a value not known here.
bool load_address(const InterpLoop::Load& ld, const uint32_t* gpr, uint32_t* out) {
  *out = (ld.base_set == 1 ? ld.base_value : gpr[ld.base]) + (uint32_t)(int32_t)ld.offset;
  return ld.base_set != 2;
}

// The address of an I/O load of the loop (see load_address); 0 for RAM and
// the scratchpad (the fast path reads those itself), ~0u when not known.
uint32_t io_address(const InterpLoop::Load& ld, const uint32_t* gpr) {
  uint32_t addr;
  if (!load_address(ld, gpr, &addr)) return ~0u;
  const uint32_t phys = addr & 0x1FFFFFFFu;
  if (addr < 0xC0000000u && (phys < 0x800000u || (phys & 0x1FFFFC00u) == 0x1F800000u)) return 0;
  return addr;
}
}  // namespace

uint32_t psx_interp_loop_mem_address(const InterpLoop& loop, const uint32_t* gpr) {
  const uint32_t a = gpr[loop.mem_base] + (uint32_t)(int32_t)loop.mem_off;
  if (!loop.has_mem || loop.n_loads > 4 || (a & 3) || a >= 0xC0000000u || (a & 0x1FFFFFFFu) >= 0x800000u) return 0;
  const uint32_t word = a & psx_ram_mask & ~3u;
  for (uint32_t i = 0; i < loop.n_loads; i++) {
    const InterpLoop::Load& ld = loop.loads[i];
    if (ld.base == loop.mem_base && ld.offset == loop.mem_off && ld.size == 4) continue;
    uint32_t addr;
    if (!load_address(ld, gpr, &addr)) return 0;
    if (addr < 0xC0000000u && (addr & 0x1FFFFFFFu) < 0x800000u && (addr & psx_ram_mask & ~3u) == word) return 0;
  }
  return a;
}

uint32_t psx_interp_loop_io_reads(InterpLoop& loop, const uint32_t* gpr, uint64_t* until) {
  *until = ~0ull;
  const uint64_t quiet = psx_sched_cache_stats().quiet_syncs;
  const uint64_t last_quiet = loop.io_quiet, last_deadline = loop.io_deadline;
  loop.io_quiet = quiet;
  loop.io_deadline = psx_sched_deadline;
  if (!psx_interp_loop_io_enabled || loop.n_loads > 4 || last_deadline != psx_sched_deadline) return ~0u;
  uint32_t io = 0;
  for (uint32_t i = 0; i < loop.n_loads; i++) {
    const InterpLoop::Load& ld = loop.loads[i];
    // A base register that moves each round reads a new place each round.
    for (uint32_t c = 0; c < loop.n_counters; c++)
      if (loop.counters[c].reg == ld.base) return ~0u;
    const uint32_t addr = io_address(ld, gpr);
    if (addr == ~0u) return ~0u;
    if (addr == 0) continue;
    uint64_t steady;
    if (!psx_core_links.bus.io_reads_passed(addr, ld.size, 0, &steady)) return ~0u;
    if (steady < *until) *until = steady;
    io++;
  }
  return quiet - last_quiet == io ? io : ~0u;
}

void psx_interp_loop_io_passed(const InterpLoop& loop, const uint32_t* gpr, uint64_t n) {
  if (n == 0 || loop.n_loads > 4) return;
  for (uint32_t i = 0; i < loop.n_loads; i++) {
    const uint32_t addr = io_address(loop.loads[i], gpr);
    uint64_t steady;
    if (addr != 0 && addr != ~0u) psx_core_links.bus.io_reads_passed(addr, loop.loads[i].size, (uint32_t)n, &steady);
  }
}
