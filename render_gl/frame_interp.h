// Frame interpolation's timing, as pure functions over small records: the
// schedule that places in-between presents inside one guest frame's interval
// (all times in performance-counter ticks, held as doubles), and the flip
// tracker that measures how many vblanks a guest frame lasts.
#pragma once
#include <cstdint>

extern "C" {

typedef struct FrameInterpSchedule {
    double prev_end;   // end of the previous phase
    double next;       // time of the next present
    double start, end; // the phase
    double interval;   // present interval
    double alpha_start, alpha_end;
} FrameInterpSchedule;

typedef struct FrameFlipTracker {
    uint32_t since;    // vblanks since the last flip (saturating at 65,535)
    uint32_t cadence;  // vblanks per guest frame, 1..4
    uint32_t flips;    // flips seen (saturating)
} FrameFlipTracker;

void frame_interpolation_schedule_reset(FrameInterpSchedule* s);
// A phase of one source interval at `now`, blending over the alpha range
// low..high: 0 (and the schedule cleared) for a missing schedule, no
// frequency, rates that are not finite, a source below 1 or above 1000, a
// target above 1000 or below the source, or intervals under one tick. A phase
// that follows the last one within four source intervals continues it
// seamlessly; otherwise the schedule restarts from now. Missed presents are
// dropped, except the phase's last one: a phase already past presents once.
int frame_interpolation_schedule_begin_phase(FrameInterpSchedule* s, double now, double frequency, double source_hz,
                                             double target_hz, double low, double high);
int frame_interpolation_schedule_begin(FrameInterpSchedule* s, double now, double frequency, double source_hz,
                                       double target_hz);
// The next present of the phase: its due tick (never before now, never after
// the end) and alpha. 0 when the phase has no present left.
int frame_interpolation_schedule_next(FrameInterpSchedule* s, double now, uint64_t* due, float* alpha);
// Whether the next present is due by both now and the limit (skipping
// presents both have passed); `consume` takes it.
int frame_interpolation_schedule_due(FrameInterpSchedule* s, double now, double limit, uint64_t* due);
void frame_interpolation_schedule_consume(FrameInterpSchedule* s);
// The phase end rounded, 0 when none.
uint64_t frame_interpolation_schedule_end(const FrameInterpSchedule* s);

void frame_flip_tracker_reset(FrameFlipTracker* t);
int frame_flip_is_new_frame(int changed, int nothing_captured, int drawn, int origin_x, int origin_y, int last_x,
                            int last_y);
// One presented vblank: the alpha range this vblank covers; returns the
// vblanks since the last flip before this one is counted.
uint32_t frame_flip_tracker_vblank(FrameFlipTracker* t, int new_frame, double* phase_low, double* phase_high);

// The moving average of one present's cost: a negative or non-finite sample
// leaves it; else 3/4 of the average and 1/4 of the sample (the sample alone
// while the average is not positive).
double render_pass_ema(double average, double sample);

}
