/*
 * Checks how a finished picture gets from the GPU to the window: blending, trimming, placement,
 * slow-present counting, staging and screenshots. The first tests call helpers directly with
 * made-up pixels. The fixtures open a window on SDL's dummy driver, install a back end, program
 * the display through GP1 writes and then call present_display. Settings and results are mostly
 * process-wide globals, so values left by one test are seen by the next one in the same process.
 */
#include "frontend/present.h"

#include "frontend/present_shot.h"

#include "frontend/frame_pacing.h"
#include "frontend/frontend_state.h"
#include "frontend/window.h"
#include "gpu/gpu.h"
#include "gpu/gr_backend.h"
#include "tests/kit/paths.h"
#include "tests/kit/png.h"

#include <SDL.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

constexpr uint32_t kBlack = 0xFF000000u;

// Halves before adding, so no channel carries into its neighbour; the mask drops the bit shifted
// in from the channel above and the old alpha. 0x40 and 0x50 give 0x20 + 0x28 = 0x48. Odd values
// round down: 1 and 1 give 0.
uint32_t avg(uint32_t a, uint32_t b) { return ((a >> 1) & 0x7F7F7F) + ((b >> 1) & 0x7F7F7F) + kBlack; }

// Repeatable noise with full alpha. With seed 1, pixel 0 is 0xFF009E37, as 40503 is 0x9E37.
std::vector<uint32_t> picture(uint32_t seed, size_t n)
{
    std::vector<uint32_t> p(n);
    for (size_t i = 0; i < n; ++i) p[i] = kBlack | (uint32_t)((i * 2654435761u + seed * 40503u) & 0xFFFFFF);
    return p;
}

// Shows pictures one after another through the smoothing, returning what reaches the screen.
std::vector<std::vector<uint32_t>> smooth(const std::vector<std::vector<uint32_t>>& frames, uint32_t w, uint32_t h)
{
    std::vector<std::vector<uint32_t>> out;
    // Taken by value because the smoothing rewrites the pixels in place, while the tests still
    // compare against the originals.
    for (std::vector<uint32_t> f : frames) {
        smooth_60_present(f.data(), w, h, true);
        out.push_back(f);
    }
    return out;
}

}  // namespace

TEST(Smooth60, HashOfOnePixel)
{
    const uint32_t p = 0xFF123456u;
    // Each round is an exclusive-or followed by a multiplication modulo 2^64: first the pixel,
    // then 1.
    const uint64_t want = ((0x14650FB0739D0383ull ^ p) * 0x100000001B3ull ^ 1) * 0x100000001B3ull;
    EXPECT_EQ(smooth_60_hash(&p, 1), want);
}

TEST(Smooth60, RepeatedFramesBlendTowardTheNext)
{
    g_smooth_60fps = 1;
    const uint32_t w = 16, h = 8;
    // Small changes between pictures: no scene cut.
    std::vector<uint32_t> a(w * h, 0xFF404040u), b(w * h, 0xFF505050u), c(w * h, 0xFF606060u);
    CaptureStdout();
    // A picture that differs from the last one is shown as the average of the two, and its repeat
    // is shown as it is. So a, a, b, b, c comes out as a, a, 0x48 grey, b, 0x58 grey.
    const auto shown = smooth({a, a, b, b, c}, w, h);
    EXPECT_EQ(GetCapturedStdout(), "quarrin: 60 FPS smoothing active (guest timing preserved)\n");  // once
    std::vector<uint32_t> ab(w * h, avg(0xFF404040u, 0xFF505050u)), bc(w * h, avg(0xFF505050u, 0xFF606060u));
    EXPECT_EQ(shown[0], a);
    EXPECT_EQ(shown[1], a);
    EXPECT_EQ(shown[2], ab);
    EXPECT_EQ(shown[3], b);
    EXPECT_EQ(shown[4], bc);
    EXPECT_TRUE(g_smooth_60_state.valid);

    // Not allowed (or a blank display) clears the state and passes pictures unchanged.
    std::vector<uint32_t> f = b;
    smooth_60_present(f.data(), w, h, false);
    EXPECT_FALSE(g_smooth_60_state.valid);
    EXPECT_EQ(f, b);
}

TEST(Smooth60, SceneCutIsNotBlended)
{
    g_smooth_60fps = 1;
    const uint32_t w = 64, h = 64;
    std::vector<uint32_t> a = picture(1, w * h), cut(w * h);
    for (size_t i = 0; i < cut.size(); ++i) {
        // Clearing the top two bits of each channel and then setting them makes the step exactly
        // 0xC0 = 192 per channel, or 576 over the three.
        a[i] &= 0xFF3F3F3Fu;  // dark, then light: every sample differs by far more than 320
        cut[i] = a[i] | 0xFFC0C0C0u;
    }
    const auto shown = smooth({a, a, cut, cut}, w, h);
    EXPECT_EQ(shown[2], cut);
    EXPECT_EQ(shown[3], cut);
    // Off by default.
    g_smooth_60fps = 0;
    std::vector<uint32_t> again = a;
    smooth_60_present(again.data(), w, h, true);
    EXPECT_EQ(again, a);
}

TEST(Depth24, RightEdgeTrim)
{
    const uint32_t w = 320, rows = 3;
    // The row keeps the smaller of width minus margin and the limit, where a limit of 0 means
    // none: 320 - 8 = 312, and a limit of 300 lowers that to 300 but 318 does not. A margin of 0,
    // or one as wide as the row, turns trimming off altogether, even with a limit.
    struct Case {
        int margin;
        uint32_t limit;
        uint32_t keep;
    } cases[] = {{8, 0, 312}, {8, 300, 300}, {8, 318, 312}, {0, 300, 320}, {320, 0, 320}};
    for (const Case& c : cases) {
        g_video_depth24_trailing_margin = c.margin;
        std::vector<uint32_t> px(w * rows, 0xFFAABBCCu);
        depth24_finish_rows(px.data(), w, rows, c.limit);
        for (uint32_t r = 0; r < rows; ++r) {
            EXPECT_EQ(px[r * w + c.keep - 1], 0xFFAABBCCu) << c.margin << "/" << c.limit;
            // With nothing trimmed, this index would fall in the next row, or past the buffer on
            // the last one.
            if (c.keep < w) {
                EXPECT_EQ(px[r * w + c.keep], kBlack) << c.margin << "/" << c.limit;
            }
            EXPECT_EQ(px[r * w + w - 1], c.keep < w ? kBlack : 0xFFAABBCCu);
        }
    }
    g_video_depth24_trailing_margin = 8;
    std::vector<uint32_t> narrow(7, 0xFF111111u);
    depth24_finish_rows(narrow.data(), 7, 1, 0);  // under 8 columns: untouched
    EXPECT_EQ(narrow[6], 0xFF111111u);
}

TEST(SoftwarePresent, DestinationRectangle)
{
    // Lines are doubled and multiplied by the scale, then centred in a height of 480 x scale: 224
    // lines give 448, leaving 16 above and below. At scale 2 they give 896 in 960, so y is 32, and
    // a 1706-wide view puts x at (1706 - 1280) / 2 = 213. Without native43 the picture fills the
    // view.
    struct Case {
        bool native43;
        int lines, scale, logical_w;
        SDL_Rect want;
    } cases[] = {
        {true, 224, 1, 640, {0, 16, 640, 448}},
        {true, 240, 1, 640, {0, 0, 640, 480}},
        {true, 480, 2, 1280, {0, 0, 1280, 960}},
        {true, 224, 2, 1706, {213, 32, 1280, 896}},  // centred in a wide logical view
        {false, 224, 1, 853, {0, 0, 853, 480}},
        {true, 1, 1, 640, {0, 239, 640, 2}},
    };
    for (const Case& c : cases) {
        const SDL_Rect r = present_dest_rect(c.native43, c.lines, c.scale, c.logical_w);
        EXPECT_EQ(r.x, c.want.x) << c.lines;
        EXPECT_EQ(r.y, c.want.y) << c.lines;
        EXPECT_EQ(r.w, c.want.w) << c.lines;
        EXPECT_EQ(r.h, c.want.h) << c.lines;
    }
}

TEST(SoftwarePresent, ThirdSlowPresentTurnsVsyncOff)
{
    g_present_vsync_disabled = 0;
    EXPECT_EQ(present_note_duration(250), 0);  // 250 ms is not slow
    // A quick present in between does not reset the count: 300 and 251 make two, and the next 300
    // is the third and returns 1. Once the disabled flag is set, even 900 ms is neither counted
    // nor reported.
    EXPECT_EQ(present_note_duration(300), 0);
    EXPECT_EQ(present_note_duration(16), 0);
    EXPECT_EQ(present_note_duration(251), 0);
    EXPECT_EQ(g_present_slow_count, 2u);
    EXPECT_EQ(present_note_duration(300), 1);
    g_present_vsync_disabled = 1;
    EXPECT_EQ(present_note_duration(900), 0);
    EXPECT_EQ(g_present_slow_count, 3u);
}

// The software path on the dummy video driver, over a back end whose scaled
// read-out is recorded.
class PresentPath : public ::testing::Test {
protected:
    // Static, like the hooks that fill them, because the hooks are stored in the back end without
    // an object. The call count therefore runs on across tests in one process.
    static int hires_calls, hires_w, hires_h, hires_pitch;
    static int scale() { return 1; }
    static int hires(uint32_t* out, int pitch, int, int, int w, int h)
    {
        ++hires_calls;
        hires_w = w;
        hires_h = h;
        hires_pitch = pitch;
        // Writes three times the native size in both directions, so the caller's buffer must match
        // a video scale of 3. The pitch is in bytes, hence the division by 4 to step in pixels.
        for (int y = 0; y < h * 3; ++y)
            for (int x = 0; x < w * 3; ++x) out[(size_t)y * (pitch / 4) + x] = 0xFF00FF00u;
        return 1;
    }
    void SetUp() override
    {
        // SDL picks its video driver during SDL_Init, so the variable must be set before it.
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
        sdl_window = SDL_CreateWindow("test", 0, 0, 640, 480, 0);
        ASSERT_NE(sdl_window, nullptr);
        // Starts as a copy of the software back end, so everything but the two replaced hooks
        // behaves normally. It is a member because its address is handed over on installation.
        backend = SW_BACKEND;
        backend.scale = scale;
        backend.render_display_hires = hires;
        gr_install_backend(&backend, GR_BACKEND_SOFTWARE);
        gpu_init();
        gpu_write_gp1(0x05000000);
        gpu_write_gp1(0x06C60260);
        gpu_write_gp1(0x07040010);
        g_frame_period_ms = 0;
    }
    void TearDown() override { SDL_Quit(); }
    GrBackend backend;
};
int PresentPath::hires_calls = 0, PresentPath::hires_w = 0, PresentPath::hires_h = 0, PresentPath::hires_pitch = 0;

TEST_F(PresentPath, ScaledStagingAndTheBlankDisplay)
{
    gpu_write_gp1(0x08000001);  // 320 x 240, 15-bit
    gpu_write_gp1(0x03000000);  // display on
    g_video_scale = 3;
    CaptureStdout();
    present_display();
    GetCapturedStdout();
    EXPECT_EQ(hires_calls, 1);
    // The hook is given the native size; the scale shows in the pitch, 320 x 3 = 960 pixels of 4
    // bytes.
    EXPECT_EQ(hires_w, 320);
    EXPECT_EQ(hires_h, 240);
    EXPECT_EQ(hires_pitch, 960 * 4);
    EXPECT_GE(sdl_texture_width, 960);
    EXPECT_GE(sdl_texture_height, 720);
    ASSERT_NE(present_ring_get(0), nullptr);
    // Entry 0 is the newest. The kinds seen in this test are 3 for the scaled read-out, 1 for
    // 24-bit staging and 0 for a blank display. The recorded size stays native although 960
    // columns were staged.
    EXPECT_EQ(present_ring_get(0)->kind, 3);
    EXPECT_EQ(present_ring_get(0)->present_width, 320);
    EXPECT_EQ(present_ring_get(0)->present_height, 240);
    EXPECT_TRUE(s_sw_hold_valid);
    EXPECT_EQ(s_sw_hold_src.w, 960);

    // A 24-bit picture is staged at scale 1, without the scaled read-out.
    gpu_write_gp1(0x08000011);
    present_display();
    EXPECT_EQ(hires_calls, 1);
    EXPECT_EQ(present_ring_get(0)->kind, 1);
    EXPECT_EQ(s_sw_hold_src.w, 320);

    // Display off: every frame is recorded, one black picture is shown.
    gpu_write_gp1(0x03000001);
    const uint64_t total = s_pres_ring_total;
    present_display();
    EXPECT_EQ(s_disabled_frame_presented, 1);
    // Cleared by hand, so the check at the end of the test shows that a later present has set it
    // again.
    s_sw_hold_valid = 0;
    present_display();
    present_display();
    EXPECT_EQ(s_pres_ring_total, total + 3);
    EXPECT_EQ(present_ring_get(0)->kind, 0);
    EXPECT_EQ(present_ring_get(0)->present_width, 0);
    // The request is used up by one present, even while the display is off.
    s_force_present_after_load = 1;
    present_display();
    EXPECT_EQ(s_force_present_after_load, 0);
    // The display back on: the flags clear and the picture is shown again.
    gpu_write_gp1(0x08000001);
    gpu_write_gp1(0x03000000);
    present_display();
    EXPECT_EQ(s_disabled_frame_presented, 0);
    EXPECT_TRUE(s_sw_hold_valid);
    EXPECT_EQ(hires_calls, 2);
}

TEST_F(PresentPath, GrowthFailureKeepsTheOldBuffer)
{
    ASSERT_TRUE(ensure_sdl_pixel_buf_capacity(100));
    uint32_t* before = sdl_pixel_buf;
    CaptureStdout();
    // At 4 bytes a pixel, 2^62 pixels come to 2^64 bytes, which wraps to 0 in a 64-bit size_t. The
    // count has to be refused rather than turned into a tiny allocation.
    EXPECT_FALSE(ensure_sdl_pixel_buf_capacity((size_t)1 << 62));
    EXPECT_EQ(GetCapturedStdout(), "quarrin: failed to allocate 4611686018427387904 present pixels\n");
    EXPECT_EQ(sdl_pixel_buf, before);
    EXPECT_EQ(sdl_pixel_buf_capacity, 100u);
    EXPECT_TRUE(ensure_sdl_pixel_buf_capacity(50));  // never shrinks
    EXPECT_EQ(sdl_pixel_buf_capacity, 100u);
}

// The GPU's own read-out at scale 1 (the display pixels of the core).
class ScaleOnePresent : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
        sdl_window = SDL_CreateWindow("test", 0, 0, 640, 480, 0);
        ASSERT_NE(sdl_window, nullptr);
        gr_install_backend(&SW_BACKEND, GR_BACKEND_SOFTWARE);
        gpu_init();
        gpu_write_gp1(0x05000000);
        gpu_write_gp1(0x06C60260);
        gpu_write_gp1(0x07040010);
        gpu_write_gp1(0x08000001);  // 320 x 240, 15-bit
        gpu_write_gp1(0x03000000);
        g_video_scale = 1;
        g_video_aa = 0;
        // VRAM rows are 1024 16-bit pixels apart whatever the display width. The pattern moves by
        // 7 per column and 131 per row, so a shifted or skewed picture shows up; 0x7FFF keeps the
        // 15 colour bits.
        uint16_t* vram = gpu_get_vram();
        for (int y = 0; y < 240; ++y)
            for (int x = 0; x < 320; ++x) vram[y * 1024 + x] = (uint16_t)((x * 7 + y * 131) & 0x7FFF);
    }
    void TearDown() override { SDL_Quit(); }
};

TEST_F(ScaleOnePresent, ScreenshotHoldsTheDisplayedPixels)
{
    qtest::TempDir dir;
    const std::string path = dir.file("shot.png");
    ASSERT_EQ(present_shot_request(path.c_str()), 1);
    // Read after the request, so the step of one that follows comes from the present and not from
    // asking.
    const int seq = present_shot_seq();
    present_display();
    ASSERT_EQ(present_shot_seq(), seq + 1);
    ASSERT_EQ(present_shot_ok(), 1);
    const qtest::Rgba8Image img = qtest::read_png(path);
    ASSERT_EQ(img.width, 640);
    ASSERT_EQ(img.height, 480);
    GpuDisplayInfo d;
    gpu_get_display_info(&d);
    // Counted rather than checked one by one, which keeps a failure to one message instead of up
    // to 307,200. The window is twice the display in both directions, so screenshot pixel (5, 3)
    // is compared with display pixel (2, 1).
    int wrong = 0;
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) {
            const uint8_t* p = img.at(x, y);
            const uint32_t got = 0xFF000000u | p[0] << 16 | p[1] << 8 | p[2];
            wrong += got != gpu_display_pixel_argb(&d, x / 2, y / 2);
        }
    EXPECT_EQ(wrong, 0);
    // No request, no file and no count.
    present_display();
    EXPECT_EQ(present_shot_seq(), seq + 1);
}

TEST_F(ScaleOnePresent, FailedScreenshotStillCounts)
{
    // The request is accepted because the file is not opened until the present. The count then
    // says the attempt is over, and present_shot_ok says how it went. Null and empty names are
    // turned down at once.
    ASSERT_EQ(present_shot_request("/nonexistent-folder/shot.png"), 1);
    const int seq = present_shot_seq();
    present_display();
    EXPECT_EQ(present_shot_seq(), seq + 1);
    EXPECT_EQ(present_shot_ok(), 0);
    EXPECT_EQ(present_shot_request(""), 0);
    EXPECT_EQ(present_shot_request(nullptr), 0);
}

TEST_F(ScaleOnePresent, FrameBlendAveragesConsecutivePictures)
{
    setenv("PSX_FRAME_BLEND", "1", 1);
    GpuDisplayInfo d;
    gpu_get_display_info(&d);
    const uint32_t a = gpu_display_pixel_argb(&d, 10, 10);
    present_display();
    EXPECT_EQ(sdl_pixel_buf[10 * 320 + 10], a);  // the first picture is only stored
    gpu_get_vram()[10 * 1024 + 10] = 0x7FFF;
    // Read after the VRAM write, so it is the new white pixel; `a` had to be fetched before it.
    const uint32_t b = gpu_display_pixel_argb(&d, 10, 10);
    present_display();
    EXPECT_EQ(sdl_pixel_buf[10 * 320 + 10], avg(a, b));
}

TEST_F(ScaleOnePresent, TwentyFourBitRowsWithTheTrailingMargin)
{
    gpu_write_gp1(0x08000011);  // 24-bit
    uint8_t* bytes = reinterpret_cast<uint8_t*>(gpu_get_vram());
    for (int y = 0; y < 240; ++y)
        for (int i = 0; i < 960; ++i) bytes[(size_t)y * 2048 + i] = (uint8_t)(i / 3 + y);
    GpuDisplayInfo d;
    gpu_get_display_info(&d);
    ASSERT_EQ(d.depth24, 1u);
    ASSERT_GT(d.frame_height, 0u);
    g_video_depth24_trailing_margin = 8;
    // The filler is neither black nor a grey from the pattern, so a pixel left unwritten fails the
    // checks.
    std::vector<uint32_t> px((size_t)d.frame_height * 320, 0x12345678u);
    depth24_stage_scanout(&d, px.data(), 320);
    // frame_top is the picture's first row in the staged frame, and skip_lines the source line it
    // is taken from; with x = 0 the pattern there equals the line number.
    const size_t row = (size_t)d.frame_top * 320;
    const uint8_t v = (uint8_t)(d.skip_lines + 0);
    EXPECT_EQ(px[row + 0], 0xFF000000u | (uint32_t)v << 16 | (uint32_t)v << 8 | v);
    EXPECT_NE(px[row + 311], 0xFF000000u);
    for (int x = 312; x < 320; ++x) EXPECT_EQ(px[row + x], 0xFF000000u) << x;
}
