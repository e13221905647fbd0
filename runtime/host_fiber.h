// Host fibers: stackful coroutines on the emulation thread (fiber-mode guest
// threads, and exception escapes that must end on the fiber that began them).
#pragma once

extern "C" {

// The running fiber (null when the thread was never converted).
void* psx_fiber_current(void);
// Switches to the fiber; returns when some fiber switches back.
void psx_fiber_switch(void* fiber);

}
