/*
 * Chooses which presents inside a span get a pass and keeps the cost figure that limits their
 * number. The functions hold no state of their own: the cost model lives in the caller's
 * RenderPassCost, and the rest works on arguments alone. Pass times go in through
 * render_pass_cost_add, and the resulting estimate and the ticks from render_pass_budget are the
 * cost and budget a plan takes. Until three samples are in, the estimate reads 0, which the
 * planner treats as unknown.
 */
#include "render_gl/render_pass_plan.h"

#include <algorithm>
#include <cmath>

extern "C" {

uint32_t render_pass_plan_phases(const RenderPassPlanInput* in, uint16_t* phases, uint32_t* candidates)
{
    if (candidates) *candidates = 0;
    if (!in || !phases || in->maximum == 0 || !(in->span > 0) || !(in->step > 0) || !std::isfinite(in->first) ||
        !std::isfinite(in->step) || !std::isfinite(in->start) || !std::isfinite(in->span))
        return 0;
    double t = in->first;
    // The + 1 moves a present that falls exactly on the start to the next one: start 100, step 10,
    // first 80 gives 80 + 3 * 10 = 110.
    if (t <= in->start) t += (std::floor((in->start - t) / in->step) + 1) * in->step;
    const double end = in->start + in->span;
    if (t >= end) return 0;
    double found[64];
    uint32_t n_found = 0;
    for (; t < end && n_found < 64; t += in->step) {
        const double phase = (t - in->start) / in->span;
        if (phase >= 1.0) break;
        // Presents in the first 1/64 of the span are dropped and do not count as candidates.
        if (phase < 1.0 / 64) continue;
        found[n_found++] = phase;
    }
    if (candidates) *candidates = n_found;
    uint32_t n = std::min({n_found, in->maximum, 16u});
    if (in->budget >= 0) {
        // At an unknown cost, a positive budget allows one pass and a zero budget none. Budget 25
        // at cost 10 allows 2.
        double allowed = in->cost > 0 ? std::floor(in->budget / in->cost) : in->budget > 0 ? 1 : 0;
        if (allowed < n) n = (uint32_t)allowed;
    }
    if (n == 0) return 0;
    auto encode = [](double phase) {
        // Rounding can reach 65536, which would wrap to 0 in 16 bits, so the clamp holds it at
        // 65535.
        const double v = std::floor(phase * 65536.0 + 0.5);
        return (uint16_t)std::clamp(v, 1.0, 65535.0);
    };
    uint32_t written = 0;
    if (n == n_found) {
        for (uint32_t k = 0; k < n; ++k) phases[written++] = encode(found[k]);
        return written;
    }
    int64_t last = -1;
    for (uint32_t k = 0; k < n; ++k) {
        // Takes the middle of each of n equal shares: 5 found and n = 2 picks indices 1 and 3.
        int64_t i = (int64_t)std::floor((k + 0.5) * n_found / n);
        if (i > (int64_t)n_found - 1) i = n_found - 1;
        if (i == last) continue;
        last = i;
        phases[written++] = encode(found[i]);
    }
    return written;
}

double render_pass_budget(double slack, double pass_ticks, double span, double fraction)
{
    if (!(span > 0) || !(fraction > 0)) return 0;
    if (fraction > 1) fraction = 1;
    // Negative inputs count as 0: slack 3, pass ticks 5 and fraction 0.5 give 4.
    if (slack > 0 || pass_ticks > 0) return std::min(span, (std::max(slack, 0.0) + std::max(pass_ticks, 0.0)) * fraction);
    return span * fraction;
}

void render_pass_cost_add(RenderPassCost* c, double ticks, int allocated)
{
    if (!c || !(ticks >= 0) || !std::isfinite(ticks)) return;
    // The ninth allocating sample in a row is accepted, so constant allocation cannot keep the
    // estimate from forming.
    if (allocated && c->skipped < 8) {
        ++c->skipped;
        return;
    }
    c->skipped = 0;
    c->plans_since = 0;
    if (c->count < 3) {
        c->samples[c->count++] = ticks;
        if (c->count < 3) return;
        double s[3] = {c->samples[0], c->samples[1], c->samples[2]};
        std::sort(s, s + 3);
        // The median keeps one outlier among the three from setting the estimate.
        c->estimate = s[1];
        if (c->previous > 0) {
            // A cost down to 75% or less of the old one returns to the default interval. Otherwise
            // the waits grow 60, 120, 240, 480 and stay at 960.
            if (c->estimate <= 0.75 * c->previous)
                c->interval = 0;
            else
                c->interval = c->interval == 0 ? 60 : 2 * std::min(c->interval, 480u);
            c->previous = 0;
        }
        return;
    }
    c->estimate = c->estimate <= 0 ? ticks : 0.75 * c->estimate + 0.25 * ticks;
}

double render_pass_cost_estimate(const RenderPassCost* c) { return c && c->count >= 3 ? c->estimate : 0; }

int render_pass_cost_note_plan(RenderPassCost* c)
{
    if (!c || c->count < 3) return 0;
    // Each accepted sample zeroes this count, so a re-measure starts only after a full interval of
    // plans without one.
    ++c->plans_since;
    if (c->plans_since < (c->interval ? c->interval : 30)) return 0;
    c->previous = c->estimate;
    c->count = c->skipped = c->plans_since = 0;
    return 1;
}

int render_pass_gen_flip_matches(int flip_shown, int sx, int sy, int swide, int sw, int sh, int x, int y, int wide,
                                 int w, int h)
{
    if (swide != wide || sw != w || sh != h) return 0;
    const bool same = sx == x && sy == y;
    return flip_shown ? !same : same;
}

}
