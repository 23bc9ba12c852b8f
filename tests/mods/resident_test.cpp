// The resident disc cache over a small in-memory disc: packs built and
// published under PSX_RESIDENT_CACHE, found again and verified, a damaged
// pack rejected and rebuilt, older packs of the same format pruned (and
// only those), the key, the blob sharing and the reports.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "mods/mod_launch.h"
#include "mods/mod_manifest.h"
#include "mods/mod_resident.h"
#include "mods/mod_runtime_state.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// A file on the simulated disc: its start sector and its exact contents, without sector padding.
struct DiscFile {
  int32_t lba;
  std::string bytes;
};
// Stands in for the disc that locate() and load() read. Tests change it directly to move a file,
// and SetUp restores it.
std::map<std::string, DiscFile> g_disc;

// A named mod counter's value.
uint64_t counter(const char* name) {
  const char* names[kModCounterCapacity];
  uint64_t values[kModCounterCapacity];
  const int32_t n = mod_counters_snapshot(names, values, nullptr, kModCounterCapacity, nullptr);
  // The reported count may be larger than the arrays, so the loop is bounded by both.
  for (int32_t i = 0; i < n && i < kModCounterCapacity; ++i)
    if (std::strcmp(names[i], name) == 0) return values[i];
  // A counter that is not in the snapshot reads as 0, so a baseline can be taken before it is
  // first counted.
  return 0;
}

// Gives the exact byte size, not the padded one, and returns 0 for an unknown path without
// touching the outputs.
int locate(const char* path, int32_t* lba, int32_t* size) {
  auto it = g_disc.find(path);
  if (it == g_disc.end()) return 0;
  *lba = it->second.lba;
  *size = static_cast<int32_t>(it->second.bytes.size());
  return 1;
}

bool load(const char* path, uint32_t max_size, std::vector<uint8_t>* bytes, int32_t* lba, uint32_t* size,
          std::string* error) {
  auto it = g_disc.find(path);
  if (it == g_disc.end()) {
    *error = std::string(path) + ": not found on the disc";
    return false;
  }
  const std::string& b = it->second.bytes;
  // A max_size of 0 means no limit.
  if (max_size && b.size() > max_size) {
    *error = std::string(path) + ": unsupported size " + std::to_string(b.size());
    return false;
  }
  // Rounds up to whole 2048-byte sectors and fills the tail with zeros: 5000 bytes become 3
  // sectors, or 6144. The size output still reports 5000, so callers have to keep the two lengths
  // apart.
  bytes->assign((b.size() + 2047) / 2048 * 2048, 0);
  std::memcpy(bytes->data(), b.data(), b.size());
  *lba = it->second.lba;
  *size = static_cast<uint32_t>(b.size());
  return true;
}

// The same length and seed give the same bytes, which is how A.BIN and COPY.BIN become identical
// while B.BIN differs.
std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 13 + seed) & 0xFF);
  return s;
}

std::string sha(const std::string& s) { return TarnwheelV4::mod_sha256_hex(s.data(), s.size()); }

// Derives one record per file: its size, keyed by its first byte.
int derive_size(ResidentBuilder* b, uint32_t index, const uint8_t* data, uint32_t length, uint32_t, void*) {
  // The other 15 key bytes are zero, so the key is fully defined.
  uint8_t key[16] = {data[0]};
  // The local copy gives the length an address, so it can be passed both as the record's value and
  // as its four-byte blob.
  const uint32_t size = length;
  return resident_builder_add_derived(b, index, size, key, reinterpret_cast<const uint8_t*>(&size), sizeof size);
}

// Files its blob under a different index on purpose: file 0 names file 1, and any other file names
// file 0.
int derive_wrong_file(ResidentBuilder* b, uint32_t index, const uint8_t*, uint32_t, uint32_t, void*) {
  const uint8_t one = 1;
  return resident_builder_add_derived(b, index == 0 ? 1 : 0, 0, nullptr, &one, 1);
}

// Gives each test a three-file disc, its own cache folder and a valid request. The counters and
// the installed services belong to the process, so SetUp records the counter values and installs
// its services anew.
class ResidentCache : public ::testing::Test {
 protected:
  void SetUp() override {
    g_disc = {{"DATA/A.BIN", {30, pattern(5000, 1)}},
              {"DATA/B.BIN", {24, pattern(2048, 2)}},
              {"DATA/COPY.BIN", {40, pattern(5000, 1)}}};
    ResidentServices services{};
    services.locate_file = locate;
    services.load_file = load;
    resident_set_services(services);
    for (const char* name : {"resident.invalid_spec", "resident.cache_rejected", "resident.verified",
                             "resident.prepared", "resident.prepare_failed"})
      base_[name] = counter(name);
    setenv("PSX_RESIDENT_CACHE", cache_.path().c_str(), 1);
    files_[0] = {"DATA/A.BIN", 0, nullptr};
    files_[1] = {"DATA/B.BIN", 2048, nullptr};
    files_[2] = {"DATA/COPY.BIN", 0, nullptr};
    // The request points at files_, so a test that edits a files_ entry changes what spec_ asks
    // for without touching spec_ itself.
    spec_ = {sizeof(ResidentSpec), "game", "lvl", files_, 3, 0, 0, derive_size, nullptr, 0};
  }
  // Without this, later tests in the process would inherit the path of this fixture's folder.
  void TearDown() override { unsetenv("PSX_RESIDENT_CACHE"); }

  // Installs a plan so that packs are cached (an empty mods root resolves
  // to a plan with a fingerprint).
  void open_plan() {
    // A failed ASSERT leaves only this helper, not the calling test, which then carries on without
    // a plan.
    std::string why;
    ASSERT_TRUE(mod_catalog_open(cache_.path() / "mods", "SLUS-00001", 0x80010000u, "", &why)) << why;
    ASSERT_TRUE(mod_launch_prepare("", &why, false)) << why;
    ASSERT_FALSE(mod_active_plan_fingerprint().empty());
  }

  std::string status() {
    char buf[8192];
    EXPECT_EQ(resident_status_json(buf, sizeof buf), 1);
    return buf;
  }

  // The folder does not exist until something is cached; the error code turns that into an empty
  // list instead of an exception. Directory order is unspecified, hence the sort.
  std::vector<fs::path> packs() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(cache_.path() / "game", ec), end; !ec && it != end; it.increment(ec))
      out.push_back(it->path());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Counted during this test.
  uint64_t counted(const char* name) { return counter(name) - base_[name]; }

  std::map<std::string, uint64_t> base_;
  tw_test::TempDir cache_{"tw-resident-"};
  ResidentFileSpec files_[3];
  ResidentSpec spec_;
};

// Follows one pack through its life: built and published, found again and verified, then found
// stale and rebuilt.
TEST_F(ResidentCache, BuildsVerifiesAndServesAPack) {
  open_plan();
  ResidentPack* pack = resident_prepare(&spec_);
  ASSERT_NE(pack, nullptr) << status();
  EXPECT_NE(status().find("\"state\":\"prepared\""), std::string::npos) << status();
  const std::vector<fs::path> written = packs();
  ASSERT_EQ(written.size(), 1u);
  const std::string name = written[0].filename().string();
  EXPECT_EQ(name.substr(0, 4), "lvl-");
  // The name is "lvl-", 32 further characters and ".pack", 41 characters in all.
  EXPECT_EQ(name.size(), 4u + 32u + 5u);
  // 3 files, 3 derived records; A and COPY share their blob; the derived
  // sizes of A and COPY share theirs too.
  ASSERT_EQ(resident_pack_file_count(pack), 3u);
  ASSERT_EQ(resident_pack_derived_count(pack), 3u);
  // Four blobs: A (6144 bytes), B (2048), A's derived size, B's derived
  // size at the next 16-byte boundary.
  const uint64_t data = 6144 + 2048 + 16 + 4;
  // The tables take 96 + 60 + 84 + 192 = 432 bytes and the data 8212, so the file is 8644 bytes
  // long. The last blob counts as its bare 4 bytes: nothing pads the end of the file.
  EXPECT_EQ(fs::file_size(written[0]), 96u + 20 * 3 + 28 * 3 + 48 * 4 + data);
  uint32_t size = 0, stored = 0;
  const uint8_t* a = resident_pack_file_data(pack, 0, &size, &stored);
  EXPECT_EQ(size, 5000u);
  EXPECT_EQ(stored, 6144u);
  // Equal pointers show that the two identical files are stored once. The size outputs may be
  // null.
  EXPECT_EQ(a, resident_pack_file_data(pack, 2, nullptr, nullptr));
  EXPECT_EQ(std::memcmp(a, g_disc["DATA/A.BIN"].bytes.data(), 5000), 0);
  EXPECT_EQ(resident_pack_modified_count(pack), 3u);  // no expected digests
  // Sector reads by LBA: B starts at 24, A at 30 (three sectors).
  uint32_t file = 99;
  // Sector 31 is one past A's start at 30, so the read begins 2048 bytes into A. Starting file at
  // 99 shows that the call really sets it.
  EXPECT_EQ(resident_pack_read(pack, 31, 2048, &file), a + 2048);
  EXPECT_EQ(file, 0u);
  // A occupies sectors 30 to 32. Sector 33 belongs to no file, so even a one-byte read fails.
  EXPECT_EQ(resident_pack_read(pack, 33, 1, &file), nullptr);  // past A's stored bytes
  EXPECT_EQ(resident_pack_read(pack, 23, 1, &file), nullptr);  // before every file

  // Found again: verified from the file, same contents.
  ResidentPack* again = resident_prepare(&spec_);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(status().find("\"state\":\"verified\""), std::string::npos) << status();
  EXPECT_EQ(counted("resident.verified"), 1u);
  uint32_t file_index = 9, value = 0, length = 0;
  uint8_t key[16];
  // Record 1 belongs to B.BIN. The call returns the blob and also fills in the owning file, the
  // value, the key and the blob length.
  const uint8_t* d = resident_pack_derived(again, 1, &file_index, &value, key, &length);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(file_index, 1u);
  EXPECT_EQ(value, 2048u);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(key[0], static_cast<uint8_t>(g_disc["DATA/B.BIN"].bytes[0]));

  // A file that moved on the disc makes the pack stale: rebuilt.
  g_disc["DATA/B.BIN"].lba = 25;
  // The move counts as a rejection and not merely as a miss, so the old pack was still found under
  // its key and then turned down for its stale location.
  ASSERT_NE(resident_prepare(&spec_), nullptr);
  EXPECT_EQ(counted("resident.cache_rejected"), 1u);
  EXPECT_NE(status().find("\"state\":\"prepared\""), std::string::npos);
}

// The length has to match exactly: a single extra byte at the end is enough to reject a pack whose
// other contents are intact.
TEST_F(ResidentCache, PackOneByteLongIsRejectedAndRebuilt) {
  open_plan();
  ASSERT_NE(resident_prepare(&spec_), nullptr);
  const fs::path path = packs().at(0);
  const uintmax_t exact = fs::file_size(path);
  // The temporary stream closes at the end of this statement, so the extra byte is on disk before
  // the size is read.
  std::ofstream(path, std::ios::binary | std::ios::app).put('\0');
  ASSERT_EQ(fs::file_size(path), exact + 1);
  ASSERT_NE(resident_prepare(&spec_), nullptr);
  EXPECT_EQ(counted("resident.cache_rejected"), 1u);
  EXPECT_NE(status().find("\"state\":\"prepared\""), std::string::npos) << status();
  EXPECT_EQ(fs::file_size(path), exact);
  // A third request has to verify, which shows that the rebuilt file is sound and not just the
  // right length.
  ASSERT_NE(resident_prepare(&spec_), nullptr);
  EXPECT_NE(status().find("\"state\":\"verified\""), std::string::npos) << status();
}

// The four foreign files are dated older than the real packs, so pruning that went by age or by
// the "lvl-" prefix alone would delete them first.
TEST_F(ResidentCache, PrunesOnlyOlderPacksOfTheSameFormat) {
  open_plan();
  const fs::path folder = cache_.path() / "game";
  fs::create_directories(folder);
  const auto now = fs::file_time_type::clock::now();
  const std::string hex32(32, 'a');
  auto plant = [&](const std::string& name, int hours_old) {
    const fs::path p = folder / name;
    std::ofstream(p) << "old";
    // The time is set after the stream has closed, because a later write would move it forward
    // again. All ages are taken from the single now value, which keeps their order fixed.
    fs::last_write_time(p, now - std::chrono::hours(hours_old));
    return p;
  };
  const fs::path newest = plant("lvl-" + std::string(32, '1') + ".pack", 1);
  const fs::path middle = plant("lvl-" + std::string(32, '2') + ".pack", 2);
  const fs::path oldest = plant("lvl-" + std::string(32, '3') + ".pack", 3);
  // Another format whose name begins with "lvl-", and names that only look
  // like packs: none of them is ours to delete.
  const fs::path other = plant("lvl-b-" + hex32 + ".pack", 9);
  const fs::path other2 = plant("lvl-b-" + std::string(26, 'c') + ".pack", 9);
  const fs::path upper = plant("lvl-" + std::string(32, 'A') + ".pack", 9);
  const fs::path note = plant("lvl-notes.pack", 9);
  // Keeps one older pack besides the current one. Of the packs aged 1, 2 and 3 hours, only the
  // one-hour pack survives.
  spec_.keep = 1;
  ASSERT_NE(resident_prepare(&spec_), nullptr);
  EXPECT_TRUE(fs::exists(newest));
  EXPECT_FALSE(fs::exists(middle));
  EXPECT_FALSE(fs::exists(oldest));
  for (const fs::path& p : {other, other2, upper, note}) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_EQ(packs().size(), 6u);  // current + newest older + the four foreign files
}

// Changing one request field leads to a second pack instead of reuse. With keep left at 0, the
// first pack is not removed, so two files are expected.
TEST_F(ResidentCache, KeyFollowsTheRequestExactly) {
  open_plan();
  ASSERT_NE(resident_prepare(&spec_), nullptr);
  spec_.budget = 737280000u;  // the default, but hashed as requested
  ASSERT_NE(resident_prepare(&spec_), nullptr);
  EXPECT_EQ(packs().size(), 2u);
}

TEST_F(ResidentCache, RefusalsAndFailures) {
  // Requests that break a rule count and return none.
  ResidentSpec bad = spec_;
  bad.title = "ga.me";
  EXPECT_EQ(resident_prepare(&bad), nullptr);
  bad = spec_;
  bad.format = "lv/l";
  EXPECT_EQ(resident_prepare(&bad), nullptr);
  bad = spec_;
  bad.file_count = 0;
  EXPECT_EQ(resident_prepare(&bad), nullptr);
  bad = spec_;
  bad.struct_size = 64;
  EXPECT_EQ(resident_prepare(&bad), nullptr);
  // Invalid requests have a counter of their own; they are not part of the prepare_failed total
  // checked at the end.
  EXPECT_EQ(counted("resident.invalid_spec"), 4u);

  // No plan: built in memory only, no file written.
  std::string why;
  // Opening the catalog without preparing a launch leaves the plan fingerprint empty, which is the
  // state needed here.
  ASSERT_TRUE(mod_catalog_open(cache_.path() / "mods", "SLUS-00001", 0, "", &why)) << why;
  ASSERT_TRUE(mod_active_plan_fingerprint().empty());
  ASSERT_NE(resident_prepare(&spec_), nullptr);
  EXPECT_NE(status().find("\"state\":\"prepared (uncached: no mod plan)\""), std::string::npos) << status();
  EXPECT_TRUE(packs().empty());

  // Strict with a digest the file does not have; then a matching one.
  const std::string b_sha = sha(g_disc["DATA/B.BIN"].bytes);
  files_[0].expected_sha256 = "0000000000000000000000000000000000000000000000000000000000000000";
  spec_.strict = 1;
  EXPECT_EQ(resident_prepare(&spec_), nullptr);
  EXPECT_NE(status().find("DATA/A.BIN: differs from the original disc"), std::string::npos) << status();
  files_[0].expected_sha256 = nullptr;
  // The request holds a bare pointer, so b_sha has to stay alive for all the later calls in this
  // test.
  files_[1].expected_sha256 = b_sha.c_str();
  ResidentPack* pack = resident_prepare(&spec_);
  ASSERT_NE(pack, nullptr);
  EXPECT_EQ(resident_pack_file_unchanged(pack, 1), 1u);
  // Strict mode is still on, yet this request succeeds: files without an expected digest count as
  // modified but do not fail it.
  EXPECT_EQ(resident_pack_modified_count(pack), 2u);

  // A derive callback that files its data under another file.
  spec_.derive = derive_wrong_file;
  EXPECT_EQ(resident_prepare(&spec_), nullptr);
  EXPECT_NE(status().find("DATA/A.BIN: derived blob names another file"), std::string::npos);
  // A file the disc does not have.
  spec_.derive = nullptr;
  files_[2].path = "NOPE.BIN";
  EXPECT_EQ(resident_prepare(&spec_), nullptr);
  EXPECT_NE(status().find("NOPE.BIN: not found on the disc"), std::string::npos);
  // The three failures are the digest mismatch, the misfiled derived blob and the absent file.
  EXPECT_EQ(counted("resident.prepare_failed"), 3u);
}

// The digest is taken over the bytes of all ranges joined in order. An end address is exclusive,
// so {4, 10} and {30, 33} give 6 + 3 = 9 bytes, and the empty range {20, 20} adds none.
TEST(ResidentReports, GuestRangeDigest) {
  // Static so that the read8 lambda can reach it without a capture; a capturing lambda would not
  // convert to a function pointer.
  static uint8_t ram[64];
  for (int i = 0; i < 64; ++i) ram[i] = static_cast<uint8_t>(i * 3);
  ModGuestLinks links{};
  links.read8 = [](uint32_t address) -> uint32_t { return ram[address & 63]; };
  mod_guest_attach(&links);
  const ResidentGuestRange ranges[] = {{4, 10}, {20, 20}, {30, 33}};
  std::string bytes;
  for (uint32_t a = 4; a < 10; ++a) bytes += static_cast<char>(ram[a]);
  for (uint32_t a = 30; a < 33; ++a) bytes += static_cast<char>(ram[a]);
  const std::string digest = sha(bytes);
  EXPECT_EQ(resident_check_guest_ranges(ranges, 3, digest.c_str()), 1);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(resident_check_guest_ranges(ranges, 3, upper.c_str()), 0);  // exact text only
  // Leaving out the third range drops its 3 bytes, so the same digest no longer matches.
  EXPECT_EQ(resident_check_guest_ranges(ranges, 2, digest.c_str()), 0);
  EXPECT_EQ(resident_check_guest_ranges(ranges, 0, digest.c_str()), 0);
  const ResidentGuestRange backwards[] = {{10, 4}};
  // A range that ends before it starts makes the check fail, unlike the empty range above, which
  // is accepted.
  EXPECT_EQ(resident_check_guest_ranges(backwards, 1, sha("").c_str()), 0);
  // links is a local variable, so it is detached before it goes out of scope.
  mod_guest_attach(nullptr);
}

// The exact text needs an empty event log, so no test that runs earlier in the process may record
// an event.
TEST(ResidentReports, EventsAndEscapedStatus) {
  char buf[4096];
  ASSERT_EQ(resident_events_json(buf, sizeof buf, 0, ~0ull, 100), 1);
  EXPECT_STREQ(buf, "{\"total\":0,\"capacity\":8192,\"entries\":[]}");
  // The last argument is reduced to a flag: 5 appears as "served":1, and the call returns 1.
  EXPECT_EQ(resident_event_record("serve", 2, 100, 2048, 5), 1);
  // Returns 0 but is still recorded, with a null operation name shown as "?".
  EXPECT_EQ(resident_event_record(nullptr, -1, 0, 0, 0), 0);
  ASSERT_EQ(resident_events_json(buf, sizeof buf, 0, ~0ull, 100), 1);
  EXPECT_STREQ(buf,
               "{\"total\":2,\"capacity\":8192,\"entries\":["
               "{\"seq\":0,\"frame\":0,\"cycle\":0,\"op\":\"serve\",\"file\":2,\"lba\":100,\"bytes\":2048,\"served\":1},"
               "{\"seq\":1,\"frame\":0,\"cycle\":0,\"op\":\"?\",\"file\":-1,\"lba\":0,\"bytes\":0,\"served\":0}]}");
  // With a limit of 1, the newest event is kept, not the oldest, and it retains its original
  // sequence number.
  ASSERT_EQ(resident_events_json(buf, sizeof buf, 0, ~0ull, 1), 1);
  EXPECT_NE(std::string(buf).find("\"seq\":1"), std::string::npos);
  EXPECT_EQ(std::string(buf).find("\"seq\":0"), std::string::npos);
  // A buffer too small for the text makes the call return 0.
  EXPECT_EQ(resident_events_json(buf, 10, 0, ~0ull, 1), 0);

  // A control character in a status text is escaped.
  ResidentServices none{};
  resident_set_services(none);
  ResidentFileSpec file = {"X.BIN", 0, nullptr};
  ResidentSpec spec = {sizeof(ResidentSpec), "t\tab", "f", &file, 1, 0, 0, nullptr, nullptr, 0};
  // The request fails, but the status still describes it, title included, which is what the
  // escaping check below reads.
  EXPECT_EQ(resident_prepare(&spec), nullptr);
  ASSERT_EQ(resident_status_json(buf, sizeof buf), 1);
  EXPECT_NE(std::string(buf).find("\"title\":\"t\\u0009ab\""), std::string::npos) << buf;
  EXPECT_EQ(resident_status_json(buf, 4), 0);
}

}  // namespace
