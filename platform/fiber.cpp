// Fibers over ucontext. Stacks are mapped with a guard page below them so that
// an overflow faults instead of overwriting a neighbour.
#include "platform/fiber.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define QUARRIN_ASAN_FIBERS 1
#endif

struct HostFiber {
    ucontext_t uc;
    void* map = nullptr;  // stack mapping including the guard page; null for a thread
    size_t map_bytes = 0;
    void (*entry)(void*) = nullptr;
    void* param = nullptr;
    // What the address sanitizer needs to follow stack switches.
    const void* stack_bottom = nullptr;
    size_t stack_size = 0;
    void* fake_stack = nullptr;
};

namespace {

thread_local HostFiber* t_thread_fiber = nullptr;
thread_local HostFiber* t_current = nullptr;
thread_local HostFiber* t_previous = nullptr;
std::atomic<uint64_t> s_live{0};

void start_switch(HostFiber* from, HostFiber* to)
{
#ifdef QUARRIN_ASAN_FIBERS
    __sanitizer_start_switch_fiber(&from->fake_stack, to->stack_bottom, to->stack_size);
#else
    (void)from;
    (void)to;
#endif
}

void finish_switch(void* fake_stack)
{
#ifdef QUARRIN_ASAN_FIBERS
    // Learns the bounds of the fiber we came from (a thread's, the first time).
    HostFiber* prev = t_previous;
    const void* bottom = nullptr;
    size_t size = 0;
    __sanitizer_finish_switch_fiber(fake_stack, &bottom, &size);
    if (prev && !prev->map) {
        prev->stack_bottom = bottom;
        prev->stack_size = size;
    }
#else
    (void)fake_stack;
#endif
}

void trampoline()
{
    finish_switch(nullptr);
    HostFiber* self = t_current;
    self->entry(self->param);
    std::abort();  // entries never return: there is no fiber to go back to
}

}  // namespace

extern "C" {

HostFiber* host_fiber_convert_thread(void)
{
    if (t_thread_fiber) return t_current;  // already a fiber: the one running
    HostFiber* f = new (std::nothrow) HostFiber();
    if (!f) return nullptr;
    t_thread_fiber = f;
    t_current = f;
    return f;
}

HostFiber* host_fiber_current(void) { return t_current; }

HostFiber* host_fiber_create(size_t stack_bytes, void (*entry)(void*), void* param)
{
    if (!t_current || !entry) return nullptr;
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    const size_t stack = (stack_bytes + page - 1) / page * page;
    if (stack == 0) return nullptr;
    HostFiber* f = new (std::nothrow) HostFiber();
    if (!f) return nullptr;
    void* map = mmap(nullptr, stack + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (map == MAP_FAILED) {
        delete f;
        return nullptr;
    }
    mprotect(map, page, PROT_NONE);  // the guard
    f->map = map;
    f->map_bytes = stack + page;
    f->entry = entry;
    f->param = param;
    f->stack_bottom = (char*)map + page;
    f->stack_size = stack;
    if (getcontext(&f->uc) != 0) {
        munmap(map, f->map_bytes);
        delete f;
        return nullptr;
    }
    f->uc.uc_stack.ss_sp = (char*)map + page;
    f->uc.uc_stack.ss_size = stack;
    f->uc.uc_link = nullptr;
    makecontext(&f->uc, trampoline, 0);
    s_live.fetch_add(1, std::memory_order_relaxed);
    return f;
}

void host_fiber_switch(HostFiber* to)
{
    HostFiber* from = t_current;
    if (!to || !from || to == from) return;
    t_previous = from;
    t_current = to;
    start_switch(from, to);
    swapcontext(&from->uc, &to->uc);
    finish_switch(from->fake_stack);
}

void host_fiber_destroy(HostFiber* f)
{
    if (!f || f == t_current || !f->map) return;
    munmap(f->map, f->map_bytes);
    delete f;
    s_live.fetch_sub(1, std::memory_order_relaxed);
}

void host_fiber_adopt(HostFiber* f)
{
    if (f) t_current = f;
}

uint64_t host_fiber_live_count(void) { return s_live.load(std::memory_order_relaxed); }

}
