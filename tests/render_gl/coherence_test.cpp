// The CPU and GL copies of VRAM kept equal: upload queueing and merging,
// uploads with the mask bit in alpha and stencil, read-back, the authority
// switches, the 24-bit display band, the debug comparison and the present map.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "gpu/gpu.h"
#include "render_gl/gl_coherence.h"
#include "render_gl/gl_draw.h"
#include "render_gl/gl_objects.h"
#include "render_gl/gl_parts.h"
#include "render_gl/gl_renderer.h"
#include "render_gl/gl_state.h"
#include "tests/render_gl/gl_test_kit.h"

namespace {

using qgl::kH;
using qgl::kW;
using qgl::px;
using qgl::Renderer;

// Copies the queued boxes out in queue order, each as inclusive corners {x0, y0, x1, y1}.
// Comparisons with the result therefore check the order of the boxes as well as their extent.
std::vector<std::vector<int>> pending()
{
    std::vector<std::vector<int>> out;
    for (int i = 0; i < s_up_nrects; ++i)
        out.push_back({s_up_rects[i].x0, s_up_rects[i].y0, s_up_rects[i].x1, s_up_rects[i].y1});
    return out;
}

using Rects = std::vector<std::vector<int>>;

// `added` is passed to up_add one box at a time and `expect` is the queue left afterwards. Both
// use inclusive corners, so {0, 0, 9, 9} is ten pixels square.
struct QueueCase {
    const char* name;
    Rects added;
    Rects expect;
};
class GlUploadQueue : public testing::TestWithParam<QueueCase> {};

// Without a pipeline the queue is only bookkeeping.
TEST_P(GlUploadQueue, MergesWhatItCan)
{
    for (const auto& a : GetParam().added) up_add(a[0], a[1], a[2], a[3]);
    EXPECT_EQ(pending(), GetParam().expect);
}

// Because corners are inclusive, a box ending at column 9 and one starting at column 10 touch and
// become one. In GapBetweenRows, rows 10 and 11 belong to neither box, so a merge would cover
// pixels nobody wrote. {5, 5, 4, 9} ends left of its start, so it is empty and leaves no entry.
INSTANTIATE_TEST_SUITE_P(
    Cases, GlUploadQueue,
    testing::Values(QueueCase{"SideBySide", {{0, 0, 9, 9}, {10, 0, 19, 9}}, {{0, 0, 19, 9}}},
                    QueueCase{"GapBetweenRows", {{0, 0, 9, 9}, {0, 12, 9, 20}}, {{0, 0, 9, 9}, {0, 12, 9, 20}}},
                    QueueCase{"OneBelowTheOther", {{0, 0, 9, 9}, {0, 10, 9, 20}}, {{0, 0, 9, 20}}},
                    QueueCase{"Contained", {{0, 0, 9, 9}, {2, 2, 3, 3}}, {{0, 0, 9, 9}}},
                    QueueCase{"Containing", {{2, 2, 3, 3}, {0, 0, 9, 9}}, {{0, 0, 9, 9}}},
                    QueueCase{"EmptyAndClamped", {{5, 5, 4, 9}, {1000, 500, 2000, 900}}, {{1000, 500, 1023, 511}}}),
    [](const testing::TestParamInfo<QueueCase>& i) { return std::string(i.param.name); });

TEST(GlUploadQueue, TransferWrapsAroundBothEdges)
{
    // Columns 1020 to 1027 split into 1020..1023 and 0..3, rows 510 to 513 into 510..511 and 0..1.
    // That makes four boxes, none of which touch without the wrap, so they stay separate.
    up_add_transfer(1020, 510, 8, 4);
    EXPECT_EQ(pending(), (Rects{{1020, 510, 1023, 511}, {0, 510, 3, 511}, {1020, 0, 1023, 1}, {0, 0, 3, 1}}));
    int uploads[5] = {};
    gl_renderer_diag(nullptr, uploads, nullptr);
    // The first number is the count of queued boxes and the other four are the box around them
    // all. Pieces in all four corners make that box the whole VRAM.
    EXPECT_EQ(std::vector<int>(uploads, uploads + 5), (std::vector<int>{4, 0, 0, 1023, 511}));
}

TEST(GlUploadQueue, WithoutAPipelineSeventeenCollapseIntoOne)
{
    // Each box is two pixels square and starts four columns and three rows after the last, so
    // neighbours never touch and cannot merge. The last, i = 16, is (64, 48) to (65, 49), which
    // gives the far corner of the collapsed box.
    for (int i = 0; i < 17; ++i) up_add(i * 4, i * 3, i * 4 + 1, i * 3 + 1);
    EXPECT_EQ(pending(), (Rects{{0, 0, 65, 49}}));
}

TEST(GlUploadQueue, ASeventeenthWithAPipelineUploadsTheFirstSixteen)
{
    Renderer r;
    QGL_START(r, 1);
    // Taken after the start, so records made while the renderer came up are not counted.
    const uint64_t from = gl_renderer_coh_total();
    for (int i = 0; i < 17; ++i) up_add(i * 4, i * 3, i * 4 + 1, i * 3 + 1);
    EXPECT_EQ(qgl::coh_records(from, GL_COH_UPLOAD).size(), 16u);
    // Only the box that found the queue full is still waiting. The sixteen before it have each
    // left an upload record of their own.
    EXPECT_EQ(pending(), (Rects{{64, 48, 65, 49}}));
}

// Two pixels side by side: mixed mask bits, both set, both clear; uploaded
// with mask checking off and on.
class GlUploadMask : public testing::TestWithParam<std::tuple<std::vector<uint16_t>, bool>> {};

// At scale 2 the native pixels (100, 100) and (101, 100) fill a block four wide and two high from
// (200, 200). Each expected value depends on x / 2, so a mask bit that spilled into the
// neighbouring pixel or missed part of its own would show.
TEST_P(GlUploadMask, IsAlphaAndStencilInEveryCoveredPixel)
{
    const std::vector<uint16_t> pair = std::get<0>(GetParam());
    const bool checking = std::get<1>(GetParam());
    Renderer r;
    QGL_START(r, 2);
    // Has to be set before the uploads, since it decides whether they must leave the stencil
    // valid.
    s_mask_check = checking ? 1 : 0;
    // What was there before: the opposite mask bits.
    r.at(100, 100) = pair[0] ^ 0x8000;
    r.at(101, 100) = pair[1] ^ 0x8000;
    r.upload(100, 100, 2, 1);
    r.at(100, 100) = pair[0];
    r.at(101, 100) = pair[1];
    // The second upload has to clear mask bits as well as set them, because the first one left the
    // inverse of each in place.
    r.upload(100, 100, 2, 1);
    const std::vector<uint32_t> rgba = qgl::read_hr_rgba(200, 200, 4, 2);
    // While checking is on the stencil follows at once; otherwise it may be
    // left stale until checking starts.
    if (checking) {
        EXPECT_EQ(s_stencil_valid, 1);
    }
    const std::vector<uint8_t> stencil = qgl::checked_stencil(200, 200, 4, 2);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) {
            const bool masked = (pair[x / 2] & 0x8000) != 0;
            // Red 31 becomes 31 << 3 = 0xF8 in the low byte, and the mask bit becomes alpha 0xFF
            // or 0. So 0x801F reads as 0xFF0000F8 and 0x001F as 0x000000F8.
            EXPECT_EQ(rgba[y * 4 + x], masked ? 0xFF0000F8u : 0x000000F8u) << x << "," << y;
            EXPECT_EQ(stencil[y * 4 + x] & 1, masked ? 1 : 0) << x << "," << y;
        }
    EXPECT_EQ(r.peek(100, 100, 2, 1), pair);
    // This is a global that outlives the renderer, so it is put back for the tests that follow.
    s_mask_check = 0;
}

INSTANTIATE_TEST_SUITE_P(Pairs, GlUploadMask,
                         testing::Combine(testing::Values(std::vector<uint16_t>{0x801F, 0x001F},
                                                          std::vector<uint16_t>{0x801F, 0x801F},
                                                          std::vector<uint16_t>{0x001F, 0x001F}),
                                          testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<std::vector<uint16_t>, bool>>& i) {
                             // Combine varies its last generator fastest, so two consecutive
                             // indices share a pair. Index 3, for example, gives k = 1 and
                             // checking on, named AllSetChecking. Adding a pair or reordering the
                             // list means changing these names too.
                             const size_t k = i.index / 2;
                             return std::string(k == 0 ? "Mixed" : k == 1 ? "AllSet" : "AllClear") +
                                    (std::get<1>(i.param) ? "Checking" : "");
                         });

// What VRAM holds after GL drew into a rectangle the CPU copy has not seen:
// `vram` holds the old pixels, GL the new ones.
void gl_draws_over(Renderer& r, int x0, int y0, int x1, int y1, uint16_t gl_value, uint16_t cpu_value)
{
    // GL gets its pixels through an ordinary upload. The second loop then changes only the CPU
    // copy and uploads nothing, which leaves the two sides different.
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) r.at(x, y) = gl_value;
    r.upload(x0, y0, x1 - x0 + 1, y1 - y0 + 1);
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) r.at(x, y) = cpu_value;
    // An upload does not count as GL drawing, so the state a draw would leave is set by hand: the
    // area to pack from the high-resolution surface, the area the CPU copy lacks, and the flag
    // that GL is newer.
    gl_rect_extend(&s_pack_dirty, x0, y0, x1, y1);
    gl_rect_extend(&s_cpu_dirty, x0, y0, x1, y1);
    s_gpu_dirty = 1;
}

// Red is in GL and green in the CPU copy, so the colour found after a sync tells which side won.
// In dual mode the sync keeps green but still clears the dirty flag.
TEST(GlReadBack, DualRasterNeverReadsBack)
{
    Renderer r;
    QGL_START(r, 1);
    gl_renderer_set_cpu_auth_dual(1);
    gl_draws_over(r, 10, 10, 13, 13, px(31, 0, 0), px(0, 31, 0));
    const uint64_t from = gl_renderer_coh_total();
    gl_renderer_sync_cpu();
    EXPECT_EQ(r.at(10, 10), px(0, 31, 0));
    EXPECT_TRUE(qgl::coh_records(from, GL_COH_READBACK).empty());
    EXPECT_EQ(s_gpu_dirty, 0);

    // With GL leading, the dirty rectangle only comes back.
    gl_renderer_set_cpu_auth_dual(0);
    gl_draws_over(r, 10, 10, 13, 13, px(31, 0, 0), px(0, 31, 0));
    // Changed without an upload, so GL still has the old value here. Reading back more than the
    // dirty rectangle would overwrite it.
    r.at(20, 20) = px(1, 2, 3);  // outside it: the CPU copy keeps its own
    gl_renderer_sync_cpu();
    EXPECT_EQ(r.at(13, 13), px(31, 0, 0));
    EXPECT_EQ(r.at(20, 20), px(1, 2, 3));
    // `from` was taken before the dual-mode sync, so this single record also confirms that the
    // earlier sync added none.
    EXPECT_EQ(qgl::coh_records(from, GL_COH_READBACK), (Rects{{10, 10, 13, 13}}));
}

// Scale, and whether VRAM holds both kinds of mask bit (else none: uploads
// then write the surface directly where they fit the conversion buffer).
class GlRoundTrip : public testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(GlRoundTrip, PseudoRandomVramComesBackByteIdentical)
{
    const int scale = std::get<0>(GetParam());
    const bool mixed = std::get<1>(GetParam());
    Renderer r;
    uint32_t seed = 12345;
    for (uint16_t& p : r.vram) {
        // A linear congruential generator with a fixed seed, so each run sees the same picture.
        // The upper 16 bits are used because the low bits of such a generator repeat after short
        // periods.
        seed = seed * 1664525u + 1013904223u;
        p = (uint16_t)(seed >> 16) & (mixed ? 0xFFFF : 0x7FFF);
    }
    // Kept because the CPU copy is zeroed below. VRAM is filled before the start since no full
    // upload follows: GL has to take the picture over as it starts.
    const std::vector<uint16_t> original = r.vram;
    QGL_START(r, scale);
    // A few rectangles small enough for the direct path at every scale.
    r.upload(3, 5, 40, 30);
    // Ends exactly at the last column and row: 1000 + 24 = 1024 and 500 + 12 = 512.
    r.upload(1000, 500, 24, 12);
    // Only the high-resolution surface keeps the picture: the native texture
    // is zeroed, so what comes back went through the copy and the pack.
    std::vector<uint16_t> zeros(kW * kH, 0);
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, s_raw_tex);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 2);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kW, kH, GL_RED_INTEGER, GL_UNSIGNED_SHORT, zeros.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    // With the CPU copy blank as well, a match can only come from the read-back.
    r.vram.assign(r.vram.size(), 0);
    // Marks the whole surface for packing. The native texture was zeroed behind the renderer's
    // back, so any part left unmarked would come back as zeros.
    gl_rect_extend(&s_pack_dirty, 0, 0, kW - 1, kH - 1);
    s_cpu_dirty.valid = 0;  // the whole VRAM
    s_gpu_dirty = 1;
    gl_renderer_sync_cpu();
    EXPECT_TRUE(r.vram == original);
    if (!mixed) {
        // No pixel carries the mask bit, so no stencil bit may be set either.
        const std::vector<uint8_t> st = qgl::checked_stencil(0, 0, 64 * scale, 64 * scale);
        EXPECT_EQ(std::count(st.begin(), st.end(), 0), (long)st.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Scales, GlRoundTrip, testing::Combine(testing::Values(1, 2, 3), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<int, bool>>& i) {
                             // The scale and the mask kind together make each name unique, which
                             // gtest requires within a suite.
                             return "Scale" + std::to_string(std::get<0>(i.param)) +
                                    (std::get<1>(i.param) ? "MaskMixed" : "MaskClear");
                         });

TEST(GlReadBack, ShutdownWritesNewerGlVramBack)
{
    Renderer r;
    QGL_START(r, 2);
    gl_draws_over(r, 300, 200, 339, 229, px(3, 4, 5, 1), 0);
    // No sync is called first, so the shutdown itself has to fetch the rectangle. Both of its
    // corners are checked, along with the pixel just right of it, which must keep its zero.
    gl_renderer_shutdown();
    EXPECT_EQ(r.at(300, 200), px(3, 4, 5, 1));
    EXPECT_EQ(r.at(339, 229), px(3, 4, 5, 1));
    EXPECT_EQ(r.at(340, 229), 0);
}

TEST(GlReadBack, WithoutACpuCopyNothingIsUploadedOrReadBack)
{
    Renderer r;
    QGL_START(r, 1, /*cpu_copy=*/false);
    up_add(0, 0, 15, 15);
    flush_cpu_upload();
    // The flush has to empty the queue even though there is no source to upload from, or boxes
    // would pile up.
    EXPECT_EQ(s_up_nrects, 0);
    s_gpu_dirty = 1;
    gl_renderer_sync_cpu();
    gl_renderer_restage_vram_after_savestate();
    // 0 means that no comparison took place. With a CPU copy the result is at least 1, even when
    // nothing differs.
    EXPECT_EQ(gl_renderer_vram_diff(nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(r.peek(0, 0, 4, 1), std::vector<uint16_t>(4, 0));
    gl_renderer_shutdown();
}

TEST(GlDepth24, LeavingLeavesTheBandBlackWithTheMaskClearInEveryGlCopy)
{
    Renderer r;
    QGL_START(r, 2);
    for (uint16_t& p : r.vram) p = 0xFFFF;
    r.upload(0, 0, kW, kH);
    // The policy and the band work from the display registers, so these are set through GP1 as a
    // program would do it. Command 05h sets the display start and 08h the mode, where bit 4
    // selects 24-bit colour.
    gpu_write_gp1(0x05000000);  // display origin (0, 0)
    gpu_write_gp1(0x08000010);  // 24-bit colour
    depth24_upload_policy();    // entering
    EXPECT_EQ(s_depth24_skip_up, 1);
    depth24_mark_scanout_band();
    ASSERT_TRUE(s_d24_skip_fb.valid);
    // A copy, because leaving the mode invalidates s_d24_skip_fb and the checks below still need
    // its corners.
    const GlRect band = s_d24_skip_fb;
    GpuDisplayInfo d{};
    gpu_get_display_info(&d);
    // A 24-bit pixel takes three bytes and a VRAM column holds two, so the width is multiplied by
    // 3/2 and rounded up. A width of 320 would give 961 / 2 = 480 columns, the last being 479.
    EXPECT_EQ(band.x1, (int)(d.width * 3 + 1) / 2 - 1);

    gpu_write_gp1(0x08000000);  // back to 15-bit
    depth24_upload_policy();    // leaving
    EXPECT_EQ(s_depth24_skip_up, 0);
    EXPECT_FALSE(s_d24_skip_fb.valid);
    EXPECT_EQ(r.peek(band.x0, band.y0, 2, 1), std::vector<uint16_t>(2, 0));
    // One pixel on each side of the band's right edge: the last column inside is black, the next
    // still holds the white uploaded at the start.
    EXPECT_EQ(r.peek(band.x1, band.y1, 2, 1), (std::vector<uint16_t>{0, 0xFFFF}));
    const int k = 2;
    // Zero in all four channels means black with the mask bit clear, as alpha carries the mask.
    // Both samples lie in the band's last native column, which is two pixels wide at this scale.
    EXPECT_EQ(qgl::read_hr_rgba(band.x1 * k, band.y1 * k, 2, 1), (std::vector<uint32_t>{0, 0}));
    EXPECT_EQ(qgl::checked_stencil(band.x1 * k, band.y1 * k, 2, 1), (std::vector<uint8_t>{0, 0}));
    EXPECT_EQ(qgl::read_hr_rgba((band.x1 + 1) * k, band.y1 * k, 1, 1)[0], 0xFFF8F8F8u);
    // GL leads there now: the CPU copy gets the black band back.
    EXPECT_EQ(s_gpu_dirty, 1);
    gl_renderer_sync_cpu();
    EXPECT_EQ(r.at(band.x0, band.y0), 0);
    EXPECT_EQ(r.at(band.x1 + 1, band.y1), 0xFFFF);
    EXPECT_EQ(s_force_present_remaining, 8);
}

TEST(GlDiff, ReportsNoDifferenceAndSamplesPlantedOnes)
{
    Renderer r;
    QGL_START(r, 1);
    // The count starts at -1 so that a call that forgot to write it would not pass for zero
    // differences.
    int count = -1, box[4] = {};
    EXPECT_EQ(gl_renderer_vram_diff(&count, box, nullptr, nullptr), 1);
    EXPECT_EQ(count, 0);
    // With nothing found the box is inside out, its minimum past the last pixel and its maximum
    // before the first. Callers have to look at the count before using it.
    EXPECT_EQ(std::vector<int>(box, box + 4), (std::vector<int>{1024, 512, -1, -1}));

    // 2,000 differences in row order, four per row from row 3 on.
    std::vector<std::vector<int>> planted;
    for (int i = 0; i < 2000; ++i) {
        // Columns 7, 257, 507 and 757 repeat in each row. The last difference, i = 1999, falls at
        // x = 757, y = 3 + 499 = 502, which sets the box's far corner.
        const int x = 7 + (i % 4) * 250, y = 3 + i / 4;
        r.at(x, y) = 0x1234;
        planted.push_back({x, y});
    }
    int positions[16] = {};
    uint16_t values[16] = {};
    // The result is one plus the number of samples stored. Every 977th difference is sampled, so
    // 2,000 of them give indices 0, 977 and 1954.
    EXPECT_EQ(gl_renderer_vram_diff(&count, box, positions, values), 1 + 3);
    EXPECT_EQ(count, 2000);
    EXPECT_EQ(std::vector<int>(box, box + 4), (std::vector<int>{7, 3, 757, 502}));
    for (int s = 0; s < 3; ++s) {
        // Index 977, for example, is column 7 + 1 * 250 = 257 in row 3 + 244 = 247. Positions are
        // stored as x, y pairs and values as GL, CPU pairs.
        const std::vector<int>& p = planted[s * 977];  // the 1st, 978th, 1955th
        EXPECT_EQ(positions[2 * s], p[0]);
        EXPECT_EQ(positions[2 * s + 1], p[1]);
        EXPECT_EQ(values[2 * s], 0);        // GL
        EXPECT_EQ(values[2 * s + 1], 0x1234);  // CPU
    }
}

TEST(GlAuthority, HdTextureModeReadsBackOnAndUploadsOff)
{
    Renderer r;
    QGL_START(r, 1);
    gl_draws_over(r, 0, 0, 7, 7, px(9, 9, 9), 0);
    gl_renderer_set_hd_texture_mode(1);
    // Turning the mode on has to fetch GL's newer pixels before the CPU copy takes the lead, or
    // this would still be the 0 written by gl_draws_over.
    EXPECT_EQ(r.at(7, 7), px(9, 9, 9));
    EXPECT_EQ(s_hd_native_authority, 1);
    // While the CPU copy leads, its writes are what GL gets back when the mode ends.
    r.at(5, 5) = px(1, 1, 1);
    gl_renderer_set_hd_texture_mode(0);
    EXPECT_EQ(s_hd_native_authority, 0);
    int count = -1;
    EXPECT_EQ(gl_renderer_vram_diff(&count, nullptr, nullptr, nullptr), 1);
    // The pixel at (5, 5) was never queued for upload, so no difference here means that leaving
    // the mode sent it to GL.
    EXPECT_EQ(count, 0);
}

TEST(GlAuthority, RestageAfterALoadUploadsTheWholeCpuCopy)
{
    Renderer r;
    QGL_START(r, 1);
    // Written directly into the CPU copy with nothing queued, as a loaded state would be. Every
    // value is non-zero and differs from its neighbours, so a missed or shifted row would show up
    // in the count.
    for (int i = 0; i < kW; ++i) r.at(i, 511) = (uint16_t)(i | 0x8000);
    gl_renderer_restage_vram_after_savestate();
    int count = -1;
    EXPECT_EQ(gl_renderer_vram_diff(&count, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(count, 0);
}

TEST(GlWindowTiles, UploadsReachTheTilesAtTheirScale)
{
    // Set before the start so that the limit is in force when the surfaces are sized. Scale 4
    // would need a surface 4096 wide, which is over 2048, so the full surface stays at 1x and
    // s_hiw is set.
    setenv("PSX_GL_MAX_DIM", "2048", 1);
    Renderer r;
    QGL_START(r, 4);
    ASSERT_EQ(s_hiw, 1);
    ASSERT_EQ(s_hr_scale, 1);
    // A tile over columns [64, 192) as window mode would make it.
    GlHiwTile& t = s_hiw_t[0];
    t.x0 = 64, t.x1 = 192;
    t.tex = gl_texture_rgba8(128 * 4, 512 * 4);
    t.rb = gl_depth_stencil_new(128 * 4, 512 * 4);
    GLenum st = 0;
    t.fbo = gl_framebuffer_new(t.tex, t.rb, &st);
    ASSERT_EQ(st, (GLenum)GL_FRAMEBUFFER_COMPLETE);
    // Makes the tile count for uploads, so it comes last, once the textures and the framebuffer
    // are complete.
    s_hiw_n = 1;
    r.at(100, 10) = 0x801F;
    r.at(200, 10) = 0x801F;  // outside the tile
    // One upload covers columns 100 to 200, which crosses the tile's right edge at 192 and has to
    // be clipped for it.
    r.upload(100, 10, 101, 1);
    // Tile coordinates count from its own left edge: column 100 is 36 columns in, so it starts at
    // x = 144 and fills a block of 4 by 4.
    const std::vector<uint32_t> rgba = qgl::read_hr_rgba((100 - 64) * 4, 10 * 4, 4, 4, t.fbo);
    const std::vector<uint8_t> stencil = qgl::read_hr_stencil((100 - 64) * 4, 10 * 4, 4, 4, t.fbo);
    EXPECT_EQ(rgba, std::vector<uint32_t>(16, 0xFF0000F8u));
    EXPECT_EQ(stencil, std::vector<uint8_t>(16, 1));
    EXPECT_EQ(r.peek(100, 10, 1, 1)[0], 0x801F);  // and the 1x surface
}

TEST(GlPresentMap, TracksChangedTilesAndInvalidation)
{
    Renderer r;
    QGL_START(r, 1);
    // A last argument of 0 clears the cells and 1 marks them. The map starts clean here, and the
    // probe is reset afterwards so that only later marks are counted.
    present_dirty_rect(0, 0, kW - 1, kH - 1, 0);
    gl_renderer_present_probe_reset();
    EXPECT_EQ(gl_renderer_present_rect_dirty(0, 0, kW, kH), 0);
    r.upload(40, 40, 2, 2);
    // Cells are 16 pixels square, so the upload at (40, 40) marks the one from (32, 32) to (47,
    // 47) and not the one starting at column 48.
    EXPECT_EQ(gl_renderer_present_rect_dirty(32, 32, 16, 16), 1);
    EXPECT_EQ(gl_renderer_present_rect_dirty(48, 32, 16, 16), 0);
    // A query may reach outside VRAM. This one is clipped to 0..99 in both directions and still
    // finds the marked cell, while the empty one below is clean even though it lies inside that
    // cell.
    EXPECT_EQ(gl_renderer_present_rect_dirty(-100, -100, 200, 200), 1);
    EXPECT_EQ(gl_renderer_present_rect_dirty(40, 40, 0, 5), 0);
    present_dirty_rect(1008, 496, 5000, 5000, 1);  // the last tile, clipped
    EXPECT_EQ(gl_renderer_present_rect_dirty(1023, 511, 1, 1), 1);
    uint64_t marks = 0;
    int forced = -1;
    gl_renderer_present_probe_take(nullptr, nullptr, &marks, &forced);
    // One mark from the upload and one from the direct call. The queries in between do not count.
    EXPECT_EQ(marks, 2u);
    EXPECT_EQ(forced, 0);
    gl_renderer_present_probe_take(nullptr, nullptr, &marks, nullptr);
    EXPECT_EQ(marks, 0u);  // taken means reset
    s_last_present_path = 0;
    gl_renderer_invalidate_present();
    EXPECT_EQ(s_last_present_path, -1);
    EXPECT_EQ(s_force_present_remaining, 8);
    // Nothing marked this cell before, so it is dirty through the invalidation alone.
    EXPECT_EQ(gl_renderer_present_rect_dirty(512, 256, 1, 1), 1);
}

// What each primitive records: its box (one pixel further right and down
// with precise positions; a line drawn as a quad one pixel around its ends)
// clipped to the drawing area in the coherence ring, and, when that is not
// empty, in the pack-dirty and CPU-dirty boxes (and the stale stencil above
// 1x) and the present cells it covers. A primitive inside what is recorded
// changes nothing but the ring.
struct Prim {
    // A line uses only the first two points, leaving the third at zero. For kPrecise the test adds
    // a quarter pixel to each point, and the fraction is what pushes the box one pixel further.
    enum Kind { kFlat, kPrecise, kTextured, kLine } kind;
    int xs[3], ys[3];
};
// `area` and the boxes use inclusive corners. `records` has one entry per primitive in drawing
// order, and `cells` counts in 16-pixel cells.
struct PrimCase {
    const char* name;
    int scale;
    int area[4];
    std::vector<Prim> prims;
    Rects records;
    std::vector<int> box;    // pack-dirty and CPU-dirty; empty: none
    Rects cells;             // present cells: column and row ranges
};
// gtest finds this by argument lookup and prints the case name in place of the struct's raw bytes.
void PrintTo(const PrimCase& c, std::ostream* os) { *os << c.name; }
class GlPrimitiveRecords : public testing::TestWithParam<PrimCase> {};

TEST_P(GlPrimitiveRecords, BoxesRingAndCells)
{
    const PrimCase& c = GetParam();
    Renderer r;
    QGL_START(r, c.scale);
    // Sends whatever the start left queued before the records are cleared, so that it cannot leave
    // marks of its own during the test.
    gl_renderer_flush_cpu_uploads();
    present_dirty_rect(0, 0, kW - 1, kH - 1, 0);
    s_pack_dirty = s_stencil_stale = GlRect{};
    cpu_dirty_set(GlRect{});
    s_gpu_dirty = 0;
    s_area_x1 = c.area[0], s_area_y1 = c.area[1], s_area_x2 = c.area[2], s_area_y2 = c.area[3];
    const uint64_t from = gl_renderer_coh_total();
    for (const Prim& p : c.prims) {
        const uint16_t cs[3] = {px(31, 0, 0), px(0, 31, 0), px(0, 0, 31)};
        if (p.kind == Prim::kTextured) {
            const int us[3] = {0, 30, 0}, vs[3] = {0, 0, 16};
            const float col[9] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
            gpu_textured_triangle(p.xs, p.ys, us, vs, col, 8 | 0x100, 0, 0, 0, -1, nullptr);
            continue;
        }
        s_pc_valid = p.kind == Prim::kPrecise;
        for (int i = 0; i < 3; ++i) {
            s_pc_x[i] = (float)p.xs[i] + 0.25f;
            s_pc_y[i] = (float)p.ys[i] + 0.25f;
        }
        gpu_geometry(p.kind == Prim::kLine ? GL_LINES : GL_TRIANGLES, p.xs, p.ys, cs, p.kind == Prim::kLine ? 2 : 3, -1);
        // Cleared after each primitive, since a flag left set would widen the box of the next one.
        s_pc_valid = 0;
    }
    EXPECT_EQ(qgl::coh_records(from, GL_COH_PRIM), c.records);
    const auto rect = [](const GlRect& g) { return g.valid ? std::vector<int>{g.x0, g.y0, g.x1, g.y1} : std::vector<int>{}; };
    EXPECT_EQ(rect(s_pack_dirty), c.box);
    EXPECT_EQ(rect(s_cpu_dirty), c.box);
    if (c.scale > 1) {
        EXPECT_EQ(rect(s_stencil_stale), c.box);
    }
    // Expected in every case, even when the clipped box is empty and no area was recorded.
    EXPECT_EQ(s_gpu_dirty, 1);
    // One word per row of cells and one bit per column: 512 / 16 = 32 rows and 1024 / 16 = 64
    // columns.
    uint64_t cells[32] = {};
    for (const auto& q : c.cells)
        for (int row = q[1]; row <= q[3]; ++row)
            for (int col = q[0]; col <= q[2]; ++col) cells[row] |= 1ull << col;
    for (int row = 0; row < 32; ++row) EXPECT_EQ(s_present_dirty[row], cells[row]) << "row " << row;
    // The checks come first, so the boxes have to be recorded when a primitive is submitted and
    // not when its batch is drawn. Flushing before the drawing area is reset keeps leftover
    // triangles out of the next case.
    flush_flat_batch();
    flush_tex_batch();
    s_area_x1 = s_area_y1 = 0, s_area_x2 = kW - 1, s_area_y2 = kH - 1;
}

// In the second case the box spans everything from 10 to 520, yet only the cells under each
// triangle are marked: 500 / 16 = 31 to 520 / 16 = 32, and 300 / 16 = 18 to 330 / 16 = 20. For the
// primitive outside the area, clipping moves only the far corner, giving {400, 300, 319, 239}, an
// inside-out box that the ring still records.
INSTANTIATE_TEST_SUITE_P(
    Cases, GlPrimitiveRecords,
    testing::Values(
        PrimCase{"TriangleThenOneInsideIt", 1, {0, 0, kW - 1, kH - 1},
                 {{Prim::kFlat, {10, 40, 12}, {10, 14, 40}}, {Prim::kFlat, {12, 30, 14}, {12, 14, 30}}},
                 {{10, 10, 40, 40}, {12, 12, 30, 30}}, {10, 10, 40, 40}, {{0, 0, 2, 2}}},
        PrimCase{"TrianglesApartJoinInTheBoxAndMarkTheirOwnCells", 1, {0, 0, kW - 1, kH - 1},
                 {{Prim::kFlat, {10, 20, 10}, {10, 10, 20}}, {Prim::kFlat, {500, 520, 500}, {300, 300, 330}},
                  {Prim::kFlat, {11, 19, 11}, {11, 11, 19}}},
                 {{10, 10, 20, 20}, {500, 300, 520, 330}, {11, 11, 19, 19}}, {10, 10, 520, 330},
                 {{0, 0, 1, 1}, {31, 18, 32, 20}}},
        PrimCase{"ClippedToTheDrawingArea", 1, {0, 0, 319, 239},
                 {{Prim::kFlat, {300, 340, 310}, {200, 210, 260}}}, {{300, 200, 319, 239}}, {300, 200, 319, 239},
                 {{18, 12, 19, 14}}},
        PrimCase{"OutsideTheDrawingAreaRecordsAnEmptyBoxOnly", 1, {0, 0, 319, 239},
                 {{Prim::kFlat, {400, 420, 400}, {300, 300, 320}}}, {{400, 300, 319, 239}}, {}, {}},
        PrimCase{"PrecisePositionsReachOnePixelFurther", 1, {0, 0, kW - 1, kH - 1},
                 {{Prim::kPrecise, {10, 20, 10}, {10, 10, 20}}, {Prim::kFlat, {10, 21, 10}, {10, 10, 21}}},
                 {{10, 10, 21, 21}, {10, 10, 21, 21}}, {10, 10, 21, 21}, {{0, 0, 1, 1}}},
        PrimCase{"TexturedTriangleThenAFlatOneInsideIt", 1, {0, 0, kW - 1, kH - 1},
                 {{Prim::kTextured, {100, 130, 100}, {100, 100, 116}}, {Prim::kFlat, {101, 110, 101}, {101, 101, 110}}},
                 {{100, 100, 130, 116}, {101, 101, 110, 110}}, {100, 100, 130, 116}, {{6, 6, 8, 7}}},
        PrimCase{"LineAtOneTime", 1, {0, 0, kW - 1, kH - 1}, {{Prim::kLine, {50, 70}, {60, 65}}},
                 {{50, 60, 70, 65}}, {50, 60, 70, 65}, {{3, 3, 4, 4}}},
        PrimCase{"LineAtTwiceReachesAPixelAroundItsEnds", 2, {0, 0, kW - 1, kH - 1},
                 {{Prim::kLine, {50, 70}, {60, 65}}, {Prim::kFlat, {60, 70, 60}, {60, 60, 66}}},
                 {{49, 59, 71, 66}, {60, 60, 70, 66}}, {49, 59, 71, 66}, {{3, 3, 4, 4}}},
        PrimCase{"AtTheVramEdgeTheBoxesStopThere", 2, {0, 0, kW - 1, kH - 1},
                 {{Prim::kLine, {1000, 1023}, {500, 511}}}, {{999, 499, 1023, 511}}, {999, 499, 1023, 511},
                 {{62, 31, 63, 31}}}),
    [](const testing::TestParamInfo<PrimCase>& i) { return std::string(i.param.name); });

TEST(GlCoherenceRing, OldRecordsAreGone)
{
    const uint64_t start = gl_renderer_coh_total();
    // Two records more than the ring holds, so the first two are overwritten. The column carries
    // the loop index, which is how the oldest survivor is recognised below.
    for (int i = 0; i < GL_COH_RING + 2; ++i) coh_note(GL_COH_FILL, i & 1023, 0, 0, 0);
    GlCoherenceRecord rec{};
    EXPECT_EQ(gl_renderer_coh_get(start, &rec), 0);
    EXPECT_EQ(gl_renderer_coh_get(start + 1, &rec), 0);
    ASSERT_EQ(gl_renderer_coh_get(start + 2, &rec), 1);
    EXPECT_EQ(rec.kind, GL_COH_FILL);
    EXPECT_EQ(rec.x0, 2);
    // The total is the index the next record will get, so nothing can be read there yet.
    EXPECT_EQ(gl_renderer_coh_get(gl_renderer_coh_total(), &rec), 0);
}

}  // namespace
