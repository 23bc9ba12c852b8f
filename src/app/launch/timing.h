// Launch timing scopes, the application unit's statics and the per-frame
// hook list.
//
// A StartupTraceScope measures one phase of the launch and, when it ends,
// appends one 176-byte record to a process-wide ring of 256 that the mod
// system reports. Scopes nest per thread: a scope records the id of the
// scope open on the same thread (and ring) when it began.
#pragma once
#include <cstdint>
#include <mutex>

struct ModLaunchTiming {
  uint64_t id;
  uint64_t parent;
  int64_t start_us;     // steady clock, microseconds
  int64_t duration_us;
  uint32_t phase;       // names: mod_launch_phase_name
  uint32_t status;      // 1 when the phase succeeded
  uint8_t detail[136];  // the mod scopes' labels (LaunchTimingLabels)
};
// How a mod scope's labels sit in ModLaunchTiming::detail: package and
// feature or plug-in id, NUL-terminated, at most 63 characters each.
struct LaunchTimingLabels {
  char package[64];
  char feature[64];
  uint32_t labels_truncated;  // 1 when a label was cut
  uint32_t reserved;
};
static_assert(sizeof(LaunchTimingLabels) == 136, "labels fill the detail bytes");
static_assert(sizeof(ModLaunchTiming) == 176, "launch timing payload is 176 bytes");

inline constexpr uint32_t kLaunchPhaseRuntimeCommit = 1;
inline constexpr uint32_t kLaunchPhaseOverlaySetup = 11;
inline constexpr uint32_t kLaunchPhaseOverlayJoin = 12;

struct LaunchTimingRing {
  static constexpr uint32_t kSlots = 256;
  struct Slot {
    uint64_t seq;
    ModLaunchTiming payload;
  };
  std::mutex lock;
  Slot slots[kSlots];
  uint64_t next_scope_id;
  uint64_t records_written;
};

// The process-wide ring (zero-initialised).
LaunchTimingRing& launch_timing_ring();

class StartupTraceScope {
 public:
  StartupTraceScope(LaunchTimingRing& ring, uint32_t phase);
  StartupTraceScope(const StartupTraceScope&) = delete;
  StartupTraceScope& operator=(const StartupTraceScope&) = delete;
  // Ends the scope once if record() was not called (an exception ended the
  // phase): the record is still appended.
  ~StartupTraceScope();
  void set_status(uint32_t status) { payload_.status = status; }
  // Copies at most 63 bytes of each label; a label of 64 bytes or more is
  // cut and flagged.
  void set_labels(const char* package, const char* feature);
  const ModLaunchTiming& payload() const { return payload_; }
  // Ends the scope and appends its record; later calls do nothing.
  void record();

 private:
  LaunchTimingRing* ring_;
  ModLaunchTiming payload_;
  LaunchTimingRing* prev_ring_;
  uint64_t prev_id_;
  bool recorded_ = false;
};

// Per-frame hooks: plain functions the host frame calls once per frame in
// the order of registration. A null function is ignored.
using AppFrameHook = void (*)(void);
void app_frame_hook_add(AppFrameHook fn);
// Calls every registered hook once (the host frame's per-frame step).
void app_frame_hooks_run(void);
// Removes every hook (tests, a rematch).
void app_frame_hooks_clear(void);

// Creates the application unit's process-wide objects (the launch-timing
// ring, the per-frame hook list, the launch settings record with the dialog
// title and the other launch texts), each with its at-exit destructor; runs
// before app_main (the program's main calls it first).
void app_static_init(void);
// Points the mod system's launch scopes at the ring (done by app_static_init).
void app_mod_timing_link(void);
