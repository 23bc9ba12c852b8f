/* Memory cards: sector reads and writes over the controller serial port
 * (the card's 'R' and 'W' commands), the card driver calls games use
 * (InitCARD, StartCARD, StopCARD, _bu_init, the low-level _card_read,
 * _card_write, _card_info and their status and events), and the "bu" file
 * device: the directory in frames 1..15 of block 0, files as chains of
 * 8 KiB blocks, read and written in whole 128-byte frames.
 *
 * Every transfer runs to its end inside the call, with interrupts off so
 * the VBlank pad poll cannot cut into it. The low-level calls leave their
 * completion event to the kernel's interrupt handler while the card driver
 * is started and VBlank interrupts come (games test for it after the call
 * returns, as on the console), and deliver it at once otherwise. */
#include "bootrom.h"
#include "tw_guest.h"

#define FRAME 128
#define BLOCK_FRAMES 64
#define BLOCK_SIZE (FRAME * BLOCK_FRAMES)
#define CARD_BLOCKS 16 /* block 0 holds the directory */
#define CARD_SECTORS 1024

/* Low-level results, also what _card_status answers. */
#define CARD_READY 0x01
#define CARD_NO_CARD 0x11
#define CARD_FAILED 0x21

/* Event classes and specs of the card. */
#define HW_CARD 0xF0000011u
#define SW_CARD 0xF4000001u
#define SPEC_DONE 0x0004u
#define SPEC_TIMEOUT 0x0100u
#define SPEC_NEW 0x2000u
#define SPEC_ERROR 0x8000u

/* Directory entry states (the first word of frames 1..15). */
#define DIR_FIRST 0x51
#define DIR_MIDDLE 0x52
#define DIR_LAST 0x53
#define DIR_FREE 0xA0
#define DIR_DELETED_FIRST 0xA1

/* card_dir_load's answer for a card without its "MC" header; the file
 * calls report it as the general error. */
#define KERR_UNFORMATTED 0x100

struct card_dir {
    uint32_t loaded;
    uint8_t frames[CARD_BLOCKS][FRAME]; /* frame 0 (header) and the 15 entries */
};

ROM_RAM static struct card_dir card_dirs[2];
ROM_RAM static uint8_t card_status_of[2];
ROM_RAM static uint32_t card_started;
ROM_RAM static uint32_t card_pad_enable;
ROM_RAM static uint32_t card_auto_format;
ROM_RAM static uint32_t card_find_mode;
ROM_RAM static uint32_t card_last_port; /* 00h or 10h */
ROM_RAM static uint32_t card_ignore_new;
/* One completion event waiting for the next VBlank per class (0 = none). */
ROM_RAM static uint32_t card_pending_hw, card_pending_sw;
ROM_RAM static uint8_t card_frame_buf[FRAME];

static uint32_t irq_off(void)
{
    uint32_t sr = TW_MFC0(12);
    TW_MTC0(12, sr & ~1u);
    return sr;
}

static void irq_restore(uint32_t sr) { TW_MTC0(12, sr); }

static uint8_t frame_sum(const uint8_t *f, int n)
{
    uint8_t x = 0;
    for (int i = 0; i < n; i++) x ^= f[i];
    return x;
}

static uint32_t rd_le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

static void wr_le32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

/* ---- sector transfers ------------------------------------------------------ */

/* One exchange with the card in slot (0 or 1): 'R' reads sector into buf,
 * 'W' writes buf there. Answers CARD_READY, CARD_NO_CARD or CARD_FAILED;
 * *flag gets the card's FLAG byte (bit 3: not written since inserted). */
static int card_io(int slot, uint8_t cmd, uint32_t sector, uint8_t *buf, uint8_t *flag)
{
    uint8_t in = 0, msb = (uint8_t)(sector >> 8), lsb = (uint8_t)sector;
    int result = CARD_FAILED;
    uint32_t sr = irq_off();
    joy_select(slot);
    *flag = 0;
    if (joy_xfer(0x81, &in) <= 0) {
        result = CARD_NO_CARD;
        goto done;
    }
    if (joy_xfer(cmd, flag) <= 0 || joy_xfer(0, &in) <= 0 || in != 0x5A || joy_xfer(0, &in) <= 0 || in != 0x5D)
        goto done;
    if (joy_xfer(msb, &in) <= 0 || joy_xfer(lsb, &in) <= 0) goto done;
    if (cmd == 'R') {
        uint8_t hi = 0, lo = 0, sum = 0, end = 0;
        if (joy_xfer(0, &in) <= 0 || in != 0x5C || joy_xfer(0, &in) <= 0 || in != 0x5D) goto done;
        if (joy_xfer(0, &hi) <= 0 || joy_xfer(0, &lo) <= 0 || hi != msb || lo != lsb) goto done;
        for (int i = 0; i < FRAME; i++)
            if (joy_xfer(0, &buf[i]) <= 0) goto done;
        if (joy_xfer(0, &sum) <= 0 || joy_xfer(0, &end) < 0) goto done;
        if (sum != (uint8_t)(msb ^ lsb ^ frame_sum(buf, FRAME)) || end != 0x47) goto done;
    } else {
        uint8_t end = 0;
        for (int i = 0; i < FRAME; i++)
            if (joy_xfer(buf[i], &in) <= 0) goto done;
        if (joy_xfer((uint8_t)(msb ^ lsb ^ frame_sum(buf, FRAME)), &in) <= 0) goto done;
        if (joy_xfer(0, &in) <= 0 || in != 0x5C || joy_xfer(0, &in) <= 0 || in != 0x5D) goto done;
        if (joy_xfer(0, &end) < 0 || end != 0x47) goto done;
    }
    result = CARD_READY;
done:
    joy_deselect();
    irq_restore(sr);
    return result;
}

/* The start of a read, ended after the card's identification: whether a
 * card answers, and its FLAG byte. */
static int card_probe(int slot, uint8_t *flag)
{
    uint8_t in = 0;
    int result = CARD_NO_CARD;
    uint32_t sr = irq_off();
    joy_select(slot);
    *flag = 0;
    if (joy_xfer(0x81, &in) > 0) {
        result = CARD_FAILED;
        if (joy_xfer('R', flag) > 0 && joy_xfer(0, &in) > 0 && in == 0x5A && joy_xfer(0, &in) > 0 && in == 0x5D)
            result = CARD_READY;
    }
    joy_deselect();
    irq_restore(sr);
    return result;
}

/* ---- events ----------------------------------------------------------------- */

static void card_deliver_now(uint32_t cls, uint32_t spec)
{
    kernel_undeliver_event(cls, SPEC_DONE);
    kernel_undeliver_event(cls, SPEC_TIMEOUT);
    kernel_undeliver_event(cls, SPEC_NEW);
    kernel_undeliver_event(cls, SPEC_ERROR);
    kernel_deliver_event(cls, spec);
}

/* Whether an interrupt will come to deliver a pending event: the driver is
 * started and the VBlank interrupt can be taken. */
static int card_vblank_ahead(void)
{
    return card_started && (*(volatile uint32_t *)0x1F801074u & 1) && (TW_MFC0(12) & 0x401) == 0x401;
}

static void card_post(uint32_t cls, uint32_t spec)
{
    uint32_t *pending = cls == HW_CARD ? &card_pending_hw : &card_pending_sw;
    uint32_t earlier = *pending;
    *pending = 0;
    if (earlier) card_deliver_now(cls, earlier); /* an earlier one first */
    if (card_vblank_ahead()) {
        *pending = spec; /* the next interrupt delivers it */
        return;
    }
    card_deliver_now(cls, spec);
}

void card_deliver_pending(void)
{
    if (card_pending_hw) {
        uint32_t s = card_pending_hw;
        card_pending_hw = 0;
        card_deliver_now(HW_CARD, s);
    }
    if (card_pending_sw) {
        uint32_t s = card_pending_sw;
        card_pending_sw = 0;
        card_deliver_now(SW_CARD, s);
    }
}

static uint32_t spec_of(int result, uint8_t flag, int check_new)
{
    if (result == CARD_NO_CARD) return SPEC_TIMEOUT;
    if (result != CARD_READY) return SPEC_ERROR;
    if (check_new && (flag & 0x08)) return SPEC_NEW;
    return SPEC_DONE;
}

/* ---- card driver calls --------------------------------------------------------- */

static void k_init_card(uint32_t pad_enable)
{
    card_pad_enable = pad_enable;
    card_started = 0;
    card_pending_hw = card_pending_sw = 0;
    card_status_of[0] = card_status_of[1] = CARD_READY;
}

static int k_start_card(void)
{
    card_started = 1;
    *(volatile uint32_t *)0x1F801074u |= 1; /* VBlank */
    return 1;
}

static int k_stop_card(void)
{
    card_started = 0;
    card_deliver_pending(); /* nothing stays pending without a driver */
    return 1;
}

static int k_bu_init(void)
{
    card_dirs[0].loaded = card_dirs[1].loaded = 0;
    card_auto_format = 0;
    return 1;
}

static int slot_of(uint32_t port) { return (port >> 4) & 1; }

/* Low-level read and write of one sector (0..3FFh): 1, with the outcome in
 * _card_status and as an event of class F0000011h; 0 for a bad sector. A
 * card not written since it was inserted fails with "new card" unless
 * _new_card came first. */
static int card_rw(uint32_t port, uint32_t sector, uint8_t *buf, uint8_t cmd)
{
    if (sector > 0x3FF || !buf) return 0;
    int slot = slot_of(port);
    card_last_port = port & 0x10;
    uint8_t flag = 0;
    int r = card_io(slot, cmd, sector, buf, &flag);
    uint32_t spec = spec_of(r, flag, !card_ignore_new && cmd == 'R');
    if (r == CARD_READY && cmd == 'W') card_dirs[slot].loaded = 0; /* whatever it wrote */
    card_ignore_new = 0;
    card_status_of[slot] = spec == SPEC_DONE ? CARD_READY : r == CARD_NO_CARD ? CARD_NO_CARD : CARD_FAILED;
    card_post(HW_CARD, spec);
    return 1;
}

static int k_card_read(uint32_t port, uint32_t sector, uint8_t *dst) { return card_rw(port, sector, dst, 'R'); }
static int k_card_write(uint32_t port, uint32_t sector, uint8_t *src) { return card_rw(port, sector, src, 'W'); }

/* _card_info: whether a card answers and whether it is new (event class
 * F4000001h: done, new card, timeout or error). */
static int k_card_info(uint32_t port)
{
    int slot = slot_of(port);
    card_last_port = port & 0x10;
    uint8_t flag = 0;
    int r = card_probe(slot, &flag);
    uint32_t spec = spec_of(r, flag, 1);
    if (spec == SPEC_NEW) card_dirs[slot].loaded = 0;
    card_status_of[slot] = r;
    card_post(SW_CARD, spec);
    return 1;
}

/* card_write_test: a write to sector 3Fh clears the card's "new" flag. */
static int k_card_write_test(uint32_t port)
{
    int slot = slot_of(port);
    uint8_t flag = 0;
    card_last_port = port & 0x10;
    int r = card_io(slot, 'R', 0x3F, card_frame_buf, &flag);
    if (r == CARD_READY) r = card_io(slot, 'W', 0x3F, card_frame_buf, &flag);
    card_status_of[slot] = r;
    card_post(HW_CARD, spec_of(r, flag, 0));
    return 1;
}

static uint32_t k_card_status(uint32_t slot) { return card_status_of[slot & 1]; }
static uint32_t k_card_chan(void) { return card_last_port; }
static int k_new_card(void)
{
    card_ignore_new = 1;
    return 1;
}
static int k_card_auto(uint32_t flag)
{
    card_auto_format = flag;
    return 1;
}
static uint32_t k_set_card_find_mode(uint32_t mode)
{
    uint32_t old = card_find_mode;
    card_find_mode = mode;
    return old;
}
static uint32_t k_get_card_find_mode(void) { return card_find_mode; }

/* ---- directory -------------------------------------------------------------------- */

static uint8_t *dir_entry(int slot, int block) { return card_dirs[slot].frames[block]; }
static uint32_t entry_state(const uint8_t *e) { return rd_le32(e); }
static int entry_next(const uint8_t *e) { return e[8] | e[9] << 8; }

static int write_dir_frame(int slot, int block)
{
    uint8_t *e = dir_entry(slot, block);
    uint8_t flag;
    e[FRAME - 1] = frame_sum(e, FRAME - 1);
    return card_io(slot, 'W', (uint32_t)block, e, &flag) == CARD_READY ? 0 : KERR_IO;
}

/* Card header, directory frames, broken-sector list and the write-test
 * frame, as a freshly formatted card holds them. */
static int card_format(int slot)
{
    struct card_dir *d = &card_dirs[slot];
    d->loaded = 0;
    uint8_t flag;
    for (int fr = 0; fr < BLOCK_FRAMES; fr++) {
        uint8_t *f = card_frame_buf;
        memset(f, 0, FRAME);
        if (fr == 0 || fr == 63) {
            f[0] = 'M';
            f[1] = 'C';
        } else if (fr < CARD_BLOCKS) {
            f[0] = DIR_FREE;
            f[8] = f[9] = 0xFF;
        } else if (fr < 36) {
            memset(f, 0xFF, 4);
            f[8] = f[9] = 0xFF;
        }
        f[FRAME - 1] = frame_sum(f, FRAME - 1);
        if (card_io(slot, 'W', (uint32_t)fr, f, &flag) != CARD_READY) return KERR_IO;
        if (fr < CARD_BLOCKS) memcpy(d->frames[fr], f, FRAME);
    }
    d->loaded = 1;
    return 0;
}

/* Reads the directory when it is not at hand or the card was changed since;
 * 0, KERR_UNFORMATTED (no "MC" header), or the file error. A card not written since it was inserted gets its
 * flag cleared with the usual write to sector 3Fh. */
static int card_dir_load(int slot)
{
    struct card_dir *d = &card_dirs[slot];
    uint8_t flag = 0;
    int r = card_probe(slot, &flag);
    if (r == CARD_NO_CARD) {
        d->loaded = 0;
        return KERR_IO;
    }
    if (d->loaded && !(flag & 0x08)) return 0;
    d->loaded = 0;
    if (card_io(slot, 'R', 0, d->frames[0], &flag) != CARD_READY) return KERR_IO;
    if (d->frames[0][0] != 'M' || d->frames[0][1] != 'C') {
        if (!card_auto_format) return KERR_UNFORMATTED;
        return card_format(slot);
    }
    for (int b = 1; b < CARD_BLOCKS; b++)
        if (card_io(slot, 'R', (uint32_t)b, d->frames[b], &flag) != CARD_READY) return KERR_IO;
    if (flag & 0x08) {
        if (card_io(slot, 'W', 0x3F, d->frames[0], &flag) != CARD_READY) return KERR_IO;
    }
    d->loaded = 1;
    return 0;
}

static int k_card_load(uint32_t port)
{
    int slot = slot_of(port);
    card_last_port = port & 0x10;
    card_dirs[slot].loaded = 0;
    int err = card_dir_load(slot);
    uint8_t flag = 0;
    int r = card_probe(slot, &flag);
    uint32_t spec = SPEC_DONE;
    if (r == CARD_NO_CARD) spec = SPEC_TIMEOUT;
    else if (err == KERR_UNFORMATTED) spec = SPEC_NEW; /* the console's answer for a bad "MC" id */
    else if (err) spec = SPEC_ERROR;
    card_post(SW_CARD, spec);
    return 1;
}

/* Name match with the kernel's wildcards: '?' any one character, '*' all
 * that follow. */
static int name_match(const char *pattern, const char *name)
{
    for (int i = 0; i < 20; i++) {
        char p = pattern[i], n = name[i];
        if (p == '*') return 1;
        if (p == 0) return n == 0;
        if (p != '?' && p != n) return 0;
        if (n == 0) return 0;
    }
    return 1;
}

static const char *entry_name(int slot, int block) { return (const char *)&dir_entry(slot, block)[0x0A]; }

/* First block (1..15) of the file matching name in the given state, or 0. */
static int find_file(int slot, const char *name, uint32_t state, int from)
{
    for (int b = from; b < CARD_BLOCKS; b++)
        if (entry_state(dir_entry(slot, b)) == state && name_match(name, entry_name(slot, b))) return b;
    return 0;
}

static int valid_name(const char *name)
{
    int n = 0;
    while (name[n]) {
        if (name[n] == '?' || name[n] == '*' || (uint8_t)name[n] < 0x20) return 0;
        if (++n > 20) return 0;
    }
    return n > 0;
}

/* Creates name with count blocks: 0 or the file error. */
static int card_create(int slot, const char *name, uint32_t count)
{
    if (!valid_name(name)) return KERR_NOENT;
    if (find_file(slot, name, DIR_FIRST, 1)) return KERR_EXIST;
    if (count == 0) count = 1;
    int blocks[CARD_BLOCKS - 1], n = 0;
    for (int b = 1; b < CARD_BLOCKS && (uint32_t)n < count; b++)
        if ((entry_state(dir_entry(slot, b)) & 0xF0) == DIR_FREE) blocks[n++] = b;
    if ((uint32_t)n < count) return KERR_NOSPC;
    for (int i = 0; i < n; i++) {
        uint8_t *e = dir_entry(slot, blocks[i]);
        memset(e, 0, FRAME);
        wr_le32(e, i == 0 ? DIR_FIRST : i == n - 1 ? DIR_LAST : DIR_MIDDLE);
        int next = i + 1 < n ? blocks[i + 1] - 1 : 0xFFFF;
        e[8] = (uint8_t)next;
        e[9] = (uint8_t)(next >> 8);
        if (i == 0) {
            wr_le32(e + 4, count * BLOCK_SIZE);
            strcpy((char *)e + 0x0A, name);
        }
    }
    /* Middle and last blocks first: the file appears once it is whole. */
    for (int i = n - 1; i >= 0; i--) {
        int err = write_dir_frame(slot, blocks[i]);
        if (err) return err;
    }
    return 0;
}

/* The card sector holding byte pos of the file starting at block first, or
 * -1 past its chain. */
static int file_sector(int slot, int first, uint32_t pos)
{
    int b = first;
    for (uint32_t skip = pos / BLOCK_SIZE; skip > 0; skip--) {
        int next = entry_next(dir_entry(slot, b));
        if (next > 14) return -1;
        b = next + 1;
    }
    return b * BLOCK_FRAMES + (int)((pos % BLOCK_SIZE) / FRAME);
}

/* ---- the "bu" device ------------------------------------------------------------ */

/* "buXY:" port digits: X the slot, Y a multitap position (only 0 here). */
int bu_port(const char *dev, uint32_t *port)
{
    if (dev[0] < '0' || dev[0] > '1') return KERR_BADPORT;
    uint32_t tap = dev[1] >= '0' && dev[1] <= '9' ? (uint32_t)(dev[1] - '0') : 0;
    if (tap != 0) return KERR_BADPORT;
    *port = (uint32_t)(dev[0] - '0') << 4;
    return 0;
}

/* The directory for a file call: an unformatted card is the general error. */
static int card_dir_for_files(int slot)
{
    int err = card_dir_load(slot);
    return err == KERR_UNFORMATTED ? KERR_IO : err;
}

int bu_open(struct kernel_fcb *f, const char *name, uint32_t mode)
{
    int slot = slot_of(f->port);
    int err = card_dir_for_files(slot);
    if (err) return err;
    if (mode & 0x200) {
        err = card_create(slot, name, mode >> 16);
        if (err) return err;
    }
    int b = find_file(slot, name, DIR_FIRST, 1);
    if (!b) return KERR_NOENT;
    f->lbn = (uint32_t)b;
    f->size = rd_le32(dir_entry(slot, b) + 4);
    f->pos = 0;
    return 0;
}

/* Whole frames from an aligned position inside the file: the byte count
 * moved, or -(file error). */
int bu_transfer(struct kernel_fcb *f, uint8_t *buf, uint32_t len, int write)
{
    int slot = slot_of(f->port);
    if ((f->pos | len) & (FRAME - 1)) return -KERR_INVAL;
    if (f->pos >= f->size) return -KERR_INVAL;
    if (len > f->size - f->pos) len = f->size - f->pos;
    int err = card_dir_for_files(slot);
    if (err) return -err;
    uint32_t done = 0;
    for (; done < len; done += FRAME) {
        int sector = file_sector(slot, (int)f->lbn, f->pos);
        uint8_t flag;
        if (sector < 0 || card_io(slot, write ? 'W' : 'R', (uint32_t)sector, buf + done, &flag) != CARD_READY)
            break;
        f->pos += FRAME;
    }
    if (done < len && done == 0) return -KERR_IO;
    if (f->status & 0x8000) {
        /* Asynchronous mode: the game waits for the completion events. */
        card_post(SW_CARD, done == len ? SPEC_DONE : SPEC_ERROR);
        kernel_deliver_event(f->number, SPEC_DONE);
    }
    return (int)done;
}

static void fill_direntry(int slot, int b, struct kernel_direntry *d)
{
    const uint8_t *e = dir_entry(slot, b);
    memset(d, 0, sizeof *d);
    /* All 20 name bytes: a name of 20 characters fills the field with no
     * terminator, as the console's kernel leaves it. */
    memcpy(d->name, e + 0x0A, 20);
    d->attr = e[0] & 0xF0;
    d->size = rd_le32(e + 4);
    d->sector = (uint32_t)b * BLOCK_FRAMES;
}

/* Directory search: the next matching file after block *cursor. */
int bu_find(uint32_t port, const char *pattern, int *cursor, struct kernel_direntry *d)
{
    int slot = slot_of(port);
    if (*cursor == 0 && card_dir_load(slot)) return 0;
    if (!card_dirs[slot].loaded) return 0;
    uint32_t state = card_find_mode ? DIR_DELETED_FIRST : DIR_FIRST;
    int b = find_file(slot, pattern[0] ? pattern : "*", state, *cursor + 1);
    if (!b) {
        *cursor = CARD_BLOCKS;
        return 0;
    }
    *cursor = b;
    fill_direntry(slot, b, d);
    return 1;
}

/* Marks every block of the file (first block state `from`) with the state
 * of its place in the chain plus delta (0x50 frees, -0x50 restores). */
static int relabel_chain(int slot, int first, int delta)
{
    int b = first;
    for (int guard = 0; guard < CARD_BLOCKS - 1; guard++) {
        uint8_t *e = dir_entry(slot, b);
        wr_le32(e, (uint32_t)((int)entry_state(e) + delta));
        int err = write_dir_frame(slot, b);
        if (err) return err;
        int next = entry_next(e);
        if (next > 14) return 0;
        b = next + 1;
    }
    return 0;
}

int bu_erase(uint32_t port, const char *name)
{
    int slot = slot_of(port);
    int err = card_dir_for_files(slot);
    if (err) return err;
    int b = find_file(slot, name, DIR_FIRST, 1);
    if (!b) return KERR_NOENT;
    return relabel_chain(slot, b, DIR_FREE - 0x50);
}

int bu_undelete(uint32_t port, const char *name)
{
    int slot = slot_of(port);
    int err = card_dir_for_files(slot);
    if (err) return err;
    int b = find_file(slot, name, DIR_DELETED_FIRST, 1);
    if (!b) return KERR_NOENT;
    if (find_file(slot, entry_name(slot, b), DIR_FIRST, 1)) return KERR_EXIST;
    /* Every block of the chain must still be free (deleted, not reused). */
    int c = b;
    for (int guard = 0; guard < CARD_BLOCKS - 1; guard++) {
        uint32_t s = entry_state(dir_entry(slot, c));
        if (s < 0xA1 || s > 0xA3) return KERR_IO;
        int next = entry_next(dir_entry(slot, c));
        if (next > 14) break;
        c = next + 1;
    }
    return relabel_chain(slot, b, 0x50 - DIR_FREE);
}

int bu_rename(uint32_t port, const char *from, const char *to)
{
    int slot = slot_of(port);
    int err = card_dir_for_files(slot);
    if (err) return err;
    if (!valid_name(to)) return KERR_NOENT;
    int b = find_file(slot, from, DIR_FIRST, 1);
    if (!b) return KERR_NOENT;
    if (find_file(slot, to, DIR_FIRST, 1)) return KERR_EXIST;
    uint8_t *e = dir_entry(slot, b);
    memset(e + 0x0A, 0, 21);
    strcpy((char *)e + 0x0A, to);
    return write_dir_frame(slot, b);
}

int bu_format(uint32_t port) { return card_format(slot_of(port)); }

/* ---- tables -------------------------------------------------------------------------- */

#define FN(f) ((uint32_t)(f))

void card_init(void)
{
    k_init_card(1);
    k_bu_init();
    card_find_mode = 0;
    card_last_port = 0;
    card_ignore_new = 0;
    uint32_t *a0 = (uint32_t *)0x80000200u;
    a0[0x55] = a0[0x70] = FN(k_bu_init);
    a0[0xAB] = FN(k_card_info);
    a0[0xAC] = FN(k_card_load);
    a0[0xAD] = FN(k_card_auto);
    a0[0xAF] = FN(k_card_write_test);
    kernel_b0_table[0x4A] = FN(k_init_card);
    kernel_b0_table[0x4B] = FN(k_start_card);
    kernel_b0_table[0x4C] = FN(k_stop_card);
    kernel_b0_table[0x4D] = FN(k_card_info);
    kernel_b0_table[0x4E] = FN(k_card_write);
    kernel_b0_table[0x4F] = FN(k_card_read);
    kernel_b0_table[0x50] = FN(k_new_card);
    kernel_b0_table[0x58] = FN(k_card_chan);
    kernel_b0_table[0x5C] = FN(k_card_status);
    kernel_b0_table[0x5D] = FN(k_card_status); /* _card_wait: nothing stays busy */
    kernel_c0_table[0x1A] = FN(k_set_card_find_mode);
    kernel_c0_table[0x1D] = FN(k_get_card_find_mode);
}
