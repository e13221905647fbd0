// Display cadence and frame pacing: whether the wall-clock pacer or the
// driver's vsync sets the pace of presented frames, the pacing period kept in
// step with the guest's video standard and the panel's refresh rate, the
// swap interval handed to the active presenter, and the pacer itself (a fixed
// cadence on the performance counter: a coarse sleep, then a short spin).
// Main thread only.
#pragma once
#include <cstdint>

extern double g_guest_frame_period_ms;  // 16.683350016683352 (NTSC) or 20.0 (PAL)
extern double g_frame_period_ms;        // what the pacer uses; 0 or less: uncapped
extern double g_host_refresh_hz;        // 0: unknown
extern int32_t g_host_refresh_display_idx;   // display of the last probe, -2 never
extern uint64_t g_host_refresh_last_probe_ms;  // 0 never
extern int32_t g_video_vsync;               // configured swap interval, 0 off
extern int32_t g_present_vsync_disabled;    // vsync switched off for good after slow presents
extern int32_t g_netplay_vsync_forced_off;
extern int32_t g_frame_interpolation, g_frame_interpolation_fps, g_frame_interpolation_blend;
extern int32_t g_mod_native_vblank_rate;    // a mod owns the vblank rate: leave the periods
extern int32_t g_video_timing_generation_seen;

struct FramePacer {
    uint64_t deadline = 0;  // next deadline in counter ticks, 0 not started
    // Restarts after a stall, and how late those calls were in all: the time
    // the machine, not the pacer, took from the cadence.
    uint64_t restarts = 0, stalled_ticks = 0;
};
extern FramePacer s_frame_pacer;
extern uint64_t g_frame_pacer_waits;  // calls that slept or spun to a deadline

// The counter and sleep the pacer runs on (tests give their own).
struct PacerClock {
    uint64_t (*now)(void);
    uint64_t frequency;
    void (*sleep_ms)(uint32_t ms);
};
PacerClock sdl_pacer_clock();

// Waits for the pacer's next deadline, one period after the last. A first
// call, or one twelve or more periods late, restarts the cadence and returns
// at once; a late call returns at once and keeps the cadence.
void frame_pacer_wait(FramePacer& pacer, double period_ms);
void frame_pacer_wait_on(FramePacer& pacer, double period_ms, const PacerClock& clock);
// The pacer's sleep rule: whole milliseconds, one short of the deadline, at most
// max_ticks ahead; 0 when under 2 ms remain.
uint32_t frame_pacing_sleep_ms(uint64_t now, uint64_t deadline, uint64_t frequency,
                               uint64_t max_ticks);

// Probes the window's display at most once a second (unless forced) and
// paces to the panel when it is within 2 % of the guest rate.
void refresh_host_display_cadence(int force_apply, int force_probe);
// The probe's decision for a known display and rate (0 = unknown).
void host_display_cadence_update(int32_t display, double rate_hz, uint64_t now_ms, int force_apply,
                                 int force_probe);
int psx_present_vsync_owns_cadence();
int present_effective_swap_interval();
void log_present_cadence();
void apply_present_cadence();
// Every vblank: the pacing period follows the guest's NTSC/PAL standard.
void sync_guest_cadence_to_video_standard();
// Whether the host frame waits on the pacer at all.
int present_should_wall_pace();
