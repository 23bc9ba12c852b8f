/* CD-ROM driver of the boot ROM: commands through the controller's banked
 * registers at 0x1F801800..3, answers by polling the interrupt flags, data
 * sectors (2048 bytes, double speed) through the data port. */
#include "bootrom.h"
#include "tw_guest.h"

#define CD_INDEX 0xBF801800u
#define CD_REG1 0xBF801801u
#define CD_REG2 0xBF801802u
#define CD_REG3 0xBF801803u

#define CD_CMD_GETSTAT 0x01
#define CD_CMD_SETLOC 0x02
#define CD_CMD_READN 0x06
#define CD_CMD_PAUSE 0x09
#define CD_CMD_INIT 0x0A
#define CD_CMD_SETMODE 0x0E

/* Polls before a command counts as unanswered (several seconds of console
 * time; the drive's slowest answer, the spin-up after Init, is well below). */
#define CD_POLL_LIMIT 4000000u

ROM_RAM static uint8_t cd_response[16];
ROM_RAM static int cd_response_len;

const char *cd_error_text(int err)
{
    switch (err) {
    case CD_ERR_TIMEOUT: return "the CD-ROM drive does not answer";
    case CD_ERR_REJECTED: return "the CD-ROM drive rejected a command";
    case CD_ERR_NO_DISC: return "no disc in the CD-ROM drive";
    case CD_ERR_READ: return "a disc sector could not be read";
    default: return "CD-ROM failure";
    }
}

static void cd_bank(int bank) { tw_write8(CD_INDEX, (uint8_t)bank); }

static void cd_ack(void)
{
    cd_bank(1);
    tw_write8(CD_REG3, 0x07);
    cd_bank(0);
}

/* Waits for the next answer; returns its interrupt type (1..5), or 0 when
 * none comes. The result bytes land in cd_response. */
static int cd_wait(void)
{
    for (uint32_t n = 0; n < CD_POLL_LIMIT; n++) {
        cd_bank(1);
        uint32_t type = tw_read8(CD_REG3) & 7;
        if (type == 0) continue;
        cd_response_len = 0;
        while ((tw_read8(CD_INDEX) & 0x20) && cd_response_len < 16)
            cd_response[cd_response_len++] = tw_read8(CD_REG1);
        cd_bank(0);
        return (int)type;
    }
    cd_bank(0);
    return 0;
}

static int cd_error_from(int type)
{
    if (type == 0) return CD_ERR_TIMEOUT;
    if (type == 5 && cd_response_len >= 2 && (cd_response[1] & 0x80)) return CD_ERR_NO_DISC;
    if (type == 5 && (cd_response[0] & 0x10)) return CD_ERR_NO_DISC; /* shell open */
    return CD_ERR_REJECTED;
}

/* Sends a command and waits for its acknowledge (INT3). */
static int cd_command(uint8_t cmd, const uint8_t *params, int n)
{
    cd_bank(1);
    tw_write8(CD_REG3, 0x1F); /* drop stale answers */
    tw_write8(CD_REG3, 0x40); /* empty the parameter FIFO */
    cd_bank(0);
    for (int i = 0; i < n; i++) tw_write8(CD_REG2, params[i]);
    tw_write8(CD_REG1, cmd);
    int type;
    for (int late = 0;; late++) {
        type = cd_wait();
        if (type == 0) return CD_ERR_TIMEOUT;
        cd_ack();
        if (type != 1 || late >= 8) break; /* a sector still arriving from a read */
    }
    return type == 3 ? CD_OK : cd_error_from(type);
}

/* A command with a second answer (INT2) after the acknowledge. */
static int cd_command_complete(uint8_t cmd, const uint8_t *params, int n)
{
    int err = cd_command(cmd, params, n);
    if (err) return err;
    int type = cd_wait();
    if (type == 0) return CD_ERR_TIMEOUT;
    cd_ack();
    return type == 2 ? CD_OK : cd_error_from(type);
}

int cd_init(void)
{
    cd_bank(1);
    tw_write8(CD_REG2, 0x1F); /* interrupt enable: all answers */
    tw_write8(CD_REG3, 0x1F);
    cd_bank(0);
    int err = cd_command_complete(CD_CMD_INIT, 0, 0);
    if (err) return err;
    uint8_t mode = 0x80; /* double speed, 2048-byte data sectors */
    return cd_command(CD_CMD_SETMODE, &mode, 1);
}

static uint8_t bcd(uint32_t v) { return (uint8_t)(((v / 10) << 4) | (v % 10)); }

int cd_read_sectors(uint32_t lba, uint32_t count, void *dest) { return cd_read_sized(lba, count, dest, 2048); }

int cd_read_sized(uint32_t lba, uint32_t count, void *dest, uint32_t sector_size)
{
    uint8_t *out = (uint8_t *)dest;
    uint32_t pos = lba + 150; /* two-second lead-in before LBA 0 */
    uint8_t loc[3] = {bcd(pos / 4500), bcd((pos / 75) % 60), bcd(pos % 75)};
    int err = cd_command(CD_CMD_SETLOC, loc, 3);
    if (err) return err;
    err = cd_command(CD_CMD_READN, 0, 0);
    if (err) return err;
    for (uint32_t s = 0; s < count; s++) {
        int type = cd_wait();
        if (type != 1) {
            if (type != 0) cd_ack();
            err = type == 0 ? CD_ERR_TIMEOUT : type == 5 ? cd_error_from(type) : CD_ERR_READ;
            break;
        }
        tw_write8(CD_REG3, 0x00);
        tw_write8(CD_REG3, 0x80); /* want data */
        for (uint32_t i = 0; i < sector_size; i++) out[i] = tw_read8(CD_REG2);
        out += sector_size;
        cd_ack();
    }
    int pause_err = cd_command_complete(CD_CMD_PAUSE, 0, 0);
    return err ? err : pause_err;
}

int cd_set_mode(uint8_t mode) { return cd_command(CD_CMD_SETMODE, &mode, 1); }

int cd_get_stat(uint8_t *stat)
{
    int err = cd_command(CD_CMD_GETSTAT, 0, 0);
    if (!err && stat) *stat = cd_response_len > 0 ? cd_response[0] : 0;
    return err;
}
