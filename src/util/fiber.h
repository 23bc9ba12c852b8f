// Cooperative host stacks for the guest kernel's threads and the exception
// frames that live on them. A thread's original stack is its first fiber;
// further fibers have stacks of their own. Fibers are per thread.
//
// Rules the callers keep: a long jump stays on the stack of the fiber that
// made the jump buffer; a fiber's start routine never returns (it switches
// away for good); a fiber is deleted only from another fiber.
#pragma once
#include <cstddef>

extern "C" {
typedef struct PlatformFiber PsxFiber;
typedef void (*PsxFiberStart)(void* param);

// Makes the calling thread's own stack usable as a fiber and returns it.
// Calling it again, or from a fiber, returns the current fiber. Never null.
PsxFiber* psx_fiber_convert_thread(void);
// The fiber running on the calling thread (the thread's own fiber until
// the first switch, even before conversion).
PsxFiber* psx_fiber_current(void);
// A new fiber that runs start(param) on its first switch; stack_bytes 0 means
// 1 MiB. Null when no stack can be had.
PsxFiber* psx_fiber_create(size_t stack_bytes, PsxFiberStart start, void* param);
// Suspends the current fiber and resumes fiber.
void psx_fiber_switch(PsxFiber* fiber);
// Frees a created fiber; null, the thread's own fiber and the running fiber
// are left alone.
void psx_fiber_delete(PsxFiber* fiber);
}
