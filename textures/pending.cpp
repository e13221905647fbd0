// Placeholders for the HD texture layer, which is not built yet, so that the
// modules calling it link. Each entry is replaced by the module that
// implements it.
#include "textures/hd_textures.h"

extern "C" {

void gpu_hd_textures_set_vram(uint16_t*) {}
int gpu_hd_textures_active(void) { return 0; }
int gpu_hd_textures_dump_enabled(void) { return 0; }
void gpu_hd_textures_invalidate(int, int, int, int) {}
void gpu_hd_textures_track_upload(int, int, int, int, const uint16_t*) {}
void gpu_hd_textures_observe_draw(uint16_t, uint16_t, uint16_t, int, int, int, int, uint32_t, int)
{
}
void gpu_hd_textures_reset_tracking(void) {}
// No texture pack: no draw ever has a replacement.
int gpu_hd_textures_acquire_draw(uint16_t, uint16_t, uint16_t, int, int, int, int, uint32_t, int, GpuHdLease*)
{
    return 0;
}
void gpu_hd_textures_release_image(GpuHdLease* lease)
{
    if (lease) *lease = GpuHdLease{};
}
void gpu_hd_textures_note_applied(void) {}

}
