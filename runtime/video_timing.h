// Video timing and the runtime's own scheduled events: the vblank counter and
// the SPU sample event (one stereo sample per 768 cycles).
#pragma once
#include <cstdint>

extern "C" {

extern uint32_t g_psx_vblank_cycles;    // cycles per frame
extern uint32_t g_psx_hblank_cycles;    // cycles per line
extern uint32_t g_psx_lines_per_frame;

// Catch-up loop steps and their queries.
void interrupts_advance_cycles(uint32_t cycles);
uint32_t interrupts_cycles_to_vblank(void);
void interrupts_service_scheduled_events(void);
void psx_spu_sample_event_service(void);
uint32_t psx_spu_sample_event_cycles_to_next(void);

}

extern "C" {

// Switches the guest video standard (NTSC: a vblank every 564,480 cycles,
// 2146 per line, 263 lines; PAL: 677,376, 2157, 314); 1 when it changed (a
// timing generation is counted), 0 when unchanged.
int psx_video_timing_set_pal(int pal);
int psx_video_timing_is_pal(void);
// Changes whenever the guest video timing changes.
int psx_video_timing_generation(void);

}
