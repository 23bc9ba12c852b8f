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
#define TCB_COUNT 4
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

/* Event control blocks (28 bytes): class, status, spec, mode, callback. */
#define EVCB_SIZE 28
#define EVCB_COUNT 16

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
extern uint32_t kernel_tcbs[TCB_COUNT][TCB_SIZE / 4];
extern uint32_t kernel_evcbs[EVCB_COUNT][EVCB_SIZE / 4];

void kernel_init(void);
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
void kernel_putchar(int c);
uint32_t kernel_unimplemented(uint32_t vector, uint32_t function);

/* CD-ROM: 0 on success, else a negative error (see cdrom.c). */
int cd_init(void);
int cd_read_sectors(uint32_t lba, uint32_t count, void *dest);
const char *cd_error_text(int err);

/* The controller/card serial port (sio.c). joy_xfer answers -1 when no
 * byte came back, 0 for a byte without the device's acknowledge (its last
 * one), 1 for a byte with it. */
void joy_select(int port);
int joy_xfer(uint8_t out, uint8_t *in);
void joy_deselect(void);

void boot_exec(uint32_t pc, uint32_t gp, uint32_t sp) __attribute__((noreturn));
void boot_fail(const char *what) __attribute__((noreturn));
void boot_show_failure(void);

#endif
