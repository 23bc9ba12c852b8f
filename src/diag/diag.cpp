#include "diag/diag.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
CrashHaltHook g_halt_hook = nullptr;
bool g_report_written = false;

std::string json_escape(const char* s) {
  std::string out;
  for (; s && *s; ++s) {
    unsigned char c = static_cast<unsigned char>(*s);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}
}  // namespace

void crash_set_halt_hook(CrashHaltHook hook) { g_halt_hook = hook; }

extern "C" void crash_write_run_report(const char* reason, const void*) {
  const char* target = "psx_last_run_report.json";
  const char* tmp = "psx_last_run_report.json.tmp";
  FILE* f = std::fopen(tmp, "wb");
  if (!f) return;
  std::fprintf(f, "{\"reason\":\"%s\"}\n", json_escape(reason).c_str());
  bool ok = std::fflush(f) == 0;
  ok = (std::fclose(f) == 0) && ok;
  if (ok) std::rename(tmp, target);
}

extern "C" [[noreturn]] void crash_fatal_halt(const char* text) {
  if (g_halt_hook) {
    g_halt_hook(text);
    std::abort();  // the hook must not return
  }
  if (!g_report_written) {
    g_report_written = true;
    crash_write_run_report(text, nullptr);
  }
  std::fprintf(stderr, "FATAL: %s\n", text ? text : "");
  std::fflush(stderr);
  std::exit(1);
}

extern "C" {
void trace_unknown_dispatch_push(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void trace_event_push(int, int, int) {}
void trace_event_push_short(int, int) {}
void trace_gpu_timeline(int, uint32_t, uint32_t) {}
void trace_dev_irq_event(int, int) {}
void trace_guest_read(uint32_t, uint32_t, int) {}
void trace_guest_write(uint32_t, uint32_t, int) {}
void trace_attach_cpu_context(PsxCpuContext*) {}
void trace_dispatch_hook(void) {}
void debug_server_poll(void) {}
void trace_sched_hook(void) {}
void trace_static_call(uint32_t) {}
uint64_t trace_dispatch_tail_total(void) { return 0; }
uint32_t trace_dispatch_tail_at(uint32_t) { return 0; }
void crash_callret_mismatch(uint32_t, uint32_t, uint32_t, uint32_t) {}
void trace_module_noop_hook(void) {}
void trace_card_read_summary_push(int, uint8_t, uint32_t, uint8_t, uint32_t, const uint8_t*) {}
void trace_card_data_arm(uint8_t, uint32_t, uint32_t, int) {}
}

namespace {
char g_exit_origin[64];
int g_watchdog_suspended = 0;
}  // namespace

extern "C" void crash_set_exit_origin(const char* origin) {
  std::snprintf(g_exit_origin, sizeof g_exit_origin, "%s", origin ? origin : "");
}

extern "C" void crash_watchdog_suspend(int suspend) {
  if (suspend)
    ++g_watchdog_suspended;
  else if (g_watchdog_suspended > 0)
    --g_watchdog_suspended;
}

extern "C" void trace_progress_hook(void) {}

const char* crash_exit_origin(void) { return g_exit_origin; }
int crash_watchdog_suspend_depth(void) { return g_watchdog_suspended; }
