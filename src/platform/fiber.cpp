#include "platform/fiber.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define TW_HAVE_VALGRIND 1
#else
#define TW_HAVE_VALGRIND 0
#endif

#if !defined(__x86_64__)
#include <ucontext.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define TW_ASAN_FIBERS 1
#else
#define TW_ASAN_FIBERS 0
#endif

struct PlatformFiber {
  void* sp = nullptr;  // saved stack pointer while suspended (x86-64 switch)
  PlatformFiberStart start = nullptr;
  void* param = nullptr;
  void* map_base = nullptr;  // guard page + stack, from mmap
  size_t map_size = 0;
  size_t stack_size = 0;
  void* stack_top = nullptr;  // one past the highest stack byte (0 = not known yet)
  unsigned valgrind_id = 0;
  bool thread_main = false;
  // Address sanitizer bookkeeping: the stack's bounds (a thread's own stack
  // learns them on its first switch) and the fake stack of a suspended fiber.
  const void* asan_bottom = nullptr;
  size_t asan_size = 0;
  void* asan_fake_stack = nullptr;
#if !defined(__x86_64__)
  ucontext_t uc{};
#endif
};

namespace {

constexpr size_t kDefaultStack = 1u << 20;
constexpr size_t kMinStack = 64u << 10;

thread_local PlatformFiber t_main_fiber{.thread_main = true};
thread_local PlatformFiber* t_current = nullptr;
#if TW_ASAN_FIBERS
thread_local PlatformFiber* t_switched_from = nullptr;  // for the sanitizer hand-over
#endif

// The sanitizer must hear of every stack change: before the switch which
// stack comes, after it which stack was left.
inline void asan_before_switch(PlatformFiber* from, PlatformFiber* to) {
#if TW_ASAN_FIBERS
  t_switched_from = from;
  __sanitizer_start_switch_fiber(&from->asan_fake_stack, to->asan_bottom, to->asan_size);
#else
  (void)from;
  (void)to;
#endif
}

inline void asan_after_switch(void* fake_stack) {
#if TW_ASAN_FIBERS
  const void* bottom = nullptr;
  size_t size = 0;
  __sanitizer_finish_switch_fiber(fake_stack, &bottom, &size);
  if (t_switched_from && t_switched_from->thread_main) {
    t_switched_from->asan_bottom = bottom;
    t_switched_from->asan_size = size;
  }
#else
  (void)fake_stack;
#endif
}

size_t page_size() {
  static const size_t size = [] {
    long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<size_t>(p) : size_t{4096};
  }();
  return size;
}

[[noreturn]] void fiber_returned() {
  std::fputs("fatal: a fiber's start routine returned\n", stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

extern "C" [[noreturn]] void tw_platform_fiber_entry(PlatformFiber* fiber) {
  asan_after_switch(nullptr);
  fiber->start(fiber->param);
  fiber_returned();
}

#if defined(__x86_64__)
// Context switch for the System V x86-64 ABI. Saves rbp, rbx, r12-r15, MXCSR
// and the x87 control word on the current stack, stores the stack pointer in
// *save_sp, loads new_sp and restores the same set from it. A new fiber's
// stack is laid out as if it had switched away at the start of the trampoline,
// with r12 = the fiber record and r13 = the entry function.
extern "C" void tw_platform_fiber_swap(void** save_sp, void* new_sp);
extern "C" void tw_platform_fiber_trampoline();
asm(R"(
  .text
  .p2align 4
  .globl tw_platform_fiber_swap
  .hidden tw_platform_fiber_swap
  .type tw_platform_fiber_swap,@function
tw_platform_fiber_swap:
  .cfi_startproc
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $8, %rsp
  stmxcsr (%rsp)
  fnstcw 4(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr (%rsp)
  fldcw 4(%rsp)
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .cfi_endproc
  .size tw_platform_fiber_swap, .-tw_platform_fiber_swap

  .p2align 4
  .globl tw_platform_fiber_trampoline
  .hidden tw_platform_fiber_trampoline
  .type tw_platform_fiber_trampoline,@function
tw_platform_fiber_trampoline:
  .cfi_startproc
  .cfi_undefined rip
  xorl %ebp, %ebp
  movq %r12, %rdi
  callq *%r13
  ud2
  .cfi_endproc
  .size tw_platform_fiber_trampoline, .-tw_platform_fiber_trampoline
)");

namespace {
void prepare_stack(PlatformFiber* f, char* top) {
  // top is 16-byte aligned; after the final `ret` into the trampoline the
  // stack pointer must be 16-byte aligned again for its call.
  auto* frame = reinterpret_cast<uint64_t*>(top - 80);
  frame[0] = 0x1F80u | (uint64_t{0x037F} << 32);  // MXCSR default, x87 control word default
  frame[1] = 0;                                    // r15
  frame[2] = 0;                                    // r14
  frame[3] = reinterpret_cast<uint64_t>(&tw_platform_fiber_entry);  // r13
  frame[4] = reinterpret_cast<uint64_t>(f);                         // r12
  frame[5] = 0;                                                     // rbx
  frame[6] = 0;                                                     // rbp
  frame[7] = reinterpret_cast<uint64_t>(&tw_platform_fiber_trampoline);
  frame[8] = 0;
  frame[9] = 0;
  f->sp = frame;
}
}  // namespace
#else
namespace {
void ucontext_entry(unsigned lo, unsigned hi) {
  auto bits = (static_cast<uintptr_t>(hi) << 16 << 16) | lo;
  tw_platform_fiber_entry(reinterpret_cast<PlatformFiber*>(bits));
}
bool prepare_context(PlatformFiber* f, char* stack, size_t size) {
  if (getcontext(&f->uc) != 0) return false;
  f->uc.uc_stack.ss_sp = stack;
  f->uc.uc_stack.ss_size = size;
  f->uc.uc_link = nullptr;
  auto bits = reinterpret_cast<uintptr_t>(f);
  makecontext(&f->uc, reinterpret_cast<void (*)()>(&ucontext_entry), 2,
              static_cast<unsigned>(bits), static_cast<unsigned>(bits >> 16 >> 16));
  return true;
}
}  // namespace
#endif

PlatformFiber* platform_fiber_thread_main() { return &t_main_fiber; }

PlatformFiber* platform_fiber_current() { return t_current ? t_current : &t_main_fiber; }

PlatformFiber* platform_fiber_create(size_t stack_bytes, PlatformFiberStart start, void* param) {
  if (!start) return nullptr;
  const size_t page = page_size();
  size_t size = stack_bytes ? stack_bytes : kDefaultStack;
  if (size < kMinStack) size = kMinStack;
  if (size > (SIZE_MAX / 2)) return nullptr;
  size = (size + page - 1) & ~(page - 1);

  auto* fiber = new (std::nothrow) PlatformFiber;
  if (!fiber) return nullptr;
  const size_t map_size = size + page;
  void* base = mmap(nullptr, map_size, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) {
    delete fiber;
    return nullptr;
  }
  // The lowest page is the guard: stacks grow down into it on overflow.
  if (mprotect(base, page, PROT_NONE) != 0) {
    munmap(base, map_size);
    delete fiber;
    return nullptr;
  }
  char* stack_lo = static_cast<char*>(base) + page;
  char* stack_hi = stack_lo + size;
  fiber->start = start;
  fiber->param = param;
  fiber->map_base = base;
  fiber->map_size = map_size;
  fiber->stack_size = size;
  fiber->stack_top = stack_hi;
  fiber->asan_bottom = stack_lo;
  fiber->asan_size = size;
#if TW_HAVE_VALGRIND
  fiber->valgrind_id = VALGRIND_STACK_REGISTER(stack_lo, stack_hi);
#endif
#if defined(__x86_64__)
  prepare_stack(fiber, stack_hi);
#else
  if (!prepare_context(fiber, stack_lo, size)) {
    munmap(base, map_size);
    delete fiber;
    return nullptr;
  }
#endif
  return fiber;
}

void platform_fiber_switch(PlatformFiber* to) {
  PlatformFiber* from = platform_fiber_current();
  if (!to || to == from) return;
  t_current = to;
  asan_before_switch(from, to);
#if defined(__x86_64__)
  tw_platform_fiber_swap(&from->sp, to->sp);
#else
  swapcontext(&from->uc, &to->uc);
#endif
  asan_after_switch(from->asan_fake_stack);
}

bool platform_fiber_delete(PlatformFiber* fiber) {
  if (!fiber || fiber->thread_main || fiber == platform_fiber_current()) return false;
#if TW_HAVE_VALGRIND
  VALGRIND_STACK_DEREGISTER(fiber->valgrind_id);
#endif
#if TW_ASAN_FIBERS
  // A fiber abandoned mid-call (a stopped run) leaves its frames' redzones
  // poisoned; a later mapping at the same addresses must start clean.
  ASAN_UNPOISON_MEMORY_REGION(fiber->map_base, fiber->map_size);
#endif
  munmap(fiber->map_base, fiber->map_size);
  delete fiber;
  return true;
}

size_t platform_fiber_stack_size(const PlatformFiber* fiber) { return fiber ? fiber->stack_size : 0; }

void* platform_stack_base() {
  PlatformFiber* f = platform_fiber_current();
  if (!f->stack_top && f->thread_main) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* lo = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &lo, &size) == 0) f->stack_top = static_cast<char*>(lo) + size;
      pthread_attr_destroy(&attr);
    }
  }
  return f->stack_top;
}
