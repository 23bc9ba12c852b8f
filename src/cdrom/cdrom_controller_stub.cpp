// Placeholder controller: the registers hold what is written to them and read
// it back, no command runs and no event is ever scheduled. It lets the bus and
// scheduler link and run before the real controller exists.
#include "cdrom/cdrom.h"

namespace {
struct StubState {
    uint8_t index = 0;          // low two bits of 0x1F801800
    uint8_t regs[4][4] = {};    // [index][address & 3]
};
StubState g_stub;
}

extern "C" {

void psx_cdrom_init(const char*) { g_stub = StubState{}; }

uint32_t psx_cdrom_read_reg(uint32_t address) {
    if (address < 0x1F801800u || address > 0x1F801803u) return 0;
    uint32_t reg = address & 3u;
    if (reg == 0) return g_stub.index;
    return g_stub.regs[g_stub.index][reg];
}

void psx_cdrom_write_reg(uint32_t address, uint32_t value) {
    if (address < 0x1F801800u || address > 0x1F801803u) return;
    uint32_t reg = address & 3u;
    if (reg == 0) {
        g_stub.index = static_cast<uint8_t>(value & 3u);
        return;
    }
    g_stub.regs[g_stub.index][reg] = static_cast<uint8_t>(value);
}

void psx_cdrom_step(uint32_t) {}
uint32_t psx_cdrom_cycles_to_next_event(uint32_t) { return 0xFFFFFFFFu; }
int32_t psx_cdrom_loading_active(void) { return 0; }
int psx_cdrom_dma_ready(void) { return 0; }
uint32_t psx_cdrom_dma_read_word(void) { return 0; }
uint32_t psx_cdrom_dma_sector_words(void) { return 512; }
int32_t psx_cdrom_setloc_lba(void) { return -1; }
}
