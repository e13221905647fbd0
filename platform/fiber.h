// Stackful coroutines on one OS thread: a fiber runs until it switches to
// another fiber of the same thread, and continues where it left off when some
// fiber switches back to it.
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {

typedef struct HostFiber HostFiber;

// Makes the calling thread a fiber and returns it; when the thread already is
// one, the running fiber. Null when it cannot be made.
HostFiber* host_fiber_convert_thread(void);
// The running fiber of the calling thread; null before the thread was converted.
HostFiber* host_fiber_current(void);
// A new fiber with its own stack (stack_bytes rounded up to pages, a guard
// page below it) that starts in entry(param) at the first switch to it. entry
// must never return. Null on failure or before the thread was converted.
HostFiber* host_fiber_create(size_t stack_bytes, void (*entry)(void* param), void* param);
// Runs `to` until some fiber switches back; nothing when `to` is the running
// fiber or null.
void host_fiber_switch(HostFiber* to);
// Frees a created fiber; never the running one nor a converted thread (those
// requests are ignored).
void host_fiber_destroy(HostFiber* f);
// Control reached `f` by a non-local jump rather than a switch (a fiber's
// stack was abandoned): make `f` the running fiber again.
void host_fiber_adopt(HostFiber* f);
// Fibers created and not yet destroyed on any thread.
uint64_t host_fiber_live_count(void);

}
