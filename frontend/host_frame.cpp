#include "frontend/host_frame.h"
#include "frontend/test_shot.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>

#include "cdrom/cdrom.h"
#include "debug/latency_ring.h"
#include "devices/mdec/mdec.h"
#include "devices/sio/pad_slots.h"
#include "devices/spu/audio_trace.h"
#include "devices/spu/spu.h"
#include "frontend/frame_diag.h"
#include "frontend/frame_pacing.h"
#include "frontend/frontend_services.h"
#include "frontend/frontend_state.h"
#include "frontend/host_audio.h"
#include "frontend/host_keymap.h"
#include "frontend/keybinds.h"
#include "frontend/local_mouse.h"
#include "frontend/mod_controller_source.h"
#include "frontend/netplay.h"
#include "frontend/netplay_frame.h"
#include "frontend/pad_input.h"
#include "frontend/pause_loops.h"
#include "frontend/present.h"
#include "frontend/sdl_compat.h"
#include "frontend/window.h"
#include "gpu/gpu.h"
#include "gpu/vk_renderer.h"
#include "gpu/widescreen.h"
#include "overlay/overlay_capture.h"
#include "overlay/overlay_loader.h"
#include "render_gl/gl_renderer.h"
#include "runtime/bios_hle.h"
#include "runtime/cycles.h"
#include "runtime/fatal.h"
#include "runtime/fntrace.h"
#include "runtime/memory.h"
#include "runtime/scheduler.h"
#include "savestate/host_osd.h"
#include "savestate/rewind.h"
#include "savestate/savestate.h"
#include "savestate/rollback.h"
#include "savestate/selfcheck.h"

bool savestate_menu_open = false;
int32_t savestate_menu_slot = 0;
int32_t savestate_menu_open_key = 0;
bool savestate_menu_ignore_toggle_release = false;

int32_t g_turbo_loads_enabled = 0;
int32_t g_turbo_load_release_frames = 6;
int32_t g_turbo_load_wall_multiplier = 0;
int32_t g_turbo_audio_sink_enabled = 0;
int32_t g_turbo_audio_sink_active = 0;
uint64_t g_turbo_loads_frames = 0;

int32_t g_auto_skip_fmv = 0;
uint32_t g_fmv_skip_total_table = 0;
uint32_t g_fmv_skip_movie_id = 0;
uint16_t g_fmv_skip_end_total = 3;
int32_t g_fmv_skip_no_xa = 0;
int32_t g_fmv_skip_no_xa_hold = 4;

int32_t g_manual_turbo_latched = 0;
int32_t s_presentation_fast_forward = 0;
std::vector<void (*)()> mod_frame_hooks;

bool g_ws_adaptive_view = false;
int32_t g_ws_adaptive_max_num = 16, g_ws_adaptive_max_den = 9;

int32_t g_gl_active = 0, g_vk_active = 0, g_gl_fbo_present = 0;
int32_t g_low_latency_input = 1;

uint64_t s_load_transition_total = 0;

namespace {

constexpr int kFadeFrames = 1764;
constexpr int32_t kLoadRunMax = 1048576;

// Pad hotkey edges: down in the previous frame.
int32_t s_pad_edge_menu = 0, s_pad_edge_rewind = 0, s_pad_edge_ff_toggle = 0;

LoadAccelState s_load;
int32_t s_turbo_present_skip = 0;
std::unique_ptr<LoadTransitionEntry[]> s_load_transitions;
uint8_t s_prev_triple[3] = {0, 0, 0};

uint32_t s_fmv_skip_last_mdec = 0;
int32_t s_fmv_skip_hold = 0;
int32_t s_fmv_skip_present_skip = 0;

bool s_muted = false;
int32_t s_hangover = 0;
bool s_sink_was_active = false;

int32_t s_ff_multiplier = -2;  // not read yet
bool s_turbo_was_down = false;
uint32_t s_turbo_skip = 0;

void notice(const char* text, uint32_t ms) { host_osd_push(text, ms); }

bool env_on(const char* name)
{
    const char* v = std::getenv(name);
    return v && *v && v[0] != '0';
}

bool rumble_trace()
{
    static const bool on = env_on("PSX_RUMBLE_TRACE");
    return on;
}

bool netplay_resimulating() { return psx_netplay_active() && psx_netplay_is_resimulating(); }

void open_savestate_menu(int32_t key)
{
    savestate_menu_open = true;
    savestate_menu_ignore_toggle_release = true;
    savestate_menu_open_key = key;
    psx_savestate_menu_set_state(1, savestate_menu_slot);
}

void close_savestate_menu()
{
    savestate_menu_open = false;
    psx_savestate_menu_set_state(0, savestate_menu_slot);
    notice("Save states closed", 800);
}

void toggle_fullscreen()
{
    const int was = s_window_fullscreen.mode;
    const int target = was == 0 ? (g_fullscreen ? g_fullscreen : 1) : 0;
    if (psx_window_fullscreen_set(sdl_window, &s_window_fullscreen, target) != 0)
        notice("Fullscreen change failed", 1500);
    else
        notice(was == 0 ? "Fullscreen" : "Windowed", 1500);
}

void key_down(const sdl3::Event& e)
{
    if (e.key == SDLK_ESCAPE && psx_netplay_active()) netplay_soft_exit("netplay_escape");
    const bool ctrl_c = e.key == 'c' && (e.mod & KMOD_CTRL);
    auto match = [&](int action) { return host_keymap_match_event(action, e.key, e.scancode, e.mod) != 0; };
    if (!e.repeat) {
        if (match(HOST_KEY_REWIND)) {
            psx_local_mouse_reset();
            psx_rewind_toggle();
            return;
        }
        if (match(HOST_KEY_SAVESTATE_MENU)) {
            psx_local_mouse_reset();
            psx_local_mouse_reset();
            if (!psx_rewind_is_open()) {
                if (savestate_menu_open) close_savestate_menu();
                else open_savestate_menu(e.key);
            }
            return;
        }
    }
    if (ctrl_c) {
        std::printf("[DEBUG] Forzando reinserción de CD...\n");
        debug_force_cd_reinsert();
        notice("CD reinsert", 1500);
        return;
    }
    if (!e.repeat) {
        if (match(HOST_KEY_TURBO_TOGGLE)) {
            fast_forward_toggle_flip();
            return;
        }
        if (match(HOST_KEY_CAPTURE_MARK)) {
            notice("Capture mark needs a debug-tools build", 2000);
            return;
        }
        if (match(HOST_KEY_DISPLAY_PERF)) {
            fps_telemetry_toggle();
            return;
        }
        if (match(HOST_KEY_SCANLINES)) {
            psx_video_set_scanlines(!g_video_scanlines, g_video_scanline_strength);
            notice(g_video_scanlines ? "Scanlines on" : "Scanlines off", 1200);
            return;
        }
    }
    if (match(HOST_KEY_VOLUME_UP)) host_volume_adjust(5);
    else if (match(HOST_KEY_VOLUME_DOWN)) host_volume_adjust(-5);
    else if (!e.repeat && match(HOST_KEY_FULLSCREEN)) toggle_fullscreen();
}

void pad_hotkeys()
{
    const int menu = hotkey_pad_binding_down(g_hotkey_pad_save_state_menu);
    if (menu && !s_pad_edge_menu && !psx_rewind_is_open()) {
        psx_local_mouse_reset();
        if (savestate_menu_open) close_savestate_menu();
        else open_savestate_menu(0);
    }
    s_pad_edge_menu = menu;
    const int rewind = hotkey_pad_binding_down(g_hotkey_pad_rewind);
    if (rewind && !s_pad_edge_rewind && !psx_rewind_is_open()) {
        psx_local_mouse_reset();
        psx_rewind_toggle();
    }
    s_pad_edge_rewind = rewind;
    const int ff = hotkey_pad_binding_down(g_hotkey_pad_fast_forward_toggle);
    if (ff && !s_pad_edge_ff_toggle) fast_forward_toggle_flip();
    s_pad_edge_ff_toggle = ff;
}

void update_controller_rumble()
{
    for (int slot = 0; slot < 5; ++slot) {
        uint8_t small = 0, large = 0;
        sio_get_pad_rumble((uint32_t)slot, &small, &large);
        PlayerInput& p = g_players[slot];
        PlayerRumble& r = p.rumble;
        const bool changed = !r.valid || small != r.small || large != r.large;
        if (rumble_trace() && changed)
            std::printf("quarrin rumble: slot=%d small=%u large=%u\n", slot + 1, small, large);
        if (p.gamepad) {
            bool ok = true;
            if (small || large)
                ok = sdl3::RumbleGamepad(p.gamepad, (uint16_t)(large * 257), small ? 65535 : 0, 100);
            else if (r.valid && (r.small || r.large))
                ok = sdl3::RumbleGamepad(p.gamepad, 0, 0, 0);
            if (!ok && !r.reported) {
                std::fprintf(stderr, "quarrin runtime: controller for slot %d rejected rumble: %s\n", slot + 1,
                             SDL_GetError());
                r.reported = 1;
            }
        }
        r.small = small;
        r.large = large;
        r.valid = 1;
    }
}

bool load_transition_note(bool netplay)
{
    const bool loading =
        fntrace_is_game_started() && (cdrom_load_in_progress() || cdrom_savestate_cd_wait_active());
    bool accel = false;
    if (g_turbo_loads_enabled && !netplay && !psx_selfcheck_resim_active()) {
        accel = load_accel_step(s_load, loading, g_turbo_load_release_frames);
    } else {
        s_load = LoadAccelState{};
    }
    accel = accel || psx_bios_hle_boot_turbo_active();
    const uint8_t triple[3] = {(uint8_t)(cdrom_data_read_active() != 0), (uint8_t)loading, (uint8_t)accel};
    if (std::memcmp(triple, s_prev_triple, 3) != 0) {
        if (!s_load_transitions) s_load_transitions.reset(new LoadTransitionEntry[LOAD_TRANSITION_RING]());
        LoadTransitionEntry& e = s_load_transitions[s_load_transition_total % LOAD_TRANSITION_RING];
        e.frame = (uint32_t)s_frame_count;
        e.ticks_ms = (uint32_t)sdl3::GetTicks();
        e.loading_frames = (uint16_t)(s_load.load_run > 65535 ? 65535 : s_load.load_run);
        e.read_active = triple[0];
        e.loading = triple[1];
        e.accelerated = triple[2];
        ++s_load_transition_total;
        std::memcpy(s_prev_triple, triple, 3);
    }
    return accel;
}

bool movie_auto_skip()
{
    const uint32_t count = mdec_get_decode_count();
    const bool xa = cdrom_xa_stream_active() != 0;
    bool fire = false;
    if (count != s_fmv_skip_last_mdec && (xa || g_fmv_skip_no_xa)) {
        s_fmv_skip_hold = xa ? 4 : g_fmv_skip_no_xa_hold;
        fire = true;
    } else if (s_fmv_skip_hold > 0) {
        --s_fmv_skip_hold;
        fire = s_fmv_skip_hold > 0 && (xa || g_fmv_skip_no_xa);
    }
    s_fmv_skip_last_mdec = count;
    if (!fire) return false;
    if (g_fmv_skip_total_table) {
        const uint32_t movie = psx_read_byte(g_fmv_skip_movie_id) & 0xFF;
        psx_host_write_half(g_fmv_skip_total_table + 2 * movie, g_fmv_skip_end_total);
    } else {
        sio_set_pad_state_slot(0, 0xFFF7);  // Start on pad 1 for this frame
    }
    return true;
}

void sdl_audio_update(bool accelerated, bool movie_skip)
{
    audio_trace_note_frame((uint32_t)s_frame_count);
    if (!movie_skip) {
        if (s_muted && s_hangover > 0) {
            --s_hangover;
            return;
        }
        if (s_muted) {
            s_muted = false;
            sdl_audio_fadein_left = kFadeFrames;
            audio_trace_event(AUDIO_EV_UNMUTE, kFadeFrames, 0);
            g_audio_unmute_resync = 1;
        }
        const bool sink = g_turbo_audio_sink_enabled && accelerated;
        if (sink) {
            if (!s_sink_was_active) audio_trace_event(AUDIO_EV_MUTE, 0, 2);
            s_audio_gate = 2;
            g_turbo_audio_sink_active = 1;
        } else {
            s_audio_gate = 0;
            g_turbo_audio_sink_active = 0;
            if (s_sink_was_active) {
                sdl_audio_fadein_left = kFadeFrames;
                audio_trace_event(AUDIO_EV_UNMUTE, kFadeFrames, 2);
                g_audio_unmute_resync = 1;
            }
        }
        s_sink_was_active = sink;
        sdl_audio_pump(sink);
        return;
    }
    if (!s_muted) {
        const double pending = sdl_audio_fadein_left;
        sdl_audio_fadein_left = 0;
        const double g0 = host_volume_get() / 100.0 * (1.0 - pending / kFadeFrames);
        spu_render(sdl_audio_buf, kFadeFrames);
        fade_out_chunk(sdl_audio_buf, kFadeFrames, g0);
        audio_trace_event(AUDIO_EV_MUTE, kFadeFrames, 0);
        if (sdl_audio_device) {
            if (audio_legacy_mode()) {
                audio_trace_pcm(AUDIO_TAP_HOST_OUT, sdl_audio_buf, kFadeFrames);
                psx_sdl_audio_queue(sdl_audio_buf, kFadeFrames * 4);
            } else if (s_drc_ready) {
                psx_sdl_audio_lock();
                rab_push(&s_drc, sdl_audio_buf, kFadeFrames);
                psx_sdl_audio_unlock();
            }
        }
        s_muted = true;
    }
    s_audio_gate = 1;
    s_hangover = 8;
}

void adaptive_view_aspect()
{
    if (!sdl_window || !g_ws_adaptive_view) return;
    int w = 0, h = 0;
    SDL_GetWindowSize(sdl_window, &w, &h);
    if (w <= 0 || h <= 0) return;
    int num = 4, den = 3;
    adaptive_view_aspect_for(w, h, g_ws_adaptive_max_num, g_ws_adaptive_max_den, &num, &den);
    if (g_ws_native_wide && 3 * num > 4 * den)
        gl_renderer_fit_wide_aspect(gpu_ws_display_width(), &num, &den);
    if (num == g_video_aspect_num && den == g_video_aspect_den) return;
    g_video_aspect_num = num;
    g_video_aspect_den = den;
    gl_renderer_set_display_aspect(num, den);
    vk_renderer_set_display_aspect(num, den);
    if (sdl_renderer) {
        g_logical_w = num * g_video_scale * 480 / den;
        sdl3::SetRenderLogicalPresentation(sdl_renderer, g_logical_w, g_video_scale * 480,
                                           sdl3::LOGICAL_PRESENTATION_LETTERBOX);
    }
    refresh_widescreen_projection();
}

void pace_frame(double period_ms)
{
    frame_pacer_wait(s_frame_pacer, period_ms);
    latency_ring_mark(1);
}

// PSX_NET_FMV_PRESENT_DIV, read once: 1..8, else 2.
uint32_t net_fmv_present_div()
{
    static const uint32_t div = [] {
        unsigned v = 0;
        const char* s = std::getenv("PSX_NET_FMV_PRESENT_DIV");
        if (!s || std::sscanf(s, "%u", &v) != 1 || v < 1 || v > 8) v = 2;
        return (uint32_t)v;
    }();
    return div;
}

// Steps 5 to 21 of the frame; fills `accelerated` and `presented` for the probe.
void frame_body(HostFrameResult* r, bool& accelerated, bool& presented)
{
    overlay_autocapture_tick();
    if (const PsxCodeProvider* cp = code_provider_active(); cp && cp->poll) cp->poll();

    if (!g_headless) {
        psx_local_mouse_begin(sdl_window, local_mouse_live(0));
        drain_host_events();
        pad_hotkeys();
        psx_rewind_note_frame();
        psx_rewind_present_tick((uint32_t)sdl3::GetTicks());
        if (savestate_menu_open) savestate_menu_host_pause_loop();
        if (psx_rewind_is_open()) rewind_host_pause_loop();
    }

    const bool netplay = psx_netplay_active() != 0;
    r->netplay_frame = netplay ? 1 : 0;
    r->admit_pad_word = -1;
    if (netplay) {
        psx_netplay_finish_frame();
    } else {
        if (g_offline_pad_count >= 3 && fntrace_is_game_started() && !sio_get_multitap()) {
            sio_set_multitap(1);
            for (uint32_t slot = 0; slot < 5; ++slot)
                if (sio_pad_on_multitap(slot) && !sio_get_multitap_analog()) {
                    sio_set_pad_config_capable(slot, 0);
                    sio_set_pad_analog(slot, 0, 128, 128, 128, 128);
                }
        }
        mod_controller_source_begin_frame();
        if (!psx_selfcheck_replay_input()) {
            if (g_headless) {
                uint16_t word = 0xFFFF;
                if (psx_selfcheck_mash_override(&word)) {
                    apply_input_override_to_sio(word);
                } else {
                    sio_set_pad_state_slot(0, 0xFFFF);
                    sio_set_pad_state_slot(1, 0xFFFF);
                }
            } else {
                sample_pad_into_sio();
            }
        }
        psx_selfcheck_finish_frame(g_offline_pad_count >= 3 && !sio_get_multitap());
    }

    if (!g_headless) update_controller_rumble();
    latency_ring_frame_begin();
    const bool resim = netplay_resimulating() || psx_selfcheck_resim_active();
    if (!resim) cdrom_savestate_boost_vblank();
    const bool load_accel = load_transition_note(netplay);
    const bool movie_skip = g_auto_skip_fmv && !netplay && !psx_selfcheck_resim_active() && movie_auto_skip();
    if (!resim) sdl_audio_update(load_accel, movie_skip);
    accelerated = load_accel || movie_skip;
    s_presentation_fast_forward = accelerated ? 1 : 0;
    for (void (*hook)() : mod_frame_hooks) hook();

    adaptive_view_aspect();
    if (g_ws_engaged) {
        if (fntrace_is_game_started()) {
            g_ws_engaged = 0;
            g_ws_projection_mode = -1;
            refresh_widescreen_projection();
        }
    } else {
        refresh_widescreen_projection();
    }

    if (g_headless) {
        r->skip_pacing = 1;
        return;
    }
    refresh_host_display_cadence(0, 0);
    uint8_t host_keys[512];
    psx_keybinds_host_keys(sdl3::GetKeyboardState(nullptr), host_keys);

    // Manual fast forward owns the pacing while it is engaged.
    const bool focus = !sdl_window || sdl3::WindowHasInputFocus(sdl_window);
    const bool ff = (focus && host_keymap_down(HOST_KEY_TURBO, host_keys, sdl3::GetModState())) ||
                    g_manual_turbo_latched || hotkey_pad_binding_down(g_hotkey_pad_fast_forward);
    if (!ff) {
        s_turbo_skip = 0;
        s_turbo_was_down = false;
    } else {
        const int mult = manual_fast_forward_multiplier();
        s_presentation_fast_forward = 1;
        if (!s_turbo_was_down && !g_manual_turbo_latched) {
            char text[48];
            if (mult < 0) std::snprintf(text, sizeof text, "Fast forward: max");
            else std::snprintf(text, sizeof text, "Fast forward: %dx", mult);
            notice(text, 900);
        }
        s_turbo_was_down = true;
        if (mult >= 2 && g_frame_period_ms > 0) pace_frame(g_frame_period_ms / mult);
        if (!fast_forward_present_step(s_turbo_skip, mult)) {
            r->skip_pacing = 1;
            return;
        }
    }

    bool accel_waited = false;
    if (load_accel) {
        ++g_turbo_loads_frames;
        if (g_frame_period_ms > 0 && g_turbo_load_wall_multiplier > 1) {
            pace_frame(g_frame_period_ms / g_turbo_load_wall_multiplier);
            accel_waited = true;
        }
        s_turbo_present_skip = (s_turbo_present_skip + 1) % 30;
        if (s_turbo_present_skip) {
            r->skip_pacing = 1;
            return;
        }
    }
    if (movie_skip) {
        s_fmv_skip_present_skip = (s_fmv_skip_present_skip + 1) % 30;
        if (s_fmv_skip_present_skip) {
            r->skip_pacing = 1;
            return;
        }
    }
    if (netplay && gpu_display_is_depth24() && mdec_recently_active(8)) {
        static uint32_t s_net_fmv_counter = 0;
        if (++s_net_fmv_counter % net_fmv_present_div() != 0) return;
    }
    if (!netplay && !psx_selfcheck_resim_active()) {
        if (!ff && !accel_waited && present_should_wall_pace()) frame_pacer_wait(s_frame_pacer, g_frame_period_ms);
        latency_ring_mark(1);
    }
    if (g_low_latency_input && !psx_selfcheck_input_locked()) {
        sdl3::UpdateGamepads();
        if (psx_local_mouse_installed()) {
            psx_local_mouse_begin(sdl_window, local_mouse_live(0));
            drain_host_events();
            if (savestate_menu_open) savestate_menu_host_pause_loop();
            if (psx_rewind_is_open()) rewind_host_pause_loop();
            psx_local_mouse_begin(sdl_window, local_mouse_live(0));
        } else {
            SDL_PumpEvents();
        }
        if (!netplay) sample_pad_into_sio();
        latency_ring_restamp_input();
    }

    if (gpu_depth24_present_hold_tick()) return;
    if (netplay && psx_netplay_is_resimulating() && netplay_hold_last_present_tick()) return;
    if (s_force_present_after_load && g_gl_active) gl_renderer_flush_cpu_uploads();
    present_display();
    presented = true;
}

}  // namespace

void host_frame_reset_session_statics()
{
    s_turbo_present_skip = 0;
    s_fmv_skip_present_skip = 0;
    s_fmv_skip_last_mdec = 0;
    s_fmv_skip_hold = 0;
}

bool load_accel_step(LoadAccelState& s, bool loading, int release_frames)
{
    if (loading) {
        const int32_t before = s.load_run;
        const bool saturated = before >= kLoadRunMax;
        if (!saturated) ++s.load_run;
        const bool accel = before >= 3 || s.release_run > 0 || saturated;
        if (accel) s.release_run = release_frames;
        return accel;
    }
    s.load_run = 0;
    if (s.release_run > 0) {
        --s.release_run;
        return true;
    }
    return false;
}

const LoadTransitionEntry* load_transition_get(uint64_t back)
{
    if (!s_load_transitions || back >= s_load_transition_total || back >= LOAD_TRANSITION_RING) return nullptr;
    return &s_load_transitions[(s_load_transition_total - 1 - back) % LOAD_TRANSITION_RING];
}

int fast_forward_multiplier_from(const char* text)
{
    if (!text) return 4;
    if (!std::strcmp(text, "max") || !std::strcmp(text, "MAX") || !std::strcmp(text, "0")) return -1;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < 2 || v > 16) return 4;
    return (int)v;
}

int manual_fast_forward_multiplier()
{
    if (s_ff_multiplier == -2) s_ff_multiplier = fast_forward_multiplier_from(std::getenv("PSX_FAST_FORWARD_SPEED"));
    return s_ff_multiplier;
}

bool fast_forward_present_step(uint32_t& turbo_skip, int multiplier)
{
    const uint32_t mask = multiplier < 0 || multiplier >= 5 ? 3 : 1;
    turbo_skip = (turbo_skip + 1) & mask;
    return turbo_skip == 0;
}

void adaptive_view_aspect_for(int w, int h, int max_num, int max_den, int* num, int* den)
{
    if (3 * (w - 1) <= 4 * h) {
        *num = 4;
        *den = 3;
    } else if (max_num > 0 && max_den > 0 && (int64_t)max_den * w >= (int64_t)max_num * h) {
        *num = max_num;
        *den = max_den;
    } else {
        const int g = std::gcd(w, h);
        *num = w / g;
        *den = h / g;
    }
}

void fade_out_chunk(int16_t* frames, int count, double g0)
{
    for (int i = 0; i < count; ++i) {
        const double gain = g0 * (1.0 - (double)i / count);
        frames[2 * i] = (int16_t)(frames[2 * i] * gain);
        frames[2 * i + 1] = (int16_t)(frames[2 * i + 1] * gain);
    }
}

bool local_mouse_live(int)
{
    const uint32_t flags[10] = {
        0,
        g_headless ? 1u : 0u,
        psx_netplay_active() ? 1u : 0u,
        netplay_resimulating() ? 1u : 0u,
        psx_selfcheck_input_locked() ? 1u : 0u,
        psx_selfcheck_resim_active() ? 1u : 0u,
        g_psx_render_pass_active ? 1u : 0u,
        savestate_menu_open ? 1u : 0u,
        psx_rewind_is_open() ? 1u : 0u,
        savestate_input_guard_active() ? 1u : 0u,
    };
    return pad_ext_live(flags) != 0;
}

void fast_forward_toggle_flip()
{
    g_manual_turbo_latched = !g_manual_turbo_latched;
    if (!g_manual_turbo_latched) {
        notice("Fast forward: off", 900);
        return;
    }
    const int mult = manual_fast_forward_multiplier();
    char text[48];
    if (mult < 0) std::snprintf(text, sizeof text, "Fast forward: max (locked)");
    else std::snprintf(text, sizeof text, "Fast forward: %dx (locked)", mult);
    notice(text, 900);
}

void host_window_close_exit()
{
    if (psx_netplay_active()) netplay_soft_exit("sdl_window_close");
    psx_crash_trace_set_exit_origin("sdl_window_close");
    shutdown_runtime();
    std::exit(0);
}

void drain_host_events()
{
    // Keys typed right behind the one that opens the menu belong to the menu.
    const bool menu_was_open = savestate_menu_open;
    sdl3::Event e;
    while (sdl3::PollEvent(&e)) {
        if (psx_local_mouse_event(&e.raw)) continue;
        switch (e.type) {
        case sdl3::EVENT_QUIT: host_window_close_exit();
        case sdl3::EVENT_GAMEPAD_ADDED: refresh_player_devices(); break;
        case sdl3::EVENT_GAMEPAD_REMOVED:
            for (const PlayerInput& p : g_players)
                if (p.gamepad && p.instance_id == e.which) {
                    close_controller();
                    refresh_player_devices();
                    break;
                }
            break;
        case sdl3::EVENT_KEY_DOWN:
        case sdl3::EVENT_KEY_UP:
            if (!menu_was_open && savestate_menu_open) savestate_menu_key_event(e);
            else if (e.type == sdl3::EVENT_KEY_DOWN) key_down(e);
            break;
        default: break;
        }
    }
}

void sdl_vblank_present_body(HostFrameResult* r)
{
    *r = HostFrameResult{0, 0, -1};
    psx_scheduler_top_level_resume_clear();
    ++s_frame_count;
    psx_local_mouse_begin(sdl_window, local_mouse_live(0));
    bool accelerated = false, presented = false;
    test_shot_vblank();
    frame_body(r, accelerated, presented);
    test_shot_vblank();
    post_load_probe_step(accelerated, presented);
}

extern "C" void sdl_vblank_present(void)
{
    sync_guest_cadence_to_video_standard();
    HostFrameResult r;
    sdl_vblank_present_body(&r);
    psx_selfcheck_flush_load();
    if (!r.netplay_frame) return;
    if (psx_return_to_lobby_requested()) {
        psx_netplay_rb_flush_resume();
        return;
    }
    netplay_barrier_admit(r.admit_pad_word);
    psx_netplay_rb_flush_resume();
    if (r.skip_pacing || psx_return_to_lobby_requested() || psx_netplay_is_resimulating() ||
        psx_netplay_rb_tip_holding())
        return;
    if (!gpu_display_is_depth24() && psx_netplay_catchup_budget() > 0) {
        psx_netplay_catchup_consume_frame();
        return;
    }
    if (present_should_wall_pace()) frame_pacer_wait(s_frame_pacer, g_frame_period_ms);
    latency_ring_mark(1);
}
