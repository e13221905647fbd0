/* The demo's drawing: two 320x240 buffers, an ordering table sent by DMA,
   and the textures it builds at start-up. */
#ifndef QUARRIN_DEMO_GPU_H
#define QUARRIN_DEMO_GPU_H

#include "psx_hw.h"

#define SCREEN_W 320
#define SCREEN_H 240
#define OT_LEN 1024

/* Texture page with the demo's 4-bit textures (VRAM x 640), and their CLUTs
   on line 496. Inside the page: the cube face at texels (0,0) 64x64, the
   ball at (64,0) 16x16, the font at (0,64) in 8x8 cells, 16 per row. */
#define TPAGE_DEMO 0x000Au
#define CLUT_Y 496u /* below the second buffer */
#define CLUT_CUBE ((CLUT_Y << 6) | 0u)
#define CLUT_BALL ((CLUT_Y << 6) | 1u)
#define CLUT_FONT ((CLUT_Y << 6) | 2u)
#define CLUT_FONT_SHADOW ((CLUT_Y << 6) | 3u)

/* Colours are written 0xRRGGBB; the GPU takes them with red in the low byte. */
static inline u32 gp_rgb(u32 rgb) { return ((rgb & 0xFFu) << 16) | (rgb & 0xFF00u) | ((rgb >> 16) & 0xFFu); }

void gpu_init(void);
/* Shows the buffer drawn last and starts a new frame in the other. */
void gpu_begin_frame(u32 background);
/* Sends the frame's ordering table. */
void gpu_end_frame(void);

/* Room for a primitive of n words, linked into ordering-table slot z
   (higher slots are drawn first). */
u32* gpu_prim(u32 z, u32 words);

void gpu_sprite(s32 x, s32 y, u32 u, u32 v, u32 w, u32 h, u32 clut, u32 rgb, u32 z);
void gpu_text(s32 x, s32 y, u32 rgb, const char* text);
/* Texture page setting for rectangles drawn after it (in slot z). */
void gpu_draw_mode(u32 z, u32 tpage);

#endif
