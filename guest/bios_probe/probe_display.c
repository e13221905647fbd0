/* The probes' display, set up through the GPU's ports (not through the BIOS). */
#include "probe_display.h"

static void gpu_ready(void)
{
    for (u32 n = 0; n < 0x100000u && !(GPU_STAT & GPUSTAT_CMD_READY); n++) {
    }
}

void probe_display_fill(u32 bgr)
{
    gpu_ready();
    GPU_GP0 = 0x02000000u | bgr;
    GPU_GP0 = 0;
    GPU_GP0 = (240u << 16) | 320u;
}

void probe_display_init(void)
{
    GPU_GP1 = 0x00000000u;
    GPU_GP1 = 0x08000001u;                           /* 320 wide, 240 lines, NTSC, 15-bit */
    GPU_GP1 = 0x06000000u | (0xC60u << 12) | 0x260u; /* horizontal range */
    GPU_GP1 = 0x07000000u | (256u << 10) | 16u;      /* vertical range */
    GPU_GP1 = 0x05000000u;
    gpu_ready();
    GPU_GP0 = 0xE1000400u;
    GPU_GP0 = 0xE3000000u;
    GPU_GP0 = 0xE4000000u | (239u << 10) | 319u;
    GPU_GP0 = 0xE5000000u;
    probe_display_fill(0);
    GPU_GP1 = 0x03000000u;
}
