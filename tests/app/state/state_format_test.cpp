// The save-state container on a powered-on console that ran the demo for a
// while: the header and chunk order a writer produces, the compression rule,
// states that load, and crafted states that are refused with the machine
// left exactly as it was (a raw snapshot before and after is byte-equal).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <csignal>
#include <filesystem>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gl/gl_renderer.h"
#include "gpu/renderer.h"
#include "platform/sdl/sdl_gl.h"
#include "platform/sdl/sdl_host.h"
#include "app/machine.h"
#include "bus/bus.h"
#include "core/cpu_run.h"
#include "core/irq.h"
#include "core/sched.h"
#include "gpu/gpu.h"
#include "gpu/vram_dirty.h"
#include "state/savestate.h"
#include "../../support/temp_dir.h"

namespace {

// Exercises the save-state reader and writer on one console that the whole suite shares. A test
// takes the machine's bytes, splits them into header words and chunks, edits those, joins them
// again and loads the result. What the reader made of it is judged by the return value and by a
// fresh raw snapshot, which stands for the complete saved machine. Because the console is shared,
// tests that alter it undo their edits or load their opening snapshot before they end. After a
// successful load, the resync call comes before any new snapshot is compared.
constexpr uint32_t kEntry = 0x80010000u;
using Bytes = std::vector<uint8_t>;

// On disk a chunk is id, flags and a 64-bit length, 16 bytes in all, then the payload. The length
// is not kept here because join() derives it from the payload, so a test that resizes a payload
// still gets a consistent chunk. The payload stays as stored: with flags 1 it is a 4-byte inflated
// length followed by a zlib stream.
struct Chunk {
  uint32_t id, flags;
  Bytes payload;
};
// The header is nine 32-bit words, 36 bytes. Word 7 is the chunk count, which split() uses as its
// loop bound.
struct File {
  uint32_t head[9];
  std::vector<Chunk> chunks;
};

// Copies instead of casting, since chunk data can start at an odd offset.
uint32_t rd32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Count and lengths are not checked against the buffer, so pass only a complete state from the
// writer. Bytes after the last counted chunk are dropped.
File split(const Bytes& b) {
  File f{};
  std::memcpy(f.head, b.data(), 36);
  // The first chunk header is at 36 and its payload at 52; a payload of 1024 bytes would put the
  // next header at 1076.
  size_t at = 36;
  for (uint32_t i = 0; i < f.head[7]; ++i) {
    Chunk c{rd32(&b[at]), rd32(&b[at + 4]), {}};
    uint64_t len;
    std::memcpy(&len, &b[at + 8], 8);
    c.payload.assign(b.begin() + at + 16, b.begin() + at + 16 + len);
    at += 16 + len;
    f.chunks.push_back(c);
  }
  return f;
}

// Inverse of split(). With keep_count the header's own count is written even if it disagrees with
// the chunks, which is how the bad-count cases are made.
Bytes join(const File& f, bool keep_count = false) {
  Bytes b(36);
  uint32_t head[9];
  std::memcpy(head, f.head, sizeof head);
  // Recounting means that a case which adds or removes a chunk is judged on that chunk and not on
  // a stale count.
  if (!keep_count) head[7] = static_cast<uint32_t>(f.chunks.size());
  std::memcpy(b.data(), head, 36);
  for (const Chunk& c : f.chunks) {
    uint8_t h[16];
    const uint64_t len = c.payload.size();
    std::memcpy(h, &c.id, 4);
    std::memcpy(h + 4, &c.flags, 4);
    std::memcpy(h + 8, &len, 8);
    b.insert(b.end(), h, h + 16);
    b.insert(b.end(), c.payload.begin(), c.payload.end());
  }
  return b;
}

// Returns the first chunk with this id, or null. The pointer goes into f.chunks, so it must not be
// used after chunks are added or erased.
Chunk* find(File& f, uint32_t id) {
  for (Chunk& c : f.chunks)
    if (c.id == id) return &c;
  return nullptr;
}

// Builds a compressed payload whose announced length is independent of the real one, so the two
// can be made to disagree.
Bytes zchunk(const Bytes& data, uint32_t announced) {
  uLongf n = compressBound(data.size());
  Bytes out(4 + n);
  compress2(out.data() + 4, &n, data.data(), data.size(), 1);
  // compress2 has replaced n, until now the worst-case bound, with the size it really wrote.
  out.resize(4 + n);
  std::memcpy(out.data(), &announced, 4);
  return out;
}

class StateFormat : public ::testing::Test {
 protected:
  // Runs once, before the first test. The directory and the machine are function statics, so they
  // outlive this call and serve every test in the suite.
  static void SetUpTestSuite() {
    static tw_test::TempDir dir;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    static Machine machine;
    machine_ = &machine;
    // Without this stop request run() would have no end set here; 40 frames give the snapshots a
    // machine that is well past power-on.
    machine.set_frame_hook([] {
      if (machine_frame_count() >= 40) psx_cpu_request_stop();
    });
    char error[512] = "";
    ASSERT_TRUE(machine.power_on(TW_BOOTROM, TW_DEMO_CUE, error, sizeof error)) << error;
    machine.run();
    ASSERT_GE(machine_frame_count(), 40u);
  }
  static PsxCpuContext* ctx() { return &machine_->context(); }
  static uint32_t bios() { return psx_mem_bios_wordsum(); }
  // Uncompressed snapshot, used as the measure of equality between two machine states. The writer
  // hands over a malloc'ed buffer, so it is copied and then released with free.
  static Bytes raw() {
    void* p = nullptr;
    uint64_t n = 0;
    EXPECT_TRUE(savestate_write_raw_blob(ctx(), bios(), kEntry, &p, &n));
    Bytes b(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + n);
    std::free(p);
    return b;
  }
  // The same snapshot through the compressing writer, for cases that need zlib payloads.
  static Bytes packed() {
    void* p = nullptr;
    uint64_t n = 0;
    EXPECT_TRUE(savestate_write_blob(ctx(), bios(), kEntry, &p, &n));
    Bytes b(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + n);
    std::free(p);
    return b;
  }
  // Passes the same BIOS sum and entry that the snapshots were written with, so a refusal comes
  // from the bytes under test.
  static int load(const Bytes& b) { return savestate_load(b.data(), b.size(), bios(), kEntry, ctx()); }
  static Machine* machine_;
};
Machine* StateFormat::machine_ = nullptr;

TEST_F(StateFormat, HeaderAndChunkOrderOfAWriter) {
  const Bytes b = packed();
  const File f = split(b);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), 4), "BXSP");
  // The first word is the magic read as a little-endian number: bytes 42 58 53 50 are "BXSP". The
  // last word depends on the RAM size, so the expectation follows the machine's setting.
  const uint32_t want[9] = {0x50535842u, 9, bios(), kEntry, 0x0BEA7895u, 0x0002001Eu, 18, 20,
                            0xA4579985u ^ (psx_mem_ram_is_8mb() ? 0x384D4252u : 0u)};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(f.head[i], want[i]) << "header word " << i;
  std::vector<uint32_t> ids;
  for (const Chunk& c : f.chunks) ids.push_back(c.id);
  // The order is the writer's, not numeric: 14 comes after 16, and 21 before 20. The 20 ids match
  // the count in header word 7.
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 14, 18, 21, 20, 22}));
  // Compression rule: payloads from 256 bytes on go through zlib, smaller
  // ones and the locally built records are stored; a raw writer never compresses.
  for (const Chunk& c : f.chunks) {
    // These ids must be stored whatever their size; for the others the 256-byte limit decides.
    const bool small = c.id == 4 || c.id == 5 || c.id == 6 || c.id == 18 || c.id == 20 || c.id == 22;
    if (small) EXPECT_EQ(c.flags, 0u) << "chunk " << c.id;
    // A compressed payload begins with its inflated length, so this checks the size before
    // compression, not the stored size.
    if (c.flags == 1) EXPECT_GE(rd32(c.payload.data()), 256u) << "chunk " << c.id;
    if (c.flags == 0 && !small) EXPECT_LT(c.payload.size(), 256u) << "chunk " << c.id;
  }
  // Main RAM is far above the limit, so it must be compressed. The const_cast is only there
  // because find() takes a non-const File; nothing is written.
  EXPECT_EQ(find(const_cast<File&>(f), 2)->flags, 1u);
  for (const Chunk& c : split(raw()).chunks) EXPECT_EQ(c.flags, 0u) << "raw chunk " << c.id;
}

// Loading a state and taking it again gives the same bytes: every part of
// the machine the state carries comes back.
TEST_F(StateFormat, LoadThenSaveGivesTheSameState) {
  const Bytes a = raw();
  ASSERT_EQ(a, raw());  // taking a snapshot leaves the machine as it is
  const Bytes packed_state = packed();
  // Loads the compressed form but compares raw forms, so the zlib path is covered as well.
  ASSERT_EQ(load(packed_state), 1);
  savestate_resync_after_load(ctx());
  EXPECT_EQ(raw(), a);
}

// Only LZCS, data register 30, is set here, so the LZCR in the state has to be worked out from it.
// The result counts leading bits equal to the sign bit: 0xF0000000 starts with four ones and gives
// 4, while 1 starts with 31 zeros and gives 31.
TEST_F(StateFormat, StoredLzcrFollowsLzcs) {
  const uint32_t saved = ctx()->gte_data[30];
  const struct {
    uint32_t lzcs, lzcr;
  } cases[] = {{0, 32}, {0xFFFFFFFFu, 32}, {1, 31}, {0x40000000u, 1}, {0x80000000u, 1}, {0xF0000000u, 4}};
  for (const auto& c : cases) {
    ctx()->gte_data[30] = c.lzcs;
    File f = split(raw());
    // The GTE data registers start at word 67 of the CPU chunk, so register 31 is word 98, byte
    // offset 392.
    EXPECT_EQ(rd32(&find(f, 1)->payload[(67 + 31) * 4]), c.lzcr) << std::hex << c.lzcs;
  }
  ctx()->gte_data[30] = saved;
}

TEST_F(StateFormat, HeaderReasons) {
  const Bytes good = raw();
  char why[256];
  // 35 is one byte less than the header.
  EXPECT_EQ(savestate_check_header(good.data(), 35, bios(), kEntry, why, sizeof why), 0);
  EXPECT_STREQ(why, "missing_or_truncated");
  // One byte over 64 MiB. The buffer is really much smaller, so the size has to be refused before
  // anything is read at that length.
  EXPECT_EQ(savestate_check_header(good.data(), 0x4000001, bios(), kEntry, why, sizeof why), 0);
  EXPECT_STREQ(why, "too_large");

  File f = split(good);
  f.head[1] = 10;
  f.head[2] = bios() + 1;
  Bytes b = join(f);
  EXPECT_EQ(savestate_check_header(b.data(), b.size(), bios(), kEntry, why, sizeof why), 0);
  char want[128];
  // Two wrong fields give two reasons, joined by a comma in header order.
  std::snprintf(want, sizeof want, "version=10(want 7..9),bios=%08X(want %08X)", bios() + 1, bios());
  EXPECT_STREQ(why, want);

  // A state of the other RAM size: one reason, the later fields unread.
  f.head[8] ^= 0x384D4252u;
  b = join(f);
  // Version and BIOS are still wrong in this header, yet only the RAM size may be reported.
  EXPECT_EQ(savestate_check_header(b.data(), b.size(), bios(), kEntry, why, sizeof why), 0);
  EXPECT_STREQ(why, psx_mem_ram_is_8mb() ? "main_ram=2MiB(want 8MiB)" : "main_ram=8MiB(want 2MiB)");
  // The first constant cancels the RAM-size change and the 1 flips the lowest bit, so the word
  // matches neither RAM size.
  f.head[8] ^= 0x384D4252u ^ 1u;
  b = join(f);
  EXPECT_EQ(savestate_check_header(b.data(), b.size(), bios(), kEntry, why, sizeof why), 0);
  EXPECT_STREQ(why, "enhancement_memory_layout_or_execution_profile");
}

// Each case spoils one thing in an otherwise loadable state. Many of the spoiled chunks come after
// RAM in the file, so a reader that applied chunks while still checking them would fail the
// comparison with the opening snapshot.
TEST_F(StateFormat, CraftedStatesAreRefusedWithTheMachineUnchanged) {
  const Bytes good = raw();
  const Bytes good_packed = packed();
  using Edit = void (*)(File&);
  const struct {
    const char* name;
    // Set for edits that only make sense on a compressed payload.
    bool from_packed;
    Edit edit;
  } cases[] = {
      {"magic", false, [](File& f) { f.head[0] = 0x50535843u; }},
      {"version 6", false, [](File& f) { f.head[1] = 6; }},
      {"version 10", false, [](File& f) { f.head[1] = 10; }},
      {"bios identity", false, [](File& f) { f.head[2] ^= 1; }},
      {"game entry", false, [](File& f) { f.head[3] ^= 4; }},
      {"codegen hash", false, [](File& f) { f.head[4] ^= 1; }},
      {"abi tag", false, [](File& f) { f.head[5] = 0x0002001Fu; }},
      {"codegen version", false, [](File& f) { f.head[6] = 17; }},
      {"profile word", false, [](File& f) { f.head[8] ^= 0x10; }},
      {"ram short by one byte", false, [](File& f) { find(f, 2)->payload.pop_back(); }},
      {"cpu 520 bytes", false, [](File& f) { find(f, 1)->payload.resize(520); }},
      {"vram one row short", false, [](File& f) { find(f, 8)->payload.resize(0x100000 - 2048); }},
      {"interrupts 10 bytes", false, [](File& f) { find(f, 4)->payload.resize(10); }},
      {"dirty bitmap not whole words", false, [](File& f) { find(f, 14)->payload.push_back(0); }},
      {"serial port blob of no known size", false, [](File& f) { find(f, 13)->payload.resize(100); }},
      {"game-entered value 2", false, [](File& f) { find(f, 18)->payload[0] = 2; }},
      {"two game-entered chunks", false, [](File& f) { f.chunks.push_back(*find(f, 18)); }},
      {"required gpu chunk missing",
       false,
       [](File& f) { std::erase_if(f.chunks, [](const Chunk& c) { return c.id == 7; }); }},
      {"version 9 without game-entered",
       false,
       [](File& f) { std::erase_if(f.chunks, [](const Chunk& c) { return c.id == 18; }); }},
      {"chunk count 0", false, [](File& f) { f.head[7] = 0; }},
      {"chunk count beyond the file", false, [](File& f) { f.head[7] = 21; }},
      {"chunk count 257", false, [](File& f) { f.head[7] = 257; }},
      {"flags 2", false, [](File& f) { find(f, 3)->flags = 2; }},
      {"zlib stream damaged",
       true,
       [](File& f) {
         // Flips bits in 64 bytes from the middle, leaving the announced length and the stream's
         // start intact.
         Bytes& p = find(f, 2)->payload;
         for (size_t i = p.size() / 2; i < p.size() / 2 + 64; ++i) p[i] ^= 0x5A;
       }},
      {"zlib trailer damaged", true, [](File& f) { find(f, 2)->payload.back() ^= 1; }},
      {"zlib inflates short",
       true,
       [](File& f) {
         // The stream itself is valid but yields 1000 bytes where 1024 are announced, so only the
         // comparison of lengths can refuse it.
         Chunk* c = find(f, 3);
         c->payload = zchunk(Bytes(1000, 7), 1024);
       }},
      {"zlib length field only", true, [](File& f) { find(f, 3)->payload.resize(3); }},
      {"zlib announces a huge ram",
       true,
       [](File& f) {
         // Announces 64 MiB, more than either RAM size, over an unchanged stream.
         Chunk* c = find(f, 2);
         const uint32_t huge = 0x4000000u;
         std::memcpy(c->payload.data(), &huge, 4);
       }},
      {"resume overlap index past the registers", false, [](File& f) { find(f, 20)->payload[41] = 32; }},
      {"resume last load register past none", false, [](File& f) { find(f, 20)->payload[42] = 33; }},
      {"resume pending load register past none", false, [](File& f) { find(f, 20)->payload[43] = 0xFF; }},
      {"write queue 3 bytes", false, [](File& f) { find(f, 22)->payload.resize(3); }},
      {"write queue longer than it can be", false, [](File& f) { find(f, 22)->payload[2] = 1; }},
      {"dma payload its owner refuses",
       false,
       [](File& f) {
         // The payload keeps its size, so it can only be refused for its values.
         Bytes& p = find(f, 12)->payload;
         std::memset(p.data(), 0xFF, p.size());
       }},
  };
  for (const auto& c : cases) {
    // Split afresh for each case, so no edit carries over into the next.
    File f = split(c.from_packed ? good_packed : good);
    c.edit(f);
    // The choice hangs on the case name: a new case that edits the count must also begin with
    // "chunk count", or join() will put the right count back.
    const bool keep_count = std::strncmp(c.name, "chunk count", 11) == 0;
    const Bytes crafted = join(f, keep_count);
    EXPECT_EQ(load(crafted), 0) << c.name;
    // A plain truth check, so a mismatch does not print megabytes of bytes.
    EXPECT_TRUE(raw() == good) << c.name << ": the machine changed";
  }
}

TEST_F(StateFormat, OlderAndExtendedFormsLoad) {
  const Bytes good = raw();
  const uint32_t accum = psx_irq_vblank_accum_get();
  using Edit = void (*)(File&);
  const struct {
    const char* name;
    Edit edit;
  } cases[] = {
      {"version 8 without game-entered",
       [](File& f) {
         // The version has to drop too, since a version 9 state without chunk 18 is refused.
         f.head[1] = 8;
         std::erase_if(f.chunks, [](const Chunk& c) { return c.id == 18; });
       }},
      {"unknown chunk id 30 and 0", [](File& f) { f.chunks.push_back({30, 0, Bytes(40, 1)}), f.chunks.push_back({0, 1, Bytes(2, 0)}); }},
      {"without the resume context",
       [](File& f) { std::erase_if(f.chunks, [](const Chunk& c) { return c.id == 20; }); }},
  };
  for (const auto& c : cases) {
    File f = split(good);
    c.edit(f);
    EXPECT_EQ(load(join(f)), 1) << c.name;
    savestate_resync_after_load(ctx());
  }
  // Bytes after the last chunk are ignored.
  Bytes tail = good;
  tail.insert(tail.end(), 100, 0xEE);
  EXPECT_EQ(load(tail), 1);
  savestate_resync_after_load(ctx());
  // The older 8-byte interrupt chunk sets the VBlank accumulator to 0.
  File f = split(good);
  // Cuts off everything after the first 8 bytes, the accumulator included.
  find(f, 4)->payload.resize(8);
  // Moved to another value first, so the 0 read afterwards comes from the load and not from what
  // was there.
  psx_irq_vblank_accum_set(accum + 5);
  EXPECT_EQ(load(join(f)), 1);
  EXPECT_EQ(psx_irq_vblank_accum_get(), 0u);
  // A repeated chunk applies in file order: the second scratchpad wins.
  File twice = split(good);
  // A copy, because push_back may move the chunks that find() points into.
  Chunk second = *find(twice, 3);
  std::memset(second.payload.data(), 0xA5, second.payload.size());
  twice.chunks.push_back(second);
  EXPECT_EQ(load(join(twice)), 1);
  EXPECT_EQ(psx_mem_scratchpad()[17], 0xA5);
  // Back to the state as it was.
  ASSERT_EQ(load(good), 1);
  // The loads above left the scratchpad and the accumulator altered; this returns the shared
  // console to the opening snapshot.
  savestate_resync_after_load(ctx());
  EXPECT_EQ(raw(), good);
}

// The CPU's write queue comes back from a state: the cycles its last store
// still takes to retire. A state written before the queue was kept (no
// chunk 22) loads with the queue empty.
TEST_F(StateFormat, WriteQueueComesBackFromAState) {
  const Bytes before = raw();
  // Called before the cycle count is read, because the value set next is relative to that count
  // and is expected back as exactly 9.
  savestate_flush_cycles();
  // The variable holds an absolute cycle, while the chunk holds the distance from the current one,
  // hence the 9 read from it below.
  psx_cpu_wq_ready = psx_cycle_count + 9;
  const Bytes with_queue = raw();
  File f = split(with_queue);
  ASSERT_NE(find(f, 22), nullptr);
  EXPECT_EQ(rd32(find(f, 22)->payload.data()), 9u);
  std::erase_if(f.chunks, [](const Chunk& c) { return c.id == 22; });
  const Bytes old_form = join(f);

  // Cleared so that the value after the load can only have come from the state.
  psx_cpu_wq_ready = 0;
  ASSERT_EQ(load(with_queue), 1);
  savestate_resync_after_load(ctx());
  EXPECT_EQ(psx_cpu_wq_ready, psx_cycle_count + 9) << "the queue as it was saved";
  EXPECT_EQ(raw(), with_queue);

  // The queue is 9 cycles ahead at this point, so a load that merely skipped the absent chunk
  // would leave it filled and fail.
  ASSERT_EQ(load(old_form), 1);
  savestate_resync_after_load(ctx());
  EXPECT_LE(psx_cpu_wq_ready, psx_cycle_count) << "an older state: the queue is empty";

  ASSERT_EQ(load(before), 1);
  savestate_resync_after_load(ctx());
  EXPECT_EQ(raw(), before);
}

// Registers that only read back what the guest stored: I_MASK's upper half
// and the serial port's mode byte come back from a state, read through the
// bus; states written before either was kept load with 0 there.
TEST_F(StateFormat, ReadBackRegistersComeBackFromAState) {
  const Bytes good = raw();
  // Keeps the low 11 bits as they are, so the writes below change only the upper half and not
  // which interrupts are enabled.
  const uint32_t mask = psx_bus_read32(0x1F801074u) & 0x7FFu;
  psx_bus_write32(0x1F801074u, 0x12340000u | mask);
  // Only the low byte is kept: 0x5678 reads back as 0x78.
  psx_bus_write16(0x1F801058u, 0x5678u);
  ASSERT_EQ(psx_bus_read32(0x1F801074u), 0x12340000u | mask);
  ASSERT_EQ(psx_bus_read16(0x1F801058u), 0x78u);
  const Bytes saved = packed();
  const Bytes saved_raw = raw();

  // Both registers get other values before the load, so one that was not restored would show.
  psx_bus_write32(0x1F801074u, 0xABCD0000u | mask);
  psx_bus_write16(0x1F801058u, 0x11u);
  ASSERT_EQ(load(saved), 1);
  savestate_resync_after_load(ctx());
  EXPECT_EQ(psx_bus_read32(0x1F801074u), 0x12340000u | mask);
  EXPECT_EQ(psx_bus_read16(0x1F801074u), mask);
  // The halfword at offset 2 is the upper half of the same register, 0x1234 of 0x1234xxxx.
  EXPECT_EQ(psx_bus_read16(0x1F801076u), 0x1234u);
  EXPECT_EQ(psx_bus_read16(0x1F801058u), 0x78u);
  EXPECT_EQ(raw(), saved_raw);

  // The same state as an older build wrote it: the interrupt chunk's mask
  // word without the upper half, the serial port's blob 565 bytes long.
  File older = split(saved_raw);
  Chunk* irq = find(older, 4);
  Chunk* sio = find(older, 13);
  ASSERT_TRUE(irq && sio);
  // The mask is the second word of the chunk, bytes 4 to 7 in little-endian order, so bytes 6 and
  // 7 are its upper half.
  irq->payload[6] = irq->payload[7] = 0;
  ASSERT_EQ(sio->payload.size(), 566u);
  // Dropping the last byte gives the older length; the mode byte must then load as 0, not keep the
  // 0x78 now in the register.
  sio->payload.resize(565);
  ASSERT_EQ(load(join(older)), 1);
  savestate_resync_after_load(ctx());
  EXPECT_EQ(psx_bus_read32(0x1F801074u), mask);
  EXPECT_EQ(psx_bus_read16(0x1F801058u), 0u);

  ASSERT_EQ(load(good), 1);
  savestate_resync_after_load(ctx());
  EXPECT_EQ(raw(), good);
}

// Covers a file one byte short of a header, one that is one byte too long, and one that does not
// exist. All three must return 0 and leave the machine alone.
TEST_F(StateFormat, FilesOfBadSizeAreRefusedBeforeReading) {
  tw_test::TempDir dir;
  const Bytes good = raw();
  const std::string small = dir.path().string() + "/small.pst", big = dir.path().string() + "/big.pst";
  std::FILE* f = std::fopen(small.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(good.data(), 1, 35, f);
  std::fclose(f);
  f = std::fopen(big.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // Seeking to 64 MiB and writing one byte gives a file of 64 MiB + 1 without writing the rest.
  std::fseek(f, 0x4000000, SEEK_SET);
  std::fputc(0, f);
  std::fclose(f);
  EXPECT_EQ(savestate_load_file(small.c_str(), bios(), kEntry, ctx()), 0);
  EXPECT_EQ(savestate_load_file(big.c_str(), bios(), kEntry, ctx()), 0);
  EXPECT_EQ(savestate_load_file((dir.path().string() + "/none.pst").c_str(), bios(), kEntry, ctx()), 0);
  EXPECT_EQ(raw(), good);
  // A file round trip.
  const std::string path = dir.path().string() + "/ok.pst";
  ASSERT_EQ(savestate_write_file(ctx(), bios(), kEntry, path.c_str()), 1);
  EXPECT_EQ(savestate_load_file(path.c_str(), bios(), kEntry, ctx()), 1);
  savestate_resync_after_load(ctx());
  EXPECT_EQ(raw(), good);
}

// With VRAM dirty-row tracking on, a raw snapshot copies only the rows
// dirtied since the last one, and a load leaves the mirror equal to the
// loaded VRAM with no row dirty.
TEST_F(StateFormat, RawSnapshotsCopyOnlyDirtyVramRows) {
  const Bytes before = raw();
  psx_gpu_vram_dirty_enable(1);
  // The result is not needed; the call fills the mirror, so that the next snapshot has something
  // to be incremental against.
  raw();  // baseline
  // Pixel 7 of row 5. This write goes straight to the array, so the row is marked dirty by hand on
  // the next line.
  psx_gpu_vram()[5 * 1024 + 7] ^= 0x1F;
  psx_gpu_vram_dirty_mark_row(5);
  const Bytes after = raw();
  EXPECT_EQ(savestate_vram_mirror_last_rows(), 1u);
  EXPECT_EQ(savestate_vram_mirror_last_incremental(), 1);
  EXPECT_TRUE(after != before);
  ASSERT_EQ(load(before), 1);
  savestate_resync_after_load(ctx());
  // A load replaces all of VRAM, so mirror and VRAM must agree with no row left to copy.
  EXPECT_EQ(psx_gpu_vram_dirty_count(), 0);
  ASSERT_NE(savestate_vram_mirror(), nullptr);
  EXPECT_EQ(std::memcmp(savestate_vram_mirror(), psx_gpu_vram(), 1024 * 512 * 2), 0);
  // Tracking is a global switch and is turned off again for the tests that follow.
  psx_gpu_vram_dirty_enable(0);
  EXPECT_TRUE(raw() == before);
}

// While the OpenGL renderer draws, a raw snapshot's VRAM is what GL drew,
// not the GPU's stale copy (whose dirty rows miss GL's draws).
TEST_F(StateFormat, RawSnapshotsWhileOpenGlDrawsHoldItsVram) {
  // Keeps a driver chosen in the environment and falls back to offscreen otherwise.
  if (!std::getenv("SDL_VIDEODRIVER")) setenv("SDL_VIDEODRIVER", "offscreen", 1);
  SDL_Window* window = sdl_gl_open_hidden_window(64, 64);
  if (!window) GTEST_SKIP() << "no GL-capable video driver";
  gl_set_requested_scale(1);
  if (!gl_init(window)) {
    sdl_host_destroy_window(window);
    GTEST_SKIP() << "gl_init failed on this driver";
  }
  renderer_select(RENDERER_OPENGL);
  // Starts GL from the GPU's current VRAM, so the two copies differ only by what is drawn next.
  renderer_init(psx_gpu_vram());
  psx_gpu_vram_dirty_enable(1);
  raw();  // baseline
  // Called on the GL table directly, so the GPU's own array does not get the fill and no row is
  // marked dirty by this test. It covers x 16 to 31 on row 5.
  gl_get_ops_table()->fill_rect(16, 5, 16, 1, 0x7C00);  // drawn by GL only
  raw();
  std::vector<uint16_t> gl_vram(1024 * 512);
  gl_read_back_vram(gl_vram.data());
  ASSERT_NE(savestate_vram_mirror(), nullptr);
  // Column 20 lies inside the filled span.
  EXPECT_EQ(savestate_vram_mirror()[5 * 1024 + 20], 0x7C00);
  EXPECT_EQ(std::memcmp(savestate_vram_mirror(), gl_vram.data(), 1024 * 512 * 2), 0);
  psx_gpu_vram_dirty_enable(0);
  // GL is shut down while its window still exists, and the software renderer is selected again for
  // later tests.
  gl_shutdown();
  renderer_select(RENDERER_SOFTWARE);
  sdl_host_destroy_window(window);
}

// The boot state is written once to the armed path, then disarmed.
TEST_F(StateFormat, BootStateIsWrittenOnce) {
  tw_test::TempDir dir;
  const std::string path = dir.path().string() + "/boot.pst";
  savestate_write_boot_state(ctx());  // nothing armed
  EXPECT_FALSE(std::filesystem::exists(path));
  savestate_arm_boot_state(path.c_str(), bios(), kEntry);
  savestate_write_boot_state(ctx());
  ASSERT_TRUE(std::filesystem::exists(path));
  // Removed so that a second write would be noticed; the file can only reappear if the path were
  // still armed.
  std::filesystem::remove(path);
  savestate_write_boot_state(ctx());
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A write that fails part way (the file-size limit stops it) leaves the
// previous state byte for byte and no temporary file beside it.
TEST_F(StateFormat, FailedWriteLeavesThePreviousFile) {
  tw_test::TempDir dir;
  const std::string path = dir.path().string() + "/slot.pst";
  ASSERT_EQ(savestate_write_file(ctx(), bios(), kEntry, path.c_str()), 1);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  Bytes before(std::filesystem::file_size(path));
  ASSERT_EQ(std::fread(before.data(), 1, before.size(), f), before.size());
  std::fclose(f);

  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // The default action of this signal ends the process. Ignored, the write past the limit fails
  // with an error that the writer can report.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Only the soft limit is lowered, so the old value can be set again without privileges.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  psx_mem_ram()[123] ^= 0xFF;  // the new state would differ
  // The result is kept and checked later: a failing assertion here would return with the limit
  // still in force.
  const int wrote = savestate_write_file(ctx(), bios(), kEntry, path.c_str());
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  // The same XOR again restores the byte.
  psx_mem_ram()[123] ^= 0xFF;
  EXPECT_EQ(wrote, 0);

  Bytes after(std::filesystem::file_size(path));
  f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fread(after.data(), 1, after.size(), f), after.size());
  std::fclose(f);
  EXPECT_TRUE(after == before);
  // A partly written temporary file would appear here under another name.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename(), "slot.pst") << "left beside the state: " << e.path();
}

}  // namespace
