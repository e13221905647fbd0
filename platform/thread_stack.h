// How deep the calling thread's native stack is.
#pragma once
#include <cstddef>

extern "C" {

// Bytes of the calling thread's stack in use (its base minus the current
// stack position; 0 when the base is unknown).
size_t psx_host_stack_in_use(void);

}
