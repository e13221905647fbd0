/* The kernel's own screen (a 320x240 display for the intro and the error
   screen, drawn with flat rectangles by the CPU) and the GPU functions
   programs call, A(46h)..A(4Eh). */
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

/* --- The GPU functions (A(46h)..A(4Eh)) --------------------------------------------- */
#define GPUSTAT_DMA_DIR 0x60000000u
#define GPU_TIMEOUT 0x1000000u

/* A(4Eh) gpu_sync(): the GPU ready for more (and a DMA in flight ended, the
   DMA request then switched off); 0, or -1 after a long time-out. */
s32 k_gpu_sync(void)
{
    if (!(GPU_STAT & GPUSTAT_DMA_DIR)) {
        for (u32 n = 0; n < GPU_TIMEOUT; n++)
            if (GPU_STAT & GPUSTAT_DMA_READY) return 0;
        return -1;
    }
    u32 n = 0;
    while (DMA_CHCR(DMA_GPU) & DMA_BUSY)
        if (++n > GPU_TIMEOUT) return -1;
    while (!(GPU_STAT & GPUSTAT_DMA_READY)) {
    }
    GPU_GP1 = 0x04000000u;
    return 0;
}

/* A(46h) GPU_dw(x, y, w, h, src): a rectangle to VRAM by the CPU, two
   pixels a word (an odd pixel count leaves the last one out); the address
   after the words sent. */
u32 k_gpu_dw(u32 x, u32 y, u32 w, u32 h, const u32* src)
{
    for (u32 n = 0; n < GPU_TIMEOUT && !(GPU_STAT & GPUSTAT_CMD_READY); n++) {
    }
    GPU_GP0 = 0xA0000000u;
    GPU_GP0 = (y << 16) | (x & 0xFFFFu);
    GPU_GP0 = (h << 16) | (w & 0xFFFFu);
    const u32 words = (w & 0xFFFFu) * (h & 0xFFFFu) / 2;
    for (u32 i = 0; i < words; i++) GPU_GP0 = src[i];
    return (u32)(src + words);
}

/* A(47h) gpu_send_dma(x, y, w, h, src): the same rectangle by DMA, in
   blocks of 16 words. */
u32 k_gpu_send_dma(u32 x, u32 y, u32 w, u32 h, const u32* src)
{
    k_gpu_sync();
    GPU_GP0 = 0xA0000000u;
    GPU_GP0 = (y << 16) | (x & 0xFFFFu);
    GPU_GP0 = (h << 16) | (w & 0xFFFFu);
    GPU_GP1 = 0x04000002u;
    DMA_DPCR = DMA_DPCR | 0x800u;
    DMA_MADR(DMA_GPU) = (u32)src;
    DMA_BCR(DMA_GPU) = (((w & 0xFFFFu) * (h & 0xFFFFu) / 32) << 16) | 0x10u;
    DMA_CHCR(DMA_GPU) = 0x01000201u;
    return 0;
}

/* A(48h) SendGP1Command(word). */
void k_send_gp1(u32 word) { GPU_GP1 = word; }

/* A(49h) GPU_cw(word): one GP0 word once the GPU is ready; gpu_sync's result. */
s32 k_gpu_cw(u32 word)
{
    const s32 r = k_gpu_sync();
    GPU_GP0 = word;
    return r;
}

/* A(4Ah) GPU_cwp(src, count): count GP0 words by the CPU; 0. */
s32 k_gpu_cwp(const u32* src, u32 count)
{
    k_gpu_sync();
    for (u32 i = 0; i < count; i++) GPU_GP0 = src[i];
    return 0;
}

/* A(4Bh) send_gpu_linked_list(src): starts the list's DMA, no wait. */
void k_gpu_send_list(const u32* src)
{
    k_gpu_sync();
    GPU_GP1 = 0x04000002u;
    DMA_DICR = 0;
    DMA_DPCR = DMA_DPCR | 0x800u;
    DMA_MADR(DMA_GPU) = (u32)src;
    DMA_BCR(DMA_GPU) = 0;
    DMA_CHCR(DMA_GPU) = 0x01000401u;
}

/* A(4Ch) gpu_abort_dma(): the DMA stopped, the GPU's command buffer and
   DMA request reset; the GPU status. */
u32 k_gpu_abort_dma(void)
{
    DMA_CHCR(DMA_GPU) = 0x401u;
    GPU_GP1 = 0x04000000u;
    GPU_GP1 = 0x02000000u;
    GPU_GP1 = 0x01000000u;
    return GPU_STAT;
}

/* A(4Dh) GetGPUStatus(). */
u32 k_gpu_status(void) { return GPU_STAT; }
