// The render-thread command ring and the render thread's main loop.
//
// Positions are monotonic 64-bit byte counters; offset = position & mask.
// The write position is stored only by the producer, the read position only
// by the consumer, both with sequentially consistent stores so that the
// sleep and wait handshakes (flag set under the lock, position re-checked)
// never lose a wake. The lock guards only those handshakes and the
// park/stop flags; the producer's fast path (reserve, commit, fence) takes
// no lock.
#include "gl/gl_rt_ring.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Spin-wait hint for the polling loop in render_thread_main; on other targets it expands to
// nothing and the loop simply polls.
#define TW_RT_PAUSE() _mm_pause()
#else
#define TW_RT_PAUSE() ((void)0)
#endif

namespace {

// A commit wakes a sleeping consumer only after this many bytes or kWakeRecords records have built
// up, so small records do not each pay for a lock and a notify. Fences, waits and drains wake it
// at once, so a partial batch is not left behind.
constexpr uint64_t kWakeBytes = 0x20000;  // 128 KiB
constexpr uint32_t kWakeRecords = 256;
constexpr int kSpinPolls = 4096;
constexpr int kLogSize = 64;

using Counter = std::atomic<uint64_t>;

struct Ring {
  uint8_t* base = nullptr;
  // mask is size - 1, which works as a modulus only because render_thread_start accepts powers of
  // two alone.
  uint64_t size = 0, mask = 0;
  int32_t max_frames = 1;
  RenderThreadConfig cfg{};
  uint64_t timer_deadline = 0;  // render thread only once running

  // The producer's and the consumer's words on their own cache lines.
  alignas(64) std::atomic<uint64_t> write{0};
  Counter frames_produced{0};
  alignas(64) std::atomic<uint64_t> read{0};
  Counter frames_consumed{0};
  Counter busy_ns{0}, idle_ns{0};
  alignas(64) int pad_ = 0;
  std::atomic<bool> consumer_sleeping{false}, producer_waiting{false}, active{false},
      park_requested{false}, stop_requested{false}, parked{false}, held{false};

  // Producer only: the read position last seen (the consumer only moves it
  // forward, so space computed from it is never overstated) and the open
  // reservation.
  uint64_t read_seen = 0;
  // Position of the reserved record itself, after any padding. Commit publishes res_start +
  // res_total, so padding and record become visible in one store.
  uint64_t res_start = 0;
  uint32_t res_total = 0;
  bool reserving = false;
  uint64_t since_wake_bytes = 0;
  uint32_t since_wake_records = 0;
  uint32_t sequence = 0;

  Counter records{0}, bytes{0}, acquires{0}, releases{0}, oversize{0}, backpressure_waits{0},
      ring_full_waits{0}, backpressure_ns{0}, ring_full_ns{0}, acquire_ns{0}, high_water{0}, waits{0};

  // Circular: log_count counts every acquire since the start, and entry i lives at i % kLogSize,
  // so the 65th acquire overwrites the first.
  RenderThreadSyncEntry log[kLogSize]{};
  uint64_t log_count = 0;

  std::mutex lock;
  std::condition_variable consumer_cv, producer_cv;
  std::thread thread;
};

Ring r;
thread_local bool t_render_thread = false;

// The stepped clock: while on, the render thread's clock stands still and
// moves only by render_thread_step_clock; each step is answered once the
// render thread has run what was queued and its timer at the new time.
struct SteppedClock {
  std::atomic<bool> on{false};
  std::atomic<uint64_t> now{0};
  // Ticket counters. A step takes the next number from asked and waits until done reaches it;
  // while the two differ, the consumer must not go to sleep.
  std::atomic<uint64_t> asked{0}, done{0};
} g_step;

bool step_pending() { return g_step.asked.load() != g_step.done.load(); }

// The consumer's answer to the steps asked up to `asked`.
void answer_step(uint64_t asked) {
  // done is stored under the lock so that a stepping thread which has tested its condition but not
  // yet blocked cannot miss the notify.
  if (g_step.done.load() == asked) return;
  std::lock_guard<std::mutex> g(r.lock);
  g_step.done.store(asked);
  r.producer_cv.notify_all();
}

// Runs only while no render thread exists. Start calls it after the ring is allocated, so the
// figures of the last run stay readable after a stop and survive a start that fails before that
// point.
void reset_counters() {
  r.write = 0;
  r.read = 0;
  r.frames_produced = 0;
  r.frames_consumed = 0;
  r.consumer_sleeping = r.producer_waiting = r.active = false;
  r.park_requested = r.stop_requested = r.parked = r.held = false;
  r.read_seen = 0;
  r.res_start = 0;
  r.res_total = 0;
  r.reserving = false;
  r.since_wake_bytes = 0;
  r.since_wake_records = 0;
  r.sequence = 0;
  r.timer_deadline = 0;
  for (Counter* c : {&r.records, &r.bytes, &r.acquires, &r.releases, &r.oversize, &r.backpressure_waits,
                     &r.ring_full_waits, &r.backpressure_ns, &r.ring_full_ns, &r.acquire_ns, &r.busy_ns,
                     &r.idle_ns, &r.high_water, &r.waits})
    c->store(0, std::memory_order_relaxed);
  std::memset(r.log, 0, sizeof r.log);
  r.log_count = 0;
}

// Takes a masked offset, not a position. The base is 64-byte aligned and record sizes are
// multiples of 16, so every header is aligned.
RingRecordHeader* header_at(uint64_t offset) {
  return reinterpret_cast<RingRecordHeader*>(r.base + offset);
}

// Call it after the write position is stored. Either this load sees the sleeping flag, or the
// consumer, which sets the flag first, sees the new position in its re-check. Taking the lock
// holds the notify back until the consumer is really waiting.
void wake_consumer() {
  r.since_wake_bytes = 0;
  r.since_wake_records = 0;
  if (r.consumer_sleeping.load()) {
    std::lock_guard<std::mutex> g(r.lock);
    r.consumer_cv.notify_all();
  }
}

// Blocks until a record ending at `end` fits; 0 when no wait was needed,
// else the time waited.
uint64_t wait_for_space(uint64_t end) {
  // Tries the cached read position first and touches the consumer's cache line only when that
  // fails. With a ring of 1048576 bytes and end at 1048640, the read position must have reached
  // 64.
  if (end - r.read_seen <= r.size) return 0;
  r.read_seen = r.read.load();
  if (end - r.read_seen <= r.size) return 0;
  const uint64_t t0 = render_thread_clock_ns();
  // The consumer may be asleep on a batch too small to have woken it; without this call both
  // threads would wait for each other.
  wake_consumer();
  std::unique_lock<std::mutex> lk(r.lock);
  r.producer_waiting = true;
  r.producer_cv.wait(lk, [&] { return end - r.read.load() <= r.size; });
  r.producer_waiting = false;
  r.read_seen = r.read.load();
  // The extra 1 keeps the result nonzero when the clock did not advance, since callers take 0 to
  // mean that no wait happened.
  return render_thread_clock_ns() - t0 + 1;
}

void write_fence() {
  // A fence needs no padding: positions and the ring size are multiples of 16, so 16 bytes always
  // fit before the end. The result is dropped, so a wait here is not counted as a ring-full wait.
  wait_for_space(r.write.load(std::memory_order_relaxed) + 16);
  const uint64_t w = r.write.load(std::memory_order_relaxed);
  RingRecordHeader* h = header_at(w & r.mask);
  h->size = 16;
  h->opcode = 0;
  h->flags = kRingFenceFlag;
  h->payload_bytes = 0;
  h->sequence = r.sequence++;
  r.write.store(w + 16);
  wake_consumer();
}

// Runs the timer callback when its deadline has come.
void run_timer(uint64_t now) {
  if (!r.cfg.timer || r.timer_deadline == 0 || r.timer_deadline > now) return;
  // Cleared before the call because the callback may itself schedule a timer. The earlier of that
  // deadline and the returned one is kept: 500 scheduled and 300 returned leaves 300.
  r.timer_deadline = 0;
  const uint64_t next = r.cfg.timer(r.cfg.user, now);
  if (next != 0 && (r.timer_deadline == 0 || next < r.timer_deadline)) r.timer_deadline = next;
  r.busy_ns.fetch_add(render_thread_clock_ns() - now, std::memory_order_relaxed);
}

void render_thread_main() {
  // Set before the first callback, so that render_thread_is_current already answers 1 inside it.
  t_render_thread = true;
  r.cfg.context(r.cfg.user, 1);
  bool holds_context = true;
  uint64_t pos = r.read.load();
  for (;;) {
    // Read before the timer runs. A step moves the clock before it raises asked, so a ticket seen
    // here guarantees that the timer below sees the new time; a ticket read later could be
    // answered without that.
    const uint64_t asked = g_step.asked.load();
    run_timer(render_thread_clock_ns());
    uint64_t w = r.write.load();
    if (w != pos) {
      // Everything committed so far, one record at a time; the batch is
      // timed as a whole.
      const uint64_t t0 = render_thread_clock_ns();
      // w is a snapshot. Records committed meanwhile wait for the next turn of the loop, which
      // gives the timer a chance between batches even under a steady stream.
      while (pos != w) {
        RingRecordHeader* h = header_at(pos & r.mask);
        // Opcode 0 without the fence flag is padding at the end of the ring; it is skipped by its
        // size alone.
        if (h->opcode != 0)
          r.cfg.execute(r.cfg.user, h, reinterpret_cast<uint8_t*>(h) + 16);
        else if (h->flags & kRingFenceFlag)
          r.frames_consumed.fetch_add(1);
        pos += h->size;
        r.read.store(pos);  // the payload stayed valid until here
        // Checked after both the frame count and the read position are stored. The producer sets
        // its flag before testing its condition, so one side always notices the other. The notify
        // comes after every record while a producer waits, and the producer re-tests its own
        // condition.
        if (r.producer_waiting.load()) {
          std::lock_guard<std::mutex> g(r.lock);
          r.producer_cv.notify_all();
        }
      }
      r.busy_ns.fetch_add(render_thread_clock_ns() - t0, std::memory_order_relaxed);
      continue;
    }
    // Reached only when the ring was found empty after a timer run, so the queued work and the
    // timer are both done for this ticket.
    answer_step(asked);
    bool changed = false;
    for (int i = 0; i < kSpinPolls && !changed; ++i) {
      TW_RT_PAUSE();
      // Relaxed is enough, since a change only restarts the loop, which loads the position again
      // with full ordering. Stop, park and step requests are not polled here and are noticed once
      // the spin ends.
      changed = r.write.load(std::memory_order_relaxed) != pos;
    }
    if (changed) continue;

    const uint64_t idle0 = render_thread_clock_ns();
    std::unique_lock<std::mutex> lk(r.lock);
    // Must be set before the position is tested again below; the other way round, a commit between
    // the two could find nobody sleeping and skip the notify.
    r.consumer_sleeping = true;
    while (r.write.load() == pos && !r.stop_requested && !r.park_requested && !step_pending()) {
      if (r.timer_deadline != 0) {
        const uint64_t now = render_thread_clock_ns();
        if (r.timer_deadline <= now) break;
        // Rounded up to whole milliseconds so the wait does not end just short of the deadline:
        // 1500000 ns left gives 2 ms.
        const uint64_t ms = (r.timer_deadline - now + 999999) / 1000000;
        r.consumer_cv.wait_for(lk, std::chrono::milliseconds(ms < 1 ? 1 : ms));
        break;
      }
      r.consumer_cv.wait(lk);
    }
    r.consumer_sleeping = false;
    // Parks only with the ring empty. If records are still pending, this is skipped and the outer
    // loop runs them first.
    if (r.park_requested && !r.stop_requested && r.write.load() == pos) {
      // The owner's callback runs without the lock. The context is given up before parked is set,
      // because the producer takes it as soon as it sees that flag.
      lk.unlock();
      r.cfg.context(r.cfg.user, 0);
      holds_context = false;
      lk.lock();
      r.parked = true;
      r.producer_cv.notify_all();
      r.consumer_cv.wait(lk, [] { return !r.park_requested || r.stop_requested; });
      r.parked = false;
      // render_thread_release waits for parked to drop, so this notify is what lets it return.
      r.producer_cv.notify_all();
      // On a stop the context is not taken back; holds_context stays false and the exit path does
      // not give it up a second time.
      if (!r.stop_requested) {
        lk.unlock();
        r.cfg.context(r.cfg.user, 1);
        holds_context = true;
        lk.lock();
      }
    }
    // A stop request takes effect only once every committed record has been run.
    const bool leave = r.stop_requested && r.write.load() == pos;
    lk.unlock();
    r.idle_ns.fetch_add(render_thread_clock_ns() - idle0, std::memory_order_relaxed);
    if (leave) break;
  }
  if (holds_context) r.cfg.context(r.cfg.user, 0);
  t_render_thread = false;
}

}  // namespace

extern "C" {

uint64_t render_thread_clock_ns(void) {
  if (g_step.on.load(std::memory_order_relaxed)) return g_step.now.load();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

int render_thread_start(const RenderThreadConfig* config) {
  if (!config || r.active || !config->execute || !config->context) return 0;
  const uint64_t n = config->ring_size;
  // n & (n - 1) clears the lowest set bit: 1048576 leaves 0, while 1572864 leaves 1048576 and is
  // refused.
  if (n < 1048576 || (n & (n - 1)) != 0) return 0;
  auto* base = static_cast<uint8_t*>(std::aligned_alloc(64, n));
  if (!base) return 0;
  reset_counters();
  r.base = base;
  r.size = n;
  r.mask = n - 1;
  r.cfg = *config;
  r.max_frames = config->max_frames < 2 ? 1 : config->max_frames;
  // The calling thread gives up the context before the new thread exists, as that thread takes it
  // first thing. If the thread cannot be created, the handler below takes it back.
  r.cfg.context(r.cfg.user, 0);
  r.active = true;
  try {
    r.thread = std::thread(render_thread_main);
  } catch (...) {
    r.active = false;
    r.cfg.context(r.cfg.user, 1);
    std::free(r.base);
    r.base = nullptr;
    return 0;
  }
  return 1;
}

void render_thread_stop(void) {
  if (!r.active) return;
  // Remembered because the flag is cleared further down. During an acquire the caller already has
  // the context, so neither the drain nor the final context call is made.
  const bool held = r.held;
  if (!held) render_thread_drain();
  {
    std::lock_guard<std::mutex> g(r.lock);
    r.park_requested = false;
    r.stop_requested = true;
    r.consumer_cv.notify_all();
  }
  // The thread reads the ring until it exits, so the join has to come before the memory is freed.
  r.thread.join();
  r.active = false;
  r.held = false;
  if (!held) r.cfg.context(r.cfg.user, 1);
  std::free(r.base);
  r.base = nullptr;
}

// Returns the payload pointer for the caller to fill; the consumer sees nothing until
// render_thread_ring_commit. One reservation can be open at a time, and a second call returns
// null.
void* render_thread_ring_alloc(int16_t opcode, uint16_t flags, uint32_t payload_bytes) {
  if (opcode == 0 || !r.active || r.reserving) return nullptr;
  // Header plus payload, rounded up to 16: 0 bytes give 16, 5 give 32 and 17 give 48.
  const uint64_t total = (static_cast<uint64_t>(payload_bytes) + 31) & ~uint64_t{15};
  // Padding is always shorter than the record that needs it, so with this limit both together fit
  // an empty ring and the wait for space can end.
  if (total > r.size / 2) {
    r.oversize.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  const uint64_t w = r.write.load(std::memory_order_relaxed);
  uint64_t offset = w & r.mask;
  // A record never wraps. In a ring of 1048576 bytes, a 128-byte record at offset 1048512 gets 64
  // bytes of padding and starts at offset 0.
  const uint64_t pad = offset + total > r.size ? r.size - offset : 0;
  const uint64_t start = w + pad;
  if (const uint64_t waited = wait_for_space(start + total)) {
    r.ring_full_waits.fetch_add(1, std::memory_order_relaxed);
    r.ring_full_ns.fetch_add(waited, std::memory_order_relaxed);
    r.waits.fetch_add(1, std::memory_order_relaxed);
  }
  if (pad > 0) {
    RingRecordHeader* p = header_at(offset);
    p->size = static_cast<uint32_t>(pad);
    p->opcode = 0;
    p->flags = 0;
    p->payload_bytes = 0;
    p->sequence = 0;
    offset = 0;
  }
  RingRecordHeader* h = header_at(offset);
  h->size = static_cast<uint32_t>(total);
  h->opcode = opcode;
  h->flags = flags;
  h->payload_bytes = payload_bytes;
  h->sequence = r.sequence++;
  r.res_start = start;
  r.res_total = static_cast<uint32_t>(total);
  r.reserving = true;
  return reinterpret_cast<uint8_t*>(h) + 16;
}

void render_thread_ring_commit(void) {
  if (!r.reserving) return;
  r.reserving = false;
  const uint64_t w = r.res_start + r.res_total;
  // Publishes the header and payload written before it; the payload must not be touched
  // afterwards.
  r.write.store(w);
  // Counters written by the producer alone: no locked read-modify-write.
  r.records.store(r.records.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  r.bytes.store(r.bytes.load(std::memory_order_relaxed) + r.res_total, std::memory_order_relaxed);
  // Bytes in flight against the last read position seen: at most a little
  // above the true figure, refreshed at every wake batch.
  const uint64_t in_flight = w - r.read_seen;
  if (in_flight > r.high_water.load(std::memory_order_relaxed))
    r.high_water.store(in_flight, std::memory_order_relaxed);
  r.since_wake_bytes += r.res_total;
  r.since_wake_records += 1;
  if (r.since_wake_bytes >= kWakeBytes || r.since_wake_records >= kWakeRecords) {
    // Refreshing here keeps the space check on its fast path and the high-water figure close to
    // the truth.
    r.read_seen = r.read.load();
    wake_consumer();
  }
}

void render_thread_frame_fence(void) {
  if (!r.active) return;
  r.frames_produced.fetch_add(1);
  // The consumer is parked during an acquire and would never reach a fence, so the frame counts as
  // consumed at once.
  if (r.held) {
    r.frames_consumed.fetch_add(1);
    return;
  }
  write_fence();
  auto outstanding = [] {
    // With max_frames 1, 5 produced and 3 consumed blocks; 4 consumed lets the producer go on with
    // one frame in flight.
    return r.frames_produced.load() - r.frames_consumed.load() > static_cast<uint64_t>(r.max_frames);
  };
  if (!outstanding()) return;
  r.backpressure_waits.fetch_add(1, std::memory_order_relaxed);
  const uint64_t t0 = render_thread_clock_ns();
  wake_consumer();
  {
    std::unique_lock<std::mutex> lk(r.lock);
    r.producer_waiting = true;
    r.producer_cv.wait(lk, [&] { return !outstanding(); });
    r.producer_waiting = false;
  }
  r.backpressure_ns.fetch_add(render_thread_clock_ns() - t0, std::memory_order_relaxed);
  r.waits.fetch_add(1, std::memory_order_relaxed);
}

void render_thread_set_stepped_clock(int on) {
  // Freezes at the current real time; switching on twice keeps the stepped time.
  if (on && !g_step.on.load()) g_step.now.store(render_thread_clock_ns());
  g_step.on.store(on != 0);
}

void render_thread_step_clock(uint64_t ns) {
  if (!g_step.on.load()) return;
  // The clock moves before the ticket is taken; the consumer relies on that order. With no running
  // consumer the clock still moves, but nobody is waited for.
  g_step.now.fetch_add(ns);
  if (!r.active || r.held) return;
  const uint64_t want = g_step.asked.fetch_add(1) + 1;
  std::unique_lock<std::mutex> lk(r.lock);
  r.consumer_cv.notify_all();
  r.producer_waiting = true;
  r.producer_cv.wait(lk, [&] { return g_step.done.load() >= want; });
  r.producer_waiting = false;
}

int64_t render_thread_frames_behind(void) {
  // One frame in flight is not counted as behind: 5 produced and 3 consumed gives 1.
  const int64_t d = static_cast<int64_t>(r.frames_produced.load() - r.frames_consumed.load()) - 1;
  return d < 0 ? 0 : d;
}

void render_thread_drain(void) {
  if (!r.active || r.held) return;
  // Only the calling producer moves the write position, so the target stands still and equality is
  // a sufficient test. An open reservation is not part of it.
  const uint64_t target = r.write.load(std::memory_order_relaxed);
  if (r.read.load() == target) return;
  wake_consumer();
  std::unique_lock<std::mutex> lk(r.lock);
  r.producer_waiting = true;
  r.producer_cv.wait(lk, [&] { return r.read.load() == target; });
  r.producer_waiting = false;
}

void render_thread_sync(const char* reason) {
  // Acquires do not nest: a second call returns at once, and a single release ends the hold.
  if (!r.active || r.held) return;
  const uint64_t t0 = render_thread_clock_ns();
  render_thread_drain();
  {
    std::unique_lock<std::mutex> lk(r.lock);
    r.park_requested = true;
    r.consumer_cv.notify_all();
    if (!r.parked) {
      r.producer_waiting = true;
      r.producer_cv.wait(lk, [] { return r.parked.load(); });
      r.producer_waiting = false;
    }
  }
  // parked is set only after the render thread has given up the context, so it is free to take
  // here.
  r.cfg.context(r.cfg.user, 1);
  r.held = true;
  const uint64_t took = render_thread_clock_ns() - t0;
  r.acquires.fetch_add(1, std::memory_order_relaxed);
  r.acquire_ns.fetch_add(took, std::memory_order_relaxed);
  // Only the pointer is kept, so reason must outlive the log, as a string literal does.
  r.log[r.log_count % kLogSize] = RenderThreadSyncEntry{r.frames_produced.load(), took, reason ? reason : "?"};
  ++r.log_count;
}

void render_thread_release(void) {
  if (!r.active || !r.held) return;
  r.cfg.context(r.cfg.user, 0);
  {
    // The parked thread must have left its park before the next acquire
    // may find it parked again, or both threads would take the context.
    std::unique_lock<std::mutex> lk(r.lock);
    r.park_requested = false;
    r.consumer_cv.notify_all();
    r.producer_waiting = true;
    r.producer_cv.wait(lk, [] { return !r.parked.load(); });
    r.producer_waiting = false;
  }
  r.held = false;
  r.releases.fetch_add(1, std::memory_order_relaxed);
}

int render_thread_active(void) { return r.active ? 1 : 0; }
int render_thread_sync_held(void) { return r.held ? 1 : 0; }
int render_thread_is_current(void) { return t_render_thread ? 1 : 0; }

void render_thread_schedule_timer(uint64_t deadline_ns) {
  // timer_deadline is a plain field used without the lock, so calls from other threads are
  // ignored. 0 is reserved for no deadline.
  if (deadline_ns == 0 || !t_render_thread) return;
  if (r.timer_deadline == 0 || deadline_ns < r.timer_deadline) r.timer_deadline = deadline_ns;
}

void render_thread_get_stats(RenderThreadStats* out) {
  if (!out) return;
  std::memset(out, 0, sizeof *out);
  // Each counter is loaded on its own, so figures taken while the threads run need not match one
  // another. records and bytes leave out fences and padding.
  out->records = r.records.load(std::memory_order_relaxed);
  out->bytes = r.bytes.load(std::memory_order_relaxed);
  out->frames_produced = r.frames_produced.load();
  out->frames_consumed = r.frames_consumed.load();
  out->acquires = r.acquires.load(std::memory_order_relaxed);
  out->releases = r.releases.load(std::memory_order_relaxed);
  out->oversize = r.oversize.load(std::memory_order_relaxed);
  out->backpressure_waits = r.backpressure_waits.load(std::memory_order_relaxed);
  out->ring_full_waits = r.ring_full_waits.load(std::memory_order_relaxed);
  out->backpressure_ns = r.backpressure_ns.load(std::memory_order_relaxed);
  out->ring_full_ns = r.ring_full_ns.load(std::memory_order_relaxed);
  out->acquire_ns = r.acquire_ns.load(std::memory_order_relaxed);
  out->render_busy_ns = r.busy_ns.load(std::memory_order_relaxed);
  out->render_idle_ns = r.idle_ns.load(std::memory_order_relaxed);
  out->ring_high_water = r.high_water.load(std::memory_order_relaxed);
  out->max_frames = r.max_frames;
  out->active = r.active ? 1 : 0;
  out->held = r.held ? 1 : 0;
}

int render_thread_sync_log(RenderThreadSyncEntry* out, int max) {
  if (!out || max <= 0 || r.log_count == 0) return 0;
  int n = 0;
  // Walks back from the newest entry: after 70 acquires it starts at slot 5 and returns at most
  // 64.
  for (uint64_t i = 0; i < r.log_count && i < kLogSize && n < max; ++i, ++n)
    out[n] = r.log[(r.log_count - 1 - i) % kLogSize];
  return n;
}

uint64_t render_thread_idle_ns(void) { return r.idle_ns.load(std::memory_order_relaxed); }
uint64_t render_thread_wait_count(void) { return r.waits.load(std::memory_order_relaxed); }
}
