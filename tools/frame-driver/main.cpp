// Drives the host frame without a guest: a window, the GPU with a test
// pattern in VRAM, and the GPU's vblank tick calling the host frame, so that the front end's
// pacing, presentation, input files and exit paths can be exercised from a
// test as a child process.
//
//   frame-driver pace ntsc|pal FRAMES   FRAMES vblanks; prints the elapsed time
//   frame-driver ff FRAMES              fast forward latched (PSX_FAST_FORWARD_SPEED)
//   frame-driver shot FILE.png          one present with a screenshot request
//   frame-driver show                   presents until killed ("ready" once shown)
//   frame-driver close                  a quit event reaches the next host frame
//   frame-driver input-files            loads input.ini and keybinds.ini beside itself
//
// `--renderer opengl` first: the window presents through the OpenGL
// renderer, the pattern uploaded into VRAM through its back end.
#include <SDL.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frontend/frame_pacing.h"
#include "frontend/host_frame.h"
#include "frontend/input_config.h"
#include "frontend/pad_input.h"
#include "frontend/present.h"
#include "frontend/present_shot.h"
#include "frontend/window.h"
#include "frontend/frontend_services.h"
#include "render_gl/gl_renderer.h"
#include "gpu/gpu.h"
#include "gpu/gr_backend.h"
#include "runtime/fatal.h"
#include "runtime/video_timing.h"
#include "tools/frame-driver/pattern.h"

namespace {

using Clock = std::chrono::steady_clock;

// The software back end's VRAM operations with a display read-out at any
// scale (nearest), so that the pattern reaches the staging buffer.
GrBackend s_pattern_backend;
int s_pattern_scale = 2;
int pattern_scale() { return s_pattern_scale; }
int pattern_render_hires(uint32_t* out, int pitch, int vx, int vy, int w, int h)
{
    const uint16_t* vram = gpu_get_vram();
    const int s = s_pattern_scale;
    for (int y = 0; y < h * s; ++y)
        for (int x = 0; x < w * s; ++x)
            out[(size_t)y * (pitch / 4) + x] =
                frame_driver::argb_of(vram[((vy + y / s) & 511) * 1024 + ((vx + x / s) & 1023)]);
    return 1;
}

bool s_opengl = false;

void write_pattern()
{
    static uint16_t rows[frame_driver::kDisplayW * frame_driver::kDisplayH];
    for (int y = 0; y < frame_driver::kDisplayH; ++y)
        for (int x = 0; x < frame_driver::kDisplayW; ++x)
            rows[y * frame_driver::kDisplayW + x] = frame_driver::pattern_pixel(x, y);
    gr_vram_transfer_in(0, 0, frame_driver::kDisplayW, frame_driver::kDisplayH, rows);
}

void setup_gpu(bool small)
{
    if (s_opengl) {
        gr_set_backend(GR_BACKEND_OPENGL);
    } else {
        s_pattern_backend = SW_BACKEND;
        s_pattern_backend.scale = pattern_scale;
        s_pattern_backend.render_display_hires = pattern_render_hires;
        gr_install_backend(&s_pattern_backend, GR_BACKEND_SOFTWARE);
    }
    gpu_init();
    if (!s_opengl) write_pattern();
    gpu_write_gp1(0x08000001);  // 320 x 240, NTSC, 15-bit
    gpu_write_gp1(0x05000000);  // display start 0, 0
    if (small) {
        // A 64 x 16 display: the frames' own work stays far below a period,
        // also in a sanitizer build.
        gpu_write_gp1(0x06000260u | (0x260u + 64 * 8) << 12);
        gpu_write_gp1(0x07000010u | (16u + 16) << 10);
    } else {
        gpu_write_gp1(0x06C60260);  // 2560 dot clocks
        gpu_write_gp1(0x07040010);  // lines 16..256
    }
    gpu_write_gp1(0x03000000);  // display on
    gpu_set_vblank_callback(sdl_vblank_present);  // as start-up registers it
}

int open_window(int w, int h, int scale)
{
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) != 0) {
        std::fprintf(stderr, "frame-driver: SDL_Init failed: %s\n", SDL_GetError());
        return 1;
    }
    if (s_opengl) configure_core_gl_context_attributes();
    sdl_window = SDL_CreateWindow("Quarrin", 0, 0, w, h, SDL_WINDOW_SHOWN | (s_opengl ? SDL_WINDOW_OPENGL : 0));
    if (!sdl_window) {
        std::fprintf(stderr, "frame-driver: SDL_CreateWindow failed: %s\n", SDL_GetError());
        return 1;
    }
    g_video_scale = scale;
    s_pattern_scale = scale;
    g_video_aa = 0;
    if (s_opengl) {
        gl_renderer_set_swap_interval(0);
        if (!gl_renderer_init_context(sdl_window)) return 1;
        g_gl_active = 1;
        write_pattern();
        refresh_host_display_cadence(1, 1);
        log_present_cadence();
        return 0;
    }
    // As start-up does: the presenter exists before the first vblank.
    if (ensure_sw_sdl_present() != 0) return 1;
    refresh_host_display_cadence(1, 1);
    log_present_cadence();
    return 0;
}

double ms_since(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void print_exit_origin()
{
    std::printf("frame-driver: exit origin=%s gamepad_open=%d\n", psx_crash_trace_exit_origin(),
                g_players[0].gamepad != nullptr);
    std::fflush(stdout);
}

// The pacer's restarts after a stall of the machine and the time those
// stalls moved its cadence by (the tests take it from the elapsed time).
void print_stalls()
{
    std::printf("frame-driver: cadence restarts %llu after stalls of %.1f ms\n",
                (unsigned long long)s_frame_pacer.restarts,
                (double)s_frame_pacer.stalled_ticks * 1000.0 / (double)SDL_GetPerformanceFrequency());
}

int run_pace(const char* standard, int frames)
{
    if (std::strcmp(standard, "pal") == 0) psx_video_timing_set_pal(1);
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < frames; ++i) gpu_vblank_tick();
    std::printf("frame-driver: %d vblanks in %.1f ms, period %.4f ms, presents %llu\n", frames, ms_since(t0),
                g_frame_period_ms, (unsigned long long)s_pres_ring_total);
    print_stalls();
    return 0;
}

int run_ff(int frames)
{
    g_manual_turbo_latched = 1;
    gpu_vblank_tick();
    const uint64_t presents0 = s_pres_ring_total, waits0 = g_frame_pacer_waits;
    s_frame_pacer.restarts = s_frame_pacer.stalled_ticks = 0;
    const Clock::time_point t0 = Clock::now();
    for (int i = 1; i < frames; ++i) gpu_vblank_tick();
    std::printf("frame-driver: ff %d frames in %.1f ms, period %.4f ms, presents %llu, waits %llu\n", frames - 1,
                ms_since(t0), g_frame_period_ms, (unsigned long long)(s_pres_ring_total - presents0),
                (unsigned long long)(g_frame_pacer_waits - waits0));
    print_stalls();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: frame-driver pace|ff|shot|show|close|input-files ...\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc >= 4 && std::strcmp(argv[1], "--renderer") == 0) {
        s_opengl = std::strcmp(argv[2], "opengl") == 0;
        argv += 2;
        argc -= 2;
    }
    const std::string mode = argv[1];
    if (mode == "input-files") {
        load_input_config(argv[0]);
        std::printf("frame-driver: deadzone=%d\n", controller_deadzone);
        return 0;
    }
    // Pacing runs light (a small display, 640 x 480 at scale 1) so that a busy
    // machine keeps the cadence.
    const bool light = mode == "pace" || mode == "ff";
    setup_gpu(light);
    if (light ? open_window(640, 480, 1) : open_window(1280, 960, 2)) return 1;
    if (mode == "pace" && argc >= 4) return run_pace(argv[2], std::atoi(argv[3]));
    if (mode == "ff" && argc >= 3) return run_ff(std::atoi(argv[2]));
    if (mode == "shot" && argc >= 3) {
        if (!present_shot_request(argv[2])) return 1;
        g_frame_period_ms = 0;  // no pacing needed
        gpu_vblank_tick();
        std::printf("frame-driver: shot ok=%d seq=%d\n", present_shot_ok(), present_shot_seq());
        return present_shot_seq() == 1 ? 0 : 1;
    }
    if (mode == "show") {
        gpu_vblank_tick();
        std::printf("frame-driver: ready\n");
        for (;;) gpu_vblank_tick();
    }
    if (mode == "close") {
        // A virtual gamepad on slot 0, to see the shutdown close it.
        SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_AXIS_MAX,
                                  SDL_CONTROLLER_BUTTON_MAX, 0);
        g_players[0].device = 2;
        refresh_player_devices();
        std::printf("frame-driver: gamepad_open=%d\n", g_players[0].gamepad != nullptr);
        std::atexit(print_exit_origin);
        SDL_Event quit{};
        quit.type = SDL_QUIT;
        SDL_PushEvent(&quit);
        gpu_vblank_tick();
        std::printf("frame-driver: the host frame returned after a quit event\n");
        return 3;
    }
    std::fprintf(stderr, "frame-driver: unknown mode %s\n", mode.c_str());
    return 2;
}
