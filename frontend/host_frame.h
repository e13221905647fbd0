// The host frame: one call per guest vblank, made by the GPU's vblank tick on
// the emulation thread in the middle of guest execution. It handles window
// events and hotkeys, feeds host input into the pads, drives rumble, runs the
// load-acceleration and movie-skip policies, hands the SPU's audio to the
// host, decides whether this vblank is presented and how long to wait, and
// presents. There is no other front-end loop.
#pragma once
#include <cstdint>
#include <vector>

struct HostFrameResult {
    uint32_t netplay_frame;   // a netplay session was active this frame
    uint32_t skip_pacing;     // not presented, or must not be paced again
    int32_t admit_pad_word;   // for the netplay admission; always -1
};

extern "C" {

extern uint64_t s_frame_count;  // raised at the start of every host frame

// The vblank callback registered with the GPU.
void sdl_vblank_present(void);

}

void sdl_vblank_present_body(HostFrameResult* result);
// Empties SDL's event queue and acts on each event. A window close runs the
// common shutdown and exits with status 0.
void drain_host_events();
// That window-close path: exit origin "sdl_window_close", the common
// shutdown, status 0 (a netplay session leaves through its soft exit).
[[noreturn]] void host_window_close_exit();
// Whether local input features (the local mouse) may act this frame.
bool local_mouse_live(int unused);
void fast_forward_toggle_flip();
// A new session (BIOS load): the present-skip counters and movie-skip state start again.
void host_frame_reset_session_statics();

// Save-state menu state, shared with the pause loop.
extern bool savestate_menu_open;
extern int32_t savestate_menu_slot;
extern int32_t savestate_menu_open_key;  // keycode that opened it, 0 for a pad
extern bool savestate_menu_ignore_toggle_release;

// Load acceleration settings and statistics.
extern int32_t g_turbo_loads_enabled;
extern int32_t g_turbo_load_release_frames;   // 6
extern int32_t g_turbo_load_wall_multiplier;  // 0: one accelerated frame in 30 is paced
extern int32_t g_turbo_audio_sink_enabled;
extern int32_t g_turbo_audio_sink_active;
extern uint64_t g_turbo_loads_frames;

// Movie auto-skip settings.
extern int32_t g_auto_skip_fmv;
extern uint32_t g_fmv_skip_total_table;  // guest table of u16 movie frame totals, 0 none
extern uint32_t g_fmv_skip_movie_id;     // guest byte with the current movie number
extern uint16_t g_fmv_skip_end_total;    // 3
extern int32_t g_fmv_skip_no_xa;
extern int32_t g_fmv_skip_no_xa_hold;    // 4

extern int32_t g_manual_turbo_latched;
extern int32_t s_presentation_fast_forward;  // this frame runs accelerated for any reason
extern std::vector<void (*)()> mod_frame_hooks;

// Adaptive view aspect.
extern bool g_ws_adaptive_view;
extern int32_t g_ws_adaptive_max_num, g_ws_adaptive_max_den;  // 16:9

// Presenter selection, set at start-up.
extern int32_t g_gl_active, g_vk_active, g_gl_fbo_present;
extern int32_t g_low_latency_input;  // re-sample the pads after the pacing wait

// ---- Rules of the frame, also used on their own -------------------------------
// Consecutive loading frames and the release tail of load acceleration.
struct LoadAccelState {
    int32_t load_run = 0;
    int32_t release_run = 0;
};
// One frame: whether it runs accelerated. Acceleration starts on the fourth
// consecutive loading frame and lasts `release_frames` frames after loading stops.
bool load_accel_step(LoadAccelState& s, bool loading, int release_frames);

struct LoadTransitionEntry {
    uint32_t frame;
    uint32_t ticks_ms;
    uint16_t loading_frames;  // capped at 65,535
    uint8_t read_active, loading, accelerated;
};
enum { LOAD_TRANSITION_RING = 512 };
extern uint64_t s_load_transition_total;
// The record `back` transitions ago (0 = last); null when not recorded.
const LoadTransitionEntry* load_transition_get(uint64_t back);

// PSX_FAST_FORWARD_SPEED, read once: -1 unlimited ("max", "MAX", "0"), 2..16, else 4.
int manual_fast_forward_multiplier();
int fast_forward_multiplier_from(const char* text);
// The presentation counter of fast forward: true when this frame is presented.
bool fast_forward_present_step(uint32_t& turbo_skip, int multiplier);
// The window's aspect under the adaptive view: 4:3 up to 4:3 windows, the limit
// for windows at least that wide, else w:h reduced.
void adaptive_view_aspect_for(int w, int h, int max_num, int max_den, int* num, int* den);
// The movie-skip fade-out of one 1,764-frame stereo chunk, in place.
void fade_out_chunk(int16_t* frames, int count, double g0);
