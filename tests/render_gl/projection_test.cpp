// Projection histories driven through the GTE itself: small guest programs
// of RTPS and RTPT run in the interpreter for two frames, then again inside
// a render-pass window (guest time frozen, the pass flag set) while a history
// replays.
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "cpu/gte.h"
#include "render_gl/motion.h"
#include "render_gl/projection.h"
#include "tests/interp/interp_fixture.h"

namespace {

using namespace qinterp;
using namespace qasm;

constexpr uint32_t kRtps = 0x4A180001u, kRtpt = 0x4A280030u;
constexpr uint32_t mtc2(uint32_t rt, uint32_t rd) { return 0x48800000u | rt << 16 | rd << 11; }
constexpr uint32_t mfc2(uint32_t rt, uint32_t rd) { return 0x48000000u | rt << 16 | rd << 11; }
constexpr uint32_t ctc2(uint32_t rt, uint32_t rd) { return 0x48C00000u | rt << 16 | rd << 11; }
constexpr uint8_t kSxy2 = 14, kSz3 = 19;
constexpr uint32_t S2 = 18, S3 = 19, S4 = 20;

PSXMotionMatrix rot_z(double deg, int32_t tx, int32_t tz)
{
    const double r = deg * 3.14159265358979323846 / 180.0, c = std::cos(r), s = std::sin(r);
    PSXMotionMatrix m{};
    const double e[9] = {c, -s, 0, s, c, 0, 0, 0, 1};
    for (int i = 0; i < 9; ++i) m.m[i] = (int16_t)std::lround(e[i] * 4096.0);
    m.t[0] = tx;
    m.t[2] = tz;
    return m;
}

class Projection : public Machine {
protected:
    void TearDown() override
    {
        psx_projection_destroy(h);
        psx_projection_reset_session();
    }
    void set_matrix(const PSXMotionMatrix& m)
    {
        for (int w = 0; w < 4; ++w)
            gte_write_ctrl(&c, (uint8_t)w, (uint16_t)m.m[2 * w] | (uint32_t)(uint16_t)m.m[2 * w + 1] << 16);
        gte_write_ctrl(&c, 4, (uint16_t)m.m[8]);
        for (int i = 0; i < 3; ++i) gte_write_ctrl(&c, (uint8_t)(5 + i), (uint32_t)m.t[i]);
        gte_write_ctrl(&c, 26, 200);  // H
    }
    // RTPS of (100, 0, 0) with its SXY2 kept in s0, then RTPT of three
    // vertices; `extra` more RTPS before them.
    qasm::Code shapes(int extra = 0)
    {
        qasm::Code k(kCode);
        for (int i = 0; i < extra; ++i) k.emit(kRtps);
        k.emit(addiu(T0, ZERO, 100));
        k.emit(mtc2(T0, 0));
        k.emit(mtc2(ZERO, 1));
        k.emit(kRtps);
        k.emit(mfc2(S0, kSxy2));
        k.emit(nop());
        for (uint32_t r = 0; r < 6; ++r) k.emit(mtc2(r % 2 ? ZERO : T0, r));
        k.emit(kRtpt);
        k.emit(jr(RA));
        k.emit(nop());
        return k;
    }
    struct Result {
        uint32_t rtps_sxy, rtpt_sxy, rtpt_sz;
        bool operator==(const Result& o) const
        {
            return rtps_sxy == o.rtps_sxy && rtpt_sxy == o.rtpt_sxy && rtpt_sz == o.rtpt_sz;
        }
    };
    Result run(const qasm::Code& k, const PSXMotionMatrix& m)
    {
        set_matrix(m);
        c.gpr[RA] = 0;
        EXPECT_EQ(dispatch(k), 1);
        return {c.gpr[S0], c.cop2_data[kSxy2], c.cop2_data[kSz3]};
    }
    void frame(const qasm::Code& k, const PSXMotionMatrix& m, uint32_t gap = 1, double travel = 5000)
    {
        psx_projection_capture_begin(h);
        run(k, m);
        psx_projection_capture_end(h, gap, travel);
    }
    // Runs inside a frozen pass window, replaying at `fraction`.
    Result replay(const qasm::Code& k, const PSXMotionMatrix& m, uint32_t fraction, double* t = nullptr)
    {
        PsxCycleWindow w{};
        EXPECT_EQ(psx_cycle_freeze_begin(&w, 1000000, nullptr), 1);
        const double tt = psx_projection_replay_begin(h, fraction);
        if (t) *t = tt;
        const Result r = run(k, m);
        psx_projection_replay_end(h);
        psx_cycle_freeze_end(&w);
        return r;
    }
    PsxProjectionStats stats()
    {
        PsxProjectionStats s{};
        psx_projection_stats(h, &s);
        return s;
    }
    PsxProjectionHistory* h = psx_projection_create(64);
};

TEST_F(Projection, ReplayInsideAPassBlendsMatchingProjectionsOnly)
{
    const qasm::Code k = shapes();
    const PSXMotionMatrix a = rot_z(0, 0, 1000), b = rot_z(20, 100, 2000);
    frame(k, a);
    frame(k, b);
    PsxProjectionStats s = stats();
    EXPECT_EQ(s.records, 2u);
    EXPECT_EQ(s.matched, 2u);
    EXPECT_EQ(s.changed, 2u);
    EXPECT_EQ(g_psx_projection_command, nullptr) << "the hook stays only while capturing or replaying";

    PSXMotionMatrix mid{};
    ASSERT_EQ(psx_motion_blend_matrix(&a, &b, 0.5, 1.2, &mid), 1);
    EXPECT_EQ(mid.t[2], 1500);
    const Result plain_mid = run(k, mid), plain_b = run(k, b);
    ASSERT_FALSE(plain_mid == plain_b);

    double t = 0;
    EXPECT_TRUE(replay(k, b, 32768, &t) == plain_mid);
    EXPECT_EQ(t, 0.5);
    EXPECT_EQ(stats().replayed, 2u);
    // The GTE put the game's own matrix back after each command.
    PSXMotionMatrix after{};
    for (int i = 0; i < 3; ++i) after.t[i] = (int32_t)c.cop2_ctrl[5 + i];
    EXPECT_EQ(after.t[2], 2000);

    // A CPU matrix other than the captured one: the projection stays as it is.
    const PSXMotionMatrix other = rot_z(20, 100, 3000);
    EXPECT_TRUE(replay(k, other, 32768) == run(k, other));
    EXPECT_EQ(stats().replayed, 0u);

    // Past the end the fraction counts as a whole frame: the current matrix.
    EXPECT_TRUE(replay(k, b, 70000, &t) == plain_b);
    EXPECT_EQ(t, 1.0);
    EXPECT_EQ(stats().replayed, 2u);

    // Outside a pass replay does not start.
    EXPECT_EQ(psx_projection_replay_begin(h, 16384), 0.25);
    EXPECT_EQ(g_psx_projection_command, nullptr);
}

TEST_F(Projection, GapsOverflowAndInvalidationMatchNothing)
{
    const qasm::Code k = shapes();
    const PSXMotionMatrix a = rot_z(0, 0, 1000), b = rot_z(5, 10, 1100);
    const struct {
        uint32_t gap;
        uint32_t matched;
    } gaps[] = {{0, 0}, {1, 2}, {8, 2}, {9, 0}};
    for (const auto& g : gaps) {
        SCOPED_TRACE(g.gap);
        psx_projection_invalidate(h);
        frame(k, a);
        frame(k, b, g.gap);
        EXPECT_EQ(stats().matched, g.matched);
        EXPECT_EQ(stats().unmatched, 2u - g.matched);
    }

    // Two records per frame: a frame of three projections overflows, and
    // neither it nor the next frame matches anything.
    PsxProjectionHistory* small = psx_projection_create(2);
    std::swap(h, small);
    frame(k, a);
    frame(shapes(1), b);
    EXPECT_EQ(stats().overflows, 1u);
    EXPECT_EQ(stats().unmatched, 2u);
    frame(k, a);
    EXPECT_EQ(stats().overflows, 0u);
    EXPECT_EQ(stats().matched, 0u);
    frame(k, b);
    EXPECT_EQ(stats().matched, 2u);
    std::swap(h, small);
    psx_projection_destroy(small);

    // Travel beyond the limit is rejected.
    psx_projection_invalidate(h);
    frame(k, a);
    frame(k, b, 1, 50);  // TRZ moved by 100
    EXPECT_EQ(stats().rejected, 2u);
    EXPECT_EQ(psx_projection_create(0), nullptr);
    EXPECT_EQ(psx_projection_create(262145), nullptr);
}

TEST_F(Projection, TwoCandidatesWithOneKeyPairByNearestMatrix)
{
    // The same RTPS twice (same vertex, return address and word) under two
    // translations the program loads itself; the second frame swaps them.
    qasm::Code k(kCode);
    k.emit(mtc2(ZERO, 0));
    k.emit(mtc2(ZERO, 1));
    k.emit(ctc2(S1, 7));
    k.emit(kRtps);
    k.emit(mfc2(S3, kSz3));
    k.emit(ctc2(S2, 7));
    k.emit(kRtps);
    k.emit(mfc2(S4, kSz3));
    k.emit(nop());
    k.emit(jr(RA));
    k.emit(nop());
    const PSXMotionMatrix id = rot_z(0, 0, 0);
    auto go = [&](uint32_t z1, uint32_t z2) {
        c.gpr[S1] = z1;
        c.gpr[S2] = z2;
        run(k, id);
        return std::pair{c.gpr[S3], c.gpr[S4]};
    };
    psx_projection_capture_begin(h);
    go(1000, 5000);
    psx_projection_capture_end(h, 1, 10000);
    psx_projection_capture_begin(h);
    go(5100, 1100);
    psx_projection_capture_end(h, 1, 10000);
    EXPECT_EQ(stats().matched, 2u);

    PsxCycleWindow w{};
    ASSERT_EQ(psx_cycle_freeze_begin(&w, 1000000, nullptr), 1);
    psx_projection_replay_begin(h, 32768);
    const auto z = go(5100, 1100);
    psx_projection_replay_end(h);
    psx_cycle_freeze_end(&w);
    EXPECT_EQ(z.first, 5050u);   // paired with 5000, not 1000
    EXPECT_EQ(z.second, 1050u);  // took the other one
}

TEST_F(Projection, SessionResetForgetsEveryHistoryAndRemovesTheHook)
{
    const qasm::Code k = shapes();
    frame(k, rot_z(0, 0, 1000));
    psx_projection_capture_begin(h);
    EXPECT_NE(g_psx_projection_command, nullptr);
    psx_projection_reset_session();
    EXPECT_EQ(g_psx_projection_command, nullptr);
    run(k, rot_z(0, 0, 1000));  // no longer recorded
    psx_projection_capture_end(h, 1, 5000);
    EXPECT_EQ(stats().records, 0u);
}

}  // namespace
