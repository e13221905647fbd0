/*
 * Builds each frame as a linked list of GPU packets and sends it by DMA, alternating between two
 * VRAM buffers. gpu_init prepares the display and uploads the textures once. After that,
 * gpu_begin_frame shows the finished buffer, empties the other one's ordering table and resets the
 * packet pool; the sprite, text and draw-mode calls add packets through gpu_prim; gpu_end_frame
 * sends the list. They all share s_draw and s_next, so drawing calls belong between begin and end.
 */
#include "demo_gpu.h"

#include "font5x7.h"

#define PACKET_WORDS 8192

typedef struct FrameBuffer {
    u32 ot[OT_LEN];
    u32 packets[PACKET_WORDS];
} FrameBuffer;

static FrameBuffer s_fb[2];
static u32 s_draw;  /* buffer being drawn: 0 or 1 (VRAM y 0 or 256) */
static u32* s_next; /* next free packet word */

static void gpu_wait_ready(void)
{
    /* The poll count is bounded, so a GPU that never reports ready delays the program but cannot
       hang it. */
    for (u32 n = 0; n < 0x100000u && !(GPU_STAT & GPUSTAT_CMD_READY); n++) {
    }
}

static void gp0_words(const u32* w, u32 n)
{
    gpu_wait_ready();
    for (u32 i = 0; i < n; i++) GPU_GP0 = w[i];
}

/* CPU upload of w x h halfwords to VRAM (x, y). */
static void vram_upload(u32 x, u32 y, u32 w, u32 h, const u16* data)
{
    const u32 head[3] = {0xA0000000u, (y << 16) | x, (h << 16) | w};
    gp0_words(head, 3);
    const u32 n = w * h;
    /* Each port write carries two halfwords, the left pixel in the low half; an odd count is
       padded with 0. */
    for (u32 i = 0; i < n; i += 2) {
        const u32 lo = data[i];
        const u32 hi = i + 1 < n ? data[i + 1] : 0;
        GPU_GP0 = lo | (hi << 16);
    }
}

static u16 rgb15(u32 r, u32 g, u32 b) { return (u16)((r >> 3) | ((g >> 3) << 5) | ((b >> 3) << 10)); }

/* 4-bit texel (x, y) of a w-texel-wide image stored as halfwords. */
static void put_texel(u16* img, u32 w, u32 x, u32 y, u32 c)
{
    /* Four texels share a halfword, the leftmost in the low bits: x = 5 lands in the row's second
       halfword, bits 4 to 7. The width must therefore be a multiple of 4. */
    u16* p = &img[y * (w / 4) + x / 4];
    const u32 shift = (x & 3) * 4;
    *p = (u16)((*p & ~(0xFu << shift)) | ((c & 0xF) << shift));
}

static u16 s_tex[64 * 64 / 4];
static u16 s_ball[16 * 16 / 4];
static u16 s_font[128 * 32 / 4];

static void build_textures(void)
{
    /* Cube face: a two-tone checker with a frame and a large "Q". */
    for (u32 y = 0; y < 64; y++)
        for (u32 x = 0; x < 64; x++) {
            u32 c = (((x >> 3) ^ (y >> 3)) & 1) ? 2 : 3;
            if (x < 3 || y < 3 || x > 60 || y > 60) c = 1;
            put_texel(s_tex, 64, x, y, c);
        }
    const unsigned char* q = font5x7_glyph('Q');
    /* Each glyph bit becomes a 6x6 block, so the letter covers 30x42 texels; starting at 17,11
       centres it in the 64x64 face. */
    for (u32 r = 0; r < 7; r++)
        for (u32 c = 0; c < 5; c++)
            if (q[r] & (0x10u >> c))
                for (u32 dy = 0; dy < 6; dy++)
                    for (u32 dx = 0; dx < 6; dx++) put_texel(s_tex, 64, 17 + c * 6 + dx, 11 + r * 6 + dy, 4);
    const u16 cube_clut[16] = {0, rgb15(250, 250, 255), rgb15(40, 90, 200), rgb15(70, 150, 240), rgb15(255, 210, 60)};

    /* Ball: a shaded disc, index 0 outside (transparent). */
    for (u32 y = 0; y < 16; y++)
        for (u32 x = 0; x < 16; x++) {
            /* Doubled coordinates put the centre between texels 7 and 8 without fractions; 225 is
               the radius 15 squared. */
            const s32 dx = (s32)x * 2 - 15, dy = (s32)y * 2 - 15;
            const s32 d2 = dx * dx + dy * dy;
            u32 c = 0;
            if (d2 <= 225) {
                /* Shade grows with the distance from a highlight at texel 5,5: there h2 is 0 and c
                   is 1, at 8,8 h2 is 72 and c is 2. The cap of 7 matches the last colour filled in
                   ball_clut. */
                const s32 hx = (s32)x * 2 - 10, hy = (s32)y * 2 - 10;
                const s32 h2 = hx * hx + hy * hy;
                c = 1 + (u32)(h2 / 64);
                if (c > 7) c = 7;
            }
            put_texel(s_ball, 16, x, y, c);
        }
    u16 ball_clut[16] = {0};
    for (u32 i = 1; i < 8; i++) ball_clut[i] = rgb15(255 - i * 18, 200 - i * 22, 60 - i * 6) | 0x8000u;

    /* Font: glyph rows into 8x8 cells, set pixels index 1. */
    for (u32 ch = 0; ch < 64; ch++) {
        const unsigned char* g = font5x7_glyphs[ch];
        /* Sixteen cells to a row: glyph 33 goes to 8,16. text_pass computes the same layout, so
           the two must change together. */
        const u32 cx = (ch % 16) * 8, cy = (ch / 16) * 8;
        for (u32 r = 0; r < 7; r++)
            for (u32 c = 0; c < 5; c++)
                if (g[r] & (0x10u >> c)) put_texel(s_font, 128, cx + c, cy + r, 1);
    }
    const u16 font_clut[16] = {0, 0x7FFF};
    const u16 shadow_clut[16] = {0, 0x8000u | rgb15(8, 8, 24)};

    /* Widths are in VRAM halfwords, a quarter of the texel width: 64 texels give 16. The font's y
       of 64 is the 64 that text_pass adds to v. */
    vram_upload(640, 0, 16, 64, s_tex);
    vram_upload(640 + 16, 0, 4, 16, s_ball);
    vram_upload(640, 64, 32, 32, s_font);
    vram_upload(0, CLUT_Y, 16, 1, cube_clut);
    vram_upload(16, CLUT_Y, 16, 1, ball_clut);
    vram_upload(32, CLUT_Y, 16, 1, font_clut);
    vram_upload(48, CLUT_Y, 16, 1, shadow_clut);
}

void gpu_init(void)
{
    GPU_GP1 = 0x00000000u;
    /* The display stays off until the textures are uploaded and the DMA channels are enabled. */
    GPU_GP1 = 0x03000001u;
    GPU_GP1 = 0x08000001u;
    GPU_GP1 = 0x06000000u | (0xC60u << 12) | 0x260u;
    GPU_GP1 = 0x07000000u | ((16u + SCREEN_H) << 10) | 16u;
    GPU_GP1 = 0x05000000u;
    /* Both buffers black. */
    const u32 clear[6] = {0x02000000u, 0, (512u << 16) | 320u};
    gp0_words(clear, 3);
    build_textures();
    DMA_DPCR = DMA_DPCR | 0x00000800u | 0x08000000u; /* GPU and OTC channels on */
    /* The first gpu_begin_frame then shows buffer 1 and flips to draw into buffer 0. */
    s_draw = 1;
    GPU_GP1 = 0x03000000u;
}

static void ot_clear(u32* ot)
{
    /* This DMA channel writes downwards from the last entry, linking each entry to the one below
       and ending the list at entry 0. High slots are therefore drawn first and slot 0 last, on
       top. */
    DMA_MADR(DMA_OTC) = (u32)&ot[OT_LEN - 1] & 0xFFFFFFu;
    DMA_BCR(DMA_OTC) = OT_LEN;
    DMA_CHCR(DMA_OTC) = 0x11000002u;
    for (u32 n = 0; n < 0x100000u && (DMA_CHCR(DMA_OTC) & DMA_BUSY); n++) {
    }
}

void gpu_begin_frame(u32 background)
{
    /* Show the buffer finished last frame. */
    GPU_GP1 = 0x05000000u | ((s_draw * 256u) << 10);
    s_draw ^= 1;
    FrameBuffer* fb = &s_fb[s_draw];
    ot_clear(fb->ot);
    s_next = fb->packets;

    /* Drawn first: the environment of this buffer and its background. */
    const u32 y0 = s_draw * 256u;
    /* The pool was reset just above, so this request cannot return NULL. */
    u32* p = gpu_prim(OT_LEN - 1, 8);
    p[1] = 0xE1000000u | 0x200u | 0x400u | TPAGE_DEMO;
    p[2] = 0xE3000000u | (y0 << 10);
    p[3] = 0xE4000000u | ((y0 + SCREEN_H - 1) << 10) | (SCREEN_W - 1);
    /* The drawing offset lets callers use the same coordinates for both buffers. The fill below
       ignores it, so its position carries y0 itself. */
    p[4] = 0xE5000000u | (y0 << 11);
    p[5] = 0x02000000u | gp_rgb(background);
    p[6] = y0 << 16;
    p[7] = ((u32)SCREEN_H << 16) | SCREEN_W;
}

void gpu_end_frame(void)
{
    FrameBuffer* fb = &s_fb[s_draw];
    for (u32 n = 0; n < 0x100000u && !(GPU_STAT & GPUSTAT_DMA_READY); n++) {
    }
    GPU_GP1 = 0x04000002u;
    DMA_MADR(DMA_GPU) = (u32)&fb->ot[OT_LEN - 1] & 0xFFFFFFu;
    DMA_BCR(DMA_GPU) = 0;
    /* Linked-list mode: the DMA follows the table from its last entry and sends each packet's
       words. The wait after it, also bounded, gives the transfer time to finish before the caller
       goes on. */
    DMA_CHCR(DMA_GPU) = 0x01000401u;
    for (u32 n = 0; n < 0x400000u && (DMA_CHCR(DMA_GPU) & DMA_BUSY); n++) {
    }
}

/* Reserves `words` words, the link word included, and puts the packet at the head of slot z, so
   within a slot the last one added is drawn first. The caller fills p[1] onwards and must handle
   NULL, returned when the pool is short. */
u32* gpu_prim(u32 z, u32 words)
{
    FrameBuffer* fb = &s_fb[s_draw];
    if (z >= OT_LEN) z = OT_LEN - 1;
    if (s_next + words + 1 > fb->packets + PACKET_WORDS) return NULL;
    u32* p = s_next;
    s_next += words;
    /* The top byte counts the words after the link, so a 5-word sprite stores 4; the low 24 bits
       point to the slot's previous head. */
    p[0] = ((words - 1) << 24) | (fb->ot[z] & 0xFFFFFFu);
    fb->ot[z] = (u32)p & 0xFFFFFFu;
    return p;
}

void gpu_sprite(s32 x, s32 y, u32 u, u32 v, u32 w, u32 h, u32 clut, u32 rgb, u32 z)
{
    u32* p = gpu_prim(z, 5);
    if (!p) return;
    p[1] = 0x64000000u | gp_rgb(rgb);
    /* Masking to 16 bits keeps a negative x from spilling into y: -1 becomes 0xFFFF. */
    p[2] = ((u32)(y & 0xFFFF) << 16) | ((u32)x & 0xFFFFu);
    p[3] = (clut << 16) | (v << 8) | u;
    p[4] = (h << 16) | w;
}

/* The glyph a Shift-JIS pair is drawn with: full-width digits, letters and
   the full-width space look like their ASCII forms; 0 for any other pair. */
static int sjis_ascii(u32 code)
{
    if (code == 0x8140u) return ' ';
    if (code >= 0x824Fu && code <= 0x8258u) return (int)('0' + code - 0x824Fu);
    if (code >= 0x8260u && code <= 0x8279u) return (int)('A' + code - 0x8260u);
    if (code >= 0x8281u && code <= 0x829Au) return (int)('a' + code - 0x8281u);
    return 0;
}

static int sjis_lead(u32 b) { return (b >= 0x81u && b <= 0x9Fu) || (b >= 0xE0u && b <= 0xFCu); }

/* One pass of the text in one colour: glyph sprites in `clut`, and for
   two-byte characters without a glyph a filled cell in `fill`. */
static void text_pass(s32 x, s32 y, u32 rgb, u32 clut, u32 fill, const char* text)
{
    const s32 x0 = x;
    for (; *text; text++) {
        u32 ch = (unsigned char)*text;
        if (ch == '\n') {
            x = x0;
            y += 10;
            continue;
        }
        /* The check on text[1] keeps a lead byte at the end of the string from stepping over the
           terminating zero. */
        if (sjis_lead(ch) && text[1]) {
            const u32 code = (ch << 8) | (unsigned char)text[1];
            text++;
            ch = (u32)sjis_ascii(code);
            if (!ch) {
                u32* p = gpu_prim(0, 4);
                if (!p) return;
                p[1] = 0x60000000u | gp_rgb(fill);
                p[2] = ((u32)(y & 0xFFFF) << 16) | ((u32)x & 0xFFFFu);
                p[3] = (7u << 16) | 5u;
                x += 6;
                continue;
            }
        }
        if (ch != ' ') {
            const unsigned char* g = font5x7_glyph((int)ch);
            /* Glyphs are 7 bytes each, so the byte offset divided by 7 is the cell number: 33
               gives u = 8, v = 80. */
            const u32 index = (u32)(g - font5x7_glyphs[0]) / 7;
            u32* p = gpu_prim(0, 4);
            if (!p) return;
            p[1] = 0x74000000u | gp_rgb(rgb);
            p[2] = ((u32)(y & 0xFFFF) << 16) | ((u32)x & 0xFFFFu);
            p[3] = (clut << 16) | ((64 + (index / 16) * 8) << 8) | ((index % 16) * 8);
        }
        x += 6;
    }
}

/* Text with a one-pixel shadow; slot 0, so it lies over everything. */
void gpu_text(s32 x, s32 y, u32 rgb, const char* text)
{
    /* The coloured pass goes in first because later packets in a slot are drawn earlier, which
       leaves the shadow underneath. */
    text_pass(x, y, rgb, CLUT_FONT, rgb, text);
    text_pass(x + 1, y + 1, 0x808080u, CLUT_FONT_SHADOW, 0x080818u, text);
}

/* Sprite packets carry no texture page, so they use the last one set. To affect sprites in the
   same slot, this must be added after them. */
void gpu_draw_mode(u32 z, u32 tpage)
{
    u32* p = gpu_prim(z, 2);
    if (p) p[1] = 0xE1000000u | 0x200u | 0x400u | tpage;
}
