// Host fibers: stackful coroutines on the emulation thread (fiber-mode guest
// threads, and exception escapes that must end on the fiber that began them).
#pragma once
#include <cstddef>

extern "C" {

// The calling thread as a fiber (the running fiber when it already is one);
// null on failure.
void* psx_fiber_convert_thread(void);
// The running fiber (null while the thread was never converted).
void* psx_fiber_current(void);
// A fiber that starts in start(param) at the first switch to it; null on failure.
void* psx_fiber_create(size_t stack_bytes, void (*start)(void* param), void* param);
// Switches to the fiber; returns when some fiber switches back.
void psx_fiber_switch(void* fiber);
// Frees a created fiber (nothing for null).
void psx_fiber_destroy(void* fiber);

}
