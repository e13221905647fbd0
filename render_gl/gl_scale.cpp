/*
 * Decides at which internal scale the VRAM surfaces are made, from the requested scale, the GPU's
 * size limits and a memory budget. The limits have to be read before the choice, which tests
 * candidate scales from the largest down. The result is either one full-VRAM surface at the chosen
 * scale, or window mode, where VRAM stays at 1x and only tiles of the displayed area are scaled
 * up. The choice is left in shared state, which the scale record later reports.
 */
#include "render_gl/gl_scale.h"
#include "render_gl/gl_tiles.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frontend/sdl_compat.h"
#include "render_gl/gl_renderer.h"
#include "render_gl/gl_state.h"

namespace {

constexpr uint64_t kMiB = 1048576ull;
constexpr uint64_t kDefaultBudget = 2048 * kMiB;
// A full surface costs its colour texture and its depth-stencil buffer, four
// bytes per pixel each: k^2 x 4 MiB.
constexpr uint64_t kFullSurfaceUnit = 4 * kMiB;
// A window's share: a 640-column band of 512 lines, four bytes per pixel.
constexpr uint64_t kWindowUnit = 640ull * 512 * 4;

char s_hires_window = 0;  // first character of PSX_GL_HIRES_WINDOW, 0 when unset

// A limit of 0 means none is known, and a budget of 0 means no budget; both then let everything
// pass.
bool limit_ok(int64_t size) { return s_gl_max_dim <= 0 || size <= s_gl_max_dim; }
bool budget_ok(uint64_t bytes) { return s_vram_budget == 0 || bytes <= s_vram_budget; }
// Scale 16 needs 16384 pixels of width and 256 * 4 = 1024 MiB.
bool full_fits(int k) { return limit_ok((int64_t)k * 1024) && budget_ok((uint64_t)k * k * kFullSurfaceUnit); }
// Only the height of 512 lines is held against the size limit. Scale 16 needs 8192 pixels and 320
// MiB, so a window can fit where the full surface does not.
bool window_fits(int k) { return limit_ok((int64_t)k * 512) && budget_ok((uint64_t)k * k * kWindowUnit); }

// A positive decimal integer, or 0.
int parse_positive(const char* text)
{
    if (!text || !*text) return 0;
    long long v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return 0;
        v = v * 10 + (*p - '0');
        // Testing after each digit keeps `v` far from overflow, however long the text is.
        if (v > 0x7FFFFFFF) return 0;
    }
    return (int)v;
}

// Only forgets the records and log flags; no GL object is deleted here.
void reset_window_tiles(void)
{
    std::memset(s_hiw_t, 0, sizeof s_hiw_t);
    s_hiw_n = 0;
    s_hiw_last_x0 = s_hiw_last_x1 = 0;
    s_hiw_scratch_tex = s_hiw_scratch_fbo = 0;
    s_hiw_scratch_w = s_hiw_scratch_h = 0;
    s_hiw_grows = 0;
    s_hiw_refused_logged = s_hiw_scratch_refused_logged = s_scratch_refused_logged = 0;
    s_hiw_alloc_failed_logged = 0;
    s_wide_refused_logged = 0;
}

}  // namespace

// Unset, empty or malformed text gives the default of 2048 MiB, while "0" gives 0, which switches
// the budget test off.
uint64_t gl_scale_parse_budget(const char* text)
{
    if (!text || !*text) return kDefaultBudget;
    uint64_t v = 0;
    const char* p = text;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (uint64_t)(*p - '0');
        ++p;
        if (v >= 16777217ull) break;
    }
    if (*p) return kDefaultBudget;  // a non-digit, or digits past the cap
    return v * kMiB;
}

void gl_scale_read_limits(void)
{
    GLint tex = 0, rb = 0, vp[2] = {0, 0};
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &tex);
    glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &rb);
    glGetIntegerv(GL_MAX_VIEWPORT_DIMS, vp);
    gl_drain_errors();
    int lim = 0;
    // The smallest positive answer wins; a query that left 0 is ignored.
    for (GLint v : {tex, rb, vp[0], vp[1]})
        if (v > 0 && (lim == 0 || v < lim)) lim = v;
    const int env = parse_positive(std::getenv("PSX_GL_MAX_DIM"));
    // The variable can lower GL's limit but not raise it: with 16384 from GL, 8192 is taken and
    // 32768 ignored.
    if (env > 0 && (lim == 0 || env <= lim)) lim = env;
    s_gl_max_dim = lim;
    s_vram_budget = gl_scale_parse_budget(std::getenv("PSX_GL_VRAM_BUDGET_MB"));
    const char* hw = std::getenv("PSX_GL_HIRES_WINDOW");
    s_hires_window = hw ? hw[0] : 0;
}

void gl_scale_choose(void)
{
    const int r = s_req_scale;
    const int c = r < 1 ? 1 : r > 32 ? 32 : r;
    int reason = r >= 33 ? GL_CLAMP_CEILING : 0;
    int n = c;
    if (r >= 2) {
        n = 1;
        for (int k = c; k >= 2; --k) {
            // Reasons add up over the rejected scales. With a limit of 16384 and 2048 MiB, a
            // request for 20 fails on width (20480) down to 17, then 16 fits, leaving the texture
            // reason alone.
            if (full_fits(k)) {
                n = k;
                break;
            }
            if (!limit_ok((int64_t)k * 1024)) reason |= GL_CLAMP_TEXTURE;
            if (!budget_ok((uint64_t)k * k * kFullSurfaceUnit)) reason |= GL_CLAMP_BUDGET;
        }
    }
    s_out_scale = s_hr_scale = n;
    s_hiw = 0;
    reset_window_tiles();

    int w = 0;
    for (int k = c; k >= 2; --k)
        if (window_fits(k)) {
            w = k;
            break;
        }
    const unsigned long long budget_mib = (unsigned long long)(s_vram_budget / kMiB);
    // '0' forbids window mode and '1' takes it whenever a window fits at 2x or more; otherwise it
    // must beat the full surface. In the case above a window fits at 20 against 16, so it is
    // chosen.
    if (w && s_hires_window != '0' && (s_hires_window == '1' || w > n)) {
        std::printf("quarrin: GL internal scale %dx: the full-VRAM surface stops at %dx here (GPU max texture %d, "
                    "budget %llu MiB); keeping VRAM at 1x and the displayed area at %dx (high-resolution window)\n",
                    r, n, s_gl_max_dim, budget_mib, w);
        s_hiw = 1;
        s_out_scale = w;
        s_hr_scale = 1;
        // Reasons gathered for the full surface no longer apply, so the clamp is judged again from
        // the window's scale.
        reason = w < r ? GL_CLAMP_TEXTURE : 0;
    } else if (n != r) {
        std::printf("quarrin: GL internal scale %dx clamped to %dx (%s%s%s; GPU max texture %d, budget %llu MiB)\n", r,
                    n, (reason & GL_CLAMP_TEXTURE) ? "texture limit " : "",
                    (reason & GL_CLAMP_BUDGET) ? "memory budget " : "", (reason & GL_CLAMP_CEILING) ? "ceiling " : "",
                    s_gl_max_dim, budget_mib);
    }
    s_scale_clamp_reason = reason;
}

// Independent of the request. With a budget only the full surface counts: 16384 and 2048 MiB give
// 16. Without one the window's height counts too, and the same limit gives 32.
int gl_scale_largest(void)
{
    const int lim = s_gl_max_dim;
    if (s_vram_budget) {
        for (int k = 32; k >= 2; --k)
            if ((uint64_t)k * k * kFullSurfaceUnit <= s_vram_budget && (lim <= 0 || k * 1024 <= lim)) return k;
        return 1;
    }
    if (lim > 0) {
        int k = 1;
        for (int t = 32; t >= 2; --t)
            if (t * 1024 <= lim) {
                k = t;
                break;
            }
        const int by_window = lim / 512 < 32 ? lim / 512 : 32;
        return by_window > k ? by_window : k;
    }
    return 32;
}

extern "C" int gl_renderer_scale_info(int32_t* rec)
{
    if (!rec) return 0;
    const bool ready = s_raster_ok == 1;
    rec[0] = s_req_scale;
    rec[1] = ready ? s_out_scale : 0;
    // Cleared first, so fields that are skipped below read as 0. The caller's record must have
    // room for all twenty.
    for (int i = 2; i < GL_SCALE_INFO_FIELDS; ++i) rec[i] = 0;
    rec[2] = gl_scale_largest();
    rec[3] = s_gl_max_dim;
    rec[4] = s_scale_clamp_reason;
    rec[5] = s_scale_alloc_retries;
    rec[6] = (int32_t)(s_vram_budget / kMiB);
    if (ready) {
        rec[7] = 1024 * s_hr_scale;
        rec[8] = 512 * s_hr_scale;
    }
    if (s_ctx && s_win) sdl3::GetWindowSizeInPixels(s_win, &rec[9], &rec[10]);
    rec[11] = ready ? s_hr_scale : 0;
    rec[12] = s_hiw;
    const GlHiwTile* tile = nullptr;
    // An empty last-presented span matches no tile, and the first tile then stands in.
    for (int i = 0; i < s_hiw_n && !tile; ++i)
        if (s_hiw_last_x1 > s_hiw_last_x0 && s_hiw_t[i].x0 <= s_hiw_last_x0 && s_hiw_t[i].x1 >= s_hiw_last_x1)
            tile = &s_hiw_t[i];
    if (!tile && s_hiw_n > 0) tile = &s_hiw_t[0];
    const int s = s_out_scale > 1 ? s_out_scale : 1;
    if (tile) {
        rec[13] = tile->x0;
        rec[14] = tile->x1 - tile->x0;
        rec[15] = (tile->x1 - tile->x0) * s_out_scale;
        rec[16] = 512 * s_out_scale;
    }
    rec[17] = s_hiw_grows;
    rec[18] = s_hiw_n;
    uint64_t bytes = 0;
    // 4096 bytes per column at 1x is the full surface's 4 MiB spread over 1024 columns. A
    // 640-column tile at scale 4 counts 640 * 16 * 4096 bytes, or 40 MiB.
    for (int i = 0; i < s_hiw_n; ++i) bytes += (uint64_t)(s_hiw_t[i].x1 - s_hiw_t[i].x0) * s * s * 4096;
    rec[19] = (int32_t)(bytes >> 20);
    return ready ? 1 : 0;
}
