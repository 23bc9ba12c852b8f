/* The disc's ISO 9660 file system as the kernel reads it: path lookup from
 * the root directory ("DIR\FILE.EXT;1", any letter case, ';' version and
 * leading backslashes optional) and directory listing, over the kernel's
 * CD-ROM driver. */
#include "bootrom.h"
#include "tw_guest.h"

#define SECTOR 2048
#define I_STAT 0x1F801070u

ROM_RAM uint8_t kernel_sector[SECTOR];
#define iso_buf kernel_sector

static uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

static int upper(int c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

/* Kernel reads run with interrupts off: the drive is polled, and a game's
 * own CD interrupt handler must not take its answers. The CD interrupt the
 * reads raised is cleared afterwards. Data sectors of 2048 bytes. */
int kernel_cd_read(uint32_t lba, uint32_t count, void *dest)
{
    uint32_t sr = TW_MFC0(12);
    TW_MTC0(12, sr & ~1u);
    int err = cd_set_mode(0x80);
    if (!err) err = cd_read_sectors(lba, count, dest);
    *(volatile uint32_t *)I_STAT = ~0x04u;
    TW_MTC0(12, sr);
    return err;
}

/* Directory record name (up to ';') equals name, ignoring letter case. */
static int name_matches(const uint8_t *rec_name, int len, const char *name)
{
    int i = 0;
    for (; i < len && rec_name[i] != ';'; i++) {
        if (!name[i] || upper(rec_name[i]) != upper((unsigned char)name[i])) return 0;
    }
    /* "NAME." is how some discs write names without an extension. */
    return name[i] == 0;
}

static int root_dir(uint32_t *lba, uint32_t *size)
{
    if (kernel_cd_read(16, 1, iso_buf)) return -1;
    if (iso_buf[0] != 1 || memcmp(&iso_buf[1], "CD001", 5) != 0) return -1;
    *lba = le32(&iso_buf[156 + 2]);
    *size = le32(&iso_buf[156 + 10]);
    return 0;
}

/* Visits the records of the directory at (lba, size): fn answers nonzero to
 * stop there. 1 stopped, 0 all seen, -1 read error. */
static int dir_walk(uint32_t lba, uint32_t size, int (*fn)(const uint8_t *rec, void *ctx), void *ctx)
{
    uint32_t sectors = (size + SECTOR - 1) / SECTOR;
    if (sectors > 64) sectors = 64;
    for (uint32_t s = 0; s < sectors; s++) {
        if (kernel_cd_read(lba + s, 1, iso_buf)) return -1;
        uint32_t off = 0;
        while (off < SECTOR) {
            uint32_t len = iso_buf[off];
            if (len == 0 || off + len > SECTOR || len < 34) break;
            if (33u + iso_buf[off + 32] <= len && fn(&iso_buf[off], ctx)) return 1;
            off += len;
        }
    }
    return 0;
}

struct find_ctx {
    const char *name;
    uint32_t lba, size;
    int is_dir;
};

static int find_fn(const uint8_t *rec, void *p)
{
    struct find_ctx *c = p;
    if (!name_matches(rec + 33, rec[32], c->name)) return 0;
    c->lba = le32(rec + 2);
    c->size = le32(rec + 10);
    c->is_dir = (rec[25] & 2) != 0;
    return 1;
}

int iso_find(const char *path, uint32_t *out_lba, uint32_t *out_size, int *out_is_dir)
{
    uint32_t lba, size;
    if (root_dir(&lba, &size)) return -1;
    while (*path == '\\' || *path == '/') path++;
    if (!*path) {
        *out_lba = lba;
        *out_size = size;
        *out_is_dir = 1;
        return 1;
    }
    char part[64];
    for (int depth = 0; depth < 8; depth++) {
        int n = 0;
        while (*path && *path != '\\' && *path != '/' && *path != ';' && n < 63) part[n++] = *path++;
        part[n] = 0;
        if (n == 0) return 0;
        struct find_ctx c = {part, 0, 0, 0};
        int r = dir_walk(lba, size, find_fn, &c);
        if (r <= 0) return r;
        lba = c.lba;
        size = c.size;
        if (*path == '\\' || *path == '/') {
            while (*path == '\\' || *path == '/') path++;
            if (!c.is_dir) return 0;
            if (!*path) {
                *out_lba = lba;
                *out_size = size;
                *out_is_dir = 1;
                return 1;
            }
            continue;
        }
        *out_lba = lba;
        *out_size = size;
        *out_is_dir = c.is_dir;
        return 1;
    }
    return 0;
}

struct list_ctx {
    int want, seen;
    char *name;
    int cap;
    uint32_t lba, size;
};

static int list_fn(const uint8_t *rec, void *p)
{
    struct list_ctx *c = p;
    int nlen = rec[32];
    if (nlen == 1 && (rec[33] == 0 || rec[33] == 1)) return 0; /* "." and ".." */
    if (c->seen++ != c->want) return 0;
    int n = 0;
    for (; n < nlen && n < c->cap - 1; n++) c->name[n] = (char)rec[33 + n];
    c->name[n] = 0;
    c->lba = le32(rec + 2);
    c->size = le32(rec + 10);
    return 1;
}

int iso_dir_entry(const char *dir, int n, char *name, int cap, uint32_t *lba, uint32_t *size)
{
    uint32_t dlba, dsize;
    int is_dir = 0;
    if (iso_find(dir, &dlba, &dsize, &is_dir) <= 0 || !is_dir) return 0;
    struct list_ctx c = {n, 0, name, cap, 0, 0};
    if (dir_walk(dlba, dsize, list_fn, &c) <= 0) return 0;
    *lba = c.lba;
    *size = c.size;
    return 1;
}
