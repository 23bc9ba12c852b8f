// The generic present thread: slot bookkeeping, the 4-entry queue and the
// thread. All slot data are guarded by one lock; every state change wakes
// all waiters of the one condition (the producer waiting for a free slot and
// the present thread waiting for work). Callbacks run without the lock.
#include <pthread.h>
#include <sched.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "gl/gl_rt_present.h"
#include "gl/gl_rt_ring.h"

namespace {

// A slot cycles from free to rendering, queued, presenting and back to free. present_thread_submit
// queues the slot just drawn and blocks until it can claim another, while thread_body takes slots
// in submit order, hands each to the present callback and stores what it returns with the slot.
// The producer gets that result when it next claims the slot. A submit returns -1 unless
// present_thread_start succeeded before it, and present_thread_stop lets queued slots finish
// before it joins the thread.
enum SlotState : int32_t { kFree = 0, kRendering = 1, kQueued = 2, kPresenting = 3 };

struct PresentThread {
  PresentThreadConfig cfg{};
  std::mutex lock;
  std::condition_variable cv;
  std::thread thread;
  bool active = false, quit = false, init_done = false;
  int init_result = 0;
  int32_t state[4] = {};
  uint64_t value[4] = {}, result[4] = {};
  int queue[4] = {};
  int head = 0, count = 0;
  int current = 0;
  PresentThreadStats stats{};
  bool ever_started = false;
};

PresentThread pt;

void raise_priority() {
  // Above the emulation and render threads where the system allows it;
  // a refusal is harmless.
  sched_param sp{};
  int policy = 0;
  if (pthread_getschedparam(pthread_self(), &policy, &sp) == 0 && policy == SCHED_OTHER) {
    sp.sched_priority = 0;
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &sp);
  }
}

void thread_body() {
  raise_priority();
  const int ok = pt.cfg.init(pt.cfg.user, 1);
  std::unique_lock<std::mutex> lk(pt.lock);
  pt.init_done = true;
  pt.init_result = ok;
  pt.cv.notify_all();
  // A failed init ends the thread at once, without the init(user, 0) call; present_thread_start
  // then joins it and returns 0.
  if (!ok) return;
  for (;;) {
    // quit alone does not end the loop: with two slots still queued it runs twice more and leaves
    // when count reaches 0, so no submitted frame is dropped.
    pt.cv.wait(lk, [] { return pt.count > 0 || pt.quit; });
    if (pt.count == 0) break;  // quit, nothing queued
    const int slot = pt.queue[pt.head];
    pt.head = (pt.head + 1) % 4;
    --pt.count;
    pt.state[slot] = kPresenting;
    const uint64_t value = pt.value[slot];
    pt.value[slot] = 0;
    lk.unlock();
    const uint64_t t0 = render_thread_clock_ns();
    const uint64_t res = pt.cfg.present(pt.cfg.user, slot, value);
    const uint64_t took = render_thread_clock_ns() - t0;
    lk.lock();
    ++pt.stats.presents;
    pt.stats.swap_ns_total += took;
    if (took > pt.stats.swap_ns_max) pt.stats.swap_ns_max = took;
    pt.result[slot] = res;
    pt.state[slot] = kFree;
    pt.cv.notify_all();
  }
  // Results the producer never claimed are released on this thread before init(user, 0), while
  // what init set up, such as a current GL context, still exists.
  for (int i = 0; i < pt.cfg.slots; ++i) {
    if (pt.result[i] && pt.cfg.release) pt.cfg.release(pt.cfg.user, pt.result[i]);
    pt.result[i] = 0;
  }
  lk.unlock();
  pt.cfg.init(pt.cfg.user, 0);
}

}  // namespace

extern "C" {

int present_thread_start(const PresentThreadConfig* config) {
  if (!config || pt.active || !config->init || !config->present) return 0;
  if (config->slots < 2 || config->slots > 4) return 0;
  {
    std::lock_guard<std::mutex> g(pt.lock);
    pt.cfg = *config;
    pt.head = pt.count = pt.current = 0;
    pt.quit = pt.init_done = false;
    pt.init_result = 0;
    for (int i = 0; i < 4; ++i) {
      pt.state[i] = kFree;
      pt.value[i] = pt.result[i] = 0;
    }
    // Slot 0 belongs to the producer from the start, matching current = 0, so the first submit has
    // a slot to queue.
    pt.state[0] = kRendering;
    pt.stats = PresentThreadStats{};
    pt.stats.slots = config->slots;
    pt.ever_started = true;
  }
  try {
    pt.thread = std::thread(thread_body);
  } catch (...) {
    return 0;
  }
  std::unique_lock<std::mutex> lk(pt.lock);
  pt.cv.wait(lk, [] { return pt.init_done; });
  if (pt.init_result) {
    pt.active = true;
    return 1;
  }
  lk.unlock();
  // Even a thread that has ended must be joined: assigning to a joinable std::thread at the next
  // start would terminate the program.
  pt.thread.join();
  return 0;
}

void present_thread_stop(void) {
  if (!pt.active) return;
  {
    std::lock_guard<std::mutex> g(pt.lock);
    pt.quit = true;
    pt.cv.notify_all();
  }
  pt.thread.join();
  pt.active = false;
}

int present_thread_active(void) { return pt.active ? 1 : 0; }

int present_thread_current_slot(void) {
  if (!pt.active) return -1;
  std::lock_guard<std::mutex> g(pt.lock);
  return pt.current;
}

int present_thread_submit(uint64_t value, uint64_t* old_result, uint64_t* wait_ns) {
  if (old_result) *old_result = 0;
  if (wait_ns) *wait_ns = 0;
  if (!pt.active) return -1;
  std::unique_lock<std::mutex> lk(pt.lock);
  const int cur = pt.current;
  pt.value[cur] = value;
  pt.state[cur] = kQueued;
  const int old_count = pt.count;
  // With head 3 and count 2 the slot goes to entry (3 + 2) % 4 = 1. The ring cannot overflow, as a
  // slot is queued at most once and there are at most 4.
  pt.queue[(pt.head + pt.count) % 4] = cur;
  ++pt.count;
  ++pt.stats.submits;
  if (old_count >= pt.stats.queued_high) pt.stats.queued_high = pt.count;
  pt.cv.notify_all();
  const int n = pt.cfg.slots;
  int next = -1;
  uint64_t t0 = 0;
  for (;;) {
    // The search starts after the slot just queued and ends with that slot itself, which may be
    // free again after a wait: with 3 slots and cur = 1 it tries 2, 0, 1.
    for (int i = 0; i < n && next < 0; ++i)
      if (pt.state[(cur + 1 + i) % n] == kFree) next = (cur + 1 + i) % n;
    if (next >= 0) break;
    // One submit counts as one wait, however often it wakes and finds no free slot.
    if (t0 == 0) {
      ++pt.stats.waits;
      t0 = render_thread_clock_ns();
    }
    pt.cv.wait(lk);
  }
  if (t0 != 0) {
    const uint64_t waited = render_thread_clock_ns() - t0;
    pt.stats.wait_ns += waited;
    if (wait_ns) *wait_ns = waited;
  }
  pt.state[next] = kRendering;
  pt.current = next;
  // The result moves out of the slot, so it is disposed of once: by the caller through old_result,
  // else by the release callback.
  const uint64_t kept = pt.result[next];
  pt.result[next] = 0;
  lk.unlock();
  if (old_result)
    *old_result = kept;
  else if (kept && pt.cfg.release)
    pt.cfg.release(pt.cfg.user, kept);
  return next;
}

void present_thread_wait_idle(void) {
  if (!pt.active) return;
  std::unique_lock<std::mutex> lk(pt.lock);
  pt.cv.wait(lk, [] {
    // thread_body takes a slot off the queue and marks it presenting under one hold of the lock,
    // so no slot slips between these two checks. The slot being rendered does not count.
    if (pt.count > 0) return false;
    for (int i = 0; i < pt.cfg.slots; ++i)
      if (pt.state[i] == kPresenting) return false;
    return true;
  });
}

void present_thread_get_stats(PresentThreadStats* out) {
  if (!out) return;
  std::lock_guard<std::mutex> g(pt.lock);
  *out = pt.ever_started ? pt.stats : PresentThreadStats{};
}
}
