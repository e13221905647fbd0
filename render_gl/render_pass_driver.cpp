// Render-pass planning over the renderer's state: the timing accumulators of
// frame interpolation, the budget switch, the slot capacity and the cost
// model of one capture size; the plug-in entries that plan a frame, run its
// passes, and hand frame generation to render passes.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "frontend/frontend_services.h"
#include "mods/guest_api.h"
#include "render_gl/frame_interp.h"
#include "render_gl/gl_present.h"
#include "render_gl/gl_renderer.h"
#include "render_gl/render_pass_gl.h"
#include "render_gl/render_pass_plan.h"

namespace {

// The model holds measurements of one capture size, kept in the pair below;
// gl_renderer_pass_note_cost starts it afresh when the size changes.
RenderPassCost s_pass_cost{};
int s_pass_cost_w = 0, s_pass_cost_h = 0;
int s_pass_budget_pct = -1;
uint64_t s_pass_cost_rewarms = 0;
uint32_t s_pass_flip_shown = 0;
// Blend mode last requested by psx_mod_render_pass_frame. 0 equals neither of its two modes, so
// the next call sets the blend again.
uint32_t s_crossfade = 0;
uint64_t s_pass_ticks_accum = 0;
uint64_t s_idle_ticks_last = 0, s_present_ticks_last = 0, s_pass_ticks_last = 0;

// Reads the environment once, -1 marking it unread. A whole number from 5 to 100 replaces the
// default of 80: "60" gives 60, while "4", "101" and "60x" leave 80.
int budget_percent(void)
{
    if (s_pass_budget_pct < 0) {
        s_pass_budget_pct = 80;
        const char* v = std::getenv("PSX_RENDER_PASS_BUDGET");
        if (v && *v >= '0' && *v <= '9') {
            char* end = nullptr;
            const long n = std::strtol(v, &end, 10);
            if (*end == 0 && n >= 5 && n <= 100) s_pass_budget_pct = (int)n;
        }
    }
    return s_pass_budget_pct;
}

// A complete decimal number that fits 32 bits.
bool decimal(const char* v, uint32_t* out)
{
    if (!*v) return false;
    uint64_t n = 0;
    for (const char* p = v; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        n = n * 10 + (uint64_t)(*p - '0');
        // Tested after each digit, so n is below 2^32 at the next multiplication and the 64-bit
        // product cannot overflow. On failure *out keeps its old value.
        if (n > 0xFFFFFFFFull) return false;
    }
    *out = (uint32_t)n;
    return true;
}

}  // namespace

int pass_flip_shown(void) { return (int)s_pass_flip_shown; }
int pass_budget_percent(void) { return budget_percent(); }
double pass_cost_estimate_ticks(void) { return render_pass_cost_estimate(&s_pass_cost); }
uint64_t pass_cost_remeasures(void) { return s_pass_cost_rewarms; }

extern "C" {

void gl_renderer_pass_note_cost(uint64_t ticks)
{
    const GlInterpView iv = interp_view();
    if (iv.w != s_pass_cost_w || iv.h != s_pass_cost_h) {
        s_pass_cost = RenderPassCost{};
        s_pass_cost_w = iv.w;
        s_pass_cost_h = iv.h;
    }
    // The flag tells the model whether a texture or framebuffer was created since the pass began,
    // which sets such a sample apart from a pass that reused what it had.
    render_pass_cost_add(&s_pass_cost, (double)ticks, s_pass_allocs != s_pass_allocs_begin);
    s_pass_ticks_accum += ticks;
}

uint32_t gl_renderer_pass_plan(uint32_t frames, uint32_t offset, uint32_t* phases, uint32_t capacity,
                               uint32_t* candidates)
{
    // 1.
    uint32_t found = 0;
    if (candidates) *candidates = 0;
    // The accumulators are taken and zeroed before the early returns, so a plan that yields
    // nothing still starts a new measuring period.
    s_idle_ticks_last = s_idle_ticks_accum;
    s_present_ticks_last = s_present_ticks_accum;
    s_pass_ticks_last = s_pass_ticks_accum;
    s_idle_ticks_accum = s_present_ticks_accum = s_pass_ticks_accum = 0;
    const uint64_t intervals = s_intervals_since_plan;
    s_intervals_since_plan = 0;
    // 2.
    const GlInterpView iv = interp_view();
    // The comparisons are negated so that a NaN in the schedule is refused too.
    if (!capacity || !phases || gl_renderer_pass_unavailable() || !intervals || !iv.schedule ||
        !(iv.schedule->interval > 0.0) || !(iv.schedule->start > 0.0))
        return 0;
    // 3-4.
    const double fraction = budget_percent() / 100.0;
    const uint32_t slots = render_pass_slot_capacity(iv.w, iv.h);
    // One image of a slot holds the frame before the passes, so fewer than two leave no room for a
    // pass.
    if (slots < 2) return 0;
    // 5.
    const double T = (double)gl_renderer_perf_frequency() / iv.source_hz;
    // A cost measured at another capture size says nothing here; the planner is then given 0.
    const bool same_size = s_pass_cost_w == iv.w && s_pass_cost_h == iv.h;
    // Waiting and presenting time, less two presents at their average cost. With 6000 ticks idle,
    // 3000 presenting and an average of 1000, the slack is 7000.
    double slack = (double)s_idle_ticks_last + (double)s_present_ticks_last - 2.0 * s_present_cost_ema;
    if (slack < 0.0) slack = 0.0;
    RenderPassPlanInput in{};
    in.first = iv.schedule->next;
    in.step = iv.schedule->interval;
    in.start = iv.schedule->start + offset * T;
    in.span = frames * T;
    in.cost = same_size ? render_pass_cost_estimate(&s_pass_cost) : 0.0;
    in.budget = render_pass_budget(slack, (double)s_pass_ticks_last, in.span, fraction);
    // One image is set aside for the frame at phase 0: 7 slots allow 6 passes. Slots end at 17, so
    // the result also fits out[16].
    in.maximum = capacity < slots - 1 ? capacity : slots - 1;
    // 6.
    uint16_t out[16];
    uint32_t n = render_pass_plan_phases(&in, out, &found);
    // When the model asks to be measured again, the same plan is repeated with cost 0, and the
    // second result replaces the first.
    if (found && same_size && render_pass_cost_note_plan(&s_pass_cost)) {
        ++s_pass_cost_rewarms;
        in.cost = 0.0;
        n = render_pass_plan_phases(&in, out, &found);
    }
    for (uint32_t i = 0; i < n; i++) phases[i] = out[i];
    if (candidates) *candidates = found;
    return n;
}

uint32_t psx_mod_render_pass_plan(uint32_t frames, uint32_t offset, uint32_t* phases, uint32_t capacity)
{
    // Comes before the argument checks, so a refused call also ends the previous generation.
    render_pass_close_generation();
    if (offset > 8 || frames < 1 || frames > 8 || !phases || !capacity || transaction_status(0) != 0) return 0;
    uint32_t candidates = 0;
    const uint32_t n = gl_renderer_pass_plan(frames, offset, phases, capacity, &candidates);
    render_pass_note_plan(candidates, n);
    // A generation is opened for a plan that has at least one phase.
    if (n) render_pass_open_generation(frames);
    return n;
}

uint32_t psx_mod_render_pass_frame(CPUState* cpu, const RenderPassFrameRequest* request,
                                   int (*callback)(CPUState*, void*, uint32_t), void* user)
{
    // Passes refused or disabled: the in-between frames fall back to a
    // motion-adaptive cross-fade; otherwise they come from the passes.
    const uint32_t status = transaction_status(0);
    const uint32_t blend = status == RENDER_PASS_REFUSED || status == RENDER_PASS_DISABLED ? 1 : 2;
    if (blend != s_crossfade) {
        psx_mod_set_frame_interpolation_blend(blend);
        s_crossfade = blend;
    }
    // Checked after the blend switch above, so even a malformed request leaves the right blend
    // mode set.
    if (!cpu || !request || !callback || request->size < sizeof(RenderPassFrameRequest) || !request->frames ||
        !request->w || !request->h)
        return 0;
    uint32_t phases[16];
    const uint32_t n = psx_mod_render_pass_plan(request->frames, request->offset, phases, 16);
    uint32_t done = 0;
    for (uint32_t i = 0; i < n; i++) {
        const RenderPassRequest r{16, phases[i], request->x, request->y, request->w, request->h};
        // Counts the passes that succeeded; a failed one does not stop those after it.
        done += psx_mod_render_pass(cpu, &r, callback, user) ? 1 : 0;
    }
    return done;
}

int psx_mod_set_render_pass_flip(uint32_t n)
{
    // A value above 1 is refused and the earlier setting stays, unlike
    // gl_renderer_pass_set_flip_shown, which turns any nonzero value into 1.
    if (n > 1) return 0;
    s_pass_flip_shown = n;
    return 1;
}

int gl_renderer_pass_set_flip_shown(int on)
{
    s_pass_flip_shown = on ? 1 : 0;
    return (int)s_pass_flip_shown;
}

int psx_mod_activate_render_pass_rate(const char* package, const char* feature, const char* option, uint32_t flip)
{
    // The rate stays 0 when a name is null, the option cannot be read, or its value is "display"
    // or not a 32-bit decimal number.
    uint32_t rate = 0;
    if (package && feature && option) {
        char value[17];
        if (psx_mod_option_value(package, feature, option, value, sizeof value) && std::strcmp(value, "display") != 0 &&
            !decimal(value, &rate))
            rate = 0;
    }
    s_crossfade = 0;
    // The settings are applied in order and the first failure ends the call; those already made
    // are not undone.
    if (!psx_mod_set_frame_interpolation_source(1)) return 0;
    if (!psx_mod_set_render_pass_flip(flip)) return 0;
    if (!psx_mod_set_frame_interpolation_blend(2)) return 0;
    return psx_mod_set_frame_interpolation(rate);
}

}  // extern "C"
