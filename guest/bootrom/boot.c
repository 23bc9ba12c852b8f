/* Boot ROM start-up: kernel set-up, then the program to run: one the host
 * placed in RAM (side-load record), else the disc's boot file named by the
 * BOOT line of SYSTEM.CNF, else PSX.EXE, loaded from its PS-X EXE header.
 * Every failure prints one "boot: error: ..." TTY line and stops here. */
#include "bootrom.h"
#include "tw_guest.h"

#define SECTOR 2048
#define RAM_END 0x00200000u /* 2 MiB */
#define KERNEL_END 0x00010000u

ROM_RAM static uint8_t sector_buf[SECTOR];
ROM_RAM static uint8_t dir_buf[SECTOR];
ROM_RAM static char cnf_text[SECTOR + 1];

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

static uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

static int upper(int c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

/* Directory record name (up to ';') equals name, ignoring letter case. */
static int name_matches(const uint8_t *rec_name, int len, const char *name)
{
    int i = 0;
    for (; i < len && rec_name[i] != ';'; i++) {
        if (!name[i] || upper(rec_name[i]) != upper((unsigned char)name[i])) return 0;
    }
    /* "NAME." is how some discs write names without an extension. */
    if (name[i] == 0) return 1;
    return 0;
}

/* Looks name up in the directory at (lba, size); 1 and the entry's extent
 * and size when found. */
static int dir_find(uint32_t lba, uint32_t size, const char *name, uint32_t *out_lba, uint32_t *out_size,
                    int *out_is_dir)
{
    uint32_t sectors = (size + SECTOR - 1) / SECTOR;
    if (sectors > 64) sectors = 64;
    for (uint32_t s = 0; s < sectors; s++) {
        int err = cd_read_sectors(lba + s, 1, dir_buf);
        if (err) boot_fail(cd_error_text(err));
        uint32_t off = 0;
        while (off < SECTOR) {
            uint32_t len = dir_buf[off];
            if (len == 0 || off + len > SECTOR || len < 34) break;
            int nlen = dir_buf[off + 32];
            if (33 + nlen <= (int)len && name_matches(&dir_buf[off + 33], nlen, name)) {
                *out_lba = le32(&dir_buf[off + 2]);
                *out_size = le32(&dir_buf[off + 10]);
                *out_is_dir = (dir_buf[off + 25] & 2) != 0;
                return 1;
            }
            off += len;
        }
    }
    return 0;
}

/* Resolves a path like "DIR\FILE.EXE;1" (the "cdrom:" prefix and leading
 * backslashes already removed) from the root directory. */
static int path_find(uint32_t root_lba, uint32_t root_size, const char *path, uint32_t *out_lba,
                     uint32_t *out_size)
{
    uint32_t lba = root_lba, size = root_size;
    char part[64];
    for (int depth = 0; depth < 8; depth++) {
        int n = 0;
        while (*path && *path != '\\' && *path != '/' && *path != ';' && n < 63) part[n++] = *path++;
        part[n] = 0;
        if (n == 0) return 0;
        int is_dir = 0;
        if (!dir_find(lba, size, part, &lba, &size, &is_dir)) return 0;
        if (*path == '\\' || *path == '/') {
            while (*path == '\\' || *path == '/') path++;
            if (!is_dir) return 0;
            continue;
        }
        if (is_dir) return 0;
        *out_lba = lba;
        *out_size = size;
        return 1;
    }
    return 0;
}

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

static void clear_bss(uint32_t addr, uint32_t size)
{
    if (size == 0) return;
    uint32_t phys = addr & 0x1FFFFFFFu;
    if (phys < KERNEL_END || phys >= RAM_END || size > RAM_END - phys) return;
    for (uint32_t i = 0; i < size; i++) *(volatile uint8_t *)(addr + i) = 0;
}

static void start_program(uint32_t pc, uint32_t gp, uint32_t sp, uint32_t b_addr, uint32_t b_size)
{
    clear_bss(b_addr, b_size);
    if (sp == 0) sp = 0x801FFFF0u;
    printf("boot: starting the program at %08X\n", (unsigned)pc);
    boot_exec(pc, gp, sp);
}

static void boot_disc(void)
{
    int err = cd_init();
    if (err) boot_fail(cd_error_text(err));
    err = cd_read_sectors(16, 1, sector_buf);
    if (err) boot_fail(cd_error_text(err));
    if (sector_buf[0] != 1 || memcmp(&sector_buf[1], "CD001", 5) != 0)
        boot_fail("the disc has no ISO 9660 volume descriptor");
    const uint8_t *root = &sector_buf[156];
    uint32_t root_lba = le32(root + 2), root_size = le32(root + 10);

    char path[64];
    uint32_t lba = 0, size = 0;
    int is_dir = 0;
    if (dir_find(root_lba, root_size, "SYSTEM.CNF", &lba, &size, &is_dir) && !is_dir) {
        if (size > SECTOR) size = SECTOR;
        err = cd_read_sectors(lba, 1, sector_buf);
        if (err) boot_fail(cd_error_text(err));
        memcpy(cnf_text, sector_buf, size);
        cnf_text[size] = 0;
        if (!cnf_boot_path(cnf_text, path, sizeof path)) boot_fail("SYSTEM.CNF has no BOOT line");
    } else {
        strcpy(path, "PSX.EXE;1");
    }
    printf("boot: loading %s\n", path);
    if (!path_find(root_lba, root_size, path, &lba, &size)) {
        char what[96];
        snprintf(what, sizeof what, "boot file %s not found on the disc", path);
        boot_fail(what);
    }

    err = cd_read_sectors(lba, 1, sector_buf);
    if (err) boot_fail(cd_error_text(err));
    if (memcmp(sector_buf, "PS-X EXE", 8) != 0) boot_fail("the boot file is not a PS-X EXE");
    uint32_t pc = le32(sector_buf + 0x10), gp = le32(sector_buf + 0x14);
    uint32_t t_addr = le32(sector_buf + 0x18), t_size = le32(sector_buf + 0x1C);
    uint32_t b_addr = le32(sector_buf + 0x28), b_size = le32(sector_buf + 0x2C);
    uint32_t s_base = le32(sector_buf + 0x30), s_size = le32(sector_buf + 0x34);
    uint32_t seg = t_addr >> 29, phys = t_addr & 0x1FFFFFFFu;
    if ((seg != 0 && seg != 4 && seg != 5) || phys < KERNEL_END || phys >= RAM_END || t_size == 0 ||
        t_size > RAM_END - phys)
        boot_fail("the EXE header's load address or size is outside user RAM");
    if (((pc >> 29) != 0 && (pc >> 29) != 4 && (pc >> 29) != 5) || (pc & 3) ||
        (pc & 0x1FFFFFFFu) < phys || (pc & 0x1FFFFFFFu) >= phys + t_size)
        boot_fail("the EXE header's entry point is not inside its code");
    if (size < SECTOR || t_size > size - SECTOR)
        boot_fail("the EXE is truncated: the file is shorter than its header says");

    uint32_t whole = t_size / SECTOR;
    if (whole) {
        err = cd_read_sectors(lba + 1, whole, (void *)t_addr);
        if (err) boot_fail(cd_error_text(err));
    }
    uint32_t rest = t_size - whole * SECTOR;
    if (rest) {
        err = cd_read_sectors(lba + 1 + whole, 1, sector_buf);
        if (err) boot_fail(cd_error_text(err));
        memcpy((void *)(t_addr + whole * SECTOR), sector_buf, rest);
    }
    start_program(pc, gp, s_base ? s_base + s_size : 0, b_addr, b_size);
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
