/*
 * Records which guest RAM was executed, stores that evidence as a JSON capture file with history
 * copies, and asks the compile job to run once a periodic capture is stored. Evidence is read live
 * or from a snapshot, and both routes end in store_write, which publishes under one lock and uses
 * sequence numbers to keep older evidence from replacing newer. Memory about to be replaced goes
 * through a bounded queue to the preserve thread; periodic captures use a separate writer thread,
 * which overlay_autocapture_tick starts, joins and retries. Live writes, preservation and new
 * autocaptures wait until overlay_capture_note_load has seen a load after the game was entered.
 */
#include "overlay/overlay_capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "overlay/overlay_autocompile.h"
#include "overlay/overlay_links.h"
#include "overlay/overlay_api.h"
#include "overlay/overlay_shards.h"
#include "platform/atomic_file.h"
#include "platform/thread.h"
#include "util/fnv.h"

namespace {

// Paths of this many bytes or more are refused by overlay_capture_set_path. The temporary name in
// store_write has 64 bytes more, enough for the process number, the sequence number and ".tmp".
constexpr size_t kPathLimit = 768;
constexpr uint32_t kWindowBytes = 0x800000;   // the 8 MiB RAM window of the bitmaps
// One bit stands for a 4-byte word, so 65536 elements * 32 bits * 4 bytes cover 8 MiB. Snapshot
// bitmaps have this size whatever ram_size reports.
constexpr uint32_t kWordBitmapWords = 65536;  // u32 elements of a word bitmap
constexpr uint32_t kMaxRecords = 4096;
// Bounds beyond which evidence is written at once or loads are not kept.
constexpr size_t kMaxRecordBytes = 64u << 20;
// Each queued snapshot holds a copy of the whole RAM, so this bounds memory use. Retries and the
// last snapshot at shutdown are queued without this check.
constexpr size_t kMaxPreserveQueue = 16;
constexpr size_t kBlock = 65536;

// --------------------------------------------------------------------------
// Guest links.

OverlayGuestLinks g_links{};

uint32_t ram_size() { return g_links.ram_size ? g_links.ram_size() : 0; }
uint8_t* ram() { return g_links.ram ? g_links.ram() : nullptr; }
// Without a mask link the mask is the size less one, which works as a mask only for a power of
// two: 0x200000 gives 0x1FFFFF.
uint32_t ram_mask() { return g_links.ram_mask ? g_links.ram_mask() : (ram_size() ? ram_size() - 1 : 0); }
bool game_entered() { return g_links.game_entered && g_links.game_entered(); }
uint64_t frame_now() { return g_links.frame_count ? g_links.frame_count() : 0; }
uint64_t ms_now() { return g_links.now_ms ? g_links.now_ms() : 0; }

// word is a byte offset divided by 4: offset 0x1084 is word 1057, which is element 33, bit 1. A
// null bitmap reads as all clear.
bool bit(const uint32_t* bits, uint32_t word) { return bits && ((bits[word >> 5] >> (word & 31)) & 1u); }

// --------------------------------------------------------------------------
// Snapshots.

struct Snapshot;

}  // namespace

// Holds its own copies of RAM and bitmaps, so a background thread can write them out while the
// guest goes on changing the originals.
struct OverlayCaptureSnapshot {
  std::vector<uint8_t> ram;
  std::vector<uint32_t> dispatch, segments, executed, page_bits;
  uint32_t ram_size = 0;
  uint32_t page_words = 0;
  // The hash from store_write, or 0 while unwritten or after a failure. The writer thread sets it
  // before it reports state 2.
  uint64_t result = 0;
  // Drawn when the snapshot is taken, not when it is written, so a late retry still counts as
  // older than captures taken after it.
  uint64_t sequence = 0;
  uint64_t not_before_frame = 0;
  // Counts failed periodic writes and sets their delay in schedule_retry; retries below counts
  // failures in the preserve thread.
  uint32_t attempts = 0;
  uint32_t retries = 0;
};

namespace {

// Adds no members. Snapshots are allocated as this type in take_snapshot, and the downcasts in the
// public snapshot functions depend on that.
struct Snapshot : OverlayCaptureSnapshot {};

struct LoadRecord {
  uint32_t address, length;
  std::vector<uint8_t> bytes;
};

// lock covers publication and the history fields, qmu covers the preserve queue, and writer_state
// hands pending to the writer thread and back. The autocapture and compile request fields have no
// lock of their own.
struct Store {
  std::mutex lock;  // publication of every store write
  std::string path = "overlay_captures.json";
  std::atomic<bool> enabled{false};
  bool armed = false;
  std::atomic<uint32_t> write_seq{0};
  // Highest sequence number renamed over the capture file. Numbers start at 1, so the first store
  // passes the comparison with 0.
  uint64_t last_published = 0;

  bool history = false;
  std::string immutable_dir;
  std::string game_tag = "UNKNOWN";
  std::string addendum_path = "./overlay_captures.addendum.jsonl";
  std::string session;
  uint32_t history_seq = 0;
  uint64_t last_appended = 0;
  bool last_appended_valid = false;

  std::vector<LoadRecord> records;
  // Must equal the sum of the byte counts held in records; the 64 MiB limit is checked against it.
  size_t record_bytes = 0;
  bool records_full_reported = false;

  // Preserve queue.
  std::mutex qmu;
  std::condition_variable qcv;
  std::deque<Snapshot*> queue;
  // Asks the preserve thread to end once its queue is empty, not at once.
  bool stop = false;
  std::thread preserve;
  bool preserve_started = false;
  bool queue_full_reported = false;

  // Autocapture.
  std::atomic<bool> autocapture{false};
  std::atomic<int> writer_state{0};  // 0 idle, 1 writing, 2 written
  // Stays set after a failed write so that the same evidence is tried again; while it is set, the
  // tick takes no new snapshot.
  Snapshot* pending = nullptr;
  std::thread writer;
  int gate = 0;
  bool sampled = false;
  uint64_t sample_frame = 0, sample_ms = 0;
  uint64_t last_dispatch = 0, last_insns = 0;
  uint64_t dispatch_pressure = 0, insn_pressure = 0;
  // End of the pause in frames and in milliseconds. The pause is over as soon as either one is
  // reached.
  uint64_t cooldown_frame = 0, cooldown_ms = 0;
  // Compile request.
  bool request = false;
  // The capture to be compiled and the first frame at which a start may be tried.
  uint64_t request_hash = 0, request_frame = 0;
  uint32_t request_deferrals = 0;
  // Capture hash and registered count at the last started run. When both are unchanged,
  // request_compile skips the run; a count of -1 stands for no run yet.
  uint64_t last_compiled_hash = 0;
  int last_compiled_count = -1;
  uint32_t backoff = 1;
  uint32_t futile_skips = 0;
  uint32_t triggers = 0;
  const AutocompileBackendOps* ops = nullptr;  // null: the program's job
};

Store& store() {
  static Store* s = new Store();  // writer threads may outlive static destruction
  return *s;
}

const AutocompileBackendOps& compile_ops() {
  Store& s = store();
  return s.ops ? *s.ops : *autocompile_backend_ops();
}

// The folder part of a path ("." when it has none), at most 511 characters.
std::string folder_of(const std::string& p) {
  // A file directly under the root gives an empty string, so adding "/name" to the result still
  // forms a path in the root.
  const size_t cut = p.find_last_of("/\\");
  if (cut == std::string::npos) return ".";
  return p.substr(0, std::min<size_t>(cut, 511));
}

// The quotes are part of the result, which goes into the JSON lists as it is: 0x80010000 becomes
// "0x80010000".
std::string hex8(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "\"0x%08X\"", v);
  return b;
}

void base64(std::string& out, const uint8_t* p, size_t n) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // Three bytes make a 24-bit value, so v >> 18 is at most 63 and needs no mask.
    const uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
    out += a[v >> 18], out += a[(v >> 12) & 63], out += a[(v >> 6) & 63], out += a[v & 63];
  }
  // One byte left over gives two characters and two pads: 0xFF becomes "/w==". Two bytes left over
  // give three characters and one pad.
  if (n - i == 1) {
    const uint32_t v = uint32_t(p[i]) << 16;
    out += a[v >> 18], out += a[(v >> 12) & 63], out += "==";
  } else if (n - i == 2) {
    const uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8;
    out += a[v >> 18], out += a[(v >> 12) & 63], out += a[(v >> 6) & 63], out += '=';
  }
}

// The evidence a store write reads: live bitmaps or a snapshot's copies.
struct Evidence {
  // These pointers are borrowed: the guest memory or the snapshot behind them must stay in place
  // until store_write returns.
  const uint8_t* ram;
  uint32_t ram_size;
  const uint32_t* dispatch;
  // In the order kuseg, kseg0, kseg1, as write_json prints them.
  const uint32_t* segments[3];
  const uint32_t* executed;
  const uint32_t* page_bits;
  uint32_t page_words;
};

// Lists the words in [start, end) whose bit is set. or_mask adds the segment: offset 0x10000 with
// 0x80000000 prints as "0x80010000".
void pc_list(std::string& out, const uint32_t* bits, uint32_t start, uint32_t end, uint32_t or_mask) {
  out += '[';
  bool first = true;
  for (uint32_t off = start; off < end; off += 4) {
    if (!bit(bits, off >> 2)) continue;
    if (!first) out += ", ";
    first = false;
    out += hex8(off | or_mask);
  }
  out += ']';
}

// Appends the capture objects of pages [first, end) to objects.
void write_json(std::vector<std::string>& objects, uint32_t first, uint32_t end, const Evidence& e) {
  const uint32_t ram_pages = e.ram_size / 4096;
  // Limits the range to real RAM and to the length of page_bits, so selected() cannot read past
  // the bitmap.
  end = std::min(end, std::min(ram_pages, e.page_words * 32));
  auto selected = [&](uint32_t p) { return (e.page_bits[p >> 5] >> (p & 31)) & 1u; };
  uint32_t p = first;
  while (p < end) {
    if (!selected(p)) {
      ++p;
      continue;
    }
    // Neighbouring selected pages become one object, so code that crosses a page boundary stays in
    // one piece.
    const uint32_t b = p;
    while (p < end && selected(p)) ++p;
    const uint32_t start = b * 4096;
    uint32_t size = (p - b) * 4096;
    // Adds the word that follows the run when RAM reaches that far. Pages 16 and 17 give start
    // 0x10000 and size 8196 with guard_bytes 4; a run that ends at the top of RAM gets no guard.
    const uint32_t guard = start + size + 4 <= e.ram_size ? 4 : 0;
    size += guard;
    bool any = false;
    for (uint32_t off = start; off < start + size && !any; off += 4)
      any = bit(e.executed, off >> 2) || bit(e.dispatch, off >> 2);
    if (!any) continue;
    std::string o;
    // Base64 needs four characters for three bytes; the 1024 is a starting allowance for the rest,
    // and the string still grows when the lists are longer.
    o.reserve(size * 4 / 3 + 1024);
    char line[160];
    o += "  {\n    \"schema\": \"tarnwheel overlay capture v3\",\n";
    std::snprintf(line, sizeof line, "    \"load_addr\": \"0x%08X\",\n    \"size\": %u,\n    \"guard_bytes\": %u,\n",
                  (start & ram_mask() & 0x7FF000u) | 0x80000000u, size, guard);
    o += line;
    o += "    \"bytes_b64\": \"";
    base64(o, e.ram + start, size);
    o += "\",\n    \"executed_pcs\": ";
    pc_list(o, e.executed, start, start + size, 0x80000000u);
    o += ",\n    \"dispatch_entry_pcs\": ";
    pc_list(o, e.dispatch, start, start + size, 0x80000000u);
    o += ",\n    \"dispatch_entry_segments\": {\"kuseg\": ";
    std::string seg;
    // Segment bits count only where a dispatch entry was recorded.
    auto seg_list = [&](const uint32_t* bits, uint32_t or_mask) {
      o += '[';
      bool first_item = true;
      for (uint32_t off = start; off < start + size; off += 4) {
        if (!bit(e.dispatch, off >> 2) || !bit(bits, off >> 2)) continue;
        if (!first_item) o += ", ";
        first_item = false;
        o += hex8(off | or_mask);
      }
      o += ']';
    };
    // The same word appears in several lists when it was entered through several segments. Offset
    // 0x10000 prints as 0x00010000, 0x80010000 or 0xA0010000.
    seg_list(e.segments[0], 0);
    o += ", \"kseg0\": ";
    seg_list(e.segments[1], 0x80000000u);
    o += ", \"kseg1\": ";
    seg_list(e.segments[2], 0xA0000000u);
    o += "},\n    \"function_entry_pcs\": [],\n    \"seeds\": ";
    pc_list(o, e.dispatch, start, start + size, 0x80000000u);
    o += "\n  }";
    objects.push_back(std::move(o));
  }
}

std::string capture_text(const Evidence& e) {
  std::vector<std::string> objects;
  // The floor page is at least 16, so without a region_floor link the middle range is empty. A
  // floor of 0x98000 gives page 152.
  const uint32_t floor_page = std::max<uint32_t>(16, (g_links.region_floor ? g_links.region_floor() : 0) / 4096);
  const uint32_t last = e.page_words * 32;
  // The three ranges are written separately so that no object crosses their boundaries: a run over
  // pages 14 to 17 becomes one object for 14 and 15 and another for 16 and 17.
  write_json(objects, 0, 16, e);
  write_json(objects, 16, floor_page, e);
  write_json(objects, floor_page, last, e);
  std::string out = "[\n";
  for (size_t i = 0; i < objects.size(); ++i) {
    if (i) out += ",\n";
    out += objects[i];
  }
  out += "\n]\n";
  return out;
}

bool write_all(int fd, const char* p, size_t n) {
  while (n) {
    // write may accept fewer bytes than asked or be interrupted by a signal, hence the loop. A
    // return of 0 counts as failure, which prevents an endless loop.
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// FNV-1a of a file read back in 64 KiB blocks; 0 on a read error.
uint64_t hash_file(const std::string& path, std::string* content) {
  // A file that cannot be opened also gives 0. content receives the bytes as read back, and the
  // history copies are made from those.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  uint64_t h = kFnv64Basis;
  std::vector<char> buf(kBlock);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return 0;
    }
    if (n == 0) break;
    h = fnv1a64_update(h, buf.data(), static_cast<size_t>(n));
    content->append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return h;
}

bool same_content(const std::string& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<char> buf(kBlock);
  size_t at = 0;
  bool same = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The end of the file must fall exactly at the end of content, so a shorter file is not the
      // same. A longer one fails the bound check below before memcmp could read past content.
      same = same && n == 0 && at == content.size();
      break;
    }
    if (at + static_cast<size_t>(n) > content.size() || std::memcmp(buf.data(), content.data() + at, n) != 0) {
      same = false;
      break;
    }
    at += static_cast<size_t>(n);
  }
  ::close(fd);
  return same;
}

bool file_exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The stored array with white space outside strings removed.
std::string compact_json(const std::string& text) {
  // Line feeds have to go because the addendum holds one record per line.
  std::string out;
  out.reserve(text.size());
  // escape marks the character after a backslash, so that \" inside a string does not end it.
  bool in_string = false, escape = false;
  for (char c : text) {
    if (in_string) {
      out += c;
      if (escape) escape = false;
      else if (c == '\\') escape = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    out += c;
  }
  return out;
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04X", c);
      out += b;
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Appends one line to the addendum (a line feed first when its last line
// was cut off).
bool append_line(const std::string& path, const std::string& line) {
  // Opened for reading too, because the last byte is checked with pread below.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = true;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    // Starts as a line feed so that a failed pread adds no extra line.
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') ok = write_all(fd, "\n", 1);
  }
  ok = ok && write_all(fd, line.data(), line.size()) && ::fsync(fd) == 0;
  // close comes first in the expression so that the descriptor is released even when an earlier
  // step failed.
  ok = (::close(fd) == 0) && ok;
  return ok;
}

// Returns the hash of the stored text, or 0 on failure. Nonzero means that the bytes are in the
// history folder; the capture file may still hold a newer store, and a failed rename or addendum
// write is only reported.
uint64_t store_write(const Evidence& e, const char* reason, uint64_t sequence) {
  Store& s = store();
  std::string path;
  {
    std::lock_guard<std::mutex> lk(s.lock);
    // The path is copied once, so a change of path during the write affects later stores only.
    path = s.path;
  }
  char tmp_name[kPathLimit + 64];
  // The process and sequence numbers keep the preserve thread, the writer thread and direct writes
  // from sharing a temporary file.
  std::snprintf(tmp_name, sizeof tmp_name, "%s.%lu.%llu.tmp", path.c_str(), static_cast<unsigned long>(::getpid()),
                static_cast<unsigned long long>(sequence));
  const std::string tmp = tmp_name;
  // 1. The temporary file, committed to disk.
  {
    const std::string text = capture_text(e);
    // The name is predictable: whatever lies there (a leftover, a planted
    // link) is removed, and the file is created new, never through a link.
    ::unlink(tmp.c_str());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return 0;
    bool ok = write_all(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
      ::unlink(tmp.c_str());
      return 0;
    }
  }
  // 2. Read back and hashed.
  std::string content;
  const uint64_t hash = hash_file(tmp, &content);
  if (hash == 0) {
    ::unlink(tmp.c_str());
    return 0;
  }
  // Building and syncing the temporary file ran without the lock. From here to the end one store
  // runs at a time, because the choice of a free name, the sequence comparison and the addendum
  // numbering each read state and then change it.
  std::lock_guard<std::mutex> lk(s.lock);
  // 3. The history folder: the first free name or one with the same bytes.
  const std::string folder = path + ".d";
  ::mkdir(folder.c_str(), 0777);
  std::string name;
  // Different bytes with the same hash get "-1", "-2" and so on after the hash. Identical bytes
  // stop at the existing file, which is then not written again.
  for (uint32_t n = 0;; ++n) {
    char b[64];
    if (n == 0) std::snprintf(b, sizeof b, "/%016llX.json", static_cast<unsigned long long>(hash));
    else std::snprintf(b, sizeof b, "/%016llX-%u.json", static_cast<unsigned long long>(hash), n);
    name = folder + b;
    if (!file_exists(name) || same_content(name, content)) break;
  }
  // A failed history copy does not stop the capture file from being published, but the 0 returned
  // afterwards makes the background threads' stores be tried again.
  bool history_ok = true;
  if (!file_exists(name)) {
    std::string error;
    if (!atomic_write_file(name, content.data(), content.size(), &error)) {
      history_ok = false;
      std::fprintf(stderr, "tarnwheel: ERROR: additive capture history write failed: %s\n", error.c_str());
    }
  }
  // 4. The capture file: never replaced by an older store.
  if (sequence < s.last_published) {
    ::unlink(tmp.c_str());
  } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "tarnwheel: ERROR: latest capture write failed: %s\n", std::strerror(errno));
    ::unlink(tmp.c_str());
  } else {
    // Raised only after a successful rename. With 7 published, a late retry of 5 reaches the
    // history but leaves the capture file alone.
    s.last_published = sequence;
  }
  // 5. to 8. History.
  if (!history_ok) return 0;
  // Only a repeat of the last recorded content is skipped: stores A, A, B, A give the records A,
  // B, A.
  if (!s.history || (s.last_appended_valid && s.last_appended == hash)) return hash;
  // Advances before the writes below, so a failed append leaves a gap in the recorded numbers.
  ++s.history_seq;
  const char* why = reason && *reason ? reason : "snapshot";
  char head[512];
  std::snprintf(head, sizeof head, "\"game\":\"%s\",\"session\":\"%s\",\"sequence\":%u,\"reason\":\"%s\",\"fnv64\":\"%016llX\"",
                s.game_tag.c_str(), s.session.c_str(), s.history_seq, why, static_cast<unsigned long long>(hash));
  std::string line;
  bool record = true;
  if (!s.immutable_dir.empty()) {
    char b[256];
    std::snprintf(b, sizeof b, "/%s_%s_%04u_%016llX.json", s.game_tag.c_str(), s.session.c_str(), s.history_seq,
                  static_cast<unsigned long long>(hash));
    const std::string immutable = s.immutable_dir + b;
    if (atomic_write_file(immutable, content.data(), content.size())) {
      line = std::string("{\"schema\":\"tarnwheel overlay capture addendum v2\",") + head +
             ",\"snapshot\":" + json_string(immutable) + "}\n";
    } else {
      std::printf("tarnwheel: failed to persist overlay capture snapshot %s\n", immutable.c_str());
      // The record falls back to the form that embeds the captures. last_appended then stays as it
      // was, so the next store of the same content tries the separate file again.
      record = false;
    }
  }
  if (line.empty()) {
    line = std::string("{\"schema\":\"tarnwheel overlay capture addendum v1\",") + head +
           ",\"captures\":" + compact_json(content) + "}\n";
  }
  if (append_line(s.addendum_path, line)) {
    if (record) {
      s.last_appended = hash;
      s.last_appended_valid = true;
    }
  } else {
    std::printf("tarnwheel: failed to append overlay capture history %s\n", s.addendum_path.c_str());
  }
  return hash;
}

// Pages [start, end) holding executed words, widened by one page each side.
void select_pages(uint32_t* out, uint32_t words, const uint32_t* executed, uint32_t start, uint32_t end, bool widen) {
  std::memset(out, 0, words * sizeof(uint32_t));
  const uint32_t size = ram_size();
  end = std::min(end, size);
  if (start >= end || !executed) return;
  // last is inclusive: start 0x10000 and end 0x12000 give pages 16 and 17, and widening makes that
  // 15 to 18. An added page is still selected only if it holds executed words.
  uint32_t first = start / 4096, last = (end - 1) / 4096;
  if (widen) {
    if (start >= 4096) --first;
    if ((last + 1) * 4096 < size) ++last;
  }
  for (uint32_t p = first; p <= last && p / 32 < words; ++p) {
    bool any = false;
    // A page has 1024 words, which is 32 bitmap elements.
    for (uint32_t w = 0; w < 32 && !any; ++w) any = executed[p * 32 + w] != 0;
    if (any) out[p >> 5] |= 1u << (p & 31);
  }
}

// Elements of a page bitmap, rounded up: 2 MiB is 512 pages, which is 16 elements.
uint32_t page_word_count() { return g_links.dirty_word_count ? g_links.dirty_word_count() : (ram_size() / 4096 + 31) / 32; }

// Points straight at guest memory and its bitmaps, so the guest must not run while a store reads
// them. entry_bits(0) is the map of dispatch entries, and 1 to 3 are the segment maps.
Evidence live_evidence(const uint32_t* page_bits, uint32_t words) {
  Evidence e{};
  e.ram = ram();
  e.ram_size = ram_size();
  e.dispatch = g_links.entry_bits ? g_links.entry_bits(0) : nullptr;
  for (int i = 0; i < 3; ++i) e.segments[i] = g_links.entry_bits ? g_links.entry_bits(i + 1) : nullptr;
  e.executed = g_links.executed_bits ? g_links.executed_bits() : nullptr;
  e.page_bits = page_bits;
  e.page_words = words;
  return e;
}

Evidence snapshot_evidence(const Snapshot& s) {
  Evidence e{};
  e.ram = s.ram.data();
  e.ram_size = s.ram_size;
  e.dispatch = s.dispatch.data();
  // The three segment maps lie one after another in a single vector: map 2 starts at element
  // 131072.
  for (int i = 0; i < 3; ++i) e.segments[i] = s.segments.data() + i * kWordBitmapWords;
  e.executed = s.executed.data();
  e.page_bits = s.page_bits.data();
  e.page_words = s.page_words;
  return e;
}

uint64_t next_sequence() { return store().write_seq.fetch_add(1) + 1; }

// Copies all of RAM and the bitmaps; start and end only decide which pages are selected for
// writing. Returns null without RAM or memory, and otherwise the caller owns the result.
Snapshot* take_snapshot(uint32_t start, uint32_t end) {
  uint8_t* live_ram = ram();
  const uint32_t size = ram_size();
  if (!live_ram || size == 0) return nullptr;
  auto* s = new (std::nothrow) Snapshot();
  if (!s) return nullptr;
  try {
    s->ram.assign(live_ram, live_ram + size);
    s->ram_size = size;
    auto copy = [](std::vector<uint32_t>& v, const uint32_t* bits) {
      // A missing bitmap is stored as zeros, so evidence from a snapshot has no null maps.
      v.assign(kWordBitmapWords, 0);
      if (bits) std::memcpy(v.data(), bits, kWordBitmapWords * sizeof(uint32_t));
    };
    copy(s->dispatch, g_links.entry_bits ? g_links.entry_bits(0) : nullptr);
    s->segments.assign(3 * kWordBitmapWords, 0);
    for (int i = 0; i < 3; ++i) {
      const uint32_t* bits = g_links.entry_bits ? g_links.entry_bits(i + 1) : nullptr;
      if (bits) std::memcpy(s->segments.data() + i * kWordBitmapWords, bits, kWordBitmapWords * sizeof(uint32_t));
    }
    copy(s->executed, g_links.executed_bits ? g_links.executed_bits() : nullptr);
    s->page_words = page_word_count();
    s->page_bits.assign(s->page_words, 0);
  } catch (const std::bad_alloc&) {
    delete s;
    return nullptr;
  }
  // Selects from the copied map, so the chosen pages agree with the evidence that will be written.
  select_pages(s->page_bits.data(), s->page_words, s->executed.data(), start, end, true);
  s->sequence = next_sequence();
  return s;
}

// --------------------------------------------------------------------------
// Preserve thread.

void preserve_thread() {
  platform_thread_set_priority(ThreadPriority::BelowNormal);
  Store& s = store();
  std::unique_lock<std::mutex> lk(s.qmu);
  for (;;) {
    // With stop set the wait ends at once, but the thread returns only when the queue is empty, so
    // waiting snapshots are still written.
    s.qcv.wait(lk, [&] { return !s.queue.empty() || s.stop; });
    if (s.queue.empty()) return;
    Snapshot* node = s.queue.front();
    s.queue.pop_front();
    // The write runs without qmu, so a slow disk does not hold up queue_snapshot.
    lk.unlock();
    const uint64_t hash = store_write(snapshot_evidence(*node), "preserve-outgoing", node->sequence);
    lk.lock();
    if (hash != 0) {
      delete node;
      continue;
    }
    ++node->retries;
    // After stop a snapshot is dropped at its fifth failure, counting those before stop. Without
    // this limit a store that keeps failing would block the join at shutdown for good.
    if (s.stop && node->retries > 4) {
      std::fprintf(stderr, "tarnwheel: ERROR: outgoing overlay snapshot could not be retained after shutdown retries\n");
      delete node;
      continue;
    }
    // Goes to the back of the queue, so one failing snapshot does not keep the others from their
    // turn.
    s.queue.push_back(node);
    // The pauses are 100, 200 and 300 ms, then 1000 ms for each later failure.
    const auto pause = std::chrono::milliseconds(node->retries < 4 ? node->retries * 100 : 1000);
    lk.unlock();
    std::this_thread::sleep_for(pause);
    lk.lock();
  }
}

bool start_preserve() {
  Store& s = store();
  std::lock_guard<std::mutex> lk(s.qmu);
  if (s.preserve_started) return s.preserve.joinable();
  try {
    // A stop left over from an earlier shutdown would end the new thread as soon as its queue was
    // empty.
    s.stop = false;
    s.preserve = std::thread(preserve_thread);
    s.preserve_started = true;
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

// Queues a snapshot for the preserve thread; false when the queue is full
// or the thread cannot run.
bool queue_snapshot(Snapshot* snap) {
  // On true the preserve thread owns the snapshot and deletes it; on false it still belongs to the
  // caller.
  Store& s = store();
  if (!start_preserve()) return false;
  std::lock_guard<std::mutex> lk(s.qmu);
  if (s.queue.size() >= kMaxPreserveQueue) {
    if (!s.queue_full_reported) {
      s.queue_full_reported = true;
      std::fprintf(stderr,
                   "tarnwheel: overlay preserve queue is full (%zu snapshots); further evidence is written at once\n",
                   kMaxPreserveQueue);
    }
    return false;
  }
  s.queue.push_back(snap);
  s.qcv.notify_all();
  return true;
}

// --------------------------------------------------------------------------
// Autocapture.

void writer_thread(Snapshot* snap) {
  platform_thread_set_priority(ThreadPriority::BelowNormal);
  snap->result = store_write(snapshot_evidence(*snap), "autocap", snap->sequence);
  store().writer_state.store(2);
}

bool start_writer(Snapshot* snap) {
  Store& s = store();
  // Set before the thread exists: a fast thread could otherwise store 2 and have it overwritten
  // with 1, and the tick would never collect it.
  s.writer_state.store(1);
  try {
    s.writer = std::thread(writer_thread, snap);
  } catch (const std::system_error&) {
    s.writer_state.store(0);
    return false;
  }
  return true;
}

void schedule_retry(Snapshot* snap, uint64_t frame) {
  ++snap->attempts;
  // Waits 6 frames after the first failure, 12 after the second, and at most 60.
  snap->not_before_frame = frame + std::min<uint64_t>(6ull * snap->attempts, 60);
}

void request_compile(uint64_t frame) {
  Store& s = store();
  const AutocompileBackendOps& ops = compile_ops();
  if (!s.request || frame < s.request_frame) return;
  // The request stays set while a job runs, and a later tick tries again.
  if (ops.running && ops.running()) return;
  const int registered = overlay_native_registered_count();
  // The same capture with the same number of registered functions was already given to a run, so
  // another run is skipped and the pause before the next capture grows.
  if (s.request_hash == s.last_compiled_hash && registered == s.last_compiled_count) {
    ++s.futile_skips;
    // Doubles up to 64. The first skip sets 2 and so a pause of 600 frames or 10 s; the longest is
    // 19200 frames or 320 s.
    if (s.backoff <= 63) s.backoff *= 2;
    s.cooldown_frame = frame + 300ull * s.backoff;
    s.cooldown_ms = ms_now() + 5000ull * s.backoff;
    s.request = false;
    return;
  }
  if (!ops.start || !ops.start()) {
    // A refused start keeps the request and tries again after 6, 12 and so on up to 60 frames.
    ++s.request_deferrals;
    s.request_frame = frame + std::min<uint64_t>(6ull * s.request_deferrals, 60);
    return;
  }
  s.backoff = 1;
  s.last_compiled_hash = s.request_hash;
  // This count was read before the start, so functions registered later make the comparison differ
  // and allow another run on the same capture.
  s.last_compiled_count = registered;
  ++s.triggers;
  s.request = false;
}

bool autocapture_start() {
  Store& s = store();
  Snapshot* snap = take_snapshot(0, ram_size());
  if (!snap) return false;
  s.pending = snap;
  if (!start_writer(snap)) {
    s.pending = nullptr;
    delete snap;
    return false;
  }
  return true;
}

void clear_all_evidence() {
  if (g_links.clear_all_evidence) g_links.clear_all_evidence();
}

// Indexed by gate, so the order must match the numbers set in overlay_autocapture_tick.
const char* const kGateNames[] = {"sample", "write-join", "write-retry", "provider-pending",
                                  "disabled", "write-busy", "interval"};

}  // namespace

// The table is copied; null clears every link, and the accessors above then return their defaults.
void overlay_set_guest_links(const OverlayGuestLinks* links) { g_links = links ? *links : OverlayGuestLinks{}; }
const OverlayGuestLinks& overlay_guest_links(void) { return g_links; }

// Only the pointer is kept, so the table must outlive its use. Null goes back to the program's own
// job.
void overlay_capture_set_compile_ops(const AutocompileBackendOps* ops) { store().ops = ops; }

OverlayCaptureSnapshot* overlay_capture_snapshot(uint32_t start, uint32_t end) { return take_snapshot(start, end); }

uint64_t overlay_capture_store_snapshot(const OverlayCaptureSnapshot* snapshot, const char* reason) {
  if (!snapshot) return 0;
  return store_write(snapshot_evidence(static_cast<const Snapshot&>(*snapshot)), reason, snapshot->sequence);
}

// The cast back to the allocated type is needed because the base has no virtual destructor. Null
// is accepted.
void overlay_capture_snapshot_free(OverlayCaptureSnapshot* snapshot) { delete static_cast<Snapshot*>(snapshot); }

extern "C" {

int overlay_capture_set_path(const char* path) {
  const std::string text = path && *path ? path : "overlay_captures.json";
  if (text.size() >= kPathLimit) {
    std::fprintf(stderr, "tarnwheel: overlay capture path is too long (%zu bytes)\n", text.size());
    return 0;
  }
  Store& s = store();
  {
    std::lock_guard<std::mutex> lk(s.lock);
    s.path = text;
  }
  // A failure here is not reported; queue_snapshot tries to start the thread again.
  start_preserve();
  return 1;
}

void overlay_capture_set_enabled(int on) { store().enabled = on != 0; }
int overlay_capture_enabled(void) { return store().enabled ? 1 : 0; }
const char* overlay_capture_path(void) { return store().path.c_str(); }

void overlay_capture_history_init(int enabled, const char* immutable_dir, const char* game_id) {
  Store& s = store();
  std::lock_guard<std::mutex> lk(s.lock);
  s.history = enabled != 0;
  s.immutable_dir.clear();
  s.history_seq = 0;
  s.last_appended = 0;
  s.last_appended_valid = false;
  std::string tag = game_id && *game_id ? game_id : "UNKNOWN";
  // The tag goes into file names and JSON text, so other characters become "_": "AB 12.x" gives
  // "AB_12_x".
  for (char& c : tag) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '_';
  }
  if (tag.size() > 63) tag.resize(63);
  s.game_tag = tag;
  if (immutable_dir && *immutable_dir) s.immutable_dir = immutable_dir;
  // Taken from the capture path at this moment, so the path has to be set before this call for the
  // addendum to lie beside it.
  s.addendum_path = folder_of(s.path) + "/overlay_captures.addendum.jsonl";
  char stamp[32] = "";
  const time_t now = std::time(nullptr);
  struct tm utc {};
  if (gmtime_r(&now, &utc)) std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  char session[64];
  // The UTC time and process number keep the file names of different runs apart.
  std::snprintf(session, sizeof session, "%s-p%d", stamp, static_cast<int>(::getpid()));
  s.session = session;
  if (s.history) {
    std::printf("tarnwheel: durable overlay capture history enabled (%s%s%s)\n", s.addendum_path.c_str(),
                s.immutable_dir.empty() ? "" : "; immutable dir=", s.immutable_dir.c_str());
  }
}

void overlay_autocapture_set_enabled(int on) { store().autocapture = on != 0; }
int overlay_autocapture_enabled(void) { return store().autocapture ? 1 : 0; }

void overlay_capture_note_load(uint32_t address, uint32_t length, const void* host) {
  Store& s = store();
  if (length == 0 || !s.enabled || !host) return;
  // The first load after the game was entered arms the store; loads before that are ignored.
  if (!s.armed) {
    if (!game_entered()) return;
    s.armed = true;
  }
  const auto* bytes = static_cast<const uint8_t*>(host);
  LoadRecord* rec = nullptr;
  for (LoadRecord& r : s.records)
    if (r.address == address) rec = &r;
  if (rec) {
    // Loading the same bytes again changes nothing and gives no notice of replacement.
    if (rec->length == length && std::memcmp(rec->bytes.data(), bytes, length) == 0) return;
    if (s.record_bytes - rec->bytes.size() + length > kMaxRecordBytes) return;
    try {
      // The copy is made before any count changes, so a failed allocation leaves the record and
      // the total as they were.
      std::vector<uint8_t> copy(bytes, bytes + length);
      s.record_bytes = s.record_bytes - rec->bytes.size() + length;
      rec->bytes.swap(copy);
      rec->length = length;
    } catch (const std::bad_alloc&) {
      return;
    }
  } else {
    if (s.records.size() >= kMaxRecords || s.record_bytes + length > kMaxRecordBytes) {
      if (!s.records_full_reported) {
        s.records_full_reported = true;
        std::fprintf(stderr, "tarnwheel: overlay capture keeps no more loaded blocks (%zu blocks, %zu bytes)\n",
                     s.records.size(), s.record_bytes);
      }
      return;
    }
    try {
      s.records.push_back(LoadRecord{address, length, std::vector<uint8_t>(bytes, bytes + length)});
      s.record_bytes += length;
    } catch (const std::bad_alloc&) {
      return;
    }
  }
  // Reached only for a new address or changed bytes that were kept.
  overlay_native_on_capture_replaced(address, length, bytes);
}

int overlay_capture_entry_count(void) { return static_cast<int>(store().records.size()); }

int32_t overlay_capture_accepts(uint32_t) { return 0; }

// Writes from live memory on the calling thread, so it returns only after the files are synced.
// Returns 0 when nothing is armed or the store failed.
uint64_t overlay_capture_write(const char* reason, uint32_t start, uint32_t end, int widen) {
  Store& s = store();
  if (!s.armed) return 0;
  const uint32_t words = page_word_count();
  std::vector<uint32_t> pages(words ? words : 1);
  const uint32_t* executed = g_links.executed_bits ? g_links.executed_bits() : nullptr;
  select_pages(pages.data(), words, executed, start, end, widen != 0);
  return store_write(live_evidence(pages.data(), words), reason, next_sequence());
}

uint64_t overlay_capture_dump(const char* reason) {
  return overlay_capture_write(reason ? reason : "shutdown-or-manual", 0, ram_size(), 0);
}

// Has to run while the old bytes are still in RAM, since both the snapshot and the direct write
// read them from there.
void overlay_capture_preserve_outgoing(uint32_t address, uint32_t length) {
  Store& s = store();
  const uint32_t size = ram_size();
  if (length == 0 || !s.enabled || !s.armed) return;
  // Drops the segment bits: 0x80012345 with a mask of 0x1FFFFF becomes 0x12345.
  const uint32_t start = address & ram_mask() & 0x7FFFFFu;
  if (start >= size) return;
  // Comparing with size - start avoids the overflow that start + length could have with a very
  // large length.
  const uint32_t end = length > size - start ? size : start + length;
  // Rounds outwards to whole pages: 0x100 bytes at 0x12345 give first 0x12000 and last 0x13000.
  const uint32_t first = start & ~4095u;
  const uint32_t last = (end + 4095) & ~4095u;
  const uint32_t* executed = g_links.executed_bits ? g_links.executed_bits() : nullptr;
  bool any = false;
  // One bitmap element covers 32 words, or 128 bytes, so the page at 0x12000 is elements 576 to
  // 607.
  for (uint32_t w = first / 128; w < last / 128 && executed && !any; ++w) any = executed[w] != 0;
  if (!any) return;
  bool kept = false;
  if (start_preserve()) {
    if (Snapshot* snap = take_snapshot(first, last)) {
      if (queue_snapshot(snap)) kept = true;
      else delete snap;
    }
  }
  if (!kept && overlay_capture_write("preserve-sync-fallback", first, last, 1) == 0)
    std::fprintf(stderr, "tarnwheel: ERROR: could not preserve outgoing overlay evidence; discarding stale epoch\n");
  // Cleared even when nothing could be kept, because the old bits would otherwise be taken as
  // evidence about the bytes loaded next. The pages added by widening keep their bits.
  if (g_links.clear_evidence) g_links.clear_evidence(first, last - first);
}

// Handles one stage per call, in a fixed order: a finished write, a snapshot waiting for its
// retry, a compile request, and only then a new sample. gate records where the call stopped.
void overlay_autocapture_tick(void) {
  Store& s = store();
  const uint64_t frame = frame_now();
  if (s.writer_state.load() == 2) {
    s.gate = 1;
    // The thread has stored its result and is about to end, so the join is short; after it the
    // snapshot belongs to the tick again.
    if (s.writer.joinable()) s.writer.join();
    s.writer_state.store(0);
    Snapshot* snap = s.pending;
    if (snap && snap->result != 0) {
      s.request = true;
      s.request_hash = snap->result;
      s.request_frame = frame;
      s.request_deferrals = 0;
      s.pending = nullptr;
      delete snap;
      request_compile(frame);
    } else if (snap) {
      // The snapshot is kept, because the live evidence was cleared when it was taken.
      schedule_retry(snap, frame);
    }
    return;
  }
  if (s.pending) {
    s.gate = 2;
    if (s.writer_state.load() == 0 && frame >= s.pending->not_before_frame) {
      s.pending->result = 0;
      if (!start_writer(s.pending)) schedule_retry(s.pending, frame);
    }
    return;
  }
  if (s.request) {
    s.gate = 3;
    request_compile(frame);
    return;
  }
  if (!s.autocapture || !s.armed) {
    s.gate = 4;
    return;
  }
  if (s.writer_state.load() != 0) {
    s.gate = 5;
    return;
  }
  const uint64_t now = ms_now();
  // A new sample is due after 120 frames or 2000 ms, whichever comes first.
  if (s.sampled && frame - s.sample_frame < 120 && now - s.sample_ms < 2000) {
    s.gate = 6;
    return;
  }
  s.gate = 0;
  const uint64_t dispatches = g_links.dispatch_count ? g_links.dispatch_count() : 0;
  const uint64_t insns = g_links.insn_count ? g_links.insn_count() : 0;
  // The first sample has nothing to subtract and uses the whole counters.
  s.dispatch_pressure = s.sampled ? dispatches - s.last_dispatch : dispatches;
  s.insn_pressure = s.sampled ? insns - s.last_insns : insns;
  s.last_dispatch = dispatches;
  s.last_insns = insns;
  s.sampled = true;
  s.sample_frame = frame;
  s.sample_ms = now;
  // Either measure alone is enough: 128 dispatches or 100000 instructions. The last values are
  // already updated, so quiet intervals do not add up.
  if (s.dispatch_pressure < 128 && s.insn_pressure < 100000) return;
  if (g_links.cdrom_loading && g_links.cdrom_loading()) return;
  const AutocompileBackendOps& ops = compile_ops();
  if (ops.running && ops.running()) return;
  if (frame < s.cooldown_frame && now < s.cooldown_ms) return;
  // Set before the attempt, so a failed snapshot also waits before the next try.
  s.cooldown_frame = frame + 300;
  s.cooldown_ms = now + 5000;
  // The evidence is cleared only once a copy is with the writer thread; on failure it stays and
  // keeps growing.
  if (autocapture_start()) clear_all_evidence();
}

void overlay_autocapture_stats(int* enabled, uint32_t* triggers, uint64_t* dispatch_pressure) {
  Store& s = store();
  if (enabled) *enabled = s.autocapture ? 1 : 0;
  if (triggers) *triggers = s.triggers;
  if (dispatch_pressure) *dispatch_pressure = s.dispatch_pressure;
}
uint64_t overlay_autocapture_insn_pressure(void) { return store().insn_pressure; }
uint32_t overlay_autocapture_backoff(void) { return store().backoff; }
const char* overlay_autocapture_gate_name(void) {
  const int g = store().gate;
  return g >= 0 && g <= 6 ? kGateNames[g] : "?";
}
int overlay_autocapture_gate(void) { return store().gate; }
uint64_t overlay_autocapture_ms_since_sample(void) {
  Store& s = store();
  return s.sampled ? ms_now() - s.sample_ms : 0;
}
int overlay_autocapture_state(void) { return store().writer_state.load(); }
uint32_t overlay_autocapture_futile_skips(void) { return store().futile_skips; }

// The path, history settings, switches and preserve queue are kept. So are the sequence numbers,
// which lets a snapshot still queued be recognised as older than later stores.
void overlay_capture_reset(void) {
  overlay_capture_stop_writer();
  Store& s = store();
  delete s.pending;  // a failed autocapture waiting for its retry
  s.pending = nullptr;
  s.armed = false;
  s.records.clear();
  s.record_bytes = 0;
  s.records_full_reported = false;
  {
    std::lock_guard<std::mutex> lk(s.qmu);
    s.queue_full_reported = false;
  }
  s.gate = 0;
  s.sampled = false;
  s.sample_frame = s.sample_ms = s.last_dispatch = s.last_insns = 0;
  s.dispatch_pressure = s.insn_pressure = 0;
  s.cooldown_frame = s.cooldown_ms = 0;
  s.request = false;
  s.request_hash = s.request_frame = 0;
  s.request_deferrals = 0;
  s.last_compiled_hash = 0;
  s.last_compiled_count = -1;
  s.backoff = 1;
  s.futile_skips = 0;
  s.triggers = 0;
}

// Waits for a write in progress, then drops the snapshot without asking for a compile. In state 0
// it returns early and leaves a snapshot that waits for its retry.
void overlay_capture_stop_writer(void) {
  Store& s = store();
  if (s.writer_state.load() == 0) return;
  if (s.writer.joinable()) s.writer.join();
  delete s.pending;
  s.pending = nullptr;
  s.writer_state.store(0);
}

void overlay_capture_shutdown_preserve(void) {
  Store& s = store();
  // A periodic capture whose write failed is given to the preserve thread for its last tries. A
  // write still in progress is not taken over here.
  if (s.pending && s.pending->result == 0 && s.writer_state.load() == 0) {
    Snapshot* snap = s.pending;
    s.pending = nullptr;
    bool queued = false;
    if (start_preserve()) {
      std::lock_guard<std::mutex> lk(s.qmu);
      s.queue.push_back(snap);  // the last one may pass the bound
      s.qcv.notify_all();
      queued = true;
    }
    if (!queued) {
      std::fprintf(stderr, "tarnwheel: ERROR: periodic overlay snapshot could not be queued for shutdown retry\n");
      delete snap;
    }
  }
  {
    std::lock_guard<std::mutex> lk(s.qmu);
    // Changed under qmu so that the thread cannot miss it between testing its condition and going
    // to sleep.
    s.stop = true;
    s.qcv.notify_all();
  }
  // Joined without holding qmu, which the thread needs to empty its queue.
  if (s.preserve.joinable()) s.preserve.join();
  std::lock_guard<std::mutex> lk(s.qmu);
  // Lets start_preserve create a new thread if evidence arrives after this.
  s.preserve_started = false;
}

}  // extern "C"
