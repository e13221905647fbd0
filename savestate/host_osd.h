// The host's on-screen pieces that the savestate subsystem owns: the master
// output volume, the notices and the overlay drawn onto the software
// presenter's frame.
#pragma once
#include <cstdint>

struct SDL_Renderer;

extern "C" {

// The player's output volume, 0..100 (starts at 100).
int host_volume_get(void);
// Stores v clamped to 0..100.
void host_volume_set(int v);
// Adds delta, clamped to 0..100; returns the new volume.
int host_volume_adjust(int delta);

// Draws the rewind strip and the slot menu onto the software presenter's
// frame (notices are not drawn); nothing for a null renderer.
void host_osd_draw_sdl(SDL_Renderer* renderer);
// A notice for `ms` milliseconds and the status line: accepted, not shown.
void host_osd_push(const char* text, uint32_t ms);
void host_osd_set_status(const char* text);
// The last notice handed over and its duration ("" and 0 before the first).
const char* host_osd_last_notice(uint32_t* ms);

// What the OpenGL presenter draws over its picture. Each image is 32-bit
// (blue in the low byte), first row at the top; 1 with the image, else 0
// with null pixels and a zero size.
// 1 when the rewind panel or the savestate menu needs the next present.
int host_osd_needs_present(void);
int host_osd_image(const uint32_t** pixels, int* width, int* height);
int host_osd_volume_image(const uint32_t** pixels, int* width, int* height);
// The presenter drew the images of this present.
void host_osd_present_done(void);
// The rewind panel while it is open or still sliding.
int psx_rewind_overlay_image(const uint32_t** pixels, int* width, int* height);
// The savestate menu while it is open.
int psx_savestate_menu_overlay_image(const uint32_t** pixels, int* width, int* height);

}
