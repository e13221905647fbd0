// Input-to-present latency records, one per host frame, and the watchdog's
// pause switch for the host's modal loops.
#pragma once

extern "C" {

void latency_ring_frame_begin(void);      // the input stamp of a new host frame
// 1 paced, 2 before the present, 3 after it.
void latency_ring_mark(int mark);
void latency_ring_restamp_input(void);    // the pads were sampled again after the wait
void latency_ring_set_present_mode(int swap_interval);
void latency_ring_set_backend(const char* name);  // at most 15 characters kept
// While set, the watchdog does not count the emulation thread's silence as a freeze.
void freeze_heartbeat_set_paused(int paused);

}
