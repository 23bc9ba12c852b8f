/* Textured triangles and quads against the console's rules, pixel by pixel
 * through GPUREAD:
 *  - coverage: the top-left fill rule, the right and bottom edges excluded
 *    (tw_covered()), the same for untextured and textured triangles;
 *  - texels: u and v as planes from the first vertex, 20.12 slopes
 *    truncated, half a unit added (undithered), the quad's second triangle
 *    (vertices 2, 1, 3) with its own planes.
 * Cases: fixed shapes (vertical left and right edges, slopes, small
 * squares as two triangles) and a run of pseudo-random triangles, each
 * drawn raw (GP0 25h), modulated by 808080h (24h), gouraud-modulated by
 * 808080h at every vertex (34h), semi-transparent raw (27h, mode 0 over
 * black: a texel with bit 15 gives half of each channel), and with
 * dithering on: modulated and gouraud dithered (texture coordinates
 * without the half unit, as guest/texstretch), raw not dithered. Every
 * case is sent by GP0 writes, and the fixed shapes and a few random
 * triangles also (first) as DMA linked lists. */
#include "tw_gpu.h"
#include "tw_guest.h"

#define AT 64
#define BOX 48
#define TEX_X 640

static uint16_t shot[(BOX + 4) * (BOX + 4)];

/* Every other texel has bit 15 (blended when semi-transparent). */
static uint16_t texel(int u, int v)
{
    return (uint16_t)((1 + ((u * 37 + v * 91) & 0x7FFE)) | ((u + v) & 1) << 15);
}

static void upload_texture(void)
{
    static uint16_t row[64];
    int u, v;
    for (v = 0; v < 64; ++v) {
        for (u = 0; u < 64; ++u) row[u] = texel(u, v);
        tw_upload(TEX_X, v, 64, 1, row);
    }
}

static const char *const kKind[] = {"flat", "raw", "modulated", "gouraud", "semi-transparent",
                                    "modulated, dithered", "gouraud, dithered", "raw, dither on"};
#define KINDS 8


/* A texel under 808080h with dither offset d: each channel x 8 plus d,
 * saturated, over 8; bit 15 kept. */
static uint16_t dithered(uint16_t t, int d)
{
    uint16_t c = t & 0x8000;
    int ch;
    for (ch = 0; ch < 3; ++ch) {
        int v = ((t >> (5 * ch)) & 31) * 8 + d;
        v = v < 0 ? 0 : (v > 255 ? 255 : v);
        c |= (uint16_t)((v >> 3) << (5 * ch));
    }
    return c;
}

/* Packets by GP0 writes (0) or as DMA linked lists (1). */
static int as_list;

/* Draws triangle (vx, vy, tu, tv) offset by AT in kind k. */
static void draw(int k, const int *vx, const int *vy, const int *tu, const int *tv)
{
    uint32_t w[10];
    int n = 0;
    static const uint32_t op[KINDS] = {0x20FFFFFFu, 0x25808080u, 0x24808080u, 0x34808080u,
                                       0x27808080u, 0x24808080u, 0x34808080u, 0x25808080u};
    const uint32_t page = tw_texpage(TEX_X, 0, 2);
    int i;
    TW_GP0 = 0xE1000000u | page | (k >= 5 ? 1u << 9 : 0);
    w[n++] = op[k];
    for (i = 0; i < 3; ++i) {
        if ((op[k] >> 24 & 0x30) == 0x30 && i > 0) w[n++] = 0x808080u;
        w[n++] = tw_xy(AT + vx[i], AT + vy[i]);
        if (k == 0) continue;
        w[n++] = (i == 1 ? page << 16 : 0) | (uint32_t)tv[i] << 8 | (uint32_t)tu[i];
    }
    tw_send(w, n, as_list);
}

/* Wrong pixels of kind k over triangles (vertex index lists tri[0..n-1])
 * of the points (px, py, pu, pv), drawn one after the other. */
static int wrong(int k, const int *px, const int *py, const int *pu, const int *pv,
                 const int (*tri)[3], int n, const char *name)
{
    int vx[2][3], vy[2][3], tu[2][3], tv[2][3], t, i, x, y, bad = 0;
    struct tw_plane plu[2], plv[2];
    tw_fill(0, 0, 256, 256, 0);
    for (t = 0; t < n; ++t) {
        for (i = 0; i < 3; ++i) {
            vx[t][i] = px[tri[t][i]];
            vy[t][i] = py[tri[t][i]];
            tu[t][i] = pu[tri[t][i]];
            tv[t][i] = pv[tri[t][i]];
        }
        /* Dithered polygons step their texture coordinates without the
         * half unit. */
        plu[t] = tw_plane_of(vx[t], vy[t], tu[t], k == 5 || k == 6 ? 0 : 0x800);
        plv[t] = tw_plane_of(vx[t], vy[t], tv[t], k == 5 || k == 6 ? 0 : 0x800);
        draw(k, vx[t], vy[t], tu[t], tv[t]);
    }
    tw_read_rect(AT - 2, AT - 2, BOX + 4, BOX + 4, shot);
    for (y = -2; y < BOX + 2; ++y)
        for (x = -2; x < BOX + 2; ++x) {
            uint16_t want = 0;
            for (t = n - 1; t >= 0; --t) {
                uint16_t c;
                if (!tw_covered(vx[t], vy[t], x, y)) continue;
                c = k == 0 ? 0x7FFF : texel(tw_plane_at(&plu[t], x, y) & 255, tw_plane_at(&plv[t], x, y) & 255);
                if (k == 4 && (c & 0x8000)) c = (uint16_t)(0x8000 | ((c >> 1) & 0x3DEF));
                if (k == 5 || k == 6) c = dithered(c, tw_dither_at(AT + x, AT + y));
                want = c;
                break;
            }
            if (shot[(y + 2) * (BOX + 4) + x + 2] != want && bad++ == 0)
                printf("%s %s: first wrong pixel (%d, %d) 0x%04x, want 0x%04x\n", name, kKind[k], x, y,
                       shot[(y + 2) * (BOX + 4) + x + 2], want);
        }
    return bad;
}

static uint32_t seed = 12345;
static int rnd(int n)
{
    seed = seed * 1103515245u + 12345u;
    return (int)((seed >> 16) % (uint32_t)n);
}

int main(void)
{
    /* Fixed shapes: each six points, triangles 0 1 2 (and 2 1 3 for the
     * quads). */
    static const struct {
        const char *name;
        int quad;
        int x[4], y[4], u[4], v[4];
    } shapes[] = {
        {"left vertical edge", 0, {0, 20, 0}, {0, 10, 30}, {0, 20, 0}, {0, 10, 30}},
        {"right vertical edge", 0, {20, 20, 0}, {0, 30, 12}, {20, 20, 0}, {0, 30, 12}},
        {"right vertical edge, texture stretched", 0, {20, 20, 0}, {0, 30, 12}, {9, 9, 0}, {0, 13, 5}},
        {"sloped edges", 0, {5, 31, 13}, {0, 17, 40}, {3, 40, 10}, {1, 17, 45}},
        {"shallow slopes", 0, {0, 45, 9}, {0, 7, 13}, {0, 45, 9}, {0, 7, 13}},
        {"square 4x4 as two triangles", 1, {0, 4, 0, 4}, {0, 0, 4, 4}, {0, 4, 0, 4}, {0, 0, 4, 4}},
        {"square 8x8 as two triangles", 1, {0, 8, 0, 8}, {0, 0, 8, 8}, {0, 8, 0, 8}, {0, 0, 8, 8}},
        {"square 8x8, texels 0..7", 1, {0, 8, 0, 8}, {0, 0, 8, 8}, {0, 7, 0, 7}, {0, 0, 7, 7}},
        {"square 16x16, 8 texels", 1, {0, 16, 0, 16}, {0, 0, 16, 16}, {0, 8, 0, 8}, {0, 0, 8, 8}},
        {"quad, sloped", 1, {3, 30, 0, 41}, {0, 5, 28, 33}, {0, 40, 2, 44}, {0, 3, 30, 40}},
    };
    static const int kQuad[2][3] = {{0, 1, 2}, {2, 1, 3}};
    char name[96];
    int s, k, r;

    tw_gpu_start();
    upload_texture();
    for (as_list = 1; as_list >= 0; --as_list) {
        const char *how = as_list ? ", DMA list" : "";
        seed = 12345;
        for (s = 0; s < (int)(sizeof shapes / sizeof shapes[0]); ++s)
            for (k = 0; k < KINDS; ++k) {
                snprintf(name, sizeof name, "%s, %s%s", shapes[s].name, kKind[k], how);
                check_eq(name,
                         (uint32_t)wrong(k, shapes[s].x, shapes[s].y, shapes[s].u, shapes[s].v, kQuad,
                                         shapes[s].quad ? 2 : 1, name),
                         0);
            }
        /* The list pass takes the first few random triangles. */
        for (r = 0; r < (as_list ? 8 : 40); ++r) {
            int x[3], y[3], u[3], v[3], i;
            for (i = 0; i < 3; ++i) {
                x[i] = rnd(BOX);
                y[i] = rnd(BOX);
                u[i] = rnd(64);
                v[i] = rnd(64);
            }
            for (k = 0; k < KINDS; ++k) {
                snprintf(name, sizeof name, "random triangle %d, %s%s", r, kKind[k], how);
                check_eq(name, (uint32_t)wrong(k, x, y, u, v, kQuad, 1, name), 0);
            }
        }
    }
    TW_GP0 = 0xE1000000u;
    guest_done();
}
