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

}
