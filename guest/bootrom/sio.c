/* The controller and memory-card serial port as the kernel drives it: one
 * selection of port 0 or 1, bytes out and their answers in by polling, the
 * device's acknowledge telling whether it has more to say. Pads and cards
 * share the port; every user runs with interrupts off or from the interrupt
 * handler, so no two selections overlap. */
#include "bootrom.h"
#include "tw_guest.h"

#define JOY_DATA 0x1F801040u
#define JOY_STAT 0x1F801044u
#define JOY_MODE 0x1F801048u
#define JOY_CTRL 0x1F80104Au
#define JOY_BAUD 0x1F80104Eu
#define I_STAT 0x1F801070u

#define STAT_RX 0x002u
#define STAT_ACK 0x080u

ROM_RAM static uint16_t joy_ctrl;

static inline uint32_t rd32(uint32_t a) { return *(volatile uint32_t *)a; }
static inline void wr16(uint32_t a, uint16_t v) { *(volatile uint16_t *)a = v; }

void joy_select(int port)
{
    wr16(JOY_CTRL, 0x0040); /* port reset: no stale answer byte left over */
    wr16(JOY_MODE, 0x000D);
    wr16(JOY_BAUD, 0x0088);
    joy_ctrl = port ? 0x3003 : 0x1003;
    wr16(JOY_CTRL, joy_ctrl);
    for (int i = 0; i < 8 && (rd32(JOY_STAT) & STAT_RX); i++) (void)*(volatile uint8_t *)JOY_DATA;
}

int joy_xfer(uint8_t out, uint8_t *in)
{
    *(volatile uint8_t *)JOY_DATA = out;
    int i = 0;
    while (!(rd32(JOY_STAT) & STAT_RX))
        if (++i > 4000) return -1;
    *in = *(volatile uint8_t *)JOY_DATA;
    int ack = 0;
    for (i = 0; i < 400; i++)
        if (rd32(JOY_STAT) & STAT_ACK) {
            ack = 1;
            break;
        }
    wr16(JOY_CTRL, joy_ctrl | 0x10); /* acknowledge the port's interrupt */
    return ack;
}

void joy_deselect(void)
{
    wr16(JOY_CTRL, 0);
    *(volatile uint32_t *)I_STAT = ~0x80u; /* the acknowledges raised IRQ 7 */
}
