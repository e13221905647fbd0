// Display and VRAM captures as 8-bit RGB.
#include "gpu/display_capture.h"

#include "gpu/gpu.h"
#include "gpu/gr_backend.h"

extern "C" {

int gpu_capture_display_size(uint32_t* width, uint32_t* height)
{
    GpuDisplayInfo d;
    gpu_get_display_info(&d);
    if (width) *width = d.width;
    if (height) *height = d.height;
    return d.width != 0 && d.height != 0;
}

int gpu_capture_display_rgb(uint8_t* out, uint32_t capacity)
{
    GpuDisplayInfo d;
    gpu_get_display_info(&d);
    const uint64_t need = uint64_t{d.width} * d.height * 3;
    if (!out || need == 0 || need > capacity) return 0;
    for (uint32_t y = 0; y < d.height; ++y)
        for (uint32_t x = 0; x < d.width; ++x, out += 3) gpu_display_pixel_rgb(&d, x, y, &out[0], &out[1], &out[2]);
    return 1;
}

int gpu_capture_vram_rgb(uint8_t* out, uint32_t capacity)
{
    if (!out || capacity < GPU_CAPTURE_VRAM_BYTES) return 0;
    for (int y = 0; y < 512; ++y) {
        for (int x = 0; x < 1024; ++x, out += 3) {
            const uint16_t p = gr_vram_read(x, y);
            const uint8_t c[3] = {static_cast<uint8_t>(p & 31), static_cast<uint8_t>((p >> 5) & 31),
                                  static_cast<uint8_t>((p >> 10) & 31)};
            for (int k = 0; k < 3; ++k) out[k] = static_cast<uint8_t>((c[k] << 3) | (c[k] >> 2));
        }
    }
    return 1;
}

}  // extern "C"
