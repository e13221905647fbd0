/* The shell: a short intro shown before the boot from CD. It runs from RAM
   at 0x80030000, where the kernel calls it, and returns 0 when it is done. */
#include "bios.h"

#define INTRO_FRAMES 90

static u32 scale_rgb(u32 rgb, u32 level)
{
    const u32 r = ((rgb >> 16) & 0xFF) * level / 64;
    const u32 g = ((rgb >> 8) & 0xFF) * level / 64;
    const u32 b = (rgb & 0xFF) * level / 64;
    return (r << 16) | (g << 8) | b;
}

/* A Gouraud-shaded band across the screen, top colour to bottom colour. */
static void shaded_band(s32 y0, s32 y1, u32 top, u32 bottom)
{
    top = gp_rgb(top);
    bottom = gp_rgb(bottom);
    gpu_wait_idle();
    gp0(0x38000000u | top);
    gp0(((u32)y0 << 16) | 0);
    gp0(top);
    gp0(((u32)y0 << 16) | 320);
    gp0(bottom);
    gp0(((u32)y1 << 16) | 0);
    gp0(bottom);
    gp0(((u32)y1 << 16) | 320);
}

static void draw_frame(u32 frame)
{
    /* Fade in over 16 frames, hold, fade out over the last 16. */
    u32 level = 64;
    if (frame < 16) level = frame * 4;
    else if (frame >= INTRO_FRAMES - 16) level = (INTRO_FRAMES - 1 - frame) * 4;

    shaded_band(0, 240, scale_rgb(0x102040u, level), scale_rgb(0x000008u, level));
    screen_text(76, 88, 4, scale_rgb(0xF0F0FFu, level), "QUARRIN");
    /* A light sweeping under the name. */
    const s32 x = (s32)(frame * 320 / INTRO_FRAMES);
    screen_fill(0, 124, 320, 2, scale_rgb(0x203060u, level));
    screen_fill(x - 24 < 0 ? 0 : x - 24, 124, 48, 2, scale_rgb(0x80C0FFu, level));
    screen_text(112, 140, 1, scale_rgb(0x8090B0u, level), "BIOS 1.0");
}

__attribute__((section(".text.shell_entry"))) u32 shell_main(void)
{
    screen_init();
    const u32 ev = k_open_event(EV_CLASS_RCNT(3), EV_SPEC_INTERRUPTED, EV_MODE_READY, NULL);
    k_enable_event(ev);
    for (u32 frame = 0; frame < INTRO_FRAMES; frame++) {
        draw_frame(frame);
        k_wait_event(ev);
    }
    k_close_event(ev);
    screen_clear(0);
    return 0;
}
