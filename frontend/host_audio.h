// Host audio output: the one SDL audio stream, the pump that renders the SPU
// for the guest time elapsed and hands it to the resampling ring (or, in the
// legacy mode, queues it on the stream), and the ring's pull callback.
//
// Threads: the pump and everything else here run on the emulation thread;
// sdl_drc_callback runs on the SDL audio thread under the stream's lock, and
// the pump pushes into the ring only while holding that same lock.
#pragma once
#include <cstdint>

#include "frontend/audio_ring.h"

extern "C" {

// ---- The SDL audio stream ----
typedef void (*PsxAudioPullFn)(void* user, uint8_t* buffer, int bytes);

typedef struct PsxSdlAudioSpec {
    int32_t freq;
    uint32_t format;          // SDL sample format: signed 16-bit little-endian
    uint8_t channels;         // 2
    uint16_t samples;         // buffer size hint in frames (1024)
    int32_t pull_mode;        // 1: the device pulls through `callback`
    PsxAudioPullFn callback;  // null: frames are queued with psx_sdl_audio_queue
    void* userdata;
} PsxSdlAudioSpec;

// Opens the default playback device; returns its id, or 0 when it cannot be
// opened or a stream is already open. `result` receives the request.
uint32_t psx_sdl_audio_open(const PsxSdlAudioSpec* spec, PsxSdlAudioSpec* result);
void psx_sdl_audio_resume(void);
void psx_sdl_audio_close(void);
void psx_sdl_audio_clear(void);
// Bytes queued on a queueing stream (0 without one).
uint32_t psx_sdl_audio_queued_size(void);
// 0 when queued, -1 without a stream or when SDL refuses the data.
int psx_sdl_audio_queue(const void* bytes, uint32_t length);
void psx_sdl_audio_lock(void);
void psx_sdl_audio_unlock(void);

// ---- Front-end state shared with the host frame ----
enum { SDL_AUDIO_BUF_FRAMES = 2048, AUDIO_FADE_FRAMES = 1764 };
extern uint32_t sdl_audio_device;            // 0 when no stream is open
extern int16_t sdl_audio_buf[SDL_AUDIO_BUF_FRAMES * 2];
extern int32_t sdl_audio_fadein_left;        // frames of start fade still to apply
extern int32_t s_audio_gate;                 // 0 pump, 1 do nothing, 2 render and discard
extern int32_t g_audio_host_rate;            // device rate, for statistics
extern uint64_t g_legacy_underruns;
extern int32_t g_audio_cycle_resync;         // restart the pump's cycle base
extern int32_t g_audio_unmute_resync;        // take the ring's underruns as the new baseline
extern uint64_t g_audio_sink_frames;         // frames rendered and discarded by the sink
extern RabState s_drc;
extern int32_t s_drc_ready;

// QUARRIN_AUDIO_LEGACY set, not empty and not beginning with '0' (read once).
bool audio_legacy_mode(void);

// Renders the SPU for the guest cycles elapsed since the last call (768 per
// frame, at most 2,048 frames) and hands them on, or discards them.
void sdl_audio_pump(bool discard);
// The scheduler's mid-frame pump: follows s_audio_gate.
void sdl_audio_pump_midframe(void);
// The ring's pull callback (SDL audio thread).
void sdl_drc_callback(void* user, uint8_t* buffer, int bytes);

// Output statistics for the debug server; 1 with the ring in use, otherwise
// whether a device is open (legacy figures).
int psx_audio_out_stats(double* fill_ms, double* target_ms, uint64_t* underruns, uint64_t* overflows,
                        double* adjust, int* legacy, int* host_rate);

// Start-up's audio device sequence: SDL's audio subsystem, the stream at
// `freq` Hz (pulling from the ring unless legacy), the ring, the rates, resume.
// Returns the device id, 0 when audio is unavailable (the pump then renders
// without output).
uint32_t psx_host_audio_start(int freq);
// Shutdown: clears and closes the stream, frees the ring.
void psx_host_audio_shutdown(void);

}  // extern "C"
