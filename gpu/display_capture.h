// Pictures of the GPU's state as 8-bit RGB, rows top to bottom, for
// screenshots of test programs and VRAM dumps.
#pragma once
#include <cstdint>

extern "C" {

enum { GPU_CAPTURE_VRAM_BYTES = 1024 * 512 * 3 };

// The displayed area (the rectangle the display registers select): its size,
// 0 when it is empty.
int gpu_capture_display_size(uint32_t* width, uint32_t* height);
// The displayed area as the display read-out shows it: through the colour
// table in 15-bit mode, the packed bytes in 24-bit mode. Writes
// width * height * 3 bytes; 0 when nothing is displayed or capacity is short.
int gpu_capture_display_rgb(uint8_t* out, uint32_t capacity);
// The whole 1024 x 512 VRAM as 15-bit colours, each channel widened as
// (c << 3) | (c >> 2). 0 when capacity is below GPU_CAPTURE_VRAM_BYTES.
int gpu_capture_vram_rgb(uint8_t* out, uint32_t capacity);

// The two pictures as 8-bit RGB PNG files (screenshots of test programs,
// VRAM dumps). 1 when written; 0 with the reason in err (when given):
// nothing displayed, or the file cannot be written.
int gpu_capture_display_png(const char* path, char* err, uint32_t err_size);
int gpu_capture_vram_png(const char* path, char* err, uint32_t err_size);
// The displayed area at the back end's internal resolution (15-bit display
// only), each channel widened as (c << 3) | (c >> 2).
int gpu_capture_hires_png(const char* path, char* err, uint32_t err_size);

}  // extern "C"
