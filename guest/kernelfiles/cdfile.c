/* Files of the program's own disc through the kernel's "cdrom:" device:
 * DATA\BYTES.TXT (5000 bytes, each one known from its position) read whole,
 * in odd pieces and after seeks, found by firstfile and by CdGetLbn, its
 * sectors read by CdReadSector; the current directory (cd); then LoadExec
 * starts SECOND.EXE from the disc. Its SYSTEM.CNF sets the kernel's event
 * and thread counts and the stack. Reported through the TTY. */
#include "kfiles.h"
#include "tw_guest.h"

#define FILE_SIZE 5000

static uint8_t expected(uint32_t i) { return (i % 64 == 63) ? '\n' : (uint8_t)('A' + (i * 7 + i / 26) % 26); }

static int same(const uint8_t *p, uint32_t pos, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        if (p[i] != expected(pos + i)) return 0;
    return 1;
}

static uint8_t buf[6144];

int main(void)
{
    uint32_t events = 0, threads = 0, stack = 0;
    GetConf(&events, &threads, &stack);
    printf("cdfile: conf %x events %x threads stack %08x\n", (unsigned)events, (unsigned)threads, (unsigned)stack);
    check_eq("GetSystemInfo RAM", GetSystemInfo(5), 2048);
    /* SYSTEM.CNF asked for 20h events and 6 threads. */
    check_eq("EvCB table of SYSTEM.CNF", tw_read32(0x80000124u), 0x20 * 28);
    check_eq("TCB table of SYSTEM.CNF", tw_read32(0x80000114u), 6 * 192);

    int fd = open("cdrom:\\DATA\\BYTES.TXT;1", O_RDONLY);
    check("open", fd >= 2);
    check_eq("read whole", read(fd, buf, sizeof buf), FILE_SIZE);
    check("bytes whole", same(buf, 0, FILE_SIZE));
    check_eq("read at the end", read(fd, buf, 16), 0);
    check_eq("seek", lseek(fd, 2000, 0), 2000);
    check_eq("read across a sector edge", read(fd, buf, 100), 100);
    check("bytes across the edge", same(buf, 2000, 100));
    check_eq("seek relative", lseek(fd, 1000, 1), 3100);
    check_eq("read the tail", read(fd, buf, 4000), FILE_SIZE - 3100);
    check("bytes of the tail", same(buf, 3100, FILE_SIZE - 3100));
    check_eq("getc", lseek(fd, 70, 0), 70);
    check_eq("getc byte", (uint32_t)getc(fd), expected(70));
    check_eq("write to the CD", write(fd, buf, 16), 0);
    check_eq("close", close(fd), (uint32_t)fd);

    /* Without the version and in lower case, from the current directory. */
    check_eq("cd", cd("cdrom:\\DATA"), 1);
    fd = open("cdrom:bytes.txt", O_RDONLY);
    check("open relative", fd >= 2);
    check_eq("read relative", read(fd, buf, 64), 64);
    check("bytes relative", same(buf, 0, 64));
    close(fd);
    cd("cdrom:\\");
    check_eq("missing file", open("cdrom:\\NOPE.BIN;1", O_RDONLY), (uint32_t)-1);
    check_eq("errno not found", _get_errno(), 0x02);

    static struct direntry d;
    struct direntry *e = firstfile("cdrom:\\DATA\\*", &d);
    check("firstfile", e != 0);
    if (e) {
        printf("cdfile: listed %s %u\n", e->name, (unsigned)e->size);
        check_eq("listed size", e->size, FILE_SIZE);
        int lbn = CdGetLbn("\\DATA\\BYTES.TXT;1");
        check_eq("CdGetLbn", (uint32_t)lbn, e->sector);
        check_eq("CdReadSector", CdReadSector(3, lbn, buf), 3);
        check("sectors hold the file", same(buf, 0, FILE_SIZE));

        /* The asynchronous pair: seek to the file's second sector, read two
         * sectors; the CD event (class F0000003h, spec 20h) says done. */
        sys_call(1);
        uint32_t done = OpenEvent(0xF0000003u, 0x20, 0x2000, 0);
        EnableEvent(done);
        sys_call(2);
        uint32_t pos = (uint32_t)lbn + 1 + 150;
        uint8_t msf[3] = {(uint8_t)((pos / 4500 / 10) << 4 | (pos / 4500 % 10)),
                          (uint8_t)((pos / 75 % 60 / 10) << 4 | (pos / 75 % 60 % 10)),
                          (uint8_t)((pos % 75 / 10) << 4 | (pos % 75 % 10))};
        check_eq("CdAsyncSeekL", CdAsyncSeekL(msf), 1);
        check_eq("seek done", TestEvent(done), 1);
        memset(buf, 0, sizeof buf);
        check_eq("CdAsyncReadSector", CdAsyncReadSector(2, buf, 0x80), 1);
        check_eq("read done", TestEvent(done), 1);
        check("async sectors hold the file", same(buf, 2048, FILE_SIZE - 2048));
        CloseEvent(done);
    }
    check_eq("nextfile: one file", (uint32_t)nextfile(&d), 0);
    check_eq("CdGetLbn missing", (uint32_t)CdGetLbn("\\NOPE.BIN;1"), (uint32_t)-1);
    check("CdGetStatus", CdGetStatus() >= 0);
    check_eq("isatty of stdout", isatty(1), 1);
    check_eq("write to stdout", write(1, "cdfile: stdout\n", 15), 15);
    int tty = open("tty:", O_RDWR);
    check("open tty:", tty >= 2);
    check_eq("write to tty:", write(tty, "cdfile: tty device\n", 19), 19);
    check_eq("putc to tty:", putc('\n', tty), 1);
    check_eq("nothing typed", read(tty, buf, 8), 0);
    check_eq("getchar without input", (uint32_t)k_getchar(), (uint32_t)-1);
    close(tty);

    /* A program loaded and run by the kernel comes back here. */
    static uint32_t header[16];
    check_eq("Load", Load("cdrom:\\RETURNS.EXE;1", header), 1);
    header[8] = 0; /* stack base 0: it runs on this stack */
    check_eq("Exec answers 1 when the program returns", Exec(header, 5, 6), 1);
    printf("cdfile: checks: %u ok, %u bad\n", check_ok_count(), check_bad_count());
    LoadExec("cdrom:\\second.exe", 0x801FFF00u, 0);
    printf("cdfile: LoadExec returned\n");
    guest_done();
}
