/* A game's text drawing in miniature: a text routine, reached through a
 * call vector as game code reaches its routines through tables, draws
 * Shift-JIS strings glyph by glyph with GPU rectangles; lettering is
 * uploaded to VRAM and copied onto the screen. The host runs the program
 * through the dispatcher with translations loaded and checks the picture.
 * The program ends by jumping to address 0 after "guest done". */
#include "tw_guest.h"
#include "xlate_font.h"

#define GP0 (*(volatile uint32_t *)0xBF801810u)
#define GP1 (*(volatile uint32_t *)0xBF801814u)

/* "こんにちは" (translated by the host) and "さようなら" (not). */
static const unsigned char kGreeting[] = {0x82, 0xB1, 0x82, 0xF1, 0x82, 0xC9, 0x82, 0xBF, 0x82, 0xCD, 0x00};
static const unsigned char kFarewell[] = {0x82, 0xB3, 0x82, 0xE6, 0x82, 0xA4, 0x82, 0xC8, 0x82, 0xE7, 0x00};

static uint32_t xy(int x, int y) { return ((uint32_t)y & 0x7FF) << 16 | ((uint32_t)x & 0x7FF); }

static void rect(int x, int y, int w, int h, uint32_t bgr)
{
    GP0 = 0x60000000u | bgr;
    GP0 = xy(x, y);
    GP0 = (uint32_t)h << 16 | (uint32_t)w;
}

static void draw_glyph(unsigned code, int x, int y)
{
    const unsigned char *rows = kXlateBox;
    unsigned i;
    int r, c;
    for (i = 0; i < sizeof kXlateFont / sizeof kXlateFont[0]; ++i)
        if (kXlateFont[i].code == code) rows = kXlateFont[i].rows;
    for (r = 0; r < 7; ++r)
        for (c = 0; c < 5; ++c)
            if (rows[r] & (0x10 >> c))
                rect(x + c * XLATE_SCALE, y + r * XLATE_SCALE, XLATE_SCALE, XLATE_SCALE, 0xFFFFFFu);
}

/* The text routine: double-byte characters up to a zero byte or 0xFF 0xFF. */
void draw_text(const unsigned char *s, int x, int y)
{
    while (s[0] != 0 && !(s[0] == 0xFF && s[1] == 0xFF)) {
        if (((s[0] >= 0x81 && s[0] <= 0x9F) || s[0] >= 0xE0) && s[1] != 0) {
            draw_glyph((unsigned)s[0] << 8 | s[1], x, y);
            s += 2;
        } else {
            s++;
        }
        x += XLATE_ADVANCE;
    }
}

typedef void (*text_fn)(const unsigned char *s, int x, int y);

/* The call vector at 0xC0: lui t0 / addiu t0 / jr t0 / nop. */
static text_fn install_vector(void (*target)(const unsigned char *, int, int))
{
    volatile uint32_t *v = (volatile uint32_t *)0x800000C0u;
    const uint32_t t = (uint32_t)target;
    v[0] = 0x3C080000u | ((t + 0x8000u) >> 16);
    v[1] = 0x25080000u | (t & 0xFFFFu);
    v[2] = 0x01000008u;
    v[3] = 0;
    return (text_fn)0xC0;
}

static void upload_lettering(void)
{
    int i;
    GP0 = 0xA0000000u;
    GP0 = xy(XLATE_LETTER_X, 0);
    GP0 = (uint32_t)XLATE_LETTER_H << 16 | XLATE_LETTER_W;
    for (i = 0; i < XLATE_LETTER_W * XLATE_LETTER_H; i += 2) {
        const int x = i % XLATE_LETTER_W, y = i / XLATE_LETTER_W;
        GP0 = (uint32_t)xlate_lettering(x + 1, y) << 16 | xlate_lettering(x, y);
    }
}

int main(void)
{
    text_fn text;

    GP1 = 0x00000000u; /* reset */
    GP1 = 0x03000000u; /* display on */
    GP0 = 0xE3000000u; /* draw area: all of VRAM, no offset */
    GP0 = 0xE4000000u | 1023u | (511u << 10);
    GP0 = 0xE5000000u;
    GP0 = 0x02402010u; /* dark blue screen */
    GP0 = xy(0, 0);
    GP0 = (240u << 16) | 320u;

    text = install_vector(draw_text);
    text(kGreeting, XLATE_TEXT_X, XLATE_TEXT_Y);
    text(kFarewell, XLATE_TEXT_X, XLATE_LINE2_Y);

    upload_lettering();
    GP0 = 0x80000000u;
    GP0 = xy(XLATE_LETTER_X, 0);
    GP0 = xy(XLATE_SHOW_X, XLATE_SHOW_Y);
    GP0 = (uint32_t)XLATE_LETTER_H << 16 | XLATE_LETTER_W;

    /* The game's own string stays as it was. */
    {
        const volatile unsigned char *g = kGreeting;
        check_eq("greeting kept", (uint32_t)g[0] << 8 | g[1], 0x82B1);
        check_eq("greeting end kept", (uint32_t)g[8] << 8 | g[9], 0x82CD);
    }

    printf("checks: %u ok, %u bad\n", check_ok_count(), check_bad_count());
    puts("guest done");
    ((void (*)(void))0)();
    return 0;
}
