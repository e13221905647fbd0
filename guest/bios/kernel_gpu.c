/* The kernel's own screen: a 320x240 display for the intro and the error
   screen, drawn with flat rectangles by the CPU. */
#include "bios.h"
#include "font5x7.h"

#define SCREEN_W 320
#define SCREEN_H 240

void gpu_wait_idle(void)
{
    for (u32 n = 0; n < 0x100000u; n++)
        if (GPU_STAT & GPUSTAT_CMD_READY) return;
}

void gp0(u32 word) { GPU_GP0 = word; }

/* Colours are written 0xRRGGBB; the GPU takes them with red in the low byte. */
u32 gp_rgb(u32 rgb) { return ((rgb & 0xFFu) << 16) | (rgb & 0xFF00u) | ((rgb >> 16) & 0xFFu); }

void screen_init(void)
{
    GPU_GP1 = 0x00000000u;                                  /* reset */
    GPU_GP1 = 0x03000001u;                                  /* display off */
    GPU_GP1 = 0x08000001u;                                  /* 320 wide, 240 lines, NTSC, 15-bit */
    GPU_GP1 = 0x06000000u | (0xC60u << 12) | 0x260u;        /* horizontal range: 320 dots */
    GPU_GP1 = 0x07000000u | ((16u + SCREEN_H) << 10) | 16u; /* vertical range: 240 lines */
    GPU_GP1 = 0x05000000u;                                  /* display starts at VRAM 0,0 */
    gpu_wait_idle();
    gp0(0xE1000400u);                                       /* drawing to the displayed area allowed */
    gp0(0xE3000000u);                                       /* drawing area 0,0 .. 319,239 */
    gp0(0xE4000000u | ((SCREEN_H - 1) << 10) | (SCREEN_W - 1));
    gp0(0xE5000000u);                                       /* no drawing offset */
    gp0(0xE6000000u);                                       /* no mask bit */
    screen_clear(0);
    GPU_GP1 = 0x03000000u;                                  /* display on */
}

void screen_fill(s32 x, s32 y, s32 w, s32 h, u32 rgb)
{
    if (w <= 0 || h <= 0) return;
    gpu_wait_idle();
    gp0(0x60000000u | gp_rgb(rgb));
    gp0(((u32)y << 16) | ((u32)x & 0xFFFFu));
    gp0(((u32)h << 16) | (u32)w);
}

void screen_clear(u32 rgb)
{
    gpu_wait_idle();
    gp0(0x02000000u | gp_rgb(rgb));
    gp0(0);
    gp0(((u32)SCREEN_H << 16) | SCREEN_W);
}

/* Text at (x, y), each font pixel a scale x scale square; characters are
   6 * scale apart, lines 9 * scale. */
void screen_text(s32 x, s32 y, s32 scale, u32 rgb, const char* text)
{
    const s32 x0 = x;
    for (; *text; text++) {
        if (*text == '\n') {
            x = x0;
            y += 9 * scale;
            continue;
        }
        const unsigned char* rows = font5x7_glyph((unsigned char)*text);
        for (s32 r = 0; r < FONT5X7_H; r++) {
            const u32 bits = rows[r];
            /* Runs of set pixels become one rectangle each. */
            for (s32 c = 0; c < FONT5X7_W;) {
                if (!(bits & (0x10u >> c))) {
                    c++;
                    continue;
                }
                s32 run = 1;
                while (c + run < FONT5X7_W && (bits & (0x10u >> (c + run)))) run++;
                screen_fill(x + c * scale, y + r * scale, run * scale, scale, rgb);
                c += run;
            }
        }
        x += 6 * scale;
    }
}
