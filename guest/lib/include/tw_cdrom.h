/* tw_cdrom.h - the CD-ROM controller's registers driven by polling, for guest
 * test programs (source: guest/lib/cdrom.c, part of the guest runtime).
 *
 * The controller sits at 0x1F801800-0x1F801803: the index/status register
 * picks one of four banks for the other three. The helpers here use
 *   bank 0: REG1 command, REG2 parameter FIFO, REG3 request (0x80 = want data)
 *   bank 1: REG1 response FIFO, REG2 interrupt enable, REG3 interrupt
 *           type (read) / acknowledge (write)
 * and poll interrupt line 2 in I_STAT with the CPU's interrupts left off
 * (cd_poll_setup()). Status byte bits: 0x02 motor on, 0x20 reading,
 * 0x40 seeking. Interrupt types: 1 data ready, 2 second response,
 * 3 first response, 4 data end, 5 error. */
#ifndef TW_CDROM_H
#define TW_CDROM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CD_INDEX (*(volatile uint8_t *)0xBF801800u)
#define CD_REG1 (*(volatile uint8_t *)0xBF801801u)
#define CD_REG2 (*(volatile uint8_t *)0xBF801802u)
#define CD_REG3 (*(volatile uint8_t *)0xBF801803u)

/* The response bytes of the last interrupt taken by cd_wait_irq() (up to 16)
 * and how many there were. */
extern uint8_t cd_resp[16];
extern int cd_resp_n;

/* Interrupts polled, not taken: I_MASK cleared, line 2 acknowledged, every
 * drive interrupt type enabled and any pending one acknowledged. */
void cd_poll_setup(void);

/* Waits for interrupt line 2, reads the type and the response bytes into
 * cd_resp, acknowledges both the drive and I_STAT. Returns the type (1..5),
 * 0 when nothing came within about twenty million polls. */
int cd_wait_irq(void);

/* When nonzero, command answers are awaited the way a BIOS does while a read
 * runs: data-ready interrupts (INT1) that come first are passed over and
 * counted in cd_data_ready_passed. Zero (the default): the first interrupt
 * is taken as the answer. */
extern int cd_pass_data_ready;
extern unsigned cd_data_ready_passed;

/* The next command answer: cd_wait_irq(), passing over INT1 as
 * cd_pass_data_ready says. */
int cd_wait_answer(void);

/* Writes n parameter bytes, then the command. */
void cd_command(uint8_t cmd, const uint8_t *params, int n);

/* One command whose answer (cd_wait_answer()) must be INT3, checked under
 * name; returns the status byte, 0xFF when no response byte came. */
uint8_t cd_simple(const char *name, uint8_t cmd, const uint8_t *params, int n);

/* Setloc to a logical block address (150 sectors of lead-in before LBA 0,
 * minute/second/frame in BCD), checked as "Setloc INT3". */
void cd_setloc(unsigned lba);

/* Setmode, checked as "Setmode INT3". */
void cd_setmode(uint8_t mode);

/* Binary to BCD for 0..99. */
static inline uint8_t cd_bcd(unsigned v) { return (uint8_t)(v + (v / 10) * 6); }

#ifdef __cplusplus
}
#endif

#endif
