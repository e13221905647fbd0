// Presentation: turns the guest's display area into a picture in the window
// through the OpenGL presenter, the Vulkan presenter (a stub in this build) or
// the software path (32-bit pixels staged in host memory, shown through an SDL
// streaming texture). Also the present ring, the 24-bit staging with its movie
// cut-over blanking and right-edge trim, 60 fps smoothing, the frame blend,
// screenshots of the software path and the vsync fallback. Main thread only.
#pragma once
#include <cstdint>

#include <SDL.h>

#include "gpu/gpu.h"

// Software presenter objects: created lazily, grown, never shrunk.
extern SDL_Renderer* sdl_renderer;
extern SDL_Texture* sdl_texture;
extern int32_t sdl_texture_width, sdl_texture_height;
extern uint32_t* sdl_pixel_buf;
extern size_t sdl_pixel_buf_capacity;  // pixels
extern int32_t g_logical_w;            // logical presentation width (640)

// Settings start-up fills.
extern int32_t g_video_scale;  // integer output scale 1..4
extern int32_t g_video_aa;     // linear filtering
extern int32_t g_video_fmv_filter;
extern int32_t g_video_depth24_trailing_margin;  // 0..64 columns blanked at the right of 24-bit pictures
extern int32_t g_smooth_60fps;
extern int32_t g_video_aspect_num, g_video_aspect_den;

// Present bookkeeping.
extern int32_t s_disabled_frame_presented;  // a blank picture was shown since the display went off
extern int32_t s_force_present_after_load;
extern uint32_t g_present_slow_count;
extern SDL_Rect s_sw_hold_src, s_sw_hold_dst;  // the last software present
extern int32_t s_sw_hold_valid;

// One record per present (ring of 4,096).
struct PresentRingEntry {
    uint32_t frame;
    uint16_t display_width;
    uint16_t present_height;
    uint16_t present_width;
    uint16_t nw_extra;
    uint8_t kind;        // 0 blank, 1 native 4:3 or 24-bit, 2 native-wide, 3 normal
    uint8_t fallback;    // a native-wide render failed and a normal present followed
    uint8_t gameplay;
    uint8_t presenting_43;
    int32_t frames_since_tag;
    uint16_t gte_prev_verts;
    uint16_t prev_offscreen_polys;
};
enum { PRESENT_RING_SIZE = 4096 };
extern uint64_t s_pres_ring_total;
PresentRingEntry* present_ring_commit(uint8_t kind, uint16_t display_width, uint16_t present_height,
                                      uint16_t present_width);
// The record `back` presents ago (0 = last); null when not recorded.
const PresentRingEntry* present_ring_get(uint64_t back);

int ensure_sw_sdl_present();
SDL_Renderer* psx_sdl_create_renderer(SDL_Window* window, int flags, uint32_t unused);
bool ensure_sdl_pixel_buf_capacity(size_t pixels);
int ensure_sdl_present_texture(int width, int height);
void psx_sdl_render_copy(SDL_Renderer* renderer, SDL_Texture* texture, const SDL_Rect* src,
                         const SDL_Rect* dst);

// 24-bit display staged at scale 1 into frame_height x width pixels.
void depth24_stage_scanout(const GpuDisplayInfo* info, uint32_t* dst, uint32_t width);
void depth24_cutover_tick(int depth24);
// Blends a 30 fps game's repeated frames toward the next picture, in place.
void smooth_60_present(uint32_t* pixels, uint32_t width, uint32_t height, bool allowed);
uint64_t smooth_60_hash(const uint32_t* pixels, uint32_t count);

// Where the software path draws the picture in logical coordinates: the whole
// logical height, 640 x scale wide for a 4:3 picture (the logical width
// otherwise), centred; a 4:3 picture of 1..239 lines keeps its line count.
SDL_Rect present_dest_rect(bool native_43, int present_height, int scale, int logical_w);
// After the rows of a 24-bit picture were produced: blanks them during a movie
// cut-over, else trims the right edge to the trailing margin or the RGB limit.
void depth24_finish_rows(uint32_t* first_row, uint32_t width, uint32_t rows, uint32_t rgb_limit);

// Presents the current display; the frame counts as presented whatever happens.
void present_display();
// The slow-present rule of the vsync fallback: counts a present of `ms`
// milliseconds; on the third slow one in the process's life vsync is turned
// off for good. Returns 1 when it was turned off by this call.
int present_note_duration(uint64_t ms);
