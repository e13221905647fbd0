/*
 * Forwards each fiber call to the platform layer, handing fibers out as untyped pointers; the
 * casts need a handle that layer itself returned.
 */
#include "runtime/host_fiber.h"

#include "platform/fiber.h"

extern "C" {

void* psx_fiber_convert_thread(void) { return host_fiber_convert_thread(); }
void* psx_fiber_current(void) { return host_fiber_current(); }
void* psx_fiber_create(size_t stack_bytes, void (*start)(void*), void* param)
{
    return host_fiber_create(stack_bytes, start, param);
}
void psx_fiber_switch(void* fiber) { host_fiber_switch((HostFiber*)fiber); }
void psx_fiber_destroy(void* fiber) { host_fiber_destroy((HostFiber*)fiber); }

}
