/* One steady note for the headless runner's sound capture: voice 0 loops a
 * single ADPCM block that holds one period of a square wave (28 samples:
 * 14 at +16384, 14 at -16384) at pitch 0x0480, so the note's frequency is
 * 0x480 / 4096 * 44100 / 28 = 442.97 Hz. Also leaves two marks in VRAM for
 * the runner's VRAM dump: a green 16 x 8 fill at (16, 32) and the pixels
 * 0x1234, 0x5678 at (100, 200). */
#include "tw_guest.h"
#include "tw_io.h"

#define GP0 0x1F801810u

int main(void)
{
    /* Filter 0, shift 0: a nibble n plays as n << 12. Flags: loop start,
     * loop end and repeat, so the block repeats itself. */
    static const uint8_t block[16] = {0x00, 0x07, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44,
                                      0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC};
    int i;

    tw_write16(SPU_CNT, 0xC000); /* on, not muted, manual transfers */
    tw_write16(SPU_XFER_ADDR, 0x1000 >> 3);
    for (i = 0; i < 16; i += 2) tw_write16(SPU_XFER_FIFO, (uint16_t)(block[i] | block[i + 1] << 8));
    tw_write16(SPU_MAIN_L, 0x3FFF);
    tw_write16(SPU_MAIN_R, 0x3FFF);
    tw_write16(SPU_VOICE(0, SPU_V_VOLL), 0x3FFF);
    tw_write16(SPU_VOICE(0, SPU_V_VOLR), 0x3FFF);
    tw_write16(SPU_VOICE(0, SPU_V_PITCH), 0x0480);
    tw_write16(SPU_VOICE(0, SPU_V_START), 0x1000 >> 3);
    tw_write16(SPU_VOICE(0, SPU_V_ADSR_LO), 0x00FF); /* fastest attack, full sustain */
    tw_write16(SPU_VOICE(0, SPU_V_ADSR_HI), 0x1FC0);
    tw_write16(SPU_KON_LO, 0x0001);

    tw_write32(GP0, 0x0200F800u); /* fill: green */
    tw_write32(GP0, 32u << 16 | 16u);
    tw_write32(GP0, 8u << 16 | 16u);
    tw_write32(GP0, 0xA0000000u); /* upload 2 x 1 */
    tw_write32(GP0, 200u << 16 | 100u);
    tw_write32(GP0, 1u << 16 | 2u);
    tw_write32(GP0, 0x56781234u);

    puts("spunote: note on");
    for (;;) {
    }
}
