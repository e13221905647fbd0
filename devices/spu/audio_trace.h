// Audio trace: counters, four PCM level taps and an event ring that every stage
// of the audio path reports into. Fed from the emulation thread and, for tap 2,
// from the host audio thread; no locks (values are diagnostic).
#pragma once
#include <cstdint>

extern "C" {

enum {
    AUDIO_TAP_SPU_OUT = 0,
    AUDIO_TAP_CD_IN = 1,
    AUDIO_TAP_HOST_OUT = 2,
    AUDIO_TAP_DRY = 3,
    AUDIO_TAP_COUNT = 4,
    AUDIO_TRACE_RING = 524288,
};

// Event kinds (value, extra).
enum {
    AUDIO_EV_SPU_WRITE = 1,     // register address, value
    AUDIO_EV_PUMP = 2,          // frames due, queued bytes or ring fill in ms
    AUDIO_EV_PUMP_SKIP = 3,     // host queue full: queued bytes
    AUDIO_EV_UNDERRUN = 4,      // count, source (0 queue, 1 ring)
    AUDIO_EV_MUTE = 5,          // frames, reason
    AUDIO_EV_UNMUTE = 6,        // frames, reason
    AUDIO_EV_CD_PUSH = 7,       // guest cycle count, FIFO fill
    AUDIO_EV_DMA_TO_SPU = 8,    // words, start address
    AUDIO_EV_XA_SILENCE = 9,    // sector LBA, run length and start
    AUDIO_EV_DISCARD = 10,      // frames rendered and discarded
    AUDIO_EV_DMA_FROM_SPU = 11, // words, start address
};

typedef struct AudioTraceEvent {
    uint64_t seq;
    uint64_t out_clock;         // tap 0 total at the time
    uint32_t frame;
    uint16_t kind;
    uint16_t zero;
    int32_t value;
    int32_t extra;
} AudioTraceEvent;

typedef struct AudioTraceStats {
    uint64_t total[AUDIO_TAP_COUNT];
    uint64_t nonzero[AUDIO_TAP_COUNT];
    uint64_t loud[AUDIO_TAP_COUNT];
    int32_t peak[AUDIO_TAP_COUNT];
    uint64_t pump_calls;
    uint64_t pump_skips;
    uint64_t underruns;
    uint32_t queue_hiwater;
    uint32_t queue_lowater;     // 0 when none was reported
    uint64_t mute_events;
    uint64_t unmute_events;
    uint64_t events_total;
} AudioTraceStats;

// Zeroes taps, counters and the event ring; returns the previous noted frame.
uint32_t audio_trace_init(void);
void audio_trace_note_frame(uint32_t frame);
// Level statistics of `count` interleaved stereo frames on tap 0..3.
void audio_trace_pcm(int tap, const int16_t* frames, int count);
void audio_trace_event(uint16_t kind, int32_t value, int32_t extra);
void audio_trace_set_tap_rate(int tap, int rate);
int audio_trace_tap_rate(int tap);
void audio_trace_get_stats(AudioTraceStats* out);
uint64_t audio_trace_tap_total(int tap);
uint64_t audio_trace_events_total(void);
// The n = min(count, total, ring size) most recent events, oldest first.
uint32_t audio_trace_events_get(AudioTraceEvent* out, uint32_t count);
// Writing a tap as a WAV file is not offered: always -1.
int audio_trace_dump_wav(int tap, const char* path);

}  // extern "C"

static_assert(sizeof(AudioTraceStats) == 168, "audio trace statistics record");
