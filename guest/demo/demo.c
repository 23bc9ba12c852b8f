/* tarnwheel demo: a textured cube turns over a shaded background. The GTE
 * rotates and projects its corners (RTPT/RTPS), culls back faces (NCLIP),
 * sorts them (AVSZ4) and lights them (NCCS); the primitives go into an
 * ordering table cleared by DMA channel 6 and sent to the GPU by the DMA
 * channel 2 linked-list walk. Text comes from a font uploaded to VRAM.
 * Pad 1 (digital) steers the cube; without a pad it turns by itself.
 * Frames are paced by the VBlank interrupt: the kernel hands it to a
 * priority-chain element that acknowledges it and counts (should no
 * interrupt arrive, the demo polls the interrupt flag instead). A short
 * tune plays on two SPU voices (tune.c). */
#include "demo.h"
#include "tw_gte.h"
#include "tw_guest.h"
#include "tw_io.h"

/* ---- Hardware ---------------------------------------------------------- */
#define GP0 0x1F801810u
#define GP1 0x1F801814u
#define JOY_DATA 0x1F801040u
#define JOY_STAT 0x1F801044u
#define JOY_MODE 0x1F801048u
#define JOY_CTRL 0x1F80104Au
#define JOY_BAUD 0x1F80104Eu

/* ---- Screen and VRAM layout --------------------------------------------- */
#define SCREEN_W 320
#define SCREEN_H 240
#define TEX_X 640 /* cube texture, 64 x 64, 15-bit */
#define TEX_Y 0
#define FONT_X 640 /* font sheet, 128 x 32 (16 glyphs of 8 x 8 per row), 15-bit */
#define FONT_Y 256
#define TPAGE_TEX ((TEX_X / 64) | ((TEX_Y / 256) << 4) | (2 << 7))
#define TPAGE_FONT ((FONT_X / 64) | ((FONT_Y / 256) << 4) | (2 << 7))

#define OT_LEN 256
#define PRIM_WORDS 4096

static uint32_t ot[2][OT_LEN];
static uint32_t prims[2][PRIM_WORDS];
static uint32_t prim_used;
static uint32_t *prim_base;
static int use_dma = 1;
static int16_t sin_table[1024];

/* ---- GPU ---------------------------------------------------------------- */
static void gpu_wait_cmd(void)
{
    for (int i = 0; i < 100000 && !(tw_read32(GP1) & (1u << 26)); i++) {
    }
}

static void gp0(uint32_t w) { tw_write32(GP0, w); }
static void gp1(uint32_t w) { tw_write32(GP1, w); }

static void vram_upload(int x, int y, int w, int h, const uint16_t *pixels)
{
    gpu_wait_cmd();
    gp0(0xA0000000u);
    gp0((uint32_t)y << 16 | (uint32_t)x);
    gp0((uint32_t)h << 16 | (uint32_t)w);
    int n = w * h;
    for (int i = 0; i < n; i += 2) gp0(pixels[i] | (uint32_t)pixels[i + 1] << 16);
}

static uint16_t pixels[128 * 64];

static void make_textures(void)
{
    /* Cube face: a checkerboard with a warm-to-cool gradient and a frame. */
    for (int y = 0; y < 64; y++)
        for (int x = 0; x < 64; x++) {
            int r = 8 + x / 3, g = 6 + (x + y) / 8, b = 8 + y / 3;
            if (((x >> 3) ^ (y >> 3)) & 1) {
                r = r * 2 / 3;
                g = g * 2 / 3;
                b = b * 2 / 3;
            }
            if (x < 2 || y < 2 || x > 61 || y > 61) r = g = b = 31;
            pixels[y * 64 + x] = (uint16_t)(r | g << 5 | b << 10);
        }
    vram_upload(TEX_X, TEX_Y, 64, 64, pixels);

    /* Font sheet: white glyph pixels, 0 (transparent) elsewhere. */
    for (int i = 0; i < 128 * 32; i++) pixels[i] = 0;
    for (int c = 0; c < 64; c++) {
        int cx = (c % 16) * 8, cy = (c / 16) * 8;
        for (int row = 0; row < 7; row++)
            for (int bit = 0; bit < 5; bit++)
                if (tw_font5x7[c][row] & (0x10 >> bit)) pixels[(cy + row) * 128 + cx + bit + 1] = 0x7FFF;
    }
    vram_upload(FONT_X, FONT_Y, 128, 32, pixels);
}

static void gpu_init(void)
{
    gp1(0x00000000u);                    /* reset */
    gp1(0x08000001u);                    /* 320 x 240, NTSC, 15-bit */
    gp1(0x06000000u | 0x260 | (0xC60 << 12)); /* horizontal range */
    gp1(0x07000000u | 0x10 | (0x100 << 10));  /* vertical range: 240 lines */
    gp1(0x05000000u);                    /* display starts at (0,0) */
    gpu_wait_cmd();
    gp0(0xE1000000u | 0x400 | TPAGE_TEX); /* drawing to the display area allowed */
    gp0(0xE2000000u);                     /* no texture window */
    gp0(0xE6000000u);                     /* no mask */
    /* Clear both buffers. */
    gp0(0x02000000u);
    gp0(0);
    gp0((512u << 16) | 320u);
    gp1(0x03000000u); /* display on */
}

/* ---- Ordering table and primitives --------------------------------------- */
static uint32_t *prim_alloc(uint32_t words)
{
    if (prim_used + words + 1 > PRIM_WORDS) return 0;
    uint32_t *p = prim_base + prim_used;
    prim_used += words + 1;
    return p;
}

/* Links a primitive of n command words into bucket z (later additions to
 * a bucket are drawn first). */
static void ot_add(uint32_t *ot_base, int z, uint32_t *p, uint32_t n)
{
    if (z < 0) z = 0;
    if (z >= OT_LEN) z = OT_LEN - 1;
    p[0] = (n << 24) | (ot_base[z] & 0x00FFFFFFu);
    ot_base[z] = (ot_base[z] & 0xFF000000u) | ((uint32_t)p & 0x00FFFFFFu);
}

static void ot_clear(uint32_t *ot_base)
{
    if (use_dma) {
        tw_dma_start(6, tw_addr(&ot_base[OT_LEN - 1]) & 0x00FFFFFFu, OT_LEN, 0x11000002u);
        tw_dma_wait(6, 2000000);
        /* A console whose DMA does not run: the CPU does the same. */
        if (ot_base[0] != 0x00FFFFFFu ||
            ot_base[OT_LEN - 1] != ((uint32_t)&ot_base[OT_LEN - 2] & 0x00FFFFFFu)) {
            printf("demo: DMA channel 6 did not clear the ordering table; the CPU sends the lists\n");
            use_dma = 0;
        }
    }
    if (!use_dma) {
        ot_base[0] = 0x00FFFFFFu;
        for (int i = 1; i < OT_LEN; i++) ot_base[i] = (uint32_t)&ot_base[i - 1] & 0x00FFFFFFu;
    }
}

static void ot_send(uint32_t *ot_base)
{
    if (use_dma) {
        gpu_wait_cmd();
        gp1(0x04000002u); /* DMA direction: CPU to GP0 */
        /* Linked list, from RAM. */
        tw_dma_start(2, tw_addr(&ot_base[OT_LEN - 1]) & 0x00FFFFFFu, 0, 0x01000401u);
        tw_dma_wait(2, 2000000);
        return;
    }
    uint32_t addr = (uint32_t)&ot_base[OT_LEN - 1] & 0x00FFFFFFu;
    for (int guard = 0; addr != 0x00FFFFFFu && guard < 100000; guard++) {
        const uint32_t *p = (const uint32_t *)(0x80000000u | addr);
        uint32_t n = p[0] >> 24;
        for (uint32_t i = 1; i <= n; i++) {
            gpu_wait_cmd();
            gp0(p[i]);
        }
        addr = p[0] & 0x00FFFFFFu;
    }
}

/* ---- Maths ---------------------------------------------------------------- */
static void make_sine(void)
{
    /* Rotation by 2*pi/1024 per step (4096 = 1.0), corrected every quarter. */
    int32_t c = 4096 << 8, s = 0;
    for (int i = 0; i < 256; i++) {
        sin_table[i] = (int16_t)(s >> 8);
        c -= (s * 25 + (s >> 3)) >> 12; /* 25.13 */
        s += (c * 25 + (c >> 3)) >> 12;
    }
    sin_table[256] = 4096;
    for (int i = 1; i < 256; i++) sin_table[256 + i] = sin_table[256 - i];
    for (int i = 0; i < 512; i++) sin_table[512 + i] = (int16_t)-sin_table[i];
}

static int32_t isin(int a) { return sin_table[a & 1023]; }
static int32_t icos(int a) { return sin_table[(a + 256) & 1023]; }

static uint32_t pack16(int32_t lo, int32_t hi) { return (uint16_t)lo | (uint32_t)(uint16_t)hi << 16; }

/* ---- Pad ------------------------------------------------------------------- */
static int joy_xfer(uint32_t out, uint32_t *in)
{
    tw_write8(JOY_DATA, (uint8_t)out);
    for (int i = 0; i < 2000; i++)
        if (tw_read32(JOY_STAT) & 2) {
            *in = tw_read8(JOY_DATA);
            return 1;
        }
    return 0;
}

/* Buttons of a pad in port 1 (1 = pressed), or PAD_NONE when none answers. */
#define PAD_NONE 0xFFFFFFFFu
static uint32_t pad_read(void)
{
    uint32_t id = 0, b0 = 0, b1 = 0, x = 0;
    tw_write16(JOY_MODE, 0x000D);
    tw_write16(JOY_BAUD, 0x0088);
    tw_write16(JOY_CTRL, 0x1003);
    int ok = joy_xfer(0x01, &x) && joy_xfer(0x42, &id) && joy_xfer(0, &x) && joy_xfer(0, &b0) &&
             joy_xfer(0, &b1);
    tw_write16(JOY_CTRL, 0);
    if (!ok || (id != 0x41 && id != 0x73)) return PAD_NONE;
    return ~(b0 | b1 << 8) & 0xFFFF;
}
#define PAD_UP (1u << 4)
#define PAD_RIGHT (1u << 5)
#define PAD_DOWN (1u << 6)
#define PAD_LEFT (1u << 7)

/* ---- Scene ------------------------------------------------------------------ */
#define S 200
static const int16_t cube_v[8][3] = {
    {-S, -S, -S}, {S, -S, -S}, {-S, S, -S}, {S, S, -S}, {-S, -S, S}, {S, -S, S}, {-S, S, S}, {S, S, S},
};
/* Faces as top-left, top-right, bottom-left, bottom-right seen from outside,
 * with the outward normal (4096 = 1.0). */
static const struct {
    uint8_t v[4];
    int16_t n[3];
} cube_f[6] = {
    {{0, 1, 2, 3}, {0, 0, -4096}}, {{5, 4, 7, 6}, {0, 0, 4096}},  {{4, 0, 6, 2}, {-4096, 0, 0}},
    {{1, 5, 3, 7}, {4096, 0, 0}},  {{4, 5, 0, 1}, {0, -4096, 0}}, {{2, 3, 6, 7}, {0, 4096, 0}},
};

static int32_t rot[3][3];

static void set_rotation(int yaw, int pitch)
{
    int32_t cy = icos(yaw), sy = isin(yaw), cx = icos(pitch), sx = isin(pitch);
    rot[0][0] = cy;
    rot[0][1] = (sy * sx) >> 12;
    rot[0][2] = (sy * cx) >> 12;
    rot[1][0] = 0;
    rot[1][1] = cx;
    rot[1][2] = -sx;
    rot[2][0] = -sy;
    rot[2][1] = (cy * sx) >> 12;
    rot[2][2] = (cy * cx) >> 12;
    CTC2(0, pack16(rot[0][0], rot[0][1]));
    CTC2(1, pack16(rot[0][2], rot[1][0]));
    CTC2(2, pack16(rot[1][1], rot[1][2]));
    CTC2(3, pack16(rot[2][0], rot[2][1]));
    CTC2(4, (uint16_t)rot[2][2]);
    /* Light matrix: the light direction times the rotation, so the
     * object's own normals light correctly. Light from upper left front. */
    static const int32_t light[3] = {-2364, -2364, -2364};
    int32_t l[3];
    for (int j = 0; j < 3; j++) l[j] = (light[0] * rot[0][j] + light[1] * rot[1][j] + light[2] * rot[2][j]) >> 12;
    CTC2(8, pack16(l[0], l[1]));
    CTC2(9, pack16(l[2], 0));
    CTC2(10, 0);
    CTC2(11, 0);
    CTC2(12, 0);
}

static void gte_setup(void)
{
    CTC2(5, 0);      /* TRX */
    CTC2(6, 0);      /* TRY */
    CTC2(7, 1400);   /* TRZ */
    CTC2(24, (SCREEN_W / 2) << 16);
    CTC2(25, (SCREEN_H / 2) << 16);
    CTC2(26, 300);   /* H: projection distance */
    CTC2(29, 4096 / 24);
    CTC2(30, 4096 / 32); /* ZSF4: sum of four z / 32 */
    CTC2(13, 0x500); /* ambient */
    CTC2(14, 0x500);
    CTC2(15, 0x500);
    CTC2(16, pack16(4096, 0)); /* light colour: white from light 0 */
    CTC2(17, pack16(0, 4096));
    CTC2(18, pack16(0, 0));
    CTC2(19, pack16(4096, 0));
    CTC2(20, 0);
}

static void draw_text(uint32_t *ot_base, int x, int y, const char *s, uint32_t rgb)
{
    uint32_t *p = prim_alloc(1);
    if (!p) return;
    p[1] = 0xE1000000u | 0x400 | TPAGE_FONT;
    uint32_t *first = p;
    for (; *s; s++, x += 8) {
        int c = (unsigned char)*s;
        if (c >= 'a' && c <= 'z') c -= 32;
        if (c < 32 || c > 95 || c == ' ') continue;
        uint32_t *q = prim_alloc(3);
        if (!q) break;
        c -= 32;
        q[1] = 0x74000000u | rgb; /* 8x8 textured sprite, modulated */
        q[2] = pack16(x, y);
        q[3] = (uint32_t)((c / 16) * 8) << 8 | (uint32_t)((c % 16) * 8);
        ot_add(ot_base, 0, q, 3);
    }
    /* The texture page change runs before the glyphs of this bucket. */
    ot_add(ot_base, 0, first, 1);
}

static void draw_background(uint32_t *ot_base, int frame)
{
    uint32_t *p = prim_alloc(8);
    if (!p) return;
    int t = isin(frame * 4) >> 8; /* -16..16 */
    uint32_t top = (uint32_t)(0x30 + t) << 16 | 0x18u << 8 | 0x10u;
    uint32_t bottom = 0x08u << 16 | (uint32_t)(0x20 + t) << 8 | 0x60u;
    p[1] = 0x38000000u | top;
    p[2] = pack16(0, 0);
    p[3] = top;
    p[4] = pack16(SCREEN_W, 0);
    p[5] = bottom;
    p[6] = pack16(0, SCREEN_H);
    p[7] = bottom;
    p[8] = pack16(SCREEN_W, SCREEN_H);
    ot_add(ot_base, OT_LEN - 1, p, 8);
}

static void draw_env(uint32_t *ot_base, int buffer)
{
    uint32_t *p = prim_alloc(3);
    if (!p) return;
    int y0 = buffer * 256;
    p[1] = 0xE3000000u | (uint32_t)y0 << 10;                                     /* top left */
    p[2] = 0xE4000000u | (uint32_t)(y0 + SCREEN_H - 1) << 10 | (SCREEN_W - 1); /* bottom right */
    p[3] = 0xE5000000u | (uint32_t)y0 << 11;                                     /* offset */
    ot_add(ot_base, OT_LEN - 1, p, 3);
}

static int draw_cube(uint32_t *ot_base)
{
    int drawn = 0;
    for (int f = 0; f < 6; f++) {
        const int16_t *a = cube_v[cube_f[f].v[0]], *b = cube_v[cube_f[f].v[1]], *c = cube_v[cube_f[f].v[2]],
                      *d = cube_v[cube_f[f].v[3]];
        MTC2(0, pack16(a[0], a[1]));
        MTC2(1, a[2]);
        MTC2(2, pack16(b[0], b[1]));
        MTC2(3, b[2]);
        MTC2(4, pack16(c[0], c[1]));
        MTC2(5, c[2]);
        GTE_ISSUE(RTPT);
        GTE_ISSUE(NCLIP);
        if ((int32_t)MFC2(24) <= 0) continue; /* facing away */
        uint32_t sxy0 = MFC2(12), sxy1 = MFC2(13), sxy2 = MFC2(14);
        MTC2(0, pack16(d[0], d[1]));
        MTC2(1, d[2]);
        GTE_ISSUE(RTPS);
        uint32_t sxy3 = MFC2(14);
        GTE_ISSUE(AVSZ4);
        int otz = (int)MFC2(7);
        /* Lighting of the face normal, tinted per face. */
        static const uint32_t tint[6] = {0xA0A0A0, 0x60A0C0, 0xC0A060, 0xA0C060, 0xC070A0, 0x80C0C0};
        MTC2(0, pack16(cube_f[f].n[0], cube_f[f].n[1]));
        MTC2(1, cube_f[f].n[2]);
        MTC2(6, tint[f] | 0x2C000000u);
        GTE_ISSUE(NCCS);
        uint32_t rgb = MFC2(22) & 0xFFFFFF;

        uint32_t *p = prim_alloc(9);
        if (!p) break;
        p[1] = 0x2C000000u | rgb; /* textured quad, modulated by the light */
        p[2] = sxy0;
        p[3] = 0x00000000u | (0u << 8) | 0u; /* CLUT unused (15-bit), u,v = 0,0 */
        p[4] = sxy1;
        p[5] = (uint32_t)TPAGE_TEX << 16 | (0u << 8) | 63u;
        p[6] = sxy2;
        p[7] = (63u << 8) | 0u;
        p[8] = sxy3;
        p[9] = (63u << 8) | 63u;
        ot_add(ot_base, otz, p, 9);
        drawn++;
    }
    return drawn;
}

/* Interrupt chain element (kernel C0h functions 02h/03h): next, second
 * function, first function, unused. */
static struct {
    uint32_t next, func2, func1, unused;
} vblank_element;
static volatile uint32_t vblank_count;
static int vblank_polled;

static uint32_t on_vblank(void)
{
    if (!(tw_read32(I_STAT) & 1)) return 0;
    tw_write32(I_STAT, ~1u); /* acknowledge VBlank */
    vblank_count++;
    return 0;
}

static void vblank_start(void)
{
    vblank_element.func1 = (uint32_t)on_vblank;
    tw_kernel_c0(0x02, 0, (uint32_t)&vblank_element);
    tw_write32(I_STAT, ~1u);
    tw_write32(I_MASK, 1); /* VBlank */
    __asm__ volatile("li $4, 2\n\tsyscall\n\tnop" ::: "$2", "$4", "memory"); /* ExitCriticalSection */
}

static void wait_vblank(void)
{
    uint32_t start = vblank_count;
    for (uint32_t i = 0; i < 2000000u; i++)
        if (vblank_count != start) return;
    if (!vblank_polled) {
        vblank_polled = 1;
        printf("demo: no VBlank interrupt arrived; polling the interrupt flag\n");
    }
    for (int i = 0; i < 4000000; i++)
        if (tw_read32(I_STAT) & 1) break;
    tw_write32(I_STAT, ~1u);
}

static void format_number(char *out, uint32_t v, int digits)
{
    for (int i = digits - 1; i >= 0; i--) {
        out[i] = (char)('0' + v % 10);
        v /= 10;
    }
    out[digits] = 0;
}

int main(void)
{
    printf("demo: start\n");
    make_sine();
    tw_write32(DPCR, tw_read32(DPCR) | DPCR_ENABLE(2) | DPCR_ENABLE(6));
    gpu_init();
    make_textures();
    gte_setup();
    demo_tune_start();
    vblank_start();
    printf("demo: textures uploaded, running\n");

    int yaw = 0, pitch = 160;
    int pad_seen = 0;
    char line[32];
    for (uint32_t frame = 0;; frame++) {
        int buffer = (int)(frame & 1);
        uint32_t *ot_base = ot[buffer];
        prim_base = prims[buffer];
        prim_used = 0;

        uint32_t buttons = pad_read();
        if (buttons == PAD_NONE) {
            buttons = 0;
        } else if (!pad_seen) {
            pad_seen = 1;
            printf("demo: pad 1 connected\n");
        }
        if (buttons & (PAD_LEFT | PAD_RIGHT | PAD_UP | PAD_DOWN)) {
            if (buttons & PAD_LEFT) yaw -= 8;
            if (buttons & PAD_RIGHT) yaw += 8;
            if (buttons & PAD_UP) pitch -= 8;
            if (buttons & PAD_DOWN) pitch += 8;
        } else {
            yaw += 5;
            pitch += 2;
        }

        ot_clear(ot_base);
        draw_background(ot_base, (int)frame);
        draw_env(ot_base, buffer);
        set_rotation(yaw, pitch);
        int faces = draw_cube(ot_base);
        draw_text(ot_base, 96, 16, "TARNWHEEL DEMO", 0x60A0B0);
        memcpy(line, "FRAME ", 6);
        format_number(line + 6, frame, 5);
        draw_text(ot_base, 8, SCREEN_H - 20, line, 0x808080);
        memcpy(line, "FACES ", 6);
        format_number(line + 6, (uint32_t)faces, 1);
        draw_text(ot_base, SCREEN_W - 64, SCREEN_H - 20, line, 0x808080);

        demo_tune_frame();
        ot_send(ot_base);
        wait_vblank();
        gp1(0x05000000u | (uint32_t)(buffer * 256) << 10); /* show what was just drawn */
        if (frame == 0 || frame == 60) printf("demo: frame %u, %d faces\n", (unsigned)frame, faces);
    }
    return 0;
}
