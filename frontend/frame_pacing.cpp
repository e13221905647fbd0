/*
 * Decides how fast host frames are shown and who enforces it, the driver's vsync or a wall-clock
 * pacer. The guest's video standard sets a nominal period, and a display probe replaces it with
 * the panel's own period when the two rates are close. The result lives in shared globals that the
 * vsync decision, the renderers' swap settings and the pacer all read, so a change to the period
 * or refresh rate has to be followed by applying the cadence again. The pacer itself keeps a
 * running deadline that moves on by one period per frame.
 */
#include "frontend/frame_pacing.h"

#include <cmath>
#include <cstdio>

#include "debug/latency_ring.h"
#include "frontend/frontend_services.h"
#include "frontend/netplay.h"
#include "frontend/present.h"
#include "frontend/sdl_compat.h"
#include "frontend/window.h"
#include "gpu/vk_renderer.h"
#include "render_gl/gl_renderer.h"
#include "runtime/host_clock.h"
#include "runtime/video_timing.h"

constexpr double kNtscPeriodMs = 16.683350016683352;
constexpr double kPalPeriodMs = 20.0;

double g_guest_frame_period_ms = kNtscPeriodMs;
double g_frame_period_ms = kNtscPeriodMs;
double g_host_refresh_hz = 0.0;
// Starts at -2 to differ from 0, the value stored when the window's display cannot be determined.
int32_t g_host_refresh_display_idx = -2;
uint64_t g_host_refresh_last_probe_ms = 0;
int32_t g_video_vsync = 1;
int32_t g_present_vsync_disabled = 0;
int32_t g_netplay_vsync_forced_off = 0;
int32_t g_frame_interpolation = 0, g_frame_interpolation_fps = 0, g_frame_interpolation_blend = 0;
int32_t g_mod_native_vblank_rate = 0;
int32_t g_video_timing_generation_seen = 0;
FramePacer s_frame_pacer;
uint64_t g_frame_pacer_waits = 0;

namespace {

double guest_hz() { return g_guest_frame_period_ms > 0 ? 1000.0 / g_guest_frame_period_ms : 0.0; }

// The panel runs within 2 % of the guest's rate.
bool panel_matches_guest()
{
    const double hz = guest_hz();
    return g_host_refresh_hz > 0 && g_guest_frame_period_ms > 0 &&
           std::fabs(g_host_refresh_hz - hz) <= 0.02 * hz;
}

uint64_t sdl_now() { return SDL_GetPerformanceCounter(); }
void host_sleep(uint32_t ms) { psx_host_sleep_ms(ms); }

}  // namespace

PacerClock sdl_pacer_clock() { return PacerClock{sdl_now, SDL_GetPerformanceFrequency(), host_sleep}; }

// Rounds down to whole milliseconds and holds one back, leaving the remainder to the caller's
// spin. At a 1,000,000 Hz clock with 16,683 ticks left, ms is 16 and the result is 15; under 2 ms
// left gives 0. The max_ticks limit bounds a single sleep if the deadline is far ahead.
uint32_t frame_pacing_sleep_ms(uint64_t now, uint64_t deadline, uint64_t frequency, uint64_t max_ticks)
{
    if (deadline <= now || frequency == 0) return 0;
    uint64_t remaining = deadline - now;
    if (remaining > max_ticks) remaining = max_ticks;
    const uint64_t ms = remaining * 1000 / frequency;
    return ms >= 2 ? (uint32_t)(ms - 1) : 0;
}

void frame_pacer_wait_on(FramePacer& pacer, double period_ms, const PacerClock& clock)
{
    const uint64_t f = clock.frequency;
    const uint64_t step = (uint64_t)(period_ms / 1000.0 * (double)f);
    uint64_t now = clock.now();
    // A zero deadline means the pacer has not started. Being 12 or more periods late, 240 ms at 20
    // ms per frame, restarts the schedule from now, so a long stall is not followed by a burst of
    // unpaced frames.
    if (pacer.deadline == 0 || now >= pacer.deadline + 12 * step) {
        if (pacer.deadline != 0) {
            ++pacer.restarts;
            pacer.stalled_ticks += now - pacer.deadline;
        }
        pacer.deadline = now + step;
        return;
    }
    // For a smaller delay the deadline moves just one period and the call returns at once, so the
    // following frames run without waiting until the schedule is caught up.
    if (now >= pacer.deadline) {
        pacer.deadline += step;
        return;
    }
    ++g_frame_pacer_waits;
    for (;;) {
        const uint32_t ms = frame_pacing_sleep_ms(now, pacer.deadline, f, step);
        if (ms == 0) break;
        clock.sleep_ms(ms);
        now = clock.now();
    }
    // Spins through the last stretch, which is too short to trust to a millisecond sleep.
    while (clock.now() < pacer.deadline) {
    }
    // Advances from the old deadline, not from the current time, so overshoot in one frame does
    // not add up over later ones.
    pacer.deadline += step;
}

void frame_pacer_wait(FramePacer& pacer, double period_ms)
{
    static const PacerClock clock = sdl_pacer_clock();
    frame_pacer_wait_on(pacer, period_ms, clock);
}

// Vsync may set the pace only when a refresh lasts about one guest frame and nothing else needs
// its own timing. Interpolation, netplay, an uncapped period or either vsync override each hand
// the cadence back.
int psx_present_vsync_owns_cadence()
{
    return g_video_vsync != 0 && g_present_vsync_disabled == 0 && g_frame_period_ms > 0 &&
           g_frame_interpolation == 0 && !g_netplay_vsync_forced_off && !psx_netplay_active() &&
           panel_matches_guest();
}

int present_effective_swap_interval() { return psx_present_vsync_owns_cadence() ? g_video_vsync : 0; }

// The GL and Vulkan renderers receive the vsync setting's value, while the SDL renderer only gets
// on or off.
void apply_present_cadence()
{
    const int mode = psx_present_vsync_owns_cadence() ? g_video_vsync : 0;
    if (g_gl_active) gl_renderer_set_swap_interval(mode);
    if (g_vk_active) vk_renderer_set_present_mode(mode);
    if (sdl_renderer) sdl3::SetRenderVSync(sdl_renderer, mode != 0);
    latency_ring_set_present_mode(mode);
}

// Reports the first reason that applies. The unknown-rate case must precede the last branch, which
// prints the panel's rate.
void log_present_cadence()
{
    if (psx_present_vsync_owns_cadence())
        std::printf("quarrin: present cadence: driver vsync (%.1f Hz panel; wall-clock cap %.4f ms/frame)\n",
                    g_host_refresh_hz, g_frame_period_ms);
    else if (g_frame_period_ms <= 0)
        std::printf("quarrin: present cadence: uncapped (no pacer, no vsync)\n");
    else if (g_video_vsync == 0 || g_frame_interpolation != 0 || g_netplay_vsync_forced_off ||
             psx_netplay_active())
        std::printf("quarrin: present cadence: wall-clock pacer (%.4f ms/frame)\n", g_frame_period_ms);
    else if (g_host_refresh_hz <= 0)
        std::printf("quarrin: present cadence: wall-clock pacer (%.4f ms/frame); driver vsync off "
                    "(host refresh unknown)\n",
                    g_frame_period_ms);
    else
        std::printf("quarrin: present cadence: wall-clock pacer (%.4f ms/frame); driver vsync off on "
                    "%.0f Hz panel\n",
                    g_frame_period_ms, g_host_refresh_hz);
}

void host_display_cadence_update(int32_t display, double rate_hz, uint64_t now_ms, int force_apply,
                                 int force_probe)
{
    // A stored time of 0 means no probe yet, and the <= test keeps the unsigned subtraction from
    // wrapping if the given time is earlier than the stored one.
    if (!force_probe && g_host_refresh_last_probe_ms != 0 && g_host_refresh_last_probe_ms <= now_ms &&
        display == g_host_refresh_display_idx && now_ms - g_host_refresh_last_probe_ms < 1000)
        return;
    // Stores 1 for time 0 so that the probe still counts as done.
    g_host_refresh_last_probe_ms = now_ms ? now_ms : 1;
    if (!force_apply && display == g_host_refresh_display_idx &&
        std::fabs(rate_hz - g_host_refresh_hz) <= 0.05)
        return;
    // Returns to the nominal period first, so a value tuned to a previous panel does not survive a
    // move to one that does not match.
    g_frame_period_ms = g_guest_frame_period_ms;
    g_host_refresh_display_idx = display;
    g_host_refresh_hz = rate_hz;
    const double hz = guest_hz();
    if (panel_matches_guest()) {
        // On a 60 Hz panel this gives 16.6667 ms in place of 16.6834. Keeping the guest's period
        // would let the two drift a whole refresh apart about every 17 seconds.
        g_frame_period_ms = 1000.0 / rate_hz;
        std::printf("quarrin: sync-to-host-refresh: pacing to %.1f Hz panel (%.4f ms/frame)\n", rate_hz,
                    g_frame_period_ms);
    } else if (rate_hz <= 0) {
        std::printf("quarrin: host refresh unknown; keeping %.2f Hz pacing\n", hz);
    } else {
        std::printf("quarrin: host panel %.1f Hz does not match guest cadence; keeping %.2f Hz pacing\n",
                    rate_hz, hz);
    }
    apply_present_cadence();
}

void refresh_host_display_cadence(int force_apply, int force_probe)
{
    if (!sdl_window) return;
    const uint64_t now = sdl3::GetTicks();
    sdl3::DisplayID id = sdl3::GetDisplayForWindow(sdl_window);
    // The one-second limit comes first, so that a forced apply within it costs nothing.
    if (!force_probe && g_host_refresh_last_probe_ms != 0 && g_host_refresh_last_probe_ms <= now &&
        (int32_t)id == g_host_refresh_display_idx && now - g_host_refresh_last_probe_ms < 1000)
        return;
    sdl3::DisplayMode mode;
    // Falls back to the primary display's rate when the window's display is unknown, though the
    // stored index stays 0.
    const sdl3::DisplayID probe = id ? id : sdl3::GetPrimaryDisplay();
    double rate = 0.0;
    if (sdl3::GetCurrentDisplayMode(probe, &mode) && mode.refresh_rate > 0) rate = mode.refresh_rate;
    // The last argument is 1 because the time limit was already applied above. A failed mode query
    // passes a rate of 0, which leaves pacing to the wall clock.
    host_display_cadence_update((int32_t)id, rate, now, force_apply, 1);
}

void sync_guest_cadence_to_video_standard()
{
    const int gen = psx_video_timing_generation();
    // The generation number changes the outcome only once per video timing change, so repeated
    // calls cost one comparison.
    if (gen == g_video_timing_generation_seen) return;
    g_video_timing_generation_seen = gen;
    // A mod that sets its own vblank rate keeps its period; the generation is already marked as
    // seen by then.
    if (g_mod_native_vblank_rate) return;
    const bool pal = psx_video_timing_is_pal() != 0;
    const double period = pal ? kPalPeriodMs : kNtscPeriodMs;
    if (period == g_guest_frame_period_ms) return;
    g_guest_frame_period_ms = period;
    g_frame_period_ms = period;
    std::printf("quarrin: guest video standard %s: pacing %.2f Hz\n", pal ? "PAL" : "NTSC", 1000.0 / period);
    if (sdl_window) refresh_host_display_cadence(1, 0);
    // Runs after the display refresh because it passes on the host rate and frame period that the
    // refresh may have changed.
    if (g_frame_interpolation && g_gl_active)
        gl_renderer_set_interpolation(g_frame_interpolation, g_host_refresh_hz,
                                      (double)g_frame_interpolation_fps, 1000.0 / g_frame_period_ms,
                                      g_frame_interpolation_blend);
}

// Stays true while driver vsync owns the cadence, so the wall clock still caps the rate then. It
// is false only for an uncapped period or when GL interpolation does its own timing.
int present_should_wall_pace()
{
    if (g_frame_interpolation && g_gl_active && gl_renderer_interpolation_owns_cadence()) return 0;
    return g_frame_period_ms > 0;
}
