// The one place that names the SDL version. The front end is written against
// SDL3's calls; this build has SDL2, so every SDL3 call whose name or meaning
// differs is mapped here, and callers write sdl3::Name for SDL3's SDL_Name.
// Moving to SDL3 means replacing the bodies in this file.
//
// Mappings that change meaning:
// - Audio: an SDL3 audio stream becomes an SDL2 audio device. A stream with a
//   callback is a device whose SDL2 callback asks the SDL3-style callback for
//   exactly the bytes SDL2 wants, taking what it puts with PutAudioStreamData;
//   a stream without one is a queueing device (SDL_QueueAudio). The stream's
//   lock is SDL_LockAudioDevice.
// - Gamepads are SDL_GameController. SDL3 names joysticks by instance id, SDL2
//   opens them by device index; the functions here take instance ids and find
//   the index themselves.
// - Display ids: SDL3's ids start at 1 (0 = none); here an id is the SDL2
//   display index plus one.
// - Hints SDL2 does not know are ignored by SDL2 itself.
// - Reading pixels back reads the whole render target, as SDL3 does, even
//   while a logical presentation is set (SDL2 would read only its viewport).
#pragma once
#include <SDL.h>

#include <cstdint>
#include <cstring>
#include <string>

// Blocks until the player closes the box. `flags` is one of the
// SDL_MESSAGEBOX_ERROR / _WARNING / _INFORMATION icons. True when shown.
inline bool compat_show_simple_message_box(Uint32 flags, const char* title, const char* message)
{
    return SDL_ShowSimpleMessageBox(flags, title, message, nullptr) == 0;
}

namespace sdl3 {

// ---- Audio -------------------------------------------------------------------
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

// ---- Time ------------------------------------------------------------------
inline uint64_t GetTicks() { return SDL_GetTicks64(); }

// ---- Keyboard and mouse ------------------------------------------------------
// SDL3's keyboard state is bool per scancode; one byte each either way.
inline const uint8_t* GetKeyboardState(int* count) { return SDL_GetKeyboardState(count); }
inline uint32_t GetModState() { return (uint32_t)SDL_GetModState(); }
// SDL3's button flags: bit 0 left, 1 middle, 2 right, 3 side 1, 4 side 2.
inline uint32_t GetMouseButtonFlags() { return SDL_GetMouseState(nullptr, nullptr); }

// ---- Gamepads ----------------------------------------------------------------
using Gamepad = SDL_GameController;
using JoystickID = SDL_JoystickID;

namespace detail {
inline int device_index_of(JoystickID id)
{
    const int n = SDL_NumJoysticks();
    for (int i = 0; i < n; ++i)
        if (SDL_JoystickGetDeviceInstanceID(i) == id) return i;
    return -1;
}
}  // namespace detail

// The connected joysticks' instance ids, in SDL's order. Free with SDL_free.
inline JoystickID* GetJoysticks(int* count)
{
    const int n = SDL_NumJoysticks();
    if (count) *count = n > 0 ? n : 0;
    JoystickID* ids = (JoystickID*)SDL_malloc(sizeof(JoystickID) * (size_t)(n > 0 ? n + 1 : 1));
    if (!ids) {
        if (count) *count = 0;
        return nullptr;
    }
    for (int i = 0; i < n; ++i) ids[i] = SDL_JoystickGetDeviceInstanceID(i);
    ids[n > 0 ? n : 0] = 0;
    return ids;
}
inline bool IsGamepad(JoystickID id)
{
    const int i = detail::device_index_of(id);
    return i >= 0 && SDL_IsGameController(i);
}
// SDL's GUID text of a connected joystick (lower-case hexadecimal); empty when unknown.
inline std::string GetJoystickGUIDStringForID(JoystickID id)
{
    const int i = detail::device_index_of(id);
    if (i < 0) return {};
    char text[33] = {};
    SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(i), text, sizeof text);
    return text;
}
inline Gamepad* OpenGamepad(JoystickID id)
{
    const int i = detail::device_index_of(id);
    return i < 0 ? nullptr : SDL_GameControllerOpen(i);
}
// The gamepad already open for the joystick; null when none is.
inline Gamepad* GetGamepadFromID(JoystickID id) { return SDL_GameControllerFromInstanceID(id); }
inline void CloseGamepad(Gamepad* g)
{
    if (g) SDL_GameControllerClose(g);
}
// -1 when SDL has no joystick for it.
inline JoystickID GetGamepadID(Gamepad* g)
{
    SDL_Joystick* j = g ? SDL_GameControllerGetJoystick(g) : nullptr;
    return j ? SDL_JoystickInstanceID(j) : -1;
}
inline std::string GetGamepadGUIDString(Gamepad* g)
{
    SDL_Joystick* j = g ? SDL_GameControllerGetJoystick(g) : nullptr;
    if (!j) return {};
    char text[33] = {};
    SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(j), text, sizeof text);
    return text;
}
inline const char* GetGamepadName(Gamepad* g) { return g ? SDL_GameControllerName(g) : nullptr; }
// Button and axis numbers are SDL3's, which equal SDL2's for everything SDL2 has.
inline bool GetGamepadButton(Gamepad* g, int button)
{
    if (!g || button < 0 || button >= SDL_CONTROLLER_BUTTON_MAX) return false;
    return SDL_GameControllerGetButton(g, (SDL_GameControllerButton)button) != 0;
}
inline int16_t GetGamepadAxis(Gamepad* g, int axis)
{
    if (!g || axis < 0 || axis >= SDL_CONTROLLER_AXIS_MAX) return 0;
    return SDL_GameControllerGetAxis(g, (SDL_GameControllerAxis)axis);
}
// -1 for a name SDL does not know.
inline int GetGamepadButtonFromString(const char* name)
{
    return (int)SDL_GameControllerGetButtonFromString(name);
}
inline int GetGamepadAxisFromString(const char* name)
{
    return (int)SDL_GameControllerGetAxisFromString(name);
}
inline bool RumbleGamepad(Gamepad* g, uint16_t low, uint16_t high, uint32_t ms)
{
    return g && SDL_GameControllerRumble(g, low, high, ms) == 0;
}
inline void UpdateGamepads() { SDL_GameControllerUpdate(); }
constexpr int GAMEPAD_BUTTON_BACK = SDL_CONTROLLER_BUTTON_BACK;
constexpr int GAMEPAD_BUTTON_START = SDL_CONTROLLER_BUTTON_START;

// ---- Events ------------------------------------------------------------------
// The events the front end acts on, in SDL3's terms.
enum EventType {
    EVENT_OTHER = 0,
    EVENT_QUIT,
    EVENT_GAMEPAD_ADDED,
    EVENT_GAMEPAD_REMOVED,
    EVENT_KEY_DOWN,
    EVENT_KEY_UP,
};
struct Event {
    EventType type = EVENT_OTHER;
    int32_t key = 0;        // keycode (key events)
    int32_t scancode = 0;
    uint32_t mod = 0;
    bool repeat = false;
    JoystickID which = -1;  // instance id (gamepad events)
    SDL_Event raw{};        // the SDL2 event as delivered
};
inline bool PollEvent(Event* out)
{
    SDL_Event e;
    if (!SDL_PollEvent(&e)) return false;
    *out = Event{};
    out->raw = e;
    switch (e.type) {
    case SDL_QUIT: out->type = EVENT_QUIT; break;
    case SDL_CONTROLLERDEVICEADDED:
        out->type = EVENT_GAMEPAD_ADDED;
        // SDL2 gives the device index here; SDL3 the instance id.
        out->which = SDL_JoystickGetDeviceInstanceID(e.cdevice.which);
        break;
    case SDL_CONTROLLERDEVICEREMOVED:
        out->type = EVENT_GAMEPAD_REMOVED;
        out->which = e.cdevice.which;
        break;
    case SDL_KEYDOWN:
        out->type = EVENT_KEY_DOWN;
        out->key = e.key.keysym.sym;
        out->scancode = e.key.keysym.scancode;
        out->mod = e.key.keysym.mod;
        out->repeat = e.key.repeat != 0;
        break;
    case SDL_KEYUP:
        out->type = EVENT_KEY_UP;
        out->key = e.key.keysym.sym;
        out->scancode = e.key.keysym.scancode;
        out->mod = e.key.keysym.mod;
        break;
    default: break;
    }
    return true;
}

// ---- Displays ----------------------------------------------------------------
using DisplayID = uint32_t;
struct DisplayMode {
    int w = 0, h = 0;
    float refresh_rate = 0.0f;  // 0 unknown
    float pixel_density = 1.0f;
};
inline DisplayID GetPrimaryDisplay() { return SDL_GetNumVideoDisplays() > 0 ? 1u : 0u; }
inline DisplayID GetDisplayForWindow(SDL_Window* w)
{
    const int i = w ? SDL_GetWindowDisplayIndex(w) : -1;
    return i < 0 ? 0u : (DisplayID)i + 1u;
}
inline bool GetCurrentDisplayMode(DisplayID id, DisplayMode* out)
{
    SDL_DisplayMode m;
    if (id == 0 || SDL_GetCurrentDisplayMode((int)id - 1, &m) != 0) return false;
    out->w = m.w;
    out->h = m.h;
    out->refresh_rate = (float)m.refresh_rate;
    out->pixel_density = 1.0f;
    return true;
}
inline bool GetDesktopDisplayMode(DisplayID id, DisplayMode* out)
{
    SDL_DisplayMode m;
    if (id == 0 || SDL_GetDesktopDisplayMode((int)id - 1, &m) != 0) return false;
    out->w = m.w;
    out->h = m.h;
    out->refresh_rate = (float)m.refresh_rate;
    out->pixel_density = 1.0f;
    return true;
}
inline bool GetDisplayBounds(DisplayID id, SDL_Rect* r)
{
    return id != 0 && SDL_GetDisplayBounds((int)id - 1, r) == 0;
}
inline bool GetDisplayUsableBounds(DisplayID id, SDL_Rect* r)
{
    return id != 0 && SDL_GetDisplayUsableBounds((int)id - 1, r) == 0;
}

// ---- Windows -----------------------------------------------------------------
namespace detail {
// SDL3 keeps the exclusive mode apart from the fullscreen switch.
struct WindowFullscreenMode {
    SDL_Window* window = nullptr;
    bool exclusive = false;
    SDL_DisplayMode mode{};
};
inline WindowFullscreenMode& fullscreen_mode()
{
    static WindowFullscreenMode m;
    return m;
}
}  // namespace detail

// The mode closest to w x h at `refresh` Hz on the display; false when none.
inline bool GetClosestFullscreenDisplayMode(DisplayID id, int w, int h, float refresh,
                                            SDL_DisplayMode* out)
{
    if (id == 0) return false;
    SDL_DisplayMode want{};
    want.w = w;
    want.h = h;
    want.refresh_rate = (int)(refresh + 0.5f);
    return SDL_GetClosestDisplayMode((int)id - 1, &want, out) != nullptr;
}
// A mode makes the next fullscreen exclusive; null makes it borderless desktop.
inline bool SetWindowFullscreenMode(SDL_Window* w, const SDL_DisplayMode* mode)
{
    if (!w) return false;
    detail::WindowFullscreenMode& m = detail::fullscreen_mode();
    m.window = w;
    m.exclusive = mode != nullptr;
    if (mode) {
        m.mode = *mode;
        return SDL_SetWindowDisplayMode(w, mode) == 0;
    }
    return true;
}
inline bool SetWindowFullscreen(SDL_Window* w, bool on)
{
    if (!w) return false;
    const detail::WindowFullscreenMode& m = detail::fullscreen_mode();
    Uint32 flags = 0;
    if (on) flags = m.window == w && m.exclusive ? (Uint32)SDL_WINDOW_FULLSCREEN
                                                 : (Uint32)SDL_WINDOW_FULLSCREEN_DESKTOP;
    return SDL_SetWindowFullscreen(w, flags) == 0;
}
// SDL3 waits for the window system to apply pending changes; SDL2 has no
// such wait, pumping the queue is the nearest.
inline void SyncWindow(SDL_Window*) { SDL_PumpEvents(); }
inline bool CursorVisible() { return SDL_ShowCursor(SDL_QUERY) == SDL_ENABLE; }
inline void ShowCursor() { SDL_ShowCursor(SDL_ENABLE); }
inline void HideCursor() { SDL_ShowCursor(SDL_DISABLE); }
inline bool WindowHasInputFocus(SDL_Window* w)
{
    return w && (SDL_GetWindowFlags(w) & SDL_WINDOW_INPUT_FOCUS) != 0;
}
// The folder of the running program with a trailing separator; empty when unknown.
inline std::string GetBasePath()
{
    char* p = SDL_GetBasePath();
    std::string s = p ? p : "";
    SDL_free(p);
    return s;
}

// ---- Surfaces ----------------------------------------------------------------
inline SDL_Surface* CreateSurfaceFrom(int w, int h, uint32_t format, void* pixels, int pitch)
{
    return SDL_CreateRGBSurfaceWithFormatFrom(pixels, w, h, SDL_BITSPERPIXEL(format), pitch,
                                              format);
}
inline SDL_Surface* ConvertSurface(SDL_Surface* s, uint32_t format)
{
    return s ? SDL_ConvertSurfaceFormat(s, format, 0) : nullptr;
}
inline void DestroySurface(SDL_Surface* s)
{
    if (s) SDL_FreeSurface(s);
}

// ---- OpenGL contexts ---------------------------------------------------------
// SDL3's GL calls answer true/false where SDL2 answers 0/-1 (or nothing).
using GLContext = SDL_GLContext;
inline bool GL_SetAttribute(SDL_GLattr attr, int value) { return SDL_GL_SetAttribute(attr, value) == 0; }
// Null on failure; SDL_GetError() says why.
inline GLContext GL_CreateContext(SDL_Window* w) { return w ? SDL_GL_CreateContext(w) : nullptr; }
inline bool GL_MakeCurrent(SDL_Window* w, GLContext c) { return SDL_GL_MakeCurrent(w, c) == 0; }
inline GLContext GL_GetCurrentContext() { return SDL_GL_GetCurrentContext(); }
inline bool GL_DestroyContext(GLContext c)
{
    if (!c) return false;
    SDL_GL_DeleteContext(c);
    return true;
}
// SDL2 answers 0 when the window system took the interval and -1 when it
// refused it (adaptive vertical sync, -1, is the one often refused).
inline bool GL_SetSwapInterval(int interval) { return SDL_GL_SetSwapInterval(interval) == 0; }
inline bool GL_GetSwapInterval(int* interval)
{
    if (!interval) return false;
    *interval = SDL_GL_GetSwapInterval();
    return true;
}
// The window system's loader. Under GLVND it hands out a dispatch stub for any
// name beginning "gl", so a non-null answer does not prove the driver has it.
inline void* GL_GetProcAddress(const char* name) { return SDL_GL_GetProcAddress(name); }
inline bool GL_SwapWindow(SDL_Window* w)
{
    if (!w) return false;
    SDL_GL_SwapWindow(w);
    return true;
}
// The drawable size in pixels (SDL3 names it for the window; with high-DPI
// windows it differs from the window size in screen units).
inline bool GetWindowSizeInPixels(SDL_Window* w, int* pw, int* ph)
{
    int x = 0, y = 0;
    if (w) SDL_GL_GetDrawableSize(w, &x, &y);
    if (pw) *pw = x;
    if (ph) *ph = y;
    return w != nullptr;
}

// ---- 2D renderer ---------------------------------------------------------------
// With no driver name SDL picks one (the SDL_RENDER_DRIVER hint first).
inline SDL_Renderer* CreateRenderer(SDL_Window* w, const char* name)
{
    (void)name;
    return w ? SDL_CreateRenderer(w, -1, 0) : nullptr;
}
inline bool SetRenderVSync(SDL_Renderer* r, int vsync)
{
    return r && SDL_RenderSetVSync(r, vsync ? 1 : 0) == 0;
}
enum RendererLogicalPresentation { LOGICAL_PRESENTATION_LETTERBOX = 1 };
inline bool SetRenderLogicalPresentation(SDL_Renderer* r, int w, int h,
                                         RendererLogicalPresentation)
{
    return r && SDL_RenderSetLogicalSize(r, w, h) == 0;
}
inline bool RenderTexture(SDL_Renderer* r, SDL_Texture* t, const SDL_FRect* src,
                          const SDL_FRect* dst)
{
    if (!r || !t) return false;
    SDL_Rect s;
    if (src) s = SDL_Rect{(int)src->x, (int)src->y, (int)src->w, (int)src->h};
    return SDL_RenderCopyF(r, t, src ? &s : nullptr, dst) == 0;
}
// SDL3 asks for the logical presentation; SDL2 calls it the logical size.
// False when none is set.
inline bool GetRenderLogicalPresentation(SDL_Renderer* r, int* w, int* h)
{
    int lw = 0, lh = 0;
    if (r) SDL_RenderGetLogicalSize(r, &lw, &lh);
    if (w) *w = lw;
    if (h) *h = lh;
    return lw > 0 && lh > 0;
}
inline bool GetCurrentRenderOutputSize(SDL_Renderer* r, int* w, int* h)
{
    int ow = 0, oh = 0;
    const bool ok = r && SDL_GetRendererOutputSize(r, &ow, &oh) == 0;
    if (w) *w = ow;
    if (h) *h = oh;
    return ok;
}
// A streaming ARGB8888 texture drawn with alpha blending; null on failure.
inline SDL_Texture* CreateStreamingTextureArgb(SDL_Renderer* r, int w, int h)
{
    SDL_Texture* t = r ? SDL_CreateTexture(r, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, w, h) : nullptr;
    if (t) SDL_SetTextureBlendMode(t, SDL_BLENDMODE_BLEND);
    return t;
}
enum ScaleMode { SCALEMODE_NEAREST = 0, SCALEMODE_LINEAR = 1 };
inline bool SetTextureScaleMode(SDL_Texture* t, ScaleMode m)
{
    return t && SDL_SetTextureScaleMode(t, m == SCALEMODE_NEAREST ? SDL_ScaleModeNearest
                                                                  : SDL_ScaleModeLinear) == 0;
}
// The whole render target as a new ARGB8888 surface (free with DestroySurface);
// null on failure.
inline SDL_Surface* RenderReadPixels(SDL_Renderer* r)
{
    if (!r) return nullptr;
    int w = 0, h = 0;
    if (SDL_GetRendererOutputSize(r, &w, &h) != 0 || w <= 0 || h <= 0) return nullptr;
    int lw = 0, lh = 0;
    SDL_RenderGetLogicalSize(r, &lw, &lh);
    SDL_RenderSetLogicalSize(r, 0, 0);
    SDL_RenderSetViewport(r, nullptr);
    SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, SDL_PIXELFORMAT_ARGB8888);
    if (s && SDL_RenderReadPixels(r, nullptr, SDL_PIXELFORMAT_ARGB8888, s->pixels, s->pitch) != 0) {
        SDL_FreeSurface(s);
        s = nullptr;
    }
    if (lw > 0 && lh > 0) SDL_RenderSetLogicalSize(r, lw, lh);
    return s;
}

}  // namespace sdl3
