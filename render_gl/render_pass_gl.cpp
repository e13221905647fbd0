// The back end's half of a render pass: whether passes are possible, the
// backups of everything a pass may change inside its rectangle (the
// high-resolution colour and stencil, the raw 16-bit texture, the wide
// surface, the CPU copy's rows and the dirty-tracking records), the journal
// of writes that leave the rectangle, and the restore that puts it all back.
//
// A fresh pass (no guest progress since the previous restore, same
// rectangle and scale) reuses the backups the previous pass took: the
// restore left the surfaces equal to them.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "render_gl/gl_coherence.h"
#include "render_gl/gl_draw.h"
#include "render_gl/gl_objects.h"
#include "render_gl/gl_parts.h"
#include "render_gl/gl_present.h"
#include "render_gl/render_pass_gl.h"
#include "render_gl/stereo.h"
#include "render_gl/gl_zs_defer.h"

// The CPU rows of the journal. Its count also governs s_pj: entry i of both describes the same
// region.
PassVramJournal s_pj_cpu;
uint64_t s_pass_allocs = 0;
// Value of s_pass_allocs when the latest pass began; a difference means that something was created
// since then.
uint64_t s_pass_allocs_begin = 0;

namespace {

constexpr int kVramW = 1024, kVramH = 512;

// -1 means that the environment has not been read yet; the same holds for the switch below.
int s_pass_force_refuse = -1;
int s_pass_verify = -1;
uint64_t s_pj_total = 0;
uint64_t s_pb_reused = 0;
// Starts as 1, so it reads as a success while verification is off.
int s_verify_vram_ok = 1;
RenderPassBeginDiag s_pass_begin_diag;
PassCapture s_capture;

// Verification read-backs, before and after.
struct ReadBack {
    // The buffers are kept between passes and grow when needed; ok tells whether the latest read
    // filled them.
    uint8_t* hr = nullptr;
    size_t hr_cap = 0;
    uint16_t* raw = nullptr;
    size_t raw_cap = 0;
    int ok = 0;
};
ReadBack s_pv_before, s_pv_after;

// The state of one rectangle before a pass. The rectangle, the scale and wide_from together decide
// whether a later pass may reuse it.
struct PassBackup {
    // Set when a restore has made the surfaces equal to these copies, and dropped while new copies
    // are being taken.
    int valid;
    int x, y, w, h, scale;
    GLuint wide_from;
    GLuint hr_fbo, hr_tex, hr_rb;
    int hr_w, hr_h;
    GLuint raw_fbo, raw_tex;
    int raw_w, raw_h;
    GLuint wide_fbo, wide_tex, wide_rb;
    int wide_w, wide_h;
    int has_wide;
    uint16_t* cpu;
    // Counted in 16-bit pixels, not bytes.
    size_t cpu_cap;
    GlRect cpu_dirty, pack_dirty, stencil_stale;
    GlRect up_rects[16];
    int up_n;
    int gpu_dirty, stencil_valid;
    uint64_t present_dirty[32];
    int force_present, last_path;
    int last_dest[4];
};
PassBackup s_pb;

// The GL copies of the journal's regions.
struct JournalGl {
    GLuint hr_fbo, hr_tex, hr_rb;
    int hr_w, hr_h;
    GLuint raw_fbo, raw_tex;
    int raw_w, raw_h;
};
// Entries past the journal's count keep their framebuffers, ready for a later pass.
JournalGl s_pj[RENDER_PASS_JOURNAL_CAP];

// Unset, empty, or starting with 0 means off, so "01" is off too.
bool env_on(const char* v) { return v && *v && *v != '0'; }

int verify_switch(void)
{
    if (s_pass_verify < 0) s_pass_verify = env_on(std::getenv("PSX_RENDER_PASS_VERIFY")) ? 1 : 0;
    return s_pass_verify;
}

int force_refuse(void)
{
    if (s_pass_force_refuse < 0) {
        s_pass_force_refuse = env_on(std::getenv("PSX_RENDER_PASS_REFUSE")) ? 1 : 0;
        if (s_pass_force_refuse)
            std::fprintf(stderr, "quarrin: render passes refused by the backend (PSX_RENDER_PASS_REFUSE, debug)\n");
    }
    return s_pass_force_refuse;
}

// Sends out batched drawing and pending CPU uploads, so that copies taken next include them.
void flush_all(void)
{
    flush_flat_batch();
    flush_tex_batch();
    flush_cpu_upload();
}

bool grow(void** buf, size_t* cap, size_t bytes)
{
    if (*cap >= bytes) return true;
    // The old contents are given up, as callers refill the buffer. If the allocation fails the
    // capacity becomes 0 and the next call tries again.
    std::free(*buf);
    *buf = std::malloc(bytes);
    *cap = *buf ? bytes : 0;
    return *buf != nullptr;
}

// The pass rectangle of both GL copies, for the verification.
void verify_read(ReadBack* rb)
{
    const int k = s_hr_scale;
    // Four bytes for each scaled pixel and two for each raw one: 320 by 240 at scale 4 needs
    // 4915200 and 153600 bytes.
    const size_t hr = (size_t)s_capture.w * k * s_capture.h * k * 4, raw = (size_t)s_capture.w * s_capture.h * 2;
    rb->ok = grow(reinterpret_cast<void**>(&rb->hr), &rb->hr_cap, hr) &&
             grow(reinterpret_cast<void**>(&rb->raw), &rb->raw_cap, raw);
    if (!rb->ok) return;
    native_fills_flush();
    gl_wait_before_read();
    // Raw rows of odd width are not multiples of four bytes; the default alignment would pad them
    // past the size computed above.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, s_hr_fbo);
    glReadPixels(s_capture.x * k, s_capture.y * k, s_capture.w * k, s_capture.h * k, GL_RGBA, GL_UNSIGNED_BYTE, rb->hr);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, s_raw_fbo);
    glReadPixels(s_capture.x, s_capture.y, s_capture.w, s_capture.h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, rb->raw);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
}

// Must cover the same fields as restore_tracking: one saved here but not put back there would keep
// the pass's value.
void save_tracking(PassBackup& b)
{
    b.cpu_dirty = s_cpu_dirty;
    b.pack_dirty = s_pack_dirty;
    std::memcpy(b.up_rects, s_up_rects, sizeof b.up_rects);
    b.up_n = s_up_nrects;
    b.gpu_dirty = s_gpu_dirty;
    b.stencil_valid = s_stencil_valid;
    b.stencil_stale = s_stencil_stale;
    std::memcpy(b.present_dirty, s_present_dirty, sizeof b.present_dirty);
    b.force_present = s_force_present_remaining;
    b.last_path = s_last_present_path;
    present_last_dest_get(b.last_dest);
}

void restore_tracking(const PassBackup& b)
{
    // Goes through its setter, unlike the plain assignments around it.
    cpu_dirty_set(b.cpu_dirty);
    s_pack_dirty = b.pack_dirty;
    std::memcpy(s_up_rects, b.up_rects, sizeof s_up_rects);
    s_up_nrects = b.up_n;
    s_gpu_dirty = b.gpu_dirty;
    s_stencil_valid = b.stencil_valid;
    s_stencil_stale = b.stencil_stale;
    std::memcpy(s_present_dirty, b.present_dirty, sizeof s_present_dirty);
    s_force_present_remaining = b.force_present;
    s_last_present_path = b.last_path;
    present_last_dest_set(b.last_dest);
}

int fail_begin(const char* name)
{
    s_pass_begin_diag.failure = name;
    // A status already recorded by the availability check is kept; other failures count as a
    // refusal. Returns 0 so that callers can return the result directly.
    if (!s_pass_begin_diag.status) s_pass_begin_diag.status = RENDER_PASS_REFUSED;
    return 0;
}

// Steps 7 and 8 of a begin: the backups, flagged valid only by a completed restore.
int take_backup(int x, int y, int w, int h, GLuint wide)
{
    PassBackup& b = s_pb;
    const int k = s_hr_scale;
    // Dropped first, because a failure halfway leaves a mix of old and new copies that must not be
    // reused.
    b.valid = 0;
    if (!pass_make_color_fbo(&b.hr_fbo, &b.hr_rb, &b.hr_tex, &b.hr_w, &b.hr_h, w * k, h * k, GL_RGBA8, GL_RGBA,
                             GL_UNSIGNED_BYTE))
        return fail_begin("backup_hr");
    if (!pass_make_color_fbo(&b.raw_fbo, nullptr, &b.raw_tex, &b.raw_w, &b.raw_h, w, h, GL_R16UI, GL_RED_INTEGER,
                             GL_UNSIGNED_SHORT))
        return fail_begin("backup_raw");
    // The rectangle is stored from the origin of the backup, at the surface's own scale, stencil
    // included.
    pass_blit(s_hr_fbo, b.hr_fbo, x * k, y * k, 0, 0, w * k, h * k, GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    pass_blit(s_raw_fbo, b.raw_fbo, x, y, 0, 0, w, h, GL_COLOR_BUFFER_BIT);
    b.has_wide = 0;
    // The wide surface is saved over its full width but just the rows of the rectangle, as a pass
    // or a capture may change columns outside w.
    if (g_wide_w > 0 && wide) {
        if (!pass_make_color_fbo(&b.wide_fbo, &b.wide_rb, &b.wide_tex, &b.wide_w, &b.wide_h, g_wide_w * k, h * k,
                                 GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE))
            return fail_begin("backup_wide");
        pass_blit(wide, b.wide_fbo, 0, y * k, 0, 0, g_wide_w * k, h * k, GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        b.has_wide = 1;
    }
    const size_t need = (size_t)w * h;
    if (b.cpu_cap < need) {
        std::free(b.cpu);
        b.cpu = static_cast<uint16_t*>(std::malloc(need * 2));
        b.cpu_cap = b.cpu ? need : 0;
        if (!b.cpu) return fail_begin("backup_cpu");
    }
    // Rows are packed w pixels apart, while VRAM rows are kVramW apart. The restore reads them
    // back with the same layout.
    if (s_vram)
        for (int r = 0; r < h; r++) std::memcpy(b.cpu + (size_t)r * w, s_vram + (size_t)(y + r) * kVramW + x, (size_t)w * 2);
    save_tracking(b);
    b.x = x;
    b.y = y;
    b.w = w;
    b.h = h;
    b.scale = k;
    // Recorded so that neither a reuse nor a restore takes this copy for that of another wide
    // surface.
    b.wide_from = wide;
    return 1;
}

}  // namespace

// --- shared with the stereo pair and the generations -------------------------------
GLuint pass_wide_fbo_for(int x)
{
    // Finds the wide surface whose base column is exactly x; 0 means that there is none.
    if (g_wide_w <= 0) return 0;
    for (int i = 0; i < 4; i++)
        if (s_wide_fbo[i] && s_wide_base[i] == x) return s_wide_fbo[i];
    return 0;
}

int pass_make_color_fbo(GLuint* fbo, GLuint* rb, GLuint* tex, int* w_out, int* h_out, int w, int h, GLint internal,
                        GLenum format, GLenum type)
{
    // Just the size is compared, so a holder must be used with the same format each time.
    if (*fbo && *w_out == w && *h_out == h) return 1;
    gl_framebuffer_delete(fbo);
    gl_texture_delete(tex);
    if (rb) gl_renderbuffer_delete(rb);
    s_pass_begin_diag.gl_error_before = glGetError();
    *tex = gl_texture_new(internal, w, h, format, type, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    GLuint depth = 0;
    // Without rb the framebuffer has no depth or stencil, which is enough for the raw copies.
    if (rb) depth = *rb = gl_depth_stencil_new(w, h);
    GLenum status = 0;
    *fbo = gl_framebuffer_new(*tex, depth, &status);
    s_pass_begin_diag.gl_error_after = glGetError();
    s_pass_begin_diag.fbo_status = status;
    ++s_pass_allocs;
    // The recorded size goes back to 0, so the next call does not mistake this framebuffer for a
    // usable one and builds it again.
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        std::printf("quarrin: GL FBO incomplete (0x%X)\n", status);
        std::fflush(stdout);
        *w_out = *h_out = 0;
        return 0;
    }
    *w_out = w;
    *h_out = h;
    return 1;
}

// Copies a region without scaling. GL demands nearest filtering for stencil and for integer
// textures such as the raw one.
void pass_blit(GLuint read_fbo, GLuint draw_fbo, int sx, int sy, int dx, int dy, int w, int h, GLbitfield mask)
{
    native_fills_flush();
    zs_defer_draw();
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, read_fbo);
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, draw_fbo);
    s_hr_busy = 1;
    // The scissor test clips blits too, and a box left by earlier drawing would cut the copy
    // short.
    glDisable(GL_SCISSOR_TEST);
    p_glBlitFramebuffer(sx, sy, sx + w, sy + h, dx, dy, dx + w, dy + h, mask, GL_NEAREST);
    // Both bindings end at 0, so callers must bind what they need before drawing or reading.
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
}

void pass_capture_into(GLuint tex, const PassCapture* c)
{
    const int k = s_hr_scale;
    GLuint wide = c->wide ? pass_wide_fbo_for(c->x) : 0;
    // The pass drew into the high-resolution surface: its columns become the
    // wide surface's centre first, as the presenter composes it (the band is
    // put back by the restore).
    if (wide) wide_blit_center(wide, c->x, c->y, c->y + c->h);
    gl_wait_before_read();
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, wide ? wide : s_hr_fbo);
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, tex);
    // A wide capture starts at column 0 and takes the surface's full width; a plain one takes the
    // rectangle's own columns.
    if (wide)
        glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 0, c->y * k, c->cw, c->ch);
    else
        glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, c->x * k, c->y * k, c->cw, c->ch);
    glBindTexture(GL_TEXTURE_2D, 0);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
}

PassCapture pass_current_capture(void) { return s_capture; }

// --- the drawing path's journal step -------------------------------------------------
int render_pass_journal_write(int x, int y, int w, int h)
{
    // Saves a region outside the pass rectangle before it is written. 1 means that the write may
    // go ahead because the restore can undo it; 0 means that it must not.
    const int i = s_pj_cpu.count;
    if (i >= RENDER_PASS_JOURNAL_CAP || !s_vram) return 0;
    JournalGl& g = s_pj[i];
    const int k = s_hr_scale;
    // The GL copies are made ready before the journal's count changes, so a failure here leaves no
    // half-made entry.
    if (!pass_make_color_fbo(&g.hr_fbo, &g.hr_rb, &g.hr_tex, &g.hr_w, &g.hr_h, w * k, h * k, GL_RGBA8, GL_RGBA,
                             GL_UNSIGNED_BYTE) ||
        !pass_make_color_fbo(&g.raw_fbo, nullptr, &g.raw_tex, &g.raw_w, &g.raw_h, w, h, GL_R16UI, GL_RED_INTEGER,
                             GL_UNSIGNED_SHORT))
        return 0;
    // Earlier writes still pending belong to the state to be saved, so they have to land first.
    flush_all();
    // A region the journal cannot hold must not be written: it would outlive the restore.
    if (render_pass_journal_add(&s_pj_cpu, s_vram, kVramW, x, y, w, h) != i) return 0;
    pass_blit(s_hr_fbo, g.hr_fbo, x * k, y * k, 0, 0, w * k, h * k, GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    pass_blit(s_raw_fbo, g.raw_fbo, x, y, 0, 0, w, h, GL_COLOR_BUFFER_BIT);
    ++s_pj_total;
    return 1;
}

extern "C" {

// --- the pure parts -----------------------------------------------------------------------
int render_pass_vram_policy(const PassVramJournal* journal, int pass_x, int pass_y, int pass_w, int pass_h,
                            int limit_w, int limit_h, int journaling, int* x, int* y, int* w, int* h)
{
    // Decides on one write and clips its rectangle in place. A write that is empty, or falls
    // wholly outside the limits, is allowed since it changes nothing.
    if (*w <= 0 || *h <= 0) return RENDER_PASS_WRITE_ALLOWED;
    const int x0 = *x < 0 ? 0 : *x, y0 = *y < 0 ? 0 : *y;
    // Clips by edges rather than by width: x = -8 with w = 24 becomes x = 0 with w = 16.
    const int x1 = *x + *w > limit_w ? limit_w : *x + *w, y1 = *y + *h > limit_h ? limit_h : *y + *h;
    *x = x0;
    *y = y0;
    *w = x1 > x0 ? x1 - x0 : 0;
    *h = y1 > y0 ? y1 - y0 : 0;
    if (*w == 0 || *h == 0) return RENDER_PASS_WRITE_ALLOWED;
    const auto inside = [&](int rx, int ry, int rw, int rh) {
        // The write must lie within a single region. One that spans two journaled regions is not
        // recognised and needs an entry of its own.
        return x0 >= rx && y0 >= ry && x1 <= rx + rw && y1 <= ry + rh;
    };
    if (inside(pass_x, pass_y, pass_w, pass_h)) return RENDER_PASS_WRITE_ALLOWED;
    // Without journaling a write that leaves the rectangle could not be undone.
    if (!journaling) return RENDER_PASS_WRITE_REFUSED;
    const int n = journal ? journal->count : 0;
    for (int i = 0; i < n; i++)
        if (inside(journal->x[i], journal->y[i], journal->w[i], journal->h[i])) return RENDER_PASS_WRITE_ALLOWED;
    return n < RENDER_PASS_JOURNAL_CAP ? RENDER_PASS_WRITE_JOURNAL : RENDER_PASS_WRITE_REFUSED;
}

// Copies a region's rows into the next entry and returns its index, or -1 with the count
// unchanged.
int render_pass_journal_add(PassVramJournal* j, const uint16_t* vram, int stride, int x, int y, int w, int h)
{
    if (w <= 0 || h <= 0 || j->count >= RENDER_PASS_JOURNAL_CAP) return -1;
    const int i = j->count;
    const uint32_t need = (uint32_t)w * (uint32_t)h;
    // An entry's buffer is kept from earlier passes and replaced when too small; the capacity is
    // in pixels.
    if (j->cap[i] < need) {
        std::free(j->rows[i]);
        j->rows[i] = static_cast<uint16_t*>(std::malloc((size_t)need * 2));
        j->cap[i] = j->rows[i] ? need : 0;
        if (!j->rows[i]) return -1;
    }
    for (int r = 0; r < h; r++)
        std::memcpy(j->rows[i] + (size_t)r * w, vram + (size_t)(y + r) * stride + x, (size_t)w * 2);
    j->x[i] = x;
    j->y[i] = y;
    j->w[i] = w;
    j->h[i] = h;
    // Raised last, so a rollback meets complete entries alone.
    j->count = i + 1;
    return i;
}

void render_pass_journal_rollback(PassVramJournal* j, uint16_t* vram, int stride)
{
    // Runs backwards because regions may overlap. If B was saved after A had been written, B's
    // copy holds A's new pixels; putting A back last leaves the original ones.
    for (int i = j->count; i-- > 0;)
        for (int r = 0; r < j->h[i]; r++)
            std::memcpy(vram + (size_t)(j->y[i] + r) * stride + j->x[i], j->rows[i] + (size_t)r * j->w[i],
                        (size_t)j->w[i] * 2);
    // Empties the journal but keeps the row buffers for the next pass.
    j->count = 0;
}

void render_pass_journal_free(PassVramJournal* j)
{
    // Goes through the whole capacity, because entries beyond the count may still own rows from
    // earlier passes.
    for (int i = 0; i < RENDER_PASS_JOURNAL_CAP; i++) {
        std::free(j->rows[i]);
        j->rows[i] = nullptr;
        j->cap[i] = 0;
    }
    j->count = 0;
}

// --- availability ---------------------------------------------------------------------------
int gl_renderer_pass_unavailable(void)
{
    const int forced = force_refuse();
    const GlInterpView iv = interp_view();
    // The first matching reason is returned, so these conditions hide the refusals below, and the
    // refusals hide the busy answer.
    if (!s_ctx || s_raster_ok != 1 || !iv.enabled || iv.suspended || iv.source != 1 || !(iv.source_hz > 0.0))
        return RENDER_PASS_IMPOSSIBLE;
    if (s_hd_native_authority || (s_cpu_auth_dual && !render_pass_netplay_enabled()) || forced || s_hiw)
        return RENDER_PASS_REFUSED;
    // Returned when interpolation is enabled but its view is not marked valid.
    if (!iv.valid) return RENDER_PASS_BUSY;
    return 0;
}

int gl_renderer_pass_ready(void) { return gl_renderer_pass_unavailable() == 0; }

// An eye's end: its picture into the staging slot when the pass succeeded,
// then every surface put back. 0 only when a kept picture could not be captured.
int gl_renderer_stereo_end(int eye, int ok)
{
    if (!s_pass_active) return 0;
    // The eye's batched drawing has to be in the surface before stereo_capture_eye reads it.
    flush_flat_batch();
    flush_tex_batch();
    const int kept = ok && eye >= 0 && eye < 2 && stereo_capture_eye(eye);
    // Not tied to the capture's success, so a failed eye leaves the surfaces clean for the next
    // one.
    transaction_restore();
    return ok ? kept : 1;
}

// Either value also settles the switch, so the environment is not read afterwards.
void gl_renderer_pass_force_refuse(int on) { s_pass_force_refuse = on ? 1 : 0; }

}  // extern "C"

int render_pass_refusal_forced(void) { return force_refuse(); }

// --- begin, restore --------------------------------------------------------------------------
namespace {

// Checks, captures and backups come first, and s_pass_active is set at the very end. A begin that
// fails returns 0 with its reason in the diagnostics and leaves no pass to restore.
int transaction_begin(int x, int y, int w, int h, int generation, uint32_t period, int fresh, int stereo)
{
    // 1.
    std::memset(&s_pass_begin_diag, 0, sizeof s_pass_begin_diag);
    RenderPassBeginDiag& d = s_pass_begin_diag;
    const GlInterpView iv = interp_view();
    // The state is noted before the checks, so a refused begin still shows what it met.
    d.pass_active = (uint32_t)s_pass_active;
    d.generation = (uint32_t)generation;
    d.scale = (uint32_t)s_hr_scale;
    d.out_scale = (uint32_t)s_out_scale;
    d.source_path = iv.source_path;
    d.interp_w = (uint32_t)iv.w;
    d.interp_h = (uint32_t)iv.h;
    pass_gen_fill_diag(&d);
    // 2.
    const int status = stereo ? gl_renderer_stereo_unavailable() : gl_renderer_pass_unavailable();
    if (status) {
        d.status = (uint32_t)status;
        return fail_begin("gl_status");
    }
    // Passes do not nest, as there is one backup and one journal.
    if (s_pass_active) return fail_begin("gl_active");
    if (x < 0 || y < 0 || w < 1 || h < 1 || x + w > kVramW || y + h > kVramH) return fail_begin("rect_range");
    // 3.
    s_pass_allocs_begin = s_pass_allocs;
    // What was drawn before the pass must be in the surfaces before the first capture and the
    // backups are taken.
    flush_all();
    // 4.
    const int k = s_hr_scale;
    const GLuint wide_surface = pass_wide_fbo_for(x);
    PassCapture c{x, y, w, h, iv.source_path == 1 && wide_surface != 0, 0, 0};
    // With a width of 320 and scale 4 the capture is 1280 wide; a wide surface of 428 makes it
    // 1712.
    c.cw = (c.wide ? g_wide_w : w) * k;
    c.ch = h * k;
    d.wide = (uint32_t)c.wide;
    d.capture_w = (uint32_t)c.cw;
    d.capture_h = (uint32_t)c.ch;
    // 5.
    if (stereo)
        stereo_begin_rect(x, y, w, h);
    else if (!pass_gen_begin(c, generation, period, &d))
        return 0;
    // 6. Reuse.
    const PassBackup& b = s_pb;
    // Needs the caller's word that nothing has changed since the last restore, and a backup of
    // this same rectangle, scale and wide surface. Any difference means copying again.
    if (fresh && b.valid && b.x == x && b.y == y && b.w == w && b.h == h && b.scale == k &&
        b.wide_from == wide_surface) {
        ++s_pb_reused;
    } else if (!take_backup(x, y, w, h, wide_surface)) {
        return 0;
    }
    // 9.
    s_capture = c;
    // Published for the drawing code once the backups exist, before the pass becomes active.
    s_pass_x = x;
    s_pass_y = y;
    s_pass_w = w;
    s_pass_h = h;
    // Reads the rectangle held in s_capture, so it has to follow that assignment.
    if (verify_switch()) verify_read(&s_pv_before);
    // Entries left over would be rolled back by this pass's restore, putting old pixels over newer
    // ones.
    s_pj_cpu.count = 0;
    s_pass_active = 1;
    return 1;
}

}  // namespace

void transaction_restore(void)
{
    // Makes a second call harmless: without an active pass the backup may no longer match the
    // surfaces.
    if (!s_pass_active) return;
    // Drawing left in the batches would otherwise come out after the restore and mark the surfaces
    // again.
    flush_flat_batch();
    flush_tex_batch();
    const int k = s_hr_scale;
    // 1-2. The journal, last first.
    for (int i = s_pj_cpu.count; i-- > 0;) {
        const JournalGl& g = s_pj[i];
        const int x = s_pj_cpu.x[i], y = s_pj_cpu.y[i], w = s_pj_cpu.w[i], h = s_pj_cpu.h[i];
        pass_blit(g.hr_fbo, s_hr_fbo, 0, 0, x * k, y * k, w * k, h * k, GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        // The corners are inclusive, hence the minus one: x = 64 with w = 32 ends at column 95.
        stencil_ones_add(x, y, x + w - 1, y + h - 1);
        pass_blit(g.raw_fbo, s_raw_fbo, 0, 0, x, y, w, h, GL_COLOR_BUFFER_BIT);
    }
    // The CPU rows follow the same backward order; without a CPU copy the entries are just
    // dropped.
    if (s_vram)
        render_pass_journal_rollback(&s_pj_cpu, s_vram, kVramW);
    else
        s_pj_cpu.count = 0;
    // 3-4. The pass rectangle.
    PassBackup& b = s_pb;
    // Follows the journal on purpose. A journaled region may partly cover the pass rectangle and
    // so hold pixels the pass had already drawn there; the backup, taken before the pass, has to
    // be written last.
    pass_blit(b.hr_fbo, s_hr_fbo, 0, 0, b.x * k, b.y * k, b.w * k, b.h * k, GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    stencil_ones_add(b.x, b.y, b.x + b.w - 1, b.y + b.h - 1);
    // A blit of the stencil may bring depth with it, from before the joined
    // batches' depth last started again: it starts again.
    s_join_depth_next = 0;
    pass_blit(b.raw_fbo, s_raw_fbo, 0, 0, b.x, b.y, b.w, b.h, GL_COLOR_BUFFER_BIT);
    // Skipped if another surface, or none, now serves this column, since the copy belongs to
    // wide_from.
    if (b.has_wide && pass_wide_fbo_for(b.x) == b.wide_from)
        pass_blit(b.wide_fbo, b.wide_from, 0, 0, 0, b.y * k, g_wide_w * k, b.h * k,
                  GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    // 5.
    if (s_vram)
        for (int r = 0; r < b.h; r++)
            std::memcpy(s_vram + (size_t)(b.y + r) * kVramW + b.x, b.cpu + (size_t)r * b.w, (size_t)b.w * 2);
    // Comes after the copies, so that tracking records changed by them or by the pass return to
    // their saved values.
    restore_tracking(b);
    // 6.
    s_pass_active = 0;
    // Surfaces and backup are equal again, which lets a fresh begin over the same rectangle skip
    // the copying.
    b.valid = 1;
    // 7.
    if (verify_switch()) {
        verify_read(&s_pv_after);
        const size_t hr = (size_t)b.w * k * b.h * k * 4, raw = (size_t)b.w * b.h * 2;
        // 1 needs both reads to have worked and every byte to match. The comparison covers the
        // pass rectangle, not the journaled regions.
        s_verify_vram_ok = s_pv_before.ok && s_pv_after.ok && std::memcmp(s_pv_before.hr, s_pv_after.hr, hr) == 0 &&
                           std::memcmp(s_pv_before.raw, s_pv_after.raw, raw) == 0;
    }
}

extern "C" {

int gl_renderer_pass_begin(int x, int y, int w, int h, int generation, uint32_t period, int fresh)
{
    return transaction_begin(x, y, w, h, generation, period, fresh, 0);
}

// Same transaction without a generation: the rectangle goes to stereo_begin_rect, and no
// interpolation slot is filled.
int gl_renderer_stereo_begin(int x, int y, int w, int h, int fresh)
{
    return transaction_begin(x, y, w, h, 0, 0, fresh, 1);
}

void gl_renderer_pass_begin_diag(RenderPassBeginDiag* out)
{
    if (out) *out = s_pass_begin_diag;
}

uint64_t gl_renderer_pass_leaks(void) { return (uint64_t)s_pass_leaks; }
int gl_renderer_pass_verify_vram(void) { return s_verify_vram_ok; }
uint64_t gl_renderer_pass_journaled(void) { return s_pj_total; }
uint64_t gl_renderer_pass_backups_reused(void) { return s_pb_reused; }

}  // extern "C"

// Shutdown: the backups, the journal's copies and rows.
void pass_surfaces_release_gl(void)
{
    // The deletions need the GL context that created these objects, so it must still be current.
    PassBackup& b = s_pb;
    gl_framebuffer_delete(&b.hr_fbo);
    gl_texture_delete(&b.hr_tex);
    gl_renderbuffer_delete(&b.hr_rb);
    gl_framebuffer_delete(&b.raw_fbo);
    gl_texture_delete(&b.raw_tex);
    gl_framebuffer_delete(&b.wide_fbo);
    gl_texture_delete(&b.wide_tex);
    gl_renderbuffer_delete(&b.wide_rb);
    std::free(b.cpu);
    // Clears valid along with the names, so a later begin takes a new backup instead of reusing a
    // deleted one.
    b = PassBackup{};
    // Covers the full array, as framebuffers stay allocated in entries that the journal no longer
    // counts.
    for (JournalGl& g : s_pj) {
        gl_framebuffer_delete(&g.hr_fbo);
        gl_texture_delete(&g.hr_tex);
        gl_renderbuffer_delete(&g.hr_rb);
        gl_framebuffer_delete(&g.raw_fbo);
        gl_texture_delete(&g.raw_tex);
        g = JournalGl{};
    }
    render_pass_journal_free(&s_pj_cpu);
    for (ReadBack* r : {&s_pv_before, &s_pv_after}) {
        std::free(r->hr);
        std::free(r->raw);
        *r = ReadBack{};
    }
    // Ends an open pass without restoring it, since its backup is gone.
    s_pass_active = 0;
}
