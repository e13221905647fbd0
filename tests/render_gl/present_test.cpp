// Presentation: the fit rule, present skipping and forcing, the pictures the
// presenters put into the window (read back through the screenshot taken
// inside the swap), the bezel, CPU frames, on-screen images, the display
// settings and the display read-back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "frontend/frame_pacing.h"
#include "frontend/present_shot.h"
#include "render_gl/gl_coherence.h"
#include "render_gl/gl_present.h"
#include "render_gl/gl_renderer.h"
#include "render_gl/gl_state.h"
#include "render_gl/gl_tiles.h"
#include "tests/kit/paths.h"
#include "tests/kit/png.h"
#include "tests/render_gl/gl_test_kit.h"

namespace {

using qgl::px;
using qgl::Renderer;
using qgl::Shot;
using qgl::rgb;

// The display area (0, 0, 320, 240) of the CPU copy in one colour, uploaded.
void fill_display(Renderer& r, uint16_t colour, int w = 320, int h = 240)
{
    // The pixels go into the CPU copy first. The upload then covers exactly the rectangle just
    // written, so what is presented afterwards cannot depend on older contents there.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) r.at(x, y) = colour;
    r.upload(0, 0, w, h);
}

// Present counters as the tests compare them. They start at zero, so a value the probe does not
// fill in cannot look like a count.
struct Probe {
    uint64_t skips = 0, swaps = 0;
    int forced = 0;
};
// Taking the counters also restarts them: each call reports only the presents made since the one
// before, which is why tests call it once and drop the result before they start counting.
Probe take_probe()
{
    Probe p;
    gl_renderer_present_probe_take(&p.skips, &p.swaps, nullptr, &p.forced);
    return p;
}

TEST(GlFit, RuleTable)
{
    // W and H are the window, num:den the aspect. The result is the largest rectangle of that
    // aspect, centred: 1280 x 1024 at 4:3 keeps the full width, needs 1280 * 3 / 4 = 960 lines,
    // and splits the 64 left over into 32 above and 32 below.
    struct Case {
        int W, H, force, num, den;
        GlFit want;
    } cases[] = {
        {1280, 720, 0, 4, 3, {160, 0, 960, 720}},
        {1280, 720, 1, 16, 9, {160, 0, 960, 720}},  // forced 4:3 ignores the aspect
        {1280, 1024, 0, 4, 3, {0, 32, 1280, 960}},
        {1280, 720, 0, 16, 9, {0, 0, 1280, 720}},
        {640, 480, 0, 4, 3, {0, 0, 640, 480}},
        {1000, 1000, 0, 0, 0, {0, 125, 1000, 750}},  // no aspect: 4:3
        {641, 480, 1, 4, 3, {0, 0, 641, 480}},       // 3 * 641 / 4 = 480 fits: the whole width
    };
    for (const Case& c : cases) {
        const GlFit f = gl_fit_rect(c.W, c.H, c.force, c.num, c.den);
        EXPECT_EQ(f.x, c.want.x) << c.W << "x" << c.H;
        EXPECT_EQ(f.y, c.want.y) << c.W << "x" << c.H;
        EXPECT_EQ(f.w, c.want.w) << c.W << "x" << c.H;
        EXPECT_EQ(f.h, c.want.h) << c.W << "x" << c.H;
    }
}

// No renderer is started here: the setters only check their input and keep it in global state, so
// each rule can be read back directly.
TEST(GlPresentSettings, GammaAspectScanlinesFilter)
{
    // A gamma this close to 1 snaps to exactly 1. Other values are clamped to 0.5..3, as the next
    // calls show.
    gl_renderer_set_post_gamma(1.004f);
    EXPECT_EQ(gl_renderer_get_post_gamma(), 1.0f);
    gl_renderer_set_post_gamma(10.0f);
    EXPECT_EQ(gl_renderer_get_post_gamma(), 3.0f);
    EXPECT_EQ(s_force_present_remaining, 2) << "a gamma change forces two presents";
    // -1 matches none of the paths that presents record in the tests below: 0 for VRAM, 2 for a
    // CPU frame, 3 for blank.
    EXPECT_EQ(s_last_present_path, -1);
    gl_renderer_set_post_gamma(0.1f);
    EXPECT_EQ(gl_renderer_get_post_gamma(), 0.5f);
    // NaN compares false with both limits, so it needs a rule of its own: it becomes the neutral
    // gamma 1.
    gl_renderer_set_post_gamma(NAN);
    EXPECT_EQ(gl_renderer_get_post_gamma(), 1.0f);

    // The setter returns the numerator now in use. The denominator has to be read from the state.
    EXPECT_EQ(gl_renderer_set_display_aspect(16, 9), 16);
    EXPECT_EQ(gl_renderer_set_display_aspect(0, 9), 4) << "both must be positive, else 4:3";
    EXPECT_EQ(s_aspect_den, 3);

    float strength = 0;
    // Any mode but zero counts as on, so 5 reads back as 1. The strength is clamped to 0..1
    // separately, even when the mode is off.
    EXPECT_EQ(gl_renderer_set_scanlines(5, 1.5f), 1);
    EXPECT_EQ(gl_renderer_get_scanlines(&strength), 1);
    EXPECT_EQ(strength, 1.0f);
    gl_renderer_set_scanlines(0, -2.0f);
    EXPECT_EQ(gl_renderer_get_scanlines(&strength), 0);
    EXPECT_EQ(strength, 0.0f);

    gl_renderer_set_fmv_filter(3);
    gl_renderer_set_fmv_filter(4);
    gl_renderer_set_fmv_filter(-1);
    EXPECT_EQ(s_fmv_filter_cfg, 3) << "values outside 0..3 are ignored";

    // Unlike the film filter above, an ablation value out of range does not keep the previous
    // setting but falls back to 0.
    gl_renderer_set_ws_ablate(3);
    EXPECT_EQ(gl_renderer_get_ws_ablate(), 3);
    gl_renderer_set_ws_ablate(4);
    EXPECT_EQ(gl_renderer_get_ws_ablate(), 0);

    EXPECT_EQ(gl_renderer_set_bezel(nullptr, 4, 4), 1) << "no pixels: no bezel, done";
    // 2 x 2 pixels of four bytes each. Valid pixels still return 0 here, while a null pointer
    // succeeds because there is nothing to build.
    const uint8_t px4[16] = {};
    EXPECT_EQ(gl_renderer_set_bezel(px4, 2, 2), 0) << "without a pipeline";
    EXPECT_EQ(gl_renderer_has_bezel(), 0);
}

// The aspect is passed by pointer and narrowed in place. The return value is 1 only when it was
// changed, so num and den must be set again before a case that follows a change.
TEST(GlPresentSettings, FitWideAspect)
{
    int num = 32, den = 9;
    EXPECT_EQ(gl_renderer_fit_wide_aspect(320, &num, &den), 0) << "no known size limit";
    EXPECT_EQ(gl_renderer_fit_wide_aspect(320, nullptr, &den), 0);
    // The size rule depends on these three values alone, so they are set by hand instead of
    // starting a renderer: 2400 / 4 leaves 600 native columns for a surface.
    s_raster_ok = 1;
    s_gl_max_dim = 2400;
    s_out_scale = 4;
    EXPECT_EQ(gl_renderer_fit_wide_aspect(0, &num, &den), 0);
    // 16:9 needs 320 + 2 * ((36 + 320 * 12) / 72) = 426 columns; 2400 / 4 = 600 fit.
    num = 16, den = 9;
    EXPECT_EQ(gl_renderer_fit_wide_aspect(320, &num, &den), 0);
    EXPECT_EQ(num, 16);
    // 32:9 needs 854: narrowed to 4 * 599 : 3 * 320 = 599:240.
    num = 32, den = 9;
    EXPECT_EQ(gl_renderer_fit_wide_aspect(320, &num, &den), 1);
    // 599 columns is one below the 600 that fit. 4 * 599 : 3 * 320 is 2396:960, and dividing both
    // by 4 gives 599:240.
    EXPECT_EQ(num, 599);
    EXPECT_EQ(den, 240);
    // Below 512 * scale a surface holds one column: back to 4:3.
    s_gl_max_dim = 2000;
    num = 16, den = 9;
    // 512 * 4 = 2048 is more than 2000, so even the 16:9 that passed unchanged at 2400 is given
    // up.
    EXPECT_EQ(gl_renderer_fit_wide_aspect(320, &num, &den), 1);
    EXPECT_EQ(num, 4);
    EXPECT_EQ(den, 3);
    // These are globals shared with the other tests, so they go back to the values of a renderer
    // that is not running.
    s_raster_ok = 0;
    s_gl_max_dim = 0;
    s_out_scale = 1;
}

TEST(GlPresentVram, StaticPictureSwappedOnceThenSkipped)
{
    Renderer r(true, 640, 480);
    QGL_START(r);
    fill_display(r, px(31, 0, 0));
    // Drops whatever was counted before this point, so that the first of the three presents below
    // is the only swap expected.
    take_probe();
    for (int i = 0; i < 3; ++i) gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    Probe p = take_probe();
    EXPECT_EQ(p.swaps, 1u);
    EXPECT_EQ(p.skips, 2u);

    // A change inside the rectangle, or another rectangle, is presented.
    r.at(5, 5) = px(0, 31, 0);
    r.upload(5, 5, 1, 1);
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    gl_renderer_present_vram(0, 8, 320, 232, 0, 1);
    p = take_probe();
    EXPECT_EQ(p.swaps, 2u);
    EXPECT_EQ(p.skips, 0u);

    // After an invalidation the next eight presents are all swapped.
    gl_renderer_invalidate_present();
    // Nine calls on an unchanged picture show both sides of the limit: eight swaps, then the first
    // skip.
    for (int i = 0; i < 9; ++i) gl_renderer_present_vram(0, 8, 320, 232, 0, 1);
    p = take_probe();
    EXPECT_EQ(p.swaps, 8u);
    EXPECT_EQ(p.skips, 1u);
    EXPECT_EQ(p.forced, 0);

    // With vsync owning the cadence nothing is skipped.
    g_host_refresh_hz = 1000.0 / g_guest_frame_period_ms;
    ASSERT_EQ(psx_present_vsync_owns_cadence(), 1);
    for (int i = 0; i < 3; ++i) gl_renderer_present_vram(0, 8, 320, 232, 0, 1);
    p = take_probe();
    EXPECT_EQ(p.swaps, 3u);
    EXPECT_EQ(p.skips, 0u);
}

TEST(GlPresentVram, PictureFittedWithBezelOnlyWhereThereIsRoom)
{
    Renderer r(true, 1280, 720);
    QGL_START(r);
    fill_display(r, px(31, 0, 0));
    std::vector<uint8_t> bezel(4 * 4 * 4);
    for (size_t i = 0; i < bezel.size(); i += 4) bezel[i + 1] = bezel[i + 3] = 255;  // opaque green
    ASSERT_EQ(gl_renderer_set_bezel(bezel.data(), 4, 4), 1);
    EXPECT_EQ(gl_renderer_has_bezel(), 1);
    {
        // The Shot must exist before the present, because the picture is captured during the swap.
        // take() afterwards only collects it.
        Shot s;
        gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
        const qtest::Rgba8Image im = s.take();
        ASSERT_EQ(im.width, 1280);
        ASSERT_EQ(im.height, 720);
        // 960 x 720 at (160, 0): the VRAM scale makes 31 full red.
        EXPECT_EQ(rgb(im, 640, 360), 0xFF0000u);
        // The picture spans columns 160 to 160 + 960 - 1 = 1119. Testing its corners and the
        // columns just outside catches an offset of a single pixel.
        EXPECT_EQ(rgb(im, 160, 0), 0xFF0000u);
        EXPECT_EQ(rgb(im, 1119, 719), 0xFF0000u);
        EXPECT_EQ(rgb(im, 159, 360), 0x00FF00u) << "bezel left of the picture";
        EXPECT_EQ(rgb(im, 1120, 360), 0x00FF00u) << "bezel right of the picture";
    }
    // A picture covering the window leaves no room for the bezel (the aspect
    // is not part of the skip rule: the present is forced).
    gl_renderer_set_display_aspect(16, 9);
    gl_renderer_invalidate_present();
    {
        Shot s;
        gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
        const qtest::Rgba8Image im = s.take();
        EXPECT_EQ(rgb(im, 0, 0), 0xFF0000u);
        EXPECT_EQ(rgb(im, 1279, 719), 0xFF0000u);
    }
}

TEST(GlPresentVram, AreaResolveWhenDownscalingOnly)
{
    // Alternate black and white columns: a window of half the native width
    // shows grey through the area resolve, a larger window at 1x shows pure texels.
    Renderer r(true, 160, 120);
    QGL_START(r, 4);
    ASSERT_EQ(s_out_scale, 4) << r.output;
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) r.at(x, y) = x & 1 ? px(31, 31, 31) : px(0, 0, 0);
    r.upload(0, 0, 320, 240);
    // At 4x the 320 columns become 1280 on the surface, so one of the 160 window pixels covers
    // eight of them: four black and four white. Their average is about 128, whereas picking a
    // single texel would give 0 or 255.
    Shot s;
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    const qtest::Rgba8Image im = s.take();
    const uint8_t* c = im.at(80, 60);
    EXPECT_NEAR(c[0], 128, 8);
    EXPECT_NEAR(c[1], 128, 8);
}

TEST(GlPresentVram, NoAreaResolveAtOneX)
{
    Renderer r(true, 1280, 960);
    QGL_START(r);
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) r.at(x, y) = x & 1 ? px(31, 31, 31) : px(0, 0, 0);
    r.upload(0, 0, 320, 240);
    Shot s;
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    const qtest::Rgba8Image im = s.take();
    // Each native column covers 1280 / 320 = 4 window columns, and 160 of the 320 are white, which
    // makes 640. Any blending at the edges would show up as grey.
    int grey = 0, white = 0;
    for (int x = 0; x < 1280; ++x) {
        const uint32_t c = rgb(im, x, 480);
        grey += c != 0 && c != 0xFFFFFFu;
        white += c == 0xFFFFFFu;
    }
    EXPECT_EQ(grey, 0) << "nearest texels only";
    EXPECT_NEAR(white, 640, 8);
}

TEST(GlPresentCpu, ShortFramesAndVisibleWidth)
{
    Renderer r(true, 1280, 960);
    QGL_START(r);
    std::vector<uint32_t> white(320 * 160, 0xFFFFFFFFu);
    {
        // 160 lines in a 960-line fitted area: 640 lines, centred.
        Shot s;
        gl_renderer_present(white.data(), 320, 160, 0, 1, 0);
        const qtest::Rgba8Image im = s.take();
        EXPECT_EQ(rgb(im, 640, 159), 0u);
        EXPECT_EQ(rgb(im, 640, 160), 0xFFFFFFu);
        EXPECT_EQ(rgb(im, 640, 799), 0xFFFFFFu);
        EXPECT_EQ(rgb(im, 640, 800), 0u);
    }
    {
        // Visible width 256 of 320: 4/5 of the width from the left edge.
        std::vector<uint32_t> frame(320 * 240, 0xFF0000FFu);  // blue
        for (int y = 0; y < 240; ++y)
            for (int x = 256; x < 320; ++x) frame[(size_t)y * 320 + x] = 0xFFFF0000u;  // red, not shown
        Shot s;
        gl_renderer_present(frame.data(), 320, 240, 0, 1, 256);
        const qtest::Rgba8Image im = s.take();
        // 1280 * 256 / 320 = 1024, so blue ends at column 1023 and the rest is black. Had the
        // hidden columns been drawn, or the picture stretched to the full width, column 1024 would
        // be red or blue.
        EXPECT_EQ(rgb(im, 0, 480), 0x0000FFu);
        EXPECT_EQ(rgb(im, 1023, 480), 0x0000FFu);
        EXPECT_EQ(rgb(im, 1024, 480), 0u);
        EXPECT_EQ(rgb(im, 1279, 480), 0u);
    }
    EXPECT_EQ(s_last_present_path, 2);
}

TEST(GlPresentCpu, BlankAndHeldFrame)
{
    Renderer r(true, 640, 480);
    QGL_START(r);
    EXPECT_EQ(gl_renderer_present_hold_last(), 0) << "nothing held yet";
    std::vector<uint32_t> frame(320 * 240, 0xFF00FF00u);
    gl_renderer_present(frame.data(), 320, 240, 0, 1, 0);
    {
        Shot s;
        EXPECT_EQ(gl_renderer_present_hold_last(), 1);
        EXPECT_EQ(rgb(s.take(), 320, 240), 0x00FF00u);
    }
    EXPECT_EQ(s_last_present_path, 2) << "the held frame records no path";
    // A blank present also replaces the held frame, so holding after it shows black and not the
    // green frame from before.
    gl_renderer_present_blank();
    EXPECT_EQ(s_last_present_path, 3);
    {
        Shot s;
        EXPECT_EQ(gl_renderer_present_hold_last(), 1);
        EXPECT_EQ(rgb(s.take(), 320, 240), 0u);
    }
    gl_renderer_invalidate_present();
    EXPECT_EQ(gl_renderer_present_hold_last(), 0) << "invalidation forgets the held frame";
}

TEST(GlPresentOsd, ImageSqueezedIntoTheSpaceLeft)
{
    Renderer r(true, 320, 240);
    QGL_START(r);
    // 40 x 4: red left half, blue right half, drawn 40 wide at x = 300: 20 columns remain.
    std::vector<uint32_t> img(40 * 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 40; ++x) img[(size_t)y * 40 + x] = x < 20 ? 0xFFFF0000u : 0xFF0000FFu;
    // Clearing first gives the pixels outside the image a known value, which the check at column
    // 299 relies on.
    gl_clear_window(320, 240);
    gl_draw_osd_image(img.data(), 40, 4, 40, 4, 300, 10, 320, 240);
    std::vector<uint8_t> row(320 * 4);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    // Framebuffer 0 is the window itself, read without a swap. OpenGL counts rows from the bottom,
    // so 240 - 12 = 228 is row 11 from the top, inside the image's rows 10 to 13.
    glReadPixels(0, 240 - 12, 320, 1, GL_RGBA, GL_UNSIGNED_BYTE, row.data());
    auto red = [&](int x) { return row[x * 4] == 255 && row[x * 4 + 2] == 0; };
    auto blue = [&](int x) { return row[x * 4] == 0 && row[x * 4 + 2] == 255; };
    EXPECT_EQ(row[299 * 4], 0) << "nothing left of the image";
    EXPECT_TRUE(red(300));
    EXPECT_TRUE(red(309));
    // Forty source columns in 20 put the colour change at 300 + 10. A cropped image would stay red
    // up to the window's edge.
    EXPECT_TRUE(blue(310)) << "the image is scaled into 20 columns, not cropped";
    EXPECT_TRUE(blue(319));
}

TEST(GlPresentProbe, RecordsCentreColours)
{
    // Set before the renderer starts, so that it is already in place whenever the setting is read.
    setenv("PSX_GL_PRESENT_PROBE", "1", 1);
    Renderer r(true, 640, 480);
    QGL_START(r);
    fill_display(r, px(31, 0, 16));
    // Records are numbered from the running total, so the total before a present is the index its
    // record will get. An index equal to the current total has no record yet.
    const uint64_t before = gl_renderer_present_ring_total();
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    ASSERT_EQ(gl_renderer_present_ring_total(), before + 1);
    GlPresentRecord rec{};
    ASSERT_EQ(gl_renderer_present_ring_get(before, &rec), 1);
    EXPECT_EQ(rec.path, 0);
    EXPECT_EQ(rec.w, 320);
    EXPECT_EQ(rec.dw, 640);
    EXPECT_EQ(rec.r, 255);
    EXPECT_EQ(rec.g, 0);
    EXPECT_NEAR(rec.b, 16 * 255 / 31, 2);
    EXPECT_EQ(rec.src_sampled, 1);
    // The same 31 is 31 * 8 = 248 in the source but a full 255 in the window, because the present
    // rescales the five-bit range.
    EXPECT_EQ(rec.src_r, 248) << "the source holds the VRAM encoding";
    EXPECT_EQ(rec.gl_error, 0);
    EXPECT_EQ(gl_renderer_present_ring_get(before + 1, &rec), 0);
}

TEST(GlShot, MinimisedWindowReportsFailure)
{
    const int seq = present_shot_seq();
    ASSERT_EQ(present_shot_request("/nonexistent/never.png"), 1);
    // A window of size zero has nothing to read. The request is still finished: the sequence
    // number moves on, so a caller waiting for it to change does not hang, and the ok flag tells
    // it that no picture came.
    gl_present_take_screenshot(0, 0);
    EXPECT_EQ(present_shot_seq(), seq + 1);
    EXPECT_EQ(present_shot_ok(), 0);
}

TEST(GlReadDisplay, ScaleThreeAllOpaque)
{
    Renderer r;
    QGL_START(r, 3);
    ASSERT_EQ(s_out_scale, 3) << r.output;
    fill_display(r, px(31, 0, 0));
    std::vector<uint32_t> out(960 * 720, 0);
    int w = 0, h = 0;
    EXPECT_EQ(gl_renderer_read_display_hires(0, 0, 320, 240, out.data(), (int64_t)out.size(), &w, &h), 960 * 720);
    EXPECT_EQ(w, 960);
    EXPECT_EQ(h, 720);
    // Wrong pixels are counted and checked once, since an expectation per pixel could report
    // 691200 failures.
    size_t wrong = 0;
    for (uint32_t p : out) wrong += p != 0xFFF80000u;
    EXPECT_EQ(wrong, 0u);
    // A buffer one pixel short is refused outright. The next call is refused for its position: 800
    // + 320 goes past the 1024 columns of VRAM.
    EXPECT_EQ(gl_renderer_read_display_hires(0, 0, 320, 240, out.data(), (int64_t)out.size() - 1, &w, &h), 0);
    EXPECT_EQ(gl_renderer_read_display_hires(800, 0, 320, 240, out.data(), (int64_t)out.size(), &w, &h), 0);
}

TEST(GlReadDisplay, WideStrideNeedsRoomForEveryRow)
{
    Renderer r;
    QGL_START(r);
    fill_display(r, px(0, 31, 0), 64, 8);
    // Rows of 64 pixels in a stride of 100: the last row ends at 7 * 100 + 64.
    const int stride = 100 * 4;
    // The extra pixel at the end is a guard: it must keep its pattern after the successful read.
    std::vector<uint32_t> out(7 * 100 + 64 + 1, 0x12345678u);
    EXPECT_EQ(gl_read_display_argb(0, 0, 64, 8, out.data(), stride, 64 * 8, nullptr, nullptr), 0)
        << "a capacity of the picture's own pixels is too small for this stride";
    EXPECT_EQ(out[0], 0x12345678u);
    // The return value counts the pixels of the picture, 64 * 8 = 512, not the span of the buffer
    // they are spread over.
    EXPECT_EQ(gl_read_display_argb(0, 0, 64, 8, out.data(), stride, 7 * 100 + 64, nullptr, nullptr), 64 * 8);
    EXPECT_EQ(out[0], 0xFF00F800u);
    EXPECT_EQ(out[7 * 100 + 63], 0xFF00F800u);
    EXPECT_EQ(out[64], 0x12345678u) << "the gap between rows is left alone";
    EXPECT_EQ(out[7 * 100 + 64], 0x12345678u);
    // The capacity is made generous here and in the next call, so that only the stride can be the
    // reason for the refusal.
    EXPECT_EQ(gl_read_display_argb(0, 0, 64, 8, out.data(), 63 * 4, 1 << 20, nullptr, nullptr), 0)
        << "a stride below a row";
    EXPECT_EQ(gl_read_display_argb(0, 0, 64, 8, out.data(), 64 * 4 + 2, 1 << 20, nullptr, nullptr), 0)
        << "a stride that is not a multiple of 4";
}

TEST(GlReadDisplay, ReadStraddlingTwoTilesIsRefused)
{
    setenv("PSX_GL_VRAM_BUDGET_MB", "48", 1);
    Renderer r;
    QGL_START(r, 4);
    ASSERT_EQ(s_hiw, 1) << r.output;
    // Whatever is printed while the tiles are made is captured and dropped, to keep the test
    // output readable.
    testing::internal::CaptureStdout();
    ASSERT_NE(hiw_ensure(0, 320), nullptr);
    ASSERT_NE(hiw_ensure(512, 832), nullptr);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(s_hiw_n, 2);
    std::vector<uint32_t> out((size_t)600 * 4 * 16 * 4);
    // Columns 300 to 599 start in the first tile's range and end in the second's. The next read,
    // 512 to 811, lies within the second and yields 300 * 4 by 16 * 4 pixels.
    EXPECT_EQ(gl_read_display_argb(300, 0, 300, 16, out.data(), 300 * 16, (int64_t)out.size(), nullptr, nullptr), 0);
    EXPECT_EQ(gl_read_display_argb(512, 0, 300, 16, out.data(), 300 * 16, (int64_t)out.size(), nullptr, nullptr),
              1200 * 64);
}

}  // namespace
