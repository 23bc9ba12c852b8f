// The crash handlers: fault and abort signals on an alternate stack write
// the run report and the fault dump and end the process as the signal
// would; the terminate signals are taken by a thread of their own, which
// records the exit origin and runs the orderly exit outside any handler.
#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "diag/crash.h"
#include "diag/crash_internal.h"
#include "diag/diag.h"

namespace {

CrashSources g_sources{};
void (*g_terminate_hook)(void) = nullptr;

uintptr_t g_main_top = 0, g_main_bottom = 0;
pthread_t g_main_thread{};
std::atomic<bool> g_main_known{false};

alignas(16) char g_alt_stack[256 * 1024];
bool g_installed = false;

void fault_handler(int signo, siginfo_t* info, void* uc) {
  const CrashFault fault{signo, info ? info->si_code : 0, info ? info->si_addr : nullptr, uc};
  crash_report_signal(signo, &fault);
  // SA_RESETHAND put the default action back: returning re-runs the faulting
  // instruction (or, for a sent signal, raising it again) ends the process.
  if (info && info->si_code <= 0) raise(signo);
}

void abort_handler(int signo) {
  crash_report_signal(signo, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(signo, &dfl, nullptr);
  raise(signo);
}

void terminate_thread(sigset_t set) {
  for (;;) {
    int signo = 0;
    if (sigwait(&set, &signo) != 0) continue;
    crash_set_exit_origin(signo == SIGINT ? "signal_sigint" : signo == SIGTERM ? "signal_sigterm" : "signal_soft");
    if (g_terminate_hook) {
      // Let the emulation stop and the program end as it does when the
      // window closes; a run that does not stop in time is ended here.
      g_terminate_hook();
      std::this_thread::sleep_for(std::chrono::seconds(3));
    }
    std::exit(0);
  }
}

}  // namespace

const CrashSources& crash_sources(void) { return g_sources; }

void crash_set_sources(const CrashSources* sources) { g_sources = sources ? *sources : CrashSources{}; }

void crash_set_terminate_hook(void (*hook)(void)) { g_terminate_hook = hook; }

size_t crash_memory_copy(void* out, const void* p, size_t n) {
  if (!p || !out || n == 0) return 0;
  struct iovec local {
    out, n
  };
  struct iovec remote {
    const_cast<void*>(p), n
  };
  const ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  return got > 0 ? static_cast<size_t>(got) : 0;
}

bool crash_memory_readable(const void* p, size_t n) {
  if (!p || n == 0 || n > 64) return false;
  char buf[64];
  return crash_memory_copy(buf, p, n) == n;
}

void crash_mark_main_thread(void) {
  g_main_thread = pthread_self();
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
      g_main_bottom = reinterpret_cast<uintptr_t>(addr);
      g_main_top = g_main_bottom + size;
    }
    pthread_attr_destroy(&attr);
  }
  g_main_known = true;
}

bool crash_is_main_thread(void) { return g_main_known && pthread_equal(pthread_self(), g_main_thread); }
pthread_t crash_main_thread(void) { return g_main_thread; }
bool crash_main_thread_known(void) { return g_main_known; }

uintptr_t crash_thread_stack_top(void) { return crash_is_main_thread() ? g_main_top : 0; }
uintptr_t crash_thread_stack_bottom(void) { return crash_is_main_thread() ? g_main_bottom : 0; }

extern "C" int crash_install_handlers(void) {
  if (g_installed) return 0;
  g_installed = true;
  crash_report_init_statics();
  if (!g_main_known) crash_mark_main_thread();

  stack_t ss{};
  ss.ss_sp = g_alt_stack;
  ss.ss_size = sizeof g_alt_stack;
  sigaltstack(&ss, nullptr);

  // Terminate signals: blocked here (threads started later inherit the
  // mask) and taken by their own thread.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGINT);
  sigaddset(&term, SIGTERM);
  sigaddset(&term, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  std::thread(terminate_thread, term).detach();

  struct sigaction sa {};
  sa.sa_sigaction = fault_handler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) sigaction(s, &sa, nullptr);
  struct sigaction ab {};
  ab.sa_handler = abort_handler;
  ab.sa_flags = SA_ONSTACK;
  sigemptyset(&ab.sa_mask);
  sigaction(SIGABRT, &ab, nullptr);

  return std::atexit(crash_report_at_exit);
}
