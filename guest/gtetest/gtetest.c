/* GTE transfers and two commands as a game issues them: MTC2/MFC2, CTC2/CFC2,
 * LWC2/SWC2 and COP2 commands through the CPU, with the register forms and
 * results the console gives (register forms from console captures of the
 * transfer round trip; RTPS and NCLIP values from the documented formulas). */
#include "tw_gte.h"
#include "tw_guest.h"

static volatile uint32_t mem[4];

int main(void)
{
    GTE_ENABLE();

    /* 16-bit data registers are stored sign- or zero-extended. */
    MTC2(1, 0x1234FFFFu);
    check_eq("VZ0 sign-extends", MFC2(1), 0xFFFFFFFFu);
    MTC2(7, 0xFFFF8000u);
    check_eq("OTZ zero-extends", MFC2(7), 0x00008000u);
    MTC2(17, 0x7FFFFFFFu);
    check_eq("SZ1 zero-extends", MFC2(17), 0x0000FFFFu);

    /* SXYP write pushes the screen FIFO. */
    MTC2(12, 0x11111111u);
    MTC2(13, 0x22222222u);
    MTC2(14, 0x33333333u);
    MTC2(15, 0x44444444u);
    check_eq("SXY0 after push", MFC2(12), 0x22222222u);
    check_eq("SXY1 after push", MFC2(13), 0x33333333u);
    check_eq("SXY2 after push", MFC2(14), 0x44444444u);
    check_eq("SXYP mirrors SXY2", MFC2(15), 0x44444444u);

    /* IRGB sets IR1..IR3; ORGB packs them back. */
    MTC2(28, 0x00007FFFu);
    check_eq("IRGB -> IR1", MFC2(9), 0xF80u);
    check_eq("IRGB -> IR3", MFC2(11), 0xF80u);
    MTC2(9, 0xFFFFFFFFu);
    check_eq("ORGB red of negative IR1", MFC2(29) & 0x1F, 0);

    /* Leading-bit count. */
    MTC2(30, 0u);
    check_eq("LZCR of 0", MFC2(31), 32);
    MTC2(30, 0x80000000u);
    check_eq("LZCR of 0x80000000", MFC2(31), 1);
    MTC2(30, 1u);
    check_eq("LZCR of 1", MFC2(31), 31);

    /* Control registers: H reads back sign-extended; FLAG keeps bits 12..30
     * and sets its summary bit. */
    CTC2(26, 0x0000F000u);
    check_eq("H sign-extends", CFC2(26), 0xFFFFF000u);
    CTC2(31, 0x00005FFFu);
    check_eq("FLAG summary", CFC2(31), 0x80005000u);

    /* LWC2 and SWC2. */
    mem[0] = 0x00320064u; /* (100, 50) */
    LWC2(0, &mem[0]);
    check_eq("LWC2 VXY0", MFC2(0), 0x00320064u);
    MTC2(14, 0xCAFEBABEu);
    SWC2(14, &mem[1]);
    check_eq("SWC2 SXY2", mem[1], 0xCAFEBABEu);

    /* RTPS: identity rotation, no translation, H = 0x1000, vertex
     * (100, 50, 0x1000) lands on (100 + 160, 50 + 120) with OFX/OFY. */
    CTC2(0, 0x00001000u);
    CTC2(1, 0);
    CTC2(2, 0x00001000u);
    CTC2(3, 0);
    CTC2(4, 0x1000u);
    CTC2(5, 0);
    CTC2(6, 0);
    CTC2(7, 0);
    CTC2(24, 160u << 16);
    CTC2(25, 120u << 16);
    CTC2(26, 0x1000u);
    CTC2(27, 0);
    CTC2(28, 0);
    MTC2(1, 0x1000u);
    GTE_RUN(RTPS);
    SWC2(14, &mem[2]);
    check_eq("RTPS SXY2", mem[2], (170u << 16) | 260u);
    check_eq("RTPS SZ3", MFC2(19), 0x1000u);
    check_eq("RTPS IR1", MFC2(9), 100u);
    check_eq("RTPS FLAG", CFC2(31), 0u);

    /* NCLIP of (0,0) (10,0) (0,10). */
    MTC2(12, 0u);
    MTC2(13, 10u);
    MTC2(14, 10u << 16);
    /* The word carries 04h in bits 20-24 instead of the usual 14h: those bits
     * select nothing, so it is still NCLIP. */
    GTE_CMD_WAIT(0x4A400006, GTE_CYCLES_NCLIP);
    check_eq("NCLIP MAC0", MFC2(24), 100u);
    return 0;
}
