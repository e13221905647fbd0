// Keeping the CPU copy of VRAM and the GL copies (the high-resolution
// surface with its window tiles, and the native 16-bit texture) equal.
//
// CPU writes are queued as rectangles and uploaded into both GL copies before
// GL next uses them; GL drawing is packed down into the 16-bit texture and
// read back into the CPU copy only when the CPU needs it and GL leads. Without
// a CPU copy (a context opened while the software back end draws) there is
// nothing to upload or read back.
#pragma once
#include "debug/debug_server.h"
#include "render_gl/gl_rect_list.h"
#include "render_gl/gl_state.h"

// Queues an inclusive rectangle for upload (merged with a pending one when it
// can be; the list holds 16).
void up_add(int x0, int y0, int x1, int y1);
// Queues an image transfer that may wrap around the VRAM edges.
void up_add_transfer(int x, int y, int w, int h);
// Uploads everything queued.
void flush_cpu_upload(void);
// Packs the pack-dirty rectangle of the high-resolution surface into s_raw_tex.
void pack_flush(void);

// Fills of s_raw_tex not written yet (x, y, w, h inside VRAM), written from
// the CPU when something next needs the texture: everything that samples,
// packs into, uploads into or reads s_raw_tex writes them first
// (native_fills_flush), in the order they came.
void native_fill_add(int x, int y, int w, int h, uint16_t colour);
// The same for a fill also written into the surface, leaving out the part
// inside `behind` (the pack-dirty box when the fill came): there the native
// texture is behind the surface already, so every reader takes those words
// from the surface, or packs them from it first.
void native_fill_add_around(int x, int y, int w, int h, uint16_t colour, const GlRect& behind);
void native_fills_write(void);
extern int s_native_fill_n;
inline void native_fills_flush(void)
{
    if (s_native_fill_n) native_fills_write();
}
// Brings the CPU copy up to date (when GL leads).
void ensure_cpu(void);
// A rectangle of the CPU copy inside VRAM being copied out (w words a row).
struct GlCopyOut {
    int x, y, w, h;
    uint16_t* out;
};
// Brings the CPU copy up to date and, where the read waits for the driver's
// raster threads and most of `c` lies outside what the read-back writes,
// copies `c` out of it: that part while the threads still draw. False: `c`
// was not copied.
bool ensure_cpu_copy_out(const GlCopyOut& c);
// The stale part of the CPU copy grows by an inclusive rectangle inside
// VRAM: s_cpu_dirty is its bounding box, and a few rectangles what
// ensure_cpu reads (a fill at the far edge of VRAM does not make it read
// everything between there and the drawing).
void cpu_dirty_add_any(int x0, int y0, int x1, int y1);
extern GlRectList s_cpu_boxes;
extern GlRect s_cpu_boxes_of;
// The same; inline for the common case of every primitive: inside the
// first rectangle, while the box is still the one the rectangles were made
// with (so it holds them all, and the new one too), nothing changes.
inline void cpu_dirty_add(int x0, int y0, int x1, int y1)
{
    const GlRect &d = s_cpu_dirty, &o = s_cpu_boxes_of;
    if (s_cpu_boxes.n > 0 && gl_rect_holds(s_cpu_boxes.r[0], x0, y0, x1, y1) && d.valid && o.valid &&
        d.x0 == o.x0 && d.y0 == o.y0 && d.x1 == o.x1 && d.y1 == o.y1)
        return;
    cpu_dirty_add_any(x0, y0, x1, y1);
}
// s_cpu_dirty replaced whole (invalid: all of VRAM is stale). Setting
// s_cpu_dirty directly is allowed too: the read-back then reads its box.
void cpu_dirty_set(const GlRect& r);
// Called first by every drawing and transfer operation: tracks entering and
// leaving 24-bit display mode.
void depth24_upload_policy(void);
// Unions the current 24-bit scan-out band into s_d24_skip_fb.
void depth24_mark_scanout_band(void);

// Sets (mark 1) or clears (mark 0) the present tiles covering an inclusive rectangle.
void present_dirty_rect(int x0, int y0, int x1, int y1, int mark);
// Appends a coherence ring record (inline: every primitive writes one).
inline void coh_note(int kind, int x0, int y0, int x1, int y1)
{
    GlCohRecord& rec = s_coh_ring[s_coh_seq & (GL_COH_RING - 1)];
    rec.frame = (uint32_t)s_frame_count;
    rec.kind = (uint8_t)kind;
    rec.pad = 0;
    rec.x0 = (int16_t)x0;
    rec.y0 = (int16_t)y0;
    rec.x1 = (int16_t)x1;
    rec.y1 = (int16_t)y1;
    ++s_coh_seq;
}
// Extends a rectangle record by an inclusive rectangle (an invalid record
// becomes that rectangle). Inline: every primitive extends two or three.
inline void gl_rect_extend(GlRect* r, int x0, int y0, int x1, int y1)
{
    if (!r->valid) {
        *r = GlRect{x0, y0, x1, y1, 1};
        return;
    }
    if (x0 < r->x0) r->x0 = x0;
    if (y0 < r->y0) r->y0 = y0;
    if (x1 > r->x1) r->x1 = x1;
    if (y1 > r->y1) r->y1 = y1;
}

// The present-map bits of tile columns x0/16 .. x1/16 (0 <= x0 <= x1 < 1024).
inline uint64_t present_tile_columns(int x0, int x1)
{
    const int c0 = x0 >> 4, c1 = x1 >> 4;
    return (c1 - c0 == 63 ? ~0ull : ((1ull << (c1 - c0 + 1)) - 1)) << c0;
}

// present_dirty_rect (mark 1) for a non-empty rectangle already inside VRAM.
inline void present_mark_inside(int x0, int y0, int x1, int y1)
{
    const uint64_t bits = present_tile_columns(x0, x1);
    for (int row = y0 >> 4; row <= (y1 >> 4); ++row) s_present_dirty[row] |= bits;
    ++s_probe_dirty_marks;
}

// The two copy passes of rectangles that all hold both mask bits, over
// `count` vertices from `first`, one draw a pass (each quad covers its
// rectangle exactly, so no scissor is needed): the copy program's pass
// uniform and the stencil reference 0, then 1. The copy program is bound
// with no mask bit forced and no offset; with stencil export both passes
// are one draw of s_blit_stencil_prog, and the copy program is bound again.
void gl_joined_mask_passes(GLint stp_loc, GLint first, GLsizei count);
// The copy program in use with its source on unit 0 and its quad buffer
// bound: the mask-set flag, the source's texels per VRAM pixel and the offset
// from the drawn pixel to its source pixel.
void gl_use_copy_program(int maskset, int src_div, int off_x, int off_y);
// After copy and upload passes: blending, stencil and scissor off, nothing
// bound.
void gl_copy_restore_state(void);

// Initialisation: dirty records empty, the whole VRAM queued for upload, every
// present tile set, the stencil valid, the native-wide targets forgotten.
void gl_coherence_reset(void);
// Initialisation, last: one pack and one read-back of a single pixel, so that
// the driver has compiled what the shutdown's read-back runs. At process
// exit the driver's shader compiler may already be torn down (its static
// objects go before handlers registered earlier, such as the run summary's).
void gl_coherence_warm_up(void);
// Shutdown: the 24-bit state forgotten.
void gl_coherence_forget_depth24(void);
