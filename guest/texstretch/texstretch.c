/* Textured 15-bit quads (GP0 2Ch, colour 808080h) whose texture of 16 x 8
 * texels is stretched over 2, 2.5 and 3 pixels a texel, checked pixel by
 * pixel through GPUREAD. Each attribute steps as a plane from the first
 * vertex, its slopes taken in 20.12 fixed point and truncated:
 *  - dithered, the texture coordinates start at the vertex's own value:
 *    every texel covers its share of the bar, the last column and row
 *    show the texture's last texels;
 *  - not dithered, they start half a texel on (as the console-captured
 *    picture of ps1-tests' uv-interpolation shows): the texture comes
 *    half a texel early and the last column and row read the texels past
 *    its end (transparent here).
 * The quad is its triangles of vertices 0, 1, 2 and 2, 1, 3, each with its
 * own planes. Dithered pixels are texel x 8 plus the dither offset of their
 * place, saturated, over 8. */
#include "tw_gpu.h"
#include "tw_guest.h"

#define TEX_X 640
#define TW 16
#define TH 8


static uint16_t texel(int u, int v)
{
    if (u >= TW || v >= TH) return 0;
    return (uint16_t)((2 * u + 1) | (3 * v + 4) << 5 | (31 - u) << 10);
}

static int dithered(int c, int d)
{
    int v = c * 8 + d;
    v = v < 0 ? 0 : (v > 255 ? 255 : v);
    return v >> 3;
}

static uint16_t shot[50 * 26];

int main(void)
{
    static uint16_t row[TW + 2];
    int u, v, k, dither;
    char name[64];
    tw_gpu_start();
    for (v = 0; v <= TH; ++v) {
        for (u = 0; u < TW + 2; ++u) row[u] = texel(u, v);
        tw_upload(TEX_X, v, TW + 2, 1, row);
    }
    for (dither = 1; dither >= 0; --dither)
        for (k = 0; k < 3; ++k) {
            const int x0 = 16, y0 = 16, w = 32 + 8 * k, h = 16 + 4 * k;
            /* The quad's triangles: vertices 0, 1, 2 and 2, 1, 3. */
            const int qx[4] = {x0, x0 + w, x0, x0 + w}, qy[4] = {y0, y0, y0 + h, y0 + h};
            const int qu[4] = {0, TW, 0, TW}, qv[4] = {0, 0, TH, TH};
            static const int kTri[2][3] = {{0, 1, 2}, {2, 1, 3}};
            struct tw_plane pu[2], pv[2];
            int tx[2][3], ty[2][3];
            int x, y, t, bad = 0;
            for (t = 0; t < 2; ++t) {
                int tu[3], tv[3], i;
                for (i = 0; i < 3; ++i) {
                    tx[t][i] = qx[kTri[t][i]];
                    ty[t][i] = qy[kTri[t][i]];
                    tu[i] = qu[kTri[t][i]];
                    tv[i] = qv[kTri[t][i]];
                }
                pu[t] = tw_plane_of(tx[t], ty[t], tu, dither ? 0 : 0x800);
                pv[t] = tw_plane_of(tx[t], ty[t], tv, dither ? 0 : 0x800);
            }
            tw_fill(0, 0, 128, 64, 0);
            TW_GP0 = 0xE1000000u | tw_texpage(TEX_X, 0, 2) | (uint32_t)dither << 9;
            TW_GP0 = 0x2C808080u;
            TW_GP0 = tw_xy(x0, y0);
            TW_GP0 = 0;
            TW_GP0 = tw_xy(x0 + w, y0);
            TW_GP0 = tw_texpage(TEX_X, 0, 2) << 16 | TW;
            TW_GP0 = tw_xy(x0, y0 + h);
            TW_GP0 = TH << 8;
            TW_GP0 = tw_xy(x0 + w, y0 + h);
            TW_GP0 = TH << 8 | TW;
            tw_read_rect(x0, y0, w + 2, h + 1, shot);
            for (y = 0; y <= h; ++y)
                for (x = 0; x <= w; ++x) {
                    uint16_t want = 0;
                    if (x < w && y < h) {
                        const int in = tw_covered(tx[0], ty[0], x0 + x, y0 + y) ? 0 : 1;
                        const uint16_t t = texel(tw_plane_at(&pu[in], x0 + x, y0 + y),
                                                 tw_plane_at(&pv[in], x0 + x, y0 + y));
                        const int d = dither ? tw_dither_at(x0 + x, y0 + y) : 0;
                        if (t)
                            want = (uint16_t)(dithered(t & 31, d) | dithered((t >> 5) & 31, d) << 5 |
                                              dithered((t >> 10) & 31, d) << 10);
                    }
                    if (shot[y * (w + 2) + x] != want && bad++ == 0)
                        printf("%s %d px: first wrong pixel (%d, %d) 0x%04x, want 0x%04x\n",
                               dither ? "dithered" : "plain", w, x, y, shot[y * (w + 2) + x], want);
                }
            snprintf(name, sizeof name, "%s quad, 16 texels over %d px", dither ? "dithered" : "undithered", w);
            check_eq(name, (uint32_t)bad, 0);
        }
    TW_GP0 = 0xE1000000u;
    guest_done();
}
