#include "app/launch/timing.h"

#include "app/launch/launch_settings.h"

#include <chrono>
#include <cstring>
#include <vector>

namespace {

struct CurrentScope {
  LaunchTimingRing* ring;
  uint64_t id;
};
thread_local CurrentScope t_current = {nullptr, 0};

int64_t steady_now_us() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
             .count() /
         1000;
}

std::vector<AppFrameHook>& frame_hooks() {
  // Built on first use, behind the one-time initialisation of a local static.
  static std::vector<AppFrameHook> hooks;
  return hooks;
}

}  // namespace

LaunchTimingRing& launch_timing_ring() {
  static LaunchTimingRing ring{};
  return ring;
}

StartupTraceScope::StartupTraceScope(LaunchTimingRing& ring, uint32_t phase) : ring_(&ring) {
  std::memset(&payload_, 0, sizeof payload_);
  prev_ring_ = t_current.ring;
  prev_id_ = t_current.id;
  {
    std::lock_guard<std::mutex> g(ring.lock);
    payload_.id = ++ring.next_scope_id;
  }
  payload_.parent = prev_ring_ == &ring ? prev_id_ : 0;
  payload_.phase = phase;
  payload_.start_us = steady_now_us();
  t_current = {&ring, payload_.id};
}

StartupTraceScope::~StartupTraceScope() { record(); }

void StartupTraceScope::record() {
  if (recorded_) return;
  recorded_ = true;
  payload_.duration_us = steady_now_us() - payload_.start_us;
  t_current = {prev_ring_, prev_id_};
  std::lock_guard<std::mutex> g(ring_->lock);
  const uint64_t n = ring_->records_written++;
  LaunchTimingRing::Slot& slot = ring_->slots[n % LaunchTimingRing::kSlots];
  slot.seq = n + 1;
  slot.payload = payload_;
}

void app_frame_hook_add(AppFrameHook fn) {
  if (fn) frame_hooks().push_back(fn);
}

void app_frame_hooks_run(void) {
  // Index loop: a hook may register another one.
  std::vector<AppFrameHook>& hooks = frame_hooks();
  for (size_t i = 0; i < hooks.size(); ++i) hooks[i]();
}

void app_frame_hooks_clear(void) { frame_hooks().clear(); }

void app_static_init(void) {
  // Each object is a function-local static: built here in this order, once,
  // with its destructor registered at exit.
  launch_timing_ring();
  frame_hooks();
  launch_settings();
}
