// The GL context, the internal-scale model with its messages and scale
// record, surface allocation retries, programs and entry points.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frontend/sdl_compat.h"
#include "render_gl/gl_programs.h"
#include "render_gl/gl_renderer.h"
#include "render_gl/gl_state.h"
#include "tests/kit/paths.h"
#include "tests/render_gl/gl_test_kit.h"

namespace {

using qgl::Renderer;

// Each slot starts at -99, so a field the renderer leaves unwritten shows up as a value that no
// check here accepts, instead of passing for a real zero.
std::vector<int32_t> scale_record()
{
    std::vector<int32_t> rec(GL_SCALE_INFO_FIELDS, -99);
    gl_renderer_scale_info(rec.data());
    return rec;
}

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// The whole output is compared, not searched, so an extra or reordered start-up line fails here.
// The expected version comes from glGetString, which needs the context the start has just made
// current.
TEST(GlContext, StartUpLinesNameTheVersionAndTheScale)
{
    Renderer r;
    QGL_START(r, 2);
    const char* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(r.output, std::string("quarrin: OpenGL context created (") + version +
                            ")\nquarrin: GL GPU pipeline ready (internal scale 2x, mask-bit stencil, texture window, GPU "
                            "copy/upload)\n");
    EXPECT_EQ(sdl3::GL_GetCurrentContext(), s_ctx);
    const std::vector<int32_t> rec = scale_record();
    EXPECT_EQ(rec[1], 2);
    EXPECT_EQ(rec[7], 2048);
    EXPECT_EQ(rec[8], 1024);
    EXPECT_EQ(rec[9], 320);  // the drawable
    EXPECT_EQ(rec[10], 240);

    // Dual raster: the software raster leads and GL never reads back.
    gl_renderer_shutdown();
    EXPECT_EQ(sdl3::GL_GetCurrentContext(), nullptr);
    std::vector<int32_t> after(GL_SCALE_INFO_FIELDS);
    EXPECT_EQ(gl_renderer_scale_info(after.data()), 0);
    EXPECT_EQ(after[1], 0);  // not ready
    EXPECT_EQ(gl_renderer_scale_info(nullptr), 0);
    gl_renderer_set_cpu_auth_dual(1);
    // The same Renderer starts a second time on its window. The dual switch has to be set first,
    // because the ready line checked below is printed during the start, and start() replaces
    // r.output.
    ASSERT_EQ(r.start(2), 1);
    EXPECT_TRUE(contains(r.output, "quarrin: GL GPU pipeline ready (dual-raster, internal scale 2x, SW@1x authority, "
                                   "no FBO readback)\n"))
        << r.output;
}

// One case of the scale model: the environment, the request, and what the
// scale record and the start-up lines must say.
struct ScaleCase {
    // Doubles as the test's suffix, so it has to be unique and made of letters, digits or
    // underscores.
    const char* name;
    std::vector<std::string> env;
    int request;
    // out_scale is the scale of the shown picture, hr_scale that of the full-VRAM surface. They
    // are equal unless window is 1, where hr_scale is 1. reason adds up bits: 1 texture limit, 2
    // memory budget, 4 ceiling; it is 0 when nothing was clamped.
    int out_scale, hr_scale, window, reason;
    int largest;     // -1: not checked
    int budget_mib;
    int limit;       // -1: the driver's own
    std::vector<std::string> lines;   // each must appear
    std::vector<std::string> absent;  // none may appear
};

class GlScaleModel : public testing::TestWithParam<ScaleCase> {};

TEST_P(GlScaleModel, ChoosesTheScaleAndSaysWhy)
{
    const ScaleCase& c = GetParam();
    for (const std::string& kv : c.env) {
        // Split at the first '=': for PSX_GL_MAX_DIM=512 eq is 14, giving the 14-character name
        // and the value 512. Without '=', npos + 1 wraps to 0 and the whole text would serve as
        // both name and value. The final 1 overrides an inherited value.
        const size_t eq = kv.find('=');
        setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    }
    Renderer r;
    QGL_START(r, c.request);
    const std::vector<int32_t> rec = scale_record();
    EXPECT_EQ(rec[0], c.request);
    EXPECT_EQ(rec[1], c.out_scale);
    EXPECT_EQ(rec[11], c.hr_scale);
    EXPECT_EQ(rec[12], c.window);
    EXPECT_EQ(rec[4], c.reason);
    // No allocation fails here, so no step down is counted; the retry test expects 2 in this
    // field.
    EXPECT_EQ(rec[5], 0);
    EXPECT_EQ(rec[6], c.budget_mib);
    // The surface follows hr_scale, not out_scale: the windowed 8x case still has a 1024x512
    // surface.
    EXPECT_EQ(rec[7], 1024 * c.hr_scale);
    EXPECT_EQ(rec[8], 512 * c.hr_scale);
    if (c.largest >= 0) {
        EXPECT_EQ(rec[2], c.largest);
    }
    if (c.limit >= 0) {
        EXPECT_EQ(rec[3], c.limit);
    } else {
        EXPECT_GE(rec[3], 4096);
    }
    EXPECT_EQ(rec[18], 0);  // no tile before something is presented
    // The scratch framebuffer exists exactly when the window is in use; a start without it must
    // leave the name at 0.
    EXPECT_EQ(s_hiw_scratch_fbo != 0, c.window == 1);
    for (const std::string& l : c.lines) EXPECT_TRUE(contains(r.output, l)) << l << "\n--\n" << r.output;
    for (const std::string& l : c.absent) EXPECT_FALSE(contains(r.output, l)) << l << "\n--\n" << r.output;
}

// Common start of the ready line, for rows with and without the window; the row adds the scale, as
// in "8x windowed" or "1x".
const std::string kWindowed = "quarrin: GL GPU pipeline ready (internal scale ";

// The texture width bounds the full-VRAM scale: 4096 / 1024 = 4 and 2048 / 1024 = 2. A larger
// request either keeps VRAM at 1x and shows a window at the requested scale, or, with
// PSX_GL_HIRES_WINDOW=0, is clamped and gives its reasons. Request 40 under 64 MiB meets all three
// bounds, so its reason is 1 + 2 + 4 = 7. A request of 1 passes even with a limit of 512, and a
// malformed budget or a limit above the driver's leaves the default in force.
INSTANTIATE_TEST_SUITE_P(
    Cases, GlScaleModel,
    testing::Values(
        ScaleCase{"RequestOfOneTestsNoLimit", {"PSX_GL_MAX_DIM=512"}, 1, 1, 1, 0, 0, -1, 2048, 512,
                  {kWindowed + "1x, mask-bit stencil"}, {"clamped", "high-resolution window"}},
        ScaleCase{"AboveThirtyTwoIsTheCeiling",
                  {"PSX_GL_VRAM_BUDGET_MB=64", "PSX_GL_HIRES_WINDOW=0"},
                  40, 4, 4, 0, 7, 4, 64, -1,
                  {"quarrin: GL internal scale 40x clamped to 4x (texture limit memory budget ceiling ; GPU max "
                   "texture ",
                   ", budget 64 MiB)\n", kWindowed + "4x, mask-bit stencil"},
                  {}},
        ScaleCase{"LimitFourKGivesAWindowAtEight", {"PSX_GL_MAX_DIM=4096"}, 8, 8, 1, 1, 0, 4, 2048, 4096,
                  {"quarrin: GL internal scale 8x: the full-VRAM surface stops at 4x here (GPU max texture 4096, "
                   "budget 2048 MiB); keeping VRAM at 1x and the displayed area at 8x (high-resolution window)\n",
                   kWindowed + "8x windowed, mask-bit stencil"},
                  {"clamped"}},
        ScaleCase{"LimitFourKWithoutWindowClampsToFour",
                  {"PSX_GL_MAX_DIM=4096", "PSX_GL_HIRES_WINDOW=0"},
                  8, 4, 4, 0, 1, 4, 2048, 4096,
                  {"quarrin: GL internal scale 8x clamped to 4x (texture limit ; GPU max texture 4096, budget 2048 "
                   "MiB)\n"},
                  {"high-resolution window"}},
        ScaleCase{"ForcedWindowAtAFittingTwo", {"PSX_GL_HIRES_WINDOW=1"}, 2, 2, 1, 1, 0, -1, 2048, -1,
                  {"the full-VRAM surface stops at 2x here", kWindowed + "2x windowed"}, {"clamped"}},
        ScaleCase{"BudgetZeroRemovesTheBudget", {"PSX_GL_VRAM_BUDGET_MB=0"}, 2, 2, 2, 0, 0, 32, 0, -1, {}, {"clamped"}},
        ScaleCase{"BudgetWithLettersKeepsTheDefault", {"PSX_GL_VRAM_BUDGET_MB=64abc"}, 2, 2, 2, 0, 0, -1, 2048, -1, {},
                  {}},
        ScaleCase{"MaxDimAboveTheDriverLimitIsIgnored", {"PSX_GL_MAX_DIM=99999999"}, 2, 2, 2, 0, 0, -1, 2048, -1, {},
                  {"99999999"}},
        ScaleCase{"MaxDim2048RequestFourWindow", {"PSX_GL_MAX_DIM=2048"}, 4, 4, 1, 1, 0, 2, 2048, 2048,
                  {"quarrin: GL internal scale 4x: the full-VRAM surface stops at 2x here (GPU max texture 2048, "
                   "budget 2048 MiB); keeping VRAM at 1x and the displayed area at 4x (high-resolution window)\n",
                   "quarrin: GL GPU pipeline ready (internal scale 4x windowed, mask-bit stencil, texture window, GPU "
                   "copy/upload)\n"},
                  {}},
        ScaleCase{"MaxDim2048RequestFourClamped",
                  {"PSX_GL_MAX_DIM=2048", "PSX_GL_HIRES_WINDOW=0"},
                  4, 2, 2, 0, 1, 2, 2048, 2048,
                  {"quarrin: GL internal scale 4x clamped to 2x (texture limit ; GPU max texture 2048, budget 2048 "
                   "MiB)\n"},
                  {}},
        ScaleCase{"SmallBudgetClampsThree",
                  {"PSX_GL_VRAM_BUDGET_MB=16", "PSX_GL_HIRES_WINDOW=0"},
                  3, 2, 2, 0, 2, 2, 16, -1,
                  {"quarrin: GL internal scale 3x clamped to 2x (memory budget ; GPU max texture "}, {}}),
    [](const testing::TestParamInfo<ScaleCase>& i) { return std::string(i.param.name); });

// Scales from 3 up are made to fail, so a request of 4 fails at 4 and 3 and settles at 2. The
// ready line must name the scale reached, not the one asked for.
TEST(GlContext, SurfacesThatFailToAllocateAreRetriedOneScaleLower)
{
    Renderer r;
    QTEST_REQUIRE_GL(r.win);
    g_gl_test_fail_surface_from = 3;
    ASSERT_EQ(r.start(4), 1) << r.output;
    EXPECT_TRUE(qtest::in_order(r.output, {"quarrin: GL hr surface 4096x2048 (4x) failed to allocate; retrying at 3x\n",
                                           "quarrin: GL hr surface 3072x1536 (3x) failed to allocate; retrying at 2x\n",
                                           kWindowed + "2x, mask-bit stencil"}))
        << r.output;
    const std::vector<int32_t> rec = scale_record();
    EXPECT_EQ(rec[1], 2);
    // Two steps down were taken, 4 to 3 and 3 to 2.
    EXPECT_EQ(rec[5], 2);
    EXPECT_EQ(rec[7], 2048);
}

// With 1x failing too there is nothing lower to try, so the start gives up, and the renderer must
// look as if it had never been started: no context, no raster, nothing current.
TEST(GlContext, SurfacesFailingAtEveryScaleLeaveNoContext)
{
    Renderer r;
    QTEST_REQUIRE_GL(r.win);
    g_gl_test_fail_surface_from = 1;
    EXPECT_EQ(r.start(4), 0);
    EXPECT_TRUE(qtest::in_order(r.output, {"quarrin: GL hr surface 4096x2048 (4x) failed to allocate; retrying at 3x\n",
                                           "quarrin: GL hr surface 3072x1536 (3x) failed to allocate; retrying at 2x\n",
                                           "quarrin: GL hr surface 2048x1024 (2x) failed to allocate; retrying at 1x\n",
                                           "quarrin: GL pipeline init failed \xE2\x80\x94 falling back to software "
                                           "renderer\n"}))
        << r.output;
    EXPECT_EQ(s_ctx, nullptr);
    EXPECT_EQ(s_raster_ok, 0);
    EXPECT_EQ(sdl3::GL_GetCurrentContext(), nullptr);
    // -2 is the answer without a context, distinct from the real intervals -1, 0 and 1.
    EXPECT_EQ(gl_renderer_get_swap_interval(), -2);
    gl_renderer_shutdown();  // safe after a failed start
}

TEST(GlContext, AContextBelowThreeThreeIsRefused)
{
    // Mesa reads the override once, when the window's display is set up: the
    // probe for a usable driver runs in a child process without it.
    setenv("MESA_GL_VERSION_OVERRIDE", "3.0", 1);
    // Built after the override is set, since this constructor creates the window.
    Renderer r(/*probe_here=*/false);
    QTEST_REQUIRE_GL(r.win);
    EXPECT_EQ(r.start(1), 0);
    // rfind with position 0 is a prefix test, so the refusal has to be the first thing printed.
    EXPECT_EQ(r.output.rfind("quarrin: GL context creation failed (", 0), 0u) << r.output;
    EXPECT_FALSE(contains(r.output, "OpenGL context created")) << r.output;
    EXPECT_EQ(s_ctx, nullptr);
}

// The same vertex shader goes with all three fragment shaders, and fs_ok links with it, so a 0
// afterwards comes from the fragment side. The start supplies the current context that compiling
// needs.
TEST(GlContext, BrokenShadersAndLinksAreReported)
{
    Renderer r;
    QGL_START(r, 1);
    const char* vs = "#version 330 core\nout vec4 v_x;\nvoid main() { v_x = vec4(1.0); gl_Position = vec4(0.0); }\n";
    const char* fs_ok = "#version 330 core\nin vec4 v_x;\nout vec4 frag;\nvoid main() { frag = v_x; }\n";
    const char* fs_bad = "#version 330 core\nout vec4 frag;\nvoid main() { frag = undeclared; }\n";
    // Valid on its own: it compiles with a vec2 input and conflicts with the vec4 output v_x only
    // when the two are linked.
    const char* fs_mismatch = "#version 330 core\nin vec2 v_x;\nout vec4 frag;\nvoid main() { frag = v_x.xyxy; }\n";
    testing::internal::CaptureStdout();
    EXPECT_NE(build_program_ex(vs, fs_ok, 0), 0u);
    EXPECT_EQ(build_program_ex(vs, fs_bad, 0), 0u);
    const std::string compile = testing::internal::GetCapturedStdout();
    EXPECT_EQ(compile.rfind("quarrin: GL shader compile failed: ", 0), 0u) << compile;
    // A second capture lets the link message be matched as a prefix too. The first has to be
    // closed before it, as gtest allows one capture of stdout at a time.
    testing::internal::CaptureStdout();
    EXPECT_EQ(build_program_ex(vs, fs_mismatch, 0), 0u);
    const std::string link = testing::internal::GetCapturedStdout();
    EXPECT_EQ(link.rfind("quarrin: GL program link failed: ", 0), 0u) << link;
}

// A loader that hides one name, as a driver without that entry point would.
const char* g_hidden = nullptr;
void* hiding_loader(const char* name)
{
    // g_hidden is read unconditionally, so it has to be set before this loader is installed.
    return std::strcmp(name, g_hidden) == 0 ? nullptr : gl_api_window_system_loader(name);
}

struct EntryCase {
    const char* name;
    bool required;
};
class GlEntryPoints : public testing::TestWithParam<EntryCase> {};

TEST_P(GlEntryPoints, OnlyARequiredOneFailsTheStart)
{
    Renderer r;
    QTEST_REQUIRE_GL(r.win);
    g_hidden = GetParam().name;
    gl_api_set_loader(hiding_loader);
    const int rc = r.start(1);
    // Neither kit listener resets the loader, so it is cleared here, ahead of the checks and of
    // the Renderer's shutdown.
    gl_api_set_loader(nullptr);
    if (GetParam().required) {
        EXPECT_EQ(rc, 0);
        // A missing entry point is noticed after the context exists, so the created line still
        // comes first, and the context has to be torn down again.
        EXPECT_TRUE(qtest::in_order(r.output, {"quarrin: OpenGL context created (",
                                               "quarrin: GL pipeline init failed \xE2\x80\x94 falling back to "
                                               "software renderer\n"}))
            << r.output;
        EXPECT_EQ(s_ctx, nullptr);
    } else {
        EXPECT_EQ(rc, 1) << r.output;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, GlEntryPoints,
                         testing::Values(EntryCase{"glCreateShader", true},
                                         EntryCase{"glBindFragDataLocationIndexed", true},
                                         EntryCase{"glFramebufferRenderbuffer", true},
                                         EntryCase{"glGenQueries", false}, EntryCase{"glDeleteProgram", false},
                                         EntryCase{"glMapBuffer", false}),
                         [](const testing::TestParamInfo<EntryCase>& i) { return std::string(i.param.name); });

TEST(GlContext, SwapIntervalFollowsWhatTheWindowSystemTook)
{
    Renderer r;
    QTEST_REQUIRE_GL(r.win);
    EXPECT_EQ(gl_renderer_get_swap_interval(), -2);  // no context yet
    // Asked for before a context exists, so the renderer has to keep the value and apply it in the
    // start.
    gl_renderer_set_swap_interval(0);
    ASSERT_EQ(r.start(1), 1) << r.output;
    EXPECT_EQ(gl_renderer_get_swap_interval(), 0);
    // Adaptive vertical sync, when refused, becomes plain vertical sync.
    gl_renderer_set_swap_interval(-1);
    // The answer is compared with what SDL reports, not with the -1 requested, because the driver
    // may refuse it.
    int now = 0;
    sdl3::GL_GetSwapInterval(&now);
    EXPECT_EQ(gl_renderer_get_swap_interval(), now);
    EXPECT_TRUE(now == -1 || now == 1) << now;
}

}  // namespace
