#include "platform/thread_stack.h"

#include <pthread.h>

#include <cstdint>

namespace {

// The calling thread's stack [lo, hi) (it grows down from hi); lo = hi = 0
// when unknown. Read once per thread.
struct StackBounds {
    bool read = false;
    uintptr_t lo = 0, hi = 0;
};
thread_local StackBounds t_stack;

const StackBounds& bounds()
{
    if (t_stack.read) return t_stack;
    t_stack.read = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* addr = nullptr;
        size_t size = 0;
        if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr) {
            t_stack.lo = (uintptr_t)addr;
            t_stack.hi = (uintptr_t)addr + size;
        }
        pthread_attr_destroy(&attr);
    }
    return t_stack;
}

}  // namespace

extern "C" size_t psx_host_stack_in_use(void)
{
    const StackBounds& b = bounds();
    const uintptr_t here = (uintptr_t)__builtin_frame_address(0);
    // On another stack (a fiber's) the thread's bounds say nothing.
    if (here < b.lo || here >= b.hi) return 0;
    return (size_t)(b.hi - here);
}
