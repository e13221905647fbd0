// Pose conversion into the GTE's render pose and into relative transforms.
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "render_gl/vr_pose.h"

namespace {

constexpr double kDeg = 3.14159265358979323846 / 180.0;
const double kIdentity[4] = {0, 0, 0, 1};
const double kOrigin[3] = {0, 0, 0};

struct ViewArgs {
    double eye_q[4] = {0, 0, 0, 1}, eye_p[3] = {0, 0, 0};
    double ref_q[4] = {0, 0, 0, 1}, ref_p[3] = {0, 0, 0};
    double fov[4] = {-45 * kDeg, 45 * kDeg, 45 * kDeg, -45 * kDeg};
    double units = 1000;
    int width = 640, height = 480;
    int run(RenderPose* out) const
    {
        return vr_pose_to_view(eye_q, eye_p, ref_q, ref_p, fov, units, width, height, out);
    }
};

TEST(VrPose, SymmetricFieldOfViewGivesTheExactProjection)
{
    ViewArgs a;
    RenderPose p{};
    ASSERT_EQ(a.run(&p), 1);
    EXPECT_EQ(p.enabled, 76);
    EXPECT_EQ(p.x_scale, 20971520);  // 320 in 16.16
    EXPECT_EQ(p.x_off, 0);
    EXPECT_EQ(p.y_scale, 240 * 65536);
    EXPECT_EQ(p.y_off, 0);
    EXPECT_EQ(p.proj_override, 1);
    EXPECT_EQ(p.proj_h, 0);
    const int32_t identity[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
    EXPECT_EQ(std::memcmp(p.m, identity, sizeof identity), 0);
}

TEST(VrPose, EyeOffsetBecomesAGuestAxesViewOffset)
{
    // The eye 3 cm to the right of and 2 cm above the reference, in metres
    // (y up): the world moves left and, with y down, by +20 units.
    ViewArgs a;
    a.eye_p[0] = 0.03;
    a.eye_p[1] = 0.02;
    a.eye_p[2] = -0.5;  // 0.5 m forward (z backward in tracking space)
    RenderPose p{};
    ASSERT_EQ(a.run(&p), 1);
    EXPECT_EQ(p.view[0], -30);
    EXPECT_EQ(p.view[1], 20);
    EXPECT_EQ(p.view[2], -500);
}

TEST(VrPose, HalvesRoundAwayFromZero)
{
    // Width 3 over a tangent spread of 2: sx = 1.5 -> 98,304, ox = -1.5 + 1.5 = 0;
    // a 2.5 mm offset at 1000 units per metre is 2.5 -> 3, and -2.5 -> -3.
    ViewArgs a;
    a.width = 3;
    a.eye_p[0] = -0.0025;
    a.eye_p[1] = -0.0025;
    RenderPose p{};
    ASSERT_EQ(a.run(&p), 1);
    EXPECT_EQ(p.x_scale, 98304);
    EXPECT_EQ(p.view[0], 3);
    EXPECT_EQ(p.view[1], -3);
}

TEST(VrPose, QuaternionsMustBeRoughlyUnit)
{
    ViewArgs a;
    RenderPose p{};
    const double far[4] = {0, 0, 0, 2};  // squared norm 4
    std::memcpy(a.eye_q, far, sizeof far);
    std::memset(&p, 0x5A, sizeof p);
    EXPECT_EQ(a.run(&p), 0);
    const double near[4] = {0, 0, 0, 1.1};
    std::memcpy(a.eye_q, near, sizeof near);
    ASSERT_EQ(a.run(&p), 1);
    EXPECT_EQ(p.m[0], 4096);  // normalised to the identity
    EXPECT_EQ(p.m[4], 4096);
}

TEST(VrPose, EveryLimitRefusesWithoutWriting)
{
    struct Case {
        const char* what;
        void (*edit)(ViewArgs&);
    } cases[] = {
        {"width 0", [](ViewArgs& a) { a.width = 0; }},
        {"width 1025", [](ViewArgs& a) { a.width = 1025; }},
        {"height 513", [](ViewArgs& a) { a.height = 513; }},
        {"units 0.5", [](ViewArgs& a) { a.units = 0.5; }},
        {"units 65537", [](ViewArgs& a) { a.units = 65537; }},
        {"position NaN", [](ViewArgs& a) { a.ref_p[2] = std::numeric_limits<double>::quiet_NaN(); }},
        {"angle 1.56", [](ViewArgs& a) { a.fov[2] = 1.56; }},
        {"narrow field", [](ViewArgs& a) { a.fov[0] = 0.0, a.fov[1] = 0.04; }},
        {"translation over 65,536", [](ViewArgs& a) { a.eye_p[0] = 70.0; }},
        // A narrow view far off to one side: ox = -512 - 3.6 x 17,067.
        {"projection over 32,767",
         [](ViewArgs& a) { a.width = 1024, a.fov[0] = 1.3, a.fov[1] = std::atan(std::tan(1.3) + 0.06); }},
        {"quaternion squared norm 0.4", [](ViewArgs& a) { a.ref_q[3] = std::sqrt(0.4); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ViewArgs a;
        c.edit(a);
        RenderPose p;
        std::memset(&p, 0x5A, sizeof p);
        RenderPose untouched = p;
        EXPECT_EQ(a.run(&p), 0);
        EXPECT_EQ(std::memcmp(&p, &untouched, sizeof p), 0);
    }
}

TEST(VrPose, TransformBetweenTwoPoses)
{
    // b turned 90 degrees about the tracking y axis; a 1 m in front of b's origin.
    const double s = std::sqrt(0.5);
    const double qb[4] = {0, s, 0, s};
    const double pa[3] = {0, 0, -1};
    double m[9], t[3];
    ASSERT_EQ(vr_pose_to_transform(kIdentity, pa, qb, kOrigin, 100, m, t), 1);
    // S (B^T A) S with A = I: B^T conjugated by S.
    const double expect_m[9] = {0, 0, 1, 0, 1, 0, -1, 0, 0};
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(m[i], expect_m[i], 1e-12) << i;
    EXPECT_NEAR(t[0], 100, 1e-9);  // a lies along b's own x axis
    EXPECT_NEAR(t[1], 0, 1e-9);
    EXPECT_NEAR(t[2], 0, 1e-9);
    double m2[9] = {7}, t2[3] = {7};
    const double bad[4] = {0, 0, 0, 0};
    EXPECT_EQ(vr_pose_to_transform(bad, pa, qb, kOrigin, 100, m2, t2), 0);
    EXPECT_EQ(vr_pose_to_transform(kIdentity, pa, qb, kOrigin, 0.5, m2, t2), 0);
    EXPECT_EQ(m2[0], 7);
    EXPECT_EQ(t2[0], 7);
}

}  // namespace
