// Debug read-backs of the GL copy of VRAM: a rectangle of native pixels, and
// a comparison of the whole GL copy with the CPU copy.
#include <cstdlib>

#include "render_gl/gl_coherence.h"
#include "render_gl/gl_parts.h"

namespace {

// Rectangles given to gl_rect_extend and coh_note have inclusive corners, so the whole surface is
// 0, 0 to kVramW - 1, kVramH - 1. The 16-bit pixels make a full copy 1024 * 512 * 2 = 1048576
// bytes.
constexpr int kVramW = 1024, kVramH = 512;

bool pipeline_ready(void) { return s_raster_ok == 1 && s_ctx; }

void read_raw(int x, int y, int w, int h, int row_length, uint16_t* out)
{
    // Queued native fills go in first, or the read would miss them.
    native_fills_flush();
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, s_raw_fbo);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    // Rows are packed to 2 bytes because GL's default of 4 would pad odd widths: 3 pixels are 6
    // bytes, and each row would then start 8 bytes after the last and run past a w * h buffer.
    // Both pack settings go back to GL's defaults below, since they are context state that later
    // reads share.
    glPixelStorei(GL_PACK_ALIGNMENT, 2);
    glPixelStorei(GL_PACK_ROW_LENGTH, row_length);
    glReadPixels(x, y, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, out);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
}

}  // namespace

extern "C" {

int gl_renderer_fbo_peek(int x, int y, int w, int h, uint16_t* out)
{
    // The rectangle must lie wholly inside VRAM; it is neither clipped nor wrapped. With x = 1008,
    // a width of 16 ends at 1024 and passes, 17 is refused with 0 and `out` stays untouched.
    if (!pipeline_ready() || !out || w <= 0 || h <= 0 || x < 0 || y < 0 || x + w > kVramW || y + h > kVramH)
        return 0;
    // Batched primitives are drawn before the surface is read.
    flush_flat_batch();
    flush_tex_batch();
    flush_cpu_upload();
    // Adding the requested rectangle to the pack record puts it there for pack_flush even when no
    // draw marked it. This has to come after the three flushes and before the raw read.
    gl_rect_extend(&s_pack_dirty, x, y, x + w - 1, y + h - 1);
    pack_flush();
    coh_note(GL_COH_PEEK, x, y, x + w - 1, y + h - 1);
    read_raw(x, y, w, h, 0, out);
    return 1;
}

int gl_renderer_vram_diff(int* count, int box[4], int positions[16], uint16_t values[16])
{
    // Without a CPU copy there is nothing to compare with.
    if (!pipeline_ready() || !s_vram) return 0;
    uint16_t* gl = static_cast<uint16_t*>(std::malloc((size_t)kVramW * kVramH * 2));
    if (!gl) return 0;
    flush_flat_batch();
    flush_tex_batch();
    flush_cpu_upload();
    gl_rect_extend(&s_pack_dirty, 0, 0, kVramW - 1, kVramH - 1);
    pack_flush();
    coh_note(GL_COH_DIFF, 0, 0, kVramW - 1, kVramH - 1);
    read_raw(0, 0, kVramW, kVramH, 0, gl);
    int n = 0, samples = 0;
    // The box starts inverted, so the first differing pixel sets all four sides. When nothing
    // differs it is returned as 1024, 512, -1, -1, which callers can recognise by the right side
    // lying left of the left one.
    int bx0 = kVramW, by0 = kVramH, bx1 = -1, by1 = -1;
    for (int y = 0; y < kVramH; ++y)
        for (int x = 0; x < kVramW; ++x) {
            const uint16_t g = gl[y * kVramW + x], c = s_vram[y * kVramW + x];
            if (g == c) continue;
            ++n;
            if (x < bx0) bx0 = x;
            if (y < by0) by0 = y;
            if (x > bx1) bx1 = x;
            if (y > by1) by1 = y;
            // Samples are taken at differences 1, 978, 1955 and so on, up to the eighth at 6840,
            // which spreads them over a large mismatch instead of taking eight neighbours. Eight
            // pairs fill the 16 elements of each array.
            if (n % 977 == 1 && samples < 8) {
                if (positions) {
                    positions[2 * samples] = x;
                    positions[2 * samples + 1] = y;
                }
                if (values) {
                    values[2 * samples] = g;
                    values[2 * samples + 1] = c;
                }
                ++samples;
            }
        }
    std::free(gl);
    if (count) *count = n;
    if (box) {
        box[0] = bx0;
        box[1] = by0;
        box[2] = bx1;
        box[3] = by1;
    }
    // 0 is kept for failure, so 1 means the comparison ran and found no difference, and 9 that all
    // eight samples were filled.
    return 1 + samples;
}

void gl_renderer_diag(int* dirty, int uploads[5], int pack[5])
{
    if (dirty) *dirty = s_gpu_dirty;
    if (uploads) {
        // With no pending upload the box stays 0, 0, 0, 0, which is also the box of a single pixel
        // at the origin; the count in uploads[0] tells the two apart.
        for (int i = 0; i < 5; ++i) uploads[i] = 0;
        uploads[0] = s_up_nrects;
        GlRect all = {};
        for (int i = 0; i < s_up_nrects; ++i)
            gl_rect_extend(&all, s_up_rects[i].x0, s_up_rects[i].y0, s_up_rects[i].x1, s_up_rects[i].y1);
        if (all.valid) {
            uploads[1] = all.x0;
            uploads[2] = all.y0;
            uploads[3] = all.x1;
            uploads[4] = all.y1;
        }
    }
    // The corners are copied even when the record is not valid, so read pack[0] first. Nothing is
    // flushed here: the values show what is still pending.
    if (pack) {
        pack[0] = s_pack_dirty.valid;
        pack[1] = s_pack_dirty.x0;
        pack[2] = s_pack_dirty.y0;
        pack[3] = s_pack_dirty.x1;
        pack[4] = s_pack_dirty.y1;
    }
}

}  // extern "C"
