// The video standard's timing constants, the vblank event and the SPU sample
// event with the mid-frame audio pump.
#include "runtime/video_timing.h"

#include <cstdlib>
#include <cstring>

#include "debug/event_ring.h"
#include "devices/sio/sio.h"
#include "devices/spu/spu.h"
#include "gpu/gpu.h"
#include "runtime/cycles.h"
#include "runtime/device_schedule.h"
#include "runtime/interrupts_internal.h"

extern "C" {

// Counts guest cycles towards the next vblank, raises it once a frame's worth has passed, and
// calls the audio pump on SPU sample boundaries. The catch-up loop enters through
// interrupts_advance_cycles, which adds to the shared cycles_since_vblank and then services
// whatever is due; a vblank held by a running handler or a card exchange stays due, because the
// counter is reduced only when it is raised. The sample event keeps no counter of its own: its
// query and its service both derive the phase from the guest cycle count. Code that changes a
// period, the counter or the pump also tells the device scheduler.
uint32_t g_psx_vblank_cycles = 564480;
uint32_t g_psx_hblank_cycles = 2146;
uint32_t g_psx_lines_per_frame = 263;

uint32_t cycles_since_vblank = 0;
uint32_t last_sio_seq_seen = 0;
uint64_t last_sio_progress_cycle = 0;
uint64_t g_vblank_raise_count = 0;

uint64_t g_spu_sample_deadline_queries = 0, g_spu_sample_mode_rejects = 0, g_spu_sample_pump_null_rejects = 0,
         g_spu_sample_ctrl_rejects = 0, g_spu_sample_enabled_queries = 0, g_spu_sample_service_checks = 0,
         g_spu_sample_enabled_services = 0, g_spu_sample_raw_boundaries = 0, g_spu_sample_deferred_mismatches = 0,
         g_spu_sample_service_pumps = 0;
uint32_t g_spu_sample_last_query_phase = 0, g_spu_sample_last_query_delta = 0, g_spu_sample_last_service_phase = 0;

}  // extern "C"

namespace {

struct VideoTiming {
    uint32_t frame, line, lines;
};
constexpr VideoTiming kNtsc = {564480, 2146, 263};
constexpr VideoTiming kPal = {677376, 2157, 314};

constexpr uint32_t kSampleCycles = SPU_SAMPLE_CYCLES;
constexpr uint16_t kSpuIrqEnable = 1u << 6;
// A held vblank fires anyway once the card exchange has stalled this long.
constexpr uint64_t kCardHoldFrames = 10;

int s_pal = 0;
uint32_t s_generation = 0;
void (*s_midframe_audio_pump)(void) = nullptr;

// PSX_SPU_SAMPLE_EVENTS: off only when exactly "0".
int spu_sample_events_enabled()
{
    // The environment is read once, on the first call; a later change of the variable has no
    // effect.
    static int enabled = -1;
    if (enabled < 0) {
        const char* v = std::getenv("PSX_SPU_SAMPLE_EVENTS");
        enabled = (v && std::strcmp(v, "0") == 0) ? 0 : 1;
    }
    return enabled;
}

// Progress is noticed by polling, so the stamp is the cycle of the service that saw the new
// sequence number, not the cycle at which it changed.
void note_sio_progress()
{
    const uint32_t seq = sio_get_seq();
    if (seq != last_sio_seq_seen) {
        last_sio_seq_seen = seq;
        last_sio_progress_cycle = psx_get_cycle_count();
    }
}

// A memory-card exchange that still makes progress holds the vblank.
bool card_exchange_holds_vblank()
{
    if (!sio_card_protocol_active()) return false;
    const uint64_t now = psx_get_cycle_count();
    // A stamp ahead of the clock counts as no time elapsed; the unsigned subtraction would
    // otherwise wrap to a huge value and end the hold at once.
    const uint64_t since = last_sio_progress_cycle > now ? 0 : now - last_sio_progress_cycle;
    return since < kCardHoldFrames * g_psx_vblank_cycles;
}

void raise_vblank()
{
    // Subtracting instead of clearing carries the overshoot into the next frame: 564,500 counted
    // cycles on NTSC leave 20.
    cycles_since_vblank -= g_psx_vblank_cycles;
    psx_devices_schedule_changed(PSX_SERVICE_VBLANK);
    dispatch_count = 0;
    const uint64_t now = psx_get_cycle_count();
    event_ring_record_aux(10, 0x10, (int32_t)(uint32_t)now);
    event_ring_record_aux(9, 0x10, (int32_t)(uint32_t)(now + g_psx_vblank_cycles));
    psx_irq_raise(0, 0);
    g_vblank_raise_count++;
    event_ring_record(3, 0);
    gpu_vblank_tick();
    if (s_midframe_audio_pump) s_midframe_audio_pump();
}

}  // namespace

extern "C" {

int psx_video_timing_set_pal(int pal)
{
    // Reduced to 0 or 1 first, so that 1 followed by 2 counts as unchanged and does not advance
    // the generation.
    pal = pal ? 1 : 0;
    if (pal == s_pal) return 0;
    s_pal = pal;
    const VideoTiming& t = pal ? kPal : kNtsc;
    // The cycles already counted are kept: with 600,000 on the counter, a switch from PAL to NTSC
    // makes a vblank due immediately.
    g_psx_vblank_cycles = t.frame;
    g_psx_hblank_cycles = t.line;
    g_psx_lines_per_frame = t.lines;
    s_generation++;
    psx_devices_schedule_changed(PSX_SERVICE_VBLANK);
    psx_devices_schedule_changed(PSX_SERVICE_TIMERS);  // counter 1 counts lines
    return 1;
}

int psx_video_timing_is_pal(void) { return s_pal; }
int psx_video_timing_generation(void) { return (int)s_generation; }

uint32_t interrupts_cycles_to_vblank(void)
{
    return cycles_since_vblank >= g_psx_vblank_cycles ? 0 : g_psx_vblank_cycles - cycles_since_vblank;
}

uint32_t interrupts_get_cycles_since_vblank(void) { return cycles_since_vblank; }
void interrupts_set_cycles_since_vblank(uint32_t cycles)
{
    cycles_since_vblank = cycles;
    psx_devices_schedule_changed(PSX_SERVICE_VBLANK);
}

void interrupts_advance_cycles(uint32_t cycles)
{
    // Device time moves with the catch-up loop alone; a step from elsewhere moves the event.
    if (!psx_in_device_service) psx_devices_schedule_changed(PSX_SERVICE_VBLANK);
    cycles_since_vblank += cycles;
    interrupts_service_scheduled_events();
}

void interrupts_service_scheduled_events(void)
{
    note_sio_progress();
    if (in_exception) return;  // raised after the handler returns
    // One step may span several frames: 1,200,000 NTSC cycles raise two vblanks and leave 71,040.
    // The test for a nonzero period keeps the loop from running forever.
    while (cycles_since_vblank >= g_psx_vblank_cycles && g_psx_vblank_cycles) {
        if (card_exchange_holds_vblank()) return;
        raise_vblank();
    }
}

void psx_set_midframe_audio_pump(void (*pump)(void)) { psx_devices_schedule_changed(PSX_SERVICE_SPU); s_midframe_audio_pump = pump; }

uint32_t psx_spu_sample_event_cycles_to_next(void)
{
    g_spu_sample_deadline_queries++;
    if (!spu_sample_events_enabled()) {
        g_spu_sample_mode_rejects++;
        return 0xFFFFFFFFu;
    }
    if (!s_midframe_audio_pump) {
        g_spu_sample_pump_null_rejects++;
        return 0xFFFFFFFFu;
    }
    if (!(spu_ctrl_read() & kSpuIrqEnable)) {
        g_spu_sample_ctrl_rejects++;
        return 0xFFFFFFFFu;
    }
    g_spu_sample_enabled_queries++;
    // At cycle 1000 the phase is 232 and the answer 536. On a boundary the answer is 768, not 0,
    // so the query points to the following sample.
    const uint32_t phase = (uint32_t)(psx_get_cycle_count() % kSampleCycles);
    g_spu_sample_last_query_phase = phase;
    g_spu_sample_last_query_delta = kSampleCycles - phase;
    return kSampleCycles - phase;
}

void psx_spu_sample_event_service(void)
{
    g_spu_sample_service_checks++;
    if (!spu_sample_events_enabled() || !s_midframe_audio_pump) return;
    g_spu_sample_enabled_services++;
    const uint16_t ctrl = spu_ctrl_read();
    const uint64_t now = psx_get_cycle_count();
    // The committed count feeds only the diagnostics; whether the pump runs depends on the count
    // from psx_get_cycle_count.
    const bool committed_on_boundary = psx_cycle_count % kSampleCycles == 0;
    const bool on_boundary = now % kSampleCycles == 0;
    g_spu_sample_last_service_phase = (uint32_t)(now % kSampleCycles);
    if (committed_on_boundary) g_spu_sample_raw_boundaries++;
    if (committed_on_boundary && !on_boundary) g_spu_sample_deferred_mismatches++;
    // Only an exact multiple of 768 pumps. A service that arrives one cycle late skips that
    // sample, so time has to stop at the cycle the query announced.
    if ((ctrl & kSpuIrqEnable) && on_boundary) {
        g_spu_sample_service_pumps++;
        s_midframe_audio_pump();
    }
}

}  // extern "C"

// Takes the present serial sequence number and cycle as the new baseline, so that earlier card
// traffic does not count as fresh progress. The video standard and the installed pump are kept.
void psx_video_timing_reset_vblank(void)
{
    cycles_since_vblank = 0;
    psx_devices_schedule_changed(PSX_SERVICE_VBLANK);
    g_vblank_raise_count = 0;
    last_sio_seq_seen = sio_get_seq();
    last_sio_progress_cycle = psx_get_cycle_count();
}
