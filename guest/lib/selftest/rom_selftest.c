/* Smallest ROM image: shows that start-up copied .data out of ROM and cleared
 * .bss by leaving their sum in RAM at 0x80000200 and spinning. */
#include "tw_guest.h"

uint32_t rom_marker = 0x5EED1234u;
static uint32_t zeroed;

int main(void)
{
    tw_write32(0x80000200u, rom_marker + zeroed);
    for (;;) {
    }
}
