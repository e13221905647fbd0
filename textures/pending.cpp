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

#include <cstdio>

static int hd_textures_absent(char* error, int error_size)
{
    if (error && error_size > 0) std::snprintf(error, (size_t)error_size, "%s", "HD texture replacement is not part of this build");
    return 0;
}
int gpu_hd_textures_configure(const char*, int, int, char* error, int error_size)
{
    return hd_textures_absent(error, error_size);
}
int gpu_hd_textures_reload(char* error, int error_size) { return hd_textures_absent(error, error_size); }
void gpu_hd_textures_set_dump_enabled(int) {}
void gpu_hd_textures_shutdown(void) {}

}
