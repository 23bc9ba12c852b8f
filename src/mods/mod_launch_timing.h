// The launch timing ring: start-up work that depends on mods (launch and
// media preparation, the overlay set-up, plug-in activation and its
// callbacks) and the application's own launch phases are timed in nested
// scopes. Each finished scope appends one fixed-size record to a
// process-wide ring of 256 that the debug server's host_launch_timings
// command reads through mod_launch_timings_snapshot.
//
// Scopes nest per thread: a scope records the id of the scope of the same
// ring that was open on its thread when it began. Counters and slots are
// touched only under the ring's mutex, so the overlay set-up worker may
// append beside the main thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

// One ring entry. The first word is the sequence number, the rest (176
// bytes) is what the scope fills.
struct ModLaunchTiming {
  uint64_t seq;          // 1-based among all entries ever appended
  uint64_t scope_id;     // 1-based, unique within the process
  uint64_t parent_id;    // the scope open on the same thread, 0 when none
  uint64_t start_us;     // steady clock, microseconds
  uint64_t duration_us;  // from opening to closing (includes nested scopes)
  uint32_t stage;        // names: mod_launch_phase_name
  uint32_t ok;           // 1 when the scope's work succeeded
  uint32_t labels_truncated;
  char package[64];  // NUL-terminated, at most 63 characters
  char feature[64];  // feature or plug-in id, likewise
};
static_assert(sizeof(ModLaunchTiming) == 184, "a launch timing entry is the sequence word and 176 bytes");

// Stages (mod_launch_phase_name gives their names).
enum : uint32_t {
  kModStageProviderCommit = 0,
  kModStageRuntimeCommit = 1,
  kModStageCommit = 2,
  kModStageDiscHash = 3,
  kModStagePrepareResources = 4,
  kModStageMediaProvider = 5,
  kModStageResolve = 6,
  kModStageOverlayVerify = 7,
  kModStageDerivedDisc = 8,
  kModStageSaveState = 9,
  kModStageBuildDiscIndex = 10,
  kModStageOverlayWorker = 11,
  kModStageOverlayJoin = 12,
  kModStagePluginActivation = 13,
  kModStagePluginCallback = 14,
  kModStageProviderNetplayCommit = 15,
};

struct ModLaunchTimingRing {
  static constexpr uint32_t kEntries = 256;
  std::mutex lock;
  ModLaunchTiming entries[kEntries];  // entry n (from 0) in slot n mod 256
  uint64_t next_scope_id;             // scope ids handed out
  uint64_t total;                     // entries ever appended
};

// The process-wide ring: zero-initialised static storage, nothing to clear
// at start-up.
ModLaunchTimingRing& mod_launch_timing_ring();

// One timed scope. It is recorded exactly once: by record(), or by the
// destructor when the work left by an error path or an exception.
class StartupTraceScope {
 public:
  explicit StartupTraceScope(uint32_t stage) : StartupTraceScope(mod_launch_timing_ring(), stage) {}
  StartupTraceScope(ModLaunchTimingRing& ring, uint32_t stage);
  StartupTraceScope(const StartupTraceScope&) = delete;
  StartupTraceScope& operator=(const StartupTraceScope&) = delete;
  ~StartupTraceScope() { record(); }
  void set_ok(bool ok) { entry_.ok = ok ? 1 : 0; }
  // Copies at most 63 bytes of each label; a label of 64 bytes or more is
  // cut and flagged.
  void set_labels(std::string_view package, std::string_view feature);
  // The entry as filled so far (its seq is set once recorded).
  const ModLaunchTiming& entry() const { return entry_; }
  // Ends the scope and appends its entry; later calls do nothing.
  void record();

 private:
  ModLaunchTimingRing* ring_;
  ModLaunchTiming entry_;
  ModLaunchTimingRing* prev_ring_;
  uint64_t prev_id_;
  bool recorded_ = false;
};
// The mod system's timed steps use the same scope on the process ring.
using ModLaunchScope = StartupTraceScope;

// Copies the newest min(capacity, 256, total) entries of the process ring,
// oldest first, into out (nothing without out); total and overwritten
// (total - 256 once the ring wrapped, else 0) when asked. Returns the count.
size_t mod_launch_timings_snapshot(ModLaunchTiming* out, size_t capacity, uint64_t* total, uint64_t* overwritten);
// The same for any ring (tests use private rings).
size_t mod_launch_timings_snapshot_of(ModLaunchTimingRing& ring, ModLaunchTiming* out, size_t capacity,
                                      uint64_t* total, uint64_t* overwritten);
// Stage names: 0 "provider_commit" .. 15 "provider_netplay_commit",
// "unknown" above.
const char* mod_launch_phase_name(uint32_t stage);
