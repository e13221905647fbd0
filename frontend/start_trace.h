// Start-button traces: one line per sample wherever the Start bit travels
// (host event, capture, staging, serial port), so that an offline run and a
// netplay run of the same input can be compared line by line; and switches
// that leave out single steps of the netplay pipeline for bisection. Each is
// on only when its variable is exactly "1"; read once, banner printed once.
#pragma once
#include <cstdint>

extern "C" {

int psx_start_bisect_enabled(void);                      // PSX_START_BISECT
int psx_start_bisect_no_gc_update_in_admit(void);        // ..._NO_GC_UPDATE_IN_ADMIT
int psx_start_bisect_no_tiphold_capture(void);           // ..._NO_TIPHOLD_CAPTURE
int psx_start_bisect_no_catchup(void);                   // ..._NO_CATCHUP
int psx_start_bisect_no_replay_produce(void);            // ..._NO_REPLAY_PRODUCE
int psx_start_bisect_spin_log(void);                     // PSX_START_BISECT_SPIN
int psx_start_consumer_enabled(void);                    // PSX_START_CONSUMER

// One line on standard error when the bisect trace is on. Negative
// observations print as "na".
void psx_start_bisect_log(const char* path, uint32_t sim, int sdl, int cap, int deb, int sio,
                          int latch, int tip_hold, int resim);
// With the consumer trace on, the next offline frame number (1, 2, ...); else 0.
uint32_t psx_start_consumer_offline_frame(void);
// One line for a slot (0..5) when its Start state or frame changed.
void psx_start_consumer_note(uint32_t slot, uint32_t sim, uint16_t buttons);

}
