// GL pictures into CPU pixels: the screenshot of the finished window picture
// (taken inside the swap, after the on-screen images) and the read-back of
// the displayed VRAM area at the internal resolution.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "frontend/png_writer.h"
#include "frontend/present_shot.h"
#include "gpu/gpu.h"
#include "gpu/sw_backend.h"
#include "render_gl/gl_coherence.h"
#include "render_gl/gl_draw.h"
#include "render_gl/gl_parts.h"
#include "render_gl/gl_present.h"
#include "render_gl/gl_tiles.h"

namespace {

constexpr int kVramW = 1024, kVramH = 512;

// The whole back buffer as a PNG file: 1 written, 0 failed.
int write_back_buffer(const char* path, int W, int H)
{
    // Both buffers hold tightly packed RGB rows of three bytes per pixel. The caller has ruled out
    // zero and negative sizes.
    const size_t row = (size_t)W * 3, bytes = row * (size_t)H;
    uint8_t* raw = static_cast<uint8_t*>(std::malloc(bytes));
    uint8_t* flipped = static_cast<uint8_t*>(std::malloc(bytes));
    int ok = 0;
    if (raw && flipped) {
        p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        glReadBuffer(GL_BACK);
        // With an alignment of 4, GL pads rows whose length is no multiple of 4. A width of 1366
        // gives 4098 bytes per row, padded to 4100, and the read would run past the end of `raw`.
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, W, H, GL_RGB, GL_UNSIGNED_BYTE, raw);
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        // GL's rows run bottom-up.
        for (int y = 0; y < H; ++y) std::memcpy(flipped + row * (size_t)y, raw + row * (size_t)(H - 1 - y), row);
        if (FILE* f = std::fopen(path, "wb")) {
            ok = png_write_rgb(f, flipped, (uint32_t)W, (uint32_t)H);
            // Buffered data may fail to reach the disk only at the close, so a failing close turns
            // a written picture into a failure.
            if (std::fclose(f) != 0) ok = 0;
        }
    }
    std::free(raw);
    std::free(flipped);
    return ok;
}

}  // namespace

void gl_present_take_screenshot(int W, int H)
{
    char path[512];
    if (!present_shot_take(path, sizeof path)) return;
    // Once a path has been taken, the outcome is reported in every case. An empty window counts as
    // failed without touching GL.
    present_shot_done(W > 0 && H > 0 ? write_back_buffer(path, W, H) : 0);
}

extern "C" {

int gl_read_display_argb(int x, int y, int w, int h, uint32_t* out, int stride_bytes, int64_t capacity,
                         int* out_w, int* out_h)
{
    const int k = s_out_scale;
    if (x < 0 || y < 0 || w <= 0 || h <= 0 || !out || s_raster_ok != 1 || !s_ctx) return 0;
    if (x + w > kVramW || y + h > kVramH) return 0;
    const int64_t pw = (int64_t)w * k, ph = (int64_t)h * k;
    // GL_PACK_ROW_LENGTH counts pixels, so the stride must divide by 4.
    if (stride_bytes % 4 != 0 || stride_bytes < pw * 4) return 0;
    // The read writes (ph - 1) rows of the stride and one last row: what the
    // buffer must hold, not just the picture's own pixels.
    const int64_t reach = (ph - 1) * (stride_bytes / 4) + pw;
    // Capacity counts pixels, not bytes. A 320 x 240 area at scale 2 with a 4096-byte stride
    // reaches 479 * 1024 + 640 = 491136 pixels, though the picture has only 307200.
    if (capacity < pw * ph || capacity < reach) return 0;

    // Queued drawing and uploads go first, or the read would return an older picture.
    flush_flat_batch();
    flush_tex_batch();
    flush_cpu_upload();
    GLuint src = s_hr_fbo;
    int sx = x;
    if (s_hiw) {
        hiw_flush_queue();
        // Flushing the queue may change the window state, so the mode is tested again along with
        // the tile count.
        if (!s_hiw || s_hiw_n == 0) return 0;
        src = 0;
        for (int i = 0; i < s_hiw_n; ++i)
            if (s_hiw_t[i].x0 <= x && s_hiw_t[i].x1 >= x + w) {
                // One tile must hold the whole width, as columns are not stitched from two. Its x1
                // is exclusive, and the read column becomes relative to the tile: x = 320 in a
                // tile starting at 256 gives 64.
                src = s_hiw_t[i].fbo;
                sx = x - s_hiw_t[i].x0;
                break;
            }
    }
    // Framebuffer 0 is the window itself, so 0 can stand for no source found.
    if (!src) return 0;

    GLint read_fbo = 0, pack_buf = 0, row_len = 0, align = 0;
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_fbo);
    glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &pack_buf);
    glGetIntegerv(GL_PACK_ROW_LENGTH, &row_len);
    glGetIntegerv(GL_PACK_ALIGNMENT, &align);
    // While a pack buffer is bound, glReadPixels takes `out` as an offset into that buffer instead
    // of a CPU address.
    p_glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    gl_wait_before_read();
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, src);
    glPixelStorei(GL_PACK_ROW_LENGTH, stride_bytes / 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(sx * k, y * k, (GLsizei)pw, (GLsizei)ph, GL_BGRA, GL_UNSIGNED_BYTE, out);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, (GLuint)read_fbo);
    p_glBindBuffer(GL_PIXEL_PACK_BUFFER, (GLuint)pack_buf);
    glPixelStorei(GL_PACK_ROW_LENGTH, row_len);
    glPixelStorei(GL_PACK_ALIGNMENT, align);

    // Alpha is forced to 255 in the picture's own pixels; the padding between rows stays as it
    // was.
    for (int64_t j = 0; j < ph; ++j) {
        uint32_t* r = out + j * (stride_bytes / 4);
        for (int64_t i = 0; i < pw; ++i) r[i] |= 0xFF000000u;
    }
    if (out_w) *out_w = (int)pw;
    if (out_h) *out_h = (int)ph;
    return (int)(pw * ph);
}

int gl_renderer_read_display_hires(int x, int y, int w, int h, uint32_t* out, int64_t capacity, int* out_w,
                                   int* out_h)
{
    if (w <= 0) return 0;
    return gl_read_display_argb(x, y, w, h, out, w * s_out_scale * 4, capacity, out_w, out_h);
}

int gl_renderer_capture_display_hires(uint32_t* out, int stride_bytes, int x, int y, int w, int h)
{
    if (h <= 0 || w <= 0 || !out || stride_bytes < w * s_out_scale * 4) return 0;
    depth24_upload_policy();
    if (stride_bytes > 0 && stride_bytes % 4 == 0 && s_raster_ok == 1 && !gpu_display_is_depth24()) {
        // The caller gives no capacity, so the maximum is passed and the size test cannot refuse.
        // `out` must really hold h * scale rows of the stride.
        const int n = gl_read_display_argb(x, y, w, h, out, stride_bytes, INT64_MAX, nullptr, nullptr);
        if (n > 0) return n;
    }
    // The software path draws from the CPU copy, which has to be current before it starts.
    ensure_cpu();
    return sw_render_display_hires(out, stride_bytes, x, y, w, h);
}

}  // extern "C"
