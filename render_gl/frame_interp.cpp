/*
 * Places presents inside a source frame's phase and measures how many vblanks such a frame lasts.
 * Beginning a phase sets its bounds and next slot; frame_interpolation_schedule_next then hands
 * out slots with their alpha until the phase is used up, while the due and consume calls split
 * that step into a test and an advance. The flip tracker yields a low and high fraction in the
 * form the phase's alpha range takes. All state is in the caller's records, and nothing here locks
 * them.
 */
#include "render_gl/frame_interp.h"

#include <cmath>

namespace {

double clamp01(double v) { return v < 0.0 ? 0.0 : v > 1.0 ? 1.0 : v; }
uint64_t round_tick(double t) { return t <= 0.0 ? 0 : (uint64_t)std::llround(t); }

// The latest next + m * interval (m >= 0) that is not after `limit`.
double skip_to(double next, double interval, double limit)
{
    // Also covers a limit before next, so the result never moves back. With next 100, interval 10
    // and limit 137, three whole intervals are added, giving 130.
    if (limit < next + interval) return next;
    return next + std::floor((limit - next) / interval) * interval;
}

}  // namespace

extern "C" {

void frame_interpolation_schedule_reset(FrameInterpSchedule* s)
{
    if (s) *s = FrameInterpSchedule{};
}

int frame_interpolation_schedule_begin_phase(FrameInterpSchedule* s, double now, double f, double src, double tgt,
                                             double low, double high)
{
    if (!s) return 0;
    if (f == 0.0 || !std::isfinite(src) || !std::isfinite(tgt) || src < 1.0 || src > 1000.0 || tgt > 1000.0 ||
        src > tgt || f / src < 1.0 || f / tgt < 1.0) {
        frame_interpolation_schedule_reset(s);
        return 0;
    }
    const double I = f / tgt, S = f / src;
    const double E = s->prev_end;
    // Continues from the old end E when it is at most one source interval ahead of now and at most
    // four behind: with S = 100 and E = 1000, any now from 900 to 1400. Continuing leaves next
    // alone, so the present spacing carries across the phase boundary.
    if (E <= 0.0 || E > now + S || now > E + 4.0 * S) {
        s->next = now + I;
        s->start = now;
        s->end = now + S;
    } else {
        s->start = E;
        s->end = E + S;
    }
    s->prev_end = s->end;
    s->interval = I;
    s->alpha_start = clamp01(low);
    const double hi = clamp01(high);
    // An inverted range collapses to its low end, so alpha never falls within a phase.
    s->alpha_end = hi > s->alpha_start ? hi : s->alpha_start;
    // Presents already past are dropped, but never the phase's last one: a
    // phase that lies wholly behind now (the guest or the presents ran slower
    // than the source rate) still shows its newest frame once, at now, instead
    // of nothing until the schedule restarts.
    const double last = s->end + 0.5;
    if (now >= s->next + I) s->next = skip_to(s->next, I, now < last ? now : last);
    return 1;
}

int frame_interpolation_schedule_begin(FrameInterpSchedule* s, double now, double f, double src, double tgt)
{
    return frame_interpolation_schedule_begin_phase(s, now, f, src, tgt, 0.0, 1.0);
}

int frame_interpolation_schedule_next(FrameInterpSchedule* s, double now, uint64_t* due, float* alpha)
{
    // The half tick lets a slot that floating-point sums push just past the end still count as the
    // last one.
    if (!s || s->interval <= 0.0 || s->next > s->end + 0.5) return 0;
    const double slot = s->next;
    s->next += s->interval;
    // A late slot is shown at now and blended for now, not for its planned time: in a phase
    // 1000..1100, slot 1050 asked for at 1070 gives due 1070 and fraction 0.7.
    double c = slot < now ? now : slot;
    if (c > s->end) c = s->end;
    const double frac = s->end <= s->start ? 1.0 : clamp01((c - s->start) / (s->end - s->start));
    if (due) *due = round_tick(c);
    if (alpha) *alpha = (float)(s->alpha_start + (s->alpha_end - s->alpha_start) * frac);
    return 1;
}

int frame_interpolation_schedule_due(FrameInterpSchedule* s, double now, double limit, uint64_t* due)
{
    if (!s || s->interval <= 0.0 || s->next <= 0.0) return 0;
    const double I = s->interval;
    // Skips only up to the earlier of the two times: with next 100, interval 10, now 135 and limit
    // 128, the slot becomes 120. It stays there, reported again by each call, until consumed.
    if (now >= s->next + I && limit >= s->next + I) s->next = skip_to(s->next, I, now < limit ? now : limit);
    if (now >= s->next && limit >= s->next) {
        if (due) *due = round_tick(s->next);
        return 1;
    }
    return 0;
}

void frame_interpolation_schedule_consume(FrameInterpSchedule* s)
{
    if (s && s->interval > 0.0) s->next += s->interval;
}

uint64_t frame_interpolation_schedule_end(const FrameInterpSchedule* s) { return s ? round_tick(s->end) : 0; }

void frame_flip_tracker_reset(FrameFlipTracker* t)
{
    if (t) *t = FrameFlipTracker{0, 1, 0};
}

int frame_flip_is_new_frame(int changed, int nothing_captured, int drawn, int ox, int oy, int lx, int ly)
{
    return changed || nothing_captured || drawn || ox != lx || oy != ly;
}

uint32_t frame_flip_tracker_vblank(FrameFlipTracker* t, int new_frame, double* lo, double* hi)
{
    if (!t) {
        if (lo) *lo = 0.0;
        if (hi) *hi = 1.0;
        return 0;
    }
    // A zero-filled record has cadence 0, which would divide by zero below.
    if (t->cadence == 0) t->cadence = 1;
    if (new_frame) {
        // The first flip has no earlier one to measure from, so it leaves the cadence as it is.
        if (t->flips > 0) {
            uint32_t c = t->since < 1 ? 1 : t->since;
            t->cadence = c > 4 ? 4 : c;
            if (t->flips < 0xFFFFFFFFu) ++t->flips;
        } else {
            t->flips = 1;
        }
        t->since = 0;
    }
    // With cadence 2, a frame's vblanks cover 0 to 0.5, then 0.5 to 1; a frame held longer stays
    // at 1 to 1.
    if (lo) *lo = clamp01((double)t->since / t->cadence);
    if (hi) *hi = clamp01((double)(t->since + 1) / t->cadence);
    const uint32_t was = t->since;
    if (t->since < 65535) ++t->since;
    return was;
}

double render_pass_ema(double average, double sample)
{
    // Written as a negation so that NaN, which fails every comparison, is rejected too.
    if (!(sample >= 0.0) || !std::isfinite(sample)) return average;
    return average <= 0.0 ? sample : 0.75 * average + 0.25 * sample;
}

}
