/* Shared declarations of the boot ROM: kernel set-up, the CD-ROM driver and
 * the boot steps. */
#ifndef BOOTROM_H
#define BOOTROM_H

#include <stdint.h>

/* Zero-initialised RAM variables of the ROM go with its initialised data:
 * the ROM linker script gives .bss no memory region. */
#define ROM_RAM __attribute__((section(".data.rom_ram")))

/* Debug console port (DUART channel B transmit register). */
#define KERNEL_TTY_PORT 0xBF802023u

/* Side-load record left by the host: magic, pc, gp, sp, bss address, size. */
#define SIDELOAD_RECORD 0x80000158u
#define SIDELOAD_MAGIC 0x4C535754u

/* Thread control blocks (192 bytes): status, r1..r31 at 0Ch + 4 * (n - 1),
 * then EPC, HI, LO, SR and Cause. */
#define TCB_SIZE 192
#define TCB_MAX 8 /* SetConf and SYSTEM.CNF may ask for up to this many */
#define TCB_FREE 0x1000u
#define TCB_IN_USE 0x4000u
#define TCB_REG(n) (0x08 + 4 * (n))
#define TCB_EPC 0x88
#define TCB_HI 0x8C
#define TCB_LO 0x90
#define TCB_SR 0x94
#define TCB_CAUSE 0x98

/* DeliverEvent runs callbacks through a small routine the kernel writes to
 * low RAM: call_event(fn) saves ra, calls fn and continues at
 * EVENT_CALL_RETURN, the return point the runtime's event hooks use as
 * their anchor. */
#define EVENT_CALL_ADDR 0x80000500u
#define EVENT_CALL_RETURN 0x80000510u

/* The routine as the ROM holds it (symbol kernel_event_call): where the
 * kernel copies it, its return point and its eight words. The program's
 * build reads this record from the ROM image to describe the ROM to the
 * runtime (its kernel-copy window and DeliverEvent anchor). */
struct event_call_record {
    uint32_t ram;
    uint32_t ret;
    uint32_t code[8];
};
extern const struct event_call_record kernel_event_call;

/* Event control blocks (28 bytes): class, status, spec, mode, callback. */
#define EVCB_SIZE 28
#define EVCB_MAX 32

/* Interrupt chain element: next, second function, first function, unused. */
struct int_chain {
    struct int_chain *next;
    uint32_t (*func2)(uint32_t);
    uint32_t (*func1)(void);
    uint32_t unused;
};

extern uint32_t kernel_b0_table[0x60];
extern uint32_t kernel_c0_table[0x20];
extern uint32_t kernel_pcb[1];
extern uint32_t kernel_tcbs[TCB_MAX][TCB_SIZE / 4];
extern uint32_t kernel_evcbs[EVCB_MAX][EVCB_SIZE / 4];
/* Blocks in use (default 4 TCBs, 16 EvCBs). */
extern uint32_t kernel_tcb_count, kernel_evcb_count;
/* SetConf: frees every event, thread (but the current one) and interrupt
 * chain element, then uses the given counts; the kernel's own handlers are
 * queued again. */
void kernel_configure(uint32_t events, uint32_t threads);
void kernel_services_requeue(void);
/* The kernel's timer and VBlank handler moved to another priority chain. */
void kernel_services_requeue_at(uint32_t priority);
/* The call vectors at A0h..C0h (0), or the exception vector at 80h and its
 * copy at address 0 (1). */
void kernel_install_vectors(int exception);
void misc_init(void);

void kernel_init(void);

/* The shell at RAM 0x80030000 (shell.c): boot_shell_enter copies it there
 * and calls it; 1 = its splash is up, for boot_shell_leave to clear before
 * the program starts. 0 when the runtime skipped it. */
int boot_shell(void);
int boot_shell_enter(void);
void boot_shell_leave(void);
/* Fills the call tables with the services and queues the kernel's own
 * interrupt handlers. */
void kernel_services_init(void);
int k_enq_int(uint32_t priority, struct int_chain *e);
int k_deq_int(uint32_t priority, struct int_chain *e);
/* Index of a TCB address in the table, -1 when it is none. */
int kernel_tcb_index(uint32_t tcb);
int kernel_deliver_event(uint32_t cls, uint32_t spec);
/* End of interrupt handling: the HookEntryInt hook when one is set, else
 * back to the interrupted code. Does not return. */
void kernel_exit_through_hook(void);
void kernel_return_from_exception(void) __attribute__((noreturn));
/* The default A(40h): reports the unresolved exception and stops. */
void kernel_unresolved_exception(void) __attribute__((noreturn));
void kernel_putchar(int c);
uint32_t kernel_unimplemented(uint32_t vector, uint32_t function);

/* CD-ROM: 0 on success, else one of the negative errors. */
enum {
    CD_OK = 0,
    CD_ERR_TIMEOUT = -1,
    CD_ERR_REJECTED = -2,
    CD_ERR_NO_DISC = -3,
    CD_ERR_READ = -4,
};
int cd_init(void);
int cd_read_sectors(uint32_t lba, uint32_t count, void *dest);
/* The same with the sector size the drive's mode gives (2048, 2328, 2340). */
int cd_read_sized(uint32_t lba, uint32_t count, void *dest, uint32_t sector_size);
int cd_set_mode(uint8_t mode);
int cd_get_stat(uint8_t *stat);
const char *cd_error_text(int err);

/* The controller/card serial port (sio.c). joy_xfer answers -1 when no
 * byte came back, 0 for a byte without the device's acknowledge (its last
 * one), 1 for a byte with it. */
void joy_select(int port);
int joy_xfer(uint8_t out, uint8_t *in);
void joy_deselect(void);

/* File errors (_get_errno, _get_error). */
#define KERR_NOENT 0x02
#define KERR_BADPORT 0x06
#define KERR_BADF 0x09
#define KERR_IO 0x10
#define KERR_EXIST 0x11
#define KERR_XDEV 0x12
#define KERR_NODEV 0x13
#define KERR_INVAL 0x16
#define KERR_MFILE 0x18
#define KERR_NOSPC 0x1C

/* File control block (2Ch bytes, the table at 0x140). */
struct kernel_fcb {
    uint32_t status;   /* 0 free, else the access mode */
    uint32_t port;     /* memory card: 00h slot 1, 10h slot 2 */
    uint32_t taddr, tlen;
    uint32_t pos;      /* file position */
    uint32_t devflags; /* the device's flags */
    uint32_t error;    /* _get_error */
    uint32_t dcb;      /* the device's control block */
    uint32_t size;     /* file size */
    uint32_t lbn;      /* CD: first sector; card: first block */
    uint32_t number;   /* 0..15 */
};
#define FCB_COUNT 16

/* Directory entry of firstfile/nextfile (28h bytes). */
struct kernel_direntry {
    char name[20];
    uint32_t attr, size, next, sector, reserved;
};

/* Memory cards (card.c): the driver calls and the "bu" device. */
void card_init(void);
/* Delivers the card completion events the card calls left (from the
 * kernel's interrupt handler). */
void card_deliver_pending(void);
int bu_port(const char *dev, uint32_t *port);
int bu_open(struct kernel_fcb *f, const char *name, uint32_t mode);
int bu_transfer(struct kernel_fcb *f, uint8_t *buf, uint32_t len, int write);
int bu_find(uint32_t port, const char *pattern, int *cursor, struct kernel_direntry *d);
int bu_erase(uint32_t port, const char *name);
int bu_undelete(uint32_t port, const char *name);
int bu_rename(uint32_t port, const char *from, const char *to);
int bu_format(uint32_t port);

/* ISO 9660 on the disc (iso.c): 1 and the file's first sector and size
 * when found; 0 not found, -1 the disc could not be read. */
int iso_find(const char *path, uint32_t *lba, uint32_t *size, int *is_dir);
/* The n-th entry (from 0, "." and ".." skipped) of the directory path:
 * 1 with its name (";1" kept), sector and size; 0 past the end. */
int iso_dir_entry(const char *dir, int n, char *name, int cap, uint32_t *lba, uint32_t *size);
int kernel_cd_read(uint32_t lba, uint32_t count, void *dest);

/* The kernel's one sector buffer (iso.c): directory walks, EXE headers,
 * partial CD reads and SYSTEM.CNF use it one after the other. */
extern uint8_t kernel_sector[2048];

/* Files (files.c). */
void files_init(void);
int kernel_undeliver_event(uint32_t cls, uint32_t spec);
/* Programs (exec.c). */
void exec_init(void);
enum { EXE_OK, EXE_NOT_FOUND, EXE_READ, EXE_NOT_EXE, EXE_BAD_ADDR, EXE_BAD_ENTRY, EXE_TRUNCATED };
/* Loads the PS-X EXE at path ("cdrom:" optional): header gets the words
 * from the EXE header's offset 10h (pc, gp, text, data, bss, stack); the
 * body goes to RAM when body is set. EXE_OK or the error. */
int exe_load(const char *path, uint32_t *header, int body);
const char *exe_error_text(int err);
void exe_clear_bss(uint32_t addr, uint32_t size);
void exec_set_stacktop(uint32_t top);

void boot_exec(uint32_t pc, uint32_t gp, uint32_t sp) __attribute__((noreturn));
void boot_fail(const char *what) __attribute__((noreturn));
void boot_show_failure(void);

#endif
