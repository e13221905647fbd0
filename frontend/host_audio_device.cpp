// The one host audio stream: a thin wrapper that the pump and start-up use.
#include <cstdio>
#include <cstring>

#include "frontend/host_audio.h"
#include "frontend/sdl_compat.h"

namespace {

sdl3::AudioStream* s_audio_stream = nullptr;
// Null in queueing mode. Both callback fields are set before the stream opens, because the audio
// thread may read them from then on.
PsxAudioPullFn s_audio_callback = nullptr;
void* s_audio_userdata = nullptr;

// SDL's stream callback (audio thread): asks the pull callback for the bytes
// wanted, in pieces of at most 16 KiB.
void psx_sdl3_audio_feed(void*, sdl3::AudioStream* stream, int additional, int)
{
    uint8_t buf[16384];
    while (additional > 0) {
        const PsxAudioPullFn cb = s_audio_callback;
        if (!cb) return;
        // A request for 40,000 bytes is served as 16,384, 16,384 and 7,232.
        const int n = additional < (int)sizeof buf ? additional : (int)sizeof buf;
        cb(s_audio_userdata, buf, n);
        if (!sdl3::PutAudioStreamData(stream, buf, n)) return;
        additional -= n;
    }
}

}  // namespace

extern "C" {

// The stream opens paused, so no sound plays until psx_sdl_audio_resume. A second open is refused
// until the first stream is closed.
uint32_t psx_sdl_audio_open(const PsxSdlAudioSpec* spec, PsxSdlAudioSpec* result)
{
    if (!spec || s_audio_stream) return 0;
    // Pull mode needs both the flag and a callback; otherwise the stream is a queueing one.
    const bool pull = spec->pull_mode && spec->callback;
    s_audio_callback = pull ? spec->callback : nullptr;
    s_audio_userdata = pull ? spec->userdata : nullptr;
    sdl3::AudioSpec want{(SDL_AudioFormat)spec->format, spec->channels, spec->freq};
    s_audio_stream = sdl3::OpenAudioDeviceStream(sdl3::AUDIO_DEVICE_DEFAULT_PLAYBACK, &want,
                                                 pull ? psx_sdl3_audio_feed : nullptr, nullptr);
    if (!s_audio_stream) {
        s_audio_callback = nullptr;
        s_audio_userdata = nullptr;
        return 0;
    }
    if (result) *result = *spec;
    return sdl3::GetAudioStreamDevice(s_audio_stream);
}

void psx_sdl_audio_resume(void)
{
    if (s_audio_stream) sdl3::ResumeAudioStreamDevice(s_audio_stream);
}

void psx_sdl_audio_close(void)
{
    if (!s_audio_stream) return;
    // Destroyed before the callback fields are cleared, so the audio thread can no longer be using
    // them.
    sdl3::DestroyAudioStream(s_audio_stream);
    s_audio_callback = nullptr;
    s_audio_userdata = nullptr;
    s_audio_stream = nullptr;
}

void psx_sdl_audio_clear(void)
{
    if (s_audio_stream) sdl3::ClearAudioStream(s_audio_stream);
}

uint32_t psx_sdl_audio_queued_size(void)
{
    if (!s_audio_stream) return 0;
    const int n = sdl3::GetAudioStreamQueued(s_audio_stream);
    // SDL reports failure as a negative number, which becomes 0 here.
    return n > 0 ? (uint32_t)n : 0;
}

int psx_sdl_audio_queue(const void* bytes, uint32_t length)
{
    if (!s_audio_stream || !bytes) return -1;
    return sdl3::PutAudioStreamData(s_audio_stream, bytes, (int)length) ? 0 : -1;
}

// Keeps the stream's callback from running until the matching unlock; without a stream, both calls
// do nothing.
void psx_sdl_audio_lock(void)
{
    if (s_audio_stream) sdl3::LockAudioStream(s_audio_stream);
}

void psx_sdl_audio_unlock(void)
{
    if (s_audio_stream) sdl3::UnlockAudioStream(s_audio_stream);
}

}  // extern "C"
