/* The CD-ROM controller driven by polling; see tw_cdrom.h. */
#include "tw_cdrom.h"

#include "tw_guest.h"

/* Drives the CD controller without interrupt handlers: cd_poll_setup masks all lines and has to
   run first, then commands are sent and I_STAT is polled for the answer. cd_wait_irq copies the
   response to cd_resp before acknowledging, and the next answer overwrites it. */
#define I_STAT (*(volatile uint32_t *)0xBF801070u)
#define I_MASK (*(volatile uint32_t *)0xBF801074u)
#define I_CDROM 4u /* interrupt line 2 */

uint8_t cd_resp[16];
int cd_resp_n;
int cd_pass_data_ready;
unsigned cd_data_ready_passed;

void cd_poll_setup(void)
{
    I_MASK = 0;
    I_STAT = ~I_CDROM;
    CD_INDEX = 1;
    CD_REG2 = 0x1F; /* every interrupt type enabled */
    CD_REG3 = 0x1F; /* and acknowledged */
}

int cd_wait_irq(void)
{
    unsigned spins = 0;
    int type;
    while (!(I_STAT & I_CDROM)) {
        /* 0 stands for a timeout; the response of an earlier answer is then still in cd_resp. */
        if (++spins > 20000000u) return 0;
    }
    CD_INDEX = 1;
    type = CD_REG3 & 7;
    cd_resp_n = 0;
    /* Index register bit 5: the response FIFO holds a byte. */
    while ((CD_INDEX & 0x20) && cd_resp_n < 16) cd_resp[cd_resp_n++] = CD_REG1;
    CD_INDEX = 1;
    CD_REG3 = 0x1F;
    I_STAT = ~I_CDROM;
    return type;
}

int cd_wait_answer(void)
{
    int t = cd_wait_irq();
    if (cd_pass_data_ready) {
        while (t == 1) {
            ++cd_data_ready_passed;
            t = cd_wait_irq();
        }
    }
    return t;
}

void cd_command(uint8_t cmd, const uint8_t *params, int n)
{
    int i;
    CD_INDEX = 0;
    for (i = 0; i < n; ++i) CD_REG2 = params[i];
    CD_INDEX = 0;
    CD_REG1 = cmd;
}

uint8_t cd_simple(const char *name, uint8_t cmd, const uint8_t *params, int n)
{
    cd_command(cmd, params, n);
    check_eq(name, (uint32_t)cd_wait_answer(), 3);
    return cd_resp_n ? cd_resp[0] : 0xFF;
}

void cd_setloc(unsigned lba)
{
    /* Disc time starts 150 sectors before sector 0, at 75 sectors a second. Sector 5000 becomes
       5150, which is 01:08:50. */
    unsigned a = lba + 150;
    uint8_t p[3];
    p[0] = cd_bcd(a / 4500);
    p[1] = cd_bcd((a / 75) % 60);
    p[2] = cd_bcd(a % 75);
    cd_simple("Setloc INT3", 0x02, p, 3);
}

void cd_setmode(uint8_t mode) { cd_simple("Setmode INT3", 0x0E, &mode, 1); }
