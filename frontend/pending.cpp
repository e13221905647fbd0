// Placeholders for the front end's services that are not built yet: the
// local mouse, mod controller sources, the frame diagnostics. Each entry is
// replaced by the module that implements it.
#include <cstdlib>
#include <cstring>

#include "frontend/frame_diag.h"
#include "frontend/frontend_services.h"
#include "frontend/host_audio.h"
#include "frontend/local_mouse.h"
#include "frontend/mod_controller_source.h"
#include "frontend/netplay.h"
#include "frontend/netplay_frame.h"
#include "frontend/pad_input.h"
#include "render_gl/gl_renderer.h"
#include "runtime/fatal.h"

extern "C" {

void psx_local_mouse_begin(SDL_Window*, int) {}
int psx_local_mouse_event(const SDL_Event*) { return 0; }
void psx_local_mouse_reset(void) {}
void psx_local_mouse_clear(void) {}
int psx_local_mouse_installed(void) { return 0; }
void psx_local_mouse_pad(int, int, uint16_t, uint8_t*, uint8_t*) {}

// No mod installs a source in this build.
void mod_controller_source_reset(void) {}
void mod_controller_source_begin_frame(void) {}
int mod_controller_source_present(uint32_t) { return 0; }
int pad_ext_source_sample(void*, int, void*, int* released)
{
    if (released) *released = 0;
    return 0;
}
void pad_ext_source_release(void*, int, PsxNetPad* pad)
{
    *pad = PsxNetPad{0xFFFF, {0x80, 0x80, 0x80, 0x80}, 0, 1};
}
void pad_ext_source_resolve(void*, int, const void*, int, PsxNetPad*) {}
int pad_ext_live(const uint32_t* flags)
{
    if (!flags) return 0;
    for (int i = 0; i < 10; ++i)
        if (flags[i]) return 0;
    return 1;
}

void netplay_barrier_admit(int32_t) {}
void netplay_note_present(void) {}
int netplay_hold_last_present_tick(void) { return 0; }
void fps_telemetry_toggle(void) {}
void post_load_probe_step(int, int) {}

}  // extern "C"
