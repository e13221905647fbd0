// The resampling audio ring ("rab"): the emulation thread pushes 44,100 Hz
// frames, the host audio thread pulls at the device rate through a windowed-
// sinc polyphase filter, and a controller trims the resampling ratio (within
// +-0.5 %) so that the fill stays near its target. No dependency on SDL or
// the SPU; callers serialise push and pull (the audio device lock).
#pragma once
#include <cstdint>

extern "C" {

typedef struct RabConfig {
    uint32_t channels;        // 1 or 2
    double input_rate;        // frames per second pushed
    double output_rate;       // frames per second pulled
    uint32_t taps;            // even, at least 4
    uint32_t phases;          // at least 16
    double target_ms;         // playback starts when first reached
    double max_ms;            // sizes the ring
    double kp;                // proportional gain
    double ki;                // integral gain
    double max_adjust;        // bound of the ratio adjustment
    double error_tau_ms;      // low-pass on the fill error
    double slew_pct_per_s;    // percent of ratio change per second of output
    double deadband_ms;       // fill error ignored within target +- deadband
    double reserved_a;        // carried, not read
    double reserved_b;
} RabConfig;

typedef struct RabStats {
    uint64_t pushed;
    uint64_t pulled;
    uint64_t underruns;
    uint64_t overflow_drops;
    double last_fill_ms;
    double adjust;
} RabStats;

typedef struct RabState {
    RabConfig cfg;
    int32_t half;             // taps / 2
    float* table;             // phases x taps
    float* ring;              // ring_len x channels
    int64_t ring_len;         // frames
    uint64_t written;         // write position in frames
    double read_pos;          // in input frames
    double ratio;
    double err_filtered;
    double adjust;
    double integral;
    double gain;              // output fade, 0..1
    int32_t ready;            // the target fill was reached once
    float last[2];
    RabStats stats;
} RabState;

enum {
    RAB_OK = 0,
    RAB_ERR_NULL = 1,
    RAB_ERR_CHANNELS = 2,
    RAB_ERR_TAPS = 3,
    RAB_ERR_PHASES = 4,
    RAB_ERR_RATE = 5,
    RAB_ERR_TABLE_ALLOC = 6,
    RAB_ERR_RING_ALLOC = 7,
};

// Defaults with both rates 48,000.
void rab_config_defaults(RabConfig* config);
// 0 or an RAB_ERR_ code; the state is zeroed first.
int rab_init(RabState* state, const RabConfig* config);
// Appends interleaved signed 16-bit frames; a full ring drops its oldest.
uint32_t rab_push(RabState* state, const int16_t* frames, uint32_t count);
// Produces `count` interleaved signed 16-bit frames (silence until the target
// fill is first reached; an underrun repeats the last frame fading out).
uint32_t rab_pull(RabState* state, int16_t* out, uint32_t count);
double rab_fill_ms(const RabState* state);
// Safe to call while the other thread pushes or pulls (values may be a call old).
void rab_get_stats(const RabState* state, RabStats* out);
void rab_free(RabState* state);

}  // extern "C"
