// The netplay front end's per-frame rules that the host frame and the
// presenter call: admission, the present notes and the soft exit.
#pragma once
#include <cstdint>

extern "C" {

// Returns at once outside a session; otherwise waits until the peers admit the frame.
void netplay_barrier_admit(int32_t pad_word);
// After every picture present.
void netplay_note_present(void);
// While re-simulating: shows the last picture again; 1 when it did.
int netplay_hold_last_present_tick(void);
// Ends the session and the process with an explanation; does not return.
[[noreturn]] void netplay_soft_exit(const char* code);

}
