// The orderly stop shared by the end of the guest run, a window close, a
// signal's orderly exit and the netplay exit; and the narrower teardown of a
// game session that keeps the netplay lobby.
#include "frontend/exit_status.h"
#include "frontend/frame_pacing.h"
#include "frontend/host_setup.h"
#include "frontend/frontend_services.h"
#include "frontend/host_audio.h"
#include "frontend/launch_settings.h"
#include "frontend/local_mouse.h"
#include "frontend/netplay.h"
#include "frontend/pad_input.h"
#include "frontend/present.h"
#include "frontend/window.h"
#include "debug/diag_traces.h"
#include "gpu/sw_backend.h"
#include "gpu/vk_renderer.h"
#include "overlay/overlay_capture.h"
#include "overlay/autocompile.h"
#include "render_gl/gl_renderer.h"
#include "runtime/scheduler.h"
#include "savestate/rewind.h"

extern SDL_Window* s_headless_gl_window;

void shutdown_runtime()
{
    static bool s_done = false;  // the end of the run and the exit handlers may both ask
    if (s_done) return;
    s_done = true;
    psx_local_mouse_clear();
    psx_netplay_shutdown();
    psx_rewind_shutdown();
    // The cards first: the steps below wait for other threads.
    memcard_flush_and_report();
    autocompile_shutdown();
    overlay_autocapture_shutdown();
    overlay_capture_wait_pending();
    overlay_capture_write_json();
    psx_host_audio_shutdown();
    close_controller();
    debug_server_shutdown();
}

void teardown_game_session_keep_lobby()
{
    if (g_netplay_vsync_forced_off) {
        g_netplay_vsync_forced_off = 0;
        apply_present_cadence();
    }
    psx_netplay_shutdown();
    psx_rewind_shutdown();
    memcard_flush_and_report();
    psx_host_audio_shutdown();
    close_controller();
    if (g_vk_active) {
        vk_renderer_shutdown();
        g_vk_active = 0;
    }
    if (g_gl_active) {
        gl_renderer_shutdown();
        g_gl_active = 0;
    }
    destroy_presentation_objects();
    s_netplay_sw_gpu_locked = s_netplay_gl_present = s_netplay_sim_native_scale = 0;
    gl_renderer_set_cpu_auth_dual(0);
    sw_set_faithful_authority(0);
    psx_lobby_set_ready(0);
    psx_lobby_clear_launch_pending();
    psx_clear_return_to_lobby();
}
