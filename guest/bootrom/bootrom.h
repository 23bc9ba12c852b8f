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

void kernel_init(void);
void kernel_putchar(int c);
uint32_t kernel_unimplemented(uint32_t vector, uint32_t function);

/* CD-ROM: 0 on success, else a negative error (see cdrom.c). */
int cd_init(void);
int cd_read_sectors(uint32_t lba, uint32_t count, void *dest);
const char *cd_error_text(int err);

void boot_exec(uint32_t pc, uint32_t gp, uint32_t sp) __attribute__((noreturn));
void boot_fail(const char *what) __attribute__((noreturn));
void boot_show_failure(void);

#endif
