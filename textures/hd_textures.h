// What the renderer layer tells the HD texture layer about VRAM: uploads,
// overwritten areas and (for the dumper) which texels draws sample.
#pragma once
#include <cstdint>

extern "C" {

void gpu_hd_textures_set_vram(uint16_t* vram);
int gpu_hd_textures_active(void);
int gpu_hd_textures_dump_enabled(void);
void gpu_hd_textures_invalidate(int x, int y, int w, int h);
void gpu_hd_textures_track_upload(int x, int y, int w, int h, const uint16_t* pixels);
void gpu_hd_textures_observe_draw(uint16_t page, uint16_t clut_x, uint16_t clut_y, int umin,
                                  int vmin, int umax, int vmax, uint32_t texture_window,
                                  int semi_transparent);
// Forgets which VRAM uploads the active texture pack has seen (after VRAM was
// replaced as a whole); nothing without a session.
void gpu_hd_textures_reset_tracking(void);

// A replacement image lent to one draw: RGBA8 pixels (row stride in bytes),
// the two words that identify the image, the VRAM page origin and native
// extent it covers, and the textured program's mode (1, 2 or 3).
typedef struct GpuHdLease {
    const void* pixels;
    int width, height, stride;
    uint64_t id[2];
    int page_x, page_y, native_w, native_h;
    int mode;
    void* hold;  // the session's hold on the decoded image
} GpuHdLease;
// Non-zero when a replacement applies to this draw (the lease is then filled).
int gpu_hd_textures_acquire_draw(uint16_t page, uint16_t clut_x, uint16_t clut_y, int umin, int vmin, int umax,
                                 int vmax, uint32_t texture_window, int semi_transparent, GpuHdLease* lease);
// Drops the hold and zeroes the lease; null is ignored.
void gpu_hd_textures_release_image(GpuHdLease* lease);
// Counts one applied replacement (nothing without a session).
void gpu_hd_textures_note_applied(void);

// The session a mod opens: the pack folder with its two switches (replaces
// an open session); 0 with the reason in `error` on failure.
int gpu_hd_textures_configure(const char* pack_dir, int replacements, int dumping, char* error, int error_size);
// Re-opens the current pack; 0 with the reason on failure.
int gpu_hd_textures_reload(char* error, int error_size);
void gpu_hd_textures_set_dump_enabled(int on);
// Closes the session and drops its cached replacements.
void gpu_hd_textures_shutdown(void);

}
