/* Disc audio as a game plays it, heard where the console's SPU records it:
 * the CD capture buffers in sound RAM (0x000-0x3FF left, 0x400-0x7FF right,
 * one raw 16-bit CD sample per output sample).
 *
 * The disc (built by the host test):
 *   LBA 20-23  XA-ADPCM, file 1 channel 1, stereo 37.8 kHz, every left
 *              sample 4096 and every right sample -2048; LBA 23 carries the
 *              end-of-file bit. LBA 24-29 plain data.
 *   track 2    CD-DA from LBA 30, 30 sectors, sector i has left samples
 *              1000 + i and right samples -500.
 * Expected values follow the drive's documented protocol: XA sectors never
 * reach the data FIFO, the end-of-file sector gives INT4, CD-DA reports come
 * as INT1 with 8 bytes (status, track, index, position, peak), and INT4
 * ends the track. The CD volume matrix swaps the XA channels here. */
#include "tw_cdrom.h"
#include "tw_guest.h"
#include "tw_io.h"

static uint32_t capture[256]; /* 512 samples of one capture buffer */

/* CD volume matrix: left->left, left->right, right->left, right->right. */
static void cd_volume(uint8_t ll, uint8_t lr, uint8_t rl, uint8_t rr)
{
    CD_INDEX = 2;
    CD_REG2 = ll;
    CD_REG3 = lr;
    CD_INDEX = 3;
    CD_REG2 = rl;
    CD_REG1 = rr;
    CD_REG3 = 0x20; /* apply */
}

/* One capture buffer (0 = CD left, 1 = CD right) through DMA channel 4. */
static void read_capture(int side)
{
    tw_write16(SPU_CNT, 0xC031); /* enabled, unmuted, DMA read, CD audio on */
    tw_write16(SPU_XFER_ADDR, (uint16_t)((side * 0x400) >> 3));
    tw_dma_start(4, tw_addr(capture) & 0x1FFFFFu, 0x00100010u /* 16 blocks of 16 words */, 0x01000200u);
    tw_dma_wait(4, 100000);
    TW_DMA_BARRIER();
    tw_write16(SPU_CNT, 0xC001);
}

/* Number of the 512 captured samples equal to want. */
static unsigned count_equal(int16_t want)
{
    unsigned n = 0;
    for (int i = 0; i < 256; ++i) {
        n += (int16_t)(capture[i] & 0xFFFF) == want;
        n += (int16_t)(capture[i] >> 16) == want;
    }
    return n;
}

static void xa_stream(void)
{
    uint8_t p[2] = {1, 1};
    int t, int1 = 0;
    cd_simple("Setfilter INT3", 0x0D, p, 2);
    cd_setmode(0x48); /* XA-ADPCM on, file/channel filter */
    cd_volume(0x00, 0x80, 0x80, 0x00); /* channels swapped */
    cd_setloc(20);
    cd_simple("ReadS INT3", 0x1B, 0, 0);
    while ((t = cd_wait_irq()) == 1) ++int1;
    check_eq("XA end of file: INT4", (uint32_t)t, 4);
    check_eq("XA sectors stay out of the data FIFO", (uint32_t)int1, 0);
    /* Four sectors were decoded; the SPU has been playing them since the
     * first, so the last 512 captured samples are all stream samples. */
    read_capture(0);
    check_eq("XA left capture: the right channel swapped in", count_equal(-2048), 512);
    read_capture(1);
    check_eq("XA right capture: the left channel swapped in", count_equal(4096), 512);
    cd_simple("Pause INT3", 0x09, 0, 0);
    check_eq("Pause INT2", (uint32_t)cd_wait_irq(), 2);
    cd_volume(0x80, 0x00, 0x00, 0x80);
}

static void cdda_track(void)
{
    uint8_t track = 0x02;
    int t, reports = 0;
    unsigned peak_ok = 0, right_ok = 1;
    cd_setmode(0x04); /* position reports */
    cd_simple("Play INT3", 0x03, &track, 1);
    while ((t = cd_wait_irq()) == 1) {
        unsigned peak = cd_resp[6] | (cd_resp[7] << 8);
        ++reports;
        check_eq("report length", (uint32_t)cd_resp_n, 8);
        check_eq("report track", cd_resp[1], 0x02);
        peak_ok += peak >= 1000 && peak < 1030;
        if (reports == 2) {
            read_capture(1);
            right_ok = count_equal(-500) == 512;
        }
    }
    check_eq("CD-DA track end: INT4", (uint32_t)t, 4);
    /* 30 sectors from 00:02:30 end at 00:02:59: frames 30, 40 and 50 report. */
    check_eq("CD-DA reports", (uint32_t)reports, 3);
    check_eq("CD-DA report peaks are the track's samples", peak_ok, (unsigned)reports);
    check("CD-DA right capture holds the track's samples", right_ok);
}

int main(void)
{
    cd_poll_setup(); /* polled */
    tw_write32(DPCR, tw_read32(DPCR) | DPCR_ENABLE(4)); /* DMA channel 4 on */
    tw_write16(SPU_MAIN_L, 0x3FFF);
    tw_write16(SPU_MAIN_R, 0x3FFF);
    tw_write16(SPU_CD_VOL_L, 0x7FFF);
    tw_write16(SPU_CD_VOL_R, 0x7FFF);
    tw_write16(SPU_CNT, 0xC001); /* enabled, unmuted, CD audio on */

    cd_simple("Init INT3", 0x0A, 0, 0);
    check_eq("Init INT2", (uint32_t)cd_wait_irq(), 2);
    xa_stream();
    cdda_track();
    guest_done();
}
