// Stereo pairs as plug-ins ask for them: the current frame rendered twice,
// each eye as a render pass from the same checkpoint, within a time budget,
// published together or not at all; and the stereo record that explains
// what happened to the last pair.
#include <cstring>

#include "overlay/overlay_loader.h"
#include "render_gl/gl_renderer.h"
#include "render_gl/render_pass.h"
#include "render_gl/stereo.h"
#include "runtime/cycles.h"
#include "runtime/memory.h"
#include "runtime/video_timing.h"

RenderStereoStats s_stereo = [] {
    RenderStereoStats s{};
    s.current_eye = s.failed_eye = -1;
    return s;
}();

namespace {

constexpr int kMaxSkips = 29;           // the 30th consecutive over-budget pair runs anyway
constexpr double kCyclesPerMs = 33868.8;

int s_pair_busy = 0;   // a pair's eyes are being rendered
int s_pair_retry = 0;  // consecutive over-budget skips

struct EyeContext {
    RenderPassCallback callback;
    void* user;
    uint32_t eye;
};

bool arguments_ok(const CPUState* cpu, const RenderPassRequest* r, RenderPassCallback callback)
{
    return cpu && callback && r && r->size >= sizeof(RenderPassRequest) && r->value >= 1 && r->value <= 8 && r->w &&
           r->h && (uint32_t)r->x + r->w <= 1024 && (uint32_t)r->y + r->h <= 512;
}

double now_ms(void)
{
    const uint64_t f = gl_renderer_perf_frequency();
    return f ? (double)gl_renderer_perf_ticks() * 1000.0 / (double)f : 0.0;
}

RenderPassStats pass_stats(void)
{
    RenderPassStats s;
    render_pass_get_stats(&s);
    return s;
}

int pair_failed(uint64_t serial)
{
    ++s_stereo.failed;
    s_stereo.failed_serial = serial;
    s_stereo.failed_last_published = s_stereo.last_serial;
    s_stereo.failed_eye = s_stereo.current_eye;
    s_stereo.failed_reason = s_stereo.reason;
    s_stereo.current_eye = -1;
    gl_renderer_stereo_stage_reset();
    s_pair_busy = 0;
    return 0;
}

}  // namespace

extern "C" {

int stereo_eye_draw(CPUState* cpu, void* context, uint32_t)
{
    const EyeContext* c = static_cast<const EyeContext*>(context);
    return c->callback(cpu, c->user, c->eye);
}

int psx_mod_render_stereo(CPUState* cpu, const RenderPassRequest* request, RenderPassCallback callback, void* user)
{
    // 1. A callback asking for a pair while its own pair runs gets nothing.
    if (s_pair_busy) return 0;
    const uint64_t serial = ++s_stereo.requests;
    s_stereo.current_eye = -1;
    // 2.
    if (!arguments_ok(cpu, request, callback)) {
        ++s_stereo.refused;
        s_stereo.reason = "arguments";
        return 0;
    }
    if (transaction_status(1) != RENDER_PASS_OK) {
        ++s_stereo.refused;
        s_stereo.reason = "status";
        return 0;
    }
    // 3. A pair that costs more than the frames it may take is skipped, but
    // never for good: the streak ends with a pair that runs and re-measures.
    const double budget_ms = request->value * (double)g_psx_vblank_cycles / kCyclesPerMs * 0.8;
    if (s_stereo.average_ms > budget_ms && s_pair_retry < kMaxSkips) {
        ++s_pair_retry;
        ++s_stereo.skipped;
        return 0;
    }
    s_pair_retry = 0;
    // 4. The point both eyes start from.
    if (g_overlay_flush_pending_cycles) g_overlay_flush_pending_cycles();
    const uint64_t cycle = psx_cycle_count, stores = g_guest_store_count;
    const RenderPassStats before = pass_stats();
    s_stereo.reason = nullptr;
    std::memset(s_stereo.eye_start_cycle, 0, sizeof s_stereo.eye_start_cycle);
    std::memset(s_stereo.eye_state_hash, 0, sizeof s_stereo.eye_state_hash);
    gl_renderer_stereo_stage_reset();
    s_pair_busy = 1;
    render_pass_advance_plan_serial();  // no eye reuses backups across pairs
    const double t0 = now_ms();
    // 5. The eyes.
    int ok = 1;
    for (int eye = 0; eye < 2 && ok; ++eye) {
        s_stereo.current_eye = eye;
        if (psx_cycle_count != cycle || g_guest_store_count != stores) {
            s_stereo.reason = "checkpoint_changed";
            ok = 0;
            break;
        }
        RenderPassRequest r = *request;
        r.size = sizeof r;
        r.value = 0;
        EyeContext context{callback, user, (uint32_t)eye};
        if (!render_transaction(cpu, &r, stereo_eye_draw, &context, eye)) {
            if (!s_stereo.reason)
                s_stereo.reason = pass_stats().faults == before.faults ? "eye_refused_or_discarded" : "eye_abort";
            ok = 0;
        }
    }
    // 6. Two eyes of one moment, or none.
    if (!s_stereo.reason) {
        const RenderPassStats after = pass_stats();
        if (after.verify_mismatches != before.verify_mismatches ||
            s_stereo.eye_start_cycle[0] != s_stereo.eye_start_cycle[1] ||
            (verify_on() && s_stereo.eye_state_hash[0] != s_stereo.eye_state_hash[1])) {
            s_stereo.reason = "eye_checkpoint_mismatch";
            ok = 0;
        }
    }
    // 7.
    const double ms = now_ms() - t0;
    s_stereo.last_ms = ms;
    s_stereo.average_ms = s_stereo.average_ms <= 0.0 ? ms : 0.9 * s_stereo.average_ms + 0.1 * ms;
    // 8.
    if (ok) {
        if (gl_renderer_stereo_publish(serial, cycle, s_stereo.eye_view)) {
            ++s_stereo.published;
            s_stereo.last_serial = serial;
            s_stereo.last_cycle = cycle;
            s_stereo.current_eye = -1;
            s_pair_busy = 0;
            return 1;
        }
        s_stereo.reason = "pair_publish";
    }
    // 9. The staged eyes are dropped; the published pair stays.
    return pair_failed(serial);
}

int psx_mod_render_stereo_status(void) { return s_pair_busy ? RENDER_PASS_BUSY : (int)transaction_status(1); }

void render_stereo_get_stats(RenderStereoStats* out)
{
    if (out) *out = s_stereo;
}

void render_stereo_note_eye_start(int eye, uint64_t cycle, uint64_t hash)
{
    if (eye < 0 || eye >= 2) return;
    s_stereo.eye_start_cycle[eye] = cycle;
    s_stereo.eye_state_hash[eye] = hash;
}

void render_stereo_note_eye_view(int eye, const int32_t view[3])
{
    if (eye < 0 || eye >= 2 || !view) return;
    std::memcpy(s_stereo.eye_view[eye], view, sizeof s_stereo.eye_view[eye]);
}

void render_stereo_fail_eye(int eye, const char* reason)
{
    if (eye < 0 || eye >= 2 || s_stereo.reason) return;
    s_stereo.reason = reason;
}

void render_stereo_reset_session(void)
{
    s_stereo = RenderStereoStats{};
    s_stereo.current_eye = -1;
    s_stereo.failed_eye = -1;
    s_pair_busy = 0;
    s_pair_retry = 0;
}

}  // extern "C"
