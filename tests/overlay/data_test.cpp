/*
 * Records calls of guest routines as data shards and checks that a matching later call is replayed
 * instead of run. The tests drive datashard_enter and datashard_exit by hand: enter returns 1 when
 * it replayed a shard and 0 when the routine has to run, and the guest accesses in between are
 * reported through the note functions. A fake machine behind the global m supplies memory and the
 * clock and logs what a replay does to them. The later tests cover the file form of a shard, its
 * reload after a reset and the refusal of damaged images.
 */
#include "overlay/overlay_data.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../util/temp_dir.h"
#include "overlay/overlay_links.h"

namespace fs = std::filesystem;

namespace {

struct FakeMachine {
  std::vector<uint8_t> ram = std::vector<uint8_t>(8u << 20, 0);
  uint8_t scratch[1024] = {};
  uint64_t cycle = 1000;
  std::vector<uint32_t> commits;
  std::vector<uint32_t> polls;  // resume pcs
  std::vector<std::pair<uint32_t, uint32_t>> dirty;
};
// The guest links are plain function pointers, so their lambdas can't capture anything and reach
// the machine through this global. It must be set before a link is called.
FakeMachine* m = nullptr;

OverlayGuestLinks machine_links() {
  OverlayGuestLinks l{};
  l.ram = [] { return m->ram.data(); };
  l.ram_size = [] { return uint32_t{2u << 20}; };
  // The mask folds the mirrors of the 2 MiB RAM: 0x00250100 & 0x1FFFFF gives 0x00050100.
  l.ram_mask = [] { return uint32_t{0x1FFFFF}; };
  l.scratchpad = [] { return m->scratch; };
  l.write8 = [](uint32_t address, uint32_t value) {
    // Dropping the top three bits makes the KSEG0 and KSEG1 views equal: 0x80050100 and 0xA0050100
    // both become 0x00050100.
    const uint32_t phys = address & 0x1FFFFFFF;
    if (phys >= 0x1F800000 && phys < 0x1F800400) m->scratch[phys - 0x1F800000] = static_cast<uint8_t>(value);
    else if (phys < 0x800000) m->ram[phys & 0x1FFFFF] = static_cast<uint8_t>(value);
  };
  l.mark_dirty = [](uint32_t address, uint32_t length) { m->dirty.emplace_back(address, length); };
  l.sched_now = [] { return m->cycle; };
  l.commit_cycles = [](PsxCpuContext*, uint32_t n) { m->commits.push_back(n); };
  l.irq_poll = [](PsxCpuContext*, uint32_t resume) { m->polls.push_back(resume); };
  return l;
}

nlohmann::json stats() {
  char buf[1024];
  // The stats text is a list of members without the enclosing braces, so they are added here
  // before parsing.
  datashard_stats_json(buf, sizeof buf);
  return nlohmann::json::parse(std::string("{") + buf + "}");
}

// A guest routine as the bus would report it: reads, writes and what they
// do to memory.
void guest_read(uint32_t address, uint32_t n) { datashard_note_read(address, n); }
// Reports the store before changing memory, as record_call relies on for its outputs. RAM
// addresses are not folded here, so they must stay below the 8 MiB of the backing vector.
void guest_write(uint32_t address, uint32_t n, uint8_t value) {
  datashard_note_write(address, n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t phys = (address + i) & 0x1FFFFFFF;
    if (phys >= 0x1F800000) m->scratch[phys - 0x1F800000] = value;
    else m->ram[phys] = value;
  }
}

class DataShardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first because the links installed next read m when they are called.
    m = &machine_;
    const OverlayGuestLinks l = machine_links();
    overlay_set_guest_links(&l);
    datashard_reset();
    datashard_set_enabled(1);
    for (int i = 0; i < 32; ++i) ctx_.gpr[i] = 0x100 + i;
    // Register 29 is the stack pointer; an exit closes a recording only if it matches the value at
    // entry. Register 31 is the return address, where a replay resumes.
    ctx_.gpr[29] = 0x801FFF00;
    ctx_.gpr[31] = 0x80012344;
    ctx_.gpr[4] = 7;
    ctx_.hi = 0x11;
    ctx_.lo = 0x22;
  }
  void TearDown() override {
    // Reset and unlinking come before m is cleared, since a link called afterwards would
    // dereference null.
    datashard_reset();
    overlay_set_guest_links(nullptr);
    m = nullptr;
  }

  // Records one call of the routine at key: reads a word at 0x80050000,
  // writes a word at 0x80050100 (then reads it back) and a scratchpad byte.
  void record_call(uint32_t key) {
    ASSERT_EQ(datashard_enter(&ctx_, key), 0);
    ASSERT_EQ(datashard_recording, 1);
    guest_read(0x80050000, 4);
    guest_write(0x80050100, 4, 0xAB);
    guest_read(0x80050100, 4);  // after its write: no input
    guest_write(0x1F800010, 1, 0xCD);
    // Overwrites the caller-saved registers, including the arguments in 4 to 7. A test that enters
    // the same key again with ctx_ must therefore put the entry arguments back first.
    for (int i = 1; i < 16; ++i) ctx_.gpr[i] = 0x1000 + i;
    ctx_.gpr[24] = 0x2400;
    ctx_.gpr[25] = 0x2500;
    ctx_.hi = 0x4141;
    ctx_.lo = 0x4242;
    // The recorded cost is the clock difference between enter and exit, here 5000 cycles.
    m->cycle += 5000;
    datashard_exit(&ctx_);
    ASSERT_EQ(datashard_recording, 0);
  }

  FakeMachine machine_;
  PsxCpuContext ctx_{};
  tw_test::TempDir tmp_{"tw-datashard-"};
};

TEST_F(DataShardTest, RecordingKeepsInputsOutputsRegistersAndCycles) {
  m->ram[0x50000] = 0x5A;
  record_call(0x80040000);
  const auto found = datashard_find(0x80040000);
  ASSERT_EQ(found.size(), 1u);
  const DataShard& s = *found[0];
  // Read-after-write needs no input: only the first word is an input.
  ASSERT_EQ(s.inputs.size(), 1u);
  // Offsets are physical: 0x80050000 is stored as 0x50000. Scratchpad bytes get offsets from
  // kDataShardScratch on, so both memories share one window.
  EXPECT_EQ(s.inputs[0].offset, 0x50000u);
  EXPECT_EQ(s.inputs[0].length, 4u);
  EXPECT_EQ(s.input_bytes, (std::vector<uint8_t>{0x5A, 0, 0, 0}));
  ASSERT_EQ(s.outputs.size(), 2u);
  EXPECT_EQ(s.outputs[0].offset, 0x50100u);
  EXPECT_EQ(s.outputs[1].offset, kDataShardScratch + 0x10);
  EXPECT_EQ(s.output_bytes, (std::vector<uint8_t>{0xAB, 0xAB, 0xAB, 0xAB, 0xCD}));
  EXPECT_EQ(s.args[0], 7u);
  EXPECT_EQ(s.cycles, 5000u);
  EXPECT_EQ(s.regs[0], 0x1001u);
  // Index 0 holds register 1 and index 18 holds LO: registers 1 to 15, then 24 and 25, then HI and
  // LO make 19 entries.
  EXPECT_EQ(s.regs[18], 0x4242u);
  EXPECT_EQ(stats()["captures_ok"], 1);
}

TEST_F(DataShardTest, ReplayRestoresCallerSavedRegistersAndChargesCycles) {
  record_call(0x80040000);
  // Memory back as before the call; the registers the routine changes are
  // scrambled; the callee-saved ones carry marks.
  m->ram[0x50100] = m->ram[0x50101] = m->ram[0x50102] = m->ram[0x50103] = 0;
  m->scratch[0x10] = 0;
  PsxCpuContext c{};
  // The stack pointer becomes 0xEE1D here, unlike the recorded 0x801FFF00, and the call below must
  // still match: only arguments and input bytes decide.
  for (int i = 0; i < 32; ++i) c.gpr[i] = 0xEE00 + i;
  // Arguments as at the recorded entry.
  c.gpr[4] = 7, c.gpr[5] = 0x105, c.gpr[6] = 0x106, c.gpr[7] = 0x107;
  // Differs from the recorded return address 0x80012344, which proves that a replay returns to its
  // current caller and not to the recorded one.
  c.gpr[31] = 0x80099990;
  ASSERT_EQ(datashard_enter(&c, 0x80040000), 1);
  EXPECT_EQ(c.pc, 0x80099990u) << "resumes at ra";
  for (int i = 1; i < 16; ++i) EXPECT_EQ(c.gpr[i], 0x1000u + i) << i;
  EXPECT_EQ(c.gpr[24], 0x2400u);
  EXPECT_EQ(c.gpr[25], 0x2500u);
  EXPECT_EQ(c.hi, 0x4141u);
  EXPECT_EQ(c.lo, 0x4242u);
  for (int i : {16, 17, 18, 19, 20, 21, 22, 23, 26, 27, 28, 29, 30}) EXPECT_EQ(c.gpr[i], 0xEE00u + i) << i;
  EXPECT_EQ(m->ram[0x50103], 0xAB);
  EXPECT_EQ(m->scratch[0x10], 0xCD);
  // Only the RAM output is marked dirty; the scratchpad byte is written without a mark.
  EXPECT_EQ(m->dirty, (std::vector<std::pair<uint32_t, uint32_t>>{{0x50100, 4}}));
  // The 5000 cycles are charged in slices of at most 2048, 2048 + 2048 + 904, with an interrupt
  // poll after each, so a long routine doesn't delay interrupts by its whole length.
  EXPECT_EQ(m->commits, (std::vector<uint32_t>{2048, 2048, 904}));
  EXPECT_EQ(m->polls, (std::vector<uint32_t>{0x80099990, 0x80099990, 0x80099990}));
  const auto s = stats();
  EXPECT_EQ(s["replays"], 1);
  EXPECT_EQ(s["bytes_replayed"], 5);
  EXPECT_EQ(s["cyc_credited"], 5000);

  // Different input bytes: a verify failure, and the call is recorded anew.
  m->ram[0x50000] = 1;
  // The replay left 0x1004 to 0x1007 in the argument registers. They are restored so that the
  // changed input byte is the only difference from the recorded call.
  c.gpr[4] = 7, c.gpr[5] = 0x105, c.gpr[6] = 0x106, c.gpr[7] = 0x107;
  EXPECT_EQ(datashard_enter(&c, 0x80040000), 0);
  EXPECT_EQ(stats()["verify_fail"], 1);
  EXPECT_EQ(datashard_recording, 1);
}

TEST_F(DataShardTest, ReentryAndPoisonReasons) {
  struct Case {
    const char* reason;
    void (*spoil)(PsxCpuContext* ctx);
  };
  // Static, so that a lambda without captures can name it. It stands for a second context entering
  // while ctx_ is being recorded.
  static PsxCpuContext other{};
  const Case cases[] = {
      {"poison_mmio", [](PsxCpuContext*) { datashard_note_read(0x1F801070, 4); }},
      {"poison_dma", [](PsxCpuContext*) { datashard_poison_dma(); }},
      {"poison_thread", [](PsxCpuContext*) { datashard_poison_thread(); }},
      {"poison_budget",
       [](PsxCpuContext*) {
         // Every byte of 2 MiB read, then written (mirrors are the same
         // bytes), then one more.
         datashard_note_read(0x80000000, 2u << 20);
         datashard_note_write(0xA0000000, 2u << 20);
         // The scratchpad is no mirror of RAM, so this byte is not among those already reported.
         datashard_note_write(0x1F800000, 1);
       }},
      {"poison_stale", [](PsxCpuContext* c) { datashard_enter(c, 0x80040000); }},  // recursion
      {"poison_stale", [](PsxCpuContext*) { datashard_enter(&other, 0x80060000); }},
  };
  uint64_t poisoned = 0;
  // The cases can share one key because a poisoned capture stores nothing, so each enter starts a
  // new recording. Counters add up over the loop and are compared with their value before the
  // case: poison_stale goes from 0 to 1 and then to 2.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const auto before = stats();
    ASSERT_EQ(datashard_enter(&ctx_, 0x80040000), 0);
    c.spoil(&ctx_);
    datashard_exit(&ctx_);
    const auto after = stats();
    EXPECT_EQ(after[c.reason].get<int>(), before[c.reason].get<int>() + 1);
    EXPECT_EQ(after["captures_poisoned"], ++poisoned);
    // Names the routine being recorded, even in the last case, where the entry that spoiled it had
    // key 0x80060000.
    EXPECT_EQ(after["last_poison_key"], "0x80040000");
    EXPECT_EQ(after["captures_ok"], 0) << "a poisoned capture is not stored";
    EXPECT_EQ(datashard_recording, 0);
  }
  // A BIOS ROM read neither poisons nor counts; a nested call of another
  // routine is part of the recorded one.
  ASSERT_EQ(datashard_enter(&ctx_, 0x80040000), 0);
  datashard_note_read(0xBFC00100, 4);
  EXPECT_EQ(datashard_enter(&ctx_, 0x80070000), 0);
  EXPECT_EQ(datashard_recording, 1);
  // The nested entry opened no recording of its own, so this single exit, with the stack pointer
  // unchanged, closes the outer one.
  datashard_exit(&ctx_);
  EXPECT_EQ(stats()["captures_ok"], 1);
  // An exit with another stack pointer is not the recorded call's.
  ASSERT_EQ(datashard_enter(&ctx_, 0x80080000), 0);
  // Like an exit reached from a deeper stack frame: 0x801FFEF0 against the recorded 0x801FFF00.
  // The recording has to stay open until the pointer matches again.
  ctx_.gpr[29] -= 16;
  datashard_exit(&ctx_);
  EXPECT_EQ(datashard_recording, 1);
  ctx_.gpr[29] += 16;
  datashard_exit(&ctx_);
  EXPECT_EQ(datashard_recording, 0);
}

TEST_F(DataShardTest, DisabledEntriesDoNothing) {
  datashard_set_enabled(0);
  EXPECT_EQ(datashard_enter(&ctx_, 0x80040000), 0);
  EXPECT_EQ(datashard_recording, 0);
  EXPECT_EQ(stats()["enters"], 0);
}

TEST_F(DataShardTest, FilesRoundTripAndLoadOncePerKey) {
  datashard_init_dir(tmp_.path().c_str(), "SLUS-00001");
  const fs::path dir = tmp_.path() / "SLUS-00001" / "datashards";
  ASSERT_EQ(fs::path(datashard_dir()), dir);
  m->ram[0x50000] = 0x5A;
  record_call(0x80040000);
  // Copied by value, so that the comparison after the reset doesn't depend on the store's own
  // object.
  const DataShard recorded = *datashard_find(0x80040000)[0];
  const fs::path file = dir / datashard_file_name(recorded);
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(file.filename().string().substr(0, 9), "80040000_");
  // A later run loads the file at the first entry of its key and replays.
  datashard_reset();
  datashard_set_enabled(1);
  datashard_init_dir(tmp_.path().c_str(), "SLUS-00001");
  // record_call changed the arguments, and the replay needs those of the recorded entry. The input
  // byte 0x5A is still in RAM, so the loaded shard verifies.
  ctx_.gpr[4] = 7, ctx_.gpr[5] = 0x105, ctx_.gpr[6] = 0x106, ctx_.gpr[7] = 0x107;
  EXPECT_EQ(datashard_enter(&ctx_, 0x80040000), 1);
  const auto loaded = datashard_find(0x80040000);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]->inputs.size(), recorded.inputs.size());
  EXPECT_EQ(loaded[0]->output_bytes, recorded.output_bytes);
  EXPECT_EQ(loaded[0]->input_crc, recorded.input_crc);
  EXPECT_EQ(stats()["shards"], 1);
  // Its files are read once.
  ctx_.gpr[4] = 7, ctx_.gpr[5] = 0x105, ctx_.gpr[6] = 0x106, ctx_.gpr[7] = 0x107;
  EXPECT_EQ(datashard_enter(&ctx_, 0x80040000), 1);
  EXPECT_EQ(stats()["shards"], 1);
}

// A valid image to mutate: one input range, one output range.
std::vector<uint8_t> sample_image() {
  DataShard s;
  s.key = 0x80040000;
  s.inputs = {{0x1000, 4}};
  s.input_bytes = {1, 2, 3, 4};
  // Both ranges end exactly on a limit, 0x800000 for RAM and 0x400 for the scratchpad, so a bounds
  // check that is off by one would refuse this valid image.
  s.outputs = {{0x7FFFFE, 2}, {kDataShardScratch + 0x3FE, 2}};
  s.output_bytes = {5, 6, 7, 8};
  s.cycles = 123;
  return datashard_encode(s);
}

// Stores x in host byte order without a bounds check; at + 4 must not exceed the size of v.
void put(std::vector<uint8_t>& v, size_t at, uint32_t x) { std::memcpy(v.data() + at, &x, 4); }

TEST(DataShardFile, CraftedImagesAreRefused) {
  {
    DataShard out;
    std::string error;
    const std::vector<uint8_t> good = sample_image();
    ASSERT_TRUE(datashard_decode(good.data(), good.size(), 0x80040000, &out, &error)) << error;
    EXPECT_EQ(out.cycles, 123u);
    EXPECT_EQ(out.outputs.size(), 2u);
    // Encoding what was decoded must give the same bytes, so no field is lost on the way.
    EXPECT_EQ(datashard_encode(out), good);
  }
  struct Case {
    const char* name;
    void (*mutate)(std::vector<uint8_t>& v);
    const char* error;
  };
  // Offsets follow the image layout: a 124-byte header, 8 bytes per input range (offset, length),
  // the input bytes, then the output ranges. The second output range thus starts at 124 + 8 + 4 +
  // 8 = 144. An input offset of 0xFFFFFFFE plus length 4 wraps to 2 in 32 bits, which a plain end
  // check would accept.
  const Case cases[] = {
      {"short", [](std::vector<uint8_t>& v) { v.resize(100); }, "shorter than its header"},
      {"magic", [](std::vector<uint8_t>& v) { v[3] = '2'; }, "not a data shard (magic)"},
      {"key", [](std::vector<uint8_t>& v) { put(v, 4, 0x80040004); }, "key differs from its name"},
      {"huge count", [](std::vector<uint8_t>& v) { put(v, 16, 0x40000000); }, "counts out of bounds"},
      {"huge bytes", [](std::vector<uint8_t>& v) { put(v, 24, 0xFFFFFFF0); }, "counts out of bounds"},
      {"trailing bytes", [](std::vector<uint8_t>& v) { v.push_back(0); }, "size differs from what its header implies"},
      {"missing bytes", [](std::vector<uint8_t>& v) { v.pop_back(); }, "size differs from what its header implies"},
      {"input beyond the window", [](std::vector<uint8_t>& v) { put(v, 124, kDataShardWindow - 2); },
       "input ranges outside the window or not matching the byte count"},
      {"offset wrapping around", [](std::vector<uint8_t>& v) { put(v, 124, 0xFFFFFFFE); },
       "input ranges outside the window or not matching the byte count"},
      {"lengths not adding up", [](std::vector<uint8_t>& v) { put(v, 128, 3); },
       "input ranges outside the window or not matching the byte count"},
      {"output past the scratchpad", [](std::vector<uint8_t>& v) { put(v, 124 + 8 + 4 + 8, kDataShardScratch + 0x3FF); },
       "output ranges outside the window or not matching the byte count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> v = sample_image();
    c.mutate(v);
    DataShard out;
    std::string error;
    EXPECT_FALSE(datashard_decode(v.data(), v.size(), 0x80040000, &out, &error));
    // Compares the whole text, so an image refused for a reason other than its one mutation fails
    // the test.
    EXPECT_EQ(error, c.error);
  }
}

TEST_F(DataShardTest, RefusedFilesAreSkippedWithAMessage) {
  datashard_init_dir(tmp_.path().c_str(), "G");
  const fs::path dir = tmp_.path() / "G" / "datashards";
  std::vector<uint8_t> bad = sample_image();
  bad.push_back(0);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // entry below reads it. A stream creates no directories; dir has to exist from
  // datashard_init_dir. The name starts with the key, which ties the file to that entry.
  std::ofstream(dir / "80040000_00000000.dss", std::ios::binary).write(reinterpret_cast<char*>(bad.data()), bad.size());
  testing::internal::CaptureStderr();
  // A refused file is no error for the caller: the entry returns 0 and the routine runs as if no
  // shard existed.
  EXPECT_EQ(datashard_enter(&ctx_, 0x80040000), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "tarnwheel: data shard " + (dir / "80040000_00000000.dss").string() +
                     " refused: size differs from what its header implies\n");
  EXPECT_EQ(stats()["shards"], 0);
}

}  // namespace
