// The back end's half of render passes: the write policy and journal, slot
// capacity and capture selection as pure functions; then, on a real context
// with the whole transaction, the rectangle check, journaled and refused
// writes (a write the journal cannot hold never lands), captures kept in
// phase order and dumped, backups reused by a fresh pass, the restore checked
// by verification, and the generated frames' presents.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "debug/output_folder.h"
#include "gpu/gpu.h"
#include "gpu/gr_backend.h"
#include "render_gl/frame_interp.h"
#include "render_gl/gl_coherence.h"
#include "render_gl/gl_parts.h"
#include "render_gl/gl_present.h"
#include "render_gl/gl_renderer.h"
#include "render_gl/gl_state.h"
#include "render_gl/render_pass.h"
#include "render_gl/render_pass_gl.h"
#include "render_gl/render_pass_plan.h"
#include "render_gl/stereo.h"
#include "runtime/cpu_state.h"
#include "cpu/precise_slice.h"
#include "runtime/icache.h"
#include "runtime/interrupts.h"
#include "runtime/memory.h"
#include "tests/kit/bare_bios.h"
#include "tests/kit/mips_asm.h"
#include "runtime/cycles.h"
#include "runtime/video_timing.h"
#include "tests/kit/guest_memory.h"
#include "tests/kit/png.h"
#include "tests/render_gl/gl_test_kit.h"

namespace {

using qgl::px;

// --- pure parts --------------------------------------------------------------------------
TEST(PassWritePolicy, ClipsThenAllowsJournalsOrRefuses)
{
    PassVramJournal j{};
    struct Case {
        const char* what;
        int x, y, w, h;
        int journaling;
        int answer;
        int cx, cy, cw, ch;  // the rectangle after clipping
    } cases[] = {
        {"inside", 100, 100, 50, 50, 1, RENDER_PASS_WRITE_ALLOWED, 100, 100, 50, 50},
        {"one pixel over", 100, 100, 51, 50, 1, RENDER_PASS_WRITE_JOURNAL, 100, 100, 51, 50},
        {"empty", 0, 0, 0, 5, 1, RENDER_PASS_WRITE_ALLOWED, 0, 0, 0, 5},
        {"past the VRAM edge", 1030, 0, 10, 10, 1, RENDER_PASS_WRITE_ALLOWED, 1030, 0, 0, 10},
        {"clipped at the right", 1020, 0, 10, 10, 1, RENDER_PASS_WRITE_JOURNAL, 1020, 0, 4, 10},
        {"outside, journaling off", 0, 0, 4, 4, 0, RENDER_PASS_WRITE_REFUSED, 0, 0, 4, 4},
    };
    for (const Case& k : cases) {
        int x = k.x, y = k.y, w = k.w, h = k.h;
        EXPECT_EQ(render_pass_vram_policy(&j, 100, 100, 50, 50, 1024, 512, k.journaling, &x, &y, &w, &h), k.answer)
            << k.what;
        if (k.answer != RENDER_PASS_WRITE_ALLOWED || k.w > 0) {
            EXPECT_EQ(x, k.cx) << k.what;
            EXPECT_EQ(y, k.cy) << k.what;
            EXPECT_EQ(w, k.cw) << k.what;
            EXPECT_EQ(h, k.ch) << k.what;
        }
    }
    // A negative x is clipped before the inside test.
    int x = -10, y = 110, w = 20, h = 10;
    EXPECT_EQ(render_pass_vram_policy(&j, 0, 100, 50, 50, 1024, 512, 1, &x, &y, &w, &h), RENDER_PASS_WRITE_ALLOWED);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(w, 10);
}

TEST(PassWritePolicy, SixtyFourRegionsAreJournaledAndTheNextRefused)
{
    std::vector<uint16_t> vram(1024 * 512);
    for (size_t i = 0; i < vram.size(); i++) vram[i] = (uint16_t)(i * 7);
    const std::vector<uint16_t> before = vram;
    PassVramJournal j{};
    for (int i = 0; i < 65; i++) {
        int x = 100, y = 100, w = 51 + i, h = 50;  // each hangs over the pass rectangle one pixel further
        const int answer = render_pass_vram_policy(&j, 100, 100, 50, 50, 1024, 512, 1, &x, &y, &w, &h);
        if (i < 64) {
            ASSERT_EQ(answer, RENDER_PASS_WRITE_JOURNAL) << i;
            ASSERT_EQ(render_pass_journal_add(&j, vram.data(), 1024, x, y, w, h), i);
            for (int r = 0; r < h; r++)
                for (int c = 0; c < w; c++) vram[(size_t)(y + r) * 1024 + x + c] = 0xFFFF;
        } else {
            EXPECT_EQ(answer, RENDER_PASS_WRITE_REFUSED) << "the 65th region";
            EXPECT_EQ(render_pass_journal_add(&j, vram.data(), 1024, x, y, w, h), -1);
        }
    }
    // Inside an already journaled region: allowed without a new entry.
    int x = 140, y = 120, w = 30, h = 5;
    EXPECT_EQ(render_pass_vram_policy(&j, 100, 100, 50, 50, 1024, 512, 1, &x, &y, &w, &h), RENDER_PASS_WRITE_ALLOWED);
    render_pass_journal_rollback(&j, vram.data(), 1024);
    EXPECT_EQ(j.count, 0);
    EXPECT_TRUE(vram == before) << "every region put back, last first";
    EXPECT_EQ(render_pass_journal_add(&j, vram.data(), 1024, 0, 0, 0, 4), -1);
    render_pass_journal_free(&j);
}

TEST(PassSlots, CapacityAndSelection)
{
    EXPECT_EQ(render_pass_slot_capacity(1600, 1200), 17u);
    EXPECT_EQ(render_pass_slot_capacity(4096, 4096), 2u);
    EXPECT_EQ(render_pass_slot_capacity(2048, 2048), 8u);
    EXPECT_EQ(render_pass_slot_capacity(0, 0), 17u);

    const uint32_t two[] = {0, 32768};
    const uint32_t four[] = {0, 16384, 32768, 49152};
    struct Case {
        const uint32_t* phases;
        uint32_t count;
        double position;
        int ok;
        uint32_t low, high;
        double t;
    } cases[] = {
        {two, 2, 0.25, 1, 0, 1, 0.5},
        {two, 2, 0.5, 1, 1, 1, 0.0},          // no phase above
        {two, 2, 4.01, 0, 0, 0, 0.0},         // expired
        {two, 2, 0.0, 1, 0, 0, 0.0},
        {two, 2, -1.0, 1, 0, 0, 0.0},
        {four, 4, 0.25 + 0.5 / 1024, 1, 1, 1, 0.0},  // within 1/256 of a capture: snapped
        {four, 4, 0.5 - 0.5 / 1024, 1, 2, 2, 0.0},
        {four, 4, 0.375, 1, 1, 2, 0.5},
        {four, 4, 4.0, 1, 3, 3, 0.0},
        {four, 0, 0.5, 0, 0, 0, 0.0},
    };
    for (const Case& k : cases) {
        uint32_t lo = 99, hi = 99;
        double t = -1;
        ASSERT_EQ(render_pass_gen_select(k.phases, k.count, k.position, &lo, &hi, &t), k.ok) << k.position;
        if (!k.ok) continue;
        EXPECT_EQ(lo, k.low) << k.position;
        EXPECT_EQ(hi, k.high) << k.position;
        EXPECT_DOUBLE_EQ(t, k.t) << k.position;
    }
    uint32_t lo, hi;
    double t;
    EXPECT_EQ(render_pass_select(two, 2, 4.01, &lo, &hi, &t), 1) << "without the position limit";
}

TEST(PassDump, OnlyAFolderInsideTheDebugOutputFolderIsArmed)
{
    struct Case {
        const char* dir;
        uint32_t armed;
        bool message;
    } cases[] = {
        {"", 0, false}, {"/tmp/dumps", 0, true}, {"a/../b", 0, true}, {"..", 0, true},
        {"a//b", 0, true}, {"dumps", 5, false}, {"run1/dumps", 5, false},
    };
    for (const Case& k : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(gl_renderer_pass_dump_arm(k.dir, 5), k.armed) << k.dir;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(!err.empty(), k.message) << k.dir << ": " << err;
    }
    EXPECT_EQ(gl_renderer_pass_dump_arm(nullptr, 5), 0u);
    gl_renderer_pass_dump_arm("dumps", 0);
}

// --- on a real context, through the whole transaction -----------------------------------
constexpr int kPx = 0, kPy = 0, kPw = 64, kPh = 32;

class GlPasses : public ::testing::Test {
protected:
    void SetUp() override
    {
        qtest::boot_memory(mem);
        psx_cpu_state_init(&c);
        render_pass_reset_session();
    }
    void TearDown() override
    {
        gl_renderer_set_interpolation(0, 60, 0, 0, 0);
        debug_out_close();
    }
    // The renderer at `scale` on its CPU copy, interpolation following flips in
    // hold mode, and one frame of the pass rectangle captured.
    bool start(int scale = 1, bool cpu_copy = true)
    {
        if (r.start(scale, cpu_copy) != 1) return false;
        if (cpu_copy) {
            qgl::backend().init(r.vram.data());
            flush_cpu_upload();
        }
        gl_renderer_set_interpolation(1, 60, 120, 30, 2);
        gl_renderer_set_interpolation_source(1);
        capture();
        return gl_renderer_pass_unavailable() == 0;
    }
    void capture() { interp_capture(s_hr_fbo, kPx, kPy, kPw, kPh, 0, 0, 0, kPx, kPy, 1); }
    // The debug output folder in a private directory, with one folder in it.
    testing::AssertionResult output_folder(const char* folder)
    {
        std::string why;
        if (!debug_out_open(out.path(), &why)) return testing::AssertionFailure() << why;
        if (mkdir(out.file(folder).c_str(), 0700) != 0) return testing::AssertionFailure() << "mkdir " << folder;
        return testing::AssertionSuccess();
    }
    int pass(uint32_t phase, RenderPassCallback cb, void* user = nullptr)
    {
        const RenderPassRequest q{16, phase, kPx, kPy, kPw, kPh};
        return psx_mod_render_pass(&c, &q, cb, user);
    }
    qtest::TempDir mem, out;
    qgl::Renderer r;
    CPUState c;
};

#define GLP_START(...)                                          \
    do {                                                        \
        QTEST_REQUIRE_GL(r.win);                                \
        ASSERT_TRUE(start(__VA_ARGS__)) << r.output;            \
    } while (0)

int fill_colour(CPUState*, void* user, uint32_t)
{
    qgl::backend().fill_rect(kPx, kPy, kPw, kPh, (uint16_t)(uintptr_t)user);
    return 1;
}

TEST_F(GlPasses, TheRectangleMustLieInsideVram)
{
    GLP_START();
    EXPECT_EQ(gl_renderer_pass_begin(1000, 0, 25, 10, 1, 1, 0), 0);
    RenderPassBeginDiag d{};
    gl_renderer_pass_begin_diag(&d);
    EXPECT_STREQ(d.failure, "rect_range");
    interp_capture(s_hr_fbo, 999, 0, 25, 10, 0, 0, 0, 999, 0, 1);
    EXPECT_EQ(gl_renderer_pass_begin(999, 0, 25, 10, 1, 1, 0), 1);
    gl_renderer_pass_begin_diag(&d);
    EXPECT_EQ(d.failure, nullptr);
    EXPECT_EQ(gl_renderer_pass_begin(999, 0, 25, 10, 0, 1, 0), 0);
    gl_renderer_pass_begin_diag(&d);
    EXPECT_STREQ(d.failure, "gl_active");
    gl_renderer_pass_end(0, 0);
    EXPECT_EQ(s_pass_active, 0);
    // A pass with another rectangle than the open generation's.
    EXPECT_EQ(gl_renderer_pass_begin(0, 0, 25, 10, 0, 1, 0), 0);
    gl_renderer_pass_begin_diag(&d);
    EXPECT_STREQ(d.failure, "generation_state");
}

// Fills outside the rectangle: journaled and undone by the restore while the
// journal has room, refused (first eight reported) once it is full.
TEST_F(GlPasses, WritesOutsideTheRectangleAreJournaledOrRefused)
{
    GLP_START();
    for (int x = 0; x < 1024; x++)
        for (int y = 0; y < 64; y++) r.at(x, y) = px(x & 31, y & 31, 3);
    r.upload(0, 0, 1024, 64);
    const std::vector<uint16_t> before = r.peek(0, 0, 1024, 64);
    static int fills;
    auto cb = [](CPUState*, void*, uint32_t) -> int {
        for (int i = 0; i < fills; i++) qgl::backend().fill_rect(100 + 12 * i, 40, 10, 10, px(31, 0, 0));
        return 1;
    };
    render_pass_open_generation(1);
    fills = 3;
    EXPECT_EQ(pass(32768, cb), 1);
    EXPECT_EQ(gl_renderer_pass_journaled(), 3u);
    EXPECT_TRUE(r.peek(0, 0, 1024, 64) == before) << "the journaled fills are undone";

    fills = 74;
    testing::internal::CaptureStderr();
    EXPECT_EQ(pass(32768, cb), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("quarrin: render pass refused fill 868,40 10x10 outside 0,0 64x32\n"), std::string::npos) << err;
    size_t lines = 0;
    for (size_t at = 0; (at = err.find("render pass refused", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 8u);
    EXPECT_EQ(gl_renderer_pass_leaks(), 10u);
    EXPECT_TRUE(r.peek(0, 0, 1024, 64) == before);
    EXPECT_EQ(psx_mod_render_pass_status(), (uint32_t)RENDER_PASS_DISABLED);
}

// Without a CPU copy the journal cannot hold the region: the write is refused
// rather than left to outlive the restore.
TEST_F(GlPasses, AWriteTheJournalCannotHoldIsRefused)
{
    GLP_START(1, false);
    const std::vector<uint16_t> before = r.peek(200, 40, 10, 10);
    auto cb = [](CPUState*, void*, uint32_t) -> int {
        qgl::backend().fill_rect(200, 40, 10, 10, px(31, 31, 0));
        return 1;
    };
    render_pass_open_generation(1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(pass(32768, cb), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("quarrin: render pass refused fill 200,40 10x10 outside 0,0 64x32\n"), std::string::npos) << err;
    EXPECT_NE(err.find("quarrin: render pass rolled back (VRAM write outside the pass rect)\n"), std::string::npos);
    EXPECT_EQ(gl_renderer_pass_journaled(), 0u);
    EXPECT_TRUE(r.peek(200, 40, 10, 10) == before);
}

// Three passes at phases 32768, 16384, 32768 after the base capture: held in
// phase order (ties in capture order), dumped at promotion, and the restore
// verified after each pass.
TEST_F(GlPasses, CapturesAreKeptInPhaseOrderAndDumpedAtPromotion)
{
    setenv("PSX_RENDER_PASS_VERIFY", "1", 1);
    GLP_START();
    qgl::backend().fill_rect(kPx, kPy, kPw, kPh, px(0, 0, 31));
    capture();
    ASSERT_TRUE(output_folder("dumps"));
    ASSERT_EQ(gl_renderer_pass_dump_arm("dumps", 1), 1u);

    render_pass_open_generation(1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(pass(32768, fill_colour, (void*)(uintptr_t)px(31, 0, 0)), 1);
    EXPECT_EQ(pass(16384, fill_colour, (void*)(uintptr_t)px(0, 31, 0)), 1);
    EXPECT_EQ(pass(32768, fill_colour, (void*)(uintptr_t)px(31, 31, 0)), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no verification mismatch";
    EXPECT_EQ(gl_renderer_pass_verify_vram(), 1);
    RenderPassStats s{};
    render_pass_get_stats(&s);
    EXPECT_EQ(s.verifications, 3u);
    EXPECT_EQ(s.verify_mismatches, 0u);
    EXPECT_EQ(r.peek1(5, 5), px(0, 0, 31)) << "the picture as it was before the passes";

    render_pass_gen_on_flip(kPx, kPy, 0, kPw, kPh);
    render_pass_gen_promote(1000.0, 1000.0);
    RenderPassGlDiag d{};
    gl_renderer_pass_diag(&d);
    EXPECT_EQ(d.promotions, 1u);
    EXPECT_EQ(d.captures, 4u);
    const struct {
        const char* name;
        uint8_t r, g, b;
    } files[] = {{"g000_00_a00000.png", 0, 0, 255},
                 {"g000_01_a16384.png", 0, 255, 0},
                 {"g000_02_a32768.png", 255, 0, 0},
                 {"g000_03_a32768.png", 255, 255, 0}};
    for (const auto& f : files) {
        const qtest::Rgba8Image img = qtest::read_png(out.file(std::string("dumps/") + f.name));
        ASSERT_EQ(img.width, kPw) << f.name;
        ASSERT_EQ(img.height, kPh) << f.name;
        const uint8_t* p = img.at(3, 3);
        EXPECT_NEAR(p[0], f.r, 8) << f.name;
        EXPECT_NEAR(p[1], f.g, 8) << f.name;
        EXPECT_NEAR(p[2], f.b, 8) << f.name;
    }
    uint64_t bytes = 0;
    EXPECT_EQ(gl_renderer_pass_image_textures(&bytes), 4u);
    EXPECT_EQ(bytes, 4u * kPw * kPh * 4);

    // Presents between the captures: a blend halfway between base and 16,384,
    // the 16,384 capture itself, and a slot past its fourth frame expires.
    EXPECT_EQ(pass_gen_present(1000.0 + 1000.0 * 0.125), 1);
    EXPECT_EQ(pass_gen_present(1000.0 + 1000.0 * 0.25), 1);
    EXPECT_EQ(pass_gen_present(1000.0 + 1000.0 * 4.5), 0);
    gl_renderer_pass_diag(&d);
    EXPECT_EQ(d.presents, 2u);
    EXPECT_EQ(d.blends, 1u);
    EXPECT_EQ(d.expired, 1u);
}

// A pass at the base column of a native-wide surface captures the whole wide
// band, with the pass's own columns of the high-resolution surface composed
// into the band's centre first (the presenter's composition): the margins
// come from the wide surface, the centre shows what the pass drew.
TEST_F(GlPasses, AWideCaptureComposesThePassColumnsIntoTheCentre)
{
    GLP_START();
    constexpr int kWide = 432, kMargin = 56;
    qgl::backend().wide_configure(kWide, kMargin);
    qgl::backend().wide_set_target(0);
    qgl::backend().wide_disable_target();
    const GLuint wide = pass_wide_fbo_for(0);
    ASSERT_NE(wide, 0u);
    gl_renderer_set_wide_fast(1);
    qgl::backend().wide_clear(0, kPy, kPh, px(0, 0, 31));
    interp_capture(wide, 0, kPy, kWide, kPh, 0, 0, 1, 0, kPy, 1);
    ASSERT_EQ(gl_renderer_pass_unavailable(), 0);

    ASSERT_TRUE(output_folder("dumps"));
    ASSERT_EQ(gl_renderer_pass_dump_arm("dumps", 1), 1u);
    render_pass_open_generation(1);
    ASSERT_EQ(pass(32768, fill_colour, (void*)(uintptr_t)px(31, 0, 0)), 1);
    render_pass_gen_on_flip(0, kPy, 1, kWide, kPh);
    render_pass_gen_promote(1000.0, 1000.0);

    const struct {
        const char* file;
        int x;
        uint32_t colour;
    } expect[] = {
        {"g000_00_a00000.png", 10, 0x0000F8u},           {"g000_00_a00000.png", kMargin + 4, 0x000000u},
        {"g000_01_a32768.png", 10, 0x0000F8u},           {"g000_01_a32768.png", kMargin + 4, 0xF80000u},
        {"g000_01_a32768.png", kMargin + kPw + 4, 0u},   {"g000_01_a32768.png", kWide - 10, 0x0000F8u},
    };
    for (const auto& e : expect) {
        const qtest::Rgba8Image img = qtest::read_png(out.file(std::string("dumps/") + e.file));
        ASSERT_EQ(img.width, kWide) << e.file;
        EXPECT_EQ(qgl::rgb(img, e.x, 5), e.colour) << e.file << " x " << e.x;
    }
}

TEST_F(GlPasses, AFreshPassReusesTheBackupsAndAGuestStoreEndsThat)
{
    GLP_START(2);
    render_pass_open_generation(1);
    EXPECT_EQ(pass(16384, fill_colour, (void*)(uintptr_t)px(1, 2, 3)), 1);
    EXPECT_EQ(gl_renderer_pass_backups_reused(), 0u);
    EXPECT_EQ(pass(32768, fill_colour, (void*)(uintptr_t)px(1, 2, 3)), 1);
    EXPECT_EQ(gl_renderer_pass_backups_reused(), 1u);
    psx_write_word(0x80100000u, 1);
    EXPECT_EQ(pass(49152, fill_colour, (void*)(uintptr_t)px(1, 2, 3)), 1);
    EXPECT_EQ(gl_renderer_pass_backups_reused(), 1u);
}

TEST_F(GlPasses, RefusalsByTheBackEnd)
{
    setenv("PSX_RENDER_PASS_REFUSE", "1", 1);
    QTEST_REQUIRE_GL(r.win);
    testing::internal::CaptureStderr();
    start();
    EXPECT_EQ(gl_renderer_pass_unavailable(), RENDER_PASS_REFUSED);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("quarrin: render passes refused by the backend (PSX_RENDER_PASS_REFUSE, debug)\n"),
              std::string::npos)
        << err;
    gl_renderer_pass_force_refuse(0);
    EXPECT_EQ(gl_renderer_pass_unavailable(), 0);
    gl_renderer_set_cpu_auth_dual(1);
    EXPECT_EQ(gl_renderer_pass_unavailable(), RENDER_PASS_REFUSED) << "dual raster without netplay permission";
    psx_mod_set_render_pass_netplay(1);
    EXPECT_EQ(gl_renderer_pass_unavailable(), 0);
    gl_renderer_set_cpu_auth_dual(0);
    gl_renderer_set_interpolation_source(0);
    EXPECT_EQ(gl_renderer_pass_unavailable(), RENDER_PASS_IMPOSSIBLE);
    gl_renderer_set_interpolation_source(1);
    EXPECT_EQ(gl_renderer_pass_unavailable(), RENDER_PASS_BUSY) << "no frame captured since the switch";
}

// The planner on the interpolation schedule: presents every 1/120 s over a
// 1/30 s guest frame that starts on a present give three candidates; with no
// cost measured yet the budget allows exactly one pass, the middle one.
TEST_F(GlPasses, ThePlannerTakesTheSchedulesPresentsAndTheDriverRunsThem)
{
    GLP_START();
    FrameInterpSchedule* sched = interp_view().schedule;
    const double f = (double)gl_renderer_perf_frequency();
    ASSERT_EQ(frame_interpolation_schedule_begin_phase(sched, 1.0e6, f, 30, 120, 0, 1), 1);
    uint32_t phases[16];
    EXPECT_EQ(psx_mod_render_pass_plan(1, 0, phases, 16), 0u) << "no source interval since the last plan";
    s_intervals_since_plan = 1;
    ASSERT_EQ(psx_mod_render_pass_plan(1, 0, phases, 16), 1u);
    EXPECT_EQ(phases[0], 32768u);
    RenderPassStats s{};
    render_pass_get_stats(&s);
    EXPECT_EQ(s.candidate_phases, 3u);
    EXPECT_EQ(s.plans, 1u);
    EXPECT_EQ(s.planned_phases, 1u);
    EXPECT_EQ(psx_mod_render_pass_plan(9, 0, phases, 16), 0u);
    EXPECT_EQ(psx_mod_render_pass_plan(1, 9, phases, 16), 0u);

    s_intervals_since_plan = 1;
    const RenderPassFrameRequest bad{19, 1, 0, kPx, kPy, kPw, kPh};
    EXPECT_EQ(psx_mod_render_pass_frame(&c, &bad, fill_colour, nullptr), 0u);
    const RenderPassFrameRequest req{20, 1, 0, kPx, kPy, kPw, kPh};
    EXPECT_EQ(psx_mod_render_pass_frame(&c, &req, fill_colour, (void*)(uintptr_t)px(9, 9, 9)), 1u);
    render_pass_get_stats(&s);
    EXPECT_EQ(s.successes, 1u);
}

// A stereo pair end to end: each eye fills the pass rectangle through GP0
// with its own colour; the pair is shown side by side while fresh, dumped as
// three pictures, and leaves VRAM and the machine's state as they were.
int fill_eye_through_gp0(CPUState*, void*, uint32_t eye)
{
    gpu_write_gp0(eye == 0 ? 0x020000FFu : 0x02FF0000u);  // red, blue
    gpu_write_gp0((uint32_t)kPy << 16 | kPx);
    gpu_write_gp0((uint32_t)kPh << 16 | kPw);
    return 1;
}

TEST_F(GlPasses, AStereoPairIsShownSideBySideAndLeavesNoTrace)
{
    setenv("PSX_RENDER_PASS_VERIFY", "1", 1);
    QTEST_REQUIRE_GL(r.win);
    ASSERT_EQ(r.start(1), 1) << r.output;
    qgl::backend().init(r.vram.data());
    flush_cpu_upload();
    gr_install_backend(&qgl::backend(), GR_BACKEND_OPENGL);
    g_psx_vblank_cycles = 564480;
    for (int y = 0; y < kPh; y++)
        for (int x = 0; x < kPw; x++) r.at(x, y) = px(0, 31, 0);
    r.upload(kPx, kPy, kPw, kPh);
    ASSERT_TRUE(output_folder("pairs"));
    ASSERT_EQ(gl_renderer_stereo_dump_arm("pairs", 1), 1);

    const std::vector<uint16_t> vram = r.peek(0, 0, 1024, 512);
    const std::vector<uint16_t> cpu_copy = r.vram;
    const uint64_t hash = state_hash(&c);
    const RenderPassRequest q{16, 1, kPx, kPy, kPw, kPh};
    testing::internal::CaptureStderr();
    ASSERT_EQ(psx_mod_render_stereo(&c, &q, fill_eye_through_gp0, nullptr), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no verification mismatch";
    EXPECT_TRUE(r.peek(0, 0, 1024, 512) == vram);
    EXPECT_TRUE(r.vram == cpu_copy);
    EXPECT_EQ(state_hash(&c), hash);
    EXPECT_EQ(gl_renderer_pass_verify_vram(), 1);
    RenderPassStats s{};
    render_pass_get_stats(&s);
    EXPECT_EQ(s.verifications, 2u);
    EXPECT_EQ(s.verify_mismatches, 0u);
    EXPECT_EQ(gl_renderer_pass_backups_reused(), 1u) << "the second eye reuses the first eye's backups";

    // The three pictures of the dump.
    const qtest::Rgba8Image left = qtest::read_png(out.file("pairs/p000001_left.png"));
    const qtest::Rgba8Image right = qtest::read_png(out.file("pairs/p000001_right.png"));
    const qtest::Rgba8Image sbs = qtest::read_png(out.file("pairs/p000001_sbs.png"));
    ASSERT_EQ(left.width, kPw);
    ASSERT_EQ(right.height, kPh);
    ASSERT_EQ(sbs.width, 2 * kPw);
    EXPECT_EQ(qgl::rgb(left, 5, 5), 0xF80000u);
    EXPECT_EQ(qgl::rgb(right, 5, 5), 0x0000F8u);
    EXPECT_EQ(qgl::rgb(sbs, 5, 5), 0xF80000u);
    EXPECT_EQ(qgl::rgb(sbs, kPw + 5, 5), 0x0000F8u);

    // Side by side in the window (a pair of 4:3 eyes fits 8:3: 320 x 120).
    ASSERT_EQ(psx_mod_set_stereo_presentation(1), 1);
    {
        qgl::Shot shot;
        gl_renderer_present_vram(kPx, kPy, kPw, kPh, 0, 0);
        EXPECT_EQ(s_last_present_path, 5);
        const qtest::Rgba8Image im = shot.take();
        EXPECT_EQ(qgl::rgb(im, 40, 120), 0xFF0000u);
        EXPECT_EQ(qgl::rgb(im, 280, 120), 0x0000FFu);
    }
    psx_cycle_count += 25ull * g_psx_vblank_cycles;
    qgl::Shot shot;
    gl_renderer_present_vram(kPx, kPy, kPw, kPh, 0, 0);
    EXPECT_EQ(s_last_present_path, 0) << "25 frames later the pair is stale";
    EXPECT_EQ(qgl::rgb(shot.take(), 160, 120), 0x00FF00u) << "VRAM as it was";
    gr_install_backend(nullptr, 0);
}

// End to end in a window, as a plug-in drives it: a small guest program
// draws a red bar at the x held in a RAM word; the plug-in's callback sets
// that word from each pass's phase and runs the program. The generation
// made between two guest flips is promoted at the second flip, and its
// presents, read back from the drawable, show the bar at in-between
// positions in order; the passes leave VRAM and the state hash as they were.
namespace e2e {

constexpr uint32_t kCodeAt = 0x80100000u, kBarX = 0x80180000u;
enum : uint32_t { ZERO = 0, T0 = 8, T1 = 9, T2 = 10, T3 = 11, T4 = 12, SP = 29 };
constexpr int kW = 256, kH = 32, kBar = 16, kTravel = 192;  // the bar moves 0 -> 192 in one guest frame
uint32_t g_end = 0;
std::vector<uint32_t> g_phases;

uint32_t bar_x(uint32_t phase) { return (uint32_t)((uint64_t)phase * kTravel / 65536) / 16 * 16; }

// Black over the rectangle, then the bar (fills are 16-pixel aligned).
void store_program()
{
    using namespace qasm;
    Code k(kCodeAt);
    k.li(T2, 0x1F801810u);
    k.li(T3, 0x02000000u);
    k.emit(sw(T3, 0, T2));
    k.emit(sw(ZERO, 0, T2));
    k.li(T4, (uint32_t)kH << 16 | kW);
    k.emit(sw(T4, 0, T2));
    k.li(T3, 0x020000FFu);
    k.emit(sw(T3, 0, T2));
    k.li(T0, kBarX);
    k.emit(lw(T1, 0, T0));
    k.emit(nop());
    k.emit(sw(T1, 0, T2));
    k.li(T4, (uint32_t)kH << 16 | kBar);
    k.emit(sw(T4, 0, T2));
    g_end = k.here();
    k.emit(nop());
    k.store();
}

int draw_at_phase(CPUState* cpu, void*, uint32_t phase)
{
    g_phases.push_back(phase);
    psx_host_write_word(kBarX, bar_x(phase));
    return psx_mod_run_guest_span(cpu, kCodeAt, g_end);
}

// The bar's first column in a picture of the window (row 120), -1 none.
int bar_column(const qtest::Rgba8Image& im)
{
    for (int x = 0; x < im.width; x++)
        if ((qgl::rgb(im, x, 120) >> 16) > 0xC0) return x;
    return -1;
}

}  // namespace e2e

TEST_F(GlPasses, APluginsFramePassesArePresentedBetweenTwoFlipsInOrder)
{
    using namespace e2e;
    setenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH", "0", 1);
    QTEST_REQUIRE_GL(r.win);
    ASSERT_EQ(r.start(1), 1) << r.output;
    qgl::backend().init(r.vram.data());
    flush_cpu_upload();
    gr_install_backend(&qgl::backend(), GR_BACKEND_OPENGL);
    psx_cycles_reset_for_boot();
    interrupts_init();
    psx_cpu_state_publish(&c, 0, 0);
    c.cop0[PSX_COP0_SR] = 0;
    c.gpr[SP] = 0x801FFF00u;
    g_psx_icache_active = 0;
    psx_bios_activate(qtest::bare_bios_backend());
    store_program();
    gl_renderer_set_interpolation(1, 60, 120, 30, 2);  // 120 Hz presents of a 30 Hz game, hold blend
    gl_renderer_set_interpolation_source(1);
    const RenderPassFrameRequest request{20, 1, 1, 0, 0, kW, kH};  // the coming guest frame

    // Guest frames alternate the bar between 0 and the end of its travel;
    // after each flip the plug-in renders the coming frame's in-between
    // pictures. The cost model measures its first passes, so later plans
    // may afford more than one; on a busy host a plan may afford none, so
    // the frames go on (each is a 33 ms phase) until a generation has a pass.
    std::vector<uint32_t> phases;
    for (int frame = 0; frame < 400; frame++) {
        psx_host_write_word(kBarX, frame % 2 ? kTravel : 0);
        ASSERT_EQ(dirty_ram_run_span(&c, kCodeAt, g_end, 1000000), 1);
        gl_renderer_present_vram(0, 0, kW, kH, 0, 0);
        if (frame % 2) continue;  // the pictures between a bar at 0 and a bar at the end
        g_phases.clear();
        const std::vector<uint16_t> vram = r.peek(0, 0, 1024, 512);
        const uint64_t hash = state_hash(&c);
        psx_mod_render_pass_frame(&c, &request, draw_at_phase, nullptr);
        EXPECT_EQ(state_hash(&c), hash) << "frame " << frame;
        EXPECT_TRUE(r.peek(0, 0, 1024, 512) == vram) << "frame " << frame;
        if (g_phases.size() >= 3 || (frame >= 18 && !g_phases.empty())) {
            // The next flip promotes this generation; its presents follow.
            phases = g_phases;
            psx_host_write_word(kBarX, kTravel);
            ASSERT_EQ(dirty_ram_run_span(&c, kCodeAt, g_end, 1000000), 1);
            gl_renderer_present_vram(0, 0, kW, kH, 0, 0);
            break;
        }
    }
    ASSERT_GE(phases.size(), 1u) << "no pass ran";
    RenderPassGlDiag d{};
    gl_renderer_pass_diag(&d);
    EXPECT_GE(d.promotions, 1u);
    EXPECT_EQ(d.captures, phases.size() + 1) << "the frame before the passes and one picture per pass";

    const FrameInterpSchedule* sched = interp_view().schedule;
    const double start = sched->start, duration = (double)gl_renderer_perf_frequency() / 30.0;
    std::vector<uint32_t> shown = {0};
    shown.insert(shown.end(), phases.begin(), phases.end());
    std::sort(shown.begin(), shown.end());
    int last = -1;
    for (uint32_t p : shown) {
        SCOPED_TRACE(p);
        qgl::Shot shot;
        ASSERT_EQ(pass_gen_present(start + duration * p / 65536.0), 1);
        const int column = bar_column(shot.take());
        // The picture is stretched over the whole 320-pixel window.
        EXPECT_NEAR(column, (int)bar_x(p) * 320 / kW, 2);
        if (p) {
            EXPECT_GT(column, last) << "in order";
            EXPECT_LT(bar_x(p), (uint32_t)kTravel) << "in between";
        }
        last = column;
    }
    gr_install_backend(nullptr, 0);
}

TEST(PassPlanner, TheBudgetSwitchAcceptsFiveToOneHundred)
{
    struct Case {
        const char* value;
        int percent;
    } cases[] = {{"4", 80}, {"101", 80}, {"100", 100}, {"5", 5}, {"50%", 80}};
    for (const Case& k : cases)
        EXPECT_EXIT(
            {
                setenv("PSX_RENDER_PASS_BUDGET", k.value, 1);
                std::exit(pass_budget_percent() == k.percent ? 0 : 1);
            },
            testing::ExitedWithCode(0), "")
            << k.value;
}

TEST(PassPlanner, FlipShownAndRateActivation)
{
    EXPECT_EQ(psx_mod_set_render_pass_flip(1), 1);
    EXPECT_EQ(pass_flip_shown(), 1);
    EXPECT_EQ(psx_mod_set_render_pass_flip(2), 0);
    EXPECT_EQ(pass_flip_shown(), 1) << "unchanged";
    EXPECT_EQ(gl_renderer_pass_set_flip_shown(0), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(psx_mod_activate_render_pass_rate("pkg", "feature", "rate", 1), 1) << "no option value: display rate";
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("quarrin: frame-interpolation source = guest frame flips\n"), std::string::npos) << out;
    EXPECT_NE(out.find("quarrin: frame-interpolation blend = hold (render passes supply in-between frames)\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(pass_flip_shown(), 1);
    EXPECT_EQ(psx_mod_activate_render_pass_rate(nullptr, nullptr, nullptr, 2), 0) << "a flip value of 2 fails";
    render_pass_reset_session();
    EXPECT_EQ(pass_flip_shown(), 0);
}

}  // namespace
