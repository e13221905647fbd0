// Stereo pairs: a plug-in renders the current frame once per eye, each eye as
// a render pass from the same checkpoint with its own GTE render view; the
// two captures form a pair that the presenter shows side by side while it is
// fresh, or that a head-mounted display would take through OpenXR.
//
// Two slots: one published (shown), one being staged by the eye passes.
#pragma once
#include <cstdint>

#include "render_gl/gl_api.h"
#include "render_gl/render_pass.h"

extern "C" {

typedef struct RenderStereoStats {
    uint64_t requests, published, refused, failed, skipped;
    uint64_t last_serial, last_cycle;  // of the last published pair
    uint64_t eye_start_cycle[2];
    uint64_t eye_state_hash[2];  // 0 unless verifying
    int32_t eye_view[2][3];      // GTE render view of each eye
    double last_ms, average_ms;
    int32_t current_eye;  // -1 none
    const char* reason;   // of the pair being made, null while none failed
    uint64_t failed_serial, failed_last_published;
    int32_t failed_eye;
    const char* failed_reason;
} RenderStereoStats;
static_assert(sizeof(RenderStereoStats) == 176, "the stereo record is 176 bytes");

typedef struct GlStereoDiag {
    uint64_t serial, cycle;  // of the published pair
    uint64_t presents;
    uint32_t published, staging_mask, mode;
    int32_t eye0_w, eye0_h;
} GlStereoDiag;

typedef struct GlStereoCapture {
    uint64_t serial, cycle;
    uint32_t w, h;
    int32_t views[2][3];
} GlStereoCapture;

// A pair for the current frame (plug-in entry): the request's value is the
// number of guest frames (1..8) the pair may cost, its rectangle what each
// eye draws; the callback runs once per eye as callback(cpu, user, eye).
// 1 when the pair was published; the stereo record says why not.
int psx_mod_render_stereo(CPUState* cpu, const RenderPassRequest* request, RenderPassCallback callback, void* user);
// 6 while a pair is being rendered, else the status of an eye pass.
int psx_mod_render_stereo_status(void);
// The transaction's callback of an eye: the plug-in's callback with its user
// data and the eye index (context is the pair's own record of both).
int stereo_eye_draw(CPUState* cpu, void* context, uint32_t value);

// Presentation mode 0 (off) or 1 (side by side): 1 for those, else 0.
int psx_mod_set_stereo_presentation(int mode);
void gl_renderer_stereo_set_presentation(int mode);

void render_stereo_get_stats(RenderStereoStats* out);
void gl_renderer_stereo_diag(GlStereoDiag* out);
// Arms a PNG dump of the next n pairs (at most 100) into `directory`, a
// relative folder inside the debug server's output folder: 1 armed; 0 for an
// empty directory or n <= 0 (which disarm), or a directory that is absolute,
// holds a "." or ".." component or characters outside [A-Za-z0-9._-/]
// (refused with one line on standard error).
int gl_renderer_stereo_dump_arm(const char* directory, int n);
// Copies up to n capture records of dumped pairs; returns the count copied.
int gl_renderer_stereo_capture_records(GlStereoCapture* out, int n);

// 0 available, 1 impossible (no context, raster off, no surface, 24-bit
// display), 2 refused (wide columns, forced refusal, HD or dual-raster
// authority, window tiles).
int gl_renderer_stereo_unavailable(void);
// Captures the pair's rectangle into eye `eye` of the staging slot: 1 kept.
int stereo_capture_eye(int eye);
// Publishes the staged pair (both eyes of one size): 1 done.
int gl_renderer_stereo_publish(uint64_t serial, uint64_t cycle, const int32_t views[2][3]);
void gl_renderer_stereo_stage_reset(void);
// Session reset: no pair, presentation off, no dump, no captures.
void gl_renderer_stereo_reset(void);

// The transaction's notes into the stereo record: an eye's start cycle and
// state hash, its render view after the callback, and a failure reason (kept
// when one is already set).
void render_stereo_note_eye_start(int eye, uint64_t cycle, uint64_t hash);
void render_stereo_note_eye_view(int eye, const int32_t view[3]);
void render_stereo_fail_eye(int eye, const char* reason);
// Clears the stereo record (current eye -1) with its busy and retry state.
void render_stereo_reset_session(void);

// The pair is shown while now >= pair cycle and at most 24 frames later.
int render_pass_stereo_pair_fresh(uint64_t pair_cycle, uint64_t now, uint64_t frame_cycles);

// The published eye's framebuffer (0 when none) with its texture and size,
// for the OpenXR copies.
GLuint stereo_published_eye(int eye, GLuint* texture, int* w, int* h);
// Serial of the published pair, 0 when none.
uint64_t stereo_published_serial(void);

}

// The stereo record of the pair being made (the transaction stores each eye's
// start cycle, state hash and render view in it).
extern RenderStereoStats s_stereo;
