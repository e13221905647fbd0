// Video timing and the runtime's own scheduled events: the vblank counter and
// the SPU sample event (one stereo sample per 768 cycles).
#pragma once
#include <cstdint>

extern "C" {

extern uint32_t g_psx_vblank_cycles;    // cycles per frame (its own constant, not lines x line)
extern uint32_t g_psx_hblank_cycles;    // cycles per line
extern uint32_t g_psx_lines_per_frame;

// Switches the guest video standard (NTSC: a vblank every 564,480 cycles,
// 2146 per line, 263 lines; PAL: 677,376, 2157, 314); 1 when it changed (a
// timing generation is counted), 0 when unchanged.
int psx_video_timing_set_pal(int pal);
int psx_video_timing_is_pal(void);
// Changes whenever the guest video timing changes.
int psx_video_timing_generation(void);

// --- vblank event ---
// Cycles to the next vblank; 0 once the period has passed (a due vblank that
// is held by a running handler or a memory-card exchange).
uint32_t interrupts_cycles_to_vblank(void);
// Catch-up loop step: adds to the cycles since the last vblank, then services.
void interrupts_advance_cycles(uint32_t cycles);
// Raises every vblank that is due: line 0, the GPU's vblank work, then the
// mid-frame pump. Nothing while a guest exception handler runs; held while a
// memory-card exchange keeps making progress (at most ten frames).
void interrupts_service_scheduled_events(void);
// Savestate section 4 carries the cycles since the last vblank.
uint32_t interrupts_get_cycles_since_vblank(void);
void interrupts_set_cycles_since_vblank(uint32_t cycles);

extern uint64_t g_vblank_raise_count;

// --- SPU sample event and the mid-frame audio pump ---
// The front end's audio pump, called after every vblank and at every 768-cycle
// boundary while the SPU's interrupt enable is set (null: none).
void psx_set_midframe_audio_pump(void (*pump)(void));
// Catch-up loop step (takes no count) and its query: 0xFFFFFFFF when the event
// is off (PSX_SPU_SAMPLE_EVENTS exactly "0"), no pump is installed or SPUCNT
// bit 6 is clear; else the cycles to the next multiple of 768 (768 on one).
void psx_spu_sample_event_service(void);
uint32_t psx_spu_sample_event_cycles_to_next(void);

// Diagnostics of the sample event.
extern uint64_t g_spu_sample_deadline_queries, g_spu_sample_mode_rejects, g_spu_sample_pump_null_rejects,
    g_spu_sample_ctrl_rejects, g_spu_sample_enabled_queries, g_spu_sample_service_checks,
    g_spu_sample_enabled_services, g_spu_sample_raw_boundaries, g_spu_sample_deferred_mismatches,
    g_spu_sample_service_pumps;
extern uint32_t g_spu_sample_last_query_phase, g_spu_sample_last_query_delta, g_spu_sample_last_service_phase;

}
