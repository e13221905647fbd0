// Placeholders for the savestate subsystem's services until it is built.
#include <string>

#include "savestate/host_osd.h"
#include "savestate/savestate.h"

extern "C" {

void psx_savestate_menu_set_state(int, int) {}

// Nothing shows notices yet; the last one is kept for diagnostics.
static std::string s_last_notice;
static uint32_t s_last_notice_ms = 0;
void host_osd_draw_sdl(SDL_Renderer*) {}
void host_osd_push(const char* text, uint32_t ms)
{
    s_last_notice = text ? text : "";
    s_last_notice_ms = ms;
}
void host_osd_set_status(const char*) {}
const char* host_osd_last_notice(uint32_t* ms)
{
    if (ms) *ms = s_last_notice_ms;
    return s_last_notice.c_str();
}

// No on-screen image is produced yet for the OpenGL presenter.
static int no_image(const uint32_t** pixels, int* width, int* height)
{
    if (pixels) *pixels = nullptr;
    if (width) *width = 0;
    if (height) *height = 0;
    return 0;
}
int host_osd_needs_present(void) { return 0; }
int host_osd_image(const uint32_t** p, int* w, int* h) { return no_image(p, w, h); }
int host_osd_volume_image(const uint32_t** p, int* w, int* h) { return no_image(p, w, h); }
void host_osd_present_done(void) {}
int psx_rewind_overlay_image(const uint32_t** p, int* w, int* h) { return no_image(p, w, h); }
int psx_savestate_menu_overlay_image(const uint32_t** p, int* w, int* h) { return no_image(p, w, h); }

// The master volume's start value, unchangeable until the overlay task lands.
int host_volume_get(void) { return 100; }
void host_volume_set(int) {}
int host_volume_adjust(int) { return 100; }

// The slot menu's reload.
void psx_savestate_menu_note_slots_changed(void) {}

}
