/* The kernel's file layer: sixteen file control blocks (0 and 1 are the
 * console's standard input and output), names "device:path" routed to the
 * console ("tty"), the CD-ROM ("cdrom", read only, ISO 9660) and the memory
 * cards ("bu00", "bu10"), the calls on handles (open, lseek, read, write,
 * close, ioctl, isatty, getc, putc) and on names (firstfile, nextfile,
 * rename, erase, undelete, format, cd, testdevice), the error numbers, and
 * the character calls over the console (getchar, gets). The console has no
 * input here: reading it answers at once with nothing. */
#include "bootrom.h"
#include "tw_guest.h"

/* Routes each file call to the console, the disc or a memory card. A name is split by parse_name
   into a device index, a port and a path; k_open stores what it learns in a free control block,
   and calls on handles find that block again through fcb_of and its device through dev_of.
   Failures pass through fail, which keeps the error number for the program to ask for later. One
   search record is shared by firstfile and nextfile, so a new firstfile ends the listing before
   it. files_init must run before the calls are used, and after the A0 and B0 tables are cleared,
   because it writes its functions into them. */
enum { DEV_TTY, DEV_CDROM, DEV_BU, DEV_COUNT };

/* Device control blocks (50h bytes, the table at 0x150): names, flags and
 * sector sizes as the console's kernel lists them. */
#define DCB_WORDS (0x50 / 4)
/* More slots than devices: files_init fills the first DEV_COUNT and leaves the others zero, yet
   the size it publishes covers the whole table (10 * 50h = 320h bytes). */
#define DCB_COUNT 10
ROM_RAM static uint32_t kernel_dcbs[DCB_COUNT][DCB_WORDS];
/* A nonzero status is what marks a block as taken; a handle is simply the index into this array. */
ROM_RAM struct kernel_fcb kernel_fcbs[FCB_COUNT];
/* Holds the latest failure. A call that succeeds does not reset it, so it means something only
   after a call has reported failure. */
ROM_RAM static uint32_t kernel_errno;
/* Upper case path that cd_path puts before relative names; empty means the root directory. */
ROM_RAM static char cd_current_dir[64];

/* The current search of firstfile/nextfile. */
ROM_RAM static struct {
    int dev;
    uint32_t port;
    /* Number of the next directory entry on a CD; for a card, bu_find gets its address and keeps
       its own place in it. */
    int cursor;
    char dir[64];
    char pattern[24];
} search;

/* Indexed by the DEV_ values, so the rows must stay in the order of the enum. Names are in lower
   case because parse_name lowers only the caller's letters. */
static const struct {
    const char *name, *long_name;
    uint32_t flags, sector;
} devices[DEV_COUNT] = {
    {"tty", "CONSOLE", 3, 1},
    {"cdrom", "CD-ROM", 0x14, 0x800},
    {"bu", "MEMORY CARD", 0x14, 0x80},
};

static int lower(int c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
static int upper(int c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

/* Splits "device:rest": the device, the card port for "bu", and the rest
 * after the colon. 0, or the file error. */
static int parse_name(const char *name, int *dev, uint32_t *port, const char **rest)
{
    if (!name) return KERR_NODEV;
    const char *colon = name;
    while (*colon && *colon != ':') colon++;
    /* The colon must come within the first nine characters, so at most eight stand before it. */
    if (*colon != ':' || colon - name > 8) return KERR_NODEV;
    for (int d = 0; d < DEV_COUNT; d++) {
        const char *dn = devices[d].name;
        int n = 0;
        while (dn[n] && lower(name[n]) == dn[n]) n++;
        /* The device name did not match to its end, so try the next one. For "bu10:SAVE" the third
           row matches with n = 2 and digits points at "10". */
        if (dn[n]) continue;
        const char *digits = name + n;
        for (const char *q = digits; q < colon; q++)
            if (*q < '0' || *q > '9') return KERR_NODEV;
        *port = 0;
        /* A card needs exactly two digits, which bu_port turns into the port. The other devices
           take no digits or a number starting with 0, and their port stays 0. */
        if (d == DEV_BU) {
            if (colon - digits != 2) return KERR_BADPORT;
            int err = bu_port(digits, port);
            if (err) return err;
        } else if (colon != digits && digits[0] != '0') {
            return KERR_BADPORT; /* "tty1:", "cdrom1:" */
        }
        *dev = d;
        *rest = colon + 1;
        return 0;
    }
    return KERR_NODEV;
}

/* A CD path made whole: the current directory (cd) unless it starts at
 * the root, letters in upper case. */
static void cd_path(const char *rest, char *out, int cap)
{
    int n = 0;
    /* The limit of cap - 2 keeps room for the separator and the final zero. With "DATA" as current
       directory, "a.bin" becomes "DATA\A.BIN", while "\a.bin" becomes "\A.BIN". */
    if (rest[0] != '\\' && rest[0] != '/')
        for (const char *p = cd_current_dir; *p && n < cap - 2; p++) out[n++] = *p;
    if (n && out[n - 1] != '\\' && rest[0]) out[n++] = '\\';
    for (; *rest && n < cap - 1; rest++) out[n++] = (char)upper((unsigned char)*rest);
    out[n] = 0;
}

/* Card names: no leading backslash. */
static const char *card_name(const char *rest)
{
    while (*rest == '\\' || *rest == '/') rest++;
    return rest;
}

static struct kernel_fcb *fcb_of(int fd)
{
    /* Bad numbers and closed handles both give 0, so callers need a single test before they touch
       the block. */
    if (fd < 0 || fd >= FCB_COUNT || !kernel_fcbs[fd].status) return 0;
    return &kernel_fcbs[fd];
}

/* Recovers the DEV_ value from the address k_open stored: a block 50h bytes into the table is
   index 1, DEV_CDROM. This holds only while dcb points at the start of an entry of kernel_dcbs. */
static int dev_of(const struct kernel_fcb *f) { return (int)((f->dcb - (uint32_t)kernel_dcbs) / 0x50); }

/* Records the error for the whole kernel and, when a block is given, for that handle too. The -1
   lets handle calls return it directly; calls on names drop it and answer 0. */
static int fail(struct kernel_fcb *f, uint32_t err)
{
    kernel_errno = err;
    if (f) f->error = err;
    return -1;
}

/* ---- calls on handles (A0h 00h..09h, B0h 32h..3Bh) ------------------------------- */

static int k_open(const char *name, uint32_t mode)
{
    int dev;
    uint32_t port;
    const char *rest;
    int err = parse_name(name, &dev, &port, &rest);
    if (err) return fail(0, err);
    /* Handles 0 and 1 belong to the console, so the search for a free block starts at 2. */
    int fd = 2;
    while (fd < FCB_COUNT && kernel_fcbs[fd].status) fd++;
    if (fd == FCB_COUNT) return fail(0, KERR_MFILE);
    struct kernel_fcb *f = &kernel_fcbs[fd];
    memset(f, 0, sizeof *f);
    f->number = (uint32_t)fd;
    f->port = port;
    f->dcb = (uint32_t)kernel_dcbs[dev];
    f->devflags = devices[dev].flags;
    /* Mode becomes the status, and a zero status means a free block, so an open with mode 0 would
       give a handle that fcb_of refuses. */
    if (!mode) return fail(0, KERR_INVAL);
    if (dev == DEV_CDROM) {
        char path[96];
        uint32_t lba, size;
        int is_dir = 0;
        cd_path(rest, path, sizeof path);
        /* iso_find separates a read error (negative) from a missing file (0), and the two get
           different error numbers. Directories cannot be opened. */
        int r = iso_find(path, &lba, &size, &is_dir);
        if (r < 0) return fail(0, KERR_IO);
        if (r == 0 || is_dir) return fail(0, KERR_NOENT);
        f->lbn = lba;
        f->size = size;
    } else if (dev == DEV_BU) {
        err = bu_open(f, card_name(rest), mode);
        if (err) return fail(0, err);
    }
    /* Written last: when an earlier step fails, the status is still 0 from the memset and the
       block stays free without any cleanup. */
    f->status = mode;
    return fd;
}

static int k_lseek(int fd, int32_t offset, int whence)
{
    struct kernel_fcb *f = fcb_of(fd);
    if (!f) return fail(0, KERR_BADF);
    /* The sum is made in 64 bits so that a negative offset shows up as a negative result instead
       of wrapping. Whence 2 with offset -100 in a 5000-byte file gives 4900; an unknown whence
       gives -1 and is refused. */
    int64_t base = whence == 0 ? 0 : whence == 1 ? (int64_t)f->pos : whence == 2 ? (int64_t)f->size : -1;
    if (base < 0 || base + offset < 0) return fail(f, KERR_INVAL);
    /* A position past the end is accepted; a later CD read there returns 0. */
    f->pos = (uint32_t)(base + offset);
    return (int)f->pos;
}

static int tty_getc(void)
{
    /* DUART channel B: a received character when its status says so. */
    if (*(volatile uint8_t *)0xBF802021u & 1) return *(volatile uint8_t *)0xBF802023u;
    return -1;
}

static int k_read(int fd, uint8_t *dst, int len)
{
    struct kernel_fcb *f = fcb_of(fd);
    if (!f) return fail(0, KERR_BADF);
    if (!dst || len < 0) return fail(f, KERR_INVAL);
    int dev = dev_of(f);
    if (dev == DEV_TTY) {
        int n = 0;
        /* Does not wait: it stops at the first moment without a character, so the count may be
           short or 0. */
        for (int c; n < len && (c = tty_getc()) >= 0; n++) dst[n] = (uint8_t)c;
        return n;
    }
    if (dev == DEV_BU) {
        int r = bu_transfer(f, dst, (uint32_t)len, 0);
        /* bu_transfer gives failures as negated error numbers, so the sign is turned back before
           recording. */
        return r < 0 ? fail(f, (uint32_t)-r) : r;
    }
    /* CD: any length from any position; whole sectors go straight to the
     * destination, partial ones through a sector buffer. */
    uint8_t *sector = kernel_sector;
    /* Also keeps the unsigned size - pos on the next line from wrapping. */
    if (f->pos >= f->size) return 0;
    uint32_t want = (uint32_t)len < f->size - f->pos ? (uint32_t)len : f->size - f->pos, done = 0;
    /* Reading 5000 bytes from position 2000 takes three rounds: 48 bytes through the buffer to
       reach a sector boundary, 4096 bytes (two sectors) straight to dst, then 856 through the
       buffer. If a round fails the call returns -1, and pos stays after the rounds already done. */
    while (done < want) {
        uint32_t lba = f->lbn + f->pos / 2048, off = f->pos % 2048, n = want - done;
        if (off == 0 && n >= 2048) {
            n &= ~2047u;
            if (kernel_cd_read(lba, n / 2048, dst + done)) return fail(f, KERR_IO);
        } else {
            /* Stops at the end of the sector; a tail shorter than a sector also comes this way,
               since a direct read would write past the end of dst. */
            if (n > 2048 - off) n = 2048 - off;
            if (kernel_cd_read(lba, 1, sector)) return fail(f, KERR_IO);
            memcpy(dst + done, sector + off, n);
        }
        done += n;
        f->pos += n;
    }
    return (int)done;
}

static int k_write(int fd, uint8_t *src, int len)
{
    struct kernel_fcb *f = fcb_of(fd);
    if (!f) return fail(0, KERR_BADF);
    if (!src || len < 0) return fail(f, KERR_INVAL);
    int dev = dev_of(f);
    if (dev == DEV_TTY) {
        for (int i = 0; i < len; i++) kernel_putchar(src[i]);
        return len;
    }
    /* Writing to the disc reports 0 bytes written and records no error. */
    if (dev == DEV_CDROM) return 0;
    int r = bu_transfer(f, src, (uint32_t)len, 1);
    return r < 0 ? fail(f, (uint32_t)-r) : r;
}

static int k_close(int fd)
{
    struct kernel_fcb *f = fcb_of(fd);
    /* Closing the console handles reports success but leaves them open. */
    if (!f || fd < 2) return f ? fd : fail(0, KERR_BADF);
    f->status = 0;
    return fd;
}

static int k_ioctl(int fd, uint32_t cmd, uint32_t arg)
{
    struct kernel_fcb *f = fcb_of(fd);
    if (!f) return fail(0, KERR_BADF);
    /* Only the console takes ioctl; cmd and arg are ignored and the answer is 1. */
    if (dev_of(f) != DEV_TTY) return fail(f, KERR_INVAL);
    return 1;
}

static int k_isatty(int fd)
{
    struct kernel_fcb *f = fcb_of(fd);
    if (!f) return fail(0, KERR_BADF);
    /* Bit 1 of the device flags marks a terminal: 3 for the tty gives 1, 14h for the disc and the
       cards gives 0. */
    return (int)((f->devflags >> 1) & 1);
}

static int k_getc(int fd)
{
    uint8_t c;
    if (k_read(fd, &c, 1) != 1) return -1;
    /* The byte is sign-extended, so E9h comes back as -23. */
    return (int)(int8_t)c;
}

/* Returns what k_write returns, the count of bytes written or -1, not the character. */
static int k_putc(int c, int fd)
{
    uint8_t b = (uint8_t)c;
    return k_write(fd, &b, 1);
}

static int k_getchar(void) { return k_getc(0); }

/* gets: a line from the console, echoed, ending at CR or LF; with no input
 * the line is empty. */
static char *k_gets(char *dst)
{
    if (!dst) return 0;
    int n = 0;
    for (;;) {
        int c = k_getchar();
        if (c < 0 || c == '\r' || c == '\n') break;
        c &= 0x7F;
        if (c == 8 || c == 0x7F) {
            /* Backspace and DEL drop the last stored character and are not echoed; on an empty
               line they do nothing. */
            if (n) n--;
            continue;
        }
        if (c == '\t') c = ' ';
        /* At most 125 characters are stored, so dst needs 126 bytes with the final zero. Further
           characters are still read and echoed until the line ends. */
        if (n < 125) dst[n++] = (char)c;
        kernel_putchar(c);
    }
    dst[n] = 0;
    kernel_putchar('\n');
    return dst;
}

/* ---- calls on names (B0h 40h..46h, 54h, 55h, 59h) -------------------------------- */

static int name_call(const char *name, int *dev, uint32_t *port, const char **rest)
{
    int err = parse_name(name, dev, port, rest);
    if (err) fail(0, err);
    return err;
}

static int wild_match(const char *p, const char *n)
{
    for (;; p++, n++) {
        /* A star accepts whatever is left, even nothing, and pattern text after it is not looked
           at. A question mark needs one character to be present. */
        if (*p == '*') return 1;
        if (!*p) return !*n;
        if (*p != '?' && upper((unsigned char)*p) != upper((unsigned char)*n)) return 0;
        if (!*n) return 0;
    }
}

static struct kernel_direntry *search_next(struct kernel_direntry *d)
{
    if (!d) return 0;
    if (search.dev == DEV_BU) return bu_find(search.port, search.pattern, &search.cursor, d) ? d : 0;
    if (search.dev != DEV_CDROM) return 0;
    char name[40];
    uint32_t lba, size;
    /* The cursor moves on for names that do not match as well, so the next call resumes behind the
       last entry seen. Each step looks the directory up again by its path, and a read error ends
       the listing just as the last entry does. */
    while (iso_dir_entry(search.dir, search.cursor++, name, sizeof name, &lba, &size)) {
        if (!wild_match(search.pattern, name)) continue;
        memset(d, 0, sizeof *d);
        /* At most 19 characters are copied; the memset above leaves the rest of the name zero. */
        for (int i = 0; i < 19 && name[i]; i++) d->name[i] = name[i];
        d->size = size;
        d->sector = lba;
        return d;
    }
    return 0;
}

static struct kernel_direntry *k_firstfile(const char *name, struct kernel_direntry *d)
{
    int dev;
    uint32_t port;
    const char *rest;
    if (name_call(name, &dev, &port, &rest) || !d) return 0;
    memset(&search, 0, sizeof search);
    search.dev = dev;
    search.port = port;
    if (dev == DEV_CDROM) {
        char path[96];
        cd_path(rest, path, sizeof path);
        /* Cuts the path behind its last separator: "\DATA\S?.BIN" gives the directory "\DATA\" and
           the pattern "S?.BIN". Without a separator the directory is empty, which iso_find takes
           as the root. */
        char *slash = path;
        for (char *p = path; *p; p++)
            if (*p == '\\' || *p == '/') slash = p + 1;
        int dn = (int)(slash - path);
        if (dn > (int)sizeof search.dir - 1) dn = (int)sizeof search.dir - 1;
        memcpy(search.dir, path, (size_t)dn);
        search.dir[dn] = 0;
        rest = slash;
    } else {
        rest = card_name(rest);
    }
    int n = 0;
    for (; rest[n] && n < (int)sizeof search.pattern - 1; n++) search.pattern[n] = rest[n];
    search.pattern[n] = 0;
    /* An empty pattern lists everything. The zero after the star comes from the memset of search. */
    if (!n) search.pattern[0] = '*';
    return search_next(d);
}

static struct kernel_direntry *k_nextfile(struct kernel_direntry *d) { return search_next(d); }

/* The answer is inverted to suit the callers' conditions: 0 lets a card through, 1 means another
   device was named and KERR_INVAL has been recorded. */
static int card_only(int dev) { return dev == DEV_BU ? 0 : (fail(0, KERR_INVAL), 1); }

static int k_erase(const char *name)
{
    int dev;
    uint32_t port;
    const char *rest;
    if (name_call(name, &dev, &port, &rest) || card_only(dev)) return 0;
    int err = bu_erase(port, card_name(rest));
    return err ? (fail(0, (uint32_t)err), 0) : 1;
}

static int k_undelete(const char *name)
{
    int dev;
    uint32_t port;
    const char *rest;
    if (name_call(name, &dev, &port, &rest) || card_only(dev)) return 0;
    int err = bu_undelete(port, card_name(rest));
    return err ? (fail(0, (uint32_t)err), 0) : 1;
}

static int k_rename(const char *from, const char *to)
{
    int dev, dev2;
    uint32_t port, port2;
    const char *rest, *rest2;
    if (name_call(from, &dev, &port, &rest) || name_call(to, &dev2, &port2, &rest2)) return 0;
    /* Checked before card_only, so a rename from disc to card reports KERR_XDEV and one within the
       disc KERR_INVAL. */
    if (dev != dev2 || port != port2) return (fail(0, KERR_XDEV), 0);
    if (card_only(dev)) return 0;
    int err = bu_rename(port, card_name(rest), card_name(rest2));
    return err ? (fail(0, (uint32_t)err), 0) : 1;
}

static int k_format(const char *name)
{
    int dev;
    uint32_t port;
    const char *rest;
    if (name_call(name, &dev, &port, &rest) || card_only(dev)) return 0;
    /* Only the port counts; text after the colon is ignored. */
    int err = bu_format(port);
    return err ? (fail(0, (uint32_t)err), 0) : 1;
}

/* cd: the CD's current directory (not checked, as on the console). */
static int k_cd(const char *name)
{
    int dev;
    uint32_t port;
    const char *rest;
    if (name_call(name, &dev, &port, &rest)) return 0;
    if (dev != DEV_CDROM) return (fail(0, KERR_INVAL), 0);
    char path[96];
    /* Emptied first so that cd_path does not put the old directory in front: a new name replaces
       the current directory and is always taken from the root. */
    cd_current_dir[0] = 0;
    cd_path(rest, path, sizeof path);
    int n = 0;
    for (; path[n] && n < (int)sizeof cd_current_dir - 1; n++) cd_current_dir[n] = path[n];
    cd_current_dir[n] = 0;
    return 1;
}

static int k_testdevice(const char *name)
{
    int dev;
    uint32_t port;
    const char *rest;
    /* Checks only that the name resolves to a device and port; "cdrom:" answers 1 without the
       drive being asked. */
    return name_call(name, &dev, &port, &rest) ? 0 : 1;
}

static uint32_t k_get_errno(void) { return kernel_errno; }

static uint32_t k_get_error(int fd)
{
    struct kernel_fcb *f = fcb_of(fd);
    return f ? f->error : 0xFFFFFFFFu;
}

/* ---- CD sectors (A0h A4h..A6h) -------------------------------------------------- */

/* CdGetLbn: the first sector of a disc file ("cdrom:" optional), or -1. */
static int k_cd_get_lbn(const char *name)
{
    if (!name) return -1;
    const char *rest = name;
    int dev;
    uint32_t port;
    /* Without a colon the whole name is the path; with one, the part before it must name the
       CD-ROM. Failures here return -1 without touching kernel_errno. */
    for (const char *p = name; *p; p++)
        if (*p == ':') {
            if (parse_name(name, &dev, &port, &rest) || dev != DEV_CDROM) return -1;
            break;
        }
    char path[96];
    uint32_t lba, size;
    int is_dir = 0;
    cd_path(rest, path, sizeof path);
    return iso_find(path, &lba, &size, &is_dir) > 0 ? (int)lba : -1;
}

/* CdReadSector: count 2048-byte sectors from sector into dst; count, or -1. */
static int k_cd_read_sector(int count, int sector, uint8_t *dst)
{
    /* dst must have room for count * 2048 bytes. */
    if (count <= 0 || sector < 0 || !dst) return -1;
    return kernel_cd_read((uint32_t)sector, (uint32_t)count, dst) ? -1 : count;
}

/* CdGetStatus: the drive's status byte, or -1. */
static int k_cd_get_status(void)
{
    uint8_t stat = 0;
    uint32_t sr = TW_MFC0(12);
    /* Interrupts stay off until the CD interrupt raised by the command has been cleared; otherwise
       a program's own handler would take it. Restoring the saved register keeps them off for a
       caller that already had them off. */
    TW_MTC0(12, sr & ~1u);
    int err = cd_get_stat(&stat);
    *(volatile uint32_t *)0x1F801070u = ~0x04u;
    TW_MTC0(12, sr);
    return err ? -1 : stat;
}

/* ---- tables --------------------------------------------------------------------- */

#define FN(f) ((uint32_t)(f))

void files_init(void)
{
    memset(kernel_dcbs, 0, sizeof kernel_dcbs);
    for (int d = 0; d < DEV_COUNT; d++) {
        kernel_dcbs[d][0] = FN(devices[d].name);
        kernel_dcbs[d][1] = devices[d].flags;
        kernel_dcbs[d][2] = devices[d].sector;
        kernel_dcbs[d][3] = FN(devices[d].long_name);
    }
    memset(kernel_fcbs, 0, sizeof kernel_fcbs);
    for (int fd = 0; fd < 2; fd++) {
        /* The console handles are built by hand, since k_open never hands out 0 or 1; the status
           only has to be nonzero for fcb_of to accept them. */
        kernel_fcbs[fd].status = fd ? 2 : 1;
        kernel_fcbs[fd].number = (uint32_t)fd;
        kernel_fcbs[fd].dcb = FN(kernel_dcbs[DEV_TTY]);
        kernel_fcbs[fd].devflags = devices[DEV_TTY].flags;
    }
    kernel_errno = 0;
    cd_current_dir[0] = 0;
    /* Leaves the search device at 0, DEV_TTY, so a nextfile before the first firstfile finds
       nothing. */
    memset(&search, 0, sizeof search);
    *(volatile uint32_t *)0x80000140u = FN(kernel_fcbs);
    *(volatile uint32_t *)0x80000144u = sizeof kernel_fcbs;
    *(volatile uint32_t *)0x80000150u = FN(kernel_dcbs);
    *(volatile uint32_t *)0x80000154u = sizeof kernel_dcbs;

    /* These calls are reachable through both tables, so each row gives its A0 and B0 numbers for
       the one function. */
    static const struct {
        uint8_t a0, b0;
        uint32_t fn;
    } calls[] = {
        {0x00, 0x32, FN(k_open)},    {0x01, 0x33, FN(k_lseek)},  {0x02, 0x34, FN(k_read)},
        {0x03, 0x35, FN(k_write)},   {0x04, 0x36, FN(k_close)},  {0x05, 0x37, FN(k_ioctl)},
        {0x07, 0x39, FN(k_isatty)},  {0x08, 0x3A, FN(k_getc)},   {0x09, 0x3B, FN(k_putc)},
        {0x3B, 0x3C, FN(k_getchar)}, {0x3D, 0x3E, FN(k_gets)},
    };
    /* The A0 table lies at a fixed address with one word per function, so entry A4h is at
       80000490h. */
    uint32_t *a0 = (uint32_t *)0x80000200u;
    for (unsigned i = 0; i < sizeof calls / sizeof calls[0]; i++) {
        a0[calls[i].a0] = calls[i].fn;
        kernel_b0_table[calls[i].b0] = calls[i].fn;
    }
    a0[0xA4] = FN(k_cd_get_lbn);
    a0[0xA5] = FN(k_cd_read_sector);
    a0[0xA6] = FN(k_cd_get_status);
    kernel_b0_table[0x40] = FN(k_cd);
    kernel_b0_table[0x41] = FN(k_format);
    kernel_b0_table[0x42] = FN(k_firstfile);
    kernel_b0_table[0x43] = FN(k_nextfile);
    kernel_b0_table[0x44] = FN(k_rename);
    kernel_b0_table[0x45] = FN(k_erase);
    kernel_b0_table[0x46] = FN(k_undelete);
    kernel_b0_table[0x54] = FN(k_get_errno);
    kernel_b0_table[0x55] = FN(k_get_error);
    kernel_b0_table[0x59] = FN(k_testdevice);
}
