/* CPU-bound load for speed measurements: table-driven CRC-32 over a 64 KiB
 * buffer, integer multiplies and divides and a shuffle, round after round
 * without waiting for anything. One TTY line every 16 rounds. */
#include "tw_guest.h"

static uint32_t crc_table[256];
static uint8_t buffer[65536];

int main(void)
{
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
        crc_table[i] = c;
    }
    uint32_t seed = 12345;
    for (uint32_t round = 0;; round++) {
        for (uint32_t i = 0; i < sizeof buffer; i++) {
            seed = seed * 1103515245u + 12345u;
            buffer[i] = (uint8_t)(seed >> 16);
        }
        uint32_t crc = 0xFFFFFFFFu;
        for (uint32_t i = 0; i < sizeof buffer; i++) crc = (crc >> 8) ^ crc_table[(crc ^ buffer[i]) & 0xFF];
        uint32_t q = 0;
        for (uint32_t i = 1; i < 2048; i++) q += (crc ^ i) / i + (crc % (i + 7));
        if ((round & 15) == 0) printf("cpuload: round %u crc %08X q %08X\n", (unsigned)round, (unsigned)~crc, (unsigned)q);
    }
}
