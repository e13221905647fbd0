// High-resolution window tiles: allocation, merging and refusal against the
// memory budget, and drawing replayed into a tile equal to drawing on a full
// surface at the same scale.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "gpu/gr_backend.h"
#include "render_gl/gl_coherence.h"
#include "render_gl/gl_draw.h"
#include "render_gl/gl_parts.h"
#include "render_gl/gl_renderer.h"
#include "render_gl/gl_state.h"
#include "render_gl/gl_tiles.h"
#include "tests/render_gl/gl_test_kit.h"

namespace {

using qgl::kH;
using qgl::kW;
using qgl::px;
using qgl::Renderer;

// Makes high-resolution tiles through hiw_ensure() and checks their extent, cost, refusal and
// contents. Tile mode depends on environment variables, which the small guard types set before the
// renderer starts and remove at the end of the scope. Drawing goes through the backend into
// batches, and flushing a batch queues its commands for the tiles they touch. hiw_flush_queue()
// then replays the queue, so pixels drawn that way are read after it. The last test covers the
// messages for sizes above the GPU limit.
const GrBackend& gl() { return qgl::backend(); }

// The macro below declares this ahead of QGL_START, so the variable is already set when the
// renderer starts.
struct Budget {
    explicit Budget(const char* mib) { setenv("PSX_GL_VRAM_BUDGET_MB", mib, 1); }
    ~Budget() { unsetenv("PSX_GL_VRAM_BUDGET_MB"); }
};

// Starts at scale 4 in window mode with the given budget.
#define QGL_START_WINDOWED(r, mib)             \
    Budget budget_(mib);                       \
    QGL_START(r, 4);                           \
    ASSERT_EQ(s_hiw, 1) << (r).output;         \
    gl().init((r).vram.data());                \
    flush_cpu_upload()

// An empty result means that nothing was printed: a tile was reused, or a refusal had been
// reported before. The tile pointer is handed out just for callers that ask.
std::string ensure_output(int x0, int x1, GlHiwTile** out = nullptr)
{
    testing::internal::CaptureStdout();
    GlHiwTile* t = hiw_ensure(x0, x1);
    if (out) *out = t;
    return testing::internal::GetCapturedStdout();
}

TEST(GlTiles, SecondTileWhenTheUnionExceedsTheBudget)
{
    Renderer r;
    QGL_START_WINDOWED(r, "48");
    // At 4x the surface is 2048 high and 16 columns cost 1 MiB, so 320 columns cost 20 MiB.
    EXPECT_EQ(ensure_output(0, 320), "quarrin: GL high-resolution window x=[0,320) at 4x: 1280x2048 (20 MiB; 1 tile)\n");
    // [0, 832) would cost 52 MiB: a second tile instead.
    EXPECT_EQ(ensure_output(512, 832),
              "quarrin: GL high-resolution window x=[512,832) at 4x: 1280x2048 (20 MiB; 2 tiles)\n");
    EXPECT_EQ(s_hiw_n, 2);
    // [520,800) lies within the tile [512,832), so no surface is made.
    EXPECT_EQ(ensure_output(520, 800), "") << "a covering tile is reused";
    // A request ending beyond column 960 with tiles present extends to 1024.
    EXPECT_EQ(ensure_output(900, 1000),
              "quarrin: GL high-resolution window x=[896,1024) at 4x: 512x2048 (8 MiB; 3 tiles)\n");
}

TEST(GlTiles, AFifthTileIsNeverMade)
{
    Renderer r;
    QGL_START_WINDOWED(r, "20");
    // Spaced so that no union of two fits the budget.
    for (int x : {0, 320, 640, 960}) {
        // The closest pair already spans 384 columns, which cost 24 MiB against a budget of 20.
        GlHiwTile* t = nullptr;
        ensure_output(x, x + 64, &t);
        EXPECT_NE(t, nullptr) << x;
    }
    EXPECT_EQ(s_hiw_n, 4);
    const std::string first = ensure_output(128, 192);
    EXPECT_EQ(first, "quarrin: GL high-resolution window [128,192) at 4x does not fit beside 4 tiles (GPU limit " +
                         std::to_string(s_gl_max_dim) + ", 20 MiB budget); that display presents at 1x\n");
    // A different window is refused here, still without a message, so the report is given once and
    // not once per window.
    EXPECT_EQ(ensure_output(448, 512), "") << "the refusal is printed once";
    EXPECT_EQ(s_hiw_n, 4);
}

TEST(GlTiles, QueueingFollowsTheDrawingAreaAndFillsClearEveryTile)
{
    Renderer r;
    QGL_START_WINDOWED(r, "20");
    ensure_output(0, 64);
    ensure_output(512, 576);
    ASSERT_EQ(s_hiw_n, 2);
    // A draw whose drawing area meets no tile's columns is not queued.
    gl().set_draw_area(200, 0, 400, 511);
    const uint64_t q0 = s_hq_cmds;
    gl().draw_flat_triangle(210, 10, 260, 10, 210, 60, px(31, 0, 0));
    // Triangles wait in a batch, so the queue counter means something only after the flush.
    flush_flat_batch();
    EXPECT_EQ(s_hq_cmds, q0);
    gl().set_draw_area(0, 0, 1023, 511);
    gl().draw_flat_triangle(10, 10, 60, 10, 10, 60, px(31, 0, 0));
    flush_flat_batch();
    // The same kind of draw inside tile [0,64) adds exactly one command.
    EXPECT_EQ(s_hq_cmds, q0 + 1);
    // A fill over both tiles clears the overlap in each.
    gl().fill_rect(32, 100, 520, 8, px(0, 31, 0));
    for (const GlHiwTile* t : {&s_hiw_t[0], &s_hiw_t[1]}) {
        // The fill covers columns 32 to 551, so 40 and 540 lie in both the fill and their tile.
        // Tile pixels count from the tile's left edge: 540 - 512 = 28, times 4 is 112.
        const int x = (t->x0 == 0 ? 40 : 540) - t->x0;
        // Green 31 is stored as 31 * 8 = 0xF8 in the second byte.
        EXPECT_EQ(qgl::read_hr_rgba(x * 4, 101 * 4, 1, 1, t->fbo)[0], 0x0000F800u) << t->x0;
    }
}

// The scene's pixels in a 4x tile equal those of a full 4x surface.
TEST(GlTiles, ASceneInATileEqualsTheFullSurface)
{
    // One scene for both runs, with fills, blending, lines, an overlapping copy and textures, so
    // that an ordering mistake in the replay shows up in later pixels.
    auto scene = [] {
        gl().fill_rect(0, 0, 320, 240, px(2, 4, 8));
        gl().draw_flat_triangle(10, 10, 200, 30, 40, 180, px(31, 0, 0));
        gl().draw_gouraud_triangle(100, 50, px(31, 0, 0), 300, 90, px(0, 31, 0), 150, 220, px(0, 0, 31));
        gl().set_semi_transparency(1, 0);
        gl().draw_flat_rect(50, 50, 100, 60, px(31, 31, 31));
        gl().set_semi_transparency(0, 0);
        gl().draw_line(5, 230, 310, 200, px(31, 31, 0));
        gl().copy_rect(0, 0, 160, 120, 64, 64);
        std::vector<uint16_t> tex(16 * 16);
        // Bit 15 is forced on in columns 8 to 15 of each row, whatever the product gives.
        for (int i = 0; i < 256; ++i) tex[i] = (uint16_t)(i * 0x0421 + 1) | (i & 8 ? 0x8000 : 0);
        gl().vram_transfer_in(512, 0, 16, 16, tex.data());
        gl().set_semi_transparency(1, 1);
        gl().draw_textured_rect(200, 150, 32, 16, 0, 0, 0, 0, 0x108);
        gl().set_semi_transparency(0, 0);
        gl().draw_textured_rect_scaled(240, 150, 32, 32, 15, 0, 0, 15, 0, 0, 0x108);
        // Whatever still waits in the batches would otherwise be absent from the pixels read
        // afterwards.
        flush_flat_batch();
        flush_tex_batch();
    };
    std::vector<uint32_t> full, tile;
    {
        Renderer r;
        QGL_START(r, 4);
        // With no budget set, the same scale gives one full surface, the reference for the tile.
        ASSERT_EQ(s_hiw, 0);
        gl().init(r.vram.data());
        flush_cpu_upload();
        scene();
        full = qgl::read_hr_rgba(0, 0, 320 * 4, 240 * 4);
    }
    {
        Renderer r;
        QGL_START_WINDOWED(r, "48");
        GlHiwTile* t = nullptr;
        // The tile has to exist before the scene, because draws are queued only for tiles they
        // meet.
        ensure_output(0, 320, &t);
        ASSERT_NE(t, nullptr);
        scene();
        hiw_flush_queue();
        // The tile starts at column 0, so the same coordinates address the same pixels as in the
        // full surface.
        tile = qgl::read_hr_rgba(0, 0, 320 * 4, 240 * 4, s_hiw_t[0].fbo);
    }
    int differ = 0;
    // Differences are counted because 1280 x 960 separate expectations could flood the output.
    for (size_t i = 0; i < full.size(); ++i) differ += full[i] != tile[i];
    EXPECT_EQ(differ, 0);
}

}  // namespace

namespace {

// Like Budget, this must be made before the renderer starts, which the check on s_gl_max_dim
// confirms.
struct MaxDim {
    explicit MaxDim(const char* v) { setenv("PSX_GL_MAX_DIM", v, 1); }
    ~MaxDim() { unsetenv("PSX_GL_MAX_DIM"); }
};

// The size-limit messages, each once per context.
TEST(GlLimits, ScratchAndNativeWideRefusalsArePrintedOnce)
{
    MaxDim dim("2048");
    qgl::Renderer r;
    QGL_START(r, 1);
    ASSERT_EQ(s_gl_max_dim, 2048);
    testing::internal::CaptureStdout();
    int w = s_scratch_w, h = s_scratch_h;
    // The width 4096 exceeds the limit of 2048. The requested height 16 is below the current 512,
    // so the message names 4096x512. The flag passed last keeps the second call silent.
    EXPECT_EQ(stage_tex_grow(s_scratch_tex, &w, &h, 4096, 16, "copy/stencil scratch", &s_scratch_refused_logged), 0);
    EXPECT_EQ(stage_tex_grow(s_scratch_tex, &w, &h, 4096, 16, "copy/stencil scratch", &s_scratch_refused_logged), 0);
    // A refusal does not block later growth: 1024x1024 is within the limit.
    EXPECT_EQ(stage_tex_grow(s_scratch_tex, &w, &h, 1024, 1024, "copy/stencil scratch", &s_scratch_refused_logged), 1);
    gl().init(r.vram.data());
    gl().wide_configure(2100, 590);
    // The width 2100 is too large, so no wide target is selected; the second call checks that the
    // message is not repeated.
    gl().wide_set_target(0);
    gl().wide_set_target(0);
    EXPECT_EQ(g_wide_cur, 0u);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "quarrin: GL copy/stencil scratch 4096x512 refused (GPU limit 2048); kept at 1024x512\n"
                   "quarrin: GL native-wide surface 2100x512 at 1x exceeds the GPU limit 2048; presenting 4:3\n");
    gl().wide_configure(0, 0);
}

}  // namespace
