/*
 * Remembers what a guest call did and repeats the result instead of running the call again.
 * datashard_enter looks for a stored shard with the same key, argument registers and input bytes;
 * a match is replayed, otherwise a recording starts. While it runs, the note functions mark the
 * bytes read and written, and datashard_exit turns the marks into a new shard, kept in memory and,
 * with a folder set, in a file. One Recorder and the datashard_recording flag hold the state, so
 * there is one recording at a time. I/O, DMA, a thread event or too many touched bytes poison it,
 * and it is then discarded.
 */
#include "overlay/overlay_data.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>

#include "overlay/overlay_links.h"
#include "platform/atomic_file.h"
#include "platform/regular_file.h"
#include "util/crc32.h"
#include "util/paths.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kMagic = 0x31534450u;  // "PDS1"
// Eight words, 4 arguments and 19 registers: 32 + 16 + 76 = 124 bytes. datashard_encode and
// datashard_decode both depend on this layout.
constexpr size_t kHeader = 124;
// The scratchpad is smaller than a page, so the division drops it and the + 1 brings it back.
constexpr uint32_t kPageCount = kDataShardWindow / 4096 + 1;  // 0x800 RAM pages and the scratchpad
// Once this many keys have been looked up, files of further keys are not loaded; their calls are
// still recorded.
constexpr uint32_t kMaxKeys = 256;
// Must stay a power of two, because the bucket is picked with a mask: key 0x80010008 shifted right
// by 2 is 0x20004002, and its low six bits give bucket 2.
constexpr uint32_t kBuckets = 64;

struct Recorder {
  int enabled = 0;
  bool poisoned = false;
  PsxCpuContext* ctx = nullptr;
  // Together with ctx, sp and ra identify the return that ends the recording.
  uint32_t key = 0, sp = 0, ra = 0;
  uint32_t args[4] = {};
  uint64_t start_cycle = 0;
  // Each is kDataShardWindow bytes long and indexed by window offset; they stay null until the
  // first recording needs them.
  std::unique_ptr<uint8_t[]> read_map, written_map, snapshot;
  std::vector<uint8_t> page_flag = std::vector<uint8_t>(kPageCount, 0);
  // The pages touched so far, without duplicates, so that clearing and collecting visit these
  // pages and not the whole window.
  std::vector<uint32_t> pages;
  // Counts marks, not distinct bytes: a byte first read and then written counts twice.
  uint32_t touched = 0;
  std::vector<uint32_t> loaded_keys;
  // The shards are held by pointer, so their addresses stay the same when a bucket grows;
  // datashard_find hands those addresses out.
  std::vector<std::unique_ptr<DataShard>> buckets[kBuckets];  // front = newest
  std::string dir;
  uint64_t enters = 0, replays = 0, armed = 0, stored = 0, poisoned_count = 0, verify_fail = 0, bytes_replayed = 0,
           cycles_credited = 0;
  uint32_t shards = 0;
  uint32_t poison_mmio = 0, poison_dma = 0, poison_thread = 0, poison_budget = 0, poison_stale = 0;
  uint32_t last_key = 0, last_poison_key = 0;
};

// Created on first use and never deleted, so it can still be used while static objects are
// destroyed at exit.
Recorder& rec() {
  static Recorder* r = new Recorder();
  return *r;
}

const OverlayGuestLinks& links() { return overlay_guest_links(); }

// A missing link or a null memory pointer reads as 0.
uint8_t window_byte(uint32_t off) {
  const OverlayGuestLinks& l = links();
  if (off < kDataShardScratch) {
    uint8_t* ram = l.ram ? l.ram() : nullptr;
    return ram ? ram[off] : 0;
  }
  uint8_t* sp = l.scratchpad ? l.scratchpad() : nullptr;
  return sp ? sp[off - kDataShardScratch] : 0;
}

enum Reason { kMmio, kDma, kThread, kBudget, kStale };

// Only the first reason of a recording is counted. The recording flag stays set, so no other
// recording starts until the matching exit or a reset.
void poison(Reason why) {
  Recorder& r = rec();
  if (!datashard_recording || r.poisoned) return;
  r.poisoned = true;
  ++r.poisoned_count;
  r.last_poison_key = r.key;
  switch (why) {
    case kMmio: ++r.poison_mmio; break;
    case kDma: ++r.poison_dma; break;
    case kThread: ++r.poison_thread; break;
    case kBudget: ++r.poison_budget; break;
    case kStale: ++r.poison_stale; break;
  }
}

// Window offset of a guest address: 1 in the window, 0 for the BIOS ROM
// (ignored), -1 for anything else (I/O).
int to_window(uint32_t address, uint32_t* off) {
  // Drops the segment bits: 0x80012345 and 0xA0012345 both become 0x00012345, so a byte has one
  // mark whichever segment reaches it.
  const uint32_t phys = address & 0x1FFFFFFFu;
  if (phys < 0x800000u) {
    // Folds the RAM mirrors: with a mask of 0x1FFFFF, 0x00212345 becomes offset 0x12345.
    const uint32_t mask = links().ram_mask ? links().ram_mask() : 0x7FFFFFu;
    *off = phys & mask;
    return 1;
  }
  if (phys >= 0x1F800000u && phys < 0x1F800400u) {
    *off = kDataShardScratch + (phys - 0x1F800000u);
    return 1;
  }
  if (phys >= 0x1FC00000u) return 0;
  return -1;
}

void flag_page(Recorder& r, uint32_t off) {
  const uint32_t page = off >> 12;
  if (!r.page_flag[page]) {
    r.page_flag[page] = 1;
    r.pages.push_back(page);
  }
}

// Marks n bytes; false when the capture was poisoned on the way.
bool note(uint32_t address, uint32_t n, bool write) {
  Recorder& r = rec();
  if (!datashard_recording || r.poisoned) return false;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t off = 0;
    // Resolved byte by byte, because an access may cross the edge of a region or of a mirror.
    const int where = to_window(address + i, &off);
    if (where < 0) {
      poison(kMmio);
      return false;
    }
    if (where == 0) continue;
    if (write) {
      // The value is not kept here; build_ranges reads the final one from memory at the exit.
      if (r.written_map[off]) continue;
      r.written_map[off] = 1;
    } else {
      // A byte the call has already written is its own result and no input. A byte read before
      // keeps its first value: after read, write, read the snapshot still holds what the call
      // found.
      if (r.written_map[off] || r.read_map[off]) continue;
      r.read_map[off] = 1;
      r.snapshot[off] = window_byte(off);
    }
    flag_page(r, off);
    if (++r.touched > kDataShardTouchBudget) {
      poison(kBudget);
      return false;
    }
  }
  return true;
}

// The snapshot is left alone, since it is used only where read_map is set. Clearing also lifts the
// poison.
void clear_marks(Recorder& r) {
  for (uint32_t page : r.pages) {
    const uint32_t base = page << 12;
    // The scratchpad page is cut at the end of the window; a full 4096 bytes would run past the
    // maps.
    const uint32_t len = base >= kDataShardScratch ? kDataShardWindow - base : 4096;
    std::memset(r.read_map.get() + base, 0, len);
    std::memset(r.written_map.get() + base, 0, len);
    r.page_flag[page] = 0;
  }
  r.pages.clear();
  r.touched = 0;
  r.poisoned = false;
}

// Runs of marked bytes over the listed pages, in address order; a run that
// reaches the end of a page goes on into the next page when it directly
// follows.
void build_ranges(Recorder& r, const uint8_t* map, bool inputs, std::vector<DataShardRange>* ranges,
                  std::vector<uint8_t>* bytes) {
  // Pages are listed in the order of first touch, so a sorted copy is needed for ascending ranges.
  std::vector<uint32_t> pages = r.pages;
  std::sort(pages.begin(), pages.end());
  ranges->clear();
  ranges->reserve(64);
  bytes->clear();
  bool open = false;
  uint32_t prev_page = 0;
  for (uint32_t page : pages) {
    // Marked bytes at 0x3FFF and 0x4000 join into one range; at 0x3FFF and 0x5000, with page 4
    // untouched, they become two.
    if (open && page != prev_page + 1) open = false;
    const uint32_t base = page << 12;
    const uint32_t len = base >= kDataShardScratch ? kDataShardWindow - base : 4096;
    for (uint32_t off = base; off < base + len; ++off) {
      if (!map[off]) {
        open = false;
        continue;
      }
      if (open) ++ranges->back().length;
      else ranges->push_back({off, 1}), open = true;
      // Inputs take the value seen at the first read, outputs the value in memory now, at the end
      // of the call.
      bytes->push_back(inputs ? r.snapshot[off] : window_byte(off));
    }
    prev_page = page;
  }
}

void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
// The top byte is widened before its shift, since shifting it by 24 as an int could reach the sign
// bit.
uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

void load_key_files(Recorder& r, uint32_t key) {
  if (r.dir.empty()) return;
  char prefix[16];
  std::snprintf(prefix, sizeof prefix, "%08X_", key);
  std::error_code ec;
  for (fs::directory_iterator it(r.dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The size test comes before size() - 4, which would wrap for a shorter name.
    if (name.rfind(prefix, 0) != 0 || name.size() < 4 || name.compare(name.size() - 4, 4, ".dss") != 0) continue;
    std::vector<uint8_t> data;
    std::string error;
    auto shard = std::make_unique<DataShard>();
    // The largest image the checks can accept.
    const uint64_t cap = kHeader + 2ull * (8ull * kDataShardWindow + kDataShardWindow);
    // A range covers at least one byte and takes 8 bytes itself, so each side needs at most 9
    // bytes per window byte. A refused file is reported and skipped, and the search goes on.
    if (!platform_read_regular_file(it->path(), cap, &data, &error) ||
        !datashard_decode(data.data(), data.size(), key, shard.get(), &error)) {
      std::fprintf(stderr, "tarnwheel: data shard %s refused: %s\n", it->path().string().c_str(), error.c_str());
      continue;
    }
    r.buckets[(key >> 2) & (kBuckets - 1)].insert(r.buckets[(key >> 2) & (kBuckets - 1)].begin(), std::move(shard));
    ++r.shards;
  }
}

// The bytes of the ranges lie end to end in input_bytes, and at is where the current range starts.
// A shard without inputs matches.
bool inputs_match(const DataShard& s) {
  size_t at = 0;
  for (const DataShardRange& range : s.inputs) {
    for (uint32_t i = 0; i < range.length; ++i)
      if (window_byte(range.offset + i) != s.input_bytes[at + i]) return false;
    at += range.length;
  }
  return true;
}

}  // namespace

// The CRC is not stored; datashard_decode computes it again from the input bytes.
std::vector<uint8_t> datashard_encode(const DataShard& s) {
  std::vector<uint8_t> v;
  v.reserve(kHeader + 8 * (s.inputs.size() + s.outputs.size()) + s.input_bytes.size() + s.output_bytes.size());
  put32(v, kMagic);
  put32(v, s.key);
  put32(v, static_cast<uint32_t>(s.cycles));
  put32(v, static_cast<uint32_t>(s.cycles >> 32));
  put32(v, static_cast<uint32_t>(s.inputs.size()));
  put32(v, static_cast<uint32_t>(s.outputs.size()));
  put32(v, static_cast<uint32_t>(s.input_bytes.size()));
  put32(v, static_cast<uint32_t>(s.output_bytes.size()));
  for (uint32_t a : s.args) put32(v, a);
  for (uint32_t x : s.regs) put32(v, x);
  for (const auto& r : s.inputs) put32(v, r.offset), put32(v, r.length);
  v.insert(v.end(), s.input_bytes.begin(), s.input_bytes.end());
  for (const auto& r : s.outputs) put32(v, r.offset), put32(v, r.length);
  v.insert(v.end(), s.output_bytes.begin(), s.output_bytes.end());
  return v;
}

// Writes *out only on success, so a refused image leaves the caller's shard as it was.
bool datashard_decode(const uint8_t* p, size_t size, uint32_t key, DataShard* out, std::string* error) {
  auto fail = [&](const char* why) {
    if (error) *error = why;
    return false;
  };
  if (size < kHeader) return fail("shorter than its header");
  if (get32(p) != kMagic) return fail("not a data shard (magic)");
  if (get32(p + 4) != key) return fail("key differs from its name");
  const uint32_t n_in = get32(p + 16), n_out = get32(p + 20);
  const uint32_t in_bytes = get32(p + 24), out_bytes = get32(p + 28);
  // No range is empty, so there cannot be more ranges than bytes. This also bounds the
  // reservations below.
  if (in_bytes > kDataShardWindow || out_bytes > kDataShardWindow || n_in > in_bytes || n_out > out_bytes)
    return fail("counts out of bounds");
  // Added in 64 bits, so large counts cannot wrap. One input range of 4 bytes and one output range
  // of 2 give 124 + 8 + 4 + 8 + 2 = 146. The exact match keeps the walk of q inside the image.
  const uint64_t expect = kHeader + 8ull * n_in + in_bytes + 8ull * n_out + out_bytes;
  if (size != expect) return fail("size differs from what its header implies");
  DataShard s;
  s.key = key;
  s.cycles = get32(p + 8) | static_cast<uint64_t>(get32(p + 12)) << 32;
  for (int i = 0; i < 4; ++i) s.args[i] = get32(p + 32 + 4 * i);
  for (int i = 0; i < 19; ++i) s.regs[i] = get32(p + 48 + 4 * i);
  const uint8_t* q = p + kHeader;
  auto ranges = [&](uint32_t n, uint32_t total, std::vector<DataShardRange>* out_ranges) {
    uint64_t sum = 0;
    out_ranges->reserve(n);
    for (uint32_t i = 0; i < n; ++i, q += 8) {
      const DataShardRange r{get32(q), get32(q + 4)};
      if (r.length == 0 || static_cast<uint64_t>(r.offset) + r.length > kDataShardWindow) return false;
      sum += r.length;
      out_ranges->push_back(r);
    }
    // The lengths must add up to the byte count, because matching and replaying index the bytes by
    // these lengths.
    return sum == total;
  };
  if (!ranges(n_in, in_bytes, &s.inputs)) return fail("input ranges outside the window or not matching the byte count");
  s.input_bytes.assign(q, q + in_bytes);
  q += in_bytes;
  if (!ranges(n_out, out_bytes, &s.outputs))
    return fail("output ranges outside the window or not matching the byte count");
  s.output_bytes.assign(q, q + out_bytes);
  s.input_crc = crc32_compute(s.input_bytes.data(), s.input_bytes.size());
  *out = std::move(s);
  return true;
}

std::string datashard_file_name(const DataShard& s) {
  char b[32];
  std::snprintf(b, sizeof b, "%08X_%08X.dss", s.key, s.input_crc);
  return b;
}

void datashard_replay(PsxCpuContext* ctx, const DataShard& s) {
  Recorder& r = rec();
  const OverlayGuestLinks& l = links();
  size_t at = 0;
  for (const DataShardRange& range : s.outputs) {
    uint32_t ram_lo = UINT32_MAX, ram_hi = 0;
    for (uint32_t i = 0; i < range.length; ++i) {
      const uint32_t off = range.offset + i;
      // Chosen for each byte, as a range may run from the last RAM page into the scratchpad.
      // Scratchpad offsets start at 0x800000, which gives 0x1F800000.
      const uint32_t address = off < kDataShardScratch ? 0x80000000u + off : 0x1F000000u + off;
      if (l.write8) l.write8(address, s.output_bytes[at + i]);
      if (off < kDataShardScratch) ram_lo = std::min(ram_lo, off), ram_hi = off + 1;
    }
    // The dirty-page tracking takes physical RAM offsets.
    if (ram_hi > ram_lo && l.mark_dirty) l.mark_dirty(ram_lo, ram_hi - ram_lo);
    at += range.length;
  }
  // Restores registers 1 to 15, 24, 25, hi and lo, in the order datashard_exit saved them. The
  // others, among them the stack pointer and the return address, keep the caller's values.
  for (int i = 0; i < 15; ++i) ctx->gpr[1 + i] = s.regs[i];
  ctx->gpr[24] = s.regs[15];
  ctx->gpr[25] = s.regs[16];
  ctx->hi = s.regs[17];
  ctx->lo = s.regs[18];
  r.bytes_replayed += s.output_bytes.size();
  // Time is credited in steps of at most 2048 cycles with an interrupt poll after each, so an
  // interrupt is not held back for the whole call: 5000 cycles go as 2048, 2048 and 904.
  for (uint64_t left = s.cycles; left > 0;) {
    const uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(left, 2048));
    if (l.commit_cycles) l.commit_cycles(ctx, step);
    if (l.irq_poll) l.irq_poll(ctx, ctx->gpr[31]);
    left -= step;
  }
  r.cycles_credited += s.cycles;
}

// Drops the shards, the folder and the enabled flag too, so both have to be set again. Pointers
// from datashard_find are invalid afterwards.
void datashard_reset(void) {
  Recorder& r = rec();
  if (r.read_map) clear_marks(r);
  datashard_recording = 0;
  r = Recorder();
}

// Looks at shards in memory, newest first, and loads no files. The store keeps ownership.
std::vector<const DataShard*> datashard_find(uint32_t key) {
  std::vector<const DataShard*> out;
  for (const auto& s : rec().buckets[(key >> 2) & (kBuckets - 1)])
    if (s->key == key) out.push_back(s.get());
  return out;
}

std::string datashard_dir(void) { return rec().dir; }

extern "C" {

void datashard_init_dir(const char* cache_root, const char* game_id) {
  Recorder& r = rec();
  // The id names a folder: one that cannot (a path of its own) gets none.
  if (!path_game_id_ok(game_id ? game_id : "")) {
    // With an empty folder name no files are read or written, but recording and replaying in
    // memory go on.
    r.dir.clear();
    return;
  }
  const fs::path dir = fs::path(cache_root ? cache_root : "") / (game_id ? game_id : "") / "datashards";
  std::error_code ec;
  fs::create_directories(dir, ec);
  r.dir = ec ? std::string() : dir.string();
}

// Takes effect at the next datashard_enter; a recording under way still runs to its exit.
void datashard_set_enabled(int enabled) { rec().enabled = enabled; }

void datashard_note_read(uint32_t address, uint32_t n) { note(address, n, false); }
void datashard_note_write(uint32_t address, uint32_t n) { note(address, n, true); }
void datashard_poison_dma(void) { poison(kDma); }
void datashard_poison_thread(void) { poison(kThread); }
void datashard_poison_mmio(void) { poison(kMmio); }

// 1 means the call was replayed and pc is already at the return address, so its body must not run;
// 0 means it has to run as usual.
int datashard_enter(PsxCpuContext* ctx, uint32_t key) {
  Recorder& r = rec();
  if (!r.enabled || !ctx) return 0;
  ++r.enters;
  r.last_key = key;
  if (datashard_recording) {
    // Its reads and writes count towards the outer recording. The same key again, or another
    // context, poisons that recording instead.
    if (ctx == r.ctx && key != r.key) return 0;  // a call inside the recorded one
    poison(kStale);
    return 0;
  }
  // The folder is searched once per key, even if nothing was found.
  if (std::find(r.loaded_keys.begin(), r.loaded_keys.end(), key) == r.loaded_keys.end() &&
      r.loaded_keys.size() < kMaxKeys) {
    r.loaded_keys.push_back(key);
    load_key_files(r, key);
  }
  for (auto& s : r.buckets[(key >> 2) & (kBuckets - 1)]) {
    if (s->key != key || !std::equal(s->args, s->args + 4, ctx->gpr + 4)) continue;
    // Other inputs are no error: an older shard of the same key may still fit.
    if (!inputs_match(*s)) {
      ++r.verify_fail;
      continue;
    }
    ++s->replays;
    ++r.replays;
    datashard_replay(ctx, *s);
    ctx->pc = ctx->gpr[31];
    return 1;
  }
  if (!r.read_map) {
    r.read_map.reset(new (std::nothrow) uint8_t[kDataShardWindow]());
    r.written_map.reset(new (std::nothrow) uint8_t[kDataShardWindow]());
    r.snapshot.reset(new (std::nothrow) uint8_t[kDataShardWindow]);
    // Without memory for the maps the call simply runs unrecorded, and the next miss tries again.
    if (!r.read_map || !r.written_map || !r.snapshot) {
      r.read_map.reset();
      r.written_map.reset();
      r.snapshot.reset();
      return 0;
    }
  }
  clear_marks(r);
  r.ctx = ctx;
  r.key = key;
  r.sp = ctx->gpr[29];
  r.ra = ctx->gpr[31];
  std::copy(ctx->gpr + 4, ctx->gpr + 8, r.args);
  r.start_cycle = links().sched_now ? links().sched_now() : 0;
  datashard_recording = 1;
  ++r.armed;
  return 0;
}

// Returns from inner calls pass through here too; a different stack pointer or return address
// tells them from the recorded one.
void datashard_exit(PsxCpuContext* ctx) {
  Recorder& r = rec();
  if (!datashard_recording || ctx != r.ctx || ctx->gpr[29] != r.sp || ctx->gpr[31] != r.ra) return;
  datashard_recording = 0;
  if (!r.poisoned) {
    auto s = std::make_unique<DataShard>();
    s->key = r.key;
    std::copy(r.args, r.args + 4, s->args);
    build_ranges(r, r.read_map.get(), true, &s->inputs, &s->input_bytes);
    build_ranges(r, r.written_map.get(), false, &s->outputs, &s->output_bytes);
    s->input_crc = crc32_compute(s->input_bytes.data(), s->input_bytes.size());
    for (int i = 0; i < 15; ++i) s->regs[i] = ctx->gpr[1 + i];
    s->regs[15] = ctx->gpr[24];
    s->regs[16] = ctx->gpr[25];
    s->regs[17] = ctx->hi;
    s->regs[18] = ctx->lo;
    const uint64_t now = links().sched_now ? links().sched_now() : 0;
    s->cycles = now - r.start_cycle;
    ++r.stored;
    ++r.shards;
    // The result of the write is not checked: the shard serves from memory even if its file could
    // not be written.
    if (!r.dir.empty()) {
      const std::vector<uint8_t> image = datashard_encode(*s);
      atomic_write_file(fs::path(r.dir) / datashard_file_name(*s), image.data(), image.size());
    }
    auto& bucket = r.buckets[(s->key >> 2) & (kBuckets - 1)];
    bucket.insert(bucket.begin(), std::move(s));
  }
  // Also reached by a poisoned recording, which leaves nothing but its counters.
  clear_marks(r);
}

// Writes the members without enclosing braces, for the caller to place in an object. The result is
// the length without the terminator; a text cut short in a 16-byte buffer gives 15.
size_t datashard_stats_json(char* out, size_t size) {
  if (!out || size == 0) return 0;
  const Recorder& r = rec();
  const int n = std::snprintf(
      out, size,
      "\"enabled\":%d,\"enters\":%llu,\"replays\":%llu,\"captures_armed\":%llu,\"captures_ok\":%llu,"
      "\"captures_poisoned\":%llu,\"verify_fail\":%llu,\"shards\":%u,\"bytes_replayed\":%llu,\"cyc_credited\":%llu,"
      "\"recording\":%d,\"last_key\":\"0x%08X\",\"last_poison_key\":\"0x%08X\",\"poison_mmio\":%u,\"poison_dma\":%u,"
      "\"poison_thread\":%u,\"poison_budget\":%u,\"poison_stale\":%u",
      r.enabled, static_cast<unsigned long long>(r.enters), static_cast<unsigned long long>(r.replays),
      static_cast<unsigned long long>(r.armed), static_cast<unsigned long long>(r.stored),
      static_cast<unsigned long long>(r.poisoned_count), static_cast<unsigned long long>(r.verify_fail), r.shards,
      static_cast<unsigned long long>(r.bytes_replayed), static_cast<unsigned long long>(r.cycles_credited),
      datashard_recording ? 1 : 0, r.last_key, r.last_poison_key, r.poison_mmio, r.poison_dma, r.poison_thread,
      r.poison_budget, r.poison_stale);
  if (n < 0) return 0;
  return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

}  // extern "C"
