/* A game's save, through the kernel's memory-card calls on the card in
 * slot 1 (the host plugs in a freshly formatted one): the driver started,
 * the low-level calls and their events (a new card reported once, cleared
 * by a write to sector 3Fh), a card with its header wiped (unformatted)
 * and the empty slot 2 refused, then the "bu00:" device: format, create a
 * two-block save, write its title frame and a frame in each block, close,
 * list it, read it back, rename it, delete it, and a second one-block file
 * that stays on the card for the host to find. Reported through the TTY. */
#include "kfiles.h"
#include "tw_guest.h"

#define SW_CARD 0xF4000001u
#define HW_CARD 0xF0000011u
#define SPIN 20000000u

static const uint32_t event_codes[4] = {0x0004, 0x8000, 0x0100, 0x2000}; /* done, error, timeout, new */
static uint32_t sw_ev[4], hw_ev[4];

/* Waits for one of the four events of a class; answers the event code
 * that came, 0 when none did. */
static uint32_t wait_card_event(const uint32_t *ev)
{
    for (uint32_t spin = 0; spin < SPIN; spin++)
        for (int i = 0; i < 4; i++)
            if (TestEvent(ev[i])) return event_codes[i];
    return 0;
}

static uint8_t frame[128], back[128];

static void fill(uint8_t *f, uint32_t seed)
{
    for (int i = 0; i < 128; i++) f[i] = (uint8_t)(seed * 31 + i * 7);
}

static void low_level(void)
{
    sys_call(1);
    for (int i = 0; i < 4; i++) {
        sw_ev[i] = OpenEvent(SW_CARD, event_codes[i], 0x2000, 0);
        hw_ev[i] = OpenEvent(HW_CARD, event_codes[i], 0x2000, 0);
        EnableEvent(sw_ev[i]);
        EnableEvent(hw_ev[i]);
    }
    InitCARD(1);
    StartCARD();
    _bu_init();
    sys_call(2);

    /* Slot 2 is empty: the card does not answer. */
    _card_info(0x10);
    check_eq("no card in slot 2", wait_card_event(sw_ev), 0x0100);
    check_eq("slot 2 status", _card_status(1), 0x11);

    /* A card never written since it was plugged in is new, until a write. */
    _card_info(0x00);
    check_eq("card info: new card", wait_card_event(sw_ev), 0x2000);
    _card_read(0x00, 0, back);
    check_eq("read of a new card fails", wait_card_event(hw_ev), 0x2000);
    _new_card();
    check_eq("_card_read", _card_read(0x00, 0, back), 1);
    check_eq("read after _new_card", wait_card_event(hw_ev), 0x0004);
    check("sector 0 holds MC", back[0] == 'M' && back[1] == 'C');
    check_eq("_card_write sector 3Fh", _card_write(0x00, 0x3F, back), 1);
    check_eq("write done", wait_card_event(hw_ev), 0x0004);
    check_eq("_card_wait", _card_wait(0), 0x01);
    _card_info(0x00);
    check_eq("card info after the write", wait_card_event(sw_ev), 0x0004);
    check_eq("bad sector refused", _card_read(0x00, 0x401, back), 0);

    /* A raw sector of a data block and back. */
    fill(frame, 99);
    _card_write(0x00, 15 * 64 + 63, frame);
    check_eq("raw write", wait_card_event(hw_ev), 0x0004);
    _card_read(0x00, 15 * 64 + 63, back);
    check_eq("raw read", wait_card_event(hw_ev), 0x0004);
    check_eq("raw sector back", memcmp(frame, back, 128), 0);
}

/* A card without its "MC" header and an empty slot, seen through the
 * directory load and the file device. */
static void unformatted(void)
{
    static struct direntry d;
    memset(frame, 0, sizeof frame);
    _card_write(0x00, 0, frame);
    check_eq("header wiped", wait_card_event(hw_ev), 0x0004);
    _card_load(0x00);
    check_eq("_card_load of an unformatted card", wait_card_event(sw_ev), 0x2000);
    check_eq("open on an unformatted card", open("bu00:ANY", O_RDONLY), (uint32_t)-1);
    check_eq("errno unformatted", _get_errno(), 0x10);
    check_eq("no listing", (uint32_t)firstfile("bu00:*", &d), 0);
    check_eq("create in the empty slot", open("bu10:ANY", O_CREAT | O_BLOCKS(1)), (uint32_t)-1);
    check_eq("errno empty slot", _get_errno(), 0x10);
    check_eq("multitap port", open("bu01:ANY", O_RDONLY), (uint32_t)-1);
    check_eq("errno multitap port", _get_errno(), 0x06);
}

static int list_count(const char *pattern, char *first_name, uint32_t *first_size)
{
    static struct direntry d;
    int n = 0;
    for (struct direntry *e = firstfile(pattern, &d); e; e = nextfile(&d)) {
        if (n == 0) {
            strcpy(first_name, e->name);
            *first_size = e->size;
        }
        printf("card: listed %s %u bytes attr %02x sector %u\n", e->name, (unsigned)e->size, (unsigned)e->attr,
               (unsigned)e->sector);
        n++;
    }
    return n;
}

static void files(void)
{
    char name[24];
    uint32_t size = 0;
    check_eq("format", format("bu00:"), 1);
    check_eq("empty after format", list_count("bu00:*", name, &size), 0);

    /* Create a two-block save: the title frame ("SC"), a data frame at the
     * end of the first block and one in the second block. */
    int fd = open("bu00:BESLUS-00000TARN", O_CREAT | O_BLOCKS(2));
    check("create", fd >= 2);
    static uint8_t title[3 * 128];
    memset(title, 0, sizeof title);
    title[0] = 'S';
    title[1] = 'C';
    title[2] = 0x11;
    title[3] = 1;
    strcpy((char *)title + 4, "TARNWHEEL SAVE");
    check_eq("write title and icon frames", write(fd, title, sizeof title), sizeof title);
    fill(frame, 1);
    check_eq("seek to the end of block 1", lseek(fd, 0x1F80, 0), 0x1F80);
    check_eq("write frame 63", write(fd, frame, 128), 128);
    fill(frame, 2);
    check_eq("write into block 2", write(fd, frame, 128), 128);
    check_eq("unaligned write refused", write(fd, frame, 100), (uint32_t)-1);
    check_eq("errno for unaligned", _get_errno(), 0x16);
    check_eq("_get_error of the handle", _get_error(fd), 0x16);
    check_eq("close", close(fd), (uint32_t)fd);
    check_eq("closed handle", read(fd, back, 128), (uint32_t)-1);
    check_eq("errno bad handle", _get_errno(), 0x09);

    check_eq("create again refused", open("bu00:BESLUS-00000TARN", O_CREAT | O_BLOCKS(1)), (uint32_t)-1);
    check_eq("errno exists", _get_errno(), 0x11);
    check_eq("too many blocks", open("bu00:HUGE", O_CREAT | O_BLOCKS(14)), (uint32_t)-1);
    check_eq("errno no space", _get_errno(), 0x1C);
    check_eq("missing file", open("bu00:NOPE", O_RDONLY), (uint32_t)-1);
    check_eq("errno not found", _get_errno(), 0x02);
    check_eq("unknown device", open("floppy:X", O_RDONLY), (uint32_t)-1);
    check_eq("errno no device", _get_errno(), 0x13);

    check_eq("one file listed", list_count("bu00:BESLUS*", name, &size), 1);
    check_eq("listed name", strcmp(name, "BESLUS-00000TARN"), 0);
    check_eq("listed size", size, 0x4000);
    check_eq("wildcard ?", list_count("bu00:BESLUS-00000TAR?", name, &size), 1);

    /* Read it back. */
    fd = open("bu00:BESLUS-00000TARN", O_RDONLY);
    check("open for reading", fd >= 2);
    static uint8_t got[3 * 128];
    check_eq("read title", read(fd, got, sizeof got), sizeof got);
    check_eq("title back", memcmp(got, title, sizeof title), 0);
    lseek(fd, 0x1F80, 0);
    check_eq("read across the blocks", read(fd, got, 256), 256);
    fill(frame, 1);
    check_eq("frame 63 back", memcmp(got, frame, 128), 0);
    fill(frame, 2);
    check_eq("block 2 frame back", memcmp(got + 128, frame, 128), 0);
    check_eq("seek from the end", lseek(fd, -128, 2), 0x4000 - 128);
    check_eq("last frame", read(fd, got, 128), 128);
    check_eq("read at the end", read(fd, got, 128), (uint32_t)-1);
    close(fd);

    /* Rename, then a second file, then delete the first. */
    check_eq("rename", rename("bu00:BESLUS-00000TARN", "bu00:BESLUS-00000SAVE"), 1);
    check_eq("old name gone", list_count("bu00:BESLUS-00000TARN", name, &size), 0);
    check_eq("new name listed", list_count("bu00:BESLUS-00000SAVE", name, &size), 1);
    fd = open("bu00:KEEPME", O_CREAT | O_BLOCKS(1));
    check("create the kept file", fd >= 2);
    fill(frame, 7);
    check_eq("write the kept file", write(fd, frame, 128), 128);
    close(fd);
    check_eq("erase", erase("bu00:BESLUS-00000SAVE"), 1);
    check_eq("erased file not listed", list_count("bu00:BESLUS*", name, &size), 0);
    check_eq("erase again", erase("bu00:BESLUS-00000SAVE"), 0);
    check_eq("kept file listed", list_count("bu00:*", name, &size), 1);
    check_eq("kept file name", strcmp(name, "KEEPME"), 0);
    /* The erased file's blocks are free again: the kept one took block 3,
     * so a two-block file gets blocks 1 and 2. */
    fd = open("bu00:AGAIN", O_CREAT | O_BLOCKS(2));
    check("blocks reused", fd >= 2);
    close(fd);
    check_eq("erase the reused", erase("bu00:AGAIN"), 1);
    check_eq("undelete", undelete("bu00:AGAIN"), 1);
    check_eq("undeleted file listed", list_count("bu00:AGAIN", name, &size), 1);
    erase("bu00:AGAIN");
    printf("card: done\n");
}

int main(void)
{
    low_level();
    unformatted();
    files();
    guest_done();
}
