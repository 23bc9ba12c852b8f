// Predecoded blocks of guest code (see interp_blocks.h).
#include "core/interp_blocks.h"

#include <cstdlib>
#include <cstring>

#include "core/code_pages.h"
#include "core/guest_memory.h"
#include "psx_runtime.h"

namespace {

constexpr uint32_t kRamBytes = 0x800000;
constexpr uint32_t kRamPages = kRamBytes >> 12;
constexpr uint32_t kBiosBase = 0x1FC00000;
constexpr uint32_t kBiosBytes = 0x80000;

struct BlockState {
  PsxBlock* pool;  // one block per table slot, allocated on first use
  uint32_t watched[kRamPages / 32];  // pages registered with the code-page tracking
  // One bit per RAM word a block decoded since its page was last dropped
  // holds (allocated with the pool): a store to any other word of a watched
  // page leaves the page's blocks alone.
  uint32_t* held;
  PsxInterpBlockStats stats;
};
BlockState g_blocks = {};

void watch_page(uint32_t page) {
  uint32_t& word = g_blocks.watched[page >> 5];
  const uint32_t bit = 1u << (page & 31);
  if (word & bit) return;
  word |= bit;
  psx_mem_block_page_note(page);
}

}  // namespace

int32_t psx_interp_blocks_enabled = -1;
uint32_t psx_interp_block_page_gen[kInterpBlockRomPage + 1];
uint32_t psx_interp_block_sites_gen;
uint32_t psx_interp_block_epoch;
uint64_t psx_interp_chain_gen = 1;
PsxBlock* psx_interp_block_table[kInterpBlockTableSize];

int psx_interp_blocks_on(void) {
  if (__builtin_expect(psx_interp_blocks_enabled < 0, 0)) {
    const char* e = std::getenv("PSX_INTERP_BLOCKS");
    psx_interp_blocks_enabled = (e && e[0] == '0') ? 0 : 1;
  }
  return psx_interp_blocks_enabled;
}

PsxBlock* psx_interp_block_build(uint32_t pc) {
  if ((pc & 3) || pc >= 0xC0000000u) return nullptr;
  const uint32_t phys = pc & 0x1FFFFFFFu;
  const uint8_t* base;
  uint32_t off, limit, mask;
  bool rom = false;
  if (phys < kRamBytes) {
    base = psx_ram_base;
    mask = psx_ram_mask;
    off = phys & mask;
    limit = mask + 1;
  } else if (phys - kBiosBase < kBiosBytes && psx_mem_bios() != nullptr) {
    base = psx_mem_bios();
    mask = kBiosBytes - 1;
    off = phys - kBiosBase;
    limit = kBiosBytes;
    rom = true;
  } else {
    return nullptr;
  }
  if (base == nullptr) return nullptr;
  if (!g_blocks.pool) {
    g_blocks.pool = static_cast<PsxBlock*>(std::calloc(kInterpBlockTableSize, sizeof(PsxBlock)));
    g_blocks.held = static_cast<uint32_t*>(std::calloc(kRamBytes / 4 / 32, sizeof(uint32_t)));
    if (!g_blocks.pool || !g_blocks.held) {
      std::free(g_blocks.pool);
      std::free(g_blocks.held);
      g_blocks.pool = nullptr;
      g_blocks.held = nullptr;
      return nullptr;
    }
  }
  const uint32_t slot = (pc >> 2) & (kInterpBlockTableSize - 1);
  PsxBlock* b = &g_blocks.pool[slot];
  psx_interp_block_epoch++;  // a runner may hold the block this replaces
  psx_interp_chain_gen++;
  psx_interp_block_table[slot] = nullptr;

  const uint32_t page_end = (off | 0xFFFu) + 1;
  uint32_t n = 0, o = off;
  for (;;) {
    uint32_t w;
    std::memcpy(&w, base + o, 4);
    b->insns[n] = psx_block_decode(w);
    n++;
    o += 4;
    if (psx_block_transfers(w)) {
      // The delay slot runs with the transfer: it belongs to the block.
      PsxBlockInsn& t = b->insns[n - 1];
      if (o < limit) {
        uint32_t s;
        std::memcpy(&s, base + o, 4);
        b->insns[n] = psx_block_decode(s);
        t.slot_known = 1;
        t.slot_transfers = psx_block_transfers(s) ? 1 : 0;
        n++;
        o += 4;
      }
      break;
    }
    if (o >= page_end || n >= kInterpBlockMaxInsns) break;
  }
  // Words with a hook of the general executor, and transfers whose delay
  // slot has one (inside the block or past its end), go there.
  if (__builtin_expect(psx_interp_site_hooks_armed(), 0)) {
    for (uint32_t i = 0; i < n; i++)
      if (psx_interp_word_hooked(pc + 4 * i, b->insns[i].w)) psx_block_make_general(b->insns[i]);
  }
  // Segments: runs of segment words, counted from the end. A transfer's
  // delay slot runs with the transfer: it joins a segment only together with
  // it, and the transfer only with it. A load of kernel code (its value
  // lands one word late) joins only when the next word is in the segment and
  // neither reads nor writes its register: landing at once then changes
  // nothing that word sees (the values pass puts it back in flight when it
  // stops right after the load).
  uint8_t run = 0;
  for (uint32_t i = n; i-- > 0;) {
    PsxBlockInsn& d = b->insns[i];
    const bool kload = psx_block_load(d.kind1) && (rom || ((phys + 4 * i) & 0x1FFFFFFFu) < 0x10000u);
    bool in;
    if (i > 0 && b->insns[i - 1].slot_known) {
      const PsxBlockInsn& t = b->insns[i - 1];
      in = !t.slot_transfers && psx_block_seg_transfer(t) && psx_block_seg_word(d) && !kload;
    } else if (d.slot_known) {
      in = run == 1;  // its slot joined
    } else {
      in = psx_block_seg_word(d) && (!kload || (run > 0 && !((b->insns[i + 1].tmask >> d.rt) & 1)));
    }
    if (in && kload) d.sop = kSegOpKernelLoad;
    run = in ? (uint8_t)(run + 1) : 0;
    d.seg_len = run;
    d.seg_memo = kInterpSegNone;
  }
  b->insns[n] = psx_block_decode(0);
  b->insns[n].kind = b->insns[n].kind1 = kInsnEnd;
  for (uint32_t i = 0; i <= n; i++) {
    PsxBlockInsn& d = b->insns[i];
    d.at = (uint8_t)i;
    const uint32_t wpc = pc + 4 * i;
    if (d.op == 0x02 || d.op == 0x03)
      d.tgt = ((wpc + 4) & 0xF0000000u) | ((d.w & 0x03FFFFFFu) << 2);
    else if (d.op >= 0x01 && d.op <= 0x07)
      d.tgt = wpc + 4 + (d.imm_s << 2);
  }
  uint8_t pairs = 0;
  for (uint32_t i = 0; i < n; i++) {
    PsxBlockInsn& d = b->insns[i];
    if (d.seg_len > 1 && (i == 0 || b->insns[i - 1].seg_len <= 1)) {
      d.kind = kInsnSeg;
      if (pairs < kInterpSegMemoPairs) d.seg_memo = pairs++;
      uint32_t max = 0;
      uint8_t flags = 0;
      for (uint32_t k = i; k < i + d.seg_len; k++) {
        PsxBlockInsn& e = b->insns[k];
        // A RAM load charges its cycle and its wait (at most 8), every other
        // word its tick's one cycle (the pending batch is counted apart); a
        // store adds the wait for a free entry of the write queue and what a
        // later load waits for it (a queue met on entry: the margin above).
        max += psx_block_load(e.kind1) ? 8 : psx_block_store(e.kind1) ? 1 + 2 * PSX_WQ_RAM_CYCLES : 1;
        if (psx_block_muldiv(e.kind1)) flags |= kSegHasMulDiv;
        if (psx_block_load(e.kind1) || psx_block_store(e.kind1)) flags |= kSegHasLoad;
        if (e.sop == kSegOpKernelLoad) flags |= kSegHasKernelLoad;
        if (psx_block_mfhilo(e.kind1)) {
          max += 37;  // the longest wait for a multiply or divide of the segment
          if (!(flags & kSegHasMulDiv)) flags |= kSegHiloFirst;
        }
        // Words whose only register result goes to r0.
        const bool to_rd = e.op == 0;
        if ((psx_block_plain_alu(e) || psx_block_mfhilo(e.kind1)) && (to_rd ? e.rd : e.rt) == 0) e.sop = kSegOpNone;
        if (psx_block_load(e.kind1) && e.kind1 != 64 + 0x22 && e.kind1 != 64 + 0x26 && e.sop == e.kind1 && e.rt == 0)
          e.sop = kSegOpLoadR0;
      }
      // Fused pairs, from the segment's first word on: a word runs with the
      // next one when both keep their own handler (no r0-only word, no
      // kernel load) and the pair has one. A transfer and its delay slot,
      // the segment's last two words, go first (their handler ends the
      // pass without a dispatch); the word before them then runs alone.
      const uint32_t seg_end = i + d.seg_len;
      auto pair_at = [&](uint32_t k) -> uint8_t {
        const PsxBlockInsn& x = b->insns[k];
        const PsxBlockInsn& y = b->insns[k + 1];
        if (x.sop != x.kind1 || y.sop != y.kind1) return 0;
        if (psx_seg_op_transfers(x.sop) && k + 2 != seg_end) return 0;
        return psx_seg_pair(x.sop, y.sop);
      };
      const uint8_t last_pair = psx_seg_op_transfers(b->insns[seg_end - 2].sop) ? pair_at(seg_end - 2) : 0;
      const uint32_t pairs_end = last_pair != 0 ? seg_end - 2 : seg_end;
      for (uint32_t k = i; k + 1 < pairs_end; k++) {
        const uint8_t pair = pair_at(k);
        if (pair == 0) continue;
        b->insns[k].sop = pair;
        k++;
      }
      if (last_pair != 0) b->insns[seg_end - 2].sop = last_pair;
      d.seg_flags = flags;
      d.seg_max = (uint16_t)max;
      // The word past a segment is none of a segment's (or the block's end):
      // the values pass stops there.
      b->insns[i + d.seg_len].sop = kSegOpEnd;
      i += d.seg_len - 1;
    }
  }
  std::memset(b->memo, 0, sizeof b->memo);
  std::memset(b->hop, 0, sizeof b->hop);
  b->pc = pc;
  b->n = n;
  b->seen_run = 0;
  b->seen_outs = 0;
  b->unc_run = 0;
  b->unc_outs = 0;
  b->end = pc + 4 * n;
  b->whole = n >= 2 && b->insns[0].kind == kInsnSeg && b->insns[0].seg_len == n && b->insns[n - 2].slot_known &&
             psx_block_seg_transfer(b->insns[n - 2]);
  b->from = pc + 4 * (n - 2);
  for (PsxBlockLink& l : b->links) l = {1, 0, nullptr};
  if (rom) {
    b->page0 = b->page1 = kInterpBlockRomPage;
  } else {
    b->page0 = (uint16_t)(off >> 12);
    b->page1 = (uint16_t)(((o - 4) & mask) >> 12);
    watch_page(b->page0);
    watch_page(b->page1);
    for (uint32_t k = 0; k < n; k++) {
      const uint32_t word = ((off + 4 * k) & mask) >> 2;
      g_blocks.held[word >> 5] |= 1u << (word & 31);
    }
  }
  b->gen0 = psx_interp_block_page_gen[b->page0];
  b->gen1 = psx_interp_block_page_gen[b->page1];
  psx_interp_block_table[slot] = b;
  g_blocks.stats.built++;
  return b;
}

int32_t psx_interp_blocks_words_held(uint32_t phys, uint32_t width) {
  if (!g_blocks.held || phys >= kRamBytes) return 1;
  phys &= psx_ram_mask;
  const uint32_t first = phys >> 2, last = (phys + (width ? width : 1) - 1) >> 2;
  for (uint32_t w = first; w <= last && w < kRamBytes / 4; w++)
    if (g_blocks.held[w >> 5] & (1u << (w & 31))) return 1;
  return 0;
}

void psx_interp_blocks_page_written(uint32_t page) {
  if (page >= kRamPages) return;
  if (g_blocks.held) std::memset(g_blocks.held + page * (4096 / 4 / 32), 0, 4096 / 4 / 8);
  psx_interp_block_page_gen[page]++;
  psx_interp_block_epoch++;
  psx_interp_chain_gen++;
  g_blocks.watched[page >> 5] &= ~(1u << (page & 31));
  g_blocks.stats.pages_dropped++;
}

void psx_interp_blocks_flush(void) {
  std::memset(psx_interp_block_table, 0, sizeof psx_interp_block_table);
  if (g_blocks.held) std::memset(g_blocks.held, 0, kRamBytes / 4 / 8);
  std::memset(g_blocks.watched, 0, sizeof g_blocks.watched);
  psx_interp_block_epoch++;
  psx_interp_chain_gen++;
  g_blocks.stats.flushes++;
}

PsxInterpBlockStats psx_interp_block_stats(void) { return g_blocks.stats; }

int32_t psx_interp_site_hooked(uint32_t pc) {
  return psx_interp_drawdist_site_at(pc) || psx_core_mod_links.site_wanted(pc) ||
                 (ws_interp_sites_installed && psx_core_links.gte.sites.at(pc))
             ? 1
             : 0;
}

int32_t psx_interp_word_hooked(uint32_t pc, uint32_t w) {
  return psx_interp_site_hooked(pc) || (psx_block_transfers(w) && psx_interp_site_hooked(pc + 4)) ? 1 : 0;
}

void psx_interp_blocks_sites_changed(void) {
  psx_interp_block_sites_gen = psx_interp_sites_gen_now();
  psx_interp_blocks_flush();
}
