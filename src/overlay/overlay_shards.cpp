/*
 * Finds a game's compiled shard files on disk, decides which may stay in the index and records
 * which guest code they cover. A cache scan drives it: folder ownership is checked, .so files are
 * added to the registry, those failing the interface check are dropped, and the .ranges manifests
 * then fill the bucket, page and call-bit tables. All of this lives in one Registry, built by the
 * first reg() call, whose tables refer to one another by vector index, so cache entries must not
 * move once manifests are indexed. Smaller helpers fold guest addresses into RAM and compute
 * checksums and generation sums over ranges.
 */
#include "overlay/overlay_shards.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>

#include "overlay/overlay_api.h"
#include "overlay/overlay_api_links.h"
#include "overlay/overlay_dispatch.h"
#include "overlay/overlay_shadow.h"
#include "util/crc32.h"
#include "util/paths.h"

namespace overlay_shards {
namespace {
Registry* g_reg = nullptr;

// Carriage return counts as blank, so manifests with CRLF line ends pass the trailing-blank tests.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// Path comparison without regard to case, "/" and "\\" equal.
bool same_path(const std::string& a, const std::string& b) {
  // Folding case and slashes maps one character to one character, so differing lengths can never
  // match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x == '\\') x = '/';
    if (y == '\\') y = '/';
    if (std::tolower(static_cast<unsigned char>(x)) != std::tolower(static_cast<unsigned char>(y))) return false;
  }
  return true;
}

bool iequals(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string folder_of(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Shared-object names in a folder (the "*_*.so" listing), sorted.
std::vector<std::string> list_shards(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = opendir(folder.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    // The length test comes before the compare, whose start position n.size() - 3 would otherwise
    // wrap for very short names.
    if (n.find('_') == std::string::npos || n.size() < 3 || n.compare(n.size() - 3, 3, ".so") != 0) continue;
    names.push_back(n);
  }
  closedir(d);
  // readdir gives no fixed order; sorting keeps the index order, and which files fit under its
  // cap, the same from run to run.
  std::sort(names.begin(), names.end());
  return names;
}

struct ParseHex {
  bool ok;
  uint64_t value;
};

// 1 to max_digits hexadecimal digits followed by a blank or the end.
ParseHex parse_field(const char*& p, int max_digits) {
  while (is_blank(*p)) ++p;
  uint64_t v = 0;
  int n = 0;
  while (std::isxdigit(static_cast<unsigned char>(*p))) {
    // One digit too many fails the field rather than dropping high bits, so v cannot overflow for
    // limits up to 16.
    if (++n > max_digits) return {false, 0};
    const char c = *p++;
    v = (v << 4) | static_cast<uint64_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
  }
  // A field must end at a blank or the end of the line: "12 " gives 0x12, while "12G" and an empty
  // field fail.
  if (n == 0 || (*p && !is_blank(*p))) return {false, 0};
  return {true, v};
}

bool rest_blank(const char* p) {
  while (*p) {
    if (!is_blank(*p)) return false;
    ++p;
  }
  return true;
}

constexpr char kProvenance[] = "# tarnwheel overlay provenance ";
}  // namespace

// Empties each page's list (-1 means no node) and lifts the overflow state, which add() never
// clears itself.
void PageIndex::clear() {
  head.assign(kPages, -1);
  tail.assign(kPages, -1);
  nodes.clear();
  overflow = false;
}

// Appends the candidate to the list of each 4 KiB page its range touches. Start 0x1FFC with length
// 8 ends at 0x2003, so it joins pages 1 and 2. An empty range or one starting at or above 8 MiB
// adds nothing and still succeeds. False means the node cap was reached, possibly after some pages
// were already linked, and later calls fail too until clear().
bool PageIndex::add(int32_t candidate, uint32_t start, uint32_t length, size_t cap) {
  if (overflow) return false;
  if (start >= 0x800000u || length == 0) return true;
  const uint32_t last = std::min<uint32_t>(2047u, (start + length - 1) >> 12);
  for (uint32_t pg = start >> 12; pg <= last; ++pg) {
    // Looking at the tail alone is enough only while one candidate's ranges are added back to
    // back; interleaving candidates would put duplicates in a list.
    if (tail[pg] >= 0 && nodes[tail[pg]].candidate == candidate) continue;  // added by an earlier range
    if (nodes.size() >= cap) {
      overflow = true;
      return false;
    }
    nodes.push_back(PageNode{candidate, -1});
    // Links are indices, not pointers, because push_back may move the nodes.
    const int32_t n = static_cast<int32_t>(nodes.size() - 1);
    if (tail[pg] >= 0)
      nodes[tail[pg]].next = n;
    else
      head[pg] = n;
    tail[pg] = n;
  }
  return true;
}

// Builds the registry on first use. The call bitmap holds one bit per aligned word of 8 MiB:
// 0x800000 / 4 / 32 = 65536 words of 32 bits. In the entry table an entry of 0 marks a free slot.
Registry& reg() {
  if (!g_reg) {
    g_reg = new Registry();
    g_reg->bucket.assign(65536, -1);
    g_reg->mpages.clear();
    g_reg->entry_table.assign(kEntryTable, EntrySlot{0, -1});
    g_reg->cpages.clear();
    g_reg->call_bits.assign(0x800000 / 4 / 32, 0);
  }
  return *g_reg;
}

void reset_for_tests() {
  // The registry is never torn down in a run; tests start over with a new one
  // (loaded shards stay mapped).
  g_reg = nullptr;
  reg();
  overlay_tier::State& s = overlay_tier::state();
  // The state is destroyed and built again in the same storage, the object that state() refers to.
  s.~State();
  new (&s) overlay_tier::State();
  overlay_native_depth = 0;
  overlay_dispatch::reset();
  overlay_diff::reset();
}

// Folds a guest address to a RAM offset and tells whether the whole range fits there. folded is
// written only on success. Without the RAM hooks, or with no RAM yet, every range counts as
// outside.
bool range_in_ram(uint32_t start, uint32_t length, uint32_t* folded) {
  if (!overlay_core.ram || !overlay_core.ram_size) return false;
  const uint32_t size = overlay_core.ram_size();
  if (size == 0 || !overlay_core.ram()) return false;
  // Up to 2 MiB of RAM the address wraps at 2 MiB, so 0x80200010 becomes 0x10; with more RAM it
  // wraps at 8 MiB.
  const uint32_t mask = size > 0x200000u ? 0x7FFFFFu : 0x1FFFFFu;
  const uint32_t f = (start & 0x1FFFFFFFu) & mask;
  // The sum is taken in 64 bits so that a huge length cannot wrap round and pass.
  if (static_cast<uint64_t>(f) + length > size) return false;
  if (folded) *folded = f;
  return true;
}

// Runs one CRC through all ranges in the given order, so the same ranges in another order give
// another value. Any range outside RAM ends it with 0 and inside set to false; since 0 can also be
// a real CRC, callers should rely on inside.
uint32_t ranges_crc(const uint32_t* starts, const uint32_t* lengths, int count, bool* inside) {
  uint32_t crc = 0xFFFFFFFFu;
  for (int i = 0; i < count; ++i) {
    uint32_t f = 0;
    if (!range_in_ram(starts[i], lengths[i], &f)) {
      if (inside) *inside = false;
      return 0;
    }
    crc = crc32_update(crc, overlay_core.ram() + f, lengths[i]);
  }
  if (inside) *inside = true;
  return ~crc;
}

// Adds up the page generations of the ranges, modulo 2^32. Ranges outside RAM, or a missing hook,
// add nothing instead of reporting an error.
uint32_t ranges_gen_sum(const uint32_t* starts, const uint32_t* lengths, int count) {
  uint32_t sum = 0;
  for (int i = 0; i < count; ++i) {
    uint32_t f = 0;
    if (range_in_ram(starts[i], lengths[i], &f) && overlay_core.page_gen_sum)
      sum += overlay_core.page_gen_sum(f, lengths[i]);
  }
  return sum;
}

// Returns a position in entries, or -1. The position is good only until the next removal, because
// overlay_abi_preflight fills gaps with the last entry.
int find_entry(const std::string& path) {
  const Registry& r = reg();
  for (size_t i = 0; i < r.entries.size(); ++i)
    if (same_path(r.entries[i].path, path)) return static_cast<int>(i);
  return -1;
}

bool loaded_has(const std::string& path) {
  for (const std::string& p : reg().loaded)
    if (same_path(p, path)) return true;
  return false;
}

// Looks the entry up by linear probing from its hash, wrapping at 65536 slots. Only the low 16
// bits shape the hash, so 0x10000 and 0x20000 both start at slot 0 and the later one sits further
// along. Entry 0 is refused because 0 marks a free slot.
int32_t entry_first(uint32_t physical_entry) {
  if (physical_entry == 0) return -1;
  const Registry& r = reg();
  uint32_t h = (physical_entry * 31153u) & 0xFFFFu;
  for (uint32_t n = 0; n < kEntryTable; ++n) {
    const EntrySlot& s = r.entry_table[(h + n) & 0xFFFFu];
    // A free slot ends the search, so emptying a single slot in the middle of a run would hide the
    // entries behind it.
    if (s.entry == 0) return -1;
    if (s.entry == physical_entry) return s.first;
  }
  return -1;
}

// Tests the bit of an aligned word below 8 MiB. Address 0x10084 is word 0x4021, held in bit 1 of
// call_bits[0x201].
bool call_bit(uint32_t physical) {
  if (physical > 0x7FFFFFu || (physical & 3u)) return false;
  const uint32_t w = physical >> 2;
  return (reg().call_bits[w >> 5] >> (w & 31)) & 1u;
}

// Addresses that are misaligned or at or above 8 MiB are silently ignored, matching what call_bit
// answers for them.
void set_call_bit(uint32_t physical) {
  if (physical >= 0x800000u || (physical & 3u)) return;
  const uint32_t w = physical >> 2;
  reg().call_bits[w >> 5] |= 1u << (w & 31);
}

// Takes the segment from the name of the folder holding the file. Any name other than the two
// special ones means 0x80000000, so these names must agree with the subfolders that
// overlay_cache_scan visits.
uint32_t path_segment(const std::string& path) {
  const std::string folder = base_of(folder_of(path));
  if (iequals(folder, "seg-kuseg")) return 0x00000000u;
  if (iequals(folder, "seg-kseg1")) return 0xA0000000u;
  return 0x80000000u;
}
}  // namespace overlay_shards

using namespace overlay_shards;

// Reads exactly eight digits and stops at the first character that is not one, including the
// terminating zero, so a short string is not read past its end. A failure returns 0, which only ok
// tells apart from a parsed 0.
uint32_t overlay_parse_hex8(const char* s, bool* ok) {
  uint32_t v = 0;
  for (int i = 0; i < 8; ++i) {
    const char c = s[i];
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      if (ok) *ok = false;
      return 0;
    }
    v = (v << 4) | static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
  }
  if (ok) *ok = true;
  return v;
}

// Accepts eight hex digits, "_", eight hex digits and ".so", or the long form with a further "_"
// and eight digits before the suffix. The third number is checked but not returned. region and key
// are written only when the whole name is valid.
bool overlay_parse_dll_name(const char* name, uint32_t* region, uint32_t* key) {
  const size_t n = std::strlen(name);
  if (n != kNameShort && n != kNameLong) return false;
  if (std::strcmp(name + n - 3, ".so") != 0 || name[8] != '_') return false;
  if (n == kNameLong && name[17] != '_') return false;
  // ok3 starts true because the short form has no third number to check.
  bool ok1 = false, ok2 = false, ok3 = true;
  const uint32_t r = overlay_parse_hex8(name, &ok1);
  const uint32_t k = overlay_parse_hex8(name + 9, &ok2);
  if (n == kNameLong) overlay_parse_hex8(name + 18, &ok3);
  if (!ok1 || !ok2 || !ok3) return false;
  if (region) *region = r;
  if (key) *key = k;
  return true;
}

// The last folder name carries the code generator version, its hash, the configuration fingerprint
// and the format flavour, so builds that differ in any of them use separate folders.
std::string overlay_cache_dir(const char* flavor) {
  const overlay_tier::State& s = overlay_tier::state();
  char buf[1024];
  std::snprintf(buf, sizeof buf, "%s/%s/%s/%s/cg%d_%08x_gc%08x_f%u", s.cache_root, s.game_id, flavor,
                overlay_native_arch(), OVERLAY_CODEGEN_VERSION, OVERLAY_CODEGEN_HASH, s.config_fingerprint,
                OVERLAY_FORMAT_FLAVOR);
  return buf;
}


static bool folder_private_walk(const std::string& root, const std::string& folder);

// Both paths are resolved first, so symbolic links and ".." are gone before the prefix test. False
// is also the answer when either path does not exist.
bool overlay_cache_folder_private(const std::string& folder) {
  const overlay_tier::State& s = overlay_tier::state();
  char rbuf[PATH_MAX], fbuf[PATH_MAX];
  if (!realpath(s.cache_root, rbuf) || !realpath(folder.c_str(), fbuf)) return false;
  std::string root = rbuf;
  const std::string folder_c = fbuf;
  if (root == "/") return false;
  // The character after the prefix must be a slash, or a root of /a/cache would also accept
  // /a/cache2.
  if (folder_c.compare(0, root.size(), root) != 0 || (folder_c.size() > root.size() && folder_c[root.size()] != '/'))
    return false;
  return folder_private_walk(root, folder_c);
}

bool folder_private_walk(const std::string& root, const std::string& folder) {
  const uid_t me = geteuid();
  // The root and every folder below it down to the shard folder.
  size_t pos = root.size();
  // For root /c and folder /c/g/x this checks /c, /c/g and /c/g/x in turn. Parents matter because
  // whoever can write to one could replace the folder below it.
  while (true) {
    const std::string part = folder.substr(0, pos);
    struct stat st;
    if (stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // The same owner and mode rule that overlay_shard_fd_check applies to the file itself.
    if ((st.st_uid != me && st.st_uid != 0) || (st.st_mode & (S_IWGRP | S_IWOTH))) return false;
    if (pos >= folder.size()) return true;
    pos = folder.find('/', pos + 1);
    if (pos == std::string::npos) pos = folder.size();
  }
}

// Looks beside the shard for a file with the suffix .resident and returns 1 if the marker text
// lies anywhere in its first 255 bytes. A missing file gives 0.
int overlay_read_resident_marker(const std::string& dll_path) {
  std::string path = dll_path;
  const size_t dot = path.rfind('.');
  if (dot != std::string::npos) path.resize(dot);
  path += ".resident";
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return 0;
  char buf[256];
  const size_t n = std::fread(buf, 1, 255, f);
  std::fclose(f);
  buf[n] = '\0';
  static const char kMarker[] = "tarnwheel bios resident shard v1";
  const size_t m = sizeof kMarker - 1;
  for (size_t i = 0; i + m <= n; ++i)
    if (std::memcmp(buf + i, kMarker, m) == 0) return 1;
  return 0;
}

// Checks one record on its own: 1 to 16 aligned ranges below 8 MiB that do not overlap, with the
// entry inside one of them.
int overlay_manifest_record_valid(const OverlayManifestRecord& r) {
  if (!r.valid || r.count < 1 || r.count > 16) return 0;
  const uint32_t seg = r.entry & 0xE0000000u;
  if (seg != 0 && seg != 0x80000000u && seg != 0xA0000000u) return 0;
  // The mask covers address bits 23 to 28, so the physical entry must lie below 8 MiB; it must
  // also be word aligned.
  if ((r.entry & 0x1F800000u) != 0 || (r.entry & 3u)) return 0;
  const uint32_t pe = r.entry & 0x1FFFFFFFu;
  bool holds_entry = false;
  for (int i = 0; i < r.count; ++i) {
    const uint32_t s = r.starts[i], n = r.lengths[i];
    // Ranges have to be written with 0x80000000 addresses even when the entry belongs to another
    // segment.
    if (s < 0x80000000u || s > 0x807FFFFFu || (s & 3u)) return 0;
    if (n < 4 || (n & 3u)) return 0;
    const uint64_t ps = s & 0x1FFFFFFFu;
    if (ps + n > 0x800000u) return 0;
    for (int j = 0; j < i; ++j) {
      const uint64_t qs = r.starts[j] & 0x1FFFFFFFu;
      // Half-open overlap test: ranges that merely touch, such as 0x100 to 0x110 and 0x110 to
      // 0x120, are allowed.
      if (ps < qs + r.lengths[j] && qs < ps + n) return 0;
    }
    // The whole 4-byte instruction at the entry must fit in the range. n - 4 cannot wrap, since n
    // is at least 4 here.
    if (pe >= ps && pe - ps <= static_cast<uint64_t>(n) - 4) holds_entry = true;
  }
  return holds_entry ? 1 : 0;
}

// Parses a .ranges file line by line into a local manifest and moves it to out only when
// everything passed, so a refused file leaves out untouched. One bad line refuses the whole file.
bool overlay_read_provenance(const std::string& path, OverlayManifest* out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  OverlayManifest m;
  m.records.reserve(1024);
  bool bad = false, seen_s = false, seen_f = false, headers = false;
  std::string line;
  auto finish_line = [&](std::string& l) {
    // Length rules: 159 characters, 128 before the first CR.
    if (l.size() > 159) return false;
    const size_t cr = l.find('\r');
    if ((cr == std::string::npos ? l.size() : cr) > 128) return false;
    // A zero byte would end the C-string parsing below early and hide the rest of the line.
    for (unsigned char c : l)
      if (c == 0 || c >= 0x80) return false;
    if (l.compare(0, sizeof kProvenance - 1, kProvenance) == 0) {
      std::string t = l;
      if (!t.empty() && t.back() == '\r') t.pop_back();
      int kind = -1;
      // The prefix has 31 characters and each kind name 9, hence 40. Only the first header can set
      // a kind; a second one turns it into -1.
      if (!headers && t.size() == 40) {
        if (t.compare(31, 9, "hosted-v1") == 0) kind = 1;
        if (t.compare(31, 9, "orphan-v1") == 0) kind = 2;
      }
      m.kind = headers ? -1 : kind;
      headers = true;
      return true;
    }
    const char* p = l.c_str();
    while (is_blank(*p)) ++p;
    const char tag = *p;
    // A tag is a single letter followed by a blank or the end. Other lines, comments among them,
    // are skipped without error.
    if ((tag != 'F' && tag != 'P' && tag != 'R' && tag != 'S') || (p[1] && !is_blank(p[1]))) return true;
    ++p;
    if (tag == 'S') {
      const ParseHex v = parse_field(p, 8);
      // The segment line may appear once and must precede the first F line, because each F line is
      // checked against it at once.
      if (!v.ok || !rest_blank(p) || seen_s || seen_f) return false;
      if (v.value != 0 && v.value != 0x80000000u && v.value != 0xA0000000u) return false;
      m.segment = static_cast<uint32_t>(v.value);
      seen_s = true;
    } else if (tag == 'F') {
      const ParseHex a = parse_field(p, 8);
      if (!a.ok) return false;
      const ParseHex c = parse_field(p, 8);
      if (!c.ok || !rest_blank(p)) return false;
      if ((static_cast<uint32_t>(a.value) & 0xE0000000u) != m.segment) return false;
      OverlayManifestRecord r;
      r.entry = static_cast<uint32_t>(a.value);
      r.crc = static_cast<uint32_t>(c.value);
      m.records.push_back(r);
      seen_f = true;
    } else if (tag == 'R') {
      const ParseHex s = parse_field(p, 8);
      if (!s.ok) return false;
      const ParseHex n = parse_field(p, 8);
      if (!n.ok || !rest_blank(p)) return false;
      // An R line belongs to the latest F line; before the first one it is checked for form and
      // then ignored.
      if (m.records.empty()) return true;
      OverlayManifestRecord& r = m.records.back();
      if (r.count >= 16 || n.value == 0) return false;
      r.starts[r.count] = static_cast<uint32_t>(s.value);
      r.lengths[r.count] = static_cast<uint32_t>(n.value);
      ++r.count;
    } else {
      const ParseHex v = parse_field(p, 16);
      // The pair number may have 16 digits and may appear only once.
      if (!v.ok || !rest_blank(p) || m.pair_present) return false;
      m.pair_id = v.value;
      m.pair_present = true;
    }
    return true;
  };
  int c;
  while (!bad && (c = std::fgetc(f)) != EOF) {
    if (c == '\n') {
      bad = !finish_line(line);
      line.clear();
    } else {
      line.push_back(static_cast<char>(c));
      // Stops reading early, so a file without line breaks cannot grow the buffer without bound.
      if (line.size() > 160) bad = true;
    }
  }
  // The last line may lack a newline and still counts.
  if (!bad && !line.empty()) bad = !finish_line(line);
  std::fclose(f);
  if (bad || m.records.empty()) return false;
  if (!overlay_manifest_record_valid(m.records.back())) return false;
  for (size_t i = 0; i < m.records.size(); ++i) {
    const OverlayManifestRecord& r = m.records[i];
    if (r.count < 1) return false;
    const uint32_t pe = r.entry & 0x1FFFFFFFu;
    bool holds = false;
    for (int k = 0; k < r.count; ++k) {
      const uint64_t s = r.starts[k] & 0x1FFFFFFFu;
      if (s > 0x7FFFFFu || s + r.lengths[k] > 0x800000u) return false;
      if (pe >= s && pe < s + r.lengths[k]) holds = true;
    }
    if (!holds) return false;
    // Two records with the same physical entry refuse the file.
    for (size_t j = 0; j < i; ++j)
      if ((m.records[j].entry & 0x1FFFFFFFu) == pe) return false;
  }
  *out = std::move(m);
  return true;
}

// Adds the folder's well-named shards that are not indexed yet. Entries of earlier scans stay, and
// their paths keep a rescan from adding them twice.
void overlay_cache_index(const std::string& folder, uint8_t flavor) {
  Registry& r = reg();
  for (const std::string& name : list_shards(folder)) {
    uint32_t region = 0, key = 0;
    if (!overlay_parse_dll_name(name.c_str(), &region, &key)) continue;
    if (static_cast<int>(r.entries.size()) >= kCacheIdxCap) {
      overlay_last_msg_set(
          "*** CACHE INDEX FULL (%d): further DLLs in %s are being IGNORED — their regions will run interpreted. "
          "Raise CACHE_IDX_CAP.",
          kCacheIdxCap, folder.c_str());
      return;
    }
    const std::string path = folder + "/" + name;
    if (find_entry(path) >= 0) continue;
    OverlayCacheEntry e;
    e.region = region;
    e.key = key;
    e.segment = path_segment(path);
    struct stat st;
    // If stat fails, the entry is still added, with write_time left at its default.
    if (stat(path.c_str(), &st) == 0) e.write_time = static_cast<uint64_t>(st.st_mtime);
    e.flavor = flavor;
    e.path = path;
    e.resident = overlay_read_resident_marker(path);
    r.entries.push_back(std::move(e));
  }
}

// Removes shards whose interface word cannot be read or differs from this build's. The marker file
// name contains the expected word, so a build with another word does not accept this one's marker
// and checks the folder again.
void overlay_abi_preflight(const std::string& folder) {
  char marker[1100];
  std::snprintf(marker, sizeof marker, "%s/.abi_%08x.ok", folder.c_str(), OVERLAY_SHARD_ABI);
  if (access(marker, F_OK) == 0) return;
  DIR* d = opendir(folder.c_str());
  if (!d) return;
  closedir(d);
  Registry& r = reg();
  int rejected = 0, kept = 0;
  for (const std::string& name : list_shards(folder)) {
    if (!overlay_parse_dll_name(name.c_str(), nullptr, nullptr)) continue;
    const std::string path = folder + "/" + name;
    // Read from the file, never by loading it: a shard's constructors must
    // not run before it has passed its checks.
    uint32_t word = 0;
    std::string why;
    const bool ok = overlay_shard_file_check(path, &word, &why) && word == OVERLAY_SHARD_ABI;
    // A shard that was readable but has another word leaves why empty and shows up only in the
    // summary count.
    if (!ok && !why.empty()) overlay_last_msg_set("overlay shard %s %s -- not loaded", path.c_str(), why.c_str());
    if (ok) {
      ++kept;
      continue;
    }
    ++rejected;
    const int i = find_entry(path);
    if (i >= 0) {
      // Filling the gap with the last entry changes positions. This is harmless only because
      // overlay_cache_scan builds owner and dll_chain, which hold those positions, after all
      // folders are done.
      if (static_cast<size_t>(i) + 1 != r.entries.size()) r.entries[i] = std::move(r.entries.back());
      r.entries.pop_back();
    }
  }
  // With any rejection no marker is written, so the next scan checks the folder again.
  if (rejected > 0) {
    overlay_last_msg_set("abi preflight: rejected %d stale DLL(s), kept %d in %s", rejected, kept, folder.c_str());
    return;
  }
  if (FILE* f = std::fopen(marker, "wb")) std::fclose(f);
}

// Explains an empty cache: it reports sibling "cg" folders that do hold shards but were made under
// another version, hash or configuration.
void overlay_cache_hash_check(const char* flavor) {
  const overlay_tier::State& s = overlay_tier::state();
  char arch_dir[1024], own[128];
  std::snprintf(arch_dir, sizeof arch_dir, "%s/%s/%s/%s", s.cache_root, s.game_id, flavor, overlay_native_arch());
  // This must stay the same text as the last part of overlay_cache_dir, or the build's own folder
  // would be reported as foreign.
  std::snprintf(own, sizeof own, "cg%d_%08x_gc%08x_f%u", OVERLAY_CODEGEN_VERSION, OVERLAY_CODEGEN_HASH,
                s.config_fingerprint, OVERLAY_FORMAT_FLAVOR);
  DIR* d = opendir(arch_dir);
  if (!d) return;
  std::vector<std::string> found;
  while (dirent* e = readdir(d))
    if (std::strncmp(e->d_name, "cg", 2) == 0) found.emplace_back(e->d_name);
  closedir(d);
  std::sort(found.begin(), found.end());
  for (const std::string& name : found) {
    if (name == own) continue;
    bool any = false;
    for (const std::string& n : list_shards(std::string(arch_dir) + "/" + name))
      if (n.find('_') != std::string::npos) any = true;
    if (!any) continue;
    overlay_last_msg_set(
        "*** OVERLAY CACHE HASH MISMATCH: this build reads %s/%s but shards exist under %s/%s. The autocompile is "
        "writing to a DIFFERENT codegen/config hash than this runtime reads -> ALL overlays run INTERPRETED (slow). "
        "Fix overlay_autocompile_cmd's --recompiler/--runtime-include to match THIS build's framework.",
        flavor, own, flavor, name.c_str());
  }
}

// Rebuilds the index for the current game. Entries are kept between scans, while the manifest
// tables are emptied and filled again from the .ranges files.
void overlay_cache_scan(void) {
  Registry& r = reg();
  const overlay_tier::State& s = overlay_tier::state();
  // The id becomes part of a path, so it is checked before any folder name is built from it.
  if (!path_game_id_ok(s.game_id)) {
    overlay_last_msg_set("overlay cache: game id '%s' is not usable as a folder name -- overlays run interpreted",
                         s.game_id);
    return;
  }
  static const struct {
    const char* name;
    uint8_t flavor;
  } kFlavors[] = {{"gcc", 2}, {"tcc", 1}};
  for (const auto& fl : kFlavors) {
    const std::string base = overlay_cache_dir(fl.name);
    for (const char* sub : {"", "seg-kuseg", "seg-kseg1"}) {
      const std::string folder = sub[0] ? base + "/" + sub : base;
      struct stat st;
      if (stat(folder.c_str(), &st) != 0) continue;
      // This comes before indexing, so nothing from a refused folder is added by this scan.
      if (!overlay_cache_folder_private(folder)) {
        overlay_last_msg_set("overlay cache %s can be written by other users -- its shards are not loaded",
                             folder.c_str());
        continue;
      }
      // Indexing has to come first: the preflight drops rejected files from the index, and the
      // other order would put them back.
      overlay_cache_index(folder, fl.flavor);
      overlay_abi_preflight(folder);
    }
  }
  // Entries from an earlier scan were read when first added, so their markers are read again here.
  for (OverlayCacheEntry& e : r.entries) e.resident = overlay_read_resident_marker(e.path);

  std::fill(r.call_bits.begin(), r.call_bits.end(), 0u);
  r.manifest.clear();
  r.manifest_overflow = false;
  std::fill(r.bucket.begin(), r.bucket.end(), -1);
  r.dll_chain.assign(r.entries.size(), -1);
  r.mpages.clear();

  for (size_t ei = 0; ei < r.entries.size(); ++ei) {
    OverlayCacheEntry& e = r.entries[ei];
    e.function_count = 0;
    e.indexed_count = 0;
    e.manifest_ok = 0;
    if (e.path.size() < 3 || e.path.compare(e.path.size() - 3, 3, ".so") != 0) continue;
    const std::string mpath = e.path.substr(0, e.path.size() - 3) + ".ranges";
    OverlayManifest m;
    if (!overlay_read_provenance(mpath, &m)) continue;
    // A manifest must agree with the folder the shard lies in; otherwise the shard gets no
    // manifest records.
    if (m.segment != e.segment) {
      overlay_last_msg_set("manifest %s names segment 0x%08X, its directory 0x%08X -- left to the interpreter",
                           mpath.c_str(), m.segment, e.segment);
      continue;
    }
    e.manifest_ok = 1;
    e.function_count = static_cast<int32_t>(m.records.size());
    // After an overflow later shards still get their function_count, but nothing more is indexed,
    // so indexed_count stays behind.
    if (r.manifest_overflow) continue;
    for (const OverlayManifestRecord& rec : m.records) {
      if (!rec.valid || rec.count < 1) continue;
      const uint32_t pe = rec.entry & 0x1FFFFFFFu;
      // Set before the capacity test, so the record that hits the cap still gets its call bit.
      set_call_bit(pe);
      if (static_cast<int>(r.manifest.size()) >= kManifestCap) {
        r.manifest_overflow = true;
        break;
      }
      const int32_t mi = static_cast<int32_t>(r.manifest.size());
      OverlayManifestCandidate mc;
      mc.owner = static_cast<int32_t>(ei);
      mc.record = rec;
      mc.next_in_dll = r.dll_chain[ei];
      // The new record goes to the front of its hash bucket and of its shard's chain, so walking
      // either one meets the latest record first.
      const uint32_t b = (pe * 31153u) & 0xFFFFu;
      mc.next_bucket = r.bucket[b];
      r.manifest.push_back(mc);
      r.dll_chain[ei] = mi;
      r.bucket[b] = mi;
      ++e.indexed_count;
      for (int k = 0; k < rec.count && !r.manifest_overflow; ++k) {
        const uint32_t ps = rec.starts[k] & 0x1FFFFFFFu;
        if (ps >= 0x800000u) continue;
        uint32_t folded = 0;
        // The hook takes the folded RAM offset, whereas the page index keeps the unfolded address;
        // with 2 MiB of RAM the two differ above 0x1FFFFF.
        if (range_in_ram(ps, rec.lengths[k], &folded) && overlay_core.mark_code_pages)
          overlay_core.mark_code_pages(folded, rec.lengths[k]);
        if (!r.mpages.add(mi, ps, rec.lengths[k], kManifestPageNodes)) r.manifest_overflow = true;
      }
      if (r.manifest_overflow) break;
    }
  }
  // The bitmap was cleared above, so entries of candidates already in the registry must be put
  // back.
  for (const OverlayCandidate& c : r.cands) set_call_bit(c.entry);
  if (r.entries.empty()) {
    overlay_cache_hash_check("gcc");
    overlay_cache_hash_check("tcc");
  }
  // Being static, the flag is read from the environment only at the first scan that gets this far.
  static const bool inventory = overlay_tier::env_flag("PSX_OVERLAY_CACHE_INVENTORY");
  if (inventory) {
    std::fprintf(stderr, "overlay cache scan: %d shared library file(s) indexed [arch=%s]\n",
                 static_cast<int>(r.entries.size()), overlay_native_arch());
    for (size_t i = 0; i < r.entries.size(); ++i) {
      const OverlayCacheEntry& e = r.entries[i];
      std::fprintf(stderr, "  [%d] %s (region=0x%08X, functions=%d%s)\n", static_cast<int>(i),
                   base_of(e.path).c_str(), e.region, e.indexed_count, e.resident ? ", BIOS-resident" : "");
    }
    std::fflush(stderr);
  }
}
