/* A menu driven the way a public SDK's pad driver does it, compiled without
 * optimisation: every frame both ports are read byte by byte, and around
 * each byte written to JOY_DATA the driver polls JOY_STAT with a counter kept
 * on the stack -- TX finished (bit 2, up to 1000 polls), RX not empty (bit 1,
 * up to 100) and /ACK (bit 7, up to 2000). An empty port never pulls /ACK, so
 * its first byte's wait runs out; so does the last byte's of a pad. The
 * menu's cursor follows the pad's buttons and the frame count; a VBlank
 * handler counts frames. Every 32 frames the TTY shows the replies and the
 * polls each wait took (guest time made visible). */
#include "menu.h"

static unsigned polls_tx, polls_rx, polls_ack, ack_timeouts;

static int pad_wait_tx(void)
{
    int i;
    for (i = 0; i < 1000; i++)
        if (JOY_STAT & 4) break;
    polls_tx += i;
    return i < 1000;
}

static int pad_wait_rx(void)
{
    int i;
    for (i = 0; i < 100; i++)
        if (JOY_STAT & 2) break;
    polls_rx += i;
    return i < 100;
}

static int pad_wait_ack(void)
{
    int i;
    for (i = 0; i < 2000; i++)
        if (JOY_STAT & 0x80) break;
    polls_ack += i;
    if (i == 2000) ack_timeouts++;
    return i < 2000;
}

/* One byte out and its answer in; *ack: the device pulled /ACK. */
static unsigned char pad_comm(unsigned char b, int *ack)
{
    unsigned char x;
    pad_wait_tx();
    JOY_DATA = b;
    pad_wait_tx();
    pad_wait_rx();
    x = JOY_DATA;
    *ack = pad_wait_ack();
    JOY_CTRL = JOY_CTRL | 0x10; /* acknowledge */
    return x;
}

/* Reads the pad on port (0 or 1) into reply; the bytes received. */
static int pad_read(int port, unsigned char *reply)
{
    int n, ack, x;
    JOY_MODE = 0xD;
    JOY_BAUD = 0x88;
    JOY_CTRL = port ? 0x3003 : 0x1003;
    for (x = 0; x < 100; x++) {
    } /* settle */
    n = 0;
    reply[n++] = pad_comm(0x01, &ack);
    if (ack) {
        reply[n++] = pad_comm(0x42, &ack);
        while (ack && n < 5)
            reply[n++] = pad_comm(0x00, &ack);
    }
    JOY_CTRL = 0;
    tw_write32(I_STAT, ~0x80u);
    return n;
}

static void fill(unsigned color, unsigned x, unsigned y, unsigned w, unsigned h)
{
    GPU_DATA = 0x02000000u | color;
    GPU_DATA = (y << 16) | x;
    GPU_DATA = (h << 16) | w;
}

static void show(const char *name, const unsigned char *reply, int n)
{
    int i;
    printf(" %s", name);
    if (n < 2) {
        printf(" none");
        return;
    }
    for (i = 0; i < n; i++)
        printf(" %02X", reply[i]);
}

int main(void)
{
    unsigned char pad1[8], pad2[8];
    int n1, n2, item, i;
    unsigned frame;
    display_init();
    vsync_init();
    printf("padpoll: menu\n");
    item = 0;
    for (frame = 1;; frame++) {
        n1 = pad_read(0, pad1);
        n2 = pad_read(1, pad2);
        if (n1 >= 4 && !(pad1[3] & 0x40)) /* cross held */
            item = (item + 1) & 3;
        else if ((frame & 15) == 0)
            item = (item + 1) & 3;
        fill(0x200000u, 0, 0, 320, 240);
        for (i = 0; i < 4; i++)
            fill(i == item ? 0x00C0FFu : 0x404040u, 60, 40 + 44 * i, 200, 32);
        if ((frame & 31) == 1) {
            printf("padpoll: frame %u:", frame);
            show("port 1", pad1, n1);
            show("port 2", pad2, n2);
            printf("; polls tx %u rx %u ack %u, %u /ACK time-outs\n", polls_tx, polls_rx, polls_ack, ack_timeouts);
        }
        vsync();
    }
    return 0;
}
