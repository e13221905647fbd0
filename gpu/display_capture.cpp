// Display and VRAM captures as 8-bit RGB.
#include "gpu/display_capture.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "frontend/png_writer.h"
#include "gpu/gpu.h"
#include "gpu/gr_backend.h"

namespace {

// Always returns 0, so a caller can report and leave in one statement. fmt must take exactly two
// strings, path first and reason second; callers put "(null)" in place of a null path.
int fail(char* err, uint32_t err_size, const char* fmt, const char* path, const char* why)
{
    if (err && err_size) std::snprintf(err, err_size, fmt, path, why);
    return 0;
}

int write_png(const char* path, const std::vector<uint8_t>& rgb, uint32_t w, uint32_t h, char* err,
              uint32_t err_size)
{
    std::FILE* f = path ? std::fopen(path, "wb") : nullptr;
    if (!f) return fail(err, err_size, "cannot write %s: %s", path ? path : "(null)", std::strerror(errno));
    const bool written = png_write_rgb(f, rgb.data(), w, h) != 0;
    // The file is closed even after a failed write, so the handle is released. Buffered bytes may
    // reach the disk only at close, so that result counts too.
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed) return fail(err, err_size, "cannot write %s: %s", path, "write failed");
    return 1;
}

}  // namespace

extern "C" {

int gpu_capture_display_size(uint32_t* width, uint32_t* height)
{
    GpuDisplayInfo d;
    gpu_get_display_info(&d);
    if (width) *width = d.width;
    if (height) *height = d.height;
    // Width and height are filled in even when the result is 0.
    return d.width != 0 && d.height != 0;
}

int gpu_capture_display_rgb(uint8_t* out, uint32_t capacity)
{
    GpuDisplayInfo d;
    gpu_get_display_info(&d);
    // Widened to 64 bits before multiplying, so a huge size cannot wrap and pass the capacity
    // test. A 320 x 240 area needs 230400 bytes.
    const uint64_t need = uint64_t{d.width} * d.height * 3;
    if (!out || need == 0 || need > capacity) return 0;
    // out moves on three bytes per pixel and is not adjusted between rows, so rows are packed
    // without padding.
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
            // Repeating the top three bits below the five makes the range reach both ends: 0 stays
            // 0, 16 becomes 132 and 31 becomes 255.
            for (int k = 0; k < 3; ++k) out[k] = static_cast<uint8_t>((c[k] << 3) | (c[k] >> 2));
        }
    }
    return 1;
}

int gpu_capture_display_png(const char* path, char* err, uint32_t err_size)
{
    uint32_t w = 0, h = 0;
    if (!gpu_capture_display_size(&w, &h))
        return fail(err, err_size, "%s: %s", path ? path : "(null)", "nothing is displayed");
    std::vector<uint8_t> rgb(size_t{w} * h * 3);
    // The buffer was sized from the same display query, so the capacity matches the need exactly.
    gpu_capture_display_rgb(rgb.data(), static_cast<uint32_t>(rgb.size()));
    return write_png(path, rgb, w, h, err, err_size);
}

int gpu_capture_hires_png(const char* path, char* err, uint32_t err_size)
{
    GpuDisplayInfo d;
    gpu_get_display_info(&d);
    // A scale below 1 counts as 1, which keeps the picture at least at native size.
    const uint32_t s = static_cast<uint32_t>(gr_scale() < 1 ? 1 : gr_scale());
    const uint32_t w = d.width * s, h = d.height * s;
    if (w == 0 || h == 0) return fail(err, err_size, "%s: %s", path ? path : "(null)", "nothing is displayed");
    // Starts as opaque black, so a pixel the back end leaves unwritten comes out black.
    std::vector<uint32_t> argb(size_t{w} * h, 0xFF000000u);
    gr_render_display_hires(argb.data(), static_cast<int>(w * 4), static_cast<int>(d.vram_x),
                            static_cast<int>(d.vram_y), static_cast<int>(d.width), static_cast<int>(d.height));
    std::vector<uint8_t> rgb(argb.size() * 3);
    for (size_t i = 0; i < argb.size(); ++i) {
        // The casts keep the low eight bits, which drops alpha: 0xFF123456 gives 0x12, 0x34, 0x56.
        rgb[3 * i] = static_cast<uint8_t>(argb[i] >> 16);
        rgb[3 * i + 1] = static_cast<uint8_t>(argb[i] >> 8);
        rgb[3 * i + 2] = static_cast<uint8_t>(argb[i]);
    }
    return write_png(path, rgb, w, h, err, err_size);
}

int gpu_capture_vram_png(const char* path, char* err, uint32_t err_size)
{
    std::vector<uint8_t> rgb(GPU_CAPTURE_VRAM_BYTES);
    gpu_capture_vram_rgb(rgb.data(), GPU_CAPTURE_VRAM_BYTES);
    return write_png(path, rgb, 1024, 512, err, err_size);
}

}  // extern "C"
