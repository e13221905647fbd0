// Render-pass planning as pure functions: phases of the presents inside the
// planned frames, the budget, the cost model and the flip match.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "render_gl/render_pass_plan.h"

namespace {

// Checks the pass planner, the budget, the cost estimate and the flip match with fixed numbers, so
// no GL context is created. The planning tests go through this helper, which returns just the
// phases the planner reports as written, while the candidate count comes back separately. Phases
// are 16-bit fractions of the planned frames, so 500 of 4000 becomes 8192. The cost test is one
// long sequence on a single state, and its steps depend on their order.
std::vector<uint16_t> plan(RenderPassPlanInput in, uint32_t* candidates)
{
    uint16_t out[64] = {};
    const uint32_t n = render_pass_plan_phases(&in, out, candidates);
    return std::vector<uint16_t>(out, out + n);
}

using V = std::vector<uint16_t>;

// When fewer passes than candidates are allowed, pass i of k takes candidate floor((i + 0.5) * n /
// k). With a cost of 300 and a budget of 1000, three of four fit, giving indexes 0, 2 and 3. A
// budget of -1 sets no limit.
TEST(RenderPassPlan, PhasesTable)
{
    // Presents every 1000 ticks from 500 over frames [0, 4000): phases 1/8, 3/8, 5/8, 7/8.
    struct Case {
        const char* what;
        RenderPassPlanInput in;
        V want;
        // Counted before the budget or maximum thins the list, so "no budget" still expects 4,
        // whereas a maximum of 0 expects 0.
        uint32_t candidates;
    } cases[] = {
        {"all presents", {500, 1000, 0, 4000, 0, -1, 16}, {8192, 24576, 40960, 57344}, 4},
        {"first before start: the first present after it", {-2500, 1000, 0, 4000, 0, -1, 16},
         {8192, 24576, 40960, 57344}, 4},
        {"a present at the start itself is not taken", {0, 1000, 0, 4000, 0, -1, 16}, {16384, 32768, 49152}, 3},
        {"a phase below 1/64 is skipped", {50, 1000, 0, 4000, 0, -1, 16}, {17203, 33587, 49971}, 3},
        {"budget for 3 of 4 passes: spread", {500, 1000, 0, 4000, 300, 1000, 16}, {8192, 40960, 57344}, 4},
        {"no cost known, some budget: one pass", {500, 1000, 0, 4000, 0, 5, 16}, {40960}, 4},
        {"no budget", {500, 1000, 0, 4000, 0, 0, 16}, {}, 4},
        {"maximum 2", {500, 1000, 0, 4000, 0, -1, 2}, {24576, 57344}, 4},
        {"maximum 0", {500, 1000, 0, 4000, 0, -1, 0}, {}, 0},
        {"no span", {500, 1000, 0, 0, 0, -1, 16}, {}, 0},
        {"no step", {500, 0, 0, 4000, 0, -1, 16}, {}, 0},
        {"first not finite", {NAN, 1000, 0, 4000, 0, -1, 16}, {}, 0},
        {"first beyond the frames", {5000, 1000, 0, 4000, 0, -1, 16}, {}, 0},
    };
    for (const Case& c : cases) {
        // Starts at a value no row expects, so the rows wanting 0 also prove that the count is
        // written when the input is rejected.
        uint32_t n = 99;
        EXPECT_EQ(plan(c.in, &n), c.want) << c.what;
        EXPECT_EQ(n, c.candidates) << c.what;
    }
}

TEST(RenderPassPlan, AtMostSixteenOfAtMostSixtyFour)
{
    uint32_t n = 0;
    // Presents every 100 ticks from 50 over 4000: 50 is below 1/64, 39 candidates.
    const V p = plan({50, 100, 0, 4000, 0, -1, 64}, &n);
    EXPECT_EQ(n, 39u);
    // Must stop here on failure, because front() and back() are undefined on an empty vector.
    ASSERT_EQ(p.size(), 16u);
    EXPECT_EQ(p.front(), 4096) << "candidate floor(0.5 * 39 / 16) = 1, at 250";
    EXPECT_EQ(p.back(), 63078) << "candidate floor(15.5 * 39 / 16) = 37, at 3850";
    // Far more than 64 presents lie past the 1/64 limit here, so the count shows the cap.
    plan({5, 10, 0, 4000, 0, -1, 64}, &n);
    EXPECT_EQ(n, 64u);
}

// The rows fit (slack + pass) * fraction, limited to the span: (100 + 200) * 0.5 = 150. Negative
// slack counts as 0, a fraction above 1 as 1, and with both slack and pass at 0 the whole span is
// the base.
TEST(RenderPassPlan, BudgetTable)
{
    struct Case {
        double slack, pass, span, fraction, want;
    } cases[] = {
        {0, 0, 1000, 0.8, 800},   {100, 200, 1000, 0.5, 150}, {2000, 0, 1000, 1, 1000},
        {100, 0, 1000, 2, 100},   {-50, 200, 1000, 1, 200},   {0, 0, 0, 1, 0},
        {0, 0, 1000, 0, 0},       {0, 0, -5, 1, 0},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(render_pass_budget(c.slack, c.pass, c.span, c.fraction), c.want)
            << c.slack << " " << c.pass << " " << c.span << " " << c.fraction;
}

TEST(RenderPassPlan, CostModelWarmUpAverageAndReMeasure)
{
    RenderPassCost c{};
    render_pass_cost_add(&c, 10, 0);
    render_pass_cost_add(&c, 30, 0);
    EXPECT_EQ(render_pass_cost_estimate(&c), 0.0) << "warming up";
    // Had any of these three invalid samples been accepted, it would have completed the warm-up
    // and the median would not be 20.
    render_pass_cost_add(&c, -1, 0);
    render_pass_cost_add(&c, NAN, 0);
    render_pass_cost_add(&c, INFINITY, 0);
    render_pass_cost_add(&c, 20, 0);
    EXPECT_EQ(render_pass_cost_estimate(&c), 20.0) << "the median of three";
    for (int i = 0; i < 8; ++i) render_pass_cost_add(&c, 1000, 1);
    EXPECT_EQ(render_pass_cost_estimate(&c), 20.0) << "eight allocating passes in a row are left out";
    render_pass_cost_add(&c, 40, 1);
    EXPECT_EQ(render_pass_cost_estimate(&c), 25.0) << "the ninth counts: 0.75 * 20 + 0.25 * 40";

    // The accepted 40 has just reset the plan count, so exactly 29 plans pass before the
    // re-measure.
    for (int i = 1; i < 30; ++i) ASSERT_EQ(render_pass_cost_note_plan(&c), 0) << i;
    EXPECT_EQ(render_pass_cost_note_plan(&c), 1) << "the 30th plan re-measures";
    EXPECT_EQ(render_pass_cost_estimate(&c), 0.0);
    EXPECT_EQ(render_pass_cost_note_plan(&c), 0) << "not during warm-up";
    // Three samples end the new warm-up, and their median is compared with the estimate from
    // before it, 25.
    for (int i = 0; i < 3; ++i) render_pass_cost_add(&c, 10, 0);
    EXPECT_EQ(c.interval, 0u) << "10 <= 0.75 * 25: the default interval stays";
    for (int i = 0; i < 30; ++i) render_pass_cost_note_plan(&c);
    for (int i = 0; i < 3; ++i) render_pass_cost_add(&c, 9, 0);
    // The cost barely fell, so the wait doubles from the default 30 plans.
    EXPECT_EQ(c.interval, 60u) << "9 > 0.75 * 10";
    for (int i = 1; i < 60; ++i) ASSERT_EQ(render_pass_cost_note_plan(&c), 0);
    EXPECT_EQ(render_pass_cost_note_plan(&c), 1);
    for (int i = 0; i < 3; ++i) render_pass_cost_add(&c, 9, 0);
    EXPECT_EQ(c.interval, 120u);
    // Sets the state by hand to a fresh warm-up with a long interval, which avoids stepping
    // through hundreds of plans.
    c.interval = 600;
    c.previous = 9;
    c.count = 0;
    for (int i = 0; i < 3; ++i) render_pass_cost_add(&c, 9, 0);
    EXPECT_EQ(c.interval, 960u) << "twice min(interval, 480)";
    // An accepted sample restarts the count of plans since a sample.
    for (int i = 0; i < 10; ++i) render_pass_cost_note_plan(&c);
    render_pass_cost_add(&c, 9, 0);
    EXPECT_EQ(c.plans_since, 0u);
}

// Each mismatch changes one argument of a matching call. A first argument of 1 reverses the page
// test: 0 against 240 matches, and 0 against 0 does not.
TEST(RenderPassPlan, FlipMatch)
{
    EXPECT_EQ(render_pass_gen_flip_matches(0, 0, 0, 0, 320, 240, 0, 0, 0, 320, 240), 1);
    EXPECT_EQ(render_pass_gen_flip_matches(0, 0, 0, 0, 320, 240, 0, 240, 0, 320, 240), 0) << "another page";
    EXPECT_EQ(render_pass_gen_flip_matches(1, 0, 0, 0, 320, 240, 0, 240, 0, 320, 240), 1)
        << "drawn for the page the flip shows";
    EXPECT_EQ(render_pass_gen_flip_matches(1, 0, 0, 0, 320, 240, 0, 0, 0, 320, 240), 0);
    EXPECT_EQ(render_pass_gen_flip_matches(0, 0, 0, 1, 320, 240, 0, 0, 0, 320, 240), 0) << "wide flag";
    EXPECT_EQ(render_pass_gen_flip_matches(0, 0, 0, 0, 640, 240, 0, 0, 0, 320, 240), 0) << "capture size";
}

}  // namespace
