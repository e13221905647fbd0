// The save-state slot menu (640 x 480) and the rewind strip (640 x 176),
// drawn in software into ARGB pixel buffers (0xAARRGGBB, rows top to bottom,
// stride = width) that this module owns. Presenters lay them over the game's
// picture: the OpenGL presenter uploads the buffers itself, the SDL software
// path calls host_osd_draw_sdl. Both images are redrawn only when their state
// changed. Main thread only.
#pragma once
#include <cstdint>

#include "savestate/host_osd.h"

struct SDL_Renderer;
struct SDL_Texture;

extern "C" {

enum {
    OSD_MENU_W = 640,
    OSD_MENU_H = 480,
    OSD_STRIP_W = 640,
    OSD_STRIP_H = 176,
};

// The image getters the OpenGL presenter calls are declared in host_osd.h:
// psx_savestate_menu_overlay_image (640 x 480 while open, redrawn first when
// its state changed; the slots' thumbnails and dates are read from disk then),
// psx_rewind_overlay_image (640 x 176 while the slide is above 0.01, redrawn
// when the rewind state asked for it), host_osd_needs_present, and the notice
// and volume images, which this system never shows.

// 1 while the menu is open.
int psx_savestate_menu_needs_present(void);
void host_osd_show_volume(void);

// A streaming texture kept across frames for one image.
typedef struct OsdSdlTexture {
    SDL_Texture* texture;
    int width, height;
    SDL_Renderer* renderer;  // the renderer it was created on
} OsdSdlTexture;
// Uploads the pixels into the cached texture (made again when missing, of
// another size or from another renderer: streaming ARGB8888, alpha blended)
// and draws it at (0, y), dest_w x dest_h (the image's own size where 0 or
// less). 1 when drawn.
int sdl_blit_argb(SDL_Renderer* renderer, OsdSdlTexture* cache, const uint32_t* pixels, int width, int height,
                  int y, int dest_w, int dest_h);

// --- Tests ---
// What the strip shows, taken from the rewind state by the overlay.
typedef struct OsdStripView {
    uint32_t count;                                     // entries, oldest first
    int selection;                                      // the selected entry
    uint32_t (*tick_at)(uint32_t index);
    const uint32_t* (*thumb_at)(uint32_t index);        // 128 x 96 pixels
} OsdStripView;
// The menu's text drawing on any picture: 8 x 8 glyphs at `scale` (1 or 2),
// lower case as capitals, characters the font lacks as "?", clipped to the picture.
void osd_draw_text(uint32_t* pixels, int width, int height, int x, int y, const char* text, uint32_t colour,
                   int scale);
// Draws the strip for a view into 640 x 176 pixels.
void osd_draw_rewind_strip(uint32_t* pixels, const OsdStripView* view);
// Destroys the cached SDL textures (tests, before they destroy their renderer).
void osd_forget_sdl_textures(void);

}  // extern "C"
