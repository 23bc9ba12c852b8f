/* Boot ROM start-up: kernel set-up, then the program to run: one the host
 * placed in RAM (side-load record), else the disc's boot file named by the
 * BOOT line of SYSTEM.CNF, else PSX.EXE, loaded from its PS-X EXE header.
 * Every failure prints one "boot: error: ..." TTY line and stops here. */
#include "bootrom.h"
#include "tw_guest.h"

#define SECTOR 2048

#define sector_buf kernel_sector
ROM_RAM static char cnf_text[SECTOR + 1];
ROM_RAM static int splash_up; /* the shell's splash is on the screen */

/* A dark red 320 x 240 screen: the console stopped in the boot ROM. */
void boot_show_failure(void)
{
    tw_write32(0x1F801814u, 0x00000000u); /* GPU reset */
    tw_write32(0x1F801814u, 0x08000001u); /* 320 x 240, NTSC, 15-bit */
    tw_write32(0x1F801814u, 0x06000000u | 0x260 | (0xC60 << 12));
    tw_write32(0x1F801814u, 0x07000000u | 0x10 | (0x100 << 10));
    tw_write32(0x1F801814u, 0x05000000u);
    tw_write32(0x1F801810u, 0x02000060u); /* fill: red 0x60 */
    tw_write32(0x1F801810u, 0);
    tw_write32(0x1F801810u, (240u << 16) | 320u);
    tw_write32(0x1F801814u, 0x03000000u); /* display on */
}

/* A line of text in the 5 x 7 font, each glyph pixel a scale x scale
 * rectangle, 6 x scale pixels per character. */
static void draw_text(int x, int y, const char *s, int scale, uint32_t rgb)
{
    for (; *s; s++, x += 6 * scale) {
        unsigned c = (unsigned char)*s;
        if (c < 32 || c > 127) continue;
        for (int row = 0; row < 7; row++)
            for (int col = 0; col < 5; col++) {
                if (!(tw_font5x7[c - 32][row] & (0x10 >> col))) continue;
                tw_write32(0x1F801810u, 0x60000000u | rgb);
                tw_write32(0x1F801810u, ((uint32_t)(y + row * scale) << 16) | (uint32_t)(x + col * scale));
                tw_write32(0x1F801810u, ((uint32_t)scale << 16) | (uint32_t)scale);
            }
    }
}

/* The empty drive: the failure screen with words on it, saying what is
 * missing and how the player gives a disc. */
static void boot_no_disc(void)
{
    printf("boot: error: %s\n", cd_error_text(CD_ERR_NO_DISC));
    boot_show_failure();
    tw_write32(0x1F801810u, 0xE1000400u);                /* draw mode: display area allowed */
    tw_write32(0x1F801810u, 0xE3000000u);                /* drawing area: the whole screen */
    tw_write32(0x1F801810u, 0xE4000000u | (239u << 10) | 319u);
    tw_write32(0x1F801810u, 0xE5000000u);                /* no offset */
    draw_text(40, 56, "No disc in the drive", 2, 0xFFFFFF);
    static const char *const lines[] = {
        "To play a game, start tarnwheel with",
        "    --disc IMAGE",
        "(a .cue, .bin, .iso or .chd file), or write",
        "the image's path on the first line of",
        "disc.cfg beside the program.",
    };
    for (int i = 0; i < (int)(sizeof lines / sizeof lines[0]); i++)
        draw_text(28, 104 + i * 14, lines[i], 1, 0xD0D0D0);
    for (;;) {
    }
}

void boot_fail(const char *what)
{
    printf("boot: error: %s\n", what);
    boot_show_failure();
    for (;;) {
    }
}

void boot_program_returned(void)
{
    printf("boot: the program returned\n");
    for (;;) {
    }
}

static int upper(int c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

/* The file name of SYSTEM.CNF's BOOT line, and its argument text to 0x180. */
static int cnf_boot_path(const char *text, char *out, int cap)
{
    const char *p = text;
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
        if (upper(p[0]) == 'B' && upper(p[1]) == 'O' && upper(p[2]) == 'O' && upper(p[3]) == 'T') {
            const char *q = p + 4;
            while (*q == ' ' || *q == '\t') q++;
            if (*q == '=') {
                q++;
                while (*q == ' ' || *q == '\t') q++;
                if (upper(q[0]) == 'C' && upper(q[1]) == 'D' && upper(q[2]) == 'R' && upper(q[3]) == 'O' &&
                    upper(q[4]) == 'M' && q[5] == ':')
                    q += 6;
                while (*q == '\\' || *q == '/') q++;
                int n = 0;
                while (*q && *q != ' ' && *q != '\t' && *q != '\r' && *q != '\n' && n < cap - 1) out[n++] = *q++;
                out[n] = 0;
                /* Arguments after the name, for the program (0x180, 128 bytes). */
                while (*q == ' ' || *q == '\t') q++;
                char *args = (char *)0x80000180u;
                int a = 0;
                while (*q && *q != '\r' && *q != '\n' && a < 127) args[a++] = *q++;
                args[a] = 0;
                return n > 0;
            }
        }
        while (*p && *p != '\n') p++;
    }
    return 0;
}

/* A hexadecimal value of SYSTEM.CNF ("TCB = 4", "EVENT = 10",
 * "STACK = 801FFFF0"); 1 when the key is there. */
static int cnf_value(const char *text, const char *key, uint32_t *out)
{
    int klen = (int)strlen(key);
    for (const char *p = text; *p;) {
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
        int i = 0;
        while (i < klen && upper((unsigned char)p[i]) == key[i]) i++;
        if (i == klen) {
            const char *q = p + klen;
            while (*q == ' ' || *q == '\t') q++;
            if (*q == '=') {
                q++;
                while (*q == ' ' || *q == '\t') q++;
                uint32_t v = 0;
                int digits = 0;
                for (;; q++, digits++) {
                    int c = upper((unsigned char)*q);
                    if (c >= '0' && c <= '9') v = v * 16 + (uint32_t)(c - '0');
                    else if (c >= 'A' && c <= 'F') v = v * 16 + (uint32_t)(c - 'A' + 10);
                    else break;
                }
                if (digits) {
                    *out = v;
                    return 1;
                }
            }
        }
        while (*p && *p != '\n') p++;
    }
    return 0;
}

static void start_program(uint32_t pc, uint32_t gp, uint32_t sp, uint32_t b_addr, uint32_t b_size)
{
    exe_clear_bss(b_addr, b_size);
    if (sp == 0) sp = 0x801FFFF0u;
    printf("boot: starting the program at %08X\n", (unsigned)pc);
    if (splash_up) boot_shell_leave();
    boot_exec(pc, gp, sp);
}

static void boot_disc(void)
{
    /* The shell's intro first (the runtime's boot skip returns 0 there). */
    splash_up = boot_shell_enter();
    /* An empty drive answers the first read (Init takes no disc). */
    int err = cd_init();
    if (!err) err = cd_read_sectors(16, 1, sector_buf);
    if (err == CD_ERR_NO_DISC) boot_no_disc();
    if (err) boot_fail(cd_error_text(err));
    if (sector_buf[0] != 1 || memcmp(&sector_buf[1], "CD001", 5) != 0)
        boot_fail("the disc has no ISO 9660 volume descriptor");

    char path[64];
    uint32_t lba = 0, size = 0, stack = 0;
    int is_dir = 0;
    int found = iso_find("SYSTEM.CNF", &lba, &size, &is_dir);
    if (found < 0) boot_fail(cd_error_text(-4));
    if (found && !is_dir) {
        if (size > SECTOR) size = SECTOR;
        err = kernel_cd_read(lba, 1, sector_buf);
        if (err) boot_fail(cd_error_text(err));
        memcpy(cnf_text, sector_buf, size);
        cnf_text[size] = 0;
        if (!cnf_boot_path(cnf_text, path, sizeof path)) boot_fail("SYSTEM.CNF has no BOOT line");
        uint32_t tcbs = 4, events = 16;
        cnf_value(cnf_text, "TCB", &tcbs);
        cnf_value(cnf_text, "EVENT", &events);
        if (tcbs != 4 || events != 16) kernel_configure(events, tcbs);
        if (cnf_value(cnf_text, "STACK", &stack)) exec_set_stacktop(stack);
    } else {
        strcpy(path, "PSX.EXE;1");
    }
    printf("boot: loading %s\n", path);
    static ROM_RAM uint32_t header[16];
    err = exe_load(path, header, 1);
    if (err == EXE_NOT_FOUND) {
        char what[96];
        snprintf(what, sizeof what, "boot file %s not found on the disc", path);
        boot_fail(what);
    }
    if (err) boot_fail(exe_error_text(err));
    /* The stack: the EXE header's, else SYSTEM.CNF's STACK, else the
     * default. */
    uint32_t sp = header[8] ? header[8] + header[9] : stack;
    start_program(header[0], header[1], sp, header[6], header[7]);
}

int main(void)
{
    TW_MTC0(12, 0); /* kernel mode, interrupts off, normal exception vectors */
    kernel_init();
    printf("tarnwheel boot ROM\n");

    volatile uint32_t *rec = (volatile uint32_t *)SIDELOAD_RECORD;
    if (rec[0] == SIDELOAD_MAGIC) {
        uint32_t pc = rec[1], gp = rec[2], sp = rec[3], b_addr = rec[4], b_size = rec[5];
        rec[0] = 0;
        printf("boot: side-loaded program\n");
        start_program(pc, gp, sp, b_addr, b_size);
    }
    boot_disc();
    return 0;
}
