/* Controllers and memory cards as a game's pad and card code sees them:
 * DATA/STAT/CTRL stores and loads through the CPU, polling STAT for the
 * received byte and the /ACK bit, with guest time moving between polls.
 * The host plugs in a digital pad on port 1 (buttons 0xFFFE, cross held), a
 * DualShock in analog mode on port 2 (sticks 10 20 30 40) and a blank card
 * in slot 1 only. Expected bytes are the documented pad and card replies. */
#include "tw_guest.h"
#include "tw_io.h"

#define SIO_DATA 0x1F801040u
#define SIO_STAT 0x1F801044u
#define SIO_CTRL 0x1F80104Au

#define STAT_TX_READY 0x001u
#define STAT_RX 0x002u
#define STAT_TX_DONE 0x004u
#define STAT_ACK 0x080u
#define STAT_IRQ 0x200u

static uint16_t ctrl_sel;
static int irq_seen;
static int stat_ready_seen;

static void select_port(int port)
{
    ctrl_sel = 0x1003u | (port ? 0x2000u : 0u);
    tw_write16(SIO_CTRL, ctrl_sel);
}

static void deselect(void) { tw_write16(SIO_CTRL, 0); }

/* Sends one byte; returns its answer, with *ack set when the device pulled
 * /ACK within the time a game waits (about 100 us). */
static uint8_t xfer(uint8_t b, int *ack)
{
    int i;
    uint8_t rx;
    tw_write8(SIO_DATA, b);
    for (i = 0; i < 2000 && !(tw_read16(SIO_STAT) & STAT_RX); ++i) {
    }
    if ((tw_read16(SIO_STAT) & (STAT_TX_READY | STAT_TX_DONE)) == (STAT_TX_READY | STAT_TX_DONE))
        stat_ready_seen++;
    rx = tw_read8(SIO_DATA);
    *ack = 0;
    for (i = 0; i < 400; ++i) {
        uint16_t s = tw_read16(SIO_STAT);
        if (s & STAT_ACK) {
            *ack = 1;
            if ((s & STAT_IRQ) && (tw_read32(I_STAT) & 0x80u))
                irq_seen++;
            break;
        }
    }
    tw_write16(SIO_CTRL, ctrl_sel | 0x10u); /* acknowledge the port */
    tw_write32(I_STAT, ~0x80u);             /* and the interrupt */
    return rx;
}

/* One selection: sends n bytes, compares the answers and the acknowledges
 * (all but the last byte acknowledged unless acked says how many are). */
static void poll(const char *name, int port, const uint8_t *send, const uint8_t *want, int n, int acked)
{
    int i, ack;
    char label[48];
    if (acked < 0)
        acked = n - 1;
    select_port(port);
    for (i = 0; i < n; ++i) {
        uint8_t rx = xfer(send[i], &ack);
        snprintf(label, sizeof label, "%s byte %d", name, i);
        check_eq(label, rx, want[i]);
        snprintf(label, sizeof label, "%s ack %d", name, i);
        check_eq(label, (uint32_t)ack, i < acked ? 1u : 0u);
    }
    deselect();
}

static void pads(void)
{
    static const uint8_t dig_send[] = {0x01, 0x42, 0x00, 0x00, 0x00};
    static const uint8_t dig_want[] = {0xFF, 0x41, 0x5A, 0xFE, 0xFF};
    static const uint8_t ana_send[] = {0x01, 0x42, 0, 0, 0, 0, 0, 0, 0};
    static const uint8_t ana_want[] = {0xFF, 0x73, 0x5A, 0xFF, 0xFF, 0x30, 0x40, 0x10, 0x20};
    static const uint8_t cfg_on[] = {0x01, 0x43, 0x00, 0x01, 0x00};
    static const uint8_t cfg_on_want[] = {0xFF, 0x73, 0x5A, 0xFF, 0xFF};
    static const uint8_t map_send[] = {0x01, 0x4D, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
    static const uint8_t map_want[] = {0xFF, 0xF3, 0x5A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    static const uint8_t cfg_off[] = {0x01, 0x43, 0x00, 0x00, 0, 0, 0, 0, 0};
    static const uint8_t cfg_off_want[] = {0xFF, 0xF3, 0x5A, 0, 0, 0, 0, 0, 0};
    static const uint8_t motor_send[] = {0x01, 0x42, 0x00, 0xC0, 0x01, 0, 0, 0, 0};

    poll("digital", 0, dig_send, dig_want, 5, -1);
    poll("analog", 1, ana_send, ana_want, 9, -1);
    poll("config on", 1, cfg_on, cfg_on_want, 5, 5);
    poll("rumble map", 1, map_send, map_want, 9, -1);
    poll("config off", 1, cfg_off, cfg_off_want, 9, -1);
    poll("motors", 1, motor_send, ana_want, 9, -1);
    check("acknowledge raised IRQ 7", irq_seen > 0);
    check("TX ready and finished with each byte", stat_ready_seen > 0);
}

static uint8_t card_frame[128];

static void cards(void)
{
    int i, ack;
    uint8_t sum, rx;
    for (i = 0; i < 128; ++i)
        card_frame[i] = (uint8_t)(i * 3 + 1);

    /* Write frame 0x0123. */
    select_port(0);
    check_eq("card select", xfer(0x81, &ack), 0xFF);
    check_eq("card select ack", (uint32_t)ack, 1);
    check_eq("card flag", xfer('W', &ack), 0x08);
    check_eq("card id 1", xfer(0, &ack), 0x5A);
    check_eq("card id 2", xfer(0, &ack), 0x5D);
    xfer(0x01, &ack);
    check_eq("card echo msb", xfer(0x23, &ack), 0x01);
    sum = 0x01 ^ 0x23;
    for (i = 0; i < 128; ++i) {
        rx = xfer(card_frame[i], &ack);
        sum ^= card_frame[i];
        if (i == 0)
            check_eq("card echo lsb", rx, 0x23);
    }
    xfer(sum, &ack);
    check_eq("card ack 1", xfer(0, &ack), 0x5C);
    check_eq("card ack 2", xfer(0, &ack), 0x5D);
    check_eq("card write result", xfer(0, &ack), 'G');
    check_eq("card write end without ack", (uint32_t)ack, 0);
    deselect();

    /* Read it back on a new selection. */
    select_port(0);
    xfer(0x81, &ack);
    check_eq("card flag after write", xfer('R', &ack), 0x00);
    xfer(0, &ack);
    xfer(0, &ack);
    xfer(0x01, &ack);
    xfer(0x23, &ack);
    check_eq("card read ack 1", xfer(0, &ack), 0x5C);
    check_eq("card read ack 2", xfer(0, &ack), 0x5D);
    check_eq("card read msb", xfer(0, &ack), 0x01);
    check_eq("card read lsb", xfer(0, &ack), 0x23);
    for (i = 0; i < 128; ++i) {
        rx = xfer(0, &ack);
        if (rx != card_frame[i]) {
            check_eq("card read data", rx, card_frame[i]);
            break;
        }
    }
    check_eq("card read checksum", xfer(0, &ack), sum);
    check_eq("card read end", xfer(0, &ack), 'G');
    deselect();

    /* No card in slot 2. */
    select_port(1);
    check_eq("no card", xfer(0x81, &ack), 0xFF);
    check_eq("no card ack", (uint32_t)ack, 0);
    deselect();
}

int main(void)
{
    tw_write32(I_MASK, 0);
    tw_write16(SIO_CTRL, 0x40); /* port reset */
    check_eq("stat after reset", tw_read16(SIO_STAT) & 0x3FFu, 0x005);
    pads();
    cards();
    return 0;
}
