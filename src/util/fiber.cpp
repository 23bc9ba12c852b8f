/*
 * Thin C wrappers over the platform layer's fibers; converting a thread and asking for its current
 * fiber forward to the same call, so repeating a conversion is harmless.
 */
#include "util/fiber.h"

#include "platform/fiber.h"

extern "C" PsxFiber* psx_fiber_convert_thread(void) { return platform_fiber_current(); }

extern "C" PsxFiber* psx_fiber_current(void) { return platform_fiber_current(); }

extern "C" PsxFiber* psx_fiber_create(size_t stack_bytes, PsxFiberStart start, void* param) {
  return platform_fiber_create(stack_bytes, start, param);
}

extern "C" void psx_fiber_switch(PsxFiber* fiber) { platform_fiber_switch(fiber); }

extern "C" void psx_fiber_delete(PsxFiber* fiber) { platform_fiber_delete(fiber); }
