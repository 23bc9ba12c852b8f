// The launch timing ring and its scope protocol.
#include "mods/mod_launch_timing.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

// Links nested scopes without passing parents around: each thread remembers its innermost open
// scope, the constructor saves that value and puts its own in place, and record() puts the saved
// one back before it appends the finished entry under the ring's lock. Scopes on one thread must
// therefore close in the reverse order of opening.
struct CurrentScope {
  ModLaunchTimingRing* ring;
  uint64_t id;
};
thread_local CurrentScope t_current = {nullptr, 0};

uint64_t steady_now_us() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
  return static_cast<uint64_t>(ns.count()) / 1000;
}

}  // namespace

ModLaunchTimingRing& mod_launch_timing_ring() {
  static ModLaunchTimingRing ring{};
  return ring;
}

StartupTraceScope::StartupTraceScope(ModLaunchTimingRing& ring, uint32_t stage) : ring_(&ring) {
  // Zeroing leaves ok at 0, so a scope left early without set_ok counts as failed.
  std::memset(&entry_, 0, sizeof entry_);
  prev_ring_ = t_current.ring;
  prev_id_ = t_current.id;
  {
    std::lock_guard<std::mutex> g(ring.lock);
    // Ids begin at 1, which keeps 0 free to mean no parent.
    entry_.scope_id = ++ring.next_scope_id;
  }
  // A scope open on another ring is no parent, though it is still restored later.
  entry_.parent_id = prev_ring_ == &ring ? prev_id_ : 0;
  entry_.stage = stage;
  entry_.start_us = steady_now_us();
  t_current = {&ring, entry_.scope_id};
}

void StartupTraceScope::set_labels(std::string_view package, std::string_view feature) {
  std::memset(entry_.package, 0, sizeof entry_.package);
  std::memset(entry_.feature, 0, sizeof entry_.feature);
  std::memcpy(entry_.package, package.data(), std::min<size_t>(package.size(), 63));
  std::memcpy(entry_.feature, feature.data(), std::min<size_t>(feature.size(), 63));
  entry_.labels_truncated = package.size() >= 64 || feature.size() >= 64 ? 1 : 0;
}

void StartupTraceScope::record() {
  if (recorded_) return;
  recorded_ = true;
  // Measured before the lock is taken, so waiting for it adds nothing.
  entry_.duration_us = steady_now_us() - entry_.start_us;
  t_current = {prev_ring_, prev_id_};
  std::lock_guard<std::mutex> g(ring_->lock);
  const uint64_t n = ring_->total++;
  entry_.seq = n + 1;
  // Entry 257 has n = 256 and replaces slot 0.
  ring_->entries[n % ModLaunchTimingRing::kEntries] = entry_;
}

size_t mod_launch_timings_snapshot_of(ModLaunchTimingRing& ring, ModLaunchTiming* out, size_t capacity,
                                      uint64_t* total, uint64_t* overwritten) {
  std::lock_guard<std::mutex> g(ring.lock);
  const uint64_t kept = ModLaunchTimingRing::kEntries;
  if (total) *total = ring.total;
  if (overwritten) *overwritten = ring.total >= kept ? ring.total - kept : 0;
  if (!out) return 0;
  const uint64_t n = std::min<uint64_t>({capacity, kept, ring.total});
  // With total 300 and capacity 10, n is 10 and copying starts at slot 290 % 256 = 34, the entry
  // with seq 291; n never exceeds total, so the subtraction cannot wrap.
  for (uint64_t i = 0; i < n; ++i) out[i] = ring.entries[(ring.total - n + i) % kept];
  return static_cast<size_t>(n);
}

size_t mod_launch_timings_snapshot(ModLaunchTiming* out, size_t capacity, uint64_t* total, uint64_t* overwritten) {
  return mod_launch_timings_snapshot_of(mod_launch_timing_ring(), out, capacity, total, overwritten);
}

const char* mod_launch_phase_name(uint32_t stage) {
  static const char* const kNames[] = {"provider_commit", "runtime_commit", "commit", "disc_hash",
                                       "prepare_resources", "media_provider", "resolve", "overlay_verify",
                                       "derived_disc", "save_state", "build_disc_index", "overlay_worker",
                                       "overlay_join", "plugin_activation", "plugin_callback",
                                       "provider_netplay_commit"};
  return stage < 16 ? kNames[stage] : "unknown";
}
