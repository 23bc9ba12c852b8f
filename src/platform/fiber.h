// User-mode stacks with explicit switching (cooperative fibers).
//
// Every thread owns an implicit fiber for its own stack; further fibers get
// a stack of their own from mmap, with an inaccessible guard page below it so
// that an overflow faults instead of corrupting a neighbour. A switch saves the
// callee-saved registers, the SSE control/status word and the x87 control word
// on the old stack and restores them from the new one; nothing else is
// touched, so setjmp/longjmp within one fiber's stack keep working. A long
// jump must never cross from one fiber's stack to another's.
//
// Fibers belong to the thread that created them and are never shared between
// threads. No function here allocates with the C++ heap on the switch path.
#pragma once
#include <cstddef>

struct PlatformFiber;

using PlatformFiberStart = void (*)(void* param);

// The calling thread's own fiber (its original stack). Never null; the same
// record for the life of the thread.
PlatformFiber* platform_fiber_thread_main();

// The fiber running on the calling thread right now (the thread's own fiber
// until the first switch).
PlatformFiber* platform_fiber_current();

// A new fiber that will run start(param) on a stack of at least stack_bytes
// (0 = 1 MiB). The start routine must not return: it switches away for good
// instead (returning aborts the process with a message). Null when the
// stack cannot be mapped.
PlatformFiber* platform_fiber_create(size_t stack_bytes, PlatformFiberStart start, void* param);

// Suspends the current fiber and resumes `to` where it last switched away
// (or at its start routine). Switching to the current fiber does nothing.
void platform_fiber_switch(PlatformFiber* to);

// Frees a fiber made by platform_fiber_create and its stack. Null, a
// thread's own fiber, and the fiber currently running are left alone (the
// running fiber's stack is in use). Returns true when the fiber was freed.
bool platform_fiber_delete(PlatformFiber* fiber);

// Usable stack size of a fiber in bytes (0 for a thread's own fiber).
size_t platform_fiber_stack_size(const PlatformFiber* fiber);

// Highest address (one past the top) of the stack the caller runs on: the
// current fiber's stack, or the thread's own stack. Stacks grow down, so
// base minus the address of a local is the stack in use. Null when the
// thread's stack cannot be queried.
void* platform_stack_base();
