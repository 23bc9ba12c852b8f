// The run report: composed in static buffers with formatting only, so the
// fault handlers can write it, and published by temporary file and rename.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "diag/crash.h"
#include "diag/crash_internal.h"
#include "diag/debug_trace.h"
#include "diag/debug_server.h"
#include "diag/diag.h"
#include "psx_runtime.h"

namespace {

// Builds one JSON report of the run in a static buffer, appending members behind a running length,
// and publishes it twice under the same name: first with the native stack null, then again with
// the stack scan and the dispatch, miss and block lists added. Guest state comes from optional
// source callbacks, and a null one yields zero or leaves its member out. The fatal paths record a
// reason once, and that reason later keeps the at-exit report from replacing theirs. A fatal halt
// writes the report and the freeze dump, then either stays alive serving debug commands or ends
// the process.
constexpr uint64_t kReportSize = 8u << 20;
char g_report[kReportSize];
char g_site_counters[8192];
char g_mem_samples[24576];
char g_xprobe[1u << 20];
char g_ce_profile[49152];

char g_exit_origin[128] = "unknown";
// Null means no fatal reason has been recorded. It is set once, from null to g_fatal_copy, and is
// not cleared here.
std::atomic<const char*> g_fatal_reason{nullptr};
char g_fatal_copy[400];
char g_signal_reason[64];
// Keeps a second entry into crash_fatal_halt from writing the report and the dump again.
bool g_halted = false;
CrashHaltHook g_halt_hook = nullptr;

// The recent-function record the report reads; nothing fills it here.
struct RecentFnRing {
  // A running count, not an index: the newest entry is at (total - 1) % 64.
  uint32_t total;
  uint32_t recursion_func;
  uint32_t addrs[64];
} psx_recent_fn_ring;

// Copies s escaped for a JSON string: a backslash before " and \, control
// characters dropped (or, with space_controls, written as spaces).
void escape_into(char* out, size_t room, const char* s, bool space_controls) {
  size_t n = 0;
  // The bound leaves room for an escape pair and the terminator. With room 64 the last pair can
  // start at 61, filling 61 and 62, and the terminator goes to 63. A null s gives an empty string.
  for (; s && *s && n + 2 < room; ++s) {
    const unsigned char c = static_cast<unsigned char>(*s);
    if (c == '"' || c == '\\') {
      out[n++] = '\\';
      out[n++] = static_cast<char>(c);
    } else if (c < 0x20) {
      if (space_controls) out[n++] = ' ';
    } else {
      out[n++] = static_cast<char>(c);
    }
  }
  out[n] = 0;
}

// Appends the whole text or nothing. The terminator is copied too but not counted in the length,
// so the next append overwrites it.
void append_fixed(uint64_t* len, const char* text) {
  const size_t n = std::strlen(text);
  if (*len + n + 1 > kReportSize) return;
  std::memcpy(g_report + *len, text, n + 1);
  *len += n;
}

}  // namespace

// Returns fewer than max bytes at the end of a region, and 0 for an address outside both regions
// or a missing source. Callers have to use the count, since the rest of buf is left as it was.
uint32_t crash_read_guest(uint32_t address, uint8_t* buf, uint32_t max) {
  // Drops the three segment bits, so 0x80165000, 0xA0165000 and 0x00165000 all read the same byte.
  const uint32_t phys = address & 0x1FFFFFFFu;
  const CrashSources& s = crash_sources();
  // Clearing the low ten bits matches exactly the 1 KiB window: 0x1F8003FF passes and 0x1F800400
  // does not.
  if ((phys & ~0x3FFu) == 0x1F800000u) {
    uint8_t* sp = s.scratchpad ? s.scratchpad() : nullptr;
    if (!sp) return 0;
    const uint32_t off = phys - 0x1F800000u;
    // At 0x1F8003F0 with max 64, off is 0x3F0 and only the last 16 bytes are copied.
    const uint32_t n = max < 0x400 - off ? max : 0x400 - off;
    std::memcpy(buf, sp + off, n);
    return n;
  }
  if (phys < 0x800000u) {
    uint8_t* ram = s.ram ? s.ram() : nullptr;
    const uint32_t size = s.ram_size ? s.ram_size() : 0;
    if (!ram || !size) return 0;
    // Folds the mirrors of RAM onto one copy, which needs a power-of-two size. With 2 MiB,
    // physical 0x365000 becomes offset 0x165000.
    const uint32_t off = phys & (size - 1);
    if (off >= size) return 0;
    const uint32_t n = max < size - off ? max : size - off;
    std::memcpy(buf, ram + off, n);
    return n;
  }
  return 0;
}

// A MIPS call returns past its delay slot, so the jump itself sits 8 bytes before ra. Anything
// that is not a J or JAL there, or cannot be read in full, gives 0.
uint32_t crash_jal_target(uint32_t ra) {
  // Below 8 the subtraction would wrap around to the top of the address space.
  if (ra <= 7) return 0;
  const uint32_t at = (ra & ~3u) - 8;
  uint8_t w[4];
  if (crash_read_guest(at, w, 4) != 4) return 0;
  // Guest memory is little-endian, so the word is put together byte by byte, whatever the host's
  // order.
  const uint32_t word = static_cast<uint32_t>(w[0]) | w[1] << 8 | w[2] << 16 | static_cast<uint32_t>(w[3]) << 24;
  // The top six bits are 2 for J and 3 for JAL, which together cover exactly this range of words.
  if (word < 0x08000000u || word > 0x0FFFFFFFu) return 0;
  // The low 26 bits count words within the current 256 MiB region. For a jump at 0x80010000, the
  // word 0x0C008000 gives 0x8000 << 2 = 0x20000, hence 0x80020000.
  return (at & 0xF0000000u) | (word & 0x03FFFFFFu) << 2;
}

namespace {

// Aligns to a word and steps back unless that would pass address 0. For 0x80010006 and 32 the
// result is 0x8000FFE4; for 0x10 and 32 it stays 0x10.
uint32_t window_start(uint32_t reg, uint32_t back) {
  const uint32_t a = reg & ~3u;
  return reg >= back ? a - back : a;
}

bool stack_readable(const void* p) { return crash_memory_readable(p, 8); }

// The executable's text segment (found once, outside any handler).
struct TextSegment {
  // lo and hi are absolute addresses. The report prints offsets from base, which stay the same
  // when the program is loaded elsewhere. A zero lo means the segment has not been found.
  uintptr_t base = 0, lo = 0, hi = 0;
} g_text;

// Callback for dl_iterate_phdr: returning 0 moves on to the next loaded object, and 1 ends the
// walk at the first executable segment of the main program.
int find_text(struct dl_phdr_info* info, size_t, void*) {
  if (info->dlpi_name && info->dlpi_name[0]) return 0;  // the main program has an empty name
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X)) {
      g_text.base = info->dlpi_addr;
      g_text.lo = info->dlpi_addr + ph.p_vaddr;
      g_text.hi = g_text.lo + ph.p_memsz;
      return 1;
    }
  }
  return 0;
}

// Tells a likely return address from other words that happen to point into the text, by looking
// for a call encoding in the bytes before it. It is a heuristic: unrelated instruction bytes can
// match as well.
bool looks_like_call(uintptr_t v) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(v);
  // The value is just a word found on the stack, so the kernel is asked before any of the six
  // bytes is touched.
  if (!crash_memory_readable(p - 6, 6)) return false;
  // A direct call is E8 and a 32-bit displacement, five bytes in all.
  if (p[-5] == 0xE8) return true;
  if (p[-3] == 0xFF && ((p[-2] & 0xF8) == 0x10 || (p[-2] & 0xF8) == 0xD0)) return true;
  // FF 15 and a 32-bit displacement is a six-byte call through a pointer stored relative to the
  // instruction, as used for imported functions.
  if (p[-6] == 0xFF && p[-5] == 0x15) return true;
  if (p[-4] == 0xFF && (p[-3] & 0xF8) == 0x50) return true;
  return false;
}

// Walks the stack upwards without unwinding, keeping each word that passes as a return address.
// Leftover words of finished calls can therefore appear among the frames. The hits are written as
// runs in stack order and again as a histogram.
void native_stack(uint64_t* len, uintptr_t start) {
  start &= ~uintptr_t{7};
  crash_report_appendf(len,
                       "  \"native_stack\": {\n    \"module_base\": \"0x%llX\",\n    \"text_lo_rva\": \"0x%llX\",\n"
                       "    \"text_hi_rva\": \"0x%llX\",\n    \"frames\": [",
                       static_cast<unsigned long long>(g_text.base),
                       static_cast<unsigned long long>(g_text.lo ? g_text.lo - g_text.base : 0),
                       static_cast<unsigned long long>(g_text.hi ? g_text.hi - g_text.base : 0));
  int total = 0, runs = 0;
  // Holds the first 24 distinct offsets met, not the 24 most frequent. Later ones still count in
  // total and in the runs.
  struct Hist {
    uint32_t rva, n;
  } hist[24];
  int hist_n = 0;
  if (start && g_text.lo) {
    const uintptr_t top = crash_thread_stack_top();
    uint32_t run_rva = 0;
    int run_n = 0;
    // Hits A A B A come out as A with n 2, B with n 1 and A with n 1, so deep recursion in one
    // function takes one entry. Past 256 runs nothing more is written, though total goes on
    // counting.
    auto emit_run = [&] {
      if (run_n && runs < 256) {
        crash_report_appendf(len, "%s{\"rva\":\"0x%X\",\"n\":%d}", runs ? "," : "", run_rva, run_n);
        ++runs;
      }
    };
    // The stack is copied a page at a time (one kernel read per page, not
    // per slot); the scan ends at the first slot that cannot be read.
    static uintptr_t page[512];
    // Both zero, so the first slot always triggers a page copy.
    uintptr_t page_lo = 0, page_hi = 0;
    // The limit counts accepted return addresses, not slots. A long stretch without any is ended
    // by the checks below.
    for (uintptr_t slot = start; total < 300000; slot += 8) {
      // The known top bounds the scan only when start lies below it. With an unknown top, or a
      // start above it, the scan runs on until a page cannot be read.
      if (top && start < top && slot + 8 > top) break;
      if (slot >= page_hi) {
        // Reads no further than the end of the current 4 KiB page: a slot at page offset 0xFF0
        // asks for 16 bytes. One unreadable page then cannot spoil the copy of the page before it.
        const uintptr_t want = std::min<uintptr_t>(sizeof page, 4096 - (slot & 4095));
        // A partly copied word at the end is dropped, so only whole slots are looked at.
        const size_t got = crash_memory_copy(page, reinterpret_cast<const void*>(slot), want) & ~size_t{7};
        if (got == 0) break;
        page_lo = slot;
        page_hi = slot + got;
      }
      const uintptr_t v = page[(slot - page_lo) / 8];
      // The margin at lo keeps the bytes before v inside the segment. The range check comes first
      // because looks_like_call costs a kernel query, and most words on a stack fail the range.
      if (v < g_text.lo + 7 || v >= g_text.hi || !looks_like_call(v)) continue;
      ++total;
      const uint32_t rva = static_cast<uint32_t>(v - g_text.base);
      int h = 0;
      while (h < hist_n && hist[h].rva != rva) ++h;
      if (h < hist_n)
        ++hist[h].n;
      else if (hist_n < 24)
        hist[hist_n++] = {rva, 1};
      if (run_n && rva == run_rva) {
        ++run_n;
      } else {
        emit_run();
        run_rva = rva;
        run_n = 1;
      }
    }
    // A run is written only when a different address follows, so the last one has to be flushed
    // here.
    emit_run();
  }
  crash_report_appendf(len, "],\n    \"total_frames\": %d,\n    \"runs_emitted\": %d,\n    \"histogram\": [", total,
                       runs);
  for (int h = 0; h < hist_n; ++h)
    crash_report_appendf(len, "%s{\"rva\":\"0x%X\",\"n\":%u}", h ? "," : "", hist[h].rva, hist[h].n);
  append_fixed(len, "]\n  },\n");
}

void stack_scan_array(uint64_t* len, uintptr_t rsp);

// Writes the "seh" object for a fault. The registers stay 0 when the handler passed no context or
// on a processor other than x86-64.
void fault_object(uint64_t* len, const CrashFault* f) {
  const auto* uc = static_cast<const ucontext_t*>(f->ucontext);
  unsigned long long rip = 0, rsp = 0, rax = 0, rcx = 0, rdx = 0, r8 = 0, r9 = 0, err = 0;
#if defined(__x86_64__)
  if (uc) {
    const greg_t* r = uc->uc_mcontext.gregs;
    rip = r[REG_RIP];
    rsp = r[REG_RSP];
    rax = r[REG_RAX];
    rcx = r[REG_RCX];
    rdx = r[REG_RDX];
    r8 = r[REG_R8];
    r9 = r[REG_R9];
    err = r[REG_ERR];
  }
#endif
  const char* access = "?";
  uintptr_t fault_addr = 0;
  // Only these two signals get a data address and an access kind; others keep "?" and 0. The fetch
  // bit is tested before the write bit, so error code 0x14 reads "execute" and 0x06 "write".
  if (f->signo == SIGSEGV || f->signo == SIGBUS) {
    fault_addr = reinterpret_cast<uintptr_t>(f->address);
    // Page-fault error code: bit 1 write, bit 4 instruction fetch.
    access = (err & 0x10) ? "execute" : (err & 0x2) ? "write" : "read";
  }
  const uintptr_t top = crash_thread_stack_top(), bottom = crash_thread_stack_bottom();
  crash_report_appendf(len,
                       "  \"seh\": {\n    \"code\": \"0x%08lX\",\n    \"address\": \"%016llX\",\n    \"access\": "
                       "\"%s\",\n    \"fault_addr\": \"0x%016llX\",\n    \"rip\": \"0x%llX\",\n    \"rsp\": \"0x%llX\",\n"
                       "    \"stack_base\": \"0x%llX\",\n    \"stack_limit\": \"0x%llX\",\n",
                       static_cast<unsigned long>(f->signo), rip, access,
                       static_cast<unsigned long long>(fault_addr), rip, rsp, static_cast<unsigned long long>(top),
                       static_cast<unsigned long long>(bottom));
  crash_report_appendf(len,
                       "    \"thread_id\": %lu,\n    \"registers\": {\"rax\":\"0x%llX\",\"rcx\":\"0x%llX\","
                       "\"rdx\":\"0x%llX\",\"r8\":\"0x%llX\",\"r9\":\"0x%llX\"},\n",
                       static_cast<unsigned long>(syscall(SYS_gettid)), rax, rcx, rdx, r8, r9);
  // The module holding the faulting instruction.
  char module[520] = "?";
  uintptr_t mbase = 0;
  Dl_info info{};
  // Without a matching module the name stays "?" and the offset 0. Otherwise the offset is rip
  // minus the load base, which can be looked up in that file's symbols.
  if (rip && dladdr(reinterpret_cast<void*>(rip), &info) && info.dli_fname) {
    escape_into(module, sizeof module, info.dli_fname, false);
    mbase = reinterpret_cast<uintptr_t>(info.dli_fbase);
  }
  crash_report_appendf(len, "    \"module\": \"%s\",\n    \"module_base\": \"%016llX\",\n    \"module_offset\": \"0x%llX\",\n",
                       module, static_cast<unsigned long long>(mbase),
                       static_cast<unsigned long long>(mbase ? rip - mbase : 0));
  // Leaves its list open; the text appended next closes both the list and the "seh" object.
  stack_scan_array(len, rsp);
  append_fixed(len, "\n    ]\n  },\n");
}

// The "stack_scan" list: return addresses among the words above the
// faulting stack pointer. Those words lie in other functions' frames,
// padding and guard zones included, so the address sanitizer (whose guard
// zones these are) is kept out of this one function: under it, the report
// would otherwise end in its own complaint instead of reaching the file.
__attribute__((no_sanitize("address", "hwaddress"), noinline)) void stack_scan_array(uint64_t* len, uintptr_t rsp) {
  append_fixed(len, "    \"stack_scan\": [");
  int entries = 0;
  // Looks at no more than 512 slots, 4 KiB of stack, and lists at most 24 entries. A zero rsp
  // gives an empty list.
  for (uintptr_t slot = rsp & ~uintptr_t{7}, i = 0; rsp && i < 512 && entries < 24; ++i, slot += 8) {
    if (!stack_readable(reinterpret_cast<const void*>(slot))) break;
    const uintptr_t v = *reinterpret_cast<const volatile uintptr_t*>(slot);
    Dl_info di{};
    // Small values cannot be code addresses and skip the lookup. Any address inside a loaded
    // module passes, so pointers to a module's data are listed too.
    if (v < 0x10000 || !dladdr(reinterpret_cast<void*>(v), &di) || !di.dli_fname) continue;
    const char* slash = std::strrchr(di.dli_fname, '/');
    char name[520];
    escape_into(name, sizeof name, slash ? slash + 1 : di.dli_fname, false);
    crash_report_appendf(len, "%s\n      {\"module\": \"%s\", \"offset\": \"0x%llX\"}", entries ? "," : "", name,
                         static_cast<unsigned long long>(v - reinterpret_cast<uintptr_t>(di.dli_fbase)));
    ++entries;
  }
}

}  // namespace

// ---- Module services ------------------------------------------------------------------

void crash_report_init_statics(void) {
  // A nonzero lo marks the search as done, so repeated calls cost nothing.
  if (!g_text.lo) dl_iterate_phdr(find_text, nullptr);
}

const char* crash_fatal_reason(void) { return g_fatal_reason.load(); }

// The first reason stays for the life of the process and later calls change nothing. Later
// symptoms of the same failure thus do not replace its cause.
void crash_note_fatal_reason(const char* reason) {
  if (g_fatal_reason.load()) return;
  // A null reason is stored as an empty text. It still counts as fatal, because the pointer is no
  // longer null.
  std::snprintf(g_fatal_copy, sizeof g_fatal_copy, "%s", reason ? reason : "");
  const char* expected = nullptr;
  g_fatal_reason.compare_exchange_strong(expected, g_fatal_copy);
}

void crash_set_halt_hook(CrashHaltHook hook) { g_halt_hook = hook; }

const char* crash_exit_origin(void) { return g_exit_origin; }

// A null origin keeps the previous text; longer ones are cut to 127 characters.
extern "C" void crash_set_exit_origin(const char* origin) {
  // Kept as a copy: callers may pass a text that does not outlive them.
  if (origin) std::snprintf(g_exit_origin, sizeof g_exit_origin, "%s", origin);
}

// Returns the live buffer, not a copy: the next report overwrites it from the start.
const char* crash_report_text(void) { return g_report; }

extern "C" void crash_report_appendf(uint64_t* length, const char* format, ...) {
  if (*length >= kReportSize) return;
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(g_report + *length, kReportSize - *length, format, ap);
  va_end(ap);
  if (n < 0) return;
  // When the text does not fit, the length stays put and the next append writes over the truncated
  // piece. Pieces are therefore kept whole or not at all.
  if (*length + static_cast<uint64_t>(n) < kReportSize) *length += static_cast<uint64_t>(n);
}

// Writes one named member with at most 1024 bytes in hex. "len" is the count really read, so an
// unreadable address gives 0 and an empty string. A nonzero comma puts a separator in front.
extern "C" void crash_report_append_peek(uint64_t* length, const char* name, uint32_t address, uint32_t count,
                                         int comma) {
  uint8_t bytes[1024];
  const uint32_t got = crash_read_guest(address, bytes, count < sizeof bytes ? count : sizeof bytes);
  crash_report_appendf(length, "%s\"%s\":{\"addr\":\"0x%08X\",\"len\":%d,\"hex\":\"", comma ? "," : "", name,
                       address, static_cast<int>(got));
  static const char kHex[] = "0123456789abcdef";
  for (uint32_t i = 0; i < got && *length + 3 < kReportSize; ++i) {
    g_report[(*length)++] = kHex[bytes[i] >> 4];
    g_report[(*length)++] = kHex[bytes[i] & 15];
  }
  // The loop stores digits without a terminator, so the text is ended here before anything else is
  // appended.
  g_report[*length] = 0;
  if (*length + 3 <= kReportSize) append_fixed(length, "\"}");
}

// A non-null exception_data has to point to a CrashFault and adds the "seh" object. Each call
// starts the buffer afresh and replaces the file published before.
extern "C" void crash_write_run_report(const char* reason, const void* exception_data) {
  const auto* fault = static_cast<const CrashFault*>(exception_data);
  const CrashSources& s = crash_sources();
  if (!fault) crash_report_init_statics();  // handlers found it at install
  uint64_t len = 0;
  g_report[0] = 0;

  char stamp[32] = "";
  const time_t now = time(nullptr);
  struct tm tm_utc;
  if (gmtime_r(&now, &tm_utc)) strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm_utc);
  char why[400];
  escape_into(why, sizeof why, reason, false);
  // A null or empty reason both arrive here as an empty text.
  if (!why[0]) std::snprintf(why, sizeof why, "(unknown)");

  const uint64_t frame = s.frame ? s.frame() : 0;
  // One pointer supplies both members: null means not degraded and gives 0 and an empty reason.
  const char* degraded = s.autocompile_degraded_reason ? s.autocompile_degraded_reason() : nullptr;
  char degraded_text[720];
  escape_into(degraded_text, sizeof degraded_text, degraded ? degraded : "", false);
  crash_report_appendf(&len,
                       "{\n  \"reason\": \"%s\",\n  \"exit_origin\": \"%s\",\n  \"autocompile_degraded\": %d,\n"
                       "  \"autocompile_degraded_reason\": \"%s\",\n  \"build\": \"%s\",\n  \"timestamp\": \"%s\",\n"
                       "  \"frame\": %llu,\n  \"dispatch_depth\": %d,\n  \"last_func_addr\": \"0x%08X\",\n"
                       "  \"last_store_pc\": \"0x%08X\",\n",
                       why, g_exit_origin, degraded ? 1 : 0, degraded_text, "tarnwheel (" __DATE__ " " __TIME__ ")", stamp,
                       static_cast<unsigned long long>(frame), s.dispatch_depth ? s.dispatch_depth() : 0,
                       s.current_func ? s.current_func() : 0, s.last_store_pc ? s.last_store_pc() : 0);
  crash_report_appendf(&len,
                       "  \"interp_unsupported\": {\n    \"midblock_count\": %llu,\n    \"pc\": \"0x%08X\",\n"
                       "    \"insn\": \"0x%08X\",\n    \"reason\": \"%s\",\n    \"block_entry\": \"0x%08X\",\n"
                       "    \"entry_ra\": \"0x%08X\",\n    \"entry_sp\": \"0x%08X\",\n    \"insns_into_block\": %u\n  },\n",
                       0ull, 0u, 0u, "(none)", 0u, 0u, 0u, 0u);
  if (fault) fault_object(&len, fault);

  // The guest CPU.
  const PsxCpuContext* ctx = crash_cpu_context();
  // Coprocessor 0 registers 12, 13 and 14 are the status, cause and exception address. An sr of
  // 0x00000401 gives iec 1 from bit 0 and im2 1 from bit 10.
  if (ctx) {
    crash_report_appendf(&len,
                         "  \"cpu\": {\n    \"pc\": \"0x%08X\",\n    \"hi\": \"0x%08X\",\n    \"lo\": \"0x%08X\",\n"
                         "    \"sr\": \"0x%08X\",\n    \"cause\": \"0x%08X\",\n    \"epc\": \"0x%08X\",\n"
                         "    \"iec\": %u,\n    \"im2\": %u,\n    \"gpr\": [",
                         ctx->pc, ctx->hi, ctx->lo, ctx->cop0[12], ctx->cop0[13], ctx->cop0[14], ctx->cop0[12] & 1,
                         (ctx->cop0[12] >> 10) & 1);
    for (int i = 0; i < 32; ++i) crash_report_appendf(&len, "%s\"0x%08X\"", i ? "," : "", ctx->gpr[i]);
    append_fixed(&len, "]\n  },\n");
  } else {
    append_fixed(&len, "  \"cpu\": null,\n");
  }
  const uint32_t ra = ctx ? ctx->gpr[31] : 0, s0 = ctx ? ctx->gpr[16] : 0;
  append_fixed(&len, "  \"ram_peeks\": {");
  // Starts 32 bytes early, so the 64 bytes show eight instructions on each side of the return
  // address.
  crash_report_append_peek(&len, "ra", window_start(ra, 32), 64, 0);
  crash_report_append_peek(&len, "s0", window_start(s0, 16), 48, 1);
  if (const uint32_t target = crash_jal_target(ra))
    crash_report_append_peek(&len, "jal_target", target, 64, 1);
  else
    append_fixed(&len, ",\"jal_target\":{\"addr\":\"0x00000000\",\"len\":0,\"hex\":\"\"}");
  crash_report_append_peek(&len, "overlay_80165000", 0x80165000u, 64, 1);
  {
    uint8_t* sp = s.scratchpad ? s.scratchpad() : nullptr;
    crash_report_appendf(&len, ",\"scratchpad\":{\"addr\":\"0x1F800000\",\"len\":%d,\"hex\":\"", sp ? 1024 : 0);
    static const char kHex[] = "0123456789abcdef";
    // Digits go straight into the buffer here, so the loop itself keeps room for two more and the
    // terminator.
    for (int i = 0; sp && i < 1024 && len + 3 < kReportSize; ++i) {
      g_report[len++] = kHex[sp[i] >> 4];
      g_report[len++] = kHex[sp[i] & 15];
    }
    g_report[len] = 0;
    append_fixed(&len, "\"}");
  }
  append_fixed(&len, "},\n");

  // Only the two members derived from this value vary; the others in the object are constants.
  const int resim = s.resimulating ? s.resimulating() : 0;
  crash_report_appendf(&len,
                       "  \"overlay_loader\": {\n    \"inprogress\": \"0x%08X\",\n    \"load_freeze\": %d,\n"
                       "    \"resimulating\": %d,\n    \"loads_allowed\": %d,\n    \"active\": %d,\n"
                       "    \"valid_count\": %d,\n    \"registered\": %d,\n    \"regions_checked\": %d,\n"
                       "    \"last_crc\": \"0x%08X\",\n    \"last_file_found\": %d,\n    \"loads\": %u,\n"
                       "    \"invalidations\": %u,\n    \"revalidations\": %u,\n    \"stale_blocked\": %llu,\n"
                       "    \"disp_native\": %llu,\n    \"disp_interp\": %llu\n  },\n",
                       0u, 0, resim, resim ? 0 : 1, 0, 0, 0, 0, 0u, 0, 0u, 0u, 0u, 0ull, 0ull, 0ull);

  // Lists the last 64 entries, oldest first. With a total of 100, the indexes run from 36 up to 63
  // and then from 0 to 35.
  const uint32_t rtotal = psx_recent_fn_ring.total;
  const int rcount = rtotal > 64 ? 64 : static_cast<int>(rtotal);
  crash_report_appendf(&len,
                       "  \"recursion_func\": \"0x%08X\",\n  \"recent_fn\": {\n    \"total\": %u,\n    \"count\": %d,\n"
                       "    \"addrs\": [",
                       psx_recent_fn_ring.recursion_func, rtotal, rcount);
  for (int k = 0; k < rcount; ++k)
    crash_report_appendf(&len, "%s\"0x%08X\"", k ? "," : "", psx_recent_fn_ring.addrs[(rtotal - rcount + k) % 64]);
  append_fixed(&len, "]\n  },\n");

  // This text is pasted in without a key, so the source has to supply complete members with their
  // trailing comma. The next two sources supply only a value.
  if (s.site_counters_json && s.site_counters_json(g_site_counters, sizeof g_site_counters) > 0)
    crash_report_appendf(&len, "%s", g_site_counters);
  if (s.mem_samples_json && s.mem_samples_json(g_mem_samples, sizeof g_mem_samples) > 0)
    crash_report_appendf(&len, "  \"stack_profile\": %s,\n", g_mem_samples);
  if (s.xprobe_json && s.xprobe_json(g_xprobe, sizeof g_xprobe) > 0)
    crash_report_appendf(&len, "  \"xprobe\": %s,\n", g_xprobe);
  // No ce data is collected: the profile's members with their empty values,
  // as the ce_profile command answers them.
  std::snprintf(g_ce_profile, sizeof g_ce_profile,
                "{\"cur_frame\":%u,\"cur_entries\":%u,\"cur_max_kb\":%u,\"trip\":{\"frame\":%u,\"kb\":%u,"
                "\"base\":\"0x%llX\",\"dealloc\":\"0x%llX\",\"sp\":\"0x%llX\"},\"frames\":[]}",
                4294967295u, 0u, 0u, 0u, 0u, 0ull, 0ull, 0ull);
  crash_report_appendf(&len, "  \"ce_profile\": %s,\n", g_ce_profile);

  // First publication: whole, with the native stack still null.
  {
    // Written behind len without advancing it, so native_stack later overwrites this ending. If
    // the stack scan itself fails, a complete report has already been published.
    const char tail[] = "  \"native_stack\": null\n}\n";
    if (len + sizeof tail <= kReportSize) {
      std::memcpy(g_report + len, tail, sizeof tail);
      crash_publish_raw("psx_last_run_report.json", g_report, len + sizeof tail - 1);
    }
  }

  uintptr_t start = 0;
#if defined(__x86_64__)
  if (fault && fault->ucontext)
    start = static_cast<uintptr_t>(static_cast<const ucontext_t*>(fault->ucontext)->uc_mcontext.gregs[REG_RSP]);
#endif
  // Without a fault context the scan starts at this function's own frame, and the list shows how
  // the report came to be written.
  if (!start) {
    volatile int here = 0;
    start = reinterpret_cast<uintptr_t>(&here);
  }
  native_stack(&len, start);

  const uint64_t dtotal = trace_dispatch_tail_total();
  // First cut to the 65536 entries the indexes can reach, then to the newest 256. With a total of
  // 70000, the first index is 69744 % 65536 = 4208.
  int dcount = static_cast<int>(dtotal > 65536 ? 65536 : dtotal);
  if (dcount > 256) dcount = 256;
  crash_report_appendf(&len, "  \"dispatch_tail\": {\n    \"total\": %llu,\n    \"count\": %d,\n    \"addrs\": [",
                       static_cast<unsigned long long>(dtotal), dcount);
  for (int k = 0; k < dcount; ++k)
    crash_report_appendf(&len, "%s\"0x%08X\"", k ? "," : "",
                         trace_dispatch_tail_at(static_cast<uint32_t>((dtotal - dcount + k) % 65536)));
  append_fixed(&len, "]\n  },\n");

  const uint64_t utotal = trace_unknown_dispatch_total();
  int ucount = static_cast<int>(utotal > 65536 ? 65536 : utotal);
  if (ucount > 50) ucount = 50;
  crash_report_appendf(&len,
                       "  \"unknown_dispatch_tail\": {\n    \"total\": %llu,\n    \"count\": %d,\n    \"entries\": [",
                       static_cast<unsigned long long>(utotal), ucount);
  for (int k = 0; k < ucount; ++k) {
    TraceUnknownDispatchRecord r{};
    // The cast to 16 bits does the wrapping: with a total of 70000, the first of the 50 records is
    // 69950, which becomes index 4414.
    trace_unknown_dispatch_get(&r, static_cast<uint16_t>(utotal - ucount + k));
    crash_report_appendf(&len,
                         "%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"phys\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\","
                         "\"a1\":\"0x%08X\",\"frame\":%u}",
                         k ? "," : "", static_cast<unsigned long long>(r.seq), r.addr, r.phys, r.ra, r.a0, r.a1,
                         r.frame);
  }
  append_fixed(&len, "]\n  },\n");

  const uint64_t misses = s.miss_count ? s.miss_count() : 0;
  crash_report_appendf(&len, "  \"segment_misses\": {\n    \"total\": %llu,\n    \"unique\": %u,\n    \"top\": [",
                       static_cast<unsigned long long>(misses), s.miss_distinct ? s.miss_distinct() : 0);
  if (s.miss_top) {
    uint32_t pcs[50], homes[50], origins[50];
    uint64_t counts[50];
    const uint32_t n = s.miss_top(pcs, homes, counts, origins, 50);
    // The second bound keeps the loop inside the arrays even if the source reports more rows than
    // it was given room for.
    for (uint32_t k = 0; k < n && k < 50; ++k)
      crash_report_appendf(&len, "%s{\"pc\":\"0x%08X\",\"home\":\"0x%08X\",\"count\":%llu,\"kind\":\"%s\"}",
                           k ? "," : "", pcs[k], homes[k], static_cast<unsigned long long>(counts[k]),
                           s.miss_origin_name ? s.miss_origin_name(origins[k]) : "?");
  }
  append_fixed(&len, "]\n  },\n");

  // There is a single record to fill, so "entries" holds one object when the total is nonzero and
  // none otherwise.
  CrashDirtyBlock block{};
  const uint64_t btotal = s.dirty_block_log ? s.dirty_block_log(&block) : 0;
  crash_report_appendf(&len,
                       "  \"dirty_block_tail\": {\n    \"total\": %llu,\n    \"count\": %d,\n    \"entries\": [",
                       static_cast<unsigned long long>(btotal), btotal != 0 ? 1 : 0);
  if (btotal != 0)
    crash_report_appendf(&len,
                         "{\"seq\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
                         "\"frame\":%u}",
                         static_cast<unsigned long long>(block.seq), block.target, block.ra, block.a0, block.a1,
                         block.frame);
  // No comma follows, as this is the last member before the closing brace.
  append_fixed(&len, "]\n  }\n");
  append_fixed(&len, "}\n");

  crash_publish_raw("psx_last_run_report.json", g_report, len);
}

namespace {
std::atomic<int> g_quit_requested{0};
}  // namespace

extern "C" void crash_request_quit(void) { g_quit_requested.store(1); }

// Does not return. An installed hook takes over before anything is recorded or written.
extern "C" [[noreturn]] void crash_fatal_halt(const char* text) {
  if (g_halt_hook) {
    g_halt_hook(text);
    std::abort();  // the hook must not return
  }
  if (!g_halted) {
    g_halted = true;
    // Recorded before the report, because the report and the dump take their reason from here. If
    // an earlier reason exists, that one is reported instead of text. It also stops the at-exit
    // report from overwriting this one.
    crash_note_fatal_reason(text ? text : "(fatal)");
    crash_write_run_report(crash_fatal_reason(), nullptr);
    crash_dump_on_fault(crash_fatal_reason());
  }
  int open = 0, port = 0;
  debug_server_status(&open, &port, nullptr);
  if (open) {
    // The emulation thread parks here serving debug commands, so the rings
    // can still be read after the fact; guest execution does not go on.
    std::fprintf(stderr,
                 "FATAL: %s \xE2\x80\x94 emulation halted; TCP debug server stays live on port %d for post-mortem "
                 "ring queries.\n",
                 text ? text : "(fatal)", port);
    std::fflush(stderr);
    for (;;) {
      debug_server_poll();
      // Polled between debug commands, so a quit requested from elsewhere ends the process with
      // status 0, whereas a halt without an open debug server ends with 1.
      if (g_quit_requested.load()) {
        // Guest execution is over, so the quit cannot stop the run; the
        // at-exit handlers still flush the cards.
        debug_server_stop();
        std::exit(0);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::fprintf(stderr, "FATAL: %s\n", text ? text : "(fatal)");
  std::fflush(stderr);
  std::exit(1);
}

// The abort and fault handlers' reports.
void crash_report_signal(int signo, const CrashFault* fault) {
  // Both branches write the report with the reason passed directly and record it afterwards, so
  // the report names this signal even when an earlier reason stands. Signal 6 is reported as
  // "signal_6".
  if (fault) {
    crash_write_run_report("seh", fault);
    crash_note_fatal_reason("seh");
  } else {
    std::snprintf(g_signal_reason, sizeof g_signal_reason, "signal_%d", signo);
    crash_write_run_report(g_signal_reason, nullptr);
    crash_note_fatal_reason(g_signal_reason);
  }
  crash_dump_on_fault(crash_fatal_reason());
}

void crash_report_at_exit(void) {
  // A fatal path has already published under the same file name, and an at-exit report would
  // replace it.
  if (!crash_fatal_reason()) crash_write_run_report("atexit", nullptr);
}
