#include "diag/diag.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/atomic_file.h"

namespace {
CrashHaltHook g_halt_hook = nullptr;
bool g_report_written = false;
std::filesystem::path g_report_dir;

std::filesystem::path exe_folder() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = '\0';
  return std::filesystem::path(buf).parent_path();
}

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

void crash_set_report_dir(const std::filesystem::path& dir) { g_report_dir = dir; }

std::filesystem::path crash_report_dir() {
  if (!g_report_dir.empty()) return g_report_dir;
  static const std::filesystem::path fallback = exe_folder();
  return fallback;
}

bool crash_publish_report(const char* name, const std::string& text) {
  const std::filesystem::path dir = crash_report_dir();
  if (dir.empty() || !name || !*name) return false;
  return atomic_write_file(dir / name, text.data(), text.size(), nullptr, AtomicLinks::replace);
}

extern "C" void crash_write_run_report(const char* reason, const void*) {
  crash_publish_report("psx_last_run_report.json", "{\"reason\":\"" + json_escape(reason) + "\"}\n");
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
void trace_attach_cpu_context(PsxCpuContext*) { trace_gcp_init(); }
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
int g_parity_armed = 0;
uint32_t g_gcp_period = 0;
int g_dev_armed = 0;
char g_exit_origin[64];
int g_watchdog_suspended = 0;
}  // namespace

extern "C" {
void crash_install_handlers(void) {}
void crash_start_watchdog(const char*) {}
void trace_startup_hook(void) {}
void debug_server_stop(void) {}
void trace_parity_configure(uint32_t, uint32_t, uint32_t, uint32_t, const uint32_t*, int) {}
void trace_parity_set_armed(int armed) { g_parity_armed = armed; }
void trace_dev_set_armed(int armed) { g_dev_armed = armed; }
int trace_parity_armed(void) { return g_parity_armed; }
int trace_dev_armed(void) { return g_dev_armed; }
void trace_latency_set_backend(const char*) {}
void trace_latency_set_present_mode(int) {}
void trace_latency_begin_frame(void) {}
void trace_latency_stamp(int) {}
void trace_latency_restamp_input(void) {}
uint32_t trace_gcp_period_from_env(void) {
  const char* v = std::getenv("PSX_GCP_PERIOD");
  if (!v || !*v) return 4096;
  return static_cast<uint32_t>(std::strtoul(v, nullptr, 0));
}
uint32_t trace_gcp_init(void) {
  g_gcp_period = trace_gcp_period_from_env();
  return g_gcp_period;
}
uint32_t trace_gcp_period(void) { return g_gcp_period; }
}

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
