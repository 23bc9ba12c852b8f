/* Reads PATCHME.TXT through the CD-ROM drive, as a game reads its files,
 * while the host runs a mod plan against the disc: the volume descriptor and
 * the root directory lead to the file, whose two sectors come in 2048-byte
 * mode (ReadN) and once more in whole-sector mode (ReadS, 2340 bytes). The
 * file holds 32-byte lines "discpatch line NNNNN ..........\n"; the mod
 * (tests/mods/disc_patch_guest_test.cpp) puts "MODDED:0" at offset 0 (a
 * user-data write), "RAWFORM!" at 2048 + 16 (a raw-sector write) and
 * "OVERLAYS" at 2044, across the two sectors (an overlay). Every byte read
 * must be the patched file's. */
#include "tw_cdrom.h"
#include "tw_guest.h"

#define LINE_BYTES 32
#define FILE_BYTES 4096

static uint8_t sector[2340];
static uint8_t store[2][2340];

static void take_into(uint8_t *dst, int n)
{
    int i;
    CD_INDEX = 0;
    CD_REG3 = 0x80; /* want data */
    for (i = 0; i < n; ++i) dst[i] = CD_REG2;
    CD_REG3 = 0x00;
}

static void pause_read(void)
{
    cd_simple("Pause INT3", 0x09, 0, 0);
    check_eq("Pause INT2", (uint32_t)cd_wait_answer(), 2);
}

static uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

/* Reads n sectors from lba (ReadN, or ReadS in whole-sector mode) into store. */
static int read_run(uint32_t lba, int n, int bytes)
{
    int i;
    cd_setloc(lba);
    cd_simple(bytes == 2048 ? "ReadN INT3" : "ReadS INT3", bytes == 2048 ? 0x06 : 0x1B, 0, 0);
    for (i = 0; i < n; ++i) {
        int t = cd_wait_irq();
        check_eq("data ready INT1", (uint32_t)t, 1);
        if (t != 1) break;
        take_into(bytes == 2048 && n == 1 ? sector : store[i], bytes);
    }
    pause_read();
    return i;
}

/* The patched file's byte at off. */
static char patched_byte(uint32_t off)
{
    static const char *const mods[3] = {"MODDED:0", "RAWFORM!", "OVERLAYS"};
    static const uint32_t at[3] = {0, 2048 + 16, 2044};
    static char line[LINE_BYTES + 1];
    int m;
    for (m = 0; m < 3; ++m)
        if (off >= at[m] && off < at[m] + 8) return mods[m][off - at[m]];
    snprintf(line, sizeof line, "discpatch line %05u ..........\n", (unsigned)(off / LINE_BYTES));
    return line[off % LINE_BYTES];
}

static unsigned mismatches(const uint8_t *p, uint32_t base, int n)
{
    unsigned bad = 0;
    int i;
    for (i = 0; i < n; ++i)
        if ((char)p[i] != patched_byte(base + (uint32_t)i)) ++bad;
    return bad;
}

static uint32_t find_file(const char *name, uint32_t *size)
{
    uint32_t root_lba;
    size_t len = strlen(name);
    int off = 0;

    if (read_run(16, 1, 2048) != 1) return 0;
    check("CD001 identifier", memcmp(sector + 1, "CD001", 5) == 0);
    root_lba = le32(sector + 156 + 2);
    if (read_run(root_lba, 1, 2048) != 1) return 0;
    while (off < 2048 && sector[off] != 0) {
        const uint8_t *r = sector + off;
        if (r[32] >= len && memcmp(r + 33, name, len) == 0 && (r[32] == len || r[33 + len] == ';')) {
            *size = le32(r + 10);
            return le32(r + 2);
        }
        off += r[0];
    }
    return 0;
}

int main(void)
{
    uint32_t lba, size = 0;
    int got;

    cd_poll_setup();
    cd_pass_data_ready = 1;
    cd_simple("Init INT3", 0x0A, 0, 0);
    check_eq("Init INT2", (uint32_t)cd_wait_answer(), 2);

    cd_setmode(0x80); /* double speed, 2048-byte sectors */
    lba = find_file("PATCHME.TXT", &size);
    check("PATCHME.TXT found", lba != 0);
    check_eq("PATCHME.TXT size", size, FILE_BYTES);
    if (!lba) guest_done();

    got = read_run(lba, 2, 2048);
    check_eq("ReadN sectors", (uint32_t)got, 2);
    check_eq("ReadN: bytes that are not the patched file's",
             mismatches(store[0], 0, 2048) + mismatches(store[1], 2048, 2048), 0);

    cd_setmode(0xA0); /* double speed, whole sectors */
    got = read_run(lba, 2, 2340);
    check_eq("ReadS sectors", (uint32_t)got, 2);
    check_eq("ReadS: bytes that are not the patched file's",
             mismatches(store[0] + 12, 0, 2048) + mismatches(store[1] + 12, 2048, 2048), 0);

    printf("PATCHME.TXT at LBA %u read with the mod's bytes\n", (unsigned)lba);
    guest_done();
    return 0;
}
