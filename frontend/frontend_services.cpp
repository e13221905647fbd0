/*
 * Lets mod plug-ins, the savestate code and debug tools change presentation and session settings
 * held in globals that the rest of the front end reads. A typical setter checks its arguments,
 * changes nothing when it rejects them, and otherwise stores the values; a few also pass them
 * straight to a renderer. Aspect settings meet in refresh_widescreen_projection, which turns them
 * into a mode and configures the GTE and GPU only when the result differs from the last one
 * applied. Setting g_ws_projection_mode to -1 defeats that comparison and forces the next refresh
 * through. The load notifications at the end drop timing, audio and presentation state that
 * belonged to the moment before the load.
 */
#include "frontend/frontend_services.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>

#include "cdrom/cdrom.h"
#include "cpu/gte_session.h"
#include "devices/mdec/mdec.h"
#include "frontend/audio_ring.h"
#include "frontend/frame_pacing.h"
#include "frontend/frontend_state.h"
#include "frontend/host_audio.h"
#include "frontend/host_frame.h"
#include "frontend/launch_settings.h"
#include "frontend/local_mouse.h"
#include "frontend/netplay.h"
#include "frontend/pad_input.h"
#include "frontend/pause_loops.h"
#include "frontend/present.h"
#include "frontend/window.h"
#include "gpu/gpu.h"
#include "gpu/gr_backend.h"
#include "gpu/vk_renderer.h"
#include "gpu/widescreen.h"
#include "mods/mod_runtime.h"
#include "render_gl/gl_renderer.h"
#include "runtime/fntrace.h"
#include "savestate/host_osd.h"
#include "savestate/savestate.h"

int32_t g_video_scanlines = 0;
float g_video_scanline_strength = 0.5f;
int32_t g_ws_engaged = 0;
int32_t g_ws_projection_mode = -1;
int32_t g_ws_native_wide = 1;
int32_t s_post_load_probe_left = 0;

namespace {

// Accepts terms of 1 to 99 and nothing narrower than 4:3, compared by cross-multiplying to stay in
// integers: 16:9 gives 48 >= 36 and passes, 5:4 gives 15 >= 16 and fails. The range tests come
// first, so the products cannot overflow.
bool aspect_ok(uint32_t num, uint32_t den)
{
    return num >= 1 && num <= 99 && den >= 1 && den <= 99 && num * 3 >= den * 4;
}

// Records what is applied so that the next refresh can detect a change. Only mode 1 widens the
// GTE's own projection; modes 0 and 2 leave it at 4:3, while the GPU side receives the real aspect
// and the mode in either case.
void set_projection(int mode, int num, int den)
{
    g_ws_projection_mode = mode;
    g_ws_projection_num = num;
    g_ws_projection_den = den;
    if (mode == 1)
        gte_set_display_aspect(num, den);
    else
        gte_set_display_aspect(4, 3);
    gpu_ws_configure(num, den, g_ws_anchor_addr, g_ws_hud_sprt, mode);
}

}  // namespace

void refresh_widescreen_projection()
{
    // Before the game has started, the picture is put at plain 4:3 and the flag is raised, so this
    // block runs once and not on every refresh. The mode of -1 matches no real mode, so the first
    // refresh that gets past the flag applies its projection.
    if (!g_ws_engaged && !fntrace_is_game_started()) {
        g_ws_engaged = 1;
        g_ws_projection_mode = -1;
        gte_set_display_aspect(4, 3);
        gpu_ws_configure(4, 3, g_ws_anchor_addr, 0, 0);
    }
    // The scale is passed as a ratio over 1000, rounded to the nearest thousandth: 1.25 becomes
    // 1000 and 1250. The lower bound of 1 keeps a tiny scale from rounding to zero. Zero, negative
    // and NaN scales fall to the neutral 1:1.
    if (g_fov_scale > 0.0 && g_fov_scale != 1.0) {
        int n = (int)(g_fov_scale * 1000.0 + 0.5);
        gte_set_fov_scale(1000, n < 2 ? 1 : n);
    } else {
        gte_set_fov_scale(1, 1);
    }
    // While the flag is set, only the field-of-view scale above is refreshed and the 4:3
    // projection stands.
    if (g_ws_engaged) return;

    int num = g_video_aspect_num, den = g_video_aspect_den;
    bool wide = g_ws_native_wide != 0;
    const bool split = psx_netplay_active() && gpu_last_frame_vertical_split_screen();
    // A local viewport overrides the native-wide choice: its projection option rules native wide
    // out, and during netplay native wide is used only if the last frame was a vertical split
    // screen. Offline the configured choice still holds.
    if (g_netplay_local_viewport == 1)
        wide = g_netplay_local_viewport_projection ? false : (psx_netplay_active() ? split : g_ws_native_wide != 0);
    // An exact 4:3 ratio, also when written as 8:6, gives mode 0; otherwise native wide gives 2
    // and projection gives 1.
    const int mode = num * 3 == den * 4 ? 0 : 1 + (wide ? 1 : 0);
    // With a split screen shown as one local viewport, the projection is computed for twice the
    // width: 16:9 becomes 32:9, and 16:10 becomes 32:10, reduced to 16:5. This needs an enabled
    // display of real size that is not in 24-bit colour.
    if (mode == 1 && g_netplay_local_viewport == 1 && split && num * 3 > den * 4) {
        GpuDisplayInfo info{};
        gpu_get_display_info(&info);
        if (!info.disabled && !info.depth24 && info.width >= 2 && info.height > 0) {
            const int g = std::gcd(2 * num, den);
            num = 2 * num / g;
            den = den / g;
        }
    }
    // The comparison comes after the doubling because the stored pair is the doubled one;
    // comparing earlier would reconfigure on every call in split screen.
    if (mode == g_ws_projection_mode && num == g_ws_projection_num && den == g_ws_projection_den) return;
    set_projection(mode, num, den);
}

extern "C" {

// Only stores the aspect and ends adaptive mode. The projection follows at the next refresh, which
// notices the changed numbers by itself.
int psx_mod_set_fixed_display_aspect(uint32_t num, uint32_t den)
{
    if (!aspect_ok(num, den)) {
        std::fprintf(stderr, "quarrin: mod rejected invalid display aspect %u:%u\n", num, den);
        return 0;
    }
    g_video_aspect_num = (int32_t)num;
    g_video_aspect_den = (int32_t)den;
    g_ws_adaptive_view = false;
    std::printf("quarrin: mod selected fixed display aspect %u:%u\n", num, den);
    return 1;
}

int psx_mod_set_adaptive_display_aspect(uint32_t max_num, uint32_t max_den)
{
    // 0:0 means no upper limit. A single zero is not a fit request and fails the aspect check.
    const bool fit = max_num == 0 && max_den == 0;
    if (!fit && !aspect_ok(max_num, max_den)) {
        std::fprintf(stderr, "quarrin: mod rejected invalid adaptive display aspect %u:%u\n", max_num, max_den);
        return 0;
    }
    g_ws_adaptive_view = true;
    g_ws_adaptive_max_num = (int32_t)max_num;
    g_ws_adaptive_max_den = (int32_t)max_den;
    if (fit)
        std::printf("quarrin: mod selected adaptive display aspect (initial %d:%d, fit to window, no upper aspect "
                    "limit)\n",
                    g_video_aspect_num, g_video_aspect_den);
    else
        std::printf("quarrin: mod selected adaptive display aspect (initial %d:%d, range 4:3 through %u:%u)\n",
                    g_video_aspect_num, g_video_aspect_den, max_num, max_den);
    return 1;
}

// Takes 0 for uncapped or 60 to 1000; 120 gives a period of about 8.3333 ms. The flag claims the
// periods for the mod, so that the guest's video standard does not overwrite them.
int psx_mod_set_native_vblank_rate(uint32_t fps)
{
    if (fps != 0 && (fps < 60 || fps > 1000)) {
        std::fprintf(stderr, "quarrin: mod rejected invalid native VBlank rate %u FPS\n", fps);
        return 0;
    }
    g_mod_native_vblank_rate = 1;
    const double period = fps ? 1000.0 / fps : 0.0;
    g_guest_frame_period_ms = g_frame_period_ms = period;
    // Vsync would hold frames to the panel's rate, so it is turned off for uncapped or faster than
    // 60; at exactly 60 the configured interval stays.
    if (fps == 0 || fps > 60) g_video_vsync = 0;
    if (fps)
        std::printf("quarrin: mod selected native guest VBlank pacing at %u FPS (%.4f ms/frame)\n", fps, period);
    else
        std::printf("quarrin: mod selected uncapped native guest VBlank pacing\n");
    return 1;
}

// A rate of 0 follows the display's refresh. The blending needs the OpenGL back end, so this
// overrides the renderer choice and turns vsync off, but leaves the guest's frame period alone.
int psx_mod_set_frame_interpolation(uint32_t rate)
{
    if (rate != 0 && (rate < 60 || rate > 1000)) {
        std::fprintf(stderr, "quarrin: mod rejected invalid interpolated frame rate %u FPS\n", rate);
        return 0;
    }
    g_video_renderer = GR_BACKEND_OPENGL;
    g_video_vsync = 0;
    g_frame_interpolation = 1;
    g_frame_interpolation_fps = (int32_t)rate;
    if (rate)
        std::printf("quarrin: mod selected presentation-only temporal blending at %u presents/s; guest timing remains "
                    "stock (no motion vectors)\n",
                    rate);
    else
        std::printf("quarrin: mod selected display-refresh presentation-only temporal blending; guest timing remains "
                    "stock (no motion vectors)\n");
    return 1;
}

int psx_mod_set_frame_interpolation_blend(uint32_t blend)
{
    // This bound also protects the index into kNames below, so a new blend mode needs both a
    // higher limit and a new name.
    if (blend > 2) {
        std::fprintf(stderr, "quarrin: mod rejected invalid frame-interpolation blend %u\n", blend);
        return 0;
    }
    g_frame_interpolation_blend = (int32_t)blend;
    gl_renderer_set_interpolation_blend((int)blend);
    static const char* const kNames[] = {"linear crossfade", "motion-adaptive clarity",
                                         "hold (render passes supply in-between frames)"};
    std::printf("quarrin: frame-interpolation blend = %s\n", kNames[blend]);
    return 1;
}

int psx_mod_set_frame_interpolation_source(uint32_t source)
{
    if (source > 1) {
        std::fprintf(stderr, "quarrin: mod rejected invalid frame-interpolation source %u\n", source);
        return 0;
    }
    g_frame_interpolation_source = (int32_t)source;
    std::printf("quarrin: frame-interpolation source = %s\n", source ? "guest frame flips" : "every guest VBlank");
    return 1;
}

int psx_mod_set_auto_skip_fmv(int on)
{
    if (on != 0 && on != 1) {
        std::fprintf(stderr, "quarrin: mod rejected invalid auto-skip-FMV value %d\n", on);
        return 0;
    }
    g_auto_skip_fmv = on;
    std::printf("quarrin: mod %s automatic FMV skipping\n", on ? "enabled" : "disabled");
    return 1;
}

int psx_mod_set_bezel_artwork(const char* path)
{
    if (!path || !*path) {
        std::fprintf(stderr, "quarrin: mod rejected empty bezel artwork path\n");
        return 0;
    }
    g_bezel_path = path;
    g_video_renderer = GR_BACKEND_OPENGL;
    std::printf("quarrin: mod selected bezel artwork %s\n", path);
    return 1;
}

int psx_mod_set_load_acceleration(uint32_t multiplier, uint32_t release_frames)
{
    if (multiplier > 1024 || release_frames > 60) {
        std::fprintf(stderr, "quarrin: mod rejected load acceleration (multiplier %u, release frames %u)\n", multiplier,
                     release_frames);
        return 0;
    }
    g_mod_load_wall_multiplier = (int32_t)multiplier;
    g_mod_load_release_frames = (int32_t)release_frames;
    return 1;
}

// A divisor of 1 to 1024 selects scaled speed, and the instant budget is then ignored, even when
// out of range. A divisor of 0 selects instant mode and needs a budget of 1 to 256. Each mode
// writes the other's off value, -1 or 0, so the two are not active together.
int psx_mod_set_disc_speed(uint32_t divisor, uint32_t instant_budget)
{
    if (divisor >= 1 && divisor <= 1024) {
        g_mod_disc_speed_divisor = (int32_t)divisor;
        g_mod_disc_instant_rate = -1;
        return 1;
    }
    if (divisor == 0 && instant_budget >= 1 && instant_budget <= 256) {
        g_mod_disc_speed_divisor = 0;
        g_mod_disc_instant_rate = (int32_t)instant_budget;
        return 1;
    }
    std::fprintf(stderr, "quarrin: mod rejected disc speed (divisor %u, instant budget %u)\n", divisor, instant_budget);
    return 0;
}

int psx_mod_set_controller_mode_override(uint32_t player, uint32_t mode)
{
    // Player is an index into the five-entry override table, so 4 is the last valid value.
    if (player > 4 || (mode != 1 && mode != 2)) {
        std::fprintf(stderr, "quarrin: mod rejected controller-mode override (player %u, mode %u)\n", player, mode);
        return 0;
    }
    g_mod_controller_mode_override[player] = (int32_t)mode;
    return 1;
}

int psx_mod_set_controller_presentation_policy(uint32_t player, PsxModControllerPolicyCallback callback,
                                               uint32_t initial_mode, int config_capable)
{
    if (!callback || player > 4 || (initial_mode != 1 && initial_mode != 2)) {
        std::fprintf(stderr, "quarrin: mod rejected controller-presentation policy (player %u, initial mode %u)\n",
                     player, initial_mode);
        return 0;
    }
    // The callback is stored, not called here, so it must remain valid after this returns.
    // Registering again for the same player replaces the earlier policy.
    g_mod_controller_policy[player] = ModControllerPolicy{callback, (int32_t)initial_mode, config_capable ? 1 : 0};
    return 1;
}

// Unlike the other mod setters, an out-of-range value is ignored without a message or a result.
void psx_mod_set_texture_filter(int filter)
{
    if (filter < 0 || filter > 2) return;
    g_mod_texfilter = filter;
    gr_set_texture_filter(filter);
}

// Hooks are appended without a duplicate check, so registering one twice lists it twice.
void mod_register_frame_hook(void (*hook)(void))
{
    if (hook) mod_frame_hooks.push_back(hook);
}

// Returns the mode in force after a forced refresh: for 16:9 without a local viewport, 2 when on
// and 1 when off. It returns -1 when the refresh stopped early because the projection is still
// held at 4:3.
int psx_ws_set_native_wide(int on)
{
    g_ws_native_wide = on ? 1 : 0;
    g_ws_projection_mode = -1;
    refresh_widescreen_projection();
    return g_ws_projection_mode;
}

int psx_ws_get_native_wide(void) { return g_ws_native_wide; }

int psx_video_set_scanlines(int on, float strength)
{
    g_video_scanlines = on ? 1 : 0;
    if (strength >= 0.0f && strength <= 1.0f) g_video_scanline_strength = strength;
    return gl_renderer_set_scanlines(g_video_scanlines, g_video_scanline_strength);
}

int psx_video_get_scanlines(float* strength)
{
    if (strength) *strength = g_video_scanline_strength;
    return g_video_scanlines;
}

int psx_smooth_60fps_set(int on)
{
    g_smooth_60fps = on ? 1 : 0;
    return g_smooth_60fps;
}

int psx_presentation_fast_forward(void) { return s_presentation_fast_forward; }

// Null outputs are skipped. The path is lent, not copied, and an unset one is reported as the text
// "(null)".
void debug_get_fmv_config(int* auto_skip, uint32_t* total_table, uint32_t* movie_id, int32_t* no_xa_hold,
                          const char** config_path)
{
    if (auto_skip) *auto_skip = g_auto_skip_fmv;
    if (total_table) *total_table = g_fmv_skip_total_table;
    if (movie_id) *movie_id = g_fmv_skip_movie_id;
    if (no_xa_hold) *no_xa_hold = g_fmv_skip_no_xa_hold;
    if (config_path) *config_path = g_active_config_path ? g_active_config_path : "(null)";
}

// The adaptive case only stores its limits. The fixed case reuses the mod setter's validation,
// then applies the aspect to the renderers at once.
int psx_debug_display_aspect(uint32_t num, uint32_t den, int adaptive)
{
    if (adaptive) return psx_mod_set_adaptive_display_aspect(num, den);
    if (!psx_mod_set_fixed_display_aspect(num, den)) return 0;
    gl_renderer_set_display_aspect((int)num, (int)den);
    vk_renderer_set_display_aspect((int)num, (int)den);
    if (sdl_renderer) {
        // Multiplying before dividing keeps the width accurate: scale 2 gives a height of 960, and
        // 16:9 gives 15360 / 9 = 1706.
        const int h = g_video_scale * 480;
        g_logical_w = (int)num * h / (int)den;
        sdl3::SetRenderLogicalPresentation(sdl_renderer, g_logical_w, h, sdl3::LOGICAL_PRESENTATION_LETTERBOX);
    }
    g_ws_projection_mode = -1;
    refresh_widescreen_projection();
    return 1;
}

int psx_debug_window_size(int width, int height)
{
    if (!sdl_window || width < 64 || width > 16384 || height < 64 || height > 16384) return 0;
    SDL_SetWindowSize(sdl_window, width, height);
    return 1;
}

void psx_video_resolution_info(int32_t* lines, int32_t* reference, int32_t* requested_scale, int32_t* hidpi,
                               int32_t* win_w, int32_t* win_h, int32_t* px_w, int32_t* px_h)
{
    if (lines) *lines = g_video_internal_res_env ? g_video_internal_res_env : g_video_internal_res;
    if (reference) *reference = g_video_ref_lines;
    if (requested_scale) *requested_scale = g_video_requested_scale;
    if (hidpi) *hidpi = g_video_hidpi_window;
    int w = 0, h = 0, pw = 0, ph = 0;
    if (sdl_window) {
        SDL_GetWindowSize(sdl_window, &w, &h);
        SDL_GL_GetDrawableSize(sdl_window, &pw, &ph);
        // If the drawable size is not available, window units stand in for pixels. Without a
        // window all four sizes are reported as 0.
        if (pw == 0 || ph == 0) pw = w, ph = h;
    }
    if (win_w) *win_w = w;
    if (win_h) *win_h = h;
    if (px_w) *px_w = pw;
    if (px_h) *px_h = ph;
}

void psx_frontend_on_savestate_notify(int is_load, int slot, int ok)
{
    char text[64];
    // Slots count from 0 internally and from 1 on screen.
    std::snprintf(text, sizeof text, "%s slot %d",
                  is_load ? (ok ? "Loaded" : "Load failed") : (ok ? "Saved" : "Save failed"), slot + 1);
    host_osd_push(text, 2000);
    if (!ok) return;
    if (!is_load) {
        psx_savestate_menu_note_slots_changed();
        return;
    }
    // Only a successful load gets here: mouse state from before it is dropped and the input guard
    // is armed.
    psx_local_mouse_reset();
    savestate_input_guard_arm();
}

void psx_frontend_on_savestate_refused(int, int, const char* message) { host_osd_push(message ? message : "", 3000); }

void psx_frontend_on_savestate_loaded(void)
{
    psx_projection_reset_session();
    psx_local_mouse_reset();
    mod_runtime_on_savestate_loaded();
    s_disabled_frame_presented = 0;
    s_force_present_after_load = 1;
    g_smooth_60_state.reset();
    // A zero deadline makes the pacer's next call start a new cadence instead of measuring against
    // a deadline from before the load. It also clears the stall counters.
    s_frame_pacer = FramePacer{};
    g_audio_cycle_resync = 1;
    gpu_depth24_on_savestate_loaded();
    depth24_cutover_tick(0);
    // Both renderers are told to stage video memory again, since the load replaced its contents.
    gl_renderer_restage_vram_after_savestate();
    vk_renderer_restage_vram_after_savestate();
    gl_renderer_invalidate_present();
    // The environment is read once, on the first load; -1 means not read yet. Only a value
    // beginning with 1 turns the probe on, for 300 vblanks, about 5 seconds at the NTSC rate.
    static int probe = -1;
    if (probe < 0) {
        const char* v = std::getenv("PSX_POST_LOAD_PROBE");
        probe = v && v[0] == '1';
    }
    if (probe) {
        s_post_load_probe_left = 300;
        gl_renderer_present_probe_reset();
        std::fprintf(stderr, "savestate: post_load_probe armed (300 vblanks; PSX_POST_LOAD_PROBE=1; live_pc/ci/adv "
                             "diag on)\n");
    } else {
        s_post_load_probe_left = 0;
    }
}

// A lighter version of the savestate path for rollback snapshots: the pacer, mouse and projection
// session are left alone, so the frame cadence carries on.
void psx_frontend_on_rb_snap_loaded(void)
{
    const bool depth24 = gpu_display_is_depth24() != 0;
    // Sampled before the notifications below, so the choice rests on the state just restored. A
    // new presentation is forced only for a movie or an active XA stream.
    const bool movie = depth24 || mdec_recently_active(8) || cdrom_fmv_stream_pending();
    g_audio_cycle_resync = 1;
    gpu_depth24_on_savestate_loaded();
    if (movie || cdrom_xa_stream_active()) {
        s_disabled_frame_presented = 0;
        s_force_present_after_load = 1;
    }
    depth24_cutover_tick(0);
    gl_renderer_restage_vram_after_savestate();
    vk_renderer_restage_vram_after_savestate();
    gl_renderer_invalidate_present();
    psx_netplay_on_rb_snap_loaded();
}

}  // extern "C"
