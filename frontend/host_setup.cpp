/*
 * Brings up what the guest's frames, sound and pads need on the host, and takes it down again. One
 * entry point turns the player settings into controller slots; another takes a headless or a
 * windowed path and registers the vblank callback once that path has succeeded. The windowed path
 * goes from SDL through input, audio and the window to a presenter, falling back from OpenGL to
 * software in the same window. The stages share globals for the window, the active back end and
 * the scale, so their order matters.
 */
#include "frontend/host_setup.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include <stb_image.h>

#include "debug/latency_ring.h"
#include "devices/sio/pad_slots.h"
#include "devices/spu/audio_trace.h"
#include "frontend/frame_pacing.h"
#include "frontend/frontend_services.h"
#include "frontend/frontend_state.h"
#include "frontend/host_audio.h"
#include "frontend/host_frame.h"
#include "frontend/input_config.h"
#include "frontend/launch_settings.h"
#include "frontend/pad_input.h"
#include "frontend/present.h"
#include "frontend/runtime_files.h"
#include "frontend/sdl_compat.h"
#include "frontend/window.h"
#include "gpu/gpu.h"
#include "gpu/gr_backend.h"
#include "gpu/vk_renderer.h"
#include "platform/system_libraries.h"
#include "render_gl/gl_renderer.h"
#include "runtime/video_timing.h"

// Freed by setup_hidden_opengl when its checks fail, otherwise by destroy_presentation_objects.
// Stays null on the other paths.
SDL_Window* s_headless_gl_window = nullptr;

namespace {

int clamp_deadzone(int v) { return v < 0 ? 0 : v > 32767 ? 32767 : v; }

void install_audio_pump()
{
    psx_set_midframe_audio_pump(sdl_audio_pump_midframe);
    if (s_audio_gate != 1) sdl_audio_pump(s_audio_gate == 2);
}

// Either the OpenGL back end runs on a window that is really hidden, or what was created is undone
// and 1 is returned; the software back end does not step in.
int setup_hidden_opengl()
{
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        std::fprintf(stderr, "quarrin: hidden OpenGL SDL init failed: %s\n", SDL_GetError());
        return 1;
    }
    // SDL applies context attributes when the window is created, so they have to be set before it.
    configure_core_gl_context_attributes();
    s_headless_gl_window = SDL_CreateWindow("quarrin hidden OpenGL validation", SDL_WINDOWPOS_UNDEFINED,
                                            SDL_WINDOWPOS_UNDEFINED, 640, 480, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (!s_headless_gl_window) {
        std::fprintf(stderr, "quarrin: hidden OpenGL window failed: %s\n", SDL_GetError());
        SDL_Quit();
        return 1;
    }
    gl_renderer_set_swap_interval(0);
    g_gl_active = gl_renderer_init_context(s_headless_gl_window) != 0;
    const bool hidden = (SDL_GetWindowFlags(s_headless_gl_window) & SDL_WINDOW_HIDDEN) != 0;
    if (g_gl_active && gr_backend() == GR_BACKEND_OPENGL && hidden) {
        if (!s_netplay_sim_native_scale) g_video_scale = gr_scale();
        gl_renderer_set_interpolation(0, 0.0, 0.0, 59.94, 0);
        latency_ring_set_backend("opengl");
        latency_ring_set_present_mode(0);
        std::printf("quarrin: hidden OpenGL headless enabled (backend=opengl hidden=1 audio=0 controllers=0)\n");
        return 0;
    }
    std::fprintf(stderr, "quarrin: hidden OpenGL validation unavailable; refusing fallback\n");
    // The renderer goes first: its context belongs to the window destroyed next.
    if (g_gl_active) gl_renderer_shutdown();
    g_gl_active = 0;
    SDL_DestroyWindow(s_headless_gl_window);
    s_headless_gl_window = nullptr;
    SDL_Quit();
    return 1;
}

// Runs before SDL_InitSubSystem, because the joystick drivers read their hints when they start.
// The override priority makes that one hint win over an environment variable, to which the plain
// SDL_SetHint calls give way.
void set_hints()
{
    SDL_SetHint("SDL_RENDER_SCALE_QUALITY", g_video_aa ? "1" : "0");
    SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");
    SDL_SetHint("SDL_JOYSTICK_HIDAPI", "1");
    SDL_SetHint("SDL_JOYSTICK_RAWINPUT", "0");
    SDL_SetHintWithPriority("SDL_JOYSTICK_ENHANCED_REPORTS", "1", SDL_HINT_OVERRIDE);
    SDL_SetHint("SDL_JOYSTICK_HIDAPI_XBOX", "1");
}

// A negative setting means unset and falls back from player to global to 3277. With a global value
// of 5000, players set to -1 and 40000 get 5000 and 32767. setup_controller_slots stores the raw
// settings, so calling it after this would undo the result.
void apply_deadzones(const StartupState& st)
{
    const int fallback = st.global_deadzone >= 0 ? clamp_deadzone(st.global_deadzone) : 3277;
    for (int k = 0; k < 5; ++k) {
        const int own = st.players[k].deadzone;
        g_players[k].deadzone = own >= 0 ? clamp_deadzone(own) : fallback;
    }
    controller_deadzone = g_players[0].deadzone;
}

// The artwork is optional: failure to read or decode it prints a line and start-up goes on. A file
// that did not open gives an empty vector and is not decoded.
void load_bezel(const StartupState& st)
{
    const std::string path = anchor_on_exe_dir(st.argv0, g_bezel_path).string();
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int w = 0, h = 0, n = 0;
    stbi_uc* px = bytes.empty() ? nullptr : stbi_load_from_memory(bytes.data(), (int)bytes.size(), &w, &h, &n, 4);
    if (!px) {
        std::printf("quarrin: bezel artwork not loaded: %s\n", path.c_str());
        return;
    }
    gl_renderer_set_bezel(px, w, h);
    stbi_image_free(px);
    std::printf("quarrin: bezel artwork %dx%d from %s\n", w, h, path.c_str());
}

// OpenGL at the display's own height: the factor that reaches it.
void match_display_factor()
{
    // A nonzero g_video_internal_res_env wins over g_video_internal_res; -1 asks for Match
    // display.
    const int target = g_video_internal_res_env ? g_video_internal_res_env : g_video_internal_res;
    if (target != -1 || !g_video_scale_applies) return;
    const int ref = g_video_ref_lines > 0 ? g_video_ref_lines : 240;
    const int height = psx_sdl_display_pixel_height(sdl_window);
    // Rounds up, so up to the cap the picture is at least as tall as the display: 1080 over 240
    // lines is 4.5 and gives 5, while 1440 gives exactly 6.
    int factor = height <= ref ? 1 : (int)std::ceil((double)height / ref);
    if (factor > 32) factor = 32;
    gr_set_scale(factor);
    g_video_requested_scale = factor;
    std::printf("quarrin: internal resolution Match display: %d px -> %dx requested\n", height, factor);
}

int setup_software_presenter(int factor)
{
    SDL_SetHint("SDL_RENDER_DRIVER", "opengl");
    sdl_renderer = psx_sdl_create_renderer(sdl_window, present_effective_swap_interval() != 0 ? 3 : 1, 0);
    if (!sdl_renderer) {
        SDL_SetHint("SDL_RENDER_DRIVER", "");  // SDL's default driver
        sdl_renderer = SDL_CreateRenderer(sdl_window, -1, 0);
    }
    if (!sdl_renderer) {
        std::fprintf(stderr, "SDL_CreateRenderer failed: %s\n", SDL_GetError());
        return 1;
    }
    Quarrin::keep_system_libraries_for_leak_check();  // the renderer's GL driver is loaded now
    const int height = 480 * factor;
    // Follows the aspect at 480 lines per factor: 4:3 at factor 2 gives 1280 by 960. Without an
    // aspect the width stays 640.
    g_logical_w = g_video_aspect_den > 0 ? g_video_aspect_num * height / g_video_aspect_den : 640;
    sdl3::SetRenderLogicalPresentation(sdl_renderer, g_logical_w, height, sdl3::LOGICAL_PRESENTATION_LETTERBOX);
    return 0;
}

// Returns 1 when SDL, the window, the software renderer or its buffers cannot be had; sound, bezel
// and fullscreen failures do not end start-up. What was already created stays in the globals for
// destroy_presentation_objects.
int setup_windowed(StartupState& st)
{
    set_hints();
    const Uint32 wanted = SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER;
    if (SDL_WasInit(wanted) != wanted && SDL_InitSubSystem(wanted) != 0) {
        std::fprintf(stderr, "SDL_Init failed: %s\n", SDL_GetError());
        return 1;
    }
    load_input_config(st.argv0);
    // Comes after load_input_config, since both write controller_deadzone and player 0's resolved
    // value is the one that stands.
    apply_deadzones(st);
    refresh_player_devices();
    audio_trace_init();
    psx_host_audio_start(g_audio_freq);  // no sound when the device cannot be opened
    install_audio_pump();

    const bool opengl = gr_backend() == GR_BACKEND_OPENGL;
    const int target = g_video_internal_res_env ? g_video_internal_res_env : g_video_internal_res;
    Uint32 flags = SDL_WINDOW_RESIZABLE;
    g_video_hidpi_window = 0;
    if (opengl) {
        configure_core_gl_context_attributes();
        flags |= SDL_WINDOW_OPENGL;
        // Chosen now because SDL takes the high-DPI flag at window creation. It is requested when
        // the picture is drawn above 1x or matched to the display.
        if (g_video_scale_applies && (g_video_requested_scale >= 2 || target == -1)) {
            flags |= SDL_WINDOW_ALLOW_HIGHDPI;
            g_video_hidpi_window = 1;
        }
    }
    if (g_hidden_window) {
        flags |= SDL_WINDOW_HIDDEN;
        st.fullscreen_at_start = 0;
    }
    int w = g_video_win_w, h = 0;
    clamp_window_aspect(&w, &h, g_video_aspect_num, g_video_aspect_den);
    sdl_window = SDL_CreateWindow(st.window_title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, w, h, flags);
    if (!sdl_window) {
        std::fprintf(stderr, "SDL_CreateWindow failed: %s\n", SDL_GetError());
        return 1;
    }
    psx_apply_window_icon(sdl_window, st.argv0);
    s_window_fullscreen = PsxWindowFullscreen{};
    if (st.fullscreen_at_start) g_fullscreen = st.fullscreen_at_start;
    if (psx_window_fullscreen_set(sdl_window, &s_window_fullscreen, st.fullscreen_at_start) != 0)
        std::fprintf(stderr, "Fullscreen setup failed: %s\n", SDL_GetError());
    refresh_host_display_cadence(1, 1);

    if (opengl) {
        // Needs the window to measure its display, and has to precede the gr_scale() read below.
        match_display_factor();
        gl_renderer_set_swap_interval(present_effective_swap_interval());
        g_gl_active = gl_renderer_init_context(sdl_window) != 0;
        if (g_gl_active && !g_bezel_path.empty()) load_bezel(st);
    }
    if (g_gl_active) {
        // Netplay, or dual mode already in force, switches off FBO presentation and locks the
        // native scale, which makes the presenter factor 1 below.
        if (st.net.enabled || gl_renderer_cpu_auth_dual()) {
            gl_renderer_set_cpu_auth_dual(1);
            g_gl_fbo_present = 0;
            s_netplay_gl_present = s_netplay_sim_native_scale = 1;
        } else if (!s_netplay_sim_native_scale) {
            g_video_scale = gr_scale();
        }
    } else if (opengl) {
        // The context could not be made on this window: the software back end presents in it.
        gr_set_backend(GR_BACKEND_SOFTWARE);
        gl_renderer_set_cpu_auth_dual(0);
        g_gl_fbo_present = 1;
        s_netplay_gl_present = 0;
        // The 1x lock holds without OpenGL too, so the player's factor is not applied again below.
        if (st.net.enabled) {
            gr_set_scale(1);
            s_netplay_sim_native_scale = 1;
        }
        if (!s_netplay_sim_native_scale) {
            // The software back end starts at 1x: the player's factor is
            // applied again, within the software renderer's maximum.
            const int wanted = g_video_requested_scale < 1 ? 1 : g_video_requested_scale > 4 ? 4 : g_video_requested_scale;
            gr_set_scale(wanted);
            g_video_scale = gr_scale();
            std::printf("quarrin: OpenGL unavailable; software renderer at %dx\n", g_video_scale);
        }
    }
    if (g_video_renderer == GR_BACKEND_OPENGL) {
        // The period is in milliseconds: 20 ms gives 50 Hz. The test keeps a zero period out of
        // the division.
        const double guest_hz = g_frame_period_ms > 0 ? 1000.0 / g_frame_period_ms : 59.94;
        gl_renderer_set_interpolation(g_frame_interpolation, g_host_refresh_hz, g_frame_interpolation_fps, guest_hz,
                                      g_frame_interpolation_blend);
        gl_renderer_set_interpolation_source(g_frame_interpolation_source);
    }
    latency_ring_set_backend(g_vk_active ? "vulkan" : g_gl_active ? "opengl" : "software");
    latency_ring_set_present_mode(present_effective_swap_interval());

    const bool locked = s_netplay_sim_native_scale != 0;
    const int factor = locked ? 1 : (g_video_scale < 1 ? 1 : g_video_scale);
    if (!g_gl_active && !g_vk_active && setup_software_presenter(factor)) return 1;
    const int s = factor > 4 ? 4 : factor;
    // 368640 is 640 x 576, the size of the 1x texture below. Both sides scale, so factor 2 needs
    // four times as much; the buffer's own factor stops at 4.
    if (!ensure_sdl_pixel_buf_capacity((size_t)s * s * 368640)) {
        std::fprintf(stderr, "failed to allocate %dx staging buffer\n", s);
        return 1;
    }
    if (!g_gl_active && !g_vk_active && ensure_sdl_present_texture(640 * factor, 576 * factor) != 0) {
        std::fprintf(stderr, "SDL_CreateTexture failed: %s\n", SDL_GetError());
        return 1;
    }
    log_present_cadence();
    return 0;
}

}  // namespace

// Keywords are compared in lower case, but a pad's name is returned with its own capitals. The
// output is cleared first, so "Auto" gives 2 and an empty name; a null pad_name is allowed.
int player_device_mode(const std::string& text, std::string* pad_name)
{
    const std::string trimmed = trim_copy(text);
    std::string lower = trimmed;
    for (char& c : lower) c = (char)std::tolower((unsigned char)c);
    if (pad_name) pad_name->clear();
    if (lower.empty() || lower == "none") return 0;
    if (lower == "keyboard") return 1;
    if (lower == "auto" || lower == "gamepad" || lower == "controller") return 2;
    if (pad_name) *pad_name = trimmed.substr(0, 39);
    return 2;
}

void setup_controller_slots(const StartupState& st)
{
    for (int k = 0; k < 5; ++k) {
        PlayerInput& p = g_players[k];
        p.pad_mode = st.players[k].pad_type;
        p.guid[0] = '\0';
        std::string name;
        p.device = player_device_mode(st.players[k].device, &name);
        std::snprintf(p.guid, sizeof p.guid, "%s", name.c_str());
        p.deadzone = st.players[k].deadzone;
    }
    if (st.net.enabled) {
        // A session has 2 to 5 slots: 0 becomes 2 and 8 becomes 5. The early return skips the
        // per-player port setup below, though the players' devices stay recorded.
        const int n = st.net.slots < 2 ? 2 : st.net.slots > 5 ? 5 : st.net.slots;
        sio_netplay_canonicalize_session_pads(n);
        return;
    }
    for (int k = 0; k < 5; ++k) {
        const PlayerInput& p = g_players[k];
        int type = p.pad_mode;
        // Type 1 starts in analog mode and type 2 is not config capable. On a multitap without
        // analog support the type is forced to 2 for the port alone: p.pad_mode keeps the setting.
        if (sio_pad_on_multitap((uint32_t)k) && !sio_get_multitap_analog()) type = 2;
        const bool connected = p.device != 0 || (k == 0 && dev_any_input_enabled());
        sio_set_pad_connected((uint32_t)k, connected ? 1 : 0);
        sio_set_pad_analog((uint32_t)k, type == 1 ? 1 : 0, 0x80, 0x80, 0x80, 0x80);
        sio_set_pad_config_capable((uint32_t)k, type != 2 ? 1 : 0);
    }
}

int setup_host_frontend(StartupState& st)
{
    int rc = 0;
    if (g_headless) {
        audio_trace_init();
        install_audio_pump();
        if (!g_headless_opengl)
            std::printf("quarrin: headless frontend enabled\n");
        else
            rc = setup_hidden_opengl();
    } else {
        rc = setup_windowed(st);
    }
    if (rc) return rc;
    // Comes last and is skipped after a failure, so no vblank reaches a presenter that is not
    // ready.
    gpu_set_vblank_callback(sdl_vblank_present);
    return 0;
}

void destroy_presentation_objects()
{
    // A texture belongs to its renderer and a renderer to its window, so they go in that order.
    // Clearing the pointers lets a second call find nothing to free.
    if (sdl_texture) SDL_DestroyTexture(sdl_texture);
    sdl_texture = nullptr;
    sdl_texture_width = sdl_texture_height = 0;
    if (sdl_renderer) SDL_DestroyRenderer(sdl_renderer);
    sdl_renderer = nullptr;
    if (sdl_window) SDL_DestroyWindow(sdl_window);
    sdl_window = nullptr;
    if (s_headless_gl_window) SDL_DestroyWindow(s_headless_gl_window);
    s_headless_gl_window = nullptr;
    std::free(sdl_pixel_buf);
    sdl_pixel_buf = nullptr;
    sdl_pixel_buf_capacity = 0;
}

void teardown_host_frontend()
{
    static bool s_done = false;
    if (s_done) return;
    // Set before the work, so a second request, even one arriving during teardown, returns at
    // once.
    s_done = true;
    // The renderers shut down while their window still exists; SDL_Quit comes last because the
    // destroy calls need SDL.
    if (g_gl_active) gl_renderer_shutdown();
    if (g_vk_active) vk_renderer_shutdown();
    g_gl_active = g_vk_active = 0;
    destroy_presentation_objects();
    SDL_Quit();
}
