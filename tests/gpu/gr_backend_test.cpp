/*
 * Checks how a renderer request turns into an installed back end, what is printed on the way, and
 * how the gr_ calls answer when a table leaves entries empty. The choice outlives the call that
 * makes it, so gr_backend() and gr_current_backend() are read after a request to see what took
 * effect. The GpuTest cases at the end feed GP0 words and list nodes instead, and look at recorded
 * drawing calls and GPU state.
 */
#include <cstdio>

#include "gpu/gpu_state.h"
#include "gpu/gr_backend.h"
#include "gpu/vk_renderer.h"
#include "gpu/widescreen.h"
#include "tests/gpu/gpu_fixture.h"

namespace {

// Takes a plain function pointer, so the lambdas passed in cannot capture. The flush pushes out
// text still held in the stdio buffer before the capture is read.
std::string stdout_of(void (*fn)())
{
    testing::internal::CaptureStdout();
    fn();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

TEST(GrBackend, VulkanFallsBackToSoftwareWithOneMessage)
{
    const std::string out = stdout_of([] { gr_set_backend(GR_BACKEND_VULKAN); });
    EXPECT_EQ(out, "quarrin: renderer = vulkan requested but unavailable — falling back to software\n");
    EXPECT_EQ(gr_backend(), GR_BACKEND_SOFTWARE);
    EXPECT_EQ(gr_current_backend(), &SW_BACKEND);
}

TEST(GrBackend, OtherRequestsSelectSoftwareSilently)
{
    EXPECT_EQ(stdout_of([] { gr_set_backend(7); }), "");
    EXPECT_EQ(gr_backend(), GR_BACKEND_SOFTWARE);
    EXPECT_EQ(stdout_of([] { gr_set_backend(-1); }), "");
}

TEST(GrBackend, OpenGlRequestReportsTheOutcome)
{
    const std::string out = stdout_of([] { gr_set_backend(GR_BACKEND_OPENGL); });
    // Passes with or without OpenGL on the machine: the printed line only has to agree with the
    // back end that ended up installed.
    if (gr_backend() == GR_BACKEND_OPENGL)
        EXPECT_EQ(out, std::string("quarrin: renderer = opengl (") + gr_current_backend()->name + ")\n");
    else
        EXPECT_EQ(out, "quarrin: renderer = opengl requested but unavailable — falling back to software\n");
}

TEST(GrBackend, SoftwareTableFillsEverySlot)
{
    const void* const* slot = reinterpret_cast<const void* const*>(&SW_BACKEND);
    EXPECT_STREQ(SW_BACKEND.name, "software");
    for (int i = 1; i <= 39; ++i) EXPECT_NE(slot[i], nullptr) << "slot " << i;
    gr_set_backend(0);
    EXPECT_EQ(gr_wide_supported(), 1);
}

TEST(GrBackend, MissingOptionalSlotsAreSkipped)
{
    GrBackend partial = SW_BACKEND;
    partial.set_precise_triangle = nullptr;
    partial.set_perspective_triangle = nullptr;
    partial.render_wide_display = nullptr;
    partial.wide_set_target = nullptr;
    gr_install_backend(&partial, GR_BACKEND_SOFTWARE);
    EXPECT_EQ(gr_set_precise_triangle(1, 0, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(gr_set_perspective_triangle(1, 1, 1, 1), 0);
    EXPECT_EQ(gr_render_wide_display(nullptr, 0, 0, 0, 0), 0);
    EXPECT_EQ(gr_wide_set_target(0), nullptr);
    EXPECT_EQ(gr_wide_supported(), 0);
}

TEST(GrBackend, VulkanStubsAnswerInertly)
{
    EXPECT_EQ(vk_backend_get(), nullptr);
    EXPECT_EQ(vk_renderer_init_context(nullptr), 0);
    EXPECT_EQ(vk_renderer_present_vram(0, 0, 320, 240, 0, 0), 0);
    char buf[3] = {'x', 'x', 'x'};
    // "[]" needs three bytes with its terminator: a size of 2 gives 0 and leaves the buffer alone,
    // a size of 3 gives the length 2.
    EXPECT_EQ(vk_perf_json(buf, 2), 0);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(vk_perf_json(buf, 3), 2);
    EXPECT_STREQ(buf, "[]");
}

TEST_F(GpuTest, TrianglesResetPrecisionStateBeforeEveryDraw)
{
    gp0({0xE3000000u, 0xE4000000u | 511u << 10 | 1023u});
    qtest::recorded_clear();
    // Corners (0,0), (8,0) and (0,8). The upper half of the fifth word, 8, is the texture page and
    // comes out as the last drawing argument.
    gp0({0x24808080u, 0, 0, 8, 0x00080000u, 8u << 16, 0});
    EXPECT_EQ(qtest::recorded_calls(),
              (Calls{"set_color_modulation(128,128,128,0)", "set_semi_transparency(0,0)",
                     "set_perspective_triangle(0,0,0,0)", "set_precise_triangle(0,0,0,0,0,0,0)",
                     "set_perspective_triangle(0,0,0,0)",
                     "draw_textured_triangle(0,0,0,0,8,0,0,0,0,8,0,0,0,0,8)"}));
    EXPECT_EQ(gpu::s_texcorr[0], 1u);  // prepared, correction off
    EXPECT_EQ(gpu::s_texcorr[2], 1u);
}

TEST_F(GpuTest, LinkedListNodesWithoutWordsRaiseTheRank)
{
    gpu_ws_begin_linked_list();
    // Two nodes of zero words around one of three leave the rank at 1; ending the list puts it at
    // 0xFFFF.
    gpu_set_gp0_linked_list_node(0x80100000, 0);
    gpu_set_gp0_linked_list_node(0x80100004, 3);
    gpu_set_gp0_linked_list_node(0x80100008, 0);
    EXPECT_EQ(gpu::gp0_ot_rank, 1);
    gpu_ws_end_linked_list();
    EXPECT_EQ(gpu::gp0_ot_rank, 0xFFFF);
}

}  // namespace
