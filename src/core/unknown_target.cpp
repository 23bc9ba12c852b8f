// Dispatch targets that no table resolves: the exception sentinel, returns
// through address 0, code where a fetch finds nothing (a bus error),
// small jump stubs decoded from guest memory, and the fatal report for
// misaligned or undecodable targets.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "core/cpu_run.h"
#include "core/exc.h"
#include "core/interp.h"
#include "core/irq.h"
#include "core/neighbours.h"
#include "diag/diag.h"

namespace {

constexpr uint32_t kSentinel = 0x80000048u;
constexpr size_t kReportMax = 16 * 1024;

uint64_t g_unknown_targets = 0;
uint64_t g_sentinel_resumes = 0;
int32_t g_fail_fast = -1;
char g_report[kReportMax];
size_t g_report_len = 0;

void report_add(const char* fmt, ...) {
  if (g_report_len >= kReportMax - 1) return;
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(g_report + g_report_len, kReportMax - g_report_len, fmt, ap);
  va_end(ap);
  if (n > 0) g_report_len += static_cast<size_t>(n);
  if (g_report_len > kReportMax - 1) g_report_len = kReportMax - 1;
}

void ram_scan(uint32_t value) {
  report_add("\n  RAM scan for 0x%08X:\n", value);
  const uint8_t* ram = nb_ram();
  int found = 0;
  if (ram) {
    const uint32_t size = psx_ram_mask_or_default() + 1;
    for (uint32_t off = 0; off + 4 <= size && found < 16; off += 4) {
      uint32_t w = static_cast<uint32_t>(ram[off]) | static_cast<uint32_t>(ram[off + 1]) << 8 |
                   static_cast<uint32_t>(ram[off + 2]) << 16 | static_cast<uint32_t>(ram[off + 3]) << 24;
      if (w == value) {
        report_add("    RAM[0x%08X] = 0x%08X\n", off + 0x80000000u, w);
        ++found;
      }
    }
  }
  if (found == 0) report_add("    (not found in live PSX RAM)\n");
}

[[noreturn]] void misaligned_report(PsxCpuContext* ctx, uint32_t pc, uint32_t key) {
  g_report_len = 0;
  const uint32_t* r = ctx->gpr;
  report_add(
      "DISPATCH FATAL: misaligned target 0x%08X\n  aligned form: 0x%08X\n  physical:     0x%08X\n"
      "  cpu->pc:      0x%08X\n  $ra:          0x%08X\n  $t9:          0x%08X\n  $v0:          0x%08X\n"
      "  $a0:          0x%08X\n  $a1:          0x%08X\n  $a2:          0x%08X\n  $a3:          0x%08X\n"
      "  COP0_EPC:     0x%08X\n  COP0_SR:      0x%08X\n  COP0_Cause:   0x%08X\n",
      pc, pc & ~3u, key, ctx->pc, r[31], r[25], r[2], r[4], r[5], r[6], r[7], ctx->cop0[PSX_COP0_EPC],
      ctx->cop0[PSX_COP0_SR], ctx->cop0[PSX_COP0_CAUSE]);
  const uint64_t total = trace_dispatch_tail_total();
  const int shown = total < 32 ? static_cast<int>(total) : 32;
  report_add("\n  dispatch_tail (last %d of %llu):\n", shown, static_cast<unsigned long long>(total));
  for (int i = 0; i < shown; ++i)
    report_add("    [%3d] 0x%08X\n", i, trace_dispatch_tail_at(static_cast<uint32_t>(i)));
  ram_scan(pc);
  if ((pc & ~3u) != pc) ram_scan(pc & ~3u);
  std::fputs(g_report, stderr);
  std::fflush(stderr);
  psx_cpu_fatal(g_report);
}

int32_t sext16(uint32_t w) { return static_cast<int16_t>(w & 0xFFFF); }

// Decodes a small jump stub at pc; true with ctx->pc set on a match.
bool decode_stub(PsxCpuContext* ctx, uint32_t pc) {
  const uint32_t w0 = ctx->read32(pc), w1 = ctx->read32(pc + 4), w2 = ctx->read32(pc + 8);
  const uint32_t op0 = w0 >> 26;
  // JR rs
  if (op0 == 0 && (w0 & 0x3F) == 8) {
    ctx->pc = ctx->gpr[(w0 >> 21) & 31];
    return true;
  }
  // J target
  if (op0 == 2) {
    ctx->pc = (pc & 0xF0000000u) | ((w0 & 0x03FFFFFFu) << 2);
    return true;
  }
  // ADDIU rt, zero, imm ; JR rt [; ADDIU rX, zero, imm in the delay slot]
  if (op0 == 9 && ((w0 >> 21) & 31) == 0) {
    const uint32_t rt = (w0 >> 16) & 31;
    if ((w1 >> 26) == 0 && (w1 & 0x3F) == 8 && ((w1 >> 21) & 31) == rt) {
      if ((w2 >> 26) == 9 && ((w2 >> 21) & 31) == 0) {
        uint32_t rx = (w2 >> 16) & 31;
        if (rx != 0) ctx->gpr[rx] = static_cast<uint32_t>(sext16(w2));
      }
      ctx->pc = static_cast<uint32_t>(sext16(w0));
      return true;
    }
  }
  // LUI r, hi ; ORI/ADDIU r, r, lo ; JR r  -- or a jump table through r.
  if (op0 == 0x0F) {
    const uint32_t r = (w0 >> 16) & 31;
    const uint32_t op1 = w1 >> 26;
    if ((op1 == 0x0D || op1 == 0x09) && ((w1 >> 21) & 31) == r && ((w1 >> 16) & 31) == r) {
      const uint32_t hi = (w0 & 0xFFFF) << 16;
      const uint32_t addr = op1 == 0x0D ? (hi | (w1 & 0xFFFF)) : hi + static_cast<uint32_t>(sext16(w1));
      if ((w2 >> 26) == 0 && (w2 & 0x3F) == 8 && ((w2 >> 21) & 31) == r) {
        ctx->pc = addr;
        return true;
      }
      // SLL x, y, 2 ; ADD/ADDU r, r, x ; LW r, off(r) ; JR r (at +20, or +24 when +20 is 0)
      const uint32_t w3 = ctx->read32(pc + 12), w4 = ctx->read32(pc + 16);
      const bool sll = (w2 >> 26) == 0 && (w2 & 0x3F) == 0 && ((w2 >> 6) & 31) == 2;
      const uint32_t x = (w2 >> 11) & 31, y = (w2 >> 16) & 31;
      const bool add = (w3 >> 26) == 0 && ((w3 & 0x3F) == 0x20 || (w3 & 0x3F) == 0x21) &&
                       ((w3 >> 11) & 31) == r && ((((w3 >> 21) & 31) == r && ((w3 >> 16) & 31) == x) ||
                                                  (((w3 >> 21) & 31) == x && ((w3 >> 16) & 31) == r));
      const bool lw = (w4 >> 26) == 0x23 && ((w4 >> 21) & 31) == r && ((w4 >> 16) & 31) == r;
      if (sll && add && lw) {
        uint32_t jr = ctx->read32(pc + 20);
        if (jr == 0) jr = ctx->read32(pc + 24);
        if ((jr >> 26) == 0 && (jr & 0x3F) == 8 && ((jr >> 21) & 31) == r) {
          const uint32_t entry = addr + 4u * ctx->gpr[y] + static_cast<uint32_t>(sext16(w4));
          ctx->pc = ctx->read32(entry);
          return true;
        }
      }
    }
  }
  return false;
}

bool fail_fast() {
  if (g_fail_fast < 0) {
    const char* v = std::getenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH");
    g_fail_fast = (v && v[0] == '0') ? 0 : 1;
  }
  return g_fail_fast != 0;
}

}  // namespace

extern "C" void psx_dispatch_unknown_target(PsxCpuContext* ctx, uint32_t pc, uint32_t key) {
  if (pc == kSentinel) {
    if (psx_exc_in_handler()) {
      ctx->pc = 0;
      psx_exc_unwind();
    }
    ++g_unknown_targets;
    // Outside the handler the sentinel stands for an RFE that the service
    // resumed asynchronously: continue where the interrupted code stopped,
    // as the runtime dispatcher does.
    const uint32_t resume = psx_irq_last_resume_pc();
    if (resume != 0 && resume != kSentinel) {
      ctx->pc = resume;
      ++g_sentinel_resumes;
      return;
    }
  }
  if (pc == 0 || key == 0xE10) {
    ctx->pc = 0;
    return;
  }
  if ((pc & 3) != 0) misaligned_report(ctx, pc, key);
  // Code run from the scratchpad or from memory that maps nothing: the
  // console's bus error.
  if (psx_interp_fetch_faults(pc)) {
    psx_interp_fetch_bus_error(ctx, pc);
    return;
  }
  if (decode_stub(ctx, pc)) return;

  trace_unknown_dispatch_push(pc, key, ctx->gpr[31], ctx->gpr[4], ctx->gpr[5]);
  if (fail_fast()) {
    char text[640];
    std::snprintf(text, sizeof text,
                  "FAIL-FAST unknown dispatch: addr=0x%08X phys=0x%08X ra=0x%08X a0=0x%08X a1=0x%08X \xE2\x80\x94 "
                  "see psx_last_run_report.json\n(recompiler discovery gap: if addr is BIOS ROM, seed it \xE2\x80\x94 "
                  "recompiler/seeds/ \xE2\x80\x94 and regen; PSX_FAIL_FAST_UNKNOWN_DISPATCH=0 to survive-and-log "
                  "instead)\n",
                  pc, key, ctx->gpr[31], ctx->gpr[4], ctx->gpr[5]);
    // The miss is the run's fatal reason; the halt that follows is its
    // consequence and keeps it as the report's reason.
    crash_note_fatal_reason("fail_fast_unknown_dispatch");
    crash_write_run_report("fail_fast_unknown_dispatch", nullptr);
    psx_cpu_fatal(text);
  }
  ctx->pc = 0;
}
