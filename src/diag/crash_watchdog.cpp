// The freeze watchdog: a host thread that samples the emulation's progress
// every 100 ms, publishes a heartbeat file, classifies the last 1.9 s and
// writes a freeze dump (counters, samples, the emulation thread's native
// stack, the guest CPU) when the emulation looks stuck. The same dump
// writer serves the fatal paths once per process.
#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "diag/crash.h"
#include "diag/crash_internal.h"
#include "diag/diag.h"
#include "diag/debug_server.h"
#include "diag/debug_trace.h"
#include "diag/frame_hook.h"
#include "psx_runtime.h"

// Samples the emulation's counters from a host thread, keeps them in a ring of 64, and compares
// the newest sample with the one 19 passes earlier to decide whether the emulation is stuck. A
// policy then limits the dumps per episode and per class, and its caller has to report back
// whether an admitted dump was written. Each pass ends by publishing a heartbeat file, after any
// dump, so the file's dump counters are current. The dump writer takes the kind from a shared
// variable that must be set before the call, and a busy flag admits one writer at a time. The main
// thread's stack is obtained by signalling it and waiting on a pipe.
bool crash_is_main_thread(void);
pthread_t crash_main_thread(void);
bool crash_main_thread_known(void);

namespace {

char g_backend[32] = "psx-runtime";
// Read by the dump writer in place of a parameter, so callers store the kind before they start a
// dump.
std::atomic<uint32_t> g_wedge_kind{0};
// A depth, not a flag: classification resumes only when every suspend has been matched.
std::atomic<int> g_suspended{0};
std::atomic<bool> g_started{false};
std::atomic<int> g_dump_busy{0};
// Goes into the file name, so two dumps within the same second get different names.
std::atomic<uint32_t> g_dump_sequence{0};
std::atomic<bool> g_fault_dump_done{false};
std::atomic<uint32_t> g_period_ms{100};

CrashHeartbeatSample g_ring[64];
// The slot to be written next. Suspension sets g_count back to 0 but leaves this running, so
// readers count back from here.
uint32_t g_head = 0;
uint32_t g_count = 0;
CrashFreezePolicy g_policy{};
// Classification waits for the first host frame after the start, so a slow
// window, renderer or audio start-up is not taken for a freeze.
uint64_t g_start_frame = 0;
bool g_seen_frame = false;

char g_heartbeat[65536];
char g_dump_buffer[65536];
char g_cpu_block[6144];

// ---- Stack samples of the main thread ---------------------------------------------
int g_sample_signal = 0;
// The handler writes a byte to [1] when a sample is complete, and the sampling thread waits on
// [0].
int g_sample_pipe[2] = {-1, -1};
void* g_sample_frames[128];
std::atomic<int> g_sample_depth{0};

// Runs on the main thread. The frames and depth are stored before the byte is written, so the
// waiting thread finds them complete. errno is restored because the interrupted code may be about
// to read it.
void sample_handler(int) {
  const int saved = errno;
  g_sample_depth = backtrace(g_sample_frames, 128);
  const char b = 1;
  [[maybe_unused]] ssize_t w = write(g_sample_pipe[1], &b, 1);
  errno = saved;
}

void prepare_sampling() {
  // The signal number doubles as the mark that set-up succeeded. If the pipe cannot be made it
  // stays 0, and stack samples come out as empty lists.
  if (g_sample_signal) return;
  // Non-blocking at both ends: the drain loops stop on an empty pipe, and the handler cannot hang
  // on a full one.
  if (pipe2(g_sample_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  void* warm[4];
  backtrace(warm, 4);  // loads the unwinder outside the handler
  g_sample_signal = SIGRTMIN + 4;
  struct sigaction sa {};
  sa.sa_handler = sample_handler;
  // System calls of the main thread that the sample interrupts are restarted where the system
  // allows it, instead of failing with EINTR.
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(g_sample_signal, &sa, nullptr);
}

int64_t wall_now() { return static_cast<int64_t>(time(nullptr)); }

struct Progress {
  uint64_t cycle = 0, frame = 0;
  uint32_t func = 0, store_pc = 0;
  // In order: total checks, dispatches, in exception, cooldown after an exception, exception
  // entries, blocked reentries.
  uint64_t irq[6] = {};
  // In order: interrupt pending, countdown, status, control, card active.
  int64_t sio[5] = {};
  uint32_t mc_max = 0;
  uint64_t tx = 0;
  uint32_t i_stat = 0, i_mask = 0;
  uint32_t t1_count = 0, t1_target = 0, t1_mode = 0;
  uint64_t t1_irqs = 0;
  uint64_t dirty[4] = {};   // interpreted runs, instructions, largest pump gap, pumps
  uint64_t vblank[3] = {};  // raised, delivered, acknowledged
  int64_t wall = 0;
};

// A missing source leaves its fields 0. Nothing here pauses the emulation, so on the watchdog's
// thread the values can stem from slightly different moments.
Progress read_progress() {
  const CrashSources& s = crash_sources();
  Progress p;
  if (s.cycle) p.cycle = s.cycle();
  if (s.frame) p.frame = s.frame();
  if (s.current_func) p.func = s.current_func();
  if (s.last_store_pc) p.store_pc = s.last_store_pc();
  if (s.irq_stats) s.irq_stats(p.irq);
  if (s.sio_status) s.sio_status(p.sio);
  if (s.mc_max_state) p.mc_max = s.mc_max_state();
  if (s.tx_writes) p.tx = s.tx_writes();
  if (s.i_stat) p.i_stat = s.i_stat();
  if (s.i_mask) p.i_mask = s.i_mask();
  if (s.timer1) s.timer1(&p.t1_count, &p.t1_target, &p.t1_mode, &p.t1_irqs);
  if (s.dirty_ram) s.dirty_ram(p.dirty);
  if (s.vblank_counts) s.vblank_counts(p.vblank);
  p.wall = wall_now();
  return p;
}

CrashHeartbeatSample sample_of(const Progress& p) {
  CrashHeartbeatSample s{};
  s.frame = p.frame;
  s.cycle = p.cycle;
  s.reentry_blocks = p.irq[5];
  s.dirty_insns = p.dirty[1];
  s.current_func = p.func;
  s.last_store_pc = p.store_pc;
  s.i_stat = p.i_stat;
  s.sio_stat = static_cast<uint16_t>(p.sio[2]);
  s.sio_ctrl = static_cast<uint16_t>(p.sio[3]);
  // Reduced to 0 or 1 before narrowing, as a plain cast to 8 bits would turn 256 into 0.
  s.in_exception = static_cast<uint8_t>(p.irq[2] != 0);
  s.mc_max_state = static_cast<uint8_t>(p.mc_max);
  s.wall = p.wall;
  s.send_stall = debug_server_send_stall_ms();
  s.t1_counter = static_cast<uint16_t>(p.t1_count);
  s.t1_irqs = p.t1_irqs;
  return s;
}

// Ring entries, oldest first, into buf at pos; returns the new position.
size_t ring_lines(char* buf, size_t pos, size_t cap) {
  const uint32_t n = g_count;
  for (uint32_t k = 0; k < n; ++k) {
    // Counts back from the write position. With g_head 5 and 3 entries, the slots are 2, 3 and 4;
    // with a full ring they start at 5, the oldest, and end at 4.
    const CrashHeartbeatSample& s = g_ring[(g_head + 64 - n + k) % 64];
    const int w = std::snprintf(
        buf + pos, cap - pos,
        "    {\"wall\":%lld,\"frame\":%llu,\"cyc\":%llu,\"exc_re\":%llu,\"dirty_insns\":%llu,\"cur_fn\":\"0x%08X\","
        "\"store_pc\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\",\"in_exc\":%u,"
        "\"mc_max\":%u,\"t1_count\":%u,\"t1_irq_fired\":%llu,\"tcp_ms\":%llu}%s\n",
        static_cast<long long>(s.wall), static_cast<unsigned long long>(s.frame),
        static_cast<unsigned long long>(s.cycle), static_cast<unsigned long long>(s.reentry_blocks),
        static_cast<unsigned long long>(s.dirty_insns), s.current_func, s.last_store_pc, s.i_stat, s.sio_stat,
        s.sio_ctrl, s.in_exception, s.mc_max_state, s.t1_counter, static_cast<unsigned long long>(s.t1_irqs),
        static_cast<unsigned long long>(s.send_stall), k + 1 < n ? "," : "");
    if (w < 0 || pos + static_cast<size_t>(w) >= cap) break;
    pos += static_cast<size_t>(w);
  }
  return pos;
}

// The bail table as the heartbeat prints it.
struct BailView {
  uint32_t top_ra, top_pc, top_site_sp, top_guest_sp, unique;
  uint64_t top_count;
  uint32_t first_ra, first_pc, first_frame, first_in_exc;
};
// The dispatcher's unwind counters: started, resolved, flattened, anomalies.
void bail_counts(unsigned long long out[4]) {
  // Stays all zero when no source is installed.
  uint64_t c[4] = {};
  if (crash_sources().bail_counts) crash_sources().bail_counts(c);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned long long>(c[i]);
}

BailView bail_view() {
  BailView b{};
  crash_callret_top(&b.top_ra, &b.top_pc, &b.top_site_sp, &b.top_guest_sp, &b.top_count, &b.unique);
  crash_callret_first(&b.first_ra, &b.first_pc, &b.first_frame, &b.first_in_exc);
  return b;
}

// ---- The heartbeat file and the process's exit ----------------------------
// The file is published through a temporary file of this process
// ("<name>.<pid>.tmp") renamed over it. An exit ends this thread wherever
// it is, so one between the create and the rename would leave the
// temporary behind: the exit waits for a write in progress (a second at
// most) and no write starts after it. Temporaries that ended processes left
// behind (killed ones) are removed when the watchdog starts.
constexpr char kHeartbeatName[] = "psx_freeze_heartbeat.json";
std::atomic<int> g_heartbeat_writer{0};  // 0 idle, 1 writing, 2 closed by the exit

void publish_heartbeat_file(const char* text, size_t length) {
  int idle = 0;
  // Fails when the exit has closed the writer, and this heartbeat is then dropped.
  if (!g_heartbeat_writer.compare_exchange_strong(idle, 1)) return;
  crash_publish_raw(kHeartbeatName, text, length);
  // Back to idle, which is what a waiting exit looks for.
  g_heartbeat_writer.store(0);
}

// Registered with atexit once the thread runs. State 2 is never left again, so later heartbeats
// find the writer closed. After 1000 tries of a millisecond each, the exit goes on regardless.
void close_heartbeat_at_exit() {
  for (int i = 0; i < 1000; ++i) {
    int idle = 0;
    if (g_heartbeat_writer.compare_exchange_strong(idle, 2)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void remove_stale_heartbeat_temporaries() {
  const char* dir = crash_report_dir_text();
  DIR* d = dir[0] ? ::opendir(dir) : nullptr;
  if (!d) return;
  const size_t stem = sizeof kHeartbeatName - 1;
  while (const dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    // The character after the stem must be a dot, so the published file itself, where the name
    // ends there, is passed over.
    if (std::strncmp(name, kHeartbeatName, stem) != 0 || name[stem] != '.') continue;
    char* end = nullptr;
    const long pid = std::strtol(name + stem + 1, &end, 10);
    // Accepts only a positive number followed by exactly ".tmp":
    // "psx_freeze_heartbeat.json.1234.tmp" yields 1234. The number is then probed with signal 0,
    // which delivers nothing, and only the answer "no such process" leads to removal.
    if (pid <= 0 || !end || std::strcmp(end, ".tmp") != 0) continue;
    // Only a process that is gone: a live one may be writing it.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    ::unlinkat(::dirfd(d), name, 0);
  }
  ::closedir(d);
}

void publish_heartbeat(const Progress& p) {
  // Goes into the JSON without added quotes, so it is either the bare word null or a text that
  // brings its own quotes.
  char fatal[400] = "null";
  if (const char* r = crash_fatal_reason()) {
    size_t n = 0;
    fatal[n++] = '"';
    // The bound leaves room for an escape pair, the closing quote and the terminator. Longer
    // reasons are cut.
    for (; *r && n + 3 < 384; ++r) {
      const unsigned char c = static_cast<unsigned char>(*r);
      if (c == '"' || c == '\\') fatal[n++] = '\\';
      fatal[n++] = c < 0x20 ? ' ' : static_cast<char>(c);
    }
    fatal[n++] = '"';
    fatal[n] = 0;
  }
  const CrashFreezePolicy& pol = g_policy;
  const BailView b = bail_view();
  unsigned long long bails[4];
  bail_counts(bails);
  int len = std::snprintf(
      g_heartbeat, sizeof g_heartbeat,
      "{\n  \"backend\": \"%s\",\n  \"wall_clock_epoch\": %lld,\n  \"frame_count\": %llu,\n  \"psx_cycle_count\": %llu,\n"
      "  \"current_func\": \"0x%08X\",\n  \"last_store_pc\": \"0x%08X\",\n  \"total_checks\": %llu,\n"
      "  \"dispatch_count\": %llu,\n  \"in_exception\": %llu,\n  \"post_exception_cooldown\": %llu,\n"
      "  \"exception_entries\": %llu,\n  \"exception_reentry_blocks\": %llu,\n  \"sio_irq_pending\": %lld,\n"
      "  \"sio_irq_countdown\": %lld,\n  \"sio_stat\": \"0x%04X\",\n  \"sio_ctrl\": \"0x%04X\",\n"
      "  \"sio_card_active\": %lld,\n  \"i_stat\": \"0x%08X\",\n  \"i_mask\": \"0x%08X\",\n  \"mc_max_state\": %u,\n"
      "  \"tx_writes\": %llu,\n  \"dirty_ram_blocks\": %llu,\n  \"dirty_ram_insns\": %llu,\n"
      "  \"dirty_pump_max_gap_insns\": %llu,\n  \"dirty_pump_count\": %llu,\n  \"t1_count\": %u,\n  \"t1_target\": %u,\n  \"t1_mode\": \"0x%04X\",\n"
      "  \"t1_clock_src\": %u,\n  \"t1_irq_on_target\": %u,\n  \"t1_irq_fired\": %llu,\n"
      "  \"bail_top_site_ra\": \"0x%08X\",\n  \"bail_top_wild_pc\": \"0x%08X\",\n"
      "  \"bail_top_site_sp\": \"0x%08X\",\n  \"bail_top_guest_sp\": \"0x%08X\",\n  \"bail_top_count\": %llu,\n"
      "  \"bail_unique_keys\": %u,\n  \"bail_first_site_ra\": \"0x%08X\",\n  \"bail_first_wild_pc\": \"0x%08X\",\n"
      "  \"bail_first_frame\": %u,\n  \"bail_first_in_exc\": %u,\n  \"ra_tw_latched\": 0,\n  \"ra_tw_site\": 0,\n"
      "  \"ra_tw_pc\": \"0x00000000\",\n  \"ra_tw_prev_ra\": \"0x00000000\",\n  \"ra_tw_frame\": 0,\n"
      "  \"ra_tw_in_exc\": 0,\n  \"ra_tw_sp\": \"0x00000000\",\n  \"vblank_raise_count\": %llu,\n"
      "  \"vblank_deliver_count\": %llu,\n  \"vblank_ack_count\": %llu,\n  \"irq_deliver_count\": %llu,\n"
      "  \"tcp_send_stall_ms\": %llu,\n  \"tcp_clients_dropped\": %llu,\n  \"bail_first\": %llu,\n  \"bail_resolved\": %llu,\n"
      "  \"bail_flattened\": %llu,\n  \"bail_anomaly\": %llu,\n  \"automatic_freeze_dumps\": %u,\n"
      "  \"failed_freeze_dumps\": %u,\n  \"suppressed_freeze_events\": %u,\n  \"automatic_freeze_dump_limit\": 2,\n"
      "  \"fatal\": %s\n}\n",
      g_backend, static_cast<long long>(p.wall), static_cast<unsigned long long>(p.frame),
      static_cast<unsigned long long>(p.cycle), p.func, p.store_pc, static_cast<unsigned long long>(p.irq[0]),
      static_cast<unsigned long long>(p.irq[1]), static_cast<unsigned long long>(p.irq[2]),
      static_cast<unsigned long long>(p.irq[3]), static_cast<unsigned long long>(p.irq[4]),
      static_cast<unsigned long long>(p.irq[5]), static_cast<long long>(p.sio[0]), static_cast<long long>(p.sio[1]),
      static_cast<unsigned>(p.sio[2] & 0xFFFF), static_cast<unsigned>(p.sio[3] & 0xFFFF),
      static_cast<long long>(p.sio[4]), p.i_stat, p.i_mask, p.mc_max, static_cast<unsigned long long>(p.tx),
      static_cast<unsigned long long>(p.dirty[0]), static_cast<unsigned long long>(p.dirty[1]),
      static_cast<unsigned long long>(p.dirty[2]), static_cast<unsigned long long>(p.dirty[3]), p.t1_count, p.t1_target, p.t1_mode & 0xFFFF, (p.t1_mode >> 8) & 3, (p.t1_mode >> 4) & 1,
      static_cast<unsigned long long>(p.t1_irqs), b.top_ra, b.top_pc, b.top_site_sp, b.top_guest_sp,
      static_cast<unsigned long long>(b.top_count), b.unique, b.first_ra, b.first_pc, b.first_frame, b.first_in_exc,
      static_cast<unsigned long long>(p.vblank[0]), static_cast<unsigned long long>(p.vblank[1]),
      static_cast<unsigned long long>(p.vblank[2]), static_cast<unsigned long long>(p.irq[4]), static_cast<unsigned long long>(debug_server_send_stall_ms()),
      static_cast<unsigned long long>(debug_server_clients_dropped()), bails[0], bails[1], bails[2], bails[3],
      pol.dumps_written, pol.dumps_failed, pol.events_suppressed, fatal);
  // snprintf returns the length it needed, so a larger value means the text was cut. Nothing is
  // published then, and the previous heartbeat file stays.
  if (len < 1 || len > 65535) return;
  // Reopen the object after "fatal" and add the ring and the CPU block.
  size_t pos = static_cast<size_t>(len);
  // Takes off the newline, the brace and the newline before it, one at a time, so the text ends
  // right after the value of "fatal" and more members can follow.
  if (pos && g_heartbeat[pos - 1] == '\n') --pos;
  if (pos && g_heartbeat[pos - 1] == '}') --pos;
  if (pos && g_heartbeat[pos - 1] == '\n') --pos;
  // Adds a piece whole or skips it. No terminator is written, since the file is published by
  // length.
  auto put = [&](const char* t) {
    const size_t n = std::strlen(t);
    if (pos + n < sizeof g_heartbeat) {
      std::memcpy(g_heartbeat + pos, t, n);
      pos += n;
    }
  };
  put(",\n  \"ring\":[\n");
  pos = ring_lines(g_heartbeat, pos, sizeof g_heartbeat);
  put("  ],\n");
  if (pos < sizeof g_heartbeat) pos += crash_cpu_snapshot_json(g_heartbeat + pos, sizeof g_heartbeat - pos);
  put("\n}\n");
  publish_heartbeat_file(g_heartbeat, pos);
}

// The period is read again on each turn, so a change takes effect after the current sleep. The
// time a pass takes, dumps included, comes on top of it.
void watchdog_thread() {
  for (;;) {
    crash_watchdog_pass();
    std::this_thread::sleep_for(std::chrono::milliseconds(g_period_ms.load()));
  }
}

// Symbol text of a code address (after the sampled thread runs again).
void write_frame(FILE* out, unsigned depth, void* addr, bool first) {
  std::fprintf(out, "%s{\"depth\":%u,\"addr\":\"0x%016llX\"", first ? "" : ",", depth,
               static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(addr)));
  Dl_info info{};
  if (dladdr(addr, &info)) {
    if (info.dli_sname) {
      int status = 0;
      // Only C++ names demangle. For others the status is nonzero and the raw symbol is used.
      char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
      const char* name = status == 0 && demangled ? demangled : info.dli_sname;
      char clean[511];
      size_t n = 0;
      for (; name[n] && n < 510; ++n) {
        const unsigned char c = static_cast<unsigned char>(name[n]);
        // Characters that JSON would need escaped become underscores, so the length does not grow
        // and the copy needs no further checks.
        clean[n] = (c == '"' || c == '\\' || c < 0x20) ? '_' : static_cast<char>(c);
      }
      clean[n] = 0;
      // The demangled text is heap memory owned by this function, and name may point into it, so
      // it is freed only after the copy.
      std::free(demangled);
      std::fprintf(out, ",\"symbol\":\"%s\",\"displacement\":%llu", clean,
                   static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(addr) -
                                                   reinterpret_cast<uintptr_t>(info.dli_saddr)));
    }
    if (info.dli_fname && info.dli_fname[0]) {
      const char* slash = std::strrchr(info.dli_fname, '/');
      std::fprintf(out, ",\"module\":\"%s\",\"rva\":\"0x%llX\"", slash ? slash + 1 : info.dli_fname,
                   static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(addr) -
                                                   reinterpret_cast<uintptr_t>(info.dli_fbase)));
    }
  }
  std::fputc('}', out);
}

}  // namespace

const char* crash_wedge_kind_name(uint32_t kind) {
  switch (kind) {
    case kWedgeHardFreeze: return "hard_freeze";
    case kWedgeReentryStorm: return "reentry_storm";
    case kWedgeSlowFrames: return "slow_frames";
    case kWedgeFatal: return "fatal";
    case kWedgeSpinFreeze: return "spin_freeze";
    default: return "unknown";
  }
}

// n is the newer sample and o the older. The tests run from worst to mildest and the first match
// wins, so their order is part of the result.
uint32_t crash_classify_sample(const CrashHeartbeatSample& n, const CrashHeartbeatSample& o) {
  const uint64_t frames = n.frame > o.frame ? n.frame - o.frame : 0;
  const uint64_t reentries = n.reentry_blocks > o.reentry_blocks ? n.reentry_blocks - o.reentry_blocks : 0;
  const bool changed =
      n.current_func != o.current_func || n.last_store_pc != o.last_store_pc || n.dirty_insns != o.dirty_insns;
  // Also covers a frame counter that went backwards. It has to precede the division below, which
  // needs at least one frame.
  if (n.frame <= o.frame) return kWedgeHardFreeze;
  // An average per frame: 300000 reentries over 10 frames make 30000 and count as a storm, while
  // 200000 make exactly 20000 and do not.
  if (reentries / frames > 20000) return kWedgeReentryStorm;
  // At the default period the two samples lie about 1.9 s apart, so fewer than 10 frames is
  // roughly five a second.
  if (frames < 10) return kWedgeSlowFrames;
  // Frames advance at a fair rate here, so any change in the function, the store address or the
  // interpreted instruction count shows that the guest is doing something.
  if (changed) return kWedgeNone;
  const CrashSources& s = crash_sources();
  // Recent MDEC activity within the window's frames clears the suspicion, even though the three
  // sampled values stood still.
  if (s.mdec_active_within && s.mdec_active_within(static_cast<uint32_t>(frames + 1))) return kWedgeNone;
  return kWedgeSpinFreeze;
}

// Returns 1 when a dump should be written now. The caller must then hand the outcome to
// crash_freeze_policy_result, which settles the pending kind. Once a fatal reason is recorded
// nothing is admitted and the state stays as it is.
extern "C" int crash_freeze_policy_admit(CrashFreezePolicy* p, uint32_t kind, int fatal_recorded) {
  if (fatal_recorded) return 0;
  if (kind == kWedgeNone) {
    // An episode ends after 20 healthy passes in a row, about 2 s at the default period. One stuck
    // pass in between starts the count again.
    if (p->episode_open && ++p->healthy_streak >= 20) p->healthy_streak = p->episode_kind = p->episode_open = 0;
    return 0;
  }
  if (kind != kWedgeHardFreeze && kind != kWedgeReentryStorm && kind != kWedgeSlowFrames && kind != kWedgeSpinFreeze)
    return 0;
  p->healthy_streak = 0;
  bool hard;
  if (p->episode_open) {
    // An open episode admits nothing more, except once when a milder kind turns into a hard
    // freeze.
    if (!(kind == kWedgeHardFreeze && p->episode_kind != kWedgeHardFreeze)) return 0;
    p->episode_kind = kWedgeHardFreeze;
    hard = true;
  } else {
    p->episode_open = 1;
    p->episode_kind = kind;
    hard = kind == kWedgeHardFreeze;
  }
  // Hard freezes and the milder kinds are closed separately, each after one written dump, which
  // bounds the automatic dumps at two. Later episodes are only counted.
  if (hard ? p->hard_closed : p->nonhard_closed) {
    ++p->events_suppressed;
    return 0;
  }
  p->pending_kind = hard ? kWedgeHardFreeze : kind;
  return 1;
}

extern "C" void crash_freeze_policy_result(CrashFreezePolicy* p, int written) {
  // Without an admitted dump there is nothing to settle, so a stray or repeated call changes
  // nothing.
  if (p->pending_kind == 0) return;
  const bool hard = p->pending_kind == kWedgeHardFreeze;
  // A written dump closes its class but leaves the episode open, so the same freeze is not taken
  // for a new one on the next pass.
  if (written) {
    (hard ? p->hard_closed : p->nonhard_closed) = 1;
    ++p->dumps_written;
  } else {
    ++p->dumps_failed;
    uint32_t& failures = hard ? p->hard_failures : p->nonhard_failures;
    // The third failure closes the class as if a dump had been written, so a full or unwritable
    // disk is not tried forever.
    if (++failures >= 3) (hard ? p->hard_closed : p->nonhard_closed) = 1;
    // Ending the episode lets the next stuck pass open a new one, which is what makes a retry
    // happen.
    p->healthy_streak = p->episode_kind = p->episode_open = 0;
  }
  p->pending_kind = 0;
}

// Returns 1 only if the whole name fits with its terminator. Backend "psx-runtime", wall 1000 and
// sequence 2 give "psx_freeze_dump_psx-runtime_1000_2.json".
extern "C" int crash_freeze_dump_path(char* out, uint64_t size, const char* backend, int64_t wall, uint32_t sequence) {
  if (!out || !backend || size < 2) return 0;
  const int n = std::snprintf(out, size, "psx_freeze_dump_%s_%lld_%u.json", backend, static_cast<long long>(wall),
                              sequence);
  return n > 0 && static_cast<uint64_t>(n) <= size - 1 ? 1 : 0;
}

// Returns the position after the object, so calls can be chained. If the position is out of range
// or the opening part does not fit, it is returned unchanged.
extern "C" int crash_peek_json(char* buf, int position, uint64_t capacity, uint32_t address, uint32_t length) {
  if (!buf || position < 0 || static_cast<uint64_t>(position) >= capacity) return position;
  uint8_t bytes[1024];
  const uint32_t n = crash_read_guest(address, bytes, length < sizeof bytes ? length : sizeof bytes);
  uint64_t pos = static_cast<uint64_t>(position);
  const int w = std::snprintf(buf + pos, capacity - pos, "{\"addr\":\"0x%08X\",\"len\":%d,\"hex\":\"", address,
                              static_cast<int>(n));
  if (w < 0 || pos + static_cast<uint64_t>(w) >= capacity) return position;
  pos += static_cast<uint64_t>(w);
  static const char kHex[] = "0123456789abcdef";
  // Keeps two digits and the terminator within the capacity, so a byte is written with both digits
  // or not at all.
  for (uint32_t i = 0; i < n && pos + 2 < capacity; ++i) {
    buf[pos++] = kHex[bytes[i] >> 4];
    buf[pos++] = kHex[bytes[i] & 15];
  }
  if (pos + 2 < capacity) {
    buf[pos++] = '"';
    buf[pos++] = '}';
  }
  buf[pos < capacity ? pos : capacity - 1] = 0;
  return static_cast<int>(pos);
}

// Writes members without enclosing braces or a trailing comma, for callers to place inside their
// own object. Returns the length written, or 0 when out is null or cap is below 64.
extern "C" uint64_t crash_cpu_snapshot_json(char* out, uint64_t cap) {
  if (!out || cap < 64) {
    if (out && cap) out[0] = 0;
    return 0;
  }
  const PsxCpuContext* c = crash_cpu_context();
  // Stands in for the registers when there is no guest context, so the members are the same in
  // both cases.
  const uint32_t z[32] = {};
  const uint32_t* gpr = c ? c->gpr : z;
  const uint32_t sr = c ? c->cop0[12] : 0;
  int pos = std::snprintf(out, cap,
                          "  \"cpu\":{\"pc\":\"0x%08X\",\"hi\":\"0x%08X\",\"lo\":\"0x%08X\",\"sr\":\"0x%08X\","
                          "\"cause\":\"0x%08X\",\"epc\":\"0x%08X\",\"iec\":%u,\"im2\":%u,\"gpr\":[",
                          c ? c->pc : 0, c ? c->hi : 0, c ? c->lo : 0, sr, c ? c->cop0[13] : 0, c ? c->cop0[14] : 0,
                          sr & 1, (sr >> 10) & 1);
  // A piece that does not fit leaves pos alone, and the next one is written over the truncated
  // text.
  auto add = [&](const char* fmt, auto... v) {
    if (pos < 0 || static_cast<uint64_t>(pos) >= cap) return;
    const int w = std::snprintf(out + pos, cap - pos, fmt, v...);
    if (w > 0 && static_cast<uint64_t>(pos + w) < cap) pos += w;
  };
  for (int i = 0; i < 32; ++i) add("%s\"0x%08X\"", i ? "," : "", gpr[i]);
  add("%s", "]},\n  \"scratchpad\":\"");
  const CrashSources& s = crash_sources();
  if (uint8_t* sp = s.scratchpad ? s.scratchpad() : nullptr) {
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 1024 && static_cast<uint64_t>(pos) + 3 < cap; ++i) {
      out[pos++] = kHex[sp[i] >> 4];
      out[pos++] = kHex[sp[i] & 15];
    }
    // The digits were stored without a terminator, so the text is ended here in case the closing
    // quote no longer fits.
    out[pos] = 0;
  }
  add("%s", "\"");
  const uint32_t ra = gpr[31], s0 = gpr[16];
  add("%s", ",\n  \"ram_peeks\":{\"ra\":");
  // Starts 32 bytes before the aligned ra, or at it when that would pass address 0, so ra lies in
  // the middle of the 64 bytes.
  pos = crash_peek_json(out, pos, cap, ra >= 32 ? (ra & ~3u) - 32 : ra & ~3u, 64);
  add("%s", ",\"s0\":");
  pos = crash_peek_json(out, pos, cap, s0 >= 16 ? (s0 & ~3u) - 16 : s0 & ~3u, 48);
  add("%s", ",\"jal_target\":");
  const uint32_t target = crash_jal_target(ra);
  // A target of 0 asks for no bytes, which keeps the key present with an empty hex string.
  pos = crash_peek_json(out, pos, cap, target, target ? 64 : 0);
  add("%s", ",\"overlay_80165000\":");
  pos = crash_peek_json(out, pos, cap, 0x80165000u, 64);
  add("%s", "}");
  return static_cast<uint64_t>(pos);
}

// Writes a JSON list of the main thread's frames, and an empty one when that thread is unknown, is
// the caller, cannot be signalled or does not answer. The caller's JSON stays well formed in each
// case.
extern "C" void crash_sample_main_stack(FILE* out) {
  if (!crash_main_thread_known() || crash_is_main_thread() || !g_sample_signal) {
    std::fputs("[]", out);
    return;
  }
  char drain[16];
  // A sample that answered after its time limit leaves a byte behind. Without this drain it would
  // end the wait below before the new sample is taken.
  while (read(g_sample_pipe[0], drain, sizeof drain) > 0) {
  }
  g_sample_depth = 0;
  if (pthread_kill(crash_main_thread(), g_sample_signal) != 0) {
    std::fputs("[]", out);
    return;
  }
  struct pollfd pfd {
    g_sample_pipe[0], POLLIN, 0
  };
  // Gives the main thread half a second to run the handler. A thread that cannot take signals must
  // not hold up the dump.
  if (poll(&pfd, 1, 500) != 1) {
    trace_progress_hook();
    std::fputs("[]", out);
    return;
  }
  while (read(g_sample_pipe[0], drain, sizeof drain) > 0) {
  }
  trace_progress_hook();
  const int depth = g_sample_depth.load();
  std::fputc('[', out);
  // The first frames are the sampling handler and the signal trampoline.
  int shown = 0;
  // Symbols are looked up here, not in the handler, because lookup and demangling can need locks
  // or heap that the interrupted thread may hold.
  for (int i = 0; i < depth; ++i) write_frame(out, static_cast<unsigned>(shown++), g_sample_frames[i], i == 0);
  std::fputc(']', out);
}

// Returns 1 only once the finished file has its final name. The caller passes the counters it
// sampled, while the unwind counters and the CPU state are read while writing.
extern "C" int crash_write_freeze_dump(int64_t wall, uint64_t frame, uint64_t cycle, uint64_t reentry_blocks,
                                       uint32_t current_func, uint32_t last_store_pc, uint32_t i_stat, uint32_t i_mask,
                                       int32_t in_exception, uint64_t total_checks, uint32_t dispatch_count,
                                       uint64_t exception_entries, uint16_t sio_stat, uint16_t sio_ctrl,
                                       int32_t card_active, int32_t card_max_state, int32_t tx_writes) {
  const uint32_t kind = g_wedge_kind.load();
  int expected = 0;
  // A second writer gives up instead of waiting. The flag also guards the static buffers used
  // below, so every return after this point has to release it.
  if (!g_dump_busy.compare_exchange_strong(expected, 1)) return 0;
  const uint32_t number = g_dump_sequence.fetch_add(1);
  // Written under a temporary name and moved over the final one, so a tool
  // watching the folder never reads half a dump.
  char name[128];
  char path[4096 + 128];
  char temp[4096 + 132];
  FILE* f = nullptr;
  if (crash_freeze_dump_path(name, sizeof name, g_backend, wall, number)) {
    std::snprintf(path, sizeof path, "%s/%s", crash_report_dir_text(), name);
    std::snprintf(temp, sizeof temp, "%s.tmp", path);
    unlink(temp);
    // O_EXCL insists on a new file and O_NOFOLLOW refuses a link at that name. The unlink before
    // it clears a leftover that would otherwise make the create fail.
    const int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) f = fdopen(fd, "wb");
    // fdopen takes over the descriptor only when it succeeds, so after a failure it is closed
    // here.
    if (!f && fd >= 0) close(fd);
  }
  if (!f) {
    g_dump_busy.exchange(0);
    return 0;
  }
  // A static buffer spares stdio an allocation, which matters when the dump is written from a
  // fault handler.
  setvbuf(f, g_dump_buffer, _IOFBF, sizeof g_dump_buffer);
  uint64_t dirty[4] = {};
  if (crash_sources().dirty_ram) crash_sources().dirty_ram(dirty);
  unsigned long long bails[4];
  bail_counts(bails);
  std::fprintf(f,
               "{\n  \"backend\": \"%s\",\n  \"wall_clock_epoch\": %lld,\n  \"frame_count\": %llu,\n"
               "  \"psx_cycle_count\": %llu,\n  \"current_func\": \"0x%08X\",\n  \"last_store_pc\": \"0x%08X\",\n"
               "  \"total_checks\": %llu,\n  \"dispatch_count\": %u,\n  \"in_exception\": %d,\n"
               "  \"exception_entries\": %llu,\n  \"exception_reentry_blocks\": %llu,\n  \"sio_stat\": \"0x%04X\",\n"
               "  \"sio_ctrl\": \"0x%04X\",\n  \"sio_card_active\": %d,\n  \"i_stat\": \"0x%08X\",\n"
               "  \"i_mask\": \"0x%08X\",\n  \"mc_max_state\": %d,\n  \"tx_writes\": %d,\n  \"dirty_ram_blocks\": %llu,\n"
               "  \"dirty_ram_insns\": %llu,\n  \"dirty_pump_max_gap_insns\": %llu,\n  \"dirty_pump_count\": %llu,\n"
               "  \"tcp_send_stall_ms\": %llu,\n  \"tcp_clients_dropped\": %llu,\n  \"bail_first\": %llu,\n"
               "  \"bail_resolved\": %llu,\n  \"bail_flattened\": %llu,\n  \"bail_anomaly\": %llu,\n",
               g_backend, static_cast<long long>(wall), static_cast<unsigned long long>(frame),
               static_cast<unsigned long long>(cycle), current_func, last_store_pc,
               static_cast<unsigned long long>(total_checks), dispatch_count, in_exception,
               static_cast<unsigned long long>(exception_entries), static_cast<unsigned long long>(reentry_blocks),
               sio_stat, sio_ctrl, card_active, i_stat, i_mask, card_max_state, tx_writes,
               static_cast<unsigned long long>(dirty[0]), static_cast<unsigned long long>(dirty[1]),
               static_cast<unsigned long long>(dirty[2]), static_cast<unsigned long long>(dirty[3]),
               static_cast<unsigned long long>(debug_server_send_stall_ms()),
               static_cast<unsigned long long>(debug_server_clients_dropped()), bails[0], bails[1], bails[2], bails[3]);
  const CrashSources& s = crash_sources();
  std::fprintf(f,
               "  \"present_slow_count\": %u,\n  \"present_vsync_disabled\": %u,\n  \"wedge_kind\": %u,\n"
               "  \"wedge_kind_name\": \"%s\",\n  \"caps\": {\"wtrace_all\":262144,\"wtrace\":65536,\"frames\":3600,"
               "\"sio_pc\":65536,\"thread\":65536,\"restore\":65536,\"fn_entry\":65536,\"dirty_block\":262144},\n",
               s.present_slow_count ? s.present_slow_count() : 0,
               s.present_vsync_disabled ? s.present_vsync_disabled() : 0, kind, crash_wedge_kind_name(kind));
  std::fputs("  \"heartbeat_ring\":[\n", f);
  {
    static char ring[64 * 400];
    const size_t n = ring_lines(ring, 0, sizeof ring);
    std::fwrite(ring, 1, n, f);
  }
  std::fputs("  ],\n", f);
  // Only the frame history has content. The other keys are written as empty lists, so a reader
  // finds the same set in each dump.
  for (const char* key : {"wtrace_all", "wtrace", "frame_history", "sio_pc_trace", "thread_trace", "restore_trace",
                          "fn_entry", "dirty_block"})
    if (std::strcmp(key, "frame_history") == 0) {
      std::fprintf(f, "  \"%s\":", key);
      crash_json_frame_history(f, 3600);
      std::fputs(",\n", f);
    } else {
      std::fprintf(f, "  \"%s\":[],\n", key);
    }
  std::fputs("  \"main_stack\":", f);
  // In a hard freeze one stack is taken. The milder kinds get eight samples with a 2 ms pause
  // after each, since a thread still making progress shows where it spends its time only over
  // several. A fatal dump takes none.
  if (kind == kWedgeHardFreeze) {
    crash_sample_main_stack(f);
    std::fputs(",\n  \"main_stack_samples\":[]", f);
  } else {
    std::fputs("[],\n  \"main_stack_samples\":", f);
    if ((kind == kWedgeReentryStorm || kind == kWedgeSlowFrames || kind == kWedgeSpinFreeze) && !crash_is_main_thread()) {
      std::fputc('[', f);
      for (int i = 0; i < 8; ++i) {
        if (i) std::fputc(',', f);
        crash_sample_main_stack(f);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      std::fputc(']', f);
    } else {
      std::fputs("[]", f);
    }
  }
  std::fputc('\n', f);
  crash_cpu_snapshot_json(g_cpu_block, sizeof g_cpu_block);
  std::fprintf(f, ",\n%s\n}\n", g_cpu_block);
  // The data is flushed and synced before the rename, so the final name does not appear ahead of
  // its contents.
  const bool bad = std::ferror(f) != 0 || std::fflush(f) != 0 || fsync(fileno(f)) != 0;
  // Closed even after an error, to release the descriptor. A failed close also counts as a failed
  // dump.
  const bool closed = std::fclose(f) == 0;
  const int ok = !bad && closed && rename(temp, path) == 0;
  if (!ok) unlink(temp);
  g_dump_busy.exchange(0);
  return ok;
}

// The text passed in is not used. The first call in the process claims the dump, so a fault raised
// while it is being written returns here at once.
extern "C" void crash_dump_on_fault(const char*) {
  bool expected = false;
  if (!g_fault_dump_done.compare_exchange_strong(expected, true)) return;
  const Progress p = read_progress();
  // Must precede the dump, which reads its kind from this variable.
  g_wedge_kind = kWedgeFatal;
  crash_write_freeze_dump(p.wall, p.frame, p.cycle, p.irq[5], p.func, p.store_pc, p.i_stat, p.i_mask,
                          static_cast<int32_t>(p.irq[2]), p.irq[0], static_cast<uint32_t>(p.irq[1]), p.irq[4],
                          static_cast<uint16_t>(p.sio[2]), static_cast<uint16_t>(p.sio[3]),
                          static_cast<int32_t>(p.sio[4]), static_cast<int32_t>(p.mc_max), static_cast<int32_t>(p.tx));
}

void crash_watchdog_pass(void) {
  const Progress p = read_progress();
  const CrashHeartbeatSample now = sample_of(p);
  // Once the frame counter differs from its value at the start, this stays set.
  if (!g_seen_frame && p.frame != g_start_frame) g_seen_frame = true;
  g_ring[g_head] = now;
  g_head = (g_head + 1) % 64;
  // The count before this sample, so n >= 19 means that 19 older ones exist besides the one just
  // stored.
  const uint32_t n = g_count;
  if (n < 64) g_count = n + 1;
  uint32_t kind = kWedgeNone;
  const bool suspended = g_suspended.load() > 0 || !g_seen_frame;
  if (suspended) {
    // Emptying the ring keeps a comparison from spanning the pause. After resuming, 19 further
    // samples are needed before anything is classified.
    g_count = 0;
    g_wedge_kind = kWedgeNone;
  } else if (n >= 19) {
    // g_head has already moved on, so g_head - 1 is this sample and 19 less is the older one. With
    // g_head at 20 the sample is in slot 19 and is compared with slot 0.
    kind = crash_classify_sample(now, g_ring[(g_head + 64 - 1 - 19) % 64]);
  }
  // While suspended the policy is not consulted, so an open episode neither ages nor ends. Passes
  // still filling the ring arrive as kWedgeNone and count as healthy.
  if (!suspended && crash_freeze_policy_admit(&g_policy, kind, crash_fatal_reason() != nullptr)) {
    g_wedge_kind = kind;
    const int written = crash_write_freeze_dump(
        p.wall, p.frame, p.cycle, p.irq[5], p.func, p.store_pc, p.i_stat, p.i_mask, static_cast<int32_t>(p.irq[2]),
        p.irq[0], static_cast<uint32_t>(p.irq[1]), p.irq[4], static_cast<uint16_t>(p.sio[2]),
        static_cast<uint16_t>(p.sio[3]), static_cast<int32_t>(p.sio[4]), static_cast<int32_t>(p.mc_max),
        static_cast<int32_t>(p.tx));
    crash_freeze_policy_result(&g_policy, written);
  }
  publish_heartbeat(p);
}

CrashFreezePolicy crash_watchdog_policy(void) { return g_policy; }

// Zero selects the default. The classifier counts passes, not time, so at 50 ms its 19 passes span
// only about 0.95 s.
void crash_watchdog_set_period_ms(uint32_t ms) { g_period_ms = ms ? ms : 100; }

// Has no effect once the watchdog runs. The text segment, the sampling signal and the starting
// frame are set up before the thread exists, because its first pass may already use them.
extern "C" void crash_start_watchdog(const char* name) {
  if (g_started) return;
  if (name && *name) std::snprintf(g_backend, sizeof g_backend, "%.31s", name);
  crash_report_init_statics();
  crash_mark_main_thread();
  prepare_sampling();
  const CrashSources& s = crash_sources();
  g_start_frame = s.frame ? s.frame() : 0;
  g_seen_frame = false;
  remove_stale_heartbeat_temporaries();
  try {
    std::thread(watchdog_thread).detach();
    // Set only after the thread was created. If that throws, the program carries on without a
    // watchdog and a later call can try again.
    g_started = true;
    std::atexit(close_heartbeat_at_exit);
  } catch (...) {
  }
}

// Calls nest, and a resume without a matching suspend is ignored, so the depth does not drop below
// 0.
extern "C" void crash_watchdog_suspend(int suspend) {
  if (suspend)
    ++g_suspended;
  else if (g_suspended.load() > 0)
    --g_suspended;
}

int crash_watchdog_suspend_depth(void) { return g_suspended.load(); }
