// The one place that names the SDL version: every SDL call the front end
// makes that differs between SDL2 (used here) and SDL3 goes through here.
// The sdl3:: functions carry the SDL3 names (sdl3::Name for SDL_Name), so a
// move to SDL3 replaces their bodies only.
//
// Audio: an SDL3 audio stream becomes an SDL2 audio device. A stream with a
// callback is a device whose SDL2 callback asks the SDL3-style callback for
// exactly the bytes SDL2 wants, taking what it puts with PutAudioStreamData;
// a stream without one is a queueing device (SDL_QueueAudio). The stream's
// lock is SDL_LockAudioDevice.
#pragma once
#include <SDL.h>

#include <cstring>

// Blocks until the player closes the box. `flags` is one of the
// SDL_MESSAGEBOX_ERROR / _WARNING / _INFORMATION icons. True when shown.
inline bool compat_show_simple_message_box(Uint32 flags, const char* title, const char* message)
{
    return SDL_ShowSimpleMessageBox(flags, title, message, nullptr) == 0;
}

namespace sdl3 {

constexpr SDL_AudioFormat AUDIO_S16LE = AUDIO_S16LSB;
constexpr SDL_AudioDeviceID AUDIO_DEVICE_DEFAULT_PLAYBACK = 0;
// SDL2 wants a buffer size where SDL3 takes a hint; this is SDL3's usual size.
constexpr Uint16 kSdl2BufferFrames = 1024;

struct AudioSpec {
    SDL_AudioFormat format;
    int channels;
    int freq;
};

struct AudioStream;
typedef void (*AudioStreamCallback)(void* userdata, AudioStream* stream, int additional_amount,
                                    int total_amount);

struct AudioStream {
    SDL_AudioDeviceID device = 0;
    AudioStreamCallback callback = nullptr;
    void* userdata = nullptr;
    Uint8* fill = nullptr;  // the SDL2 buffer being filled during a callback
    int fill_left = 0;
    Uint8 silence = 0;
};

namespace detail {
inline void SDLCALL feed_trampoline(void* user, Uint8* buffer, int len)
{
    AudioStream* s = static_cast<AudioStream*>(user);
    s->fill = buffer;
    s->fill_left = len;
    if (s->callback) s->callback(s->userdata, s, len, len);
    if (s->fill_left > 0) std::memset(s->fill, s->silence, (size_t)s->fill_left);
    s->fill = nullptr;
    s->fill_left = 0;
}
}  // namespace detail

inline AudioStream* OpenAudioDeviceStream(SDL_AudioDeviceID devid, const AudioSpec* spec,
                                          AudioStreamCallback callback, void* userdata)
{
    if (devid != AUDIO_DEVICE_DEFAULT_PLAYBACK || !spec) return nullptr;
    AudioStream* s = new AudioStream;
    s->callback = callback;
    s->userdata = userdata;
    SDL_AudioSpec want;
    SDL_zero(want);
    want.freq = spec->freq;
    want.format = spec->format;
    want.channels = (Uint8)spec->channels;
    want.samples = kSdl2BufferFrames;
    if (callback) {
        want.callback = detail::feed_trampoline;
        want.userdata = s;
    }
    SDL_AudioSpec have;
    // No allowed changes: SDL converts, so the stream keeps the requested format.
    s->device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (!s->device) {
        delete s;
        return nullptr;
    }
    s->silence = have.silence;
    return s;
}

inline SDL_AudioDeviceID GetAudioStreamDevice(AudioStream* s) { return s ? s->device : 0; }

// Inside the stream's callback: fills the device buffer. Otherwise: queues.
inline bool PutAudioStreamData(AudioStream* s, const void* buf, int len)
{
    if (!s || !buf || len < 0) return false;
    if (!s->callback) return SDL_QueueAudio(s->device, buf, (Uint32)len) == 0;
    if (!s->fill) return false;
    const int n = len < s->fill_left ? len : s->fill_left;
    std::memcpy(s->fill, buf, (size_t)n);
    s->fill += n;
    s->fill_left -= n;
    return n == len;
}

inline bool ResumeAudioStreamDevice(AudioStream* s)
{
    if (!s) return false;
    SDL_PauseAudioDevice(s->device, 0);
    return true;
}

inline void DestroyAudioStream(AudioStream* s)
{
    if (!s) return;
    SDL_CloseAudioDevice(s->device);
    delete s;
}

inline bool ClearAudioStream(AudioStream* s)
{
    if (!s) return false;
    if (!s->callback) SDL_ClearQueuedAudio(s->device);
    return true;
}

inline int GetAudioStreamQueued(AudioStream* s)
{
    if (!s || s->callback) return 0;
    return (int)SDL_GetQueuedAudioSize(s->device);
}

inline bool LockAudioStream(AudioStream* s)
{
    if (!s) return false;
    SDL_LockAudioDevice(s->device);
    return true;
}

inline bool UnlockAudioStream(AudioStream* s)
{
    if (!s) return false;
    SDL_UnlockAudioDevice(s->device);
    return true;
}

}  // namespace sdl3
