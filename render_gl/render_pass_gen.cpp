// Generated frames: the captures of one plan's passes, held in the slot being
// filled in phase order (the first is the frame as it stood before the
// passes), promoted to the presented slot when frame interpolation starts the
// next source frame, and presented between the following source frames by
// blending the two captures around each present's position.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/latency_ring.h"
#include "debug/output_folder.h"
#include "frontend/png_writer.h"
#include "render_gl/frame_interp.h"
#include "render_gl/gl_objects.h"
#include "render_gl/gl_parts.h"
#include "render_gl/gl_present.h"
#include "render_gl/render_pass_gl.h"
#include "render_gl/render_pass_plan.h"

namespace {

// The frame before the passes and up to 16 passes.
constexpr uint32_t kSlotMax = 17;

// One generation. pass_gen_begin fills it with the image at phase 0, gl_renderer_pass_end adds
// images while closed is 0, and render_pass_gen_promote sets the times and closes it. Clearing the
// record does not touch its textures.
struct GenSlot {
    uint32_t valid;
    uint32_t closed;  // 0 while passes may still add phases
    // The pass rectangle in unscaled pixels; cw and ch below are the size of the captured image,
    // with the scale applied.
    int x, y, w, h;
    int cw, ch;
    int wide;
    int source_path;
    uint32_t count;
    // Ascending positions within the duration, where 65536 is its whole length. Entry i belongs to
    // texture i of the same slot.
    uint32_t phases[kSlotMax];
    uint32_t period;
    int flip_shown;
    // In ticks, and meaningful from promotion on.
    double start, duration;
};

GenSlot s_pgen[2];
int s_pgen_cur = 0;      // the slot being presented; the other is being filled
int s_pgen_promote = 0;  // the filled slot matched the latest flip
// Textures outlive the generations that use them. The first s_pgen_alloc_n of a slot exist at the
// size recorded for it, and are reused until that size changes.
GLuint s_pgen_tex[2][kSlotMax];
uint32_t s_pgen_alloc_n[2];
int s_pgen_alloc_w[2], s_pgen_alloc_h[2];
uint64_t s_pgen_presents = 0, s_pgen_blends = 0, s_pgen_expired = 0, s_pgen_late = 0, s_pgen_early = 0;
uint64_t s_pgen_promotions = 0, s_pgen_unmatched = 0;

char s_dump_dir[256];
uint32_t s_dump_left = 0;
uint64_t s_dump_counter = 0;

int filling(void) { return 1 - s_pgen_cur; }

void slot_clear(GenSlot& s) { s = GenSlot{}; }

// Makes sure the slot owns at least n textures of this size. A change of size deletes the old
// ones; otherwise just the missing ones are created.
int pass_gen_reserve(int slot, uint32_t n, int w, int h, RenderPassBeginDiag* diag)
{
    if (n > kSlotMax || n > render_pass_slot_capacity(w, h)) {
        diag->gl_step = "generation_slot_cap";
        return 0;
    }
    GLuint* tex = s_pgen_tex[slot];
    if (s_pgen_alloc_w[slot] != w || s_pgen_alloc_h[slot] != h) {
        for (uint32_t i = 0; i < kSlotMax; i++) gl_texture_delete(&tex[i]);
        s_pgen_alloc_n[slot] = 0;
        s_pgen_alloc_w[slot] = w;
        s_pgen_alloc_h[slot] = h;
    }
    while (s_pgen_alloc_n[slot] < n) {
        // Takes away an error left pending by earlier calls, so that the check below reports the
        // allocation's own.
        glGetError();
        GLuint& t = tex[s_pgen_alloc_n[slot]];
        t = gl_texture_rgba8(w, h);
        glBindTexture(GL_TEXTURE_2D, 0);
        // Counted before the error check, so a failed attempt also marks the pass as one that
        // allocated.
        ++s_pass_allocs;
        if (const GLenum e = glGetError()) {
            diag->gl_step = "generation_texture";
            diag->gl_error_after = e;
            // The count has not been raised yet, so a later call tries this same entry again.
            gl_texture_delete(&t);
            return 0;
        }
        ++s_pgen_alloc_n[slot];
    }
    return 1;
}

PassCapture capture_of(const GenSlot& s) { return PassCapture{s.x, s.y, s.w, s.h, s.wide, s.cw, s.ch}; }

// Every image of the promoted generation as a PNG in the armed folder.
void dump_generation(int slot)
{
    const GenSlot& s = s_pgen[slot];
    const size_t bytes = (size_t)s.cw * s.ch * 3;
    uint8_t* rgb = static_cast<uint8_t*>(std::malloc(bytes));
    uint8_t* row = static_cast<uint8_t*>(std::malloc((size_t)s.cw * 3));
    if (rgb && row) {
        // Rows are packed without padding. At a width of 321 a row has 963 bytes, which the
        // default alignment of 4 would stretch to 964 and so overrun the buffer.
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        for (uint32_t i = 0; i < s.count; i++) {
            p_glActiveTexture(GL_TEXTURE0);
            glBindTexture(GL_TEXTURE_2D, s_pgen_tex[slot][i]);
            glGetTexImage(GL_TEXTURE_2D, 0, GL_RGB, GL_UNSIGNED_BYTE, rgb);
            glBindTexture(GL_TEXTURE_2D, 0);
            const size_t stride = (size_t)s.cw * 3;
            // Swaps rows from both ends towards the middle; with an odd height the middle row
            // stays where it is.
            for (int y = 0; y < s.ch / 2; y++) {  // GL rows run bottom-up
                std::memcpy(row, rgb + y * stride, stride);
                std::memcpy(rgb + y * stride, rgb + (s.ch - 1 - y) * stride, stride);
                std::memcpy(rgb + (s.ch - 1 - y) * stride, row, stride);
            }
            char rel[320];
            // The name holds the dump number, the image index and the phase: image 1 at phase
            // 32768 in dump 3 becomes g003_01_a32768.png.
            std::snprintf(rel, sizeof rel, "%s/g%03llu_%02u_a%05u.png", s_dump_dir, (unsigned long long)s_dump_counter,
                          i, s.phases[i]);
            DebugOutFile f;
            if (!debug_out_begin(&f, rel)) continue;
            if (png_write_rgb(f.f, rgb, (uint32_t)s.cw, (uint32_t)s.ch))
                debug_out_commit(&f);
            else
                debug_out_discard(&f);
        }
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
    }
    std::free(rgb);
    std::free(row);
    // Advances even when the buffers could not be had, so the next generation gets new names and
    // the armed count still runs down. The caller has checked that s_dump_left is not 0, or the
    // decrement would wrap.
    ++s_dump_counter;
    --s_dump_left;
}

// A relative folder of [A-Za-z0-9._-] components without "." or "..".
bool dump_dir_ok(const char* dir)
{
    // The length is limited here because gl_renderer_pass_dump_arm would otherwise cut the name
    // short when copying it.
    if (dir[0] == '/' || std::strlen(dir) >= sizeof s_dump_dir) return false;
    return debug_out_name_ok(dir);
}

}  // namespace

// With generation set, starts a new one in the filling slot and captures the frame before the pass
// draws. Without it, checks that this pass belongs to the generation already open there.
int pass_gen_begin(const PassCapture& c, int generation, uint32_t period, RenderPassBeginDiag* d)
{
    const int slot = filling();
    GenSlot& s = s_pgen[slot];
    if (generation) {
        const GlInterpView iv = interp_view();
        // An image of any other size would be turned down by pass_gen_present.
        if (c.cw != iv.w || c.ch != iv.h) {
            d->failure = "capture_size";
            return 0;
        }
        if (!pass_gen_reserve(slot, 1, c.cw, c.ch, d)) {
            d->failure = "generation_reserve";
            return 0;
        }
        slot_clear(s);
        s.x = c.x;
        s.y = c.y;
        s.w = c.w;
        s.h = c.h;
        s.cw = c.cw;
        s.ch = c.ch;
        s.wide = c.wide;
        s.source_path = iv.source_path;
        // A period of 0 becomes 1, since a generation with no duration is not presented.
        s.period = period ? period : 1;
        s.flip_shown = pass_flip_shown();
        pass_capture_into(s_pgen_tex[slot][0], &c);
        s.phases[0] = 0;
        s.count = 1;
        // Marked valid once the first image and its phase are in place.
        s.valid = 1;
        return 1;
    }
    // The images of one generation share one rectangle, so a pass over another one is refused.
    if (!s.valid || s.closed || s.x != c.x || s.y != c.y || s.w != c.w || s.h != c.h) {
        d->failure = "generation_state";
        return 0;
    }
    return 1;
}

// Describes the filling slot as it is at the call; transaction_begin calls this before
// pass_gen_begin can change the slot.
void pass_gen_fill_diag(RenderPassBeginDiag* d)
{
    const int slot = filling();
    const GenSlot& s = s_pgen[slot];
    d->slot = (uint32_t)slot;
    d->slot_words[0] = s.valid;
    d->slot_words[1] = s.closed;
    d->slot_x = s.x;
    d->slot_y = s.y;
    d->slot_w = s.w;
    d->slot_h = s.h;
}

void pass_gen_release_gl(void)
{
    // Records go together with the textures, so no slot stays valid while naming deleted ones.
    for (int i = 0; i < 2; i++) {
        for (GLuint& t : s_pgen_tex[i]) gl_texture_delete(&t);
        s_pgen_alloc_n[i] = 0;
        s_pgen_alloc_w[i] = s_pgen_alloc_h[i] = 0;
        slot_clear(s_pgen[i]);
    }
    s_pgen_promote = 0;
}

void render_pass_release_gl(void)
{
    pass_surfaces_release_gl();
    pass_gen_release_gl();
}

// --- frame interpolation's hooks ------------------------------------------------------------
void render_pass_gen_on_flip(int origin_x, int origin_y, int source_path, int capture_w, int capture_h)
{
    // A flip that matches the open generation only arms the promotion; the swap waits for
    // render_pass_gen_promote.
    const GenSlot& f = s_pgen[filling()];
    if (f.valid && !f.closed &&
        render_pass_gen_flip_matches(f.flip_shown, f.x, f.y, f.wide, f.cw, f.ch, origin_x, origin_y,
                                     source_path == 1, capture_w, capture_h)) {
        s_pgen_promote = 1;
        return;
    }
    s_pgen_promote = 0;
    // Another flip means the presented generation no longer belongs to the picture shown, so it is
    // withdrawn. The filling slot is left alone.
    GenSlot& cur = s_pgen[s_pgen_cur];
    if (cur.valid) {
        ++s_pgen_unmatched;
        slot_clear(cur);
    }
}

void render_pass_gen_promote(double phase_start, double interval_ticks)
{
    if (!s_pgen_promote) return;
    s_pgen_promote = 0;
    // The old generation is cleared before the swap, because its slot becomes the one to fill
    // next.
    slot_clear(s_pgen[s_pgen_cur]);
    s_pgen_cur = filling();
    GenSlot& s = s_pgen[s_pgen_cur];
    s.start = phase_start;
    // With an interval of 20000 ticks and a period of 2 the duration is 40000, and phase 32768
    // falls 20000 ticks after the start.
    s.duration = interval_ticks * (double)s.period;
    // Closing stops gl_renderer_pass_end from adding images and lets pass_gen_present show the
    // slot.
    s.closed = 1;
    ++s_pgen_promotions;
    if (s_dump_left) dump_generation(s_pgen_cur);
}

// Returns 1 when an image was put on screen. 0 means that nothing was shown from the generation.
int pass_gen_present(double present_time)
{
    GenSlot& s = s_pgen[s_pgen_cur];
    const GlInterpView iv = interp_view();
    // A change of source path or capture size since the captures were made rules them out.
    if (!s.valid || !s.closed || !(s.duration > 0.0) || s.source_path != iv.source_path || s.cw != iv.w ||
        s.ch != iv.h)
        return 0;
    const double position = (present_time - s.start) / s.duration;
    uint32_t lo = 0, hi = 0;
    double t = 0.0;
    // Refused beyond four durations, and the slot is then retired, so later presents stop at the
    // checks above.
    if (!render_pass_gen_select(s.phases, s.count, position, &lo, &hi, &t)) {
        s.valid = 0;
        ++s_pgen_expired;
        return 0;
    }
    // A failed present does not retire the generation; the next one may still use it.
    if (!interp_present_pair(s_pgen_tex[s_pgen_cur][lo], s_pgen_tex[s_pgen_cur][hi], (float)t, 0)) return 0;
    ++s_pgen_presents;
    if (lo != hi) ++s_pgen_blends;
    // Late means more than 1/64 of the duration past its end.
    if (position > 1.015625) ++s_pgen_late;
    return 1;
}

int render_pass_gen_present_due(uint64_t due_tick) { return pass_gen_present((double)due_tick); }

// Forgets both generations and a pending promotion but keeps the textures for reuse.
void render_pass_gen_clear_slots(void)
{
    slot_clear(s_pgen[0]);
    slot_clear(s_pgen[1]);
    s_pgen_promote = 0;
}

extern "C" {

uint32_t render_pass_slot_capacity(int w, int h)
{
    // Negative sizes count as 0, and an empty size returns the maximum before it could divide by
    // zero.
    const uint64_t px = (uint64_t)(w > 0 ? w : 0) * (uint64_t)(h > 0 ? h : 0);
    if (px == 0) return kSlotMax;
    // Shares 2^28 bytes between two slots at 4 bytes a pixel. A 2560 by 1920 capture has 4915200
    // pixels and gets 6 images; 1024 by 512 would get 64 and is held to 17. A huge size can give
    // 0.
    const uint64_t q = (1ull << 28) / (8 * px);
    return q <= 16 ? (uint32_t)q : kSlotMax;
}

int render_pass_select(const uint32_t* phases, uint32_t count, double position, uint32_t* low, uint32_t* high,
                       double* t)
{
    // Refusal leaves the outputs untouched. Phases must be in ascending order.
    if (count == 0 || !phases || std::isnan(position)) return 0;
    const double p = position * 65536.0;
    *low = *high = 0;
    *t = 0.0;
    if (p <= (double)phases[0]) return 1;
    for (uint32_t i = 1; i < count; i++) {
        // Skips phases at or before p, so the pair found has phases[i - 1] <= p < phases[i] and
        // the division below cannot be by zero, even with equal phases.
        if ((double)phases[i] <= p) continue;
        const double f = (p - phases[i - 1]) / ((double)phases[i] - phases[i - 1]);
        // Within 1/256 of either image that one is shown alone, without a blend. For phases 0 and
        // 32768, position 0.25 gives p = 16384 and f = 0.5, an even mix.
        if (f <= 1.0 / 256.0) {
            *low = *high = i - 1;
        } else if (f >= 255.0 / 256.0) {
            *low = *high = i;
        } else {
            *low = i - 1;
            *high = i;
            *t = f;
        }
        return 1;
    }
    *low = *high = count - 1;
    // Past the last phase the last image is held.
    return 1;
}

int render_pass_gen_select(const uint32_t* phases, uint32_t count, double position, uint32_t* low, uint32_t* high,
                           double* t)
{
    // Written as a negation so that NaN is refused as well.
    if (!(position <= 4.0)) return 0;
    return render_pass_select(phases, count, position, low, high, t);
}

void gl_renderer_pass_end(uint32_t phase, int ok)
{
    // The pass's batched drawing must reach the surface before it is captured.
    flush_flat_batch();
    flush_tex_batch();
    const int slot = filling();
    GenSlot& s = s_pgen[slot];
    RenderPassBeginDiag scratch{};
    // Phase 0 is taken by the frame before the passes. The count limit keeps the new index within
    // the 17 entries.
    if (ok && phase && s.valid && !s.closed && s.count <= 16 && s.count < render_pass_slot_capacity(s.cw, s.ch) &&
        pass_gen_reserve(slot, s.count + 1, s.cw, s.ch, &scratch)) {
        // The picture goes into the first unused texture, and then texture names move rather than
        // pixels. Adding phase 30000 to 0, 20000 and 40000 gives u = 2: the 40000 entry moves to
        // index 3 and the new one takes index 2.
        GLuint* tex = s_pgen_tex[slot];
        const PassCapture c = capture_of(s);
        pass_capture_into(tex[s.count], &c);
        uint32_t u = 1;  // after every held phase <= phase: ties keep earlier captures first
        while (u < s.count && s.phases[u] <= phase) ++u;
        const GLuint t = tex[s.count];
        for (uint32_t j = s.count; j > u; j--) {
            tex[j] = tex[j - 1];
            s.phases[j] = s.phases[j - 1];
        }
        tex[u] = t;
        s.phases[u] = phase;
        ++s.count;
    }
    // Runs whether or not the picture was kept, since the pass's drawing has to leave the surfaces
    // either way.
    transaction_restore();
}

void gl_renderer_pass_service_presents(void)
{
    // Does nothing during a pass, while the surfaces hold the pass's drawing.
    if (gl_renderer_pass_unavailable() || s_pass_active) return;
    const GlInterpView iv = interp_view();
    const double f = (double)gl_renderer_perf_frequency();
    if (!iv.schedule || !(iv.source_hz > 0.0) || !(f > 0.0)) return;
    // Looks at most one source frame beyond the end of the schedule.
    const double limit = iv.schedule->end + f / iv.source_hz;
    for (;;) {
        uint64_t due = 0;
        if (!frame_interpolation_schedule_due(iv.schedule, (double)gl_renderer_perf_ticks(), limit, &due)) return;
        latency_ring_mark(2);
        const int shown = pass_gen_present((double)due);
        latency_ring_mark(3);
        // The due time is not consumed, so the schedule still holds it for another presenter.
        if (!shown) return;
        // Consumed after a successful present; without this the loop would meet the same due time
        // again.
        frame_interpolation_schedule_consume(iv.schedule);
        ++s_pgen_early;
    }
}

void gl_renderer_pass_diag(RenderPassGlDiag* out)
{
    if (!out) return;
    const double f = (double)gl_renderer_perf_frequency();
    out->promotions = s_pgen_promotions;
    out->presents = s_pgen_presents;
    out->blends = s_pgen_blends;
    out->expired = s_pgen_expired;
    out->unmatched = s_pgen_unmatched;
    out->early = s_pgen_early;
    // Ticks to microseconds: 5000 ticks at 10 MHz are 500.
    out->cost_us = f > 0.0 ? (uint64_t)(pass_cost_estimate_ticks() * 1e6 / f) : 0;
    out->captures = s_pgen[s_pgen_cur].count;
    out->late = s_pgen_late;
    out->remeasures = pass_cost_remeasures();
}

uint32_t gl_renderer_pass_image_textures(uint64_t* bytes)
{
    uint64_t b = 0;
    uint32_t n = 0;
    for (int i = 0; i < 2; i++) {
        n += s_pgen_alloc_n[i];
        // Counts allocated textures, used or not, at 4 bytes a pixel: three of 1280 by 960 make
        // 14745600 bytes.
        b += (uint64_t)s_pgen_alloc_n[i] * (uint64_t)s_pgen_alloc_w[i] * (uint64_t)s_pgen_alloc_h[i] * 4;
    }
    if (bytes) *bytes = b;
    return n;
}

uint32_t gl_renderer_pass_dump_arm(const char* directory, uint32_t n)
{
    // A refused call leaves an earlier arming as it was. An accepted one replaces both the folder
    // and the count, and n = 0 disarms.
    if (!directory || !*directory) return 0;
    // The folder comes from the debug server: it must stay inside the
    // server's own output folder, whose files are opened without links.
    if (!dump_dir_ok(directory)) {
        std::fprintf(stderr, "quarrin: render pass dump refused: \"%s\" is not a folder inside the debug output folder\n",
                     directory);
        return 0;
    }
    std::snprintf(s_dump_dir, sizeof s_dump_dir, "%s", directory);
    s_dump_left = n;
    return n;
}

}  // extern "C"
