/*
 * Exercises the fiber layer: cooperative stacks that run only when something switches to them. A
 * typical case converts its thread into a fiber, creates others with a pointer to a shared struct,
 * switches to them and checks what they wrote there once they switch back. The fiber entries do
 * not return; each ends in a loop that hands control to the main fiber, which then deletes the
 * suspended fiber. Further cases cover long jumps, stack overflow, threads with fibers of their
 * own and the reported stack base.
 */
#include "util/fiber.h"

#include "platform/fiber.h"

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

constexpr int kRounds = 100000;
// finish_entry gets a counter as its parameter, so the fiber it switches back to has to reach it
// through this global.
PsxFiber* g_churn_main = nullptr;

// The creator fills in main, self and id before the first switch; the fiber writes the rest.
// Setting self after psx_fiber_create is in time because the entry does not run until it is
// switched to.
struct PingPong {
  PsxFiber* main = nullptr;
  PsxFiber* self = nullptr;
  int id = 0;
  int rounds_seen = 0;
  uintptr_t local_address = 0;
  bool stack_intact = true;
};

// Keeps a pattern in a frame of its own across every switch; a switch that
// corrupted or shared this stack would change it.
void ping_pong_entry(void* param) {
  auto* p = static_cast<PingPong*>(param);
  volatile uint32_t pattern[64];
  // The id shifts the pattern, so two fibers sharing a stack would see each other's values: slot 0
  // holds 0x9E3779B9 for id 1 and 0x3C6EF372 for id 2.
  for (int i = 0; i < 64; ++i) pattern[i] = 0x9E3779B9u * static_cast<uint32_t>(i + p->id);
  p->local_address = reinterpret_cast<uintptr_t>(&pattern[0]);
  // A running sum that must survive every switch, whether the compiler keeps it on the stack or in
  // a register. With id 1 it ends at 4999950000.
  uint64_t acc = 0;
  for (int round = 0; round < kRounds; ++round) {
    acc += static_cast<uint64_t>(round) * static_cast<uint64_t>(p->id);
    EXPECT_EQ(psx_fiber_current(), p->self);
    p->rounds_seen = round + 1;
    // The checks below run only on the next resume, so the last round is verified only if the
    // creator switches here once more than kRounds times.
    psx_fiber_switch(p->main);
    for (int i = 0; i < 64; i += 13) {
      if (pattern[i] != 0x9E3779B9u * static_cast<uint32_t>(i + p->id)) p->stack_intact = false;
    }
  }
  uint64_t want = 0;
  for (int round = 0; round < kRounds; ++round) want += static_cast<uint64_t>(round) * p->id;
  if (acc != want) p->stack_intact = false;
  psx_fiber_switch(p->main);
  ADD_FAILURE() << "a finished fiber was resumed";
  for (;;) psx_fiber_switch(p->main);
}

TEST(Fiber, ConvertReturnsTheSameFiberEveryTime) {
  // Taken before this test converts the thread: asking for the current fiber must already give the
  // one that conversion returns.
  PsxFiber* before = psx_fiber_current();
  PsxFiber* a = psx_fiber_convert_thread();
  PsxFiber* b = psx_fiber_convert_thread();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, before);
  EXPECT_EQ(psx_fiber_current(), a);
}

TEST(Fiber, TwoFibersSwitchBackAndForthEachOnItsOwnStack) {
  PsxFiber* main = psx_fiber_convert_thread();
  PingPong p[2];
  for (int i = 0; i < 2; ++i) {
    p[i].main = main;
    p[i].id = i + 1;
    p[i].self = psx_fiber_create(64 * 1024, ping_pong_entry, &p[i]);
    ASSERT_NE(p[i].self, nullptr);
  }
  volatile int main_local = 7;
  for (int round = 0; round < kRounds; ++round) {
    psx_fiber_switch(p[0].self);
    psx_fiber_switch(p[1].self);
    ASSERT_EQ(p[0].rounds_seen, round + 1);
    ASSERT_EQ(p[1].rounds_seen, round + 1);
    ASSERT_EQ(psx_fiber_current(), main);
  }
  // One more switch for each fiber lets it check its last round and its sum; another after that
  // would reach the failure in ping_pong_entry.
  psx_fiber_switch(p[0].self);
  psx_fiber_switch(p[1].self);
  EXPECT_EQ(main_local, 7);
  for (auto& f : p) EXPECT_TRUE(f.stack_intact) << "fiber " << f.id;
  // The three stacks are distinct regions.
  const uintptr_t here = reinterpret_cast<uintptr_t>(&main_local);
  const uintptr_t d01 = p[0].local_address > p[1].local_address ? p[0].local_address - p[1].local_address
                                                                : p[1].local_address - p[0].local_address;
  // Both fibers run the same entry, so their patterns lie at the same depth, and the distance
  // between them is at least one whole 64 KiB stack.
  EXPECT_GE(d01, 64u * 1024u);
  EXPECT_NE(p[0].local_address, here);
  EXPECT_NE(p[1].local_address, here);
  for (auto& f : p) psx_fiber_delete(f.self);
}

struct JumpCase {
  PsxFiber* main = nullptr;
  jmp_buf frame;
  int result = 0;
};

// Recurses to depth 0 and jumps from there, dropping all the frames in between. The innermost
// pad[0] is 0, so the code delivered is 42. The volatile pad and noinline keep the frames real.
[[gnu::noinline]] void leave_through_long_jump(JumpCase* c, int depth) {
  if (depth < 0) return;
  volatile char pad[256];
  pad[0] = static_cast<char>(depth);
  if (depth > 0) leave_through_long_jump(c, depth - 1);
  _longjmp(c->frame, 42 + pad[0]);
}

void jump_entry(void* param) {
  auto* c = static_cast<JumpCase*>(param);
  // Returns 0 when the buffer is filled and 42 when the jump lands. The switch in between shows
  // that a buffer stays usable after its fiber was suspended and resumed.
  int code = _setjmp(c->frame);
  if (code == 0) {
    psx_fiber_switch(c->main);  // leave with the jump buffer open
    leave_through_long_jump(c, 20);
  }
  c->result = code;
  for (;;) psx_fiber_switch(c->main);
}

TEST(Fiber, LongJumpWithinOneFiberAcrossSwitches) {
  JumpCase c;
  c.main = psx_fiber_convert_thread();
  PsxFiber* f = psx_fiber_create(0, jump_entry, &c);
  ASSERT_NE(f, nullptr);
  psx_fiber_switch(f);
  // The fiber is still parked inside the branch for code 0 and has not written a result yet.
  EXPECT_EQ(c.result, 0);
  psx_fiber_switch(f);
  EXPECT_EQ(c.result, 42);
  psx_fiber_delete(f);
}

struct SelfDelete {
  PsxFiber* main = nullptr;
  PsxFiber* self = nullptr;
  bool survived = false;
};

// All three deletes must do nothing. Writing to both ends of a 4096-byte local afterwards would
// crash or misbehave if the running stack had been released.
void self_delete_entry(void* param) {
  auto* s = static_cast<SelfDelete*>(param);
  psx_fiber_delete(s->self);  // the running fiber's stack must stay
  psx_fiber_delete(nullptr);
  psx_fiber_delete(s->main);  // the thread's own fiber is not freed
  volatile char buf[4096];
  buf[0] = 1;
  buf[4095] = 2;
  s->survived = buf[0] + buf[4095] == 3;
  for (;;) psx_fiber_switch(s->main);
}

TEST(Fiber, DeletingTheRunningOrMainFiberIsRefused) {
  SelfDelete s;
  s.main = psx_fiber_convert_thread();
  s.self = psx_fiber_create(0, self_delete_entry, &s);
  ASSERT_NE(s.self, nullptr);
  psx_fiber_switch(s.self);
  EXPECT_TRUE(s.survived);
  EXPECT_EQ(psx_fiber_current(), s.main);
  // The same call that was refused inside the fiber is valid here, since the main fiber is now the
  // running one.
  psx_fiber_delete(s.self);
  // A fiber that never ran can be deleted as well.
  psx_fiber_delete(psx_fiber_create(0, self_delete_entry, &s));
}

TEST(Fiber, ThreadsKeepTheirOwnCurrentFiber) {
  PsxFiber* main_here = psx_fiber_convert_thread();
  std::vector<std::thread> threads;
  // Ints and not bools: the threads write their own elements at the same time, and vector<bool>
  // would pack those into shared bytes.
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &ok, main_here] {
      PingPong p;
      p.main = psx_fiber_convert_thread();
      p.id = t + 3;
      p.self = psx_fiber_create(0, ping_pong_entry, &p);
      // Leaving early keeps this thread's entry at 0, which the main thread reports as a failure
      // after joining.
      if (!p.self || p.main == main_here) return;
      for (int round = 0; round < kRounds; ++round) psx_fiber_switch(p.self);
      psx_fiber_switch(p.self);
      ok[t] = p.stack_intact && p.rounds_seen == kRounds && psx_fiber_current() == p.main;
      psx_fiber_delete(p.self);
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(ok[t], 1) << "thread " << t;
  EXPECT_EQ(psx_fiber_current(), main_here);
}

// Each level takes at least 1 KiB, and adding pad[0] after the inner call keeps the recursion from
// becoming a loop. A depth of 1 << 20 would need over 1 GiB.
[[gnu::noinline]] int recurse_deep(int depth) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  return depth <= 0 ? pad[0] : recurse_deep(depth - 1) + pad[0];
}

PsxFiber* g_overflow_main = nullptr;

void overflow_entry(void* param) {
  *static_cast<int*>(param) = recurse_deep(1 << 20);  // far beyond the stack
  for (;;) psx_fiber_switch(g_overflow_main);
}

TEST(FiberDeathTest, StackOverflowHitsTheGuardPage) {
  // The statement runs in a child process, so the crash ends only that one. If no fiber could be
  // made the switch is skipped, the child survives and the test fails.
  EXPECT_DEATH(
      {
        g_overflow_main = psx_fiber_convert_thread();
        int sink = 0;
        PsxFiber* f = psx_fiber_create(64 * 1024, overflow_entry, &sink);
        if (f) psx_fiber_switch(f);
      },
      "");
}

// Shared by the two sides of an unwind: frame belongs to the main fiber's stack, and pending
// carries the jump code from the guest fiber to it.
struct Handover {
  PsxFiber* main = nullptr;
  PsxFiber* guest = nullptr;
  jmp_buf frame;
  int pending = 0;
  int guest_resumed = 0;
};

void guest_thread_entry(void* param) {
  auto* h = static_cast<Handover*>(param);
  volatile int mine = 1234;
  // An unwind is wanted to a frame that lives on the main fiber's stack: the
  // request is left for that fiber, which performs the jump itself.
  h->pending = 1;
  // A long jump from here would land in a frame on another stack, so the guest only gives up
  // control.
  psx_fiber_switch(h->main);
  // Resumed after the main fiber unwound its own frames.
  h->guest_resumed = mine;
  for (;;) psx_fiber_switch(h->main);
}

[[gnu::noinline]] void nested_guest_call(Handover* h, int depth) {
  volatile char pad[512];
  pad[0] = 0;
  if (depth > 0) {
    nested_guest_call(h, depth - 1);
    return;
  }
  psx_fiber_switch(h->guest);
  // Seen right after the switch returns, now on the stack that holds the target frame. The request
  // is cleared first because the jump does not come back.
  if (h->pending) {
    const int code = h->pending;
    h->pending = 0;
    _longjmp(h->frame, code + pad[0]);
  }
}

TEST(Fiber, UnwindHandedToTheFiberThatOwnsTheFrame) {
  Handover h;
  h.main = psx_fiber_convert_thread();
  h.guest = psx_fiber_create(0, guest_thread_entry, &h);
  ASSERT_NE(h.guest, nullptr);
  volatile int unwound = 0;
  if (_setjmp(h.frame) == 0) {
    nested_guest_call(&h, 8);
    FAIL() << "the frame was not unwound";
  } else {
    unwound = 1;
  }
  EXPECT_EQ(unwound, 1);
  EXPECT_EQ(psx_fiber_current(), h.main);
  // Continues the guest after its first switch; its local must still be 1234 although the main
  // fiber dropped nine frames meanwhile.
  psx_fiber_switch(h.guest);  // the guest fiber's own stack is untouched
  EXPECT_EQ(h.guest_resumed, 1234);
  psx_fiber_delete(h.guest);
}

void finish_entry(void* param) {
  ++*static_cast<int*>(param);
  for (;;) psx_fiber_switch(g_churn_main);
}

TEST(Fiber, CreateRunDeleteChurnReleasesEveryStack) {
  // More fibers than the kernel allows mappings at once: a stack that is not
  // released on delete makes creation fail long before the end.
  g_churn_main = psx_fiber_convert_thread();
  int runs = 0;
  for (int i = 0; i < 70000; ++i) {
    PsxFiber* f = psx_fiber_create(64 * 1024, finish_entry, &runs);
    ASSERT_NE(f, nullptr) << "creation " << i;
    psx_fiber_switch(f);
    // The fiber is suspended in its endless loop, not finished, when it is deleted; its stack must
    // be released all the same.
    psx_fiber_delete(f);
  }
  EXPECT_EQ(runs, 70000);
}

struct StackProbe {
  PsxFiber* main = nullptr;
  uintptr_t base = 0;
  uintptr_t local = 0;
};

// Records a local's address and the reported base from inside the fiber, so that both describe the
// stack in use at that moment.
void stack_probe_entry(void* param) {
  auto* p = static_cast<StackProbe*>(param);
  volatile char here = 0;
  p->local = reinterpret_cast<uintptr_t>(&here);
  p->base = reinterpret_cast<uintptr_t>(platform_stack_base());
  for (;;) psx_fiber_switch(p->main);
}

TEST(Fiber, StackBaseIsTheRunningFibersOwn) {
  // The stack in use (base minus a local's address) stays small on every
  // fiber: the base follows the switch.
  StackProbe p;
  p.main = psx_fiber_convert_thread();
  PsxFiber* f = psx_fiber_create(256 * 1024, stack_probe_entry, &p);
  ASSERT_NE(f, nullptr);
  psx_fiber_switch(f);
  ASSERT_NE(p.base, 0u);
  // Stacks grow downwards, so the base lies above the local. A base left over from the main fiber
  // would be very unlikely to fall within 16 KiB of it.
  EXPECT_GT(p.base, p.local);
  EXPECT_LT(p.base - p.local, 16u * 1024u);
  volatile char main_local = 0;
  // Asked again after switching back, the base must be the thread's own once more and not the
  // fiber's.
  const auto main_base = reinterpret_cast<uintptr_t>(platform_stack_base());
  const auto main_at = reinterpret_cast<uintptr_t>(&main_local);
  ASSERT_GT(main_base, main_at);
  EXPECT_LT(main_base - main_at, 1024u * 1024u);
  EXPECT_NE(main_base, p.base);
  psx_fiber_delete(f);
}

}  // namespace
