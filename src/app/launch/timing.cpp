#include "app/launch/timing.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "app/launch/launch_settings.h"
#include "app/launch/mod_builtins.h"
#include "mods/mod_launch.h"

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

void StartupTraceScope::set_labels(const char* package, const char* feature) {
  LaunchTimingLabels labels{};
  const size_t np = std::strlen(package), nf = std::strlen(feature);
  std::memcpy(labels.package, package, std::min<size_t>(np, 63));
  std::memcpy(labels.feature, feature, std::min<size_t>(nf, 63));
  labels.labels_truncated = np >= 64 || nf >= 64 ? 1 : 0;
  std::memcpy(payload_.detail, &labels, sizeof labels);
}

void app_mod_timing_link(void) {
  ModLaunchTimingHooks hooks;
  hooks.open = [](uint32_t stage) -> void* { return new StartupTraceScope(launch_timing_ring(), stage); };
  hooks.close = [](void* scope, bool ok, const char* package, const char* feature) {
    auto* s = static_cast<StartupTraceScope*>(scope);
    s->set_status(ok ? 1 : 0);
    if (*package || *feature) s->set_labels(package, feature);
    s->record();
    delete s;
  };
  mod_launch_timing_set_hooks(hooks);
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
  app_mod_timing_link();
  mod_builtin_register_all();
  app_mod_disc_link();
  app_mod_runtime_link();
}
