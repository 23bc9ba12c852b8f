/*
 * Saves the whole machine as a header followed by tagged chunks, and loads it back. Saving brings
 * the scheduler and the SPU up to date, then sends each chunk through one sink that feeds a file
 * or a growing memory block. Loading checks the header, validates and inflates all chunks without
 * touching the machine, takes a raw undo snapshot, and only then applies the chunks in file order.
 * After a load the caller runs the resync, which puts the load-delay and interlock state back from
 * a shared record. A VRAM mirror, refreshed by dirty rows, makes repeated raw snapshots cheaper.
 */
#include "state/savestate.h"
#include "state/savestate_slots.h"

#include <zlib.h>

#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "core/code_pages.h"
#include "bus/dma.h"
#include "bus/mdec.h"
#include "bus/mod_arena.h"
#include "bus/sio.h"
#include "bus/timers.h"
#include "cdrom/cdrom_state.h"
#include "core/dispatch_miss.h"
#include "core/icache.h"
#include "core/interp.h"
#include "core/interp_blocks.h"
#include "core/irq.h"
#include "core/sched.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "gpu/vram_dirty.h"
#include "gte/gte.h"
#include "platform/atomic_file.h"
#include "spu/spu.h"
#include "spu/spu_state.h"

namespace {

constexpr uint32_t kVramRows = 512;
constexpr uint32_t kVramRowBytes = 2048;
constexpr uint32_t kIcacheBytes = sizeof psx_icache_tags;  // 1024 words
// The words are 32 general registers, then pc, hi and lo, 32 cop0, 32 GTE data and 32 GTE control
// registers: 32 + 3 + 96 = 131. Saving and applying both rely on the offsets 32, 35, 67 and 99
// that follow from this.
constexpr uint32_t kCpuWords = kChunkCpuSize / 4;          // 131
// More than the write queue can hold: a few stores of a few cycles each.
constexpr uint32_t kWriteQueueMaxCycles = 4096;
// Largest payload of the chunks whose size an owner's check decides: the
// mod arenas (1 MiB + 8 MiB and their descriptors) and the small device blobs.
constexpr uint32_t kModArenaBound = 16u << 20;
constexpr uint32_t kSmallBlobBound = 1u << 20;

// These helpers go through memcpy because fields and payloads can sit at unaligned addresses. The
// bytes are in the host's own order.
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
uint32_t get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint16_t get16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
uint64_t get64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// ---- VRAM mirror -----------------------------------------------------------
struct Mirror {
  // Allocated at first use and then kept, so pixels() returns null only when that allocation
  // fails. The valid flag says whether the contents may serve as the base for copying changed rows
  // alone.
  std::unique_ptr<uint16_t[]> px;
  bool valid = false;
  uint32_t last_rows = 512;
  int last_incremental = 0;
  uint16_t* pixels() {
    if (!px) px.reset(new (std::nothrow) uint16_t[kVramBytes / 2]);
    return px.get();
  }
} g_mirror;

// The load-delay and interlock state of the last loaded chunk 20, kept until
// the scheduler resynchronises after the load.
struct ResumeContext {
  bool valid = false;
  // Absolute cycle numbers, already rebased on the loaded counter, unlike wq_left, which is a
  // distance in cycles.
  uint64_t hilo_ready, gte_ready;
  uint8_t overlap[33];
  uint8_t index, last_reg, pending_reg;
  uint32_t pending_overlap;
  uint32_t wq_left;  // chunk 22 (0 without one: the queue is empty)
} g_resume;

// An empty path means that no boot state is waiting to be written.
struct BootState {
  char path[512] = "";
  uint32_t bios_id = 0, entry = 0;
} g_boot;

// ---- Writer ------------------------------------------------------------------
bool sink_write(SavestateWriter* w, const void* data, uint64_t n) {
  if (n == 0) return true;
  if (w->file) return std::fwrite(data, 1, n, w->file) == n;
  if (n > UINT64_MAX - w->used) return false;
  const uint64_t need = w->used + n;
  // The block doubles until the data fits: with 2 MiB held and 5 MiB needed it grows to 8 MiB. If
  // realloc fails, the old block stays in the writer, and whoever created the writer still has to
  // free it.
  if (need > w->capacity) {
    uint64_t cap = w->capacity ? w->capacity : (256u << 10);
    while (cap < need) {
      if (cap > UINT64_MAX / 2) return false;
      cap *= 2;
    }
    if (cap > SIZE_MAX) return false;
    void* grown = std::realloc(w->blob, static_cast<size_t>(cap));
    if (!grown) return false;
    w->blob = static_cast<uint8_t*>(grown);
    w->capacity = cap;
  }
  std::memcpy(w->blob + w->used, data, n);
  w->used = need;
  return true;
}

bool write_chunk_header(SavestateWriter* w, uint32_t id, uint32_t flags, uint64_t len) {
  uint8_t h[kSavestateChunkHeaderSize];
  put32(h, id);
  put32(h + 4, flags);
  std::memcpy(h + 8, &len, 8);
  return sink_write(w, h, sizeof h);
}

// A chunk through the compression rule (stored when small, raw or when
// compression is not possible).
bool write_chunk(SavestateWriter* w, uint32_t id, const void* payload, uint64_t len, bool may_compress = true) {
  // The inflated length is stored in 32 bits ahead of the zlib stream, hence the upper limit.
  // Level 1 is zlib's fastest. If the buffer or the compression fails, the chunk is stored plain
  // instead of failing the save.
  if (may_compress && !w->raw && len >= 256 && len < (1ull << 32)) {
    const uLong bound = compressBound(static_cast<uLong>(len));
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[bound + 4]);
    if (buf) {
      uLongf out = bound;
      if (compress2(buf.get() + 4, &out, static_cast<const Bytef*>(payload), static_cast<uLong>(len), 1) == Z_OK) {
        put32(buf.get(), static_cast<uint32_t>(len));
        // Flag 1 marks a compressed payload, and the chunk length includes the 4 length bytes: a
        // stream of 1000 bytes is announced as 1004.
        return write_chunk_header(w, id, 1, out + 4) && sink_write(w, buf.get(), out + 4);
      }
    }
  }
  return write_chunk_header(w, id, 0, len) && sink_write(w, payload, len);
}

// An owner's payload taken into a fresh buffer of its size (at least a byte).
template <typename SaveFn>
bool write_owned(SavestateWriter* w, uint32_t id, uint32_t size, SaveFn save) {
  // The buffer is zeroed, so bytes that the owner leaves unwritten do not carry stray heap
  // contents into the state.
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[size ? size : 1]());
  if (!buf) return false;
  save(buf.get());
  return write_chunk(w, id, buf.get(), size);
}

// Counts the leading bits equal to the sign bit. Negative values are inverted first: 0xFFFF0000
// becomes 0x0000FFFF, which gives 16. All zeros and all ones are answered before that, because
// __builtin_clz is undefined for 0.
uint32_t lzcr_of(uint32_t lzcs) {
  if (lzcs == 0 || lzcs == 0xFFFFFFFFu) return 32;
  const uint32_t v = (lzcs & 0x80000000u) ? ~lzcs : lzcs;
  return static_cast<uint32_t>(__builtin_clz(v));
}

// Packs the three timers field by field: counters at 0, modes at 6, targets at 18, latches at 24
// and remainders at 36, ending at byte 48. The apply pass reads the same offsets, so both must
// change together.
void pack_timers(uint8_t out[kChunkTimersSize]) {
  uint16_t counters[3], targets[3];
  uint32_t modes[3], latches[3], rem[3];
  psx_timer_state_save(counters, modes, targets, latches, rem);
  for (int i = 0; i < 3; ++i) {
    put16(out + 2 * i, counters[i]);
    put32(out + 6 + 4 * i, modes[i]);
    put16(out + 18 + 2 * i, targets[i]);
    put32(out + 24 + 4 * i, latches[i]);
    put32(out + 36 + 4 * i, rem[i]);
  }
}

bool write_vram(SavestateWriter* w) {
  // Raw snapshots with row tracking on refresh the mirror and write from it, so only rows drawn
  // since the last sync may need copying. Other saves, or a mirror that could not be allocated,
  // read all of VRAM through the renderer into a temporary buffer.
  if (w->raw && psx_gpu_vram_dirty_enabled()) {
    savestate_vram_mirror_sync();
    if (g_mirror.pixels()) return write_chunk(w, kChunkVram, g_mirror.pixels(), kVramBytes);
  }
  std::unique_ptr<uint16_t[]> tmp(new (std::nothrow) uint16_t[kVramBytes / 2]);
  if (!tmp) return false;
  renderer_vram_transfer_out(0, 0, 1024, 512, tmp.get());
  g_mirror.last_rows = 512;
  g_mirror.last_incremental = 0;
  return write_chunk(w, kChunkVram, tmp.get(), kVramBytes);
}

// ---- Loader ---------------------------------------------------------------------
struct Chunk {
  uint32_t id;
  const uint8_t* data;
  uint32_t len;
};

struct Parsed {
  std::vector<Chunk> chunks;
  // Owns the inflated payloads. Growing this vector moves the pointers but not the bytes they own,
  // so the chunk views stay valid.
  std::vector<std::unique_ptr<uint8_t[]>> inflated;
  double inflate_ms = 0;
};

// Besides filtering, the limit of 22 keeps the shifts by id in parse within a 32-bit mask.
bool known_id(uint32_t id) { return id >= 1 && id <= 22; }

// The size rule of an id, applied to the announced (inflated) length before
// anything is allocated. Owners with a check of their own see the payload
// afterwards (payload_ok).
bool size_ok(uint32_t id, uint64_t n) {
  switch (id) {
    case kChunkCpu: return n == kChunkCpuSize;
    case kChunkRam: return n == psx_mem_ram_size();
    case kChunkScratchpad: return n == 1024;
    // The 8-byte form lacks the VBlank accumulator, which the apply pass then sets to 0.
    case kChunkIrq: return n == 12 || n == 8;
    case kChunkTimers: return n == kChunkTimersSize;
    case kChunkCycles: return n == 8;
    case kChunkGpu: return n == psx_gpu_state_size();
    case kChunkVram: return n == kVramBytes;
    case kChunkSpu: return n <= kSmallBlobBound && psx_spu_state_check_size(static_cast<uint32_t>(n));
    case kChunkSpuRam: return n == psx_spu_ram_size();
    case kChunkCdrom: return n == psx_cdrom_state_size();
    case kChunkDma: return n == psx_dma_state_size();
    case kChunkSio: return n >= 1 && n <= kSmallBlobBound;
    // Fewer dirty words than the machine has are accepted, even none, but not more.
    case kChunkDirty: return n % 4 == 0 && n <= 4ull * psx_mem_dirty_word_count();
    case kChunkMdec: return n >= 1 && n <= kSmallBlobBound;
    case kChunkIcache: return n == kIcacheBytes;
    case kChunkModArenas: return n >= 1 && n <= kModArenaBound;
    case kChunkGameEntered: return n == 4;
    case kChunkSchedScale: return n == sizeof(PsxSchedScaleRecord);
    case kChunkResume: return n == kChunkResumeSize;
    case kChunkCdRing: return n >= 4 && n % 4 == 0 && n <= kSavestateMaxChunk;
    case kChunkWriteQueue: return n == 4;
    default: return true;
  }
}

// Checks of the owners that look into their payload.
bool payload_ok(uint32_t id, const uint8_t* p, uint32_t n) {
  switch (id) {
    case kChunkSio: return psx_sio_state_check(p, n) != 0;
    case kChunkMdec: return psx_mdec_state_check(p, n) != 0;
    case kChunkModArenas: return psx_mem_mod_state_check(p, n) != 0;
    case kChunkGameEntered: return get32(p) <= 1;
    // The load-delay bytes index the context's 33-entry overlap table once
    // the guest resumes: the absorbing index is a register (0..31), the
    // load registers 0..32 (32 = none).
    case kChunkResume: return p[41] <= 31 && p[42] <= PSX_REG_NONE && p[43] <= PSX_REG_NONE;
    case kChunkWriteQueue: return get32(p) <= kWriteQueueMaxCycles;
    default: return true;
  }
}

// Validation pass: framing, inflation, size rules, owners' checks and the
// required set. Nothing of the machine is touched.
bool parse(const uint8_t* data, uint64_t size, Parsed* out) {
  if (!data || size < kSavestateHeaderSize || size > kSavestateMaxFile) return false;
  const uint32_t version = get32(data + 4);
  const uint32_t count = get32(data + 28);
  if (count < 1 || count > kSavestateMaxChunkCount) return false;
  const bool need_mods = psx_mem_mod_state_size() != 0;
  uint32_t seen = 0;
  uint64_t inflated_total = 0;
  uint64_t at = kSavestateHeaderSize;
  out->chunks.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    // The position never passes the size, so this subtraction cannot wrap. The payload length
    // below is compared with the remaining bytes for the same reason: adding an enormous length to
    // the position could overflow and pass.
    if (size - at < kSavestateChunkHeaderSize) return false;
    const uint32_t id = get32(data + at);
    const uint32_t flags = get32(data + at + 4);
    const uint64_t len = get64(data + at + 8);
    at += kSavestateChunkHeaderSize;
    if (len > kSavestateMaxChunk || len > size - at) return false;
    const uint8_t* payload = data + at;
    at += len;
    if (flags > 1) return false;
    if (!known_id(id)) continue;  // skipped unread, never inflated
    Chunk c{id, payload, static_cast<uint32_t>(len)};
    if (flags == 1) {
      if (len < 4) return false;
      // The announced length is checked against the chunk limit, the id's size rule and the
      // running total before memory is allocated, so a small file cannot demand unbounded memory.
      const uint32_t ulen = get32(payload);
      if (ulen < 1 || ulen > kSavestateMaxChunk || !size_ok(id, ulen)) return false;
      if (inflated_total + ulen > kSavestateMaxInflated) return false;
      inflated_total += ulen;
      const double t0 = savestate_now_ms();
      std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[ulen]);
      if (!buf) return false;
      uLongf got = ulen;
      // A stream longer than announced makes uncompress fail, and a shorter one shows up as a
      // different count. Either refuses the whole state.
      if (uncompress(buf.get(), &got, payload + 4, static_cast<uLong>(len - 4)) != Z_OK || got != ulen) return false;
      out->inflate_ms += savestate_now_ms() - t0;
      c.data = buf.get();
      c.len = ulen;
      out->inflated.push_back(std::move(buf));
    } else if (!size_ok(id, len)) {
      return false;
    }
    if (!payload_ok(id, c.data, c.len)) return false;
    // A second game-entered chunk is refused. Other ids may repeat, and the apply pass then runs
    // each copy in file order.
    if (id == kChunkGameEntered && (seen & (1u << id))) return false;
    seen |= 1u << id;
    out->chunks.push_back(c);
  }
  // Ids 1 to 15 are mandatory, which makes the mask 0xFFFE. The mod arenas are added when the
  // running machine has some, and version 9 must also carry the game-entered chunk. The remaining
  // chunks are optional, and the apply pass has defaults for the resume and queue data.
  uint32_t required = 0;
  for (uint32_t id = 1; id <= 15; ++id) required |= 1u << id;
  if (need_mods) required |= 1u << kChunkModArenas;
  if (version == 9) required |= 1u << kChunkGameEntered;
  return (seen & required) == required;
}

struct ApplyTimes {
  double ram = 0, vram = 0, spuram = 0, other = 0;
};

// Copies the kept record into the context. It runs when the resume chunk is applied and again
// after the scheduler's resync, so it must not consume the record.
void put_resume(PsxCpuContext* ctx) {
  ctx->gte_ready_cycle = g_resume.gte_ready;
  ctx->hilo_ready_cycle = g_resume.hilo_ready;
  std::memcpy(ctx->load_overlap, g_resume.overlap, 33);
  ctx->overlap_index = g_resume.index;
  ctx->last_load_reg = g_resume.last_reg;
  ctx->pending_load_reg = g_resume.pending_reg;
  ctx->pending_load_overlap = g_resume.pending_overlap;
  // The state keeps the queue's end only: its on-die register loads wait
  // for all of it.
  psx_cpu_wq_ready = psx_cpu_wq_dev_ready = psx_cycle_count + g_resume.wq_left;
}

// Stored times are distances from the moment of saving. With the loaded counter at 1000, a stored
// 20 becomes ready cycle 1020. The cycle chunk must therefore come earlier in the file, as the
// writer arranges.
void apply_resume(const uint8_t* p, PsxCpuContext* ctx) {
  g_resume.valid = true;
  g_resume.gte_ready = psx_cycle_count + get32(p);
  g_resume.hilo_ready = psx_cycle_count + get32(p + 4);
  std::memcpy(g_resume.overlap, p + 8, 33);
  g_resume.index = p[41];
  g_resume.last_reg = p[42];
  g_resume.pending_reg = p[43];
  g_resume.pending_overlap = get32(p + 44);
  put_resume(ctx);
}

// Apply pass in file order. False when an owner refused its payload (earlier
// chunks stay applied; the caller puts the undo snapshot back).
bool apply(const Parsed& parsed, PsxCpuContext* ctx, ApplyTimes* t) {
  // Clears what an earlier load left behind, so a state without the resume or queue chunk does not
  // inherit another state's timing.
  g_resume.valid = false;
  g_resume.wq_left = 0;
  for (const Chunk& c : parsed.chunks) {
    const double t0 = savestate_now_ms();
    bool ok = true;
    switch (c.id) {
      case kChunkCpu: {
        uint32_t words[kCpuWords];
        std::memcpy(words, c.data, sizeof words);
        std::memcpy(ctx->gpr, words, 32 * 4);
        ctx->pc = words[32];
        ctx->hi = words[33];
        ctx->lo = words[34];
        std::memcpy(ctx->cop0, words + 35, 32 * 4);
        std::memcpy(ctx->gte_data, words + 67, 32 * 4);
        std::memcpy(ctx->gte_ctrl, words + 99, 32 * 4);
        psx_gte_after_restore(ctx);
        // The calls in flight are not in the state: no function is known
        // to be running until the next one.
        psx_func_stack_reset();
        psx_current_func = 0;
        break;
      }
      case kChunkRam:
        std::memcpy(psx_mem_ram(), c.data, c.len);
        // The copy above bypasses the normal store path, so blocks built from the old RAM contents
        // have to be dropped explicitly or the guest could run stale code.
        psx_mem_kbless_invalidate(0, c.len);
        psx_interp_blocks_flush();
        break;
      case kChunkScratchpad: std::memcpy(psx_mem_scratchpad(), c.data, c.len); break;
      case kChunkSpuRam: std::memcpy(psx_spu_ram(), c.data, c.len); break;
      case kChunkIrq:
        psx_irq_set_registers(get32(c.data), get32(c.data + 4));
        psx_mmio_imask_restore(get32(c.data + 4));  // states from before the upper half hold 0 there
        psx_irq_vblank_accum_set(c.len == 12 ? get32(c.data + 8) : 0);
        break;
      case kChunkTimers: {
        uint16_t counters[3], targets[3];
        uint32_t modes[3], latches[3], rem[3];
        for (int i = 0; i < 3; ++i) {
          counters[i] = get16(c.data + 2 * i);
          modes[i] = get32(c.data + 6 + 4 * i);
          targets[i] = get16(c.data + 18 + 2 * i);
          latches[i] = get32(c.data + 24 + 4 * i);
          rem[i] = get32(c.data + 36 + 4 * i);
        }
        ok = psx_timer_state_load(counters, modes, targets, latches, rem) != 0;
        break;
      }
      case kChunkCycles:
        // The resume and write-queue chunks add their distances to this counter, so it has to be
        // restored before them. The fractional part of cycle scaling is not in this chunk and
        // starts again at 0.
        psx_cycle_count = get64(c.data);
        psx_cycle_scale_rem = 0;
        break;
      case kChunkGpu: ok = psx_gpu_state_load(c.data, c.len) != 0; break;
      case kChunkSpu: ok = psx_spu_state_load(c.data, c.len) != 0; break;
      case kChunkCdrom: ok = psx_cdrom_state_load(c.data, c.len) != 0; break;
      case kChunkDma: ok = psx_dma_state_load(c.data, c.len); break;
      case kChunkSio: ok = psx_sio_state_load(c.data, c.len) != 0; break;
      case kChunkMdec: ok = psx_mdec_state_load(c.data, c.len) != 0; break;
      case kChunkModArenas: ok = psx_mem_mod_state_load(c.data, c.len) != 0; break;
      case kChunkCdRing: ok = psx_spu_cd_ring_state_load(c.data, c.len) != 0; break;
      case kChunkVram: {
        // A stored payload may start at an odd address, so the pixels are copied into an aligned
        // buffer before the renderer reads them as 16-bit values.
        std::unique_ptr<uint16_t[]> px(new (std::nothrow) uint16_t[kVramBytes / 2]);
        if (!px) {
          ok = false;
          break;
        }
        std::memcpy(px.get(), c.data, kVramBytes);
        renderer_upload_restore(0, 0, 1024, 512, px.get());
        // The mirror now equals the loaded VRAM, so the dirty rows are cleared and the next sync
        // copies only what is drawn from here on. Without tracking or memory the mirror is marked
        // invalid instead.
        if (psx_gpu_vram_dirty_enabled() && g_mirror.pixels()) {
          std::memcpy(g_mirror.pixels(), px.get(), kVramBytes);
          g_mirror.valid = true;
          psx_gpu_vram_dirty_clear();
        } else {
          g_mirror.valid = false;
        }
        break;
      }
      case kChunkDirty: {
        // The vector gives the words proper alignment. An empty list is legal and skips the copy,
        // since data() may then be null.
        std::vector<uint32_t> words(c.len / 4);
        if (!words.empty()) std::memcpy(words.data(), c.data, c.len);
        psx_mem_dirty_restore(words.data(), static_cast<uint32_t>(words.size()));
        break;
      }
      case kChunkIcache:
        std::memcpy(psx_icache_tags, c.data, kIcacheBytes);
        psx_icache_tags_replaced();
        break;
      case kChunkGameEntered: psx_dispatch_set_game_entered(c.data[0]); break;
      case kChunkSchedScale: {
        PsxSchedScaleRecord r;
        std::memcpy(&r, c.data, sizeof r);
        psx_sched_scale_restore(&r);
        break;
      }
      case kChunkResume: apply_resume(c.data, ctx); break;
      case kChunkWriteQueue:
        // The writer puts this chunk after the resume chunk, whose own apply step used a queue
        // time of 0. The distance is also kept in the record, because the resync sets the queue
        // times again.
        g_resume.wq_left = get32(c.data);
        psx_cpu_wq_ready = psx_cpu_wq_dev_ready = psx_cycle_count + g_resume.wq_left;
        break;
      default: break;
    }
    const double dt = savestate_now_ms() - t0;
    (c.id == kChunkRam ? t->ram : c.id == kChunkVram ? t->vram : c.id == kChunkSpuRam ? t->spuram : t->other) += dt;
    if (!ok) {
      std::fprintf(stderr, "tarnwheel: savestate chunk %u refused by its owner; restoring the machine\n", c.id);
      return false;
    }
  }
  return true;
}

// Puts the undo snapshot back. It skips the header check, because the same process has just
// written the data, and takes no further snapshot, so a failure here is simply reported to the
// caller.
bool load_parsed_silently(const uint8_t* data, uint64_t size, PsxCpuContext* ctx) {
  Parsed p;
  if (!parse(data, size, &p)) return false;
  ApplyTimes t;
  return apply(p, ctx, &t);
}

void append_reason(char* out, size_t len, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void append_reason(char* out, size_t len, const char* fmt, ...) {
  if (!out || len == 0) return;
  char scratch[96];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(scratch, sizeof scratch, fmt, ap);
  va_end(ap);
  if (n < 0 || static_cast<size_t>(n) >= sizeof scratch) return;
  const size_t used = std::strlen(out);
  // A reason is appended whole or not at all. With 10 characters present and 5 to add, the comma
  // and the terminator bring the need to 17 bytes. The buffer must already hold a terminated
  // string.
  const size_t need = used + (used ? 1 : 0) + static_cast<size_t>(n) + 1;
  if (need > len) return;
  if (used) out[used] = ',', out[used + 1] = '\0';
  std::strcat(out, scratch);
}

}  // namespace

extern "C" {

double savestate_now_ms(void) {
  using namespace std::chrono;
  // The steady clock does not jump when the system time is changed, so differences are valid
  // durations. The value itself is not a time of day.
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

void savestate_flush_cycles(void) { psx_sched_flush_pending(); }

uint32_t savestate_profile_word(void) {
  // The parts are joined with XOR, so two profiles that differ in RAM size alone differ by exactly
  // the RAM tag. The header check uses this to name the cause.
  return psx_mem_mod_state_tag() ^ (psx_mem_ram_is_8mb() ? kProfileRamTag : 0u) ^ kProfileSalt;
}

int savestate_write(SavestateWriter* w, const PsxCpuContext* ctx, uint32_t bios_id, uint32_t entry) {
  const uint32_t mod_size = psx_mem_mod_state_size();
  const bool scaled = psx_sched_guest_cycle_scale() != 1;
  // The count goes into the header before any chunk is written, so it must match the calls below:
  // 20 are unconditional, and mod arenas and a cycle scale other than 1 add one each, for at most
  // 22.
  const uint32_t count = 20 + (mod_size != 0 ? 1 : 0) + (scaled ? 1 : 0);
  // Pending cycles are booked and due events run before anything is captured, so the devices and
  // the counter describe the same moment. A save made from inside an event handler skips the event
  // run, which would otherwise re-enter it.
  savestate_flush_cycles();
  if (!psx_sched_in_events) psx_sched_run_events();
  psx_spu_catch_up();

  uint8_t h[kSavestateHeaderSize];
  const uint32_t fields[9] = {kSavestateMagic, kSavestateVersion, bios_id, entry, kCodegenHash,
                              kAbiTag,         kCodegenVersion,   count,   savestate_profile_word()};
  for (int i = 0; i < 9; ++i) put32(h + 4 * i, fields[i]);
  if (!sink_write(w, h, sizeof h)) return 0;

  uint32_t cpu[kCpuWords];
  std::memcpy(cpu, ctx->gpr, 32 * 4);
  cpu[32] = ctx->pc;
  cpu[33] = ctx->hi;
  cpu[34] = ctx->lo;
  std::memcpy(cpu + 35, ctx->cop0, 32 * 4);
  std::memcpy(cpu + 67, ctx->gte_data, 32 * 4);
  std::memcpy(cpu + 99, ctx->gte_ctrl, 32 * 4);
  // Word 98 is GTE data register 31, the leading-bit count. It is recomputed from register 30 here
  // rather than taken from the context.
  cpu[67 + 31] = lzcr_of(ctx->gte_data[30]);
  if (!write_chunk(w, kChunkCpu, cpu, sizeof cpu)) return 0;
  if (!write_chunk(w, kChunkRam, psx_mem_ram(), psx_mem_ram_size())) return 0;
  if (!write_chunk(w, kChunkScratchpad, psx_mem_scratchpad(), 1024)) return 0;
  if (mod_size != 0 && !write_owned(w, kChunkModArenas, mod_size, psx_mem_mod_state_save)) return 0;
  uint8_t irq[12];
  put32(irq, psx_irq_stat());
  // I_MASK as the bus reads it: its upper half rides in the bits above the
  // 11 enables, which builds that do not keep it drop on load.
  put32(irq + 4, psx_mmio_imask_value());
  put32(irq + 8, psx_irq_vblank_accum_get());
  if (!write_chunk(w, kChunkIrq, irq, sizeof irq, false)) return 0;
  uint8_t timers[kChunkTimersSize];
  pack_timers(timers);
  if (!write_chunk(w, kChunkTimers, timers, sizeof timers, false)) return 0;
  savestate_flush_cycles();
  // This value is the reference point for the resume and queue distances written further down, so
  // those must use it rather than read the counter again.
  const uint64_t cycles = psx_cycle_count;
  if (!write_chunk(w, kChunkCycles, &cycles, 8, false)) return 0;
  if (!write_owned(w, kChunkGpu, static_cast<uint32_t>(psx_gpu_state_size()), psx_gpu_state_save)) return 0;
  if (!write_vram(w)) return 0;
  if (!write_owned(w, kChunkSpu, psx_spu_state_size(), [](uint8_t* b) { psx_spu_state_save(b); })) return 0;
  if (!write_chunk(w, kChunkSpuRam, psx_spu_ram(), psx_spu_ram_size())) return 0;
  if (!write_owned(w, kChunkCdrom, psx_cdrom_state_size(), psx_cdrom_state_save)) return 0;
  if (!write_owned(w, kChunkDma, psx_dma_state_size(), psx_dma_state_save)) return 0;
  if (!write_owned(w, kChunkSio, psx_sio_state_size(), [](uint8_t* b) { psx_sio_state_save(b); })) return 0;
  if (!write_owned(w, kChunkMdec, psx_mdec_state_size(), psx_mdec_state_save)) return 0;
  if (!write_chunk(w, kChunkIcache, psx_icache_tags, kIcacheBytes)) return 0;
  {
    const uint32_t n = psx_mem_dirty_word_count();
    std::vector<uint32_t> words(n);
    for (uint32_t i = 0; i < n; ++i) words[i] = psx_mem_dirty_word(i);
    if (!write_chunk(w, kChunkDirty, words.data(), 4ull * n)) return 0;
  }
  uint8_t entered[4];
  put32(entered, psx_dispatch_game_entered() ? 1u : 0u);
  if (!write_chunk(w, kChunkGameEntered, entered, 4, false)) return 0;
  if (!write_owned(w, kChunkCdRing, psx_spu_cd_ring_state_size(), psx_spu_cd_ring_state_save)) return 0;
  uint8_t resume[kChunkResumeSize] = {};
  // Stores the cycles still to wait, or 0 once the time has passed: ready at 1020 with the counter
  // at 1000 gives 20. A distance stays meaningful whatever the counter is after loading.
  put32(resume, ctx->gte_ready_cycle > cycles ? static_cast<uint32_t>(ctx->gte_ready_cycle - cycles) : 0u);
  put32(resume + 4, ctx->hilo_ready_cycle > cycles ? static_cast<uint32_t>(ctx->hilo_ready_cycle - cycles) : 0u);
  // The 33-byte overlap table fills bytes 8 to 40, the three register indices follow at 41 to 43,
  // and the pending overlap starts at 44. The load check and apply_resume use the same positions.
  std::memcpy(resume + 8, ctx->load_overlap, 33);
  resume[41] = ctx->overlap_index;
  resume[42] = ctx->last_load_reg;
  resume[43] = ctx->pending_load_reg;
  put32(resume + 44, ctx->pending_load_overlap);
  if (!write_chunk(w, kChunkResume, resume, sizeof resume, false)) return 0;
  uint8_t queue[4];
  put32(queue, psx_cpu_wq_ready > cycles ? static_cast<uint32_t>(psx_cpu_wq_ready - cycles) : 0u);
  if (!write_chunk(w, kChunkWriteQueue, queue, sizeof queue, false)) return 0;
  // Must test the same flag that the chunk count was computed from, or the header would announce a
  // wrong number.
  if (scaled) {
    PsxSchedScaleRecord r{};
    psx_sched_scale_save(&r);
    if (!write_chunk(w, kChunkSchedScale, &r, sizeof r, false)) return 0;
  }
  return 1;
}

int savestate_write_file(const PsxCpuContext* ctx, uint32_t bios_id, uint32_t entry, const char* path) {
  if (!path || !*path) return 0;
  AtomicFileWriter out;
  std::string error;
  if (!out.open(path, &error)) {
    std::fprintf(stderr, "tarnwheel: savestate cannot write %s: %s\n", path, error.c_str());
    return 0;
  }
  SavestateWriter w{out.file(), nullptr, 0, 0, 0};
  // Nothing is committed until every chunk has been written; a failed write discards the output.
  if (!savestate_write(&w, ctx, bios_id, entry)) {
    out.discard();
    return 0;
  }
  if (!out.commit(&error)) {
    std::fprintf(stderr, "tarnwheel: savestate cannot write %s: %s\n", path, error.c_str());
    return 0;
  }
  return 1;
}

// On success the caller owns the block and releases it with free. On failure the output pointer is
// null, including when only the length pointer is missing.
static int write_blob(const PsxCpuContext* ctx, uint32_t bios_id, uint32_t entry, void** out, uint64_t* out_len,
                      int raw, uint64_t initial) {
  if (!out || !out_len) {
    if (out) *out = nullptr;
    return 0;
  }
  *out = nullptr;
  *out_len = 0;
  SavestateWriter w{nullptr, static_cast<uint8_t*>(std::malloc(initial)), 0, initial, raw};
  if (!w.blob) return 0;
  if (!savestate_write(&w, ctx, bios_id, entry)) {
    std::free(w.blob);
    return 0;
  }
  *out = w.blob;
  *out_len = w.used;
  return 1;
}

int savestate_write_blob(const PsxCpuContext* ctx, uint32_t bios_id, uint32_t entry, void** out, uint64_t* out_len) {
  // Starts at 2 MiB and compresses, with the sink growing the block when that is not enough.
  return write_blob(ctx, bios_id, entry, out, out_len, 0, 2u << 20);
}

int savestate_write_raw_blob(const PsxCpuContext* ctx, uint32_t bios_id, uint32_t entry, void** out,
                             uint64_t* out_len) {
  // Skips compression in favour of speed and starts at 12 MiB, since uncompressed payloads would
  // otherwise force several reallocations.
  return write_blob(ctx, bios_id, entry, out, out_len, 1, 12u << 20);
}

// Collects as many reasons as fit, separated by commas. Missing data, an excessive size and a
// different profile end the check at once; other mismatches are gathered so that one message can
// show several. The reasons buffer may be null.
int savestate_check_header(const void* data, uint64_t size, uint32_t bios_id, uint32_t entry, char* reasons,
                           size_t reasons_len) {
  if (reasons && reasons_len) reasons[0] = '\0';
  if (!data || size < kSavestateHeaderSize) {
    append_reason(reasons, reasons_len, "missing_or_truncated");
    return 0;
  }
  if (size > kSavestateMaxFile) {
    append_reason(reasons, reasons_len, "too_large");
    return 0;
  }
  const uint8_t* h = static_cast<const uint8_t*>(data);
  bool ok = true;
  if (get32(h) != kSavestateMagic) {
    append_reason(reasons, reasons_len, "magic=%08X(want %08X)", get32(h), kSavestateMagic);
    ok = false;
  }
  const uint32_t want_profile = savestate_profile_word();
  const uint32_t profile = get32(h + 32);
  if (profile != want_profile) {
    const uint32_t mib = psx_mem_ram_is_8mb() ? 8 : 2;
    // When the RAM tag is the sole difference, the file has the other RAM size: a machine with 8
    // MiB reports main_ram=2MiB(want 8MiB).
    if ((profile ^ want_profile) == kProfileRamTag)
      append_reason(reasons, reasons_len, "main_ram=%uMiB(want %uMiB)", mib == 2 ? 8u : 2u, mib);
    else
      append_reason(reasons, reasons_len, "enhancement_memory_layout_or_execution_profile");
    return 0;
  }
  const uint32_t version = get32(h + 4);
  if (version < kSavestateVersionMin || version > kSavestateVersion) {
    append_reason(reasons, reasons_len, "version=%u(want %u..%u)", version, kSavestateVersionMin, kSavestateVersion);
    ok = false;
  }
  if (get32(h + 8) != bios_id) {
    append_reason(reasons, reasons_len, "bios=%08X(want %08X)", get32(h + 8), bios_id);
    ok = false;
  }
  if (get32(h + 12) != entry) {
    append_reason(reasons, reasons_len, "entry=%08X(want %08X)", get32(h + 12), entry);
    ok = false;
  }
  if (get32(h + 16) != kCodegenHash) {
    append_reason(reasons, reasons_len, "codegen_hash=%08X(want %08X)", get32(h + 16), kCodegenHash);
    ok = false;
  }
  if (get32(h + 20) != kAbiTag) {
    append_reason(reasons, reasons_len, "abi_tag=%d(want %d)", static_cast<int>(get32(h + 20)),
                  static_cast<int>(kAbiTag));
    ok = false;
  }
  if (get32(h + 24) != kCodegenVersion) {
    append_reason(reasons, reasons_len, "codegen_ver=%u(want %u)", get32(h + 24), kCodegenVersion);
    ok = false;
  }
  return ok ? 1 : 0;
}

int savestate_load(const void* data, uint64_t size, uint32_t bios_id, uint32_t entry, PsxCpuContext* ctx) {
  const double t_start = savestate_now_ms();
  char reasons[256];
  if (!savestate_check_header(data, size, bios_id, entry, reasons, sizeof reasons)) {
    std::fprintf(stderr, "boot_state: reject — %s\n", reasons[0] ? reasons : "unknown");
    return 0;
  }
  if (!ctx) return 0;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  Parsed parsed;
  // Up to this point the machine is unchanged, so a malformed state costs nothing but the parse.
  if (!parse(bytes, size, &parsed)) return 0;

  // Undo snapshot before the first chunk is applied.
  void* undo = nullptr;
  uint64_t undo_len = 0;
  // Without an undo snapshot the load is refused, because an owner may reject its payload after
  // earlier chunks have already replaced part of the machine.
  if (!savestate_write_raw_blob(ctx, bios_id, entry, &undo, &undo_len)) {
    std::fprintf(stderr, "tarnwheel: savestate load refused — no memory for the undo snapshot\n");
    return 0;
  }
  ApplyTimes t;
  if (!apply(parsed, ctx, &t)) {
    if (!load_parsed_silently(static_cast<const uint8_t*>(undo), undo_len, ctx))
      std::fprintf(stderr, "tarnwheel: savestate undo snapshot could not be applied\n");
    std::free(undo);
    return 0;
  }
  std::free(undo);
  psx_mem_invalidate_code_tracking();
  std::fprintf(stderr,
               "savestate: load_timing read=0.0 inflate=%.1f apply_ram=%.1f apply_vram=%.1f apply_spuram=%.1f "
               "apply_other=%.1f total=%.1f ms (file=%zu)\n",
               parsed.inflate_ms, t.ram, t.vram, t.spuram, t.other, savestate_now_ms() - t_start,
               static_cast<size_t>(size));
  return 1;
}

int savestate_load_file(const char* path, uint32_t bios_id, uint32_t entry, PsxCpuContext* ctx) {
  std::FILE* f = path ? std::fopen(path, "rb") : nullptr;
  if (!f) {
    std::fprintf(stderr, "boot_state: reject — missing %s\n", path ? path : "(null)");
    return 0;
  }
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  // A failed seek or tell leaves -1, which this range check rejects together with files that are
  // too short or too long.
  if (size < static_cast<long>(kSavestateHeaderSize) || size > static_cast<long>(kSavestateMaxFile)) {
    std::fprintf(stderr, "boot_state: reject — bad size %ld for %s\n", size, path);
    std::fclose(f);
    return 0;
  }
  std::rewind(f);
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[size]);
  const bool read = buf && std::fread(buf.get(), 1, size, f) == static_cast<size_t>(size);
  std::fclose(f);
  if (!read) return 0;
  return savestate_load(buf.get(), static_cast<uint64_t>(size), bios_id, entry, ctx);
}

// To be called once after a successful load. The saved interlock state goes in after the
// scheduler's own resync so that it has the last word, and the record is then marked used, so a
// second call does not apply it again.
void savestate_resync_after_load(PsxCpuContext* ctx) {
  psx_sched_resync_after_load(ctx);
  if (g_resume.valid && ctx) put_resume(ctx);
  g_resume.valid = false;
}

// Brings the mirror level with current VRAM by the cheapest usable route. If the mirror cannot be
// allocated it returns with the dirty rows untouched.
void savestate_vram_mirror_sync(void) {
  uint16_t* m = g_mirror.pixels();
  if (!m) return;
  // While another renderer (OpenGL) draws, the GPU's copy of VRAM is not
  // current and its dirty rows miss that renderer's draws: read through it.
  uint16_t* cpu = renderer_active_type() == RENDERER_SOFTWARE ? psx_gpu_vram() : nullptr;
  // Without row tracking there is no record of what changed, so everything is copied and there are
  // no dirty marks to clear.
  if (!psx_gpu_vram_dirty_enabled()) {
    if (cpu)
      std::memcpy(m, cpu, kVramBytes);
    else
      renderer_vram_transfer_out(0, 0, 1024, 512, m);
    g_mirror.valid = true;
    g_mirror.last_rows = 512;
    g_mirror.last_incremental = 0;
    return;
  }
  const int count = psx_gpu_vram_dirty_count();
  if (!cpu) {
    renderer_vram_transfer_out(0, 0, 1024, 512, m);
    g_mirror.last_rows = 512;
    g_mirror.last_incremental = 0;
    g_mirror.valid = true;
  } else {
    const bool was_valid = g_mirror.valid;
    // Copying single rows is correct only on top of a valid mirror. With all 512 rows dirty, one
    // large copy does the same work.
    if (count >= 512 || !was_valid) {
      std::memcpy(m, cpu, kVramBytes);
    } else {
      const uint64_t* bits = psx_gpu_vram_dirty_bitmap();
      // One bit stands for each row: row 70 is bit 6 of word 1. A row has 1024 pixels of 2 bytes,
      // hence the pixel offsets and the 2048-byte copies.
      for (uint32_t row = 0; row < kVramRows; ++row)
        if (bits[row / 64] >> (row % 64) & 1)
          std::memcpy(m + row * 1024, cpu + row * 1024, kVramRowBytes);
    }
    g_mirror.valid = true;
    g_mirror.last_rows = static_cast<uint32_t>(count);
    g_mirror.last_incremental = count < 512 && was_valid;
    // The optional check reads VRAM back through the renderer and compares it with the mirror. On
    // a difference it reports the failure and takes the full read instead, so the snapshot still
    // gets the renderer's view.
    if (psx_gpu_vram_dirty_verify_enabled()) {
      std::unique_ptr<uint16_t[]> check(new (std::nothrow) uint16_t[kVramBytes / 2]);
      if (check) {
        renderer_vram_transfer_out(0, 0, 1024, 512, check.get());
        if (std::memcmp(check.get(), m, kVramBytes) != 0) {
          std::fprintf(stderr, "tarnwheel: VRAM dirty VERIFY FAIL dirty_rows=%u incr=%d — forcing full mirror\n",
                       g_mirror.last_rows, g_mirror.last_incremental);
          std::fflush(stderr);
          std::memcpy(m, check.get(), kVramBytes);
          g_mirror.last_rows = 512;
          g_mirror.last_incremental = 0;
        }
      }
    }
  }
  // Cleared after the copy, so rows marked from now on are exactly those the next sync has to
  // fetch.
  psx_gpu_vram_dirty_clear();
}

// Null until a sync or a load has filled the mirror. The buffer stays the same afterwards, but
// later syncs and loads overwrite its contents in place.
const uint16_t* savestate_vram_mirror(void) { return g_mirror.valid ? g_mirror.pixels() : nullptr; }
uint32_t savestate_vram_mirror_last_rows(void) { return g_mirror.last_rows; }
int savestate_vram_mirror_last_incremental(void) { return g_mirror.last_incremental; }
// Keeps the buffer and drops only its standing, so the next sync copies all of VRAM.
void savestate_vram_mirror_reset(void) {
  g_mirror.valid = false;
  g_mirror.last_rows = 512;
  g_mirror.last_incremental = 0;
}

void savestate_arm_boot_state(const char* path, uint32_t bios_id, uint32_t entry) {
  savestate_attach_core();
  // A path longer than 511 characters is cut off, and a null path leaves nothing armed.
  std::snprintf(g_boot.path, sizeof g_boot.path, "%s", path ? path : "");
  g_boot.bios_id = bios_id;
  g_boot.entry = entry;
}

void savestate_write_boot_state(PsxCpuContext* ctx) {
  if (!g_boot.path[0] || !ctx) return;
  savestate_write_file(ctx, g_boot.bios_id, g_boot.entry, g_boot.path);
  // The path is cleared whether or not the write succeeded, so each arming leads to one attempt at
  // most.
  g_boot.path[0] = '\0';
}

}  // extern "C"
