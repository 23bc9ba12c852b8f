// What the crash report, the handlers and the watchdog share inside the
// diagnostics module.
#pragma once
#include <cstddef>
#include <cstdint>

struct CrashFault;
struct CrashSources;

// The installed sources (all null until the launch installs them).
const CrashSources& crash_sources(void);
// Whether n bytes at p can be read, asked of the kernel (never faults).
bool crash_memory_readable(const void* p, size_t n);
// Copies n bytes from p into out through the kernel (never faults): the
// count copied, which stops short at an unreadable page.
size_t crash_memory_copy(void* out, const void* p, size_t n);
// The calling thread's stack bounds when known (the main thread's are
// noted at start-up), else 0.
uintptr_t crash_thread_stack_top(void);
uintptr_t crash_thread_stack_bottom(void);
// Finds what the report needs of the program image (outside handlers).
void crash_report_init_statics(void);
// The abort signal (fault null) and fault signals' report and dump.
void crash_report_signal(int signo, const CrashFault* fault);
// The at-exit report (only without a fatal reason).
void crash_report_at_exit(void);
// Bytes of guest memory at a guest address (scratchpad window or RAM, cut
// at their ends) into buf, at most max; returns the count read.
uint32_t crash_read_guest(uint32_t address, uint8_t* buf, uint32_t max);
// The J/JAL target two instructions before a return address, or 0.
uint32_t crash_jal_target(uint32_t ra);
