// Stereo pairs: the two slots, eye capture, publishing with its PNG dumps,
// availability, freshness and the side-by-side present.
#include "render_gl/stereo.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "debug/output_folder.h"
#include "frontend/png_writer.h"
#include "gpu/gpu.h"
#include "render_gl/gl_objects.h"
#include "render_gl/gl_parts.h"
#include "render_gl/gl_present.h"
#include "render_gl/gl_state.h"
#include "render_gl/openxr.h"
#include "render_gl/render_pass_gl.h"
#include "runtime/cycles.h"
#include "runtime/video_timing.h"

namespace {

// Keeps stereo pairs in two slots, so a finished pair can be shown while the next is built. A pass
// sets the rectangle with stereo_begin_rect, stereo_capture_eye fills each eye of the staging
// slot, and gl_renderer_stereo_publish flips the slot index once both eyes are there. The
// presenter then draws the published slot while it is valid, fresh and of matching size. An
// attempt that fails before the flip leaves the published pair as it was. All state is file-level
// and unlocked, so callers must not run concurrently.
constexpr int kMaxCaptures = 100;
constexpr size_t kDumpDirChars = 400;
// Compared with w * h * 16 of the scaled eye, so up to 16,777,216 pixels pass. A 1024x512
// rectangle fits at scale 5 (5120x2560) but is refused at scale 6 (6144x3072).
constexpr uint64_t kEyeBytesLimit = 1ull << 28;  // scale*w x scale*h x 16

struct StereoEye {
    GLuint fbo, tex;
    int32_t w, h;
};
struct StereoSlot {
    StereoEye eye[2];
    // The rectangle is in unscaled units, while the eyes' w and h are already multiplied by
    // s_hr_scale.
    int32_t x, y, w, h;
    // Bit 0 is set once eye 0 is captured and bit 1 once eye 1 is; 3 means the pair can be
    // published.
    uint32_t mask;
    uint64_t serial, cycle;
    int32_t views[2][3];
};
static_assert(sizeof(StereoSlot) == 96, "a stereo slot is 96 bytes");

StereoSlot s_stereo_pair[2] = {};
int s_stereo_current = 0;  // the published slot; the other is staged
// Clearing this hides the pair but keeps its textures for reuse.
int s_stereo_valid = 0;
int s_stereo_mode = 0;
uint64_t s_stereo_presents = 0;
char s_stereo_dump_dir[kDumpDirChars] = {};
int s_stereo_dump_left = 0;
GlStereoCapture s_stereo_captures[kMaxCaptures] = {};
int s_stereo_capture_count = 0;

StereoSlot& staging() { return s_stereo_pair[s_stereo_current ^ 1]; }
StereoSlot& published() { return s_stereo_pair[s_stereo_current]; }

void release_slot(StereoSlot& s)
{
    for (StereoEye& e : s.eye) {
        gl_framebuffer_delete(&e.fbo);
        gl_texture_delete(&e.tex);
        // A zero size never matches a capture's size, so the next capture has to allocate again.
        e.w = e.h = 0;
    }
    s.mask = 0;
}

// The eye's colour read back as RGB rows, top row first (the eye texture
// holds the pass rectangle's top line in its row 0).
bool read_eye_rgb(const StereoEye& e, std::vector<uint8_t>& rgb)
{
    try {
        rgb.resize((size_t)e.w * e.h * 3);
    } catch (const std::bad_alloc&) {
        return false;
    }
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, e.fbo);
    // Rows are packed at w * 3 bytes. With an alignment of 4, a width of 5 would take 16 bytes per
    // row instead of 15 and overrun the buffer. The GL default of 4 is restored afterwards.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, e.w, e.h, GL_RGB, GL_UNSIGNED_BYTE, rgb.data());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    return true;
}

// One PNG inside the debug output folder; the name was checked when armed.
void write_png(const char* kind, uint64_t serial, const uint8_t* rgb, int w, int h)
{
    char rel[kDumpDirChars + 32];
    std::snprintf(rel, sizeof rel, "%s/p%06llu_%s.png", s_stereo_dump_dir, (unsigned long long)serial, kind);
    DebugOutFile f;
    if (!debug_out_begin(&f, rel)) {
        std::fprintf(stderr, "quarrin: GL stereo dump could not write %s\n", rel);
        return;
    }
    if (png_write_rgb(f.f, rgb, (uint32_t)w, (uint32_t)h))
        debug_out_commit(&f);
    else
        debug_out_discard(&f);
}

// Relies on publish having checked that both eyes have one size, since the left eye's size is used
// for both. A failed readback or allocation returns before the countdown, so that pair does not
// use up a dump; a failed PNG write does.
void dump_pair(const StereoSlot& s)
{
    std::vector<uint8_t> left, right, sbs;
    if (!read_eye_rgb(s.eye[0], left) || !read_eye_rgb(s.eye[1], right)) return;
    const int w = s.eye[0].w, h = s.eye[0].h;
    try {
        sbs.resize((size_t)w * 2 * h * 3);
    } catch (const std::bad_alloc&) {
        return;
    }
    const size_t row = (size_t)w * 3;
    for (int y = 0; y < h; ++y) {
        std::memcpy(&sbs[2 * row * y], &left[row * y], row);
        std::memcpy(&sbs[2 * row * y + row], &right[row * y], row);
    }
    write_png("left", s.serial, left.data(), w, h);
    write_png("right", s.serial, right.data(), w, h);
    write_png("sbs", s.serial, sbs.data(), 2 * w, h);
    if (s_stereo_capture_count < kMaxCaptures) {
        GlStereoCapture& c = s_stereo_captures[s_stereo_capture_count++];
        c.serial = s.serial;
        c.cycle = s.cycle;
        c.w = (uint32_t)w;
        c.h = (uint32_t)h;
        std::memcpy(c.views, s.views, sizeof c.views);
    }
    --s_stereo_dump_left;
}

bool dump_dir_ok(const char* d)
{
    // A relative folder inside the debug output folder; its files must also
    // pass the folder's name rule, checked here on a sample name.
    char sample[kDumpDirChars + 32];
    std::snprintf(sample, sizeof sample, "%s/p000000_right.png", d);
    // The length limit guarantees that the later copy into s_stereo_dump_dir is not truncated.
    return std::strlen(d) < kDumpDirChars && debug_out_name_ok(sample);
}

}  // namespace

extern "C" {

void gl_renderer_stereo_set_presentation(int mode) { s_stereo_mode = mode ? 1 : 0; }

int psx_mod_set_stereo_presentation(int mode)
{
    if (mode != 0 && mode != 1) return 0;
    gl_renderer_stereo_set_presentation(mode);
    return 1;
}

void gl_renderer_stereo_diag(GlStereoDiag* out)
{
    if (!out) return;
    const StereoSlot& p = published();
    *out = GlStereoDiag{};
    out->serial = s_stereo_valid ? p.serial : 0;
    out->cycle = s_stereo_valid ? p.cycle : 0;
    out->presents = s_stereo_presents;
    out->published = (uint32_t)s_stereo_valid;
    out->staging_mask = staging().mask;
    out->mode = (uint32_t)s_stereo_mode;
    out->eye0_w = s_stereo_valid ? p.eye[0].w : 0;
    out->eye0_h = s_stereo_valid ? p.eye[0].h : 0;
}

int gl_renderer_stereo_dump_arm(const char* directory, int n)
{
    if (!directory || !*directory || n <= 0) {
        s_stereo_dump_left = 0;
        return 0;
    }
    if (!dump_dir_ok(directory)) {
        std::fprintf(stderr, "quarrin: GL stereo dump refused: \"%.64s\" is not a folder inside the debug output folder\n",
                     directory);
        s_stereo_dump_left = 0;
        return 0;
    }
    std::snprintf(s_stereo_dump_dir, sizeof s_stereo_dump_dir, "%s", directory);
    // Arming again restarts the capture records, so the cap (n = 250 becomes 100) keeps a run
    // within the array.
    s_stereo_dump_left = n < kMaxCaptures ? n : kMaxCaptures;
    s_stereo_capture_count = 0;
    return 1;
}

int gl_renderer_stereo_capture_records(GlStereoCapture* out, int n)
{
    if (!out || n <= 0) return 0;
    const int k = n < s_stereo_capture_count ? n : s_stereo_capture_count;
    std::memcpy(out, s_stereo_captures, sizeof(GlStereoCapture) * (size_t)k);
    return k;
}

int gl_renderer_stereo_unavailable(void)
{
    // Impossible cases are tested first, so 1 wins when both kinds apply.
    if (!s_ctx || s_raster_ok != 1 || !s_hr_fbo || gpu_display_is_depth24()) return 1;
    if (g_wide_w > 0 || render_pass_refusal_forced() || s_hd_native_authority || s_cpu_auth_dual || s_hiw) return 2;
    return 0;
}

int stereo_capture_eye(int eye)
{
    if (eye < 0 || eye >= 2 || !s_hr_fbo) return 0;
    StereoSlot& s = staging();
    const int k = s_hr_scale, w = s.w * k, h = s.h * k;
    if (w <= 0 || h <= 0 || (uint64_t)w * (uint64_t)h * 16 > kEyeBytesLimit) return 0;
    StereoEye& e = s.eye[eye];
    // Textures are reused from pair to pair and rebuilt only when the scaled size changes.
    if (!e.fbo || e.w != w || e.h != h) {
        gl_framebuffer_delete(&e.fbo);
        gl_texture_delete(&e.tex);
        e.w = e.h = 0;
        e.tex = gl_texture_rgba8(w, h);
        GLenum status = 0;
        e.fbo = gl_framebuffer_new(e.tex, 0, &status);
        if (status != GL_FRAMEBUFFER_COMPLETE) {
            gl_framebuffer_delete(&e.fbo);
            gl_texture_delete(&e.tex);
            return 0;
        }
        e.w = w;
        e.h = h;
    }
    // Drains errors left by earlier GL calls, so the check after the capture sees only its own.
    while (glGetError() != GL_NO_ERROR) {
    }
    // Stereo is never available with wide columns: the capture is the plain
    // high-resolution copy of the rectangle.
    const PassCapture c{s.x, s.y, s.w, s.h, 0, w, h};
    pass_capture_into(e.tex, &c);
    if (glGetError() != GL_NO_ERROR) return 0;
    // Set only after a capture without errors, so a failed eye cannot complete the mask.
    s.mask |= 1u << eye;
    return 1;
}

int gl_renderer_stereo_publish(uint64_t serial, uint64_t cycle, const int32_t views[2][3])
{
    StereoSlot& s = staging();
    if (s.mask != 3 || s.eye[0].w != s.eye[1].w || s.eye[0].h != s.eye[1].h) return 0;
    s.serial = serial;
    s.cycle = cycle;
    if (views)
        std::memcpy(s.views, views, sizeof s.views);
    else
        std::memset(s.views, 0, sizeof s.views);
    // The serial, cycle and views are stored before this flip, so the published slot is complete
    // when it becomes visible.
    s_stereo_current ^= 1;
    s_stereo_valid = 1;
    // The new staging slot is the formerly published one; without this its old eyes would count
    // towards the next pair.
    staging().mask = 0;
    if (s_stereo_dump_left > 0) dump_pair(published());
    return 1;
}

void gl_renderer_stereo_stage_reset(void) { staging().mask = 0; }

void gl_renderer_stereo_reset(void)
{
    s_stereo_valid = 0;
    // Textures and the dump folder name survive a reset; only stereo_shutdown releases the
    // textures.
    s_stereo_pair[0].mask = s_stereo_pair[1].mask = 0;
    s_stereo_mode = 0;
    s_stereo_dump_left = 0;
    s_stereo_capture_count = 0;
    s_stereo_presents = 0;
}

int render_pass_stereo_pair_fresh(uint64_t pair_cycle, uint64_t now, uint64_t frame_cycles)
{
    // The first test keeps the unsigned subtraction from wrapping when the clock is behind the
    // pair. With 100 cycles per frame, a pair from cycle 1000 is fresh through 3400.
    return now >= pair_cycle && now - pair_cycle <= 24 * frame_cycles ? 1 : 0;
}

GLuint stereo_published_eye(int eye, GLuint* texture, int* w, int* h)
{
    // On a 0 return the output parameters are left untouched.
    if (!s_stereo_valid || eye < 0 || eye >= 2) return 0;
    const StereoEye& e = published().eye[eye];
    if (texture) *texture = e.tex;
    if (w) *w = e.w;
    if (h) *h = e.h;
    return e.fbo;
}

uint64_t stereo_published_serial(void) { return s_stereo_valid ? published().serial : 0; }

}  // extern "C"

// --- what the renderer's core, presenter and pass begin call ------------------------------

void stereo_begin_rect(int x, int y, int w, int h)
{
    // Must run before the eyes are captured, because stereo_capture_eye takes its size and source
    // from here. The published slot keeps its own rectangle.
    StereoSlot& s = staging();
    s.x = x;
    s.y = y;
    s.w = w;
    s.h = h;
}

void stereo_mark_stale(void) { s_stereo_valid = 0; }

int stereo_present_pair(int x, int y, int w, int h)
{
    if (!s_stereo_valid || s_stereo_mode != 1 || s_pass_active) return 0;
    const StereoSlot& p = published();
    if (!render_pass_stereo_pair_fresh(p.cycle, psx_cycle_count, g_psx_vblank_cycles)) return 0;
    // The position may differ, but the size may not. The eye width also catches a scale change:
    // 320 captured at scale 4 is 1280 wide, which no longer matches 640 at scale 2.
    if (p.w != w || p.h != h || p.eye[0].w != w * s_hr_scale) return 0;
    if (gl_renderer_stereo_unavailable() != 0) return 0;
    gl_present_stereo_pair(p.eye[0].tex, p.eye[1].tex, p.eye[0].w, p.eye[0].h, x, y, w, h);
    ++s_stereo_presents;
    return 1;
}

void stereo_shutdown(void)
{
    // OpenXR lets go of its GL side before the eye framebuffers it can copy from are deleted.
    openxr_release_gl();
    release_slot(s_stereo_pair[0]);
    release_slot(s_stereo_pair[1]);
    s_stereo_valid = 0;
}
