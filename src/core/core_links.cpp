#include "core/core_links.h"

extern "C" {
int32_t pgxp_active_flag = 0;
int32_t ws_interp_sites_installed = 0;
uint32_t ws_interp_sites_generation = 0;
}

namespace {
uint32_t no_load(PsxCpuContext*, uint32_t, uint32_t, uint32_t) { return 0; }
uint32_t no_load_waited(PsxCpuContext*, uint32_t) { return 0; }
uint32_t no_load_partial(PsxCpuContext*, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }
void no_timing(PsxCpuContext*, uint32_t, uint32_t, uint32_t) {}
int32_t no_flag(void) { return 0; }
int no_store_plain(uint32_t, uint32_t, int) { return 0; }
uint32_t no_read(uint32_t) { return 0; }
void no_write(uint32_t, uint32_t) {}
void no_putc(int) {}
// Both outputs are written because the call has no failure result, and a caller would otherwise
// compare uninitialised counts.
void no_counts(uint64_t* stores, uint64_t* mmio) {
  *stores = 0;
  *mmio = 0;
}
int no_card(void) { return 0; }
uint64_t no_total(void) { return 0; }
int32_t no_dma_depth(void) { return 0; }
int32_t no_io_pass(uint32_t, uint32_t, uint32_t, uint64_t*) { return 0; }
// Answering 0 keeps the caller from making plain stores itself, so there is no count for
// no_plain_made to record.
int no_plain_open(void) { return 0; }
void no_plain_made(uint32_t) {}
int no_arena_word(uint32_t, uint32_t*) { return 0; }
int no_data_unmapped(uint32_t) { return 0; }

uint32_t no_cop2_read(PsxCpuContext*, uint32_t) { return 0; }
void no_cop2_write(PsxCpuContext*, uint32_t, uint32_t) {}
void no_pgxp(PsxCpuContext*, uint32_t, uint32_t, uint32_t) {}
void no_loop_mark(void) {}
int no_loop_same(uint32_t, const uint32_t*, const uint32_t*) { return 0; }
void no_loop_passed(uint32_t, const uint32_t*) {}
bool no_site_value(PsxCpuContext*, uint32_t, uint32_t, uint32_t*) { return false; }
// The branch's own decision must come back unchanged; a fixed false would turn taken branches into
// fall-throughs.
bool no_site_taken(PsxCpuContext*, uint32_t, uint32_t, bool taken) { return taken; }
uint32_t no_site_halfword(uint32_t, uint32_t v) { return v; }
bool no_site_at(uint32_t) { return false; }

void no_call(void) {}
// The largest value means no event is near, where 0 would read as one due immediately.
uint32_t no_event(uint32_t) { return 0xFFFFFFFFu; }
uint32_t no_control(void) { return 0; }

int32_t no_restart(PsxCpuContext*, uint32_t*) { return 0; }
void no_safe_point(PsxCpuContext*, uint32_t) {}
void no_boot_state(PsxCpuContext*) {}
int no_int(void) { return 0; }
uint32_t no_tick(void) { return 0; }
int g_unclaimed_disc_index = -1;
void keep_disc_index(int index) { g_unclaimed_disc_index = index; }
}  // namespace

// The extern declaration in the header gives these constexpr objects external linkage; without it
// they would be local to this source.
constexpr PsxCoreBusLinks kPsxCoreBusAbsent = {
    no_load,  no_load,  no_load,  no_load_waited, no_timing, no_flag,   no_store_plain,
    no_read,  no_read,  no_read,  no_write,       no_write,  no_write,  no_write,
    no_write, no_write, no_putc,  no_counts,      no_card,   no_total,  no_dma_depth,
    no_io_pass, no_plain_open, no_plain_made, no_load_partial, no_arena_word, no_data_unmapped,
};
constexpr PsxCoreGteLinks kPsxCoreGteAbsent = {
    no_load_waited, no_cop2_read, no_cop2_write, no_cop2_read, no_cop2_write, no_pgxp,
    no_loop_mark,   no_loop_same, no_loop_passed,
    {no_site_value, no_site_taken, no_site_halfword, no_site_at},
    nullptr,
};
constexpr PsxCoreDeviceLinks kPsxCoreDevicesAbsent = {no_call, no_call, no_flag, no_event, no_flag, no_control};
constexpr PsxCoreStateLinks kPsxCoreStateAbsent = {no_flag,         no_restart,   no_flag,      no_safe_point,
                                               no_safe_point,   no_boot_state, no_int, no_tick, no_int, no_int, keep_disc_index};

PsxCoreLinks psx_core_links = {kPsxCoreBusAbsent, kPsxCoreGteAbsent, kPsxCoreDevicesAbsent, kPsxCoreStateAbsent};

// Reading also clears: after reports of 0 and then 1, the first call returns 1 and the next
// returns -1.
int psx_core_links_unclaimed_disc_index(void) {
  const int index = g_unclaimed_disc_index;
  g_unclaimed_disc_index = -1;
  return index;
}
