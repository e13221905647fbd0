// Stereo pairs on the GL side (eye capture, publish, the side-by-side
// present and its freshness, availability, PNG dumps and their folder rule)
// and the OpenXR interface without a runtime, with its copy callbacks drawn
// into plain textures as a runtime would call them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "debug/output_folder.h"
#include "gpu/gpu.h"
#include "render_gl/gl_objects.h"
#include "render_gl/gl_present.h"
#include "render_gl/gl_renderer.h"
#include "render_gl/gl_state.h"
#include "render_gl/openxr.h"
#include "render_gl/render_pass_gl.h"
#include "render_gl/stereo.h"
#include "runtime/cycles.h"
#include "runtime/video_timing.h"
#include "tests/render_gl/gl_test_kit.h"

namespace {

using qgl::px;
using qgl::Renderer;

// Captures two eyes from a GL renderer, publishes them as a pair, and checks how the pair is
// presented, dumped and handed to OpenXR callbacks. fill() writes one colour to the CPU-side
// pixels and uploads it; make_pair() uses it to capture eye 0, then eye 1, and publish both. A
// pair's age is counted in emulated cycles, so tests set psx_cycle_count by hand before publishing
// and presenting. The OpenXR tests run where the interface reports "not_compiled", so they check
// its answers and then call openxr_copy_eye directly on ordinary textures.
void fill(Renderer& r, int x, int y, int w, int h, uint16_t colour)
{
    for (int yy = y; yy < y + h; ++yy)
        for (int xx = x; xx < x + w; ++xx) r.at(xx, yy) = colour;
    r.upload(x, y, w, h);
}

// A pair over (x, y, w, h) whose eyes show `left` and `right`; VRAM is put
// back to `left` afterwards, as the transaction's restore does.
void make_pair(Renderer& r, int x, int y, int w, int h, uint16_t left, uint16_t right, uint64_t serial)
{
    // One rectangle serves both captures. A capture takes what the surface shows at that moment,
    // so each eye's fill has to come before its capture.
    stereo_begin_rect(x, y, w, h);
    fill(r, x, y, w, h, left);
    ASSERT_EQ(stereo_capture_eye(0), 1);
    fill(r, x, y, w, h, right);
    ASSERT_EQ(stereo_capture_eye(1), 1);
    fill(r, x, y, w, h, left);
    const int32_t views[2][3] = {{-30, 0, 0}, {30, 0, 0}};
    // The pair is stamped with the current cycle count, so a test that cares about age sets
    // psx_cycle_count before calling this.
    ASSERT_EQ(gl_renderer_stereo_publish(serial, psx_cycle_count, views), 1);
}

std::vector<uint8_t> read_texture_rgba(GLuint tex, int w, int h)
{
    GLenum st = 0;
    GLuint fbo = gl_framebuffer_new(tex, 0, &st);
    EXPECT_EQ(st, (GLenum)GL_FRAMEBUFFER_COMPLETE);
    std::vector<uint8_t> out((size_t)w * h * 4);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    // Rows are packed without padding to match the w * h * 4 buffer; 4 is GL's default and is put
    // back for later readers.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    gl_framebuffer_delete(&fbo);
    return out;
}

TEST(GlStereo, FreshPairShownSideBySideUntilTwentyFiveFramesLater)
{
    Renderer r(true, 640, 240);  // exactly the 8:3 of a pair
    QGL_START(r);
    // The length of one frame in cycles, by which the ages below are scaled: 24 frames are 24 *
    // 564480 = 13547520 cycles.
    g_psx_vblank_cycles = 564480;
    psx_cycle_count = 1000;
    fill(r, 0, 0, 320, 240, px(31, 0, 0));
    make_pair(r, 0, 0, 320, 240, px(31, 0, 0), px(0, 0, 31), 1);

    // An unknown mode is refused and leaves presentation off, which the present after it confirms
    // by taking path 0 although a fresh pair exists.
    EXPECT_EQ(psx_mod_set_stereo_presentation(9), 0);
    gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
    EXPECT_EQ(s_last_present_path, 0) << "presentation is off";
    ASSERT_EQ(psx_mod_set_stereo_presentation(1), 1);

    // Both ends of the fresh range: the very cycle of publishing, and 24 whole frames later.
    for (uint64_t frames : {0, 24}) {
        SCOPED_TRACE(frames);
        psx_cycle_count = 1000 + frames * g_psx_vblank_cycles;
        qgl::Shot shot;
        gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
        EXPECT_EQ(s_last_present_path, 5);
        const qtest::Rgba8Image im = shot.take();
        // Each eye fills 320 of the 640 columns. Samples at 10 and 310 lie in the left eye, 330
        // and 630 in the right, so the seam at 320 is checked from both sides.
        EXPECT_EQ(qgl::rgb(im, 10, 120), 0xFF0000u);
        EXPECT_EQ(qgl::rgb(im, 310, 120), 0xFF0000u);
        EXPECT_EQ(qgl::rgb(im, 330, 120), 0x0000FFu);
        EXPECT_EQ(qgl::rgb(im, 630, 120), 0x0000FFu);
    }
    GlStereoDiag d{};
    gl_renderer_stereo_diag(&d);
    // Just the two presents of the loop count; the one made while presentation was off does not.
    EXPECT_EQ(d.presents, 2u);
    EXPECT_EQ(d.eye0_w, 320);

    // One frame past the last fresh age, so the ordinary picture comes back.
    psx_cycle_count = 1000 + 25 * (uint64_t)g_psx_vblank_cycles;
    qgl::Shot shot;
    gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
    EXPECT_EQ(s_last_present_path, 0);
    // A 4:3 picture 240 lines high is 320 wide and, centred, spans columns 160 to 479. Column 330
    // is therefore inside it, and red because make_pair() puts the left colour back.
    EXPECT_EQ(qgl::rgb(shot.take(), 330, 120), 0xFF0000u);  // the 4:3 picture, red at the centre

    // Another display size, or an invalidated present, does not show the pair.
    psx_cycle_count = 1000;
    // The clock is back at the pair's own cycle, so age cannot be what rules the pair out.
    gl_renderer_present_vram(0, 0, 256, 240, 0, 0);
    EXPECT_EQ(s_last_present_path, 0);
    // Size and clock match the pair again for the next present, which leaves the invalidation as
    // the thing under test.
    gl_renderer_invalidate_present();
    gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
    EXPECT_EQ(s_last_present_path, 0);
}

TEST(GlStereo, FreshnessWindow)
{
    // With frames of 10 cycles, a pair made at 100 is fresh up to 100 + 24 * 10 = 340 inclusive. A
    // pair stamped later than the present time, 100 against 99, is not fresh either.
    const struct {
        uint64_t pair, now, frame;
        int fresh;
    } cases[] = {{100, 100, 10, 1}, {100, 340, 10, 1}, {100, 341, 10, 0}, {100, 99, 10, 0}};
    for (const auto& c : cases) EXPECT_EQ(render_pass_stereo_pair_fresh(c.pair, c.now, c.frame), c.fresh) << c.now;
}

TEST(GlStereo, AvailabilityAndCaptureLimits)
{
    // This has to run before the Renderer is made, while there is no context.
    EXPECT_EQ(gl_renderer_stereo_unavailable(), 1);  // no context
    Renderer r;
    QGL_START(r);
    EXPECT_EQ(gl_renderer_stereo_unavailable(), 0);
    gpu_write_gp1(0x08000010);  // 24-bit display
    EXPECT_EQ(gl_renderer_stereo_unavailable(), 1);
    // The display mode goes back first, so that in the loop below only the flag under test differs
    // from an available state.
    gpu_write_gp1(0x08000000);
    struct {
        const char* what;
        int* flag;
        int on;
    } refused[] = {{"wide columns", &g_wide_w, 64},
                   {"HD authority", &s_hd_native_authority, 1},
                   {"dual raster", &s_cpu_auth_dual, 1},
                   {"window tiles", &s_hiw, 1}};
    // These modes answer 2, unlike the 1 given for a missing context or a 24-bit display. Each
    // flag is restored before the next is set, so that each is tested alone.
    for (auto& c : refused) {
        const int old = *c.flag;
        *c.flag = c.on;
        EXPECT_EQ(gl_renderer_stereo_unavailable(), 2) << c.what;
        *c.flag = old;
    }

    // An eye beyond the second, or a surface over 2^28 bytes at 16 per pixel, is not captured.
    stereo_begin_rect(0, 0, 64, 64);
    EXPECT_EQ(stereo_capture_eye(2), 0);
    EXPECT_EQ(stereo_capture_eye(0), 1);
    EXPECT_EQ(gl_renderer_stereo_publish(1, 0, nullptr), 0) << "one eye is not a pair";
    const int old_scale = s_hr_scale;
    // At scale 8 the whole of VRAM is 8192 x 4096 pixels, and at 16 bytes each that is 2^29 bytes,
    // twice the limit. The variable alone is changed, and it is put back before the next capture.
    s_hr_scale = 8;
    stereo_begin_rect(0, 0, 1024, 512);
    EXPECT_EQ(stereo_capture_eye(1), 0);
    s_hr_scale = old_scale;
    // This capture succeeds by itself; publishing then fails because eye 0 was taken at 64x64 and
    // eye 1 at 32x64.
    stereo_begin_rect(0, 0, 32, 64);
    EXPECT_EQ(stereo_capture_eye(1), 1);
    EXPECT_EQ(gl_renderer_stereo_publish(1, 0, nullptr), 0) << "eyes of two sizes";
}

// Dump folders are named relative to the debug output folder, so each test opens a temporary one
// of its own. TearDown closes it while the directory object still exists, since gtest destroys the
// fixture's members afterwards.
class GlStereoDump : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        ASSERT_TRUE(debug_out_open(out.path(), &why)) << why;
    }
    void TearDown() override { debug_out_close(); }
    qtest::TempDir out;
};

TEST_F(GlStereoDump, ArmedDumpWritesBothEyesAndTheirSideBySideImage)
{
    Renderer r;
    QGL_START(r);
    ASSERT_EQ(mkdir(out.file("pairs").c_str(), 0700), 0);
    // Arming comes before the pair is made, because the files are written as pairs are published.
    // The second argument is how many pairs to write.
    ASSERT_EQ(gl_renderer_stereo_dump_arm("pairs", 1), 1);
    make_pair(r, 16, 8, 8, 4, px(31, 0, 0), px(0, 0, 16), 7);
    // The file name carries the pair's serial padded to six digits: 7 becomes p000007.
    const qtest::Rgba8Image left = qtest::read_png(out.file("pairs/p000007_left.png"));
    const qtest::Rgba8Image right = qtest::read_png(out.file("pairs/p000007_right.png"));
    const qtest::Rgba8Image sbs = qtest::read_png(out.file("pairs/p000007_sbs.png"));
    ASSERT_EQ(left.width, 8);
    ASSERT_EQ(left.height, 4);
    ASSERT_EQ(sbs.width, 16);
    ASSERT_EQ(sbs.height, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x) {
            // The dump holds the surface's own bytes, so red 31 is 31 * 8 = 0xF8, not the 0xFF
            // that a presented picture shows; blue 16 is 0x80.
            EXPECT_EQ(qgl::rgb(left, x, y), 0xF80000u);  // the surface's 8c bytes
            EXPECT_EQ(qgl::rgb(right, x, y), 0x000080u);
            EXPECT_EQ(qgl::rgb(sbs, x, y), qgl::rgb(left, x, y));
            EXPECT_EQ(qgl::rgb(sbs, x + 8, y), qgl::rgb(right, x, y));
        }
    GlStereoCapture rec[4] = {};
    // The array has room for four records, and the return value tells how many were filled.
    ASSERT_EQ(gl_renderer_stereo_capture_records(rec, 4), 1);
    EXPECT_EQ(rec[0].serial, 7u);
    EXPECT_EQ(rec[0].w, 8u);
    EXPECT_EQ(rec[0].views[1][0], 30);

    // The count is used up: the next pair writes nothing.
    make_pair(r, 16, 8, 8, 4, px(31, 0, 0), px(0, 0, 16), 8);
    EXPECT_NE(access(out.file("pairs/p000008_left.png").c_str(), F_OK), 0);
}

TEST_F(GlStereoDump, FoldersOutsideTheOutputFolderAreRefused)
{
    // The list covers a step to the parent, an absolute path, dot components, a space and an empty
    // component. "a/../b" would still end inside the folder, yet is refused for its spelling.
    const char* refused[] = {"../pairs", "/tmp/pairs", "a/../b", "./a", "a b", "a//b"};
    for (const char* d : refused) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(gl_renderer_stereo_dump_arm(d, 3), 0) << d;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("quarrin: GL stereo dump refused"), std::string::npos) << d;
    }
    // An empty name, a count of zero and an overlong name are refused as well.
    EXPECT_EQ(gl_renderer_stereo_dump_arm("", 3), 0);
    EXPECT_EQ(gl_renderer_stereo_dump_arm("pairs", 0), 0);
    EXPECT_EQ(gl_renderer_stereo_dump_arm(std::string(400, 'a').c_str(), 1), 0);

    // A link inside the folder is not followed: the files do not reach its target.
    Renderer r;
    QGL_START(r);
    qtest::TempDir elsewhere;
    ASSERT_EQ(symlink(elsewhere.path().c_str(), out.file("link").c_str()), 0);
    // Arming accepts the link, since its name is well formed; the refusal comes when the first
    // file is written.
    ASSERT_EQ(gl_renderer_stereo_dump_arm("link", 1), 1);
    testing::internal::CaptureStderr();
    make_pair(r, 0, 0, 4, 4, px(1, 2, 3), px(3, 2, 1), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("could not write link/p000001_left.png"), std::string::npos) << err;
    EXPECT_NE(access((elsewhere.path() + "/p000001_left.png").c_str(), F_OK), 0);
}

TEST(OpenXr, EveryEntryAnswersThatNothingIsAvailable)
{
    // Switching on is refused here, while switching off below is accepted, as there is nothing to
    // undo.
    EXPECT_EQ(psx_openxr_enable(1), 0);
    OpenXrStats st{};
    psx_openxr_stats(&st);
    ASSERT_NE(st.status, nullptr);
    EXPECT_STREQ(st.status, "not_compiled");
    EXPECT_EQ(psx_openxr_enable(0), 1);
    EXPECT_EQ(psx_openxr_session_active(), 0);

    OpenXrInputSnapshot in{};
    // The caller states the size of its structure, and one byte short of 96 is refused before
    // anything is counted.
    in.size = 95;
    EXPECT_EQ(psx_openxr_input(&in), 0);
    in.size = 96;
    EXPECT_EQ(psx_openxr_input(&in), 1);
    EXPECT_EQ(psx_openxr_input(&in), 1);
    // Two accepted calls make two polls; the call refused for its size is not among them, and the
    // snapshot below still reports 2.
    EXPECT_EQ(in.polls, 2u);
    OpenXrInputSnapshot snap{};
    psx_openxr_input_snapshot(&snap);
    EXPECT_EQ(snap.polls, 2u);

    OpenXrHandsSnapshot hands{};
    hands.size = 239;
    EXPECT_EQ(psx_openxr_hands(&hands), 0);
    hands.size = 240;
    EXPECT_EQ(psx_openxr_hands(&hands), 1);
    // -1 stands for no active hand.
    EXPECT_EQ(hands.active_hand, -1);
    const uint64_t g = hands.pose_generation;
    // Recentring answers with a new pose generation, one above the value just read.
    EXPECT_EQ(psx_openxr_recenter(), g + 1);

    // The two calls differ in the third argument alone, and zero there closes the gate.
    EXPECT_EQ(psx_openxr_interp_gate(1, 2, 3, 4), 1);
    EXPECT_EQ(psx_openxr_interp_gate(1, 2, 0, 4), 0);
    EXPECT_EQ(psx_openxr_begin(512, 240, 0), 0);
    EXPECT_EQ(psx_openxr_view(0, nullptr), 0);
    EXPECT_EQ(psx_openxr_quad(1, 1, 1), 0);
    EXPECT_EQ(psx_openxr_end(nullptr, openxr_copy_eye), 0);
}

TEST(OpenXr, PluginEntriesRefuseDuringAPassAndOutsideTheirRanges)
{
    PsxCycleWindow w{};
    // While the cycle window is frozen the plugin entries refuse. enable(0) and input() show it
    // best: they answer 0 here and 1 after the freeze ends, with the same arguments.
    ASSERT_EQ(psx_cycle_freeze_begin(&w, 1000, nullptr), 1);
    OpenXrInputSnapshot in{};
    in.size = 96;
    EXPECT_EQ(psx_mod_openxr_enable(0), 0);
    EXPECT_EQ(psx_mod_openxr_quad(1, 1, 1), 0);
    EXPECT_EQ(psx_mod_openxr_input(&in), 0);
    EXPECT_EQ(psx_mod_openxr_native_surface(1, 1, 100), 0);
    EXPECT_EQ(psx_mod_openxr_begin(320, 240, 0), 0);
    psx_cycle_freeze_end(&w);

    EXPECT_EQ(psx_mod_openxr_enable(0), 1);
    EXPECT_EQ(psx_mod_openxr_input(&in), 1);
    // Never enabled, so no native surface; stereo is unavailable without a context.
    EXPECT_EQ(psx_mod_openxr_native_surface(1, 1, 100), 0);
    EXPECT_EQ(psx_mod_openxr_begin(320, 240, 0), 0);
    EXPECT_EQ(psx_mod_openxr_end(1), 0);
}

TEST(OpenXr, BeginChecksItsSurfaceSize)
{
    Renderer r;
    QGL_START(r);
    // Each size is just outside 1..1024 by 1..512 on one side, with the other side valid.
    const struct {
        int w, h;
    } refused[] = {{0, 240}, {1025, 240}, {320, 0}, {320, 513}};
    for (const auto& c : refused) EXPECT_EQ(psx_mod_openxr_begin(c.w, c.h, 0), 0) << c.w << "x" << c.h;
    EXPECT_EQ(psx_mod_openxr_begin(1024, 512, 0), 0);  // accepted, answered by the interface: 0
}

// The eye copied into an RGBA8 and an sRGB swapchain texture: rows come out
// flipped (the swapchain's first row is the eye's last), with the present
// gamma, and for the linear texture the sRGB-to-linear curve.
TEST(OpenXr, EyeCopiedIntoPlainTexturesFlippedWithGammaAndCurve)
{
    Renderer r;
    QGL_START(r);
    stereo_begin_rect(0, 0, 4, 4);
    for (int eye = 0; eye < 2; ++eye) {
        // Two colours in different channels tell the halves apart, so a flipped copy cannot be
        // mistaken for an unflipped one. Both eyes get the same picture and size, which publishing
        // needs.
        fill(r, 0, 0, 4, 2, px(31, 0, 0));  // top: 248
        fill(r, 0, 2, 4, 2, px(0, 16, 0));  // bottom: 128
        ASSERT_EQ(stereo_capture_eye(eye), 1);
    }
    ASSERT_EQ(gl_renderer_stereo_publish(3, 0, nullptr), 1);

    // The standard sRGB decoding curve, computed apart from the shader as a reference.
    auto srgb_to_linear = [](double c) {
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    // A null curve means that the sRGB-to-linear conversion is expected.
    const struct {
        const char* what;
        GLint format;
        float gamma;
        double (*curve)(double, float);
    } cases[] = {
        {"sRGB, gamma 1: a blit", GL_SRGB8_ALPHA8, 1.0f, [](double c, float) { return c; }},
        {"sRGB, gamma 2", GL_SRGB8_ALPHA8, 2.0f, [](double c, float g) { return std::pow(c, 1.0 / g); }},
        {"RGBA8, gamma 1: linear", GL_RGBA8, 1.0f, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        s_present_gamma = c.gamma;
        GLuint tex = gl_texture_new(c.format, 4, 4, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        ASSERT_EQ(openxr_copy_eye(tex, 4, 4, 0), 1);
        const std::vector<uint8_t> px4 = read_texture_rgba(tex, 4, 4);
        gl_texture_delete(&tex);
        for (int row = 0; row < 4; ++row) {
            // Row 0 of the swapchain is the eye's bottom line.
            const bool top_of_eye = row >= 2;
            const double src = (top_of_eye ? 248 : 128) / 255.0;
            // Green 128 is 0.502 of full scale: gamma 2 raises it to about 181, while the linear
            // texture should hold about 55.
            const double v = c.curve ? c.curve(src, c.gamma) : srgb_to_linear(src);
            const int channel = top_of_eye ? 0 : 1;
            const uint8_t* p = &px4[(size_t)row * 16];
            EXPECT_NEAR(p[channel], v * 255.0, 1.0) << "row " << row;
            // The other half's colour must be absent, so no row may mix the two halves.
            EXPECT_EQ(p[1 - channel], 0) << "row " << row;
        }
    }
    // The gamma is a global shared with the other tests, so it goes back to neutral.
    s_present_gamma = 1.0f;
    // Texture name 0 is no texture in GL and is refused.
    EXPECT_EQ(openxr_copy_eye(0, 4, 4, 0), 0);
    EXPECT_EQ(openxr_copy_eye(1, 4, 4, 2), 0);  // no such eye
}

}  // namespace
