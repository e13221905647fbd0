/* A program as older discs are written: it sets up the display itself,
   starts the pads with the old B(15h) PAD_init2 and waits for the word it
   fills at every vblank to show Cross held; then it fills the screen. */
#include "bios_calls.h"

#define PAD_WORD_CROSS 0x0040u /* Cross in PAD_dr's byte-swapped halfword */

static volatile u32 s_word;

static void gpu_ready(void)
{
    for (u32 n = 0; n < 0x100000u && !(GPU_STAT & GPUSTAT_CMD_READY); n++) {
    }
}

static void fill(u32 bgr)
{
    gpu_ready();
    GPU_GP0 = 0x02000000u | bgr;
    GPU_GP0 = 0;
    GPU_GP0 = (240u << 16) | 320u;
}

int main(void)
{
    GPU_GP1 = 0x00000000u;
    GPU_GP1 = 0x08000001u;                          /* 320 wide, 240 lines, NTSC, 15-bit */
    GPU_GP1 = 0x06000000u | (0xC60u << 12) | 0x260u; /* horizontal range */
    GPU_GP1 = 0x07000000u | (256u << 10) | 16u;      /* vertical range */
    GPU_GP1 = 0x05000000u;
    gpu_ready();
    GPU_GP0 = 0xE1000400u;
    GPU_GP0 = 0xE3000000u;
    GPU_GP0 = 0xE4000000u | (239u << 10) | 319u;
    GPU_GP0 = 0xE5000000u;
    fill(0);
    GPU_GP1 = 0x03000000u;

    s_word = 0;
    bios_pad_init2(0x20000000u, (u32*)&s_word, 0, 0);
    while (s_word == 0 || (s_word & PAD_WORD_CROSS)) {
    }
    fill(0x00C000u); /* green */
    for (;;) {
    }
    return 0;
}
