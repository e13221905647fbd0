#include "render_gl/gl_coherence.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "debug/debug_server.h"
#include "frontend/netplay.h"
#include "gpu/gpu.h"
#include "platform/clock.h"
#include "render_gl/gl_draw.h"
#include "render_gl/gl_parts.h"
#include "render_gl/gl_programs.h"
#include "render_gl/gl_rect_list.h"
#include "render_gl/gl_surface_words.h"
#include "render_gl/gl_zs_defer.h"
#include "textures/hd_textures.h"

namespace {

constexpr int kVramW = 1024, kVramH = 512;

bool diag_on(void)
{
    static int on = -1;
    if (on < 0) {
        const char* v = std::getenv("PSX_RUNTIME_PERF_DIAG");
        on = v && v[0] && v[0] != '0';
    }
    return on != 0;
}

uint64_t ticks(void) { return host_clock_ns(); }

bool contains(const GlRect& a, int x0, int y0, int x1, int y1)
{
    return a.x0 <= x0 && a.y0 <= y0 && a.x1 >= x1 && a.y1 >= y1;
}

// The CPU copy is the authority (GL draws only for display).
bool cpu_leads(void) { return s_cpu_auth_dual || s_hd_native_authority || s_depth24_skip_up; }

// A VRAM pixel in the RGBA8 VRAM encoding: 8c per channel (31 becomes 248;
// no low bits replicated), alpha 255 with bit 15.
inline uint32_t encode(uint32_t p)
{
    return (p & 31u) << 3 | ((p >> 5) & 31u) << 11 | ((p >> 10) & 31u) << 19 | (p & 0x8000u ? 0xFF000000u : 0u);
}

// Four pixels (32-bit lanes) in the same encoding.
inline __m128i encode4(__m128i p)
{
    const __m128i five = _mm_set1_epi32(31);
    const __m128i r = _mm_slli_epi32(_mm_and_si128(p, five), 3);
    const __m128i g = _mm_slli_epi32(_mm_and_si128(_mm_srli_epi32(p, 5), five), 11);
    const __m128i b = _mm_slli_epi32(_mm_and_si128(_mm_srli_epi32(p, 10), five), 19);
    const __m128i a = _mm_slli_epi32(_mm_srai_epi32(_mm_slli_epi32(p, 16), 31), 24);
    return _mm_or_si128(_mm_or_si128(r, g), _mm_or_si128(b, a));
}

// Which mask bits a rectangle holds.
enum { kHasClear = 1, kHasSet = 2 };

// Which mask bits the pixels passed to `row` hold.
struct MaskBits {
    __m128i any8 = _mm_setzero_si128(), all8 = _mm_set1_epi16(-1);
    uint32_t any = 0, all = 0xFFFFu;

    // One row of w CPU pixels in the VRAM encoding, eight at a time.
    void row(const uint16_t* src, int w, uint32_t* out)
    {
        int x = 0;
        for (; x + 8 <= w; x += 8, out += 8) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x));
            any8 = _mm_or_si128(any8, v);
            all8 = _mm_and_si128(all8, v);
            const __m128i zero = _mm_setzero_si128();
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), encode4(_mm_unpacklo_epi16(v, zero)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), encode4(_mm_unpackhi_epi16(v, zero)));
        }
        for (; x < w; ++x) {
            const uint32_t p = src[x];
            any |= p;
            all &= p;
            *out++ = encode(p);
        }
    }
    int kinds() const
    {
        // The mask bit of the eight lanes: movemask of their high bytes, odd bits.
        const int hi_any = _mm_movemask_epi8(any8) & 0xAAAA, hi_all = _mm_movemask_epi8(all8) & 0xAAAA;
        const bool some_set = (any & 0x8000u) || hi_any;
        const bool all_set = (all & 0x8000u) && hi_all == 0xAAAA;
        return (all_set ? 0 : kHasClear) | (some_set ? kHasSet : 0);
    }
};

// The CPU pixels of a rectangle in the VRAM encoding, rows packed. Returns
// which mask bits occur (kHasClear, kHasSet).
int convert_rect(const GlRect& r, uint32_t* out)
{
    const int w = r.x1 - r.x0 + 1;
    MaskBits bits;
    for (int y = r.y0; y <= r.y1; ++y, out += w) bits.row(s_vram + y * kVramW + r.x0, w, out);
    return bits.kinds();
}

// The rectangle's pixels as the high-resolution surface holds them at scale
// k > 1 (each pixel a k x k block), rows packed (the caller checks that
// they fit the conversion buffer).
void convert_rect_scaled(const GlRect& r, int k, uint32_t* out)
{
    const int sw = r.x1 - r.x0 + 1;
    const size_t w = (size_t)sw * k;
    alignas(16) uint32_t line[kVramW];
    MaskBits unused;
    for (int y = r.y0; y <= r.y1; ++y) {
        unused.row(s_vram + y * kVramW + r.x0, sw, line);
        uint32_t* row = out;
        int x = 0;
        if (k == 2) {  // the common raised scale: each lane doubled, four pixels at a time
            for (; x + 4 <= sw; x += 4, row += 8) {
                const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(line + x));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(row), _mm_unpacklo_epi32(v, v));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 4), _mm_unpackhi_epi32(v, v));
            }
        }
        for (; x < sw; ++x, row += k)
            for (int i = 0; i < k; ++i) row[i] = line[x];
        row = out;
        out += w;
        for (int j = 1; j < k; ++j, out += w) std::memcpy(out, row, w * 4);
    }
}

// A rectangle whose texels all carry the same mask bit can be written
// straight into the high-resolution surface's colour (then its stencil is set
// to that bit): the same result as the copy passes without shading a
// fragment, which software GL drivers pay for one by one.
bool can_upload_direct(const GlRect& r, int k, int bits)
{
    if (bits == (kHasClear | kHasSet)) return false;
    const size_t w = (size_t)(r.x1 - r.x0 + 1) * k, h = (size_t)(r.y1 - r.y0 + 1) * k;
    return k == 1 || w * h * 4 <= GL_CONV_BYTES;
}

// `conv` holds the rectangle at 1x (convert_rect); at k > 1 it is overwritten.
void upload_colour_direct(const GlRect& r, int k)
{
    if (k > 1) convert_rect_scaled(r, k, reinterpret_cast<uint32_t*>(s_conv));
    glBindTexture(GL_TEXTURE_2D, s_hr_tex);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexSubImage2D(GL_TEXTURE_2D, 0, r.x0 * k, r.y0 * k, (r.x1 - r.x0 + 1) * k, (r.y1 - r.y0 + 1) * k, GL_RGBA,
                    GL_UNSIGNED_BYTE, s_conv);
    s_hr_busy = 0;  // the driver finished what was queued on the surface first
}

// Six vertices (two triangles) covering VRAM pixels x0..x1, y0..y1 inclusive.
void quad_vertices(float* v, int x0, int y0, int x1, int y1)
{
    const float a = (float)x0, b = (float)y0, c = (float)(x1 + 1), d = (float)(y1 + 1);
    const float q[12] = {a, b, c, b, a, d, c, b, a, d, c, d};
    std::memcpy(v, q, sizeof q);
}

// The copy program over the bound quad, once for the texels without the mask
// bit (stencil 0) and once for those with it (stencil 1), so that stencil bit
// 0 ends equal to the mask bit. A rectangle holding only one kind needs only
// its pass, and then no texel is discarded.
void copy_mask_passes(GLint stp_loc, GLint first, int bits)
{
    const bool both = bits == (kHasClear | kHasSet);
    if (bits & kHasClear) {
        gl_set1i(stp_loc, both ? 1 : 0);
        glStencilFunc(GL_ALWAYS, 0, 1);
        glDrawArrays(GL_TRIANGLES, first, 6);
    }
    if (bits & kHasSet) {
        gl_set1i(stp_loc, both ? 2 : 0);
        glStencilFunc(GL_ALWAYS, 1, 1);
        glDrawArrays(GL_TRIANGLES, first, 6);
    }
}


void begin_stencil_copy(void)
{
    glDisable(GL_BLEND);
    glEnable(GL_SCISSOR_TEST);
    glEnable(GL_STENCIL_TEST);
    glStencilMask(1);
    glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
}

// Step 6 of an upload in window mode: the uploaded rectangles into every tile
// whose columns they meet, at the tile's scale.
void upload_into_tiles(const GlRect* rects, const int* bits, int n)
{
    hiw_flush_queue();
    const int S = s_out_scale;
    p_glUseProgram(s_blit_hi_prog);
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, s_up_tex);
    gl_set1i(s_blit_hi_u.src, 0);
    gl_set1i(s_blit_hi_u.maskset, 0);
    gl_set1i(s_blit_hi_u.src_div, S);
    gl_set1f(s_blit_hi_u.shift, s_shift_hi);
    p_glBindVertexArray(s_blit_vao);
    p_glBindBuffer(GL_ARRAY_BUFFER, s_blit_vbo);
    for (int t = 0; t < s_hiw_n; ++t) {
        const GlHiwTile& tile = s_hiw_t[t];
        bool bound = false;
        for (int i = 0; i < n; ++i) {
            const GlRect& r = rects[i];
            const int ix0 = r.x0 > tile.x0 ? r.x0 : tile.x0;
            const int ix1 = r.x1 < tile.x1 - 1 ? r.x1 : tile.x1 - 1;
            if (ix0 > ix1) continue;
            if (!bound) {
                p_glBindFramebuffer(GL_FRAMEBUFFER, tile.fbo);
                glViewport(0, 0, S * (tile.x1 - tile.x0), S * kVramH);
                gl_set2i(s_blit_hi_u.src_off, tile.x0, 0);
                gl_set1f(s_blit_hi_u.xoff, (float)-tile.x0);
                gl_set1f(s_blit_hi_u.xhalf, (float)(tile.x1 - tile.x0) * 0.5f);
                begin_stencil_copy();
                bound = true;
            }
            glScissor((ix0 - tile.x0) * S, r.y0 * S, (ix1 - ix0 + 1) * S, (r.y1 - r.y0 + 1) * S);
            float v[12];
            quad_vertices(v, ix0, r.y0, ix1, r.y1);
            p_glBufferData(GL_ARRAY_BUFFER, sizeof v, v, GL_STREAM_DRAW);
            copy_mask_passes(s_blit_hi_u.stp_pass, 0, bits[i]);
        }
        if (bound) {
            glDisable(GL_STENCIL_TEST);
            glDisable(GL_SCISSOR_TEST);
        }
    }
    gl_copy_restore_state();
}

// Uploads zeros into a rectangle of the 16-bit texture.
void raw_clear_rect(const GlRect& r)
{
    native_fills_flush();
    const int w = r.x1 - r.x0 + 1, h = r.y1 - r.y0 + 1;
    std::memset(s_conv, 0, (size_t)w * h * 2);
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, s_raw_tex);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 2);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexSubImage2D(GL_TEXTURE_2D, 0, r.x0, r.y0, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, s_conv);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glBindTexture(GL_TEXTURE_2D, 0);
}

// Clips an inclusive rectangle to VRAM; false when nothing is left.
bool clip_to_vram(int* x0, int* y0, int* x1, int* y1)
{
    if (*x0 < 0) *x0 = 0;
    if (*y0 < 0) *y0 = 0;
    if (*x1 > kVramW - 1) *x1 = kVramW - 1;
    if (*y1 > kVramH - 1) *y1 = kVramH - 1;
    return *x1 >= *x0 && *y1 >= *y0;
}

void set_all_present_tiles(void)
{
    for (uint64_t& w : s_present_dirty) w = ~0ull;
}

struct NativeFill {
    int x, y, w, h;
    uint16_t colour;
};
constexpr int kNativeFills = 64;
NativeFill s_native_fills[kNativeFills];

// n copies of a 16-bit word, eight at a time.
void fill_words(uint16_t* out, size_t n, uint16_t value)
{
    const __m128i v = _mm_set1_epi16((short)value);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
    for (; i < n; ++i) out[i] = value;
}

}  // namespace

void gl_joined_mask_passes(GLint stp_loc, GLint first, GLsizei count)
{
    if (s_blit_stencil_prog) {
        p_glUseProgram(s_blit_stencil_prog);
        gl_set1i(s_blit_stencil_src_div, s_hr_scale);
        glStencilFunc(GL_ALWAYS, 0, 1);
        glDrawArrays(GL_TRIANGLES, first, count);
        p_glUseProgram(s_blit_prog);
        return;
    }
    gl_set1i(stp_loc, 1);
    glStencilFunc(GL_ALWAYS, 0, 1);
    glDrawArrays(GL_TRIANGLES, first, count);
    gl_set1i(stp_loc, 2);
    glStencilFunc(GL_ALWAYS, 1, 1);
    glDrawArrays(GL_TRIANGLES, first, count);
}

void gl_use_copy_program(int maskset, int src_div, int off_x, int off_y)
{
    p_glUseProgram(s_blit_prog);
    gl_set1i(s_blit_u.src, 0);
    gl_set1i(s_blit_u.maskset, maskset);
    gl_set1i(s_blit_u.src_div, src_div);
    gl_set2i(s_blit_u.src_off, off_x, off_y);
    p_glBindVertexArray(s_blit_vao);
    p_glBindBuffer(GL_ARRAY_BUFFER, s_blit_vbo);
}

void gl_copy_restore_state(void)
{
    glDisable(GL_BLEND);
    p_glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
    glDisable(GL_STENCIL_TEST);
    glDisable(GL_SCISSOR_TEST);
    p_glBindVertexArray(0);
    p_glUseProgram(0);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

int s_native_fill_n = 0;

void native_fill_add(int x, int y, int w, int h, uint16_t colour)
{
    if (s_native_fill_n == kNativeFills) native_fills_write();
    s_native_fills[s_native_fill_n++] = NativeFill{x, y, w, h, colour};
}

void native_fill_add_around(int x, int y, int w, int h, uint16_t colour, const GlRect& behind)
{
    const int x1 = x + w - 1, y1 = y + h - 1;
    if (!behind.valid || behind.x0 > x1 || behind.x1 < x || behind.y0 > y1 || behind.y1 < y) {
        native_fill_add(x, y, w, h, colour);
        return;
    }
    // The bands above and below, then the sides of the lines between.
    const int my0 = behind.y0 > y ? behind.y0 : y, my1 = behind.y1 < y1 ? behind.y1 : y1;
    if (my0 > y) native_fill_add(x, y, w, my0 - y, colour);
    if (my1 < y1) native_fill_add(x, my1 + 1, w, y1 - my1, colour);
    if (behind.x0 > x) native_fill_add(x, my0, behind.x0 - x, my1 - my0 + 1, colour);
    if (behind.x1 < x1) native_fill_add(behind.x1 + 1, my0, x1 - behind.x1, my1 - my0 + 1, colour);
}

void native_fills_write(void)
{
    const int n = s_native_fill_n;
    s_native_fill_n = 0;
    if (n == 0 || s_raster_ok != 1) return;
    // Written from the CPU: drawn into the texture's framebuffer, a fill
    // would end the queued scene twice (switching there and back), and
    // software drivers shade a drawn quad pixel by pixel. Packing the filled
    // surface gives c without the mask bit (every sample is 8c/255, alpha 0).
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, s_raw_tex);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 2);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    uint16_t* const px = reinterpret_cast<uint16_t*>(s_conv);
    for (int i = 0; i < n;) {
        // Fills that follow each other side by side on the same lines (a
        // CLUT written entry run by entry run) are one write: each write
        // costs the driver a mapping of the texture.
        const NativeFill& f = s_native_fills[i];
        int j = i + 1, w = f.w;
        while (j < n && s_native_fills[j].y == f.y && s_native_fills[j].h == f.h && s_native_fills[j].x == f.x + w) {
            w += s_native_fills[j].w;
            ++j;
        }
        // Every line of the run holds the same words: the first is copied.
        for (int m = i, at = 0; m < j; at += s_native_fills[m++].w)
            fill_words(px + at, (size_t)s_native_fills[m].w, (uint16_t)(s_native_fills[m].colour & 0x7FFF));
        for (int row = 1; row < f.h; ++row) std::memcpy(px + (size_t)row * w, px, (size_t)w * 2);
        glTexSubImage2D(GL_TEXTURE_2D, 0, f.x, f.y, w, f.h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, px);
        i = j;
    }
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glBindTexture(GL_TEXTURE_2D, 0);
}

void present_dirty_rect(int x0, int y0, int x1, int y1, int mark)
{
    if (!clip_to_vram(&x0, &y0, &x1, &y1)) return;
    const uint64_t bits = present_tile_columns(x0, x1);
    for (int row = y0 >> 4; row <= (y1 >> 4); ++row) {
        if (mark)
            s_present_dirty[row] |= bits;
        else
            s_present_dirty[row] &= ~bits;
    }
    if (mark) ++s_probe_dirty_marks;
}

void up_add(int x0, int y0, int x1, int y1)
{
    if (x1 < x0 || y1 < y0) return;
    if (x1 > kVramW - 1) x1 = kVramW - 1;
    if (y1 > kVramH - 1) y1 = kVramH - 1;
    for (int i = 0; i < s_up_nrects; ++i) {
        GlRect& r = s_up_rects[i];
        if (contains(r, x0, y0, x1, y1)) return;
        if (x0 <= r.x0 && y0 <= r.y0 && x1 >= r.x1 && y1 >= r.y1) {
            r = GlRect{x0, y0, x1, y1, 1};
            return;
        }
        if (r.y0 == y0 && r.y1 == y1 && x0 - 1 <= r.x1 && x1 + 1 >= r.x0) {
            gl_rect_extend(&r, x0, y0, x1, y1);
            return;
        }
        if (r.x0 == x0 && r.x1 == x1 && y0 - 1 <= r.y1 && y1 + 1 >= r.y0) {
            gl_rect_extend(&r, x0, y0, x1, y1);
            return;
        }
    }
    if (s_up_nrects == 16) {
        if (s_raster_ok != 1) {
            // No pipeline to upload to: keep the list bounded by one bounding rectangle.
            GlRect all = GlRect{x0, y0, x1, y1, 1};
            for (int i = 0; i < 16; ++i)
                gl_rect_extend(&all, s_up_rects[i].x0, s_up_rects[i].y0, s_up_rects[i].x1, s_up_rects[i].y1);
            s_up_rects[0] = all;
            s_up_nrects = 1;
            return;
        }
        flush_cpu_upload();
    }
    s_up_rects[s_up_nrects++] = GlRect{x0, y0, x1, y1, 1};
}

void up_add_transfer(int x, int y, int w, int h)
{
    if (w <= 0 || h <= 0) return;
    x &= kVramW - 1;
    y &= kVramH - 1;
    if (w > kVramW) w = kVramW;
    if (h > kVramH) h = kVramH;
    const int xe = x + w - 1, ye = y + h - 1;  // may pass the edges
    const int rx = xe > kVramW - 1 ? xe - kVramW : -1;  // last wrapped column
    const int ry = ye > kVramH - 1 ? ye - kVramH : -1;
    up_add(x, y, xe, ye);  // clamped to the edges
    if (rx >= 0) up_add(0, y, rx, ye);
    if (ry >= 0) up_add(x, 0, xe, ry);
    if (rx >= 0 && ry >= 0) up_add(0, 0, rx, ry);
}

namespace {
void upload_passes_now(const GlRect* rects, const float* verts, int n, int k, const int* bits, const bool* direct,
                       const bool* beside, const int* first, int zs_both, int hr_both);
}  // namespace

void flush_cpu_upload(void)
{
    if (s_up_nrects == 0 || s_raster_ok != 1) return;
    const bool diag = diag_on();
    if (diag) ++s_rt_up_diag[0];
    flush_flat_batch();
    flush_tex_batch();
    hiw_flush_queue();
    GlRect rects[16];
    const int n = s_up_nrects;
    std::memcpy(rects, s_up_rects, sizeof(GlRect) * (size_t)n);
    s_up_nrects = 0;
    if (!s_vram) return;  // no CPU copy: nothing to upload
    native_fills_flush();

    uint64_t t_conv = 0, t_up = 0;
    const int k = s_hr_scale;
    int bits[16];
    bool direct[16], beside[16];
    const bool tiles = s_hiw && s_hiw_n > 0;
    // With nothing queued on the surface, a rectangle holding both mask bits
    // is written into its colour from the CPU too, and only its stencil drawn
    // (through the depth-stencil alone): the next write from the CPU then
    // finds no drawing on the surface to wait for. With drawing queued, that
    // write would wait for it here, so the copy passes draw colour and
    // stencil behind it instead.
    const bool zs = s_hr_zs_fbo != 0;
    const bool beside_ok = zs && !s_hr_busy && !tiles && s_pass_active != 1;
    bool staged = false;
    p_glActiveTexture(GL_TEXTURE0);
    for (int i = 0; i < n; ++i) {
        const GlRect& r = rects[i];
        const int w = r.x1 - r.x0 + 1, h = r.y1 - r.y0 + 1;
        coh_note(GL_COH_UPLOAD, r.x0, r.y0, r.x1, r.y1);
        present_dirty_rect(r.x0, r.y0, r.x1, r.y1, 1);
        const uint64_t t0 = diag ? ticks() : 0;
        bits[i] = convert_rect(r, reinterpret_cast<uint32_t*>(s_conv));
        if (bits[i] & kHasSet) stencil_ones_add(r.x0, r.y0, r.x1, r.y1);
        const uint64_t t1 = diag ? ticks() : 0;
        direct[i] = can_upload_direct(r, k, bits[i]);
        beside[i] = !direct[i] && beside_ok && can_upload_direct(r, k, kHasClear);
        // The copy passes (here and into window tiles) read the upload
        // texture; a direct write into the surface alone does not. The two
        // staging textures take turns, so that writing this flush's
        // rectangles need not wait for the last flush's passes to be drawn.
        if (!direct[i] || tiles) {
            if (!staged) {
                // Held passes (gl_zs_defer.h) may read the one written now
                // when drawn; it changes only inside this flush's rectangles,
                // whose stencil this flush sets after them. While the held
                // work ends with passes reading it, no drawing has read it
                // since: this flush writes it too, and its held passes join
                // those (one draw per pass for both).
                if (!zs_defer_last_reads(s_up_tex)) std::swap(s_up_tex, s_up_tex_spare);
                staged = true;
            }
            glBindTexture(GL_TEXTURE_2D, s_up_tex);
            glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
            glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
            glTexSubImage2D(GL_TEXTURE_2D, 0, r.x0, r.y0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, s_conv);
        }
        glBindTexture(GL_TEXTURE_2D, s_raw_tex);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 2);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, kVramW);
        glTexSubImage2D(GL_TEXTURE_2D, 0, r.x0, r.y0, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT,
                        s_vram + r.y0 * kVramW + r.x0);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        if (direct[i] || beside[i]) upload_colour_direct(r, k);
        if (beside[i]) ++s_uploads_beside_drawing;
        if (diag) {
            t_conv += t1 - t0;
            t_up += ticks() - t1;
            ++s_rt_up_diag[1];
            s_rt_up_diag[2] += (uint64_t)w * h;
        }
    }
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);

    const uint64_t t2 = diag ? ticks() : 0;
    // The quads in the order their passes draw them: the rectangles holding
    // both bits whose stencil goes through the depth-stencil alone, then the
    // others holding both (their passes joined per framebuffer), then the rest.
    float verts[16 * 12];
    int order[16], first[16], m = 0;
    const auto both = [&](int i) { return !direct[i] && bits[i] == (kHasClear | kHasSet); };
    for (int i = 0; i < n; ++i)
        if (both(i) && zs && beside[i]) order[m++] = i;
    const int zs_both = m;
    for (int i = 0; i < n; ++i)
        if (both(i) && !(zs && beside[i])) order[m++] = i;
    const int hr_both = m - zs_both;
    for (int i = 0; i < n; ++i)
        if (!both(i)) order[m++] = i;
    for (int j = 0; j < n; ++j) {
        const GlRect& r = rects[order[j]];
        first[order[j]] = 6 * j;
        quad_vertices(verts + 12 * j, r.x0, r.y0, r.x1, r.y1);
    }
    // With only stencil passes through the depth-stencil alone to draw, they
    // are held back (gl_zs_defer.h); the rest is drawn now, after what is held.
    bool drawn_now = hr_both > 0;
    for (int i = 0; i < n; ++i)
        if (!both(i) && !(direct[i] && !s_mask_check)) drawn_now = true;
    if (!drawn_now) {
        for (int i = 0; i < n; ++i)
            if (!both(i)) {
                s_stencil_valid = 0;
                gl_rect_extend(&s_stencil_stale, rects[i].x0, rects[i].y0, rects[i].x1, rects[i].y1);
            }
        if (zs_both > 0) zs_defer_passes(s_up_tex, verts, zs_both);
    } else {
        upload_passes_now(rects, verts, n, k, bits, direct, beside, first, zs_both, hr_both);
    }
    if (tiles) upload_into_tiles(rects, bits, n);
    if (diag) {
        s_rt_up_diag[3] += t_conv;
        s_rt_up_diag[4] += t_up;
        s_rt_up_diag[5] += ticks() - t2;
    }
}

namespace {

// The copy passes and stencil clears of an upload flush drawn at once (after
// what is held back), for the rectangles flush_cpu_upload ordered.
void upload_passes_now(const GlRect* rects, const float* verts, int n, int k, const int* bits, const bool* direct,
                       const bool* beside, const int* first, int zs_both, int hr_both)
{
    const bool zs = s_hr_zs_fbo != 0;
    const auto both = [&](int i) { return !direct[i] && bits[i] == (kHasClear | kHasSet); };
    zs_defer_draw();
    glViewport(0, 0, kVramW * k, kVramH * k);
    begin_stencil_copy();
    gl_use_copy_program(0, k, 0, 0);
    glBindTexture(GL_TEXTURE_2D, s_up_tex);
    p_glBufferData(GL_ARRAY_BUFFER, (GLsizeiptr)(sizeof(float) * 12 * n), verts, GL_STREAM_DRAW);
    // Rectangles whose colour came from the CPU get their stencil through the
    // depth-stencil alone; the others' copy passes draw into the surface.
    // Overlapping rectangles hold the same words, so the order is free.
    bool bound_zs = false, bound_hr = false;
    for (int i = 0; i < n; ++i) {
        const GlRect& r = rects[i];
        if (both(i)) continue;
        const bool on_zs = zs && (direct[i] || beside[i]);
        if (on_zs && !bound_zs) {
            p_glBindFramebuffer(GL_FRAMEBUFFER, s_hr_zs_fbo);
            bound_zs = true;
            bound_hr = false;
        } else if (!on_zs && !bound_hr) {
            p_glBindFramebuffer(GL_FRAMEBUFFER, s_hr_fbo);
            s_hr_busy = 1;
            bound_hr = true;
            bound_zs = false;
        }
        glScissor(r.x0 * k, r.y0 * k, (r.x1 - r.x0 + 1) * k, (r.y1 - r.y0 + 1) * k);
        if (direct[i]) {
            // The stencil is read only by mask-checked draws, and checking
            // rebuilds a stale stencil from the alpha first: while checking
            // is off the clear (a shaded quad on software drivers) waits.
            if (s_mask_check) {
                glClearStencil((bits[i] & kHasSet) ? 1 : 0);
                glClear(GL_STENCIL_BUFFER_BIT);
            } else {
                s_stencil_valid = 0;
                gl_rect_extend(&s_stencil_stale, r.x0, r.y0, r.x1, r.y1);
            }
        } else {
            copy_mask_passes(s_blit_u.stp_pass, first[i], bits[i]);
        }
    }
    if (zs_both + hr_both > 0) glScissor(0, 0, kVramW * k, kVramH * k);
    if (zs_both > 0) {
        p_glBindFramebuffer(GL_FRAMEBUFFER, s_hr_zs_fbo);
        gl_joined_mask_passes(s_blit_u.stp_pass, 0, 6 * zs_both);
    }
    if (hr_both > 0) {
        p_glBindFramebuffer(GL_FRAMEBUFFER, s_hr_fbo);
        s_hr_busy = 1;
        gl_joined_mask_passes(s_blit_u.stp_pass, 6 * zs_both, 6 * hr_both);
    }
    gl_copy_restore_state();
}

// The pack program over an inclusive rectangle of the native texture.
void pack_draw(const GlRect& r)
{
    const int w = r.x1 - r.x0 + 1, h = r.y1 - r.y0 + 1;
    p_glBindFramebuffer(GL_FRAMEBUFFER, s_raw_fbo);
    glViewport(0, 0, kVramW, kVramH);
    glEnable(GL_SCISSOR_TEST);
    glScissor(r.x0, r.y0, w, h);
    glDisable(GL_BLEND);
    glDisable(GL_STENCIL_TEST);
    p_glUseProgram(s_pack_prog);
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, s_hr_tex);
    s_hr_busy = 1;
    gl_set1i(s_pack_u.hr, 0);
    gl_set1i(s_pack_u.scale, s_hr_scale);
    p_glBindVertexArray(s_empty_vao);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    glBindTexture(GL_TEXTURE_2D, 0);
    gl_copy_restore_state();
}

// Bytes of one VRAM row of `r` on the surface (k surface rows).
size_t surface_row_bytes(const GlRect& r)
{
    const size_t k = (size_t)s_hr_scale;
    return (size_t)(r.x1 - r.x0 + 1) * k * k * 4;
}

// Whether read_surface_into_cpu can read `r` (a VRAM row fits the conversion buffer).
bool surface_read_fits(const GlRect& r) { return surface_row_bytes(r) <= GL_CONV_BYTES; }

// Surface bytes read at once: a band this size is still in the cache while
// it is converted (at 2x a read all at once, a megabyte or more, was
// converted from memory at a quarter or more of the read's time).
constexpr size_t kSurfaceBandBytes = 128 * 1024;

// The CPU copy of `r` read from the high-resolution surface: the first
// sub-pixel of each k x k block, each channel and the mask bit converted as
// the pack program converts them, in bands of about kSurfaceBandBytes (at
// least one VRAM row, which fits the conversion buffer).
void read_surface_into_cpu(const GlRect& r)
{
    const int k = s_hr_scale, w = r.x1 - r.x0 + 1;
    const int band = std::max(1, (int)(kSurfaceBandBytes / surface_row_bytes(r)));
    uint32_t* const buf = reinterpret_cast<uint32_t*>(s_conv);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, s_hr_fbo);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    for (int y = r.y0; y <= r.y1; y += band) {
        const int n = r.y1 - y + 1 < band ? r.y1 - y + 1 : band;
        glReadPixels(r.x0 * k, y * k, w * k, n * k, GL_RGBA, GL_UNSIGNED_BYTE, buf);
        s_hr_busy = 0;  // read once everything queued on the surface was drawn
        for (int j = 0; j < n; ++j)
            surface_row_words(buf + (size_t)j * k * w * k, k, w, s_vram + (y + j) * kVramW + r.x0);
    }
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
}

// The CPU copy of the inclusive rectangle read from the bound native
// framebuffer; an empty rectangle reads nothing.
void read_native_into_cpu(int x0, int y0, int x1, int y1)
{
    if (x1 < x0 || y1 < y0) return;
    glReadPixels(x0, y0, x1 - x0 + 1, y1 - y0 + 1, GL_RED_INTEGER, GL_UNSIGNED_SHORT, s_vram + y0 * kVramW + x0);
}

}  // namespace

void pack_flush(void)
{
    if (s_raster_ok != 1 || !s_pack_dirty.valid) return;
    hiw_flush_queue();
    const GlRect r = s_pack_dirty;
    coh_note(GL_COH_PACK, r.x0, r.y0, r.x1, r.y1);
    s_pack_dirty.valid = 0;
    native_fills_flush();
    const int w = r.x1 - r.x0 + 1, h = r.y1 - r.y0 + 1;
    if (s_hd_native_authority && s_vram) {
        // The CPU copy leads: its pixels are the native texture.
        p_glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, s_raw_tex);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 2);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, kVramW);
        glTexSubImage2D(GL_TEXTURE_2D, 0, r.x0, r.y0, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT,
                        s_vram + r.y0 * kVramW + r.x0);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        glBindTexture(GL_TEXTURE_2D, 0);
        return;
    }
    pack_draw(r);
}

void gl_coherence_warm_up(void)
{
    // Pixel (0, 0) of a surface just cleared: packing it changes nothing.
    pack_draw(GlRect{0, 0, 0, 0, 1});
    uint16_t px = 0;
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, s_raw_fbo);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    glPixelStorei(GL_PACK_ALIGNMENT, 2);
    glReadPixels(0, 0, 1, 1, GL_RED_INTEGER, GL_UNSIGNED_SHORT, &px);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
}

namespace {

bool same(const GlRect& a, const GlRect& b)
{
    return a.valid == b.valid && (!a.valid || (a.x0 == b.x0 && a.y0 == b.y0 && a.x1 == b.x1 && a.y1 == b.y1));
}

}  // namespace

// The rectangles of the stale part, valid while s_cpu_dirty is still the
// value they were made with (s_cpu_boxes_of): anything that sets
// s_cpu_dirty itself makes the read-back read its box whole.
GlRectList s_cpu_boxes;
GlRect s_cpu_boxes_of{};

void cpu_dirty_add_any(int x0, int y0, int x1, int y1)
{
    if (!same(s_cpu_dirty, s_cpu_boxes_of)) cpu_dirty_set(s_cpu_dirty);
    gl_rect_extend(&s_cpu_dirty, x0, y0, x1, y1);
    gl_rect_list_add(&s_cpu_boxes, x0, y0, x1, y1, true);
    s_cpu_boxes_of = s_cpu_dirty;
}

void cpu_dirty_set(const GlRect& r)
{
    s_cpu_dirty = s_cpu_boxes_of = r;
    s_cpu_boxes.n = r.valid ? 1 : 0;
    s_cpu_boxes.r[0] = r;
}

namespace {

// Copies rows y0 .. y1, columns x0 .. x1 of VRAM (inclusive, inside `c`)
// out of the CPU copy: rows of all of VRAM are one copy.
void copy_block(const GlCopyOut& c, int y0, int y1, int x0, int x1)
{
    if (y0 > y1 || x0 > x1) return;
    const uint16_t* src = s_vram + (size_t)y0 * kVramW + x0;
    uint16_t* dst = c.out + (size_t)(y0 - c.y) * c.w + (x0 - c.x);
    if (x0 == 0 && x1 == kVramW - 1) {
        std::memcpy(dst, src, (size_t)(y1 - y0 + 1) * kVramW * 2);
        return;
    }
    for (int y = y0; y <= y1; ++y, src += kVramW, dst += c.w) std::memcpy(dst, src, (size_t)(x1 - x0 + 1) * 2);
}

// The part of `c` inside the inclusive rectangle `s` (empty: x0 > x1 or y0 > y1).
GlRect part_inside(const GlCopyOut& c, const GlRect& s)
{
    const int cx1 = c.x + c.w - 1, cy1 = c.y + c.h - 1;
    return GlRect{c.x > s.x0 ? c.x : s.x0, c.y > s.y0 ? c.y : s.y0, cx1 < s.x1 ? cx1 : s.x1, cy1 < s.y1 ? cy1 : s.y1, 1};
}

// Whether at least half of `c` lies outside `s`: copying less of it early
// gains nothing measurable over one copy of it all.
bool mostly_outside(const GlCopyOut& c, const GlRect& s)
{
    const GlRect in = part_inside(c, s);
    const int64_t inside = in.x0 > in.x1 || in.y0 > in.y1 ? 0 : (int64_t)(in.x1 - in.x0 + 1) * (in.y1 - in.y0 + 1);
    return 2 * inside <= (int64_t)c.w * c.h;
}

// Copies the part of `c` inside the inclusive rectangle `s` (inside) or the
// rest of `c` (!inside) out of the CPU copy.
void copy_part(const GlCopyOut& c, const GlRect& s, bool inside)
{
    const int cx1 = c.x + c.w - 1, cy1 = c.y + c.h - 1;
    const GlRect in = part_inside(c, s);
    const int x0 = in.x0, y0 = in.y0, x1 = in.x1, y1 = in.y1;
    if (x0 > x1 || y0 > y1) {
        if (!inside) copy_block(c, c.y, cy1, c.x, cx1);
    } else if (inside) {
        copy_block(c, y0, y1, x0, x1);
    } else {
        copy_block(c, c.y, y0 - 1, c.x, cx1);
        copy_block(c, y1 + 1, cy1, c.x, cx1);
        copy_block(c, y0, y1, c.x, x0 - 1);
        copy_block(c, y0, y1, x1 + 1, cx1);
    }
}

// ensure_cpu; with `c`, where the read waits for the raster threads and most
// of `c` is outside what the read-back writes, that part of `c` is copied out
// while they draw what was queued, and the rectangle still to copy is
// returned (invalid: nothing copied).
GlRect read_back(const GlCopyOut* c)
{
    GlRect left{};
    if (s_raster_ok != 1 || !s_gpu_dirty) return left;
    if (cpu_leads() || psx_netplay_active()) {
        s_gpu_dirty = 0;
        cpu_dirty_set(GlRect{});
        return left;
    }
    if (!s_vram) return left;  // no CPU copy to bring up to date
    flush_flat_batch();
    flush_tex_batch();
    flush_cpu_upload();
    GlRect r = s_cpu_dirty.valid ? s_cpu_dirty : GlRect{0, 0, kVramW - 1, kVramH - 1, 1};
    // The rectangles, unless together they are no smaller than their box
    // (drawing all over one area joins into rectangles that overlap).
    GlRectList boxes;
    int64_t listed = 0;
    const bool use_list = s_cpu_dirty.valid && same(s_cpu_dirty, s_cpu_boxes_of);
    if (use_list)
        for (int i = 0; i < s_cpu_boxes.n; ++i) {
            const GlRect& b = s_cpu_boxes.r[i];
            listed += (int64_t)(b.x1 - b.x0 + 1) * (b.y1 - b.y0 + 1);
        }
    if (use_list && listed < (int64_t)(r.x1 - r.x0 + 1) * (r.y1 - r.y0 + 1))
        boxes = s_cpu_boxes;
    else
        gl_rect_list_add(&boxes, r.x0, r.y0, r.x1, r.y1);
    if (clip_to_vram(&r.x0, &r.y0, &r.x1, &r.y1)) {
        // Where the native texture is behind the surface (its pack-dirty
        // area), the words come from the surface itself, converted as the
        // pack program converts them: packing first would shade each of those
        // pixels once more and switch framebuffers just before the read. The
        // area stays pack-dirty for the next sampler of the native texture.
        GlRect p[GL_RECT_LIST_CAP];
        bool pack = false;
        for (int i = 0; i < boxes.n; ++i) {
            GlRect& b = boxes.r[i];
            b.valid = clip_to_vram(&b.x0, &b.y0, &b.x1, &b.y1);
            p[i] = s_pack_dirty;
            if (p[i].valid && b.valid) {
                p[i].x0 = p[i].x0 > b.x0 ? p[i].x0 : b.x0;
                p[i].y0 = p[i].y0 > b.y0 ? p[i].y0 : b.y0;
                p[i].x1 = p[i].x1 < b.x1 ? p[i].x1 : b.x1;
                p[i].y1 = p[i].y1 < b.y1 ? p[i].y1 : b.y1;
            }
            p[i].valid = p[i].valid && b.valid && p[i].x0 <= p[i].x1 && p[i].y0 <= p[i].y1;
            pack = pack || (p[i].valid && !surface_read_fits(p[i]));
        }
        if (pack) pack_flush();
        native_fills_flush();
        if (c && s_reads_wait_for_raster && mostly_outside(*c, r)) {
            // Nothing below writes the CPU copy outside r. The flush starts
            // the raster threads on anything still queued.
            glFlush();
            copy_part(*c, r, false);
            left = r;
        }
        gl_wait_before_read();
        p_glBindFramebuffer(GL_READ_FRAMEBUFFER, s_raw_fbo);
        glReadBuffer(GL_COLOR_ATTACHMENT0);
        glPixelStorei(GL_PACK_ALIGNMENT, 2);
        glPixelStorei(GL_PACK_ROW_LENGTH, kVramW);
        for (int i = 0; i < boxes.n; ++i) {
            const GlRect& b = boxes.r[i];
            if (!b.valid) continue;
            if (pack || !p[i].valid) {
                read_native_into_cpu(b.x0, b.y0, b.x1, b.y1);
                continue;
            }
            // The surface's words replace the part of the box inside p[i]:
            // only the bands around it come from the native texture.
            const GlRect& q = p[i];
            read_native_into_cpu(b.x0, b.y0, b.x1, q.y0 - 1);
            read_native_into_cpu(b.x0, q.y1 + 1, b.x1, b.y1);
            read_native_into_cpu(b.x0, q.y0, q.x0 - 1, q.y1);
            read_native_into_cpu(q.x1 + 1, q.y0, b.x1, q.y1);
        }
        glPixelStorei(GL_PACK_ROW_LENGTH, 0);
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        if (!pack)
            for (int i = 0; i < boxes.n; ++i)
                if (p[i].valid) read_surface_into_cpu(p[i]);
    }
    s_gpu_dirty = 0;
    cpu_dirty_set(GlRect{});
    coh_note(GL_COH_READBACK, r.x0, r.y0, r.x1, r.y1);
    return left;
}

}  // namespace

void ensure_cpu(void) { read_back(nullptr); }

bool ensure_cpu_copy_out(const GlCopyOut& c)
{
    const GlRect left = read_back(&c);
    if (left.valid) copy_part(c, left, true);
    return left.valid;
}

void depth24_mark_scanout_band(void)
{
    if (!gpu_display_is_depth24()) return;
    GpuDisplayInfo d{};
    gpu_get_display_info(&d);
    const int x0 = (int)(d.vram_x & 1023);
    int width = ((int)d.width * 3 + 1) / 2;
    if (width < 8) width = 8;
    const int x1 = (x0 + width < kVramW ? x0 + width : kVramW) - 1;
    const int y0 = (int)(d.vram_y & 511);
    const int height = d.height > 0 ? (int)d.height : 1;
    const int y1 = (y0 + height < kVramH ? y0 + height : kVramH) - 1;
    gl_rect_extend(&s_d24_skip_fb, x0, y0, x1, y1);
}

void depth24_upload_policy(void)
{
    if (s_raster_ok != 1) return;
    const int a = gpu_display_is_depth24() ? 1 : 0;
    const int b = s_depth24_skip_up;
    if (a && !b) {
        ensure_cpu();
        s_up_nrects = 0;
        s_d24_skip_fb.valid = 0;
    } else if (b && !a) {
        s_depth24_skip_up = 0;
        if (s_d24_skip_fb.valid) {
            GlRect r = s_d24_skip_fb;
            flush_flat_batch();
            flush_tex_batch();
            hiw_flush_queue();
            zs_defer_draw();
            // The band GL never got is black with the mask clear in every GL copy.
            const int k = s_hr_scale;
            p_glBindFramebuffer(GL_FRAMEBUFFER, s_hr_fbo);
            glViewport(0, 0, kVramW * k, kVramH * k);
            glEnable(GL_SCISSOR_TEST);
            glScissor(r.x0 * k, r.y0 * k, (r.x1 - r.x0 + 1) * k, (r.y1 - r.y0 + 1) * k);
            glStencilMask(0xFF);
            glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
            glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
            glClearStencil(0);
            glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
            glDisable(GL_SCISSOR_TEST);
            p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
            hiw_clear_rect(r.x0, r.y0, r.x1 - r.x0 + 1, r.y1 - r.y0 + 1, 0.0f, 0.0f, 0.0f);
            clip_to_vram(&r.x0, &r.y0, &r.x1, &r.y1);
            raw_clear_rect(r);
            gl_rect_extend(&s_pack_dirty, r.x0, r.y0, r.x1, r.y1);
            if (!cpu_leads()) {
                cpu_dirty_add(r.x0, r.y0, r.x1, r.y1);
                s_gpu_dirty = 1;
            }
            present_dirty_rect(r.x0, r.y0, r.x1, r.y1, 1);
            s_d24_skip_fb.valid = 0;
        }
        flush_cpu_upload();
        gpu_depth24_upload_span_reset();
        gl_renderer_invalidate_present();
    }
    s_depth24_skip_up = a;
}

void gl_coherence_reset(void)
{
    s_native_fill_n = 0;
    s_pack_dirty.valid = 0;
    cpu_dirty_set(GlRect{});
    s_up_nrects = 0;
    up_add(0, 0, kVramW - 1, kVramH - 1);
    s_gpu_dirty = 0;
    s_stencil_stale.valid = 0;
    s_stencil_valid = 1;
    stencil_ones_reset();  // the surface was just cleared
    set_all_present_tiles();
    s_last_present_path = -1;
    for (int i = 0; i < 4; ++i) {
        s_wide_tex[i] = s_wide_fbo[i] = s_wide_rb[i] = 0;
        s_wide_base[i] = -1;
    }
    g_wide_w = g_wide_off = 0;
    g_wide_cur = 0;
    g_wide_cur_base = 0;
}

void gl_coherence_forget_depth24(void)
{
    s_depth24_skip_up = 0;
    s_d24_skip_fb.valid = 0;
}

extern "C" {

int gl_renderer_set_cpu_auth_dual(int on)
{
    s_cpu_auth_dual = on != 0;
    if (s_cpu_auth_dual) {
        s_gpu_dirty = 0;
        cpu_dirty_set(GlRect{});
    }
    return s_cpu_auth_dual;
}

int gl_renderer_cpu_auth_dual(void) { return s_cpu_auth_dual; }

// Uploads the whole CPU copy again (after a load, or when HD authority ends).
static void restage_whole(void)
{
    if (s_raster_ok != 1 || !s_vram) return;
    s_up_nrects = 0;
    s_d24_skip_fb.valid = 0;
    s_depth24_skip_up = 0;
    up_add(0, 0, kVramW - 1, kVramH - 1);
    flush_cpu_upload();
    if (gpu_display_is_depth24()) {
        s_depth24_skip_up = 1;
        depth24_mark_scanout_band();
    }
    if (s_cpu_auth_dual || s_hd_native_authority) {
        s_gpu_dirty = 0;
        cpu_dirty_set(GlRect{});
    }
}

void gl_renderer_restage_vram_after_savestate(void)
{
    gpu_hd_textures_reset_tracking();
    restage_whole();
}

void gl_renderer_set_hd_texture_mode(int on)
{
    on = on != 0;
    if (on == s_hd_native_authority) return;
    if (s_raster_ok != 1) {
        s_hd_native_authority = on;
        if (on) gl_renderer_select_texture_bank(0);
        return;
    }
    flush_flat_batch();
    flush_tex_batch();
    flush_cpu_upload();
    hiw_flush_queue();
    if (!on) {
        gpu_hd_textures_reset_tracking();
        restage_whole();
        s_hd_native_authority = 0;
    } else {
        ensure_cpu();
        s_hd_native_authority = 1;
        gl_renderer_select_texture_bank(0);
    }
}

void gl_renderer_flush_cpu_uploads(void)
{
    if (s_raster_ok != 1) return;
    flush_flat_batch();
    flush_tex_batch();
    flush_cpu_upload();
}

void gl_renderer_sync_cpu(void) { ensure_cpu(); }

void gl_renderer_invalidate_present(void)
{
    stereo_mark_stale();
    set_all_present_tiles();
    s_last_present_path = -1;
    s_force_present_remaining = 8;
    hold_forget();
    interp_reset_history();
}

int gl_renderer_present_rect_dirty(int x, int y, int w, int h)
{
    if (w <= 0 || h <= 0) return 0;
    int x0 = x, y0 = y, x1 = x + w - 1, y1 = y + h - 1;
    if (!clip_to_vram(&x0, &y0, &x1, &y1)) return 0;
    const uint64_t bits = present_tile_columns(x0, x1);
    for (int row = y0 >> 4; row <= (y1 >> 4); ++row)
        if (s_present_dirty[row] & bits) return 1;
    return 0;
}

void gl_renderer_present_probe_reset(void) { s_probe_skip = s_probe_swap = s_probe_dirty_marks = 0; }

void gl_renderer_present_probe_take(uint64_t* skips, uint64_t* swaps, uint64_t* marks, int* forced)
{
    if (skips) *skips = s_probe_skip;
    if (swaps) *swaps = s_probe_swap;
    if (marks) *marks = s_probe_dirty_marks;
    if (forced) *forced = s_force_present_remaining;
    gl_renderer_present_probe_reset();
}

uint64_t gl_renderer_coh_total(void) { return s_coh_seq; }

int gl_renderer_coh_get(uint64_t i, GlCoherenceRecord* out)
{
    if (!out || i >= s_coh_seq || s_coh_seq - i > GL_COH_RING) return 0;
    *out = s_coh_ring[i & (GL_COH_RING - 1)];
    return 1;
}

void gl_renderer_runtime_diag(uint64_t out[6])
{
    if (out) std::memcpy(out, s_rt_up_diag, sizeof s_rt_up_diag);
}

}  // extern "C"
