/*
 * Checks how evidence of executed guest code becomes capture files, history copies and addendum
 * lines, and when automatic capture does so by itself. An in-memory guest supplies RAM, evidence
 * bitmaps, clock and counters through function pointers that reach it by one global pointer, and a
 * fake compile job counts the starts it accepts. Tests usually mark words as executed, arm the
 * store with a first load, then dump, preserve or tick and read back the files. The store is
 * shared by the whole process and has background writers, so the fixture resets it before a test
 * and stops the writers before the guest goes away.
 */
#include "overlay/overlay_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../util/temp_dir.h"
#include "overlay/overlay_autocompile.h"
#include "overlay/overlay_links.h"

namespace fs = std::filesystem;

namespace {

// Compared byte for byte; the golden test rewrites it when TW_UPDATE_GOLDEN is set.
const std::string kGolden = std::string(TW_SOURCE_DIR) + "/tests/overlay/fixtures/overlay_captures.golden.json";

// A 2 MiB guest with its evidence bitmaps, clock and counters.
struct FakeGuest {
  // The buffer is 8 MiB although the links report 2 MiB. The bitmaps match the buffer: 65536 words
  // of 32 bits, one bit per 4 bytes, cover 8 MiB.
  std::vector<uint8_t> ram = std::vector<uint8_t>(8u << 20, 0);
  std::vector<uint32_t> executed = std::vector<uint32_t>(65536, 0);
  // Index 0 collects dispatches of every segment. Indexes 1 and 3 hold those that the capture file
  // lists under kuseg and kseg1.
  std::vector<uint32_t> entry[4] = {std::vector<uint32_t>(65536, 0), std::vector<uint32_t>(65536, 0),
                                    std::vector<uint32_t>(65536, 0), std::vector<uint32_t>(65536, 0)};
  int entered = 1;
  uint64_t frame = 0, ms = 0, dispatches = 0, insns = 0;
  int loading = 0;
  int clear_all_calls = 0;

  // One bitmap word covers 128 bytes. For 0x90FFC that is word 0x121F, bit 31, the last bit of its
  // 4 KiB page. The address must be physical and below 8 MiB, as nothing masks it.
  void exec(uint32_t phys) { executed[phys >> 7] |= 1u << ((phys >> 2) & 31); }
  // Sets the bit twice, once in the combined map and once in the map of the segment, so a segment
  // of 1 to 3 is expected.
  void dispatch(uint32_t phys, int segment) {
    entry[0][phys >> 7] |= 1u << ((phys >> 2) & 31);
    entry[segment][phys >> 7] |= 1u << ((phys >> 2) & 31);
  }
  bool executed_at(uint32_t phys) const { return (executed[phys >> 7] >> ((phys >> 2) & 31)) & 1u; }
};
// The link lambdas capture nothing so that they can become plain function pointers, and they read
// the guest through this. It must be set for as long as the links are installed.
FakeGuest* g = nullptr;

OverlayGuestLinks fake_links() {
  // Value-initialised, so a link that is not assigned below is null.
  OverlayGuestLinks l{};
  l.ram = [] { return g->ram.data(); };
  // The types are spelled out here and below because a lambda converts only to a function pointer
  // with exactly the same return type.
  l.ram_size = [] { return uint32_t{2u << 20}; };
  l.ram_mask = [] { return uint32_t{0x1FFFFF}; };
  l.executed_bits = [] { return static_cast<const uint32_t*>(g->executed.data()); };
  l.entry_bits = [](int s) { return static_cast<const uint32_t*>(g->entry[s].data()); };
  // Clears whole 128-byte groups, rounding both ends of the range down. For 0x90000 and a length
  // of 0x1000 that is words 0x1200 to 0x121F.
  l.clear_evidence = [](uint32_t phys, uint32_t length) {
    for (uint32_t w = phys / 128; w < (phys + length) / 128; ++w) {
      g->executed[w] = 0;
      for (auto& e : g->entry) e[w] = 0;
    }
  };
  // The call count lets a test see that a new epoch began without looking at the bitmaps.
  l.clear_all_evidence = [] {
    ++g->clear_all_calls;
    std::fill(g->executed.begin(), g->executed.end(), 0);
    for (auto& e : g->entry) std::fill(e.begin(), e.end(), 0);
  };
  l.game_entered = [] { return static_cast<int32_t>(g->entered); };
  l.region_floor = [] { return uint32_t{0x98000}; };
  l.dirty_word_count = [] { return uint32_t{16}; };
  l.cdrom_loading = [] { return static_cast<int32_t>(g->loading); };
  l.frame_count = [] { return g->frame; };
  l.now_ms = [] { return g->ms; };
  l.dispatch_count = [] { return g->dispatches; };
  l.insn_count = [] { return g->insns; };
  return l;
}

// A compile job that starts when asked.
int g_starts = 0;
int g_running = 0;
// Set to 0 to make the fake job refuse a start. A refused start is not added to g_starts.
int g_start_result = 1;
const AutocompileBackendOps kFakeJob = {
    "gcc", [] { return 1; }, [] { return g_start_result ? (++g_starts, 1) : 0; }, [] { return g_running; },
    [] {}};

// Binary mode keeps the bytes as they are for exact comparison. A missing file reads as an empty
// string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Also returns a last line that has no line feed, which the test with the cut-off line depends on.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Uses the error_code forms, so a folder that does not exist counts as 0 files and does not throw.
size_t count_files(const fs::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

class CaptureStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g = &guest_;
    g_starts = 0;
    g_running = 0;
    g_start_result = 1;
    const OverlayGuestLinks l = fake_links();
    // The links go in before the reset and the path, so the store has a guest to read from
    // whatever follows.
    overlay_set_guest_links(&l);
    overlay_capture_set_compile_ops(&kFakeJob);
    overlay_capture_reset();
    capture_ = tmp_.path() / "caps" / "overlay_captures.json";
    fs::create_directories(capture_.parent_path());
    ASSERT_EQ(overlay_capture_set_path(capture_.c_str()), 1);
    overlay_capture_set_enabled(1);
    testing::internal::CaptureStdout();
    // No immutable folder is given, so addendum lines carry the whole capture array. The space in
    // the game name comes back as an underscore.
    overlay_capture_history_init(1, nullptr, "SLUS 00001");
    testing::internal::GetCapturedStdout();
    // Off by default, so the tests that tick have to turn it on themselves.
    overlay_autocapture_set_enabled(0);
  }
  void TearDown() override {
    // Both background writers are stopped first, while the links and the guest still exist. The
    // guest pointer is cleared last, after the links that read through it are gone.
    overlay_capture_stop_writer();
    overlay_capture_shutdown_preserve();
    overlay_capture_set_enabled(0);
    overlay_capture_reset();
    overlay_capture_set_compile_ops(nullptr);
    overlay_set_guest_links(nullptr);
    g = nullptr;
  }
  // The first load after the game was entered arms the store.
  void arm() { overlay_capture_note_load(0x20000, 4, guest_.ram.data() + 0x20000); }

  fs::path addendum() const { return capture_.parent_path() / "overlay_captures.addendum.jsonl"; }
  fs::path history() const { return capture_.string() + ".d"; }

  FakeGuest guest_;
  tw_test::TempDir tmp_{"tw-capture-"};
  fs::path capture_;
};

// The capture file of a known guest: entries split at 64 KiB and at the
// overlay region floor, guard bytes except at the top of RAM, evidence lists
// covering the guard bytes, segments, base64.
TEST_F(CaptureStoreTest, CaptureFileMatchesTheGolden) {
  // Picks words on both sides of each split: 0xFFFC and 0x10000 around 64 KiB, 0x97FFC and 0x98000
  // around the region floor, then the first and last word of the last page. That makes five
  // entries.
  for (uint32_t a : {0xF000u, 0xFFFCu, 0x10000u, 0x97FFCu, 0x98000u, 0x1FF000u, 0x1FFFFCu}) guest_.exec(a);
  guest_.dispatch(0x10000, 2);
  guest_.dispatch(0x98000, 1);
  guest_.dispatch(0x98000, 3);
  std::memcpy(guest_.ram.data() + 0xF000, "PS-X EXE", 8);
  const uint32_t word = 0x27BDFFE8;  // addiu sp, sp, -24
  std::memcpy(guest_.ram.data() + 0x10000, &word, 4);
  std::memcpy(guest_.ram.data() + 0x1FFFFC, "end!", 4);
  arm();
  const uint64_t hash = overlay_capture_dump("shutdown-or-manual");
  ASSERT_NE(hash, 0u);
  const std::string text = slurp(capture_);
  // The file is closed at the end of this statement, so the comparison below reads the new content
  // and passes. After such a run the changed golden file is the thing to look at.
  if (std::getenv("TW_UPDATE_GOLDEN")) std::ofstream(kGolden, std::ios::binary) << text;
  EXPECT_EQ(text, slurp(kGolden));
  const auto j = nlohmann::json::parse(text);
  ASSERT_EQ(j.size(), 5u);
  EXPECT_EQ(j[0]["load_addr"], "0x8000F000");
  // The third address lies past the end of this entry, in its guard bytes, and shows up again as
  // the start of the next entry.
  EXPECT_EQ(j[0]["executed_pcs"], nlohmann::json({"0x8000F000", "0x8000FFFC", "0x80010000"}));
  EXPECT_EQ(j[1]["load_addr"], "0x80010000");
  // The same physical word was dispatched through two segments and is listed once under each, with
  // that segment's address bits.
  EXPECT_EQ(j[3]["dispatch_entry_segments"]["kuseg"], nlohmann::json({"0x00098000"}));
  EXPECT_EQ(j[3]["dispatch_entry_segments"]["kseg1"], nlohmann::json({"0xA0098000"}));
  // This entry runs from 0x1FF000 for 4096 bytes, to 0x200000, the end of RAM, which leaves
  // nothing to use as guard.
  EXPECT_EQ(j[4]["guard_bytes"], 0);
  EXPECT_EQ(j[4]["size"], 4096);
  // The hash is FNV-1a over the file and names the history copy.
  char name[64];
  // Sixteen upper-case hex digits with leading zeros; a shorter form would not match the file
  // name.
  std::snprintf(name, sizeof name, "%016llX.json", static_cast<unsigned long long>(hash));
  EXPECT_EQ(slurp(history() / name), text);
  // An empty store.
  std::fill(guest_.executed.begin(), guest_.executed.end(), 0);
  for (auto& e : guest_.entry) std::fill(e.begin(), e.end(), 0);
  // With no evidence the dump still succeeds: it writes an empty array and returns a non-zero
  // hash.
  ASSERT_NE(overlay_capture_dump(nullptr), 0u);
  EXPECT_EQ(slurp(capture_), "[\n\n]\n");
}

TEST_F(CaptureStoreTest, HistoryAndAddendum) {
  guest_.exec(0x30000);
  arm();
  const uint64_t first = overlay_capture_dump("shutdown-or-manual");
  ASSERT_NE(first, 0u);
  // A repeat of the same content adds neither a history file nor an addendum line, as the two
  // counts below show.
  EXPECT_EQ(overlay_capture_dump("shutdown-or-manual"), first) << "the same evidence, the same value";
  EXPECT_EQ(count_files(history()), 1u);
  std::vector<std::string> lines = lines_of(addendum());
  ASSERT_EQ(lines.size(), 1u);
  auto line = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(line["schema"], "tarnwheel overlay capture addendum v1");
  EXPECT_EQ(line["game"], "SLUS_00001");
  EXPECT_EQ(line["sequence"], 1);
  EXPECT_EQ(line["reason"], "shutdown-or-manual");
  char hex[32];
  std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(first));
  EXPECT_EQ(line["fnv64"], hex);
  EXPECT_EQ(line["captures"], nlohmann::json::parse(slurp(capture_)));
  EXPECT_NE(lines[0].find("\"captures\":[{\"schema\":\"tarnwheel overlay capture v3\",\"load_addr\":"), std::string::npos)
      << "white space outside strings removed";
  // Holds because no string in the line contains a comma followed by a space. The schema text
  // keeps its own spaces.
  EXPECT_EQ(lines[0].find(", "), std::string::npos);

  // A cut-off last line gets its line feed before the next line.
  std::ofstream(addendum(), std::ios::app) << "{\"cut";
  // New evidence is needed here, as an unchanged store would append nothing.
  guest_.exec(0x31000);
  // A null reason is recorded as "snapshot". The cut-off line does not use up a sequence number,
  // so this one is 2.
  const uint64_t second = overlay_capture_write(nullptr, 0, 2u << 20, 0);
  lines = lines_of(addendum());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "{\"cut");
  line = nlohmann::json::parse(lines[2]);
  EXPECT_EQ(line["sequence"], 2);
  EXPECT_EQ(line["reason"], "snapshot");

  // Another store whose value names a file already there keeps both.
  std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(second));
  // Puts different content under the name the next dump will want. The dump must leave that file
  // alone and use the suffix -1.
  fs::remove(history() / (std::string(hex) + ".json"));
  std::ofstream(history() / (std::string(hex) + ".json")) << "other content";
  EXPECT_EQ(overlay_capture_dump(nullptr), second);
  EXPECT_EQ(slurp(history() / (std::string(hex) + "-1.json")), slurp(capture_));
}

TEST_F(CaptureStoreTest, ImmutableCopiesAndTheirFallback) {
  const fs::path immutable = tmp_.path() / "persist";
  fs::create_directories(immutable);
  testing::internal::CaptureStdout();
  // A second call replaces the settings made in SetUp. The empty game name is written as UNKNOWN.
  overlay_capture_history_init(1, immutable.c_str(), "");
  const std::string enabled = testing::internal::GetCapturedStdout();
  EXPECT_EQ(enabled, "tarnwheel: durable overlay capture history enabled (" + addendum().string() +
                         "; immutable dir=" + immutable.string() + ")\n");
  guest_.exec(0x40000);
  arm();
  ASSERT_NE(overlay_capture_dump(nullptr), 0u);
  auto line = nlohmann::json::parse(lines_of(addendum()).back());
  EXPECT_EQ(line["schema"], "tarnwheel overlay capture addendum v2");
  EXPECT_EQ(line["game"], "UNKNOWN");
  // A version 2 line names the stored copy instead of holding the array, so the copy has to match
  // the capture file exactly.
  const std::string snap = line["snapshot"];
  EXPECT_EQ(fs::path(snap).parent_path(), immutable);
  EXPECT_EQ(slurp(snap), slurp(capture_));

  // An immutable folder that cannot be written: version 1 lines with the
  // whole array, not remembered as appended.
  testing::internal::CaptureStdout();
  // The parent folder does not exist, so the immutable copy cannot be written there.
  overlay_capture_history_init(1, (tmp_.path() / "missing" / "dir").c_str(), "G");
  testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  const uint64_t a = overlay_capture_dump(nullptr);
  const uint64_t b = overlay_capture_dump(nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(a, b);
  EXPECT_NE(out.find("tarnwheel: failed to persist overlay capture snapshot " + (tmp_.path() / "missing" / "dir").string()),
            std::string::npos);
  const auto lines = lines_of(addendum());
  // One version 2 line from before plus one line for each of the two dumps. Had the first fallback
  // been remembered, the second dump would have added nothing.
  ASSERT_EQ(lines.size(), 3u) << "the fallback line does not count as appended";
  EXPECT_EQ(nlohmann::json::parse(lines[2])["schema"], "tarnwheel overlay capture addendum v1");
}

TEST_F(CaptureStoreTest, AnOlderSnapshotNeverReplacesANewerCaptureFile) {
  guest_.exec(0x50000);
  arm();
  // Taken before the second word is executed but stored after the newer dump. What counts is when
  // a snapshot was taken, not when it is written.
  OverlayCaptureSnapshot* old = overlay_capture_snapshot(0, 2u << 20);
  ASSERT_NE(old, nullptr);
  guest_.exec(0x60000);
  const uint64_t newer = overlay_capture_dump(nullptr);
  const std::string newer_text = slurp(capture_);
  const uint64_t older = overlay_capture_store_snapshot(old, "autocap");
  // Storing does not take ownership, so the caller still frees the snapshot.
  overlay_capture_snapshot_free(old);
  ASSERT_NE(older, 0u);
  EXPECT_NE(older, newer);
  EXPECT_EQ(slurp(capture_), newer_text);
  EXPECT_EQ(count_files(history()), 2u) << "both stores are in the history";
}

TEST_F(CaptureStoreTest, NothingCountsBeforeTheGameIsEntered) {
  guest_.entered = 0;
  guest_.exec(0x70000);
  overlay_capture_note_load(0x70000, 16, guest_.ram.data() + 0x70000);
  overlay_capture_preserve_outgoing(0x70000, 16);
  EXPECT_EQ(overlay_capture_entry_count(), 0);
  // Zero means that nothing was written, in contrast to an empty store after the game was entered,
  // which returns a hash.
  EXPECT_EQ(overlay_capture_dump("shutdown-or-manual"), 0u);
  EXPECT_FALSE(fs::exists(capture_));
  EXPECT_TRUE(guest_.executed_at(0x70000)) << "evidence kept";
}

TEST_F(CaptureStoreTest, LoadRecordsUpdateInPlaceAndAreBounded) {
  arm();
  EXPECT_EQ(overlay_capture_entry_count(), 1);
  guest_.ram[0x20000] = 7;
  overlay_capture_note_load(0x20000, 4, guest_.ram.data() + 0x20000);
  EXPECT_EQ(overlay_capture_entry_count(), 1) << "same address: updated";
  testing::internal::CaptureStderr();
  // Together with the block from arm these would be 4097 blocks, so the last one is refused. The
  // limit message gives 4096 blocks of 4 bytes, 16384 bytes.
  for (uint32_t i = 1; i <= 4096; ++i) overlay_capture_note_load(0x100000 + i * 4, 4, guest_.ram.data());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(overlay_capture_entry_count(), 4096);
  EXPECT_EQ(err, "tarnwheel: overlay capture keeps no more loaded blocks (4096 blocks, 16384 bytes)\n");
}

TEST_F(CaptureStoreTest, PreserveWritesOutgoingEvidenceAndClearsIt) {
  arm();
  // No executed code in the range: nothing written, nothing cleared.
  guest_.dispatch(0x80010, 2);
  overlay_capture_preserve_outgoing(0x80000010, 0x20);
  EXPECT_FALSE(fs::exists(capture_));
  EXPECT_NE(guest_.entry[0][0x80010 >> 7], 0u);

  // The first and last word of one page. The load below touches 16 bytes of it, yet the whole page
  // is cleared.
  guest_.exec(0x90000);
  guest_.exec(0x90FFC);
  guest_.exec(0xA0000);  // another page: kept
  guest_.dispatch(0x90004, 2);
  overlay_capture_preserve_outgoing(0x80090100, 0x10);  // KSEG0, inside the page
  EXPECT_FALSE(guest_.executed_at(0x90000));
  EXPECT_FALSE(guest_.executed_at(0x90FFC));
  EXPECT_EQ(guest_.entry[0][0x90004 >> 7], 0u);
  EXPECT_TRUE(guest_.executed_at(0xA0000));
  // The preserve thread writes the snapshot.
  for (int i = 0; i < 3000 && !fs::exists(addendum()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Waits for the preserve thread, so the line is complete before it is read.
  overlay_capture_shutdown_preserve();
  const auto lines = lines_of(addendum());
  ASSERT_EQ(lines.size(), 1u);
  const auto line = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(line["reason"], "preserve-outgoing");
  // Pages 0x8F to 0x91 were selected; the executed ones are written.
  const auto caps = line["captures"];
  ASSERT_EQ(caps.size(), 1u);
  EXPECT_EQ(caps[0]["load_addr"], "0x80090000");
  // The words are in the file although the bitmaps are already clear, so the snapshot must be
  // taken before the clearing.
  EXPECT_EQ(caps[0]["executed_pcs"], nlohmann::json({"0x80090000", "0x80090FFC"}));
  EXPECT_EQ(caps[0]["dispatch_entry_pcs"], nlohmann::json({"0x80090004"}));
}

// While writes fail the preserve queue holds at most 16 snapshots; beyond
// that evidence is written at once (failing here too) and said so once.
TEST_F(CaptureStoreTest, PreserveQueueIsBounded) {
  arm();
  // The folder is missing at first, so writes fail and snapshots pile up in the queue.
  const fs::path blocked = tmp_.path() / "not-yet" / "overlay_captures.json";
  ASSERT_EQ(overlay_capture_set_path(blocked.c_str()), 1);
  testing::internal::CaptureStderr();
  for (uint32_t i = 0; i < 20; ++i) {
    // Each round uses its own page, 0x2000 apart, and marks a word there first, because a range
    // without executed code is not queued. Twenty rounds go past the limit of 16.
    guest_.exec(0x100000 + i * 0x2000);
    overlay_capture_preserve_outgoing(0x100000 + i * 0x2000, 4);
  }
  fs::create_directories(blocked.parent_path());  // the queued ones can be written now
  // Has to follow the creation of the folder: the shutdown writes out what is still queued, and
  // this is its first chance to succeed.
  overlay_capture_shutdown_preserve();
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string full = "tarnwheel: overlay preserve queue is full (16 snapshots); further evidence is written at once\n";
  ASSERT_NE(err.find(full), std::string::npos) << err;
  // The first and the last match are at the same place, so the message occurs once.
  EXPECT_EQ(err.find(full), err.rfind(full)) << "said once";
  EXPECT_NE(err.find("tarnwheel: ERROR: could not preserve outgoing overlay evidence; discarding stale epoch\n"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(blocked)) << "the queued snapshots were written in the end";
}

TEST_F(CaptureStoreTest, AutocaptureGatesByFrameAndTime) {
  overlay_autocapture_set_enabled(1);
  overlay_autocapture_tick();
  EXPECT_STREQ(overlay_autocapture_gate_name(), "disabled") << "not armed";
  arm();
  guest_.exec(0x30000);
  // Enough instructions since the last sample to count as pressure; the later steps add the same
  // amount again.
  guest_.insns = 200000;
  overlay_autocapture_tick();
  EXPECT_EQ(overlay_autocapture_gate(), 0);
  EXPECT_EQ(guest_.clear_all_calls, 1) << "a capture started: a new epoch";
  EXPECT_FALSE(guest_.executed_at(0x30000));
  // The writer finishes; the next tick joins it and asks for a compile.
  for (int i = 0; i < 3000 && overlay_autocapture_state() != 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // State 2 means that the writer has finished but has not been joined. The compile is requested
  // by the tick that joins it, not by the writer.
  ASSERT_EQ(overlay_autocapture_state(), 2);
  overlay_autocapture_tick();
  EXPECT_STREQ(overlay_autocapture_gate_name(), "write-join");
  EXPECT_EQ(g_starts, 1);
  EXPECT_TRUE(fs::exists(capture_));
  EXPECT_EQ(nlohmann::json::parse(lines_of(addendum()).back())["reason"], "autocap");
  int enabled = 0;
  uint32_t triggers = 0;
  uint64_t pressure = 0;
  overlay_autocapture_stats(&enabled, &triggers, &pressure);
  EXPECT_EQ(enabled, 1);
  EXPECT_EQ(triggers, 1u);

  // Samples come after 120 frames or 2 s, whichever is first.
  guest_.frame = 119;
  guest_.ms = 1999;
  overlay_autocapture_tick();
  EXPECT_STREQ(overlay_autocapture_gate_name(), "interval");
  guest_.frame = 120;
  guest_.insns += 200000;
  overlay_autocapture_tick();
  EXPECT_EQ(overlay_autocapture_gate(), 0);
  // The pressure is the difference since the previous sample, not the running total of 400000.
  EXPECT_EQ(overlay_autocapture_insn_pressure(), 200000u);
  EXPECT_EQ(guest_.clear_all_calls, 1) << "cooldown: 300 frames and 5 s from the last capture";
  guest_.frame = 121;
  // One frame after the last sample, so only the time limit can let this one through: 3999 - 1999
  // = 2000 ms.
  guest_.ms = 1999 + 2000;
  overlay_autocapture_tick();
  EXPECT_EQ(overlay_autocapture_gate(), 0) << "2 s passed";
  // No instructions were added since the previous sample.
  EXPECT_EQ(overlay_autocapture_insn_pressure(), 0u);

  // After the cooldown: a read in progress, then a running job hold it back.
  guest_.frame = 400;
  guest_.insns += 200000;
  guest_.loading = 1;
  overlay_autocapture_tick();
  EXPECT_EQ(guest_.clear_all_calls, 1);
  guest_.loading = 0;
  // Exactly 120 frames after the sample at 400, so the interval is met again and just the running
  // job stands in the way.
  guest_.frame = 520;
  guest_.insns += 200000;
  g_running = 1;
  overlay_autocapture_tick();
  EXPECT_EQ(guest_.clear_all_calls, 1);
  g_running = 0;
  // Nothing new since the last compile: the request is futile and backs off.
  guest_.exec(0x30000);
  // The clock still reads 3999 ms, so the 300 frames alone have ended the cooldown.
  guest_.frame = 640;
  guest_.insns += 200000;
  overlay_autocapture_tick();
  EXPECT_EQ(guest_.clear_all_calls, 2);
  for (int i = 0; i < 3000 && overlay_autocapture_state() != 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  overlay_autocapture_tick();
  EXPECT_EQ(overlay_autocapture_gate(), 1);
  // The new epoch had cleared the word and the same one was marked again, so the content equals
  // the last compile and no start is made.
  EXPECT_EQ(g_starts, 1);
  EXPECT_EQ(overlay_autocapture_futile_skips(), 1u);
  EXPECT_EQ(overlay_autocapture_backoff(), 2u);
}

TEST_F(CaptureStoreTest, ADeferredCompileRequestIsRetried) {
  overlay_autocapture_set_enabled(1);
  arm();
  guest_.exec(0x30000);
  guest_.insns = 200000;
  // The job refuses the first request, so the request has to stay pending after the join.
  g_start_result = 0;
  overlay_autocapture_tick();
  for (int i = 0; i < 3000 && overlay_autocapture_state() != 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  overlay_autocapture_tick();  // joins; the job refuses
  EXPECT_EQ(g_starts, 0);
  // The job would accept from here on, so only the retry delay can hold the request back at frame
  // 5.
  g_start_result = 1;
  guest_.frame = 5;
  overlay_autocapture_tick();
  EXPECT_STREQ(overlay_autocapture_gate_name(), "provider-pending");
  EXPECT_EQ(g_starts, 0) << "retried 6 frames later";
  guest_.frame = 6;
  overlay_autocapture_tick();
  EXPECT_EQ(g_starts, 1);
}

}  // namespace
