// Render-pass planning as pure functions: which sub-frame phases of the
// coming guest frames need a generated picture (the host presents that fall
// inside them), how many the budget allows at the measured cost of a pass,
// and the cost model itself (a warm-up median, then a moving average, with
// periodic re-measurement). Times are performance-counter ticks.
#pragma once
#include <cstdint>

extern "C" {

typedef struct RenderPassPlanInput {
    double first;    // the schedule's next present time
    double step;     // its present period
    double start;    // start of the planned source frames
    double span;     // their length
    double cost;     // estimated ticks per pass, 0 unknown
    double budget;   // ticks available, negative: no limit
    uint32_t maximum;  // phases the caller can take
} RenderPassPlanInput;

// Writes phases in 1/65,536 of the span (1..65,535) for the presents strictly
// inside it, at most 16, spread evenly over the candidates when fewer fit.
// Returns the number written; `candidates` gets the presents found (at most 64).
uint32_t render_pass_plan_phases(const RenderPassPlanInput* in, uint16_t* phases, uint32_t* candidates);

// Ticks a plan may spend: (slack + the last passes' ticks) times the
// fraction (at most 1), never more than the span; span * fraction when
// neither is known; 0 for a span or fraction that is not positive.
double render_pass_budget(double slack, double pass_ticks, double span, double fraction);

typedef struct RenderPassCost {
    double samples[3];
    uint32_t count;          // warm-up samples so far (3: warmed up)
    double estimate;
    double previous;         // the estimate before a re-measure, 0 none
    uint32_t interval;       // plans between re-measures, 0: the default 30
    uint32_t skipped;        // allocating samples skipped in a row
    uint32_t plans_since;    // plans since the last accepted sample
} RenderPassCost;

// One pass's ticks; `allocated`: the pass created GL objects (its time is
// not typical, so up to 8 in a row are left out).
void render_pass_cost_add(RenderPassCost* c, double ticks, int allocated);
// The estimate once warmed up, else 0.
double render_pass_cost_estimate(const RenderPassCost* c);
// Counts a plan; 1 when a re-measure starts (the warm-up begins again).
int render_pass_cost_note_plan(RenderPassCost* c);

// Whether a generation made for one display page belongs to the frame being
// captured: the same wide flag and capture size, and the same origin, or,
// when the passes drew the page the next flip shows, a different one.
int render_pass_gen_flip_matches(int flip_shown, int slot_x, int slot_y, int slot_wide, int slot_w, int slot_h,
                                 int x, int y, int wide, int w, int h);

}

// ---------------------------------------------------------------------------------
// The planner over the renderer's state, and the plug-in entries built on it.
struct CPUState;

extern "C" {

// Phases (16.16 of the planned span) for `frames` guest frames starting
// `offset` frames ahead; `candidates` gets the presents found.
uint32_t gl_renderer_pass_plan(uint32_t frames, uint32_t offset, uint32_t* phases, uint32_t capacity,
                               uint32_t* candidates);
// Closes any open generation, plans, and opens the generation the next pass
// fills. Returns the number of phases.
uint32_t psx_mod_render_pass_plan(uint32_t frames, uint32_t offset, uint32_t* phases, uint32_t capacity);

typedef struct RenderPassFrameRequest {
    uint32_t size;    // at least 20
    uint32_t frames;  // guest frames the plan covers, 1..8
    uint32_t offset;  // guest frames skipped before the span, 0..8
    uint16_t x, y, w, h;
} RenderPassFrameRequest;
// Plans the frame and runs one pass per phase: the passes that succeeded.
uint32_t psx_mod_render_pass_frame(CPUState* cpu, const RenderPassFrameRequest* request,
                                   int (*callback)(CPUState* cpu, void* user, uint32_t value), void* user);
// Hands frame generation to render passes at the rate an option names.
int psx_mod_activate_render_pass_rate(const char* package, const char* feature, const char* option, uint32_t flip);
// 1 for 0 or 1 (the flip-shown flag set), else 0 and nothing changes.
int psx_mod_set_render_pass_flip(uint32_t n);

}

static_assert(sizeof(RenderPassFrameRequest) == 20, "the frame request is 20 bytes");
