/*
 * Settles the renderer at start-up in two steps that communicate through the video globals. The
 * first picks the back end, sets the netplay flags and initialises the GPU. The second turns the
 * resolution target into a scale factor, whose limit and use depend on that back end and those
 * flags, so it has to run second. It then hands the texture filter, PGXP settings, scanlines,
 * aspect and screen model on, with some environment variables taking precedence over the settings.
 */
#include "frontend/renderer_setup.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "config/video_values.h"
#include "cpu/gte_session.h"
#include "frontend/frontend_services.h"
#include "frontend/frontend_state.h"
#include "frontend/launch_settings.h"
#include "frontend/present.h"
#include "gpu/gpu.h"
#include "gpu/gr_backend.h"
#include "gpu/vk_renderer.h"
#include "render_gl/gl_renderer.h"

namespace {

// Only the first character is examined: unset, empty, "0" and "01" are off, "1" and "yes" are on.
bool env_on(const char* v) { return v && *v && *v != '0'; }

// Height of the primary display in pixels, 0 without a display mode.
int primary_display_pixels()
{
    // Without the video subsystem there is no mode to ask for. The 0 returned then makes a display
    // target come out as factor 1.
    if (SDL_WasInit(SDL_INIT_VIDEO) == 0) return 0;
    SDL_DisplayMode mode;
    if (SDL_GetCurrentDisplayMode(0, &mode) != 0) return 0;
    return mode.h;
}

void read_internal_resolution_env()
{
    const char* v = std::getenv("PSX_INTERNAL_RESOLUTION");
    if (!v) return;
    int32_t lines = 0;
    // Text that cannot be parsed leaves g_video_internal_res_env as it was and start-up goes on.
    if (psx_ir_parse(v, &lines))
        g_video_internal_res_env = lines;
    else
        std::printf("quarrin: PSX_INTERNAL_RESOLUTION=%s not understood (native, 720p, 1080p, 1440p, 4k, 5k, 8k, "
                    "display, or lines)\n",
                    v);
}

void report_target(int target, int requested)
{
    char lines[32];
    const PsxIrPreset* preset = psx_ir_preset_for_lines(target);
    if (!preset) std::snprintf(lines, sizeof lines, "%d lines", target);
    const char* label = preset ? preset->label : lines;
    // For the display target a factor of 1 may only mean that no display mode was available yet,
    // so this wording gives no factor.
    if (target == -1 && requested < 2)
        std::printf("quarrin: internal resolution %s (reference %d lines): measured when the game window opens\n",
                    label, g_video_ref_lines);
    else
        std::printf("quarrin: internal resolution %s (reference %d lines): %dx requested\n", label, g_video_ref_lines,
                    requested);
}

}  // namespace

// Rounds up, so the picture has at least the target's lines unless max_factor cuts it: 1080 over a
// reference of 240 is 4.5 and gives 5, while 2160 gives 9, or 4 where the maximum is 4. Target 1
// means native, and a height not above the reference, including an unknown display's 0, also gives
// 1. The reference must be positive because it is the divisor; the caller substitutes 240
// otherwise.
int internal_resolution_factor(int target, int reference, int display_height, int max_factor)
{
    const int height = target == -1 ? display_height : target;
    if (target == 1 || height <= reference) return 1;
    const int factor = (int)std::ceil((double)height / reference);
    return factor > max_factor ? max_factor : factor;
}

void setup_renderer_backend(const StartupState& st)
{
    if (g_headless_opengl) {
        g_video_renderer = GR_BACKEND_OPENGL;
    } else if (g_video_renderer == GR_BACKEND_VULKAN) {
        std::printf("quarrin: Vulkan renderer is not available in this build (PSX_ENABLE_VULKAN=OFF); using OpenGL "
                    "instead.\n");
        g_video_renderer = GR_BACKEND_OPENGL;
    }
    // Cleared first, so that only the netplay branch below can raise them.
    s_netplay_gl_present = 0;
    s_netplay_sim_native_scale = 0;
    gl_renderer_set_cpu_auth_dual(0);
    int backend;
    if (st.net.enabled) {
        // Raised for both kinds of netplay. setup_picture_options reads it and keeps the scale at
        // 1 unless the OpenGL dual-raster mode is active as well.
        s_netplay_sim_native_scale = 1;
        if (g_video_renderer == GR_BACKEND_OPENGL) {
            s_netplay_gl_present = 1;
            g_gl_fbo_present = 0;
            gl_renderer_set_cpu_auth_dual(1);
            backend = GR_BACKEND_OPENGL;
            std::printf("quarrin: netplay \xE2\x80\x94 dual-raster (SW@1x CPU-auth + OpenGL present quality; no FBO "
                        "readback)\n");
            std::printf("quarrin: renderer backend requested: opengl (netplay dual-raster)\n");
        } else {
            backend = GR_BACKEND_SOFTWARE;
            std::printf("quarrin: renderer backend requested: software (netplay sim)\n");
        }
    } else {
        // A headless run without the hidden OpenGL context gets the software back end whatever the
        // settings ask for; the "(headless)" suffix marks the runs where that changed the choice.
        backend = g_headless && !g_headless_opengl ? GR_BACKEND_SOFTWARE : g_video_renderer;
        const char* suffix = g_headless_opengl                                       ? " (hidden context)"
                             : g_headless && g_video_renderer != GR_BACKEND_SOFTWARE ? " (headless)"
                                                                                     : "";
        std::printf("quarrin: renderer backend requested: %s%s\n", renderer_word(backend), suffix);
    }
    // The choice is in place before gpu_init runs, and setup_picture_options later reads it back
    // through gr_backend().
    gr_set_backend(backend);
    gpu_init();
}

void setup_picture_options(const StartupState& st)
{
    read_internal_resolution_env();
    // A non-zero environment value beats the configured one. If both are 0 there is no target and
    // the plain g_video_scale multiplier is used instead.
    const int target = g_video_internal_res_env ? g_video_internal_res_env : g_video_internal_res;
    const int max_factor = gr_backend() == GR_BACKEND_OPENGL ? 32 : 4;
    int factor = g_video_scale;
    if (target != 0) {
        const int ref = g_video_ref_lines > 0 ? g_video_ref_lines : 240;
        factor = internal_resolution_factor(target, ref, target == -1 ? primary_display_pixels() : 0, max_factor);
        g_video_scale = factor;
    } else if (factor <= 0) {
        factor = 1;
    } else if (factor > max_factor) {
        std::printf("quarrin: supersampling %dx clamped to %dx (%s maximum)\n", factor, max_factor,
                    renderer_word(gr_backend()));
        factor = max_factor;
    }
    // Read before g_video_scale is overwritten below. Without a target this is still the raw
    // setting: 8 on a back end limited to 4 stays 8 here while factor is already 4.
    const int configured = g_video_scale;
    // Netplay with the OpenGL dual raster scales only what is shown, so it may use the full
    // factor, as an offline run does. Netplay on the software back end falls to the last branch,
    // which forces 1x and records in g_video_scale_applies that the setting has no effect.
    if (s_netplay_gl_present && gl_renderer_cpu_auth_dual()) {
        gr_set_scale(factor);
        if (factor >= 2) std::printf("quarrin: netplay GL present supersampling %dx (SW authority stays 1x)\n", factor);
        g_video_scale_applies = 1;
    } else if (!st.net.enabled && !s_netplay_sim_native_scale) {
        gr_set_scale(factor);
        g_video_scale_applies = 1;
    } else {
        gr_set_scale(1);
        if (configured >= 2)
            std::printf("quarrin: netplay sim supersampling clamped to 1x (settings %dx kept for offline)\n", configured);
        g_video_scale_applies = 0;
    }
    // The two can differ: the requested factor is kept for the report lines below, while
    // g_video_scale takes the scale the back end says it is using.
    g_video_requested_scale = factor;
    g_video_scale = gr_scale();
    // A g_mod_texfilter of 0 or more replaces the player's setting; a negative one leaves the
    // setting in force.
    gr_set_texture_filter(g_mod_texfilter >= 0 ? g_mod_texfilter : g_video_texfilter);

    // Initialised by position, so the order here must follow the fields of PsxPgxpVideoSettings.
    // The last value passes on whether this is a netplay session.
    const PsxPgxpVideoSettings pgxp{g_video_geometry_correction,    g_video_perspective_texturing,
                                    g_video_pgxp_cpu_mode,          g_video_pgxp_tolerance,
                                    g_video_pgxp_position_fallback, g_video_pgxp_preserve_projection,
                                    g_video_pgxp_mod_only,          st.net.enabled ? 1 : 0};
    const PsxPgxpOverride none{-1, -1, -1};
    const PsxPgxpDecision pgxp_on = psx_pgxp_session_arm(&pgxp, &none);

    if (const char* v = std::getenv("PSX_GL_TEXWIN_BATCH")) gl_renderer_set_texture_window_batching(env_on(v));
    if (const char* v = std::getenv("PSX_SCANLINES")) g_video_scanlines = env_on(v);
    if (const char* v = std::getenv("PSX_SCANLINE_STRENGTH")) {
        const double s = std::atof(v);
        // A strength outside 0 to 1 is ignored and the configured one stays.
        if (s >= 0.0 && s <= 1.0) g_video_scanline_strength = (float)s;
    }
    gl_renderer_set_scanlines(g_video_scanlines, g_video_scanline_strength);
    if (pgxp_on.geometry_correction || pgxp_on.perspective_texturing)
        std::printf("quarrin: geometry correction %s, perspective texturing %s%s%s%s\n",
                    pgxp_on.geometry_correction ? "on" : "off", pgxp_on.perspective_texturing ? "on" : "off",
                    pgxp_on.precise_culling ? ", precise culling" : "", pgxp_on.mod_decided ? " (PGXP mod)" : "",
                    pgxp_on.geometry_correction && g_video_requested_scale < 2
                        ? " (needs [video] supersampling >= 2 to be visible)"
                        : "");

    gl_renderer_set_display_aspect(g_video_aspect_num, g_video_aspect_den);
    vk_renderer_set_display_aspect(g_video_aspect_num, g_video_aspect_den);
    // Cross-multiplying tests for 4:3 without a division: 16:9 compares 48 with 36 and engages
    // widescreen, while 8:6 compares 24 with 24 and counts as 4:3.
    if (g_video_aspect_num * 3 != g_video_aspect_den * 4) {
        g_ws_engaged = 1;
        std::printf("quarrin: widescreen %d:%d (%s%s%s; engages at game entry)\n", g_video_aspect_num,
                    g_video_aspect_den, g_ws_native_wide ? "native-wide, present 1:1" : "GTE X-squash + stretched present",
                    g_ws_anchor_addr ? " + sprite tags" : "", g_ws_hud_sprt ? " + HUD squash" : "");
    }
    gpu_set_screen_kind(g_video_screen);
    if (target != 0) report_target(target, g_video_requested_scale);
    if (g_video_requested_scale > 1 || g_video_texfilter != 0)
        std::printf("quarrin: supersampling %dx (antialiasing %s, texture filter %s)\n", g_video_requested_scale,
                    g_video_aa ? "on" : "off", g_video_texfilter ? "bilinear" : "nearest");
    if (g_video_screen != 0)
        std::printf("quarrin: screen-colour model %s\n",
                    g_video_screen == 1 ? "crt" : g_video_screen == 2 ? "composite" : "trinitron");
}
