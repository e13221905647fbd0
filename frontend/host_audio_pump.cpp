// The audio pump: renders the SPU for the guest time that has passed and
// hands the frames to the resampling ring (or queues them in the legacy
// mode); the ring's pull callback; start-up's and shutdown's audio steps.
#include <SDL.h>

#include <cstdlib>
#include <cstring>

#include "devices/spu/audio_trace.h"
#include "devices/spu/spu.h"
#include "frontend/host_audio.h"
#include "frontend/netplay.h"
#include "frontend/sdl_compat.h"
#include "runtime/cycles.h"
#include "savestate/host_osd.h"

// Turns elapsed guest cycles into SPU frames and carries them to the host device. The pump works
// out how many frames are due, renders them, applies fade and volume, then pushes into the ring
// or, in legacy mode, queues bytes on the stream. On the ring path the audio thread pulls through
// the callback, so the ring is shared between two threads and the stream's lock guards the push.
// Start-up opens the device before the ring exists, and s_drc_ready tells both sides whether the
// ring may be used.
uint32_t sdl_audio_device = 0;
int16_t sdl_audio_buf[SDL_AUDIO_BUF_FRAMES * 2];
int32_t sdl_audio_fadein_left = 0;
int32_t s_audio_gate = 0;
int32_t g_audio_host_rate = 0;
uint64_t g_legacy_underruns = 0;
int32_t g_audio_cycle_resync = 0;
int32_t g_audio_unmute_resync = 0;
uint64_t g_audio_sink_frames = 0;
RabState s_drc;
int32_t s_drc_ready = 0;

namespace {

constexpr uint32_t kBytesPerFrame = 4;
// More than 200 ms queued (176,400 bytes per second): skip queueing.
constexpr uint32_t kLegacyQueueLimit = 35281;

bool s_pump_started = false;
// Base and remainder of the cycle-to-frame conversion; the carry stays below SPU_SAMPLE_CYCLES, so
// fractions of a frame are not lost between calls.
uint64_t s_last_cycles = 0;
uint64_t s_cycle_carry = 0;
// Set by the first successful legacy queueing, so that the empty queue before it does not count as
// an underrun.
bool s_had_audio = false;
uint64_t s_prev_underruns = 0;

// Works in place on interleaved stereo. The fade counter drops only by frames that pass through
// here, so discarded or skipped audio does not use up the fade.
void apply_fade_and_volume(int16_t* buf, uint32_t frames)
{
    if (sdl_audio_fadein_left > 0) {
        const int32_t left = sdl_audio_fadein_left;
        const uint32_t m = (uint32_t)left < frames ? (uint32_t)left : frames;
        for (uint32_t i = 0; i < m; ++i) {
            // Gain rises linearly as the counter falls: with 1,764 left it is 0, with 882 left
            // 0.5, with 441 left 0.75.
            const double g = 1.0 - (double)(left - (int32_t)i) / (double)AUDIO_FADE_FRAMES;
            buf[2 * i] = (int16_t)(buf[2 * i] * g);
            buf[2 * i + 1] = (int16_t)(buf[2 * i + 1] * g);
        }
        sdl_audio_fadein_left = left - (int32_t)m;
    }
    const int v = host_volume_get();
    // At 100 or above the samples stay untouched; a negative volume is treated as silence.
    if (v < 100) {
        const int vol = v < 0 ? 0 : v;
        for (uint32_t i = 0; i < frames * 2; ++i) buf[i] = (int16_t)(buf[i] * vol / 100);
    }
}

}  // namespace

extern "C" {

bool audio_legacy_mode(void)
{
    static int cached = -1;
    if (cached < 0) {
        const char* e = std::getenv("QUARRIN_AUDIO_LEGACY");
        cached = (e && e[0] && e[0] != '0') ? 1 : 0;
    }
    return cached != 0;
}

// Rendering follows guest time whether or not there is somewhere to send the result: can_push
// decides only the hand-over at the end, so the SPU keeps advancing with a full queue or no
// device.
void sdl_audio_pump(bool discard)
{
    const bool legacy = audio_legacy_mode();
    bool can_push = false;
    // Traced with the pump event: queued bytes in legacy mode, milliseconds of fill with the ring.
    int32_t level = 0;
    if (!discard) {
        if (legacy && sdl_audio_device) {
            const uint32_t queued = psx_sdl_audio_queued_size();
            if (queued == 0 && s_had_audio) {
                g_legacy_underruns++;
                audio_trace_event(AUDIO_EV_UNDERRUN, 0, 0);
            }
            level = (int32_t)queued;
            if (queued >= kLegacyQueueLimit) audio_trace_event(AUDIO_EV_PUMP_SKIP, (int32_t)queued, 0);
            else can_push = true;
        } else if (!legacy && sdl_audio_device && s_drc_ready) {
            RabStats st;
            rab_get_stats(&s_drc, &st);
            // After a resync, underruns counted in the meantime become the baseline without being
            // traced as new ones.
            if (g_audio_unmute_resync) {
                g_audio_unmute_resync = 0;
            } else if (st.underruns > s_prev_underruns) {
                audio_trace_event(AUDIO_EV_UNDERRUN, (int32_t)(st.underruns - s_prev_underruns), 1);
            }
            s_prev_underruns = st.underruns;
            level = (int32_t)st.last_fill_ms;
            can_push = true;
        }
    }

    const uint64_t now = psx_get_cycle_count();
    // Guest time that went backwards (a restored state or a closed render
    // pass without a resync request) is a new base, not a huge gap.
    if (s_pump_started && now < s_last_cycles) {
        s_last_cycles = now;
        s_cycle_carry = 0;
        return;
    }
    // Cycles up to now are dropped rather than rendered; the next call measures from here.
    if (g_audio_cycle_resync) {
        s_last_cycles = now;
        s_cycle_carry = 0;
        s_pump_started = true;
        g_audio_cycle_resync = 0;
        if (legacy && sdl_audio_device) psx_sdl_audio_clear();
        else g_audio_unmute_resync = 1;
        return;
    }
    // With 768 cycles per frame, 2,000 elapsed cycles give 2 frames and carry 464; 400 more make
    // 864, which is 1 frame and carry 96.
    const uint64_t elapsed = (s_pump_started ? now - s_last_cycles : 0) + s_cycle_carry;
    s_pump_started = true;
    s_last_cycles = now;
    uint64_t due = elapsed / SPU_SAMPLE_CYCLES;
    s_cycle_carry = elapsed % SPU_SAMPLE_CYCLES;
    if (!due) return;
    // Outside netplay a long gap is cut to one buffer and its remainder dropped. During netplay
    // the full count is rendered in chunks: 5,000 frames become 2,048, 2,048 and 904.
    if (!psx_netplay_active() && due > SDL_AUDIO_BUF_FRAMES) {
        due = SDL_AUDIO_BUF_FRAMES;
        s_cycle_carry = 0;
    }
    audio_trace_event(AUDIO_EV_PUMP, (int32_t)due, level);

    uint32_t chunk = 0;
    while (due) {
        chunk = due < SDL_AUDIO_BUF_FRAMES ? (uint32_t)due : (uint32_t)SDL_AUDIO_BUF_FRAMES;
        spu_render(sdl_audio_buf, (int)chunk);
        due -= chunk;
        if (discard) {
            g_audio_sink_frames += chunk;
            audio_trace_event(AUDIO_EV_DISCARD, (int32_t)chunk, 0);
        }
    }
    // Only the last chunk is passed on; earlier ones only advanced the SPU.
    if (discard || !can_push) return;
    apply_fade_and_volume(sdl_audio_buf, chunk);
    if (legacy) {
        audio_trace_pcm(AUDIO_TAP_HOST_OUT, sdl_audio_buf, (int)chunk);
        if (psx_sdl_audio_queue(sdl_audio_buf, chunk * kBytesPerFrame) == 0) s_had_audio = true;
    } else {
        // The callback pulls from the same ring on the audio thread, and the ring does no locking
        // of its own.
        psx_sdl_audio_lock();
        rab_push(&s_drc, sdl_audio_buf, chunk);
        psx_sdl_audio_unlock();
    }
}

void sdl_audio_pump_midframe(void)
{
    // Returns before the cycle base is touched, so time spent at gate 1 still counts at the next
    // pump unless a resync is requested.
    if (s_audio_gate == 1) return;
    sdl_audio_pump(s_audio_gate == 2);
}

void sdl_drc_callback(void*, uint8_t* buffer, int bytes)
{
    if (!buffer || bytes <= 0) return;
    const uint32_t frames = (uint32_t)bytes / kBytesPerFrame;
    // Bytes beyond the last whole frame: a request for 4,098 gives 1,024 frames and 2 bytes,
    // zeroed below.
    const uint32_t tail = (uint32_t)bytes - frames * kBytesPerFrame;
    if (!s_drc_ready) {
        std::memset(buffer, 0, (size_t)bytes);
        return;
    }
    int16_t* out = reinterpret_cast<int16_t*>(buffer);
    rab_pull(&s_drc, out, frames);
    audio_trace_pcm(AUDIO_TAP_HOST_OUT, out, (int)frames);
    if (tail) std::memset(buffer + frames * kBytesPerFrame, 0, tail);
}

// Null output pointers are skipped, so a caller may ask for just some of the figures.
int psx_audio_out_stats(double* fill_ms, double* target_ms, uint64_t* underruns, uint64_t* overflows,
                        double* adjust, int* legacy, int* host_rate)
{
    const bool leg = audio_legacy_mode();
    int result;
    if (!leg && s_drc_ready) {
        RabStats st;
        rab_get_stats(&s_drc, &st);
        if (fill_ms) *fill_ms = st.last_fill_ms;
        if (target_ms) *target_ms = s_drc.cfg.target_ms;
        if (underruns) *underruns = st.underruns;
        if (overflows) *overflows = st.overflow_drops;
        if (adjust) *adjust = st.adjust;
        result = 1;
    } else {
        if (fill_ms) *fill_ms = psx_sdl_audio_queued_size() / 176400.0 * 1000.0;
        if (target_ms) *target_ms = 0;
        if (underruns) *underruns = g_legacy_underruns;
        if (overflows) *overflows = 0;
        if (adjust) *adjust = 0;
        result = sdl_audio_device != 0;
    }
    if (legacy) *legacy = leg;
    if (host_rate) *host_rate = g_audio_host_rate;
    return result;
}

uint32_t psx_host_audio_start(int freq)
{
    if (freq <= 0) freq = 44100;
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return 0;
    const bool legacy = audio_legacy_mode();
    PsxSdlAudioSpec spec{};
    spec.freq = freq;
    spec.format = sdl3::AUDIO_S16LE;
    spec.channels = 2;
    spec.samples = 1024;
    spec.pull_mode = legacy ? 0 : 1;
    spec.callback = legacy ? nullptr : sdl_drc_callback;
    PsxSdlAudioSpec got{};
    sdl_audio_device = psx_sdl_audio_open(&spec, &got);
    if (!sdl_audio_device) return 0;
    if (!legacy) {
        RabConfig cfg;
        rab_config_defaults(&cfg);
        cfg.input_rate = 44100.0;
        // The ring resamples to the rate reported by the open, which is why it is set up after the
        // device.
        cfg.output_rate = got.freq;
        // If this fails the device id is still returned; the callback then plays silence and the
        // pump renders without pushing.
        s_drc_ready = rab_init(&s_drc, &cfg) == RAB_OK;
    }
    g_audio_host_rate = got.freq;
    audio_trace_set_tap_rate(AUDIO_TAP_HOST_OUT, got.freq);
    psx_sdl_audio_resume();
    return sdl_audio_device;
}

void psx_host_audio_shutdown(void)
{
    if (sdl_audio_device) {
        // The stream goes before the ring, since its callback reads the ring's memory.
        psx_sdl_audio_clear();
        psx_sdl_audio_close();
        sdl_audio_device = 0;
    }
    if (s_drc_ready) {
        rab_free(&s_drc);
        s_drc_ready = 0;
    }
}

}  // extern "C"
