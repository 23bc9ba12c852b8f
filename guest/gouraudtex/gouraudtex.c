/* Gouraud-shaded textured quads (GP0 3Ch, and 3Eh semi-transparent) with
 * four different vertex colours, checked pixel by pixel through GPUREAD:
 * each channel is texel x colour / 128, saturated at 31, the colour
 * interpolated as a plane of 8-bit values from the triangle's first vertex
 * (20.12 slopes truncated, half a unit added); the quad is its triangles
 * of vertices 0, 1, 2 and 2, 1, 3, so the fourth vertex's colour belongs
 * to the second one only. Semi-transparent (mode 0 over black), a texel
 * with bit 15 gives half of each modulated channel. Dithered (GP0(E1h)
 * bit 9), each channel is (texel x colour / 16 plus the dither offset of
 * the place, saturated) over 8, and the texture coordinates start without
 * the half unit (as guest/texstretch). Every case is sent four ways: as a
 * DMA linked list filled field by field (bytes and halfwords, as the
 * console's libraries fill their primitives), as a list whose vertex words
 * the GTE projected and stored, as a plain DMA list, and last by GP0
 * writes. */
#include "tw_gpu.h"
#include "tw_gte.h"
#include "tw_guest.h"

#define AT 64
#define BOX 48
#define TEX_X 640

static uint16_t shot[(BOX + 2) * (BOX + 2)];

/* The texture's depth: 2 15-bit, 1 8-bit, 0 4-bit (CLUT at CLUT_X,
 * CLUT_Y). */
static int depth;
#define CLUT_X 768
#define CLUT_Y 480

/* CLUT entry i (1 and up; entry 0 is 0, transparent): bright red
 * channels, some entries with bit 15. */
static uint16_t entry(int i)
{
    return (uint16_t)((31 - (i & 7)) | (4 + (i >> 3 & 15)) << 5 | ((i * 7) & 31) << 10 | (i & 1) << 15);
}

/* The CLUT index of texel (u, v) (0 past the 16 x 16 texels). */
static int index_of(int u, int v)
{
    if (u >= 16 || v >= 16) return 0;
    return depth == 1 ? 1 + (u + 16 * v) % 255 : 1 + (u * 7 + v * 3) % 15;
}

/* 16 x 16 texels; past them the page holds 0 (transparent). */
static uint16_t texel(int u, int v)
{
    if (depth < 2) return index_of(u, v) ? entry(index_of(u, v)) : 0;
    if (u >= 16 || v >= 16) return 0;
    return (uint16_t)((31 - u) | (8 + v) << 5 | (u + v + 1) << 10 | ((u ^ v) & 1) << 15);
}

/* Texels 0..19 of rows 0..16 (and the CLUT) into VRAM in the depth's
 * format. */
static void upload_texture(void)
{
    static uint16_t row[20];
    int u, v, n = 20;
    for (v = 0; v < 17; ++v) {
        for (u = 0; u < 20; ++u) row[u] = 0;
        for (u = 0; u < 20; ++u) {
            if (depth == 2) row[u] = texel(u, v);
            else if (depth == 1) row[u / 2] |= (uint16_t)(index_of(u, v) << (8 * (u & 1)));
            else row[u / 4] |= (uint16_t)(index_of(u, v) << (4 * (u & 3)));
        }
        n = depth == 2 ? 20 : (depth == 1 ? 10 : 6);
        tw_upload(TEX_X, v, n, 1, row);
    }
    for (u = 0; u < 256; u += 16) {
        for (v = 0; v < 16; ++v) row[v] = u + v ? entry(u + v) : 0;
        tw_upload(CLUT_X + u, CLUT_Y, 16, 1, row);
    }
}

/* Sends the quad's packet as a DMA list whose vertex words the GTE
 * projected (RTPS at the depth of H: the same whole positions) and stored
 * with SWC2, as a 3D program builds them. */
static void send_projected(const uint32_t *pk, int n)
{
    static uint32_t node[16];
    int i;
    node[0] = (uint32_t)n << 24 | 0x00FFFFFFu;
    for (i = 0; i < n; ++i) {
        if (i % 3 == 1) {
            MTC2(0, pk[i]);
            MTC2(1, 4096u);
            GTE_RUN(RTPS);
            SWC2(14, &node[1 + i]);
        } else {
            node[1 + i] = pk[i];
        }
    }
    tw_send_list(node);
}

/* Sends the quad's packet as a DMA list node that is built the way the
 * console's libraries fill their primitive structures: colour channels,
 * the command code and texture coordinates stored byte by byte, positions
 * and the CLUT and texpage attributes as halfwords. */
static void send_by_fields(const uint32_t *pk, int n)
{
    static uint32_t node[16];
    volatile uint8_t *b = (volatile uint8_t *)&node[1];
    volatile uint16_t *h = (volatile uint16_t *)&node[1];
    int i;
    node[0] = (uint32_t)n << 24 | 0x00FFFFFFu;
    for (i = 0; i < n; ++i) {
        if (i % 3 == 0) {
            b[4 * i] = (uint8_t)pk[i];
            b[4 * i + 1] = (uint8_t)(pk[i] >> 8);
            b[4 * i + 2] = (uint8_t)(pk[i] >> 16);
            b[4 * i + 3] = (uint8_t)(pk[i] >> 24);
        } else if (i % 3 == 1) {
            h[2 * i] = (uint16_t)pk[i];
            h[2 * i + 1] = (uint16_t)(pk[i] >> 16);
        } else {
            b[4 * i] = (uint8_t)pk[i];
            b[4 * i + 1] = (uint8_t)(pk[i] >> 8);
            h[2 * i + 1] = (uint16_t)(pk[i] >> 16);
        }
    }
    tw_send_list(node);
}

/* How the packet reaches the GPU: GP0 writes, a DMA list, a DMA list of
 * GTE-projected vertices, a DMA list filled field by field. */
static const char *const kHow[4] = {"", ", DMA list", ", GTE-projected DMA list", ", DMA list of fields"};

static int clamp255(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }


int main(void)
{
    static const struct {
        const char *name;
        int x[4], y[4], u[4], v[4];
        uint32_t c[4];
    } quads[] = {
        {"square", {0, 40, 0, 40}, {0, 0, 40, 40}, {0, 15, 0, 15}, {0, 0, 15, 15},
         {0xFF00FFu, 0x8000FFu, 0x4080FFu, 0xFF40C0u}},
        {"bright square", {0, 32, 0, 32}, {0, 0, 32, 32}, {0, 16, 0, 16}, {0, 0, 16, 16},
         {0xFFFFFFu, 0x2040FFu, 0xFF8010u, 0x10FF80u}},
        {"sloped quad", {4, 44, 0, 36}, {0, 6, 40, 46}, {0, 15, 2, 14}, {1, 0, 15, 13},
         {0xC020F0u, 0x30F0A0u, 0x80FF20u, 0x000000u}},
    };
    static const int kTri[2][3] = {{0, 1, 2}, {2, 1, 3}};
    static const char *const kDepth[3] = {", 4-bit CLUT", ", 8-bit CLUT", ""};
    const uint32_t clut = tw_clut(CLUT_X, CLUT_Y);
    uint32_t page;
    char name[96];
    int q, semi, how;

    GTE_ENABLE();
    GTE_PLAIN_VIEW(0x1000);
    tw_gpu_start();
    for (depth = 2; depth >= 0; --depth) {
    page = tw_texpage(TEX_X, 0, depth);
    upload_texture();
    for (how = 3; how >= 0; --how)
    for (q = 0; q < (int)(sizeof quads / sizeof quads[0]); ++q)
        for (semi = 0; semi < 4; ++semi) {
            uint32_t pk[12];
            int n = 0;
            const int dither = semi >> 1;
            struct tw_plane pl[2][5];
            int tx[2][3], ty[2][3], t, i, x, y, bad = 0;
            for (t = 0; t < 2; ++t) {
                int val[5][3], ch;
                for (i = 0; i < 3; ++i) {
                    const int k = kTri[t][i];
                    tx[t][i] = quads[q].x[k];
                    ty[t][i] = quads[q].y[k];
                    for (ch = 0; ch < 3; ++ch) val[ch][i] = (int)(quads[q].c[k] >> (8 * ch)) & 255;
                    val[3][i] = quads[q].u[k];
                    val[4][i] = quads[q].v[k];
                }
                for (ch = 0; ch < 5; ++ch)
                    pl[t][ch] = tw_plane_of(tx[t], ty[t], val[ch], ch >= 3 && dither ? 0 : 0x800);
            }
            tw_fill(0, 0, 256, 256, 0);
            TW_GP0 = 0xE1000000u | page | (uint32_t)dither << 9;
            pk[n++] = (semi & 1 ? 0x3E000000u : 0x3C000000u) | quads[q].c[0];
            for (i = 0; i < 4; ++i) {
                if (i > 0) pk[n++] = quads[q].c[i];
                pk[n++] = tw_xy(AT + quads[q].x[i], AT + quads[q].y[i]);
                pk[n++] = (i == 1 ? page << 16 : (i == 0 ? clut << 16 : 0)) | (uint32_t)quads[q].v[i] << 8 |
                          (uint32_t)quads[q].u[i];
            }
            if (how == 3) send_by_fields(pk, n);
            else if (how == 2) send_projected(pk, n);
            else tw_send(pk, n, how);
            tw_read_rect(AT - 1, AT - 1, BOX + 2, BOX + 2, shot);
            for (y = -1; y <= BOX; ++y)
                for (x = -1; x <= BOX; ++x) {
                    uint16_t want = 0;
                    for (t = 1; t >= 0; --t) {
                        uint16_t tex;
                        int ch, c = 0;
                        if (!tw_covered(tx[t], ty[t], x, y)) continue;
                        tex = texel(tw_plane_at(&pl[t][3], x, y) & 255, tw_plane_at(&pl[t][4], x, y) & 255);
                        for (ch = 0; ch < 3; ++ch) {
                            const int p = ((tex >> (5 * ch)) & 31) * clamp255(tw_plane_at(&pl[t][ch], x, y));
                            int m = p >> 7;
                            if (dither) m = clamp255((p >> 4) + tw_dither_at(AT + x, AT + y)) >> 3;
                            if (m > 31) m = 31;
                            if ((semi & 1) && (tex & 0x8000)) m >>= 1;
                            c |= m << (5 * ch);
                        }
                        want = (uint16_t)(c | (tex & 0x8000));
                        break;
                    }
                    if (shot[(y + 1) * (BOX + 2) + x + 1] != want && bad++ == 0)
                        printf("%s%s%s%s%s: first wrong pixel (%d, %d) 0x%04x, want 0x%04x\n", quads[q].name,
                               semi & 1 ? " semi" : "", dither ? " dithered" : "", kHow[how], kDepth[depth], x, y,
                               shot[(y + 1) * (BOX + 2) + x + 1], want);
                }
            snprintf(name, sizeof name, "%s, GP0 %s%s%s%s", quads[q].name, semi & 1 ? "3Eh" : "3Ch",
                     dither ? ", dithered" : "", kHow[how], kDepth[depth]);
            check_eq(name, (uint32_t)bad, 0);
        }
    }
    TW_GP0 = 0xE1000000u;
    guest_done();
}
