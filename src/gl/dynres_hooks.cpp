/*
 * Keeps one process-wide copy of the hook table and works out from it whether a caller must sync
 * before using GL. With an empty table a caller counts as unthreaded and the clock falls back to
 * the platform's.
 */
#include "gl/dynres_hooks.h"

#include <cstdarg>
#include <cstdio>

#include "platform/clock.h"

namespace {
DynresThreadHooks g_hooks{};
}

void dynres_set_thread_hooks(const DynresThreadHooks* hooks) { g_hooks = hooks ? *hooks : DynresThreadHooks{}; }

const DynresThreadHooks& dynres_thread_hooks(void) { return g_hooks; }

bool dynres_threaded_caller(void) {
  if (!g_hooks.running || !g_hooks.running()) return false;
  if (g_hooks.on_render_thread && g_hooks.on_render_thread()) return false;
  if (g_hooks.sync_held && g_hooks.sync_held()) return false;
  return true;
}

void dynres_sync_if_threaded(const char* label) {
  if (dynres_threaded_caller() && g_hooks.sync) g_hooks.sync(label);
}

uint64_t dynres_clock_ns(void) { return g_hooks.clock_ns ? g_hooks.clock_ns() : platform_clock_ns(); }

void DynresText::add(const char* fmt, ...) {
  if (len < 0) return;
  va_list ap;
  va_start(ap, fmt);
  const size_t at = static_cast<size_t>(len);
  // Once the text has filled the buffer, the call gets null and size 0 and only counts. With size
  // 8 and len 6, adding 5 characters stores 1 and leaves len at 11.
  const int n = std::vsnprintf(buf && at < size ? buf + at : nullptr, buf && at < size ? size - at : 0, fmt, ap);
  va_end(ap);
  len = n < 0 ? n : len + n;
}
