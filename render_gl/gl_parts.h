// Entry points of the renderer's other parts that its core (context,
// surfaces, coherence) calls: the drawing batches and window tiles, the held
// frame, frame interpolation, stereo, render passes and texture banks. Until
// a part is built its entries are placeholders in render_gl/pending.cpp.
#pragma once
#include <cstdint>

// Drawing: draw and empty a batch (nothing when empty). The GL state it drew
// with stays set (framebuffer, viewport, scissor, blending, stencil, vertex
// array, program, texture units): the next batch mostly sets the same again,
// which the driver then takes as it is, and every other GL user sets what it
// relies on (each blit switches the scissor test off, each draw sets its
// blending and stencil, each reader binds its framebuffer).
void flush_flat_batch(void);
void flush_tex_batch(void);
// Window tiles: replay the queued draws into the tiles; clear a VRAM
// rectangle (x, y, w, h) in every tile to the colour with alpha 0, stencil 0.
void hiw_flush_queue(void);
void hiw_clear_rect(int x, int y, int w, int h, float r, float g, float b);

// Render passes: a write that leaves the pass rectangle is journaled first
// (1), or refused when the journal cannot hold it (0). The policy itself is
// render_pass_vram_policy (render_pass.h).
int render_pass_journal_write(int x, int y, int w, int h);

// Render passes: 1 while the debug refusal of passes is forced.
int render_pass_refusal_forced(void);

// Presentation: forget the held frame (hold kind 0).
void hold_forget(void);
// Frame interpolation: forget the captured history.
void interp_reset_history(void);
// Stereo: the current pair no longer shows VRAM.
void stereo_mark_stale(void);
// Stereo: presents a fresh pair made for this display rectangle (1), else 0.
int stereo_present_pair(int x, int y, int w, int h);
// OpenXR: 1 while a session runs.
int stereo_xr_session_active(void);

// Render-pass generations as frame interpolation drives them: a new guest
// flip (its origin, source path and capture size) may match the generation
// waiting in the other slot; an interval promotes the matched generation
// (phase start and interval in counter ticks); a due present may be served by
// one of its in-between images (1 when it was presented); a reset clears both slots.
void render_pass_gen_on_flip(int origin_x, int origin_y, int source_path, int capture_w, int capture_h);
void render_pass_gen_promote(double phase_start, double interval_ticks);
int render_pass_gen_present_due(uint64_t due_tick);
void render_pass_gen_clear_slots(void);

// Shutdown, while the context still exists: each part deletes its own GL
// objects and forgets them.
void stereo_shutdown(void);          // OpenXR, its colour program and the stereo pair
void render_pass_release_gl(void);   // generation images, backups, slots, the journal
void texture_banks_release(void);    // bank textures, the bank table and selection
void present_release_gl(void);       // bezel, on-screen image, held frame
void interp_release_gl(void);        // captured frames' framebuffer
