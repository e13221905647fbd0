// The table of host fibers for guest threads, the fiber switch of ChangeThread
// and the entry function of a thread's fiber.
//
// A fiber belongs to one thread at a time. Return links name fibers, so no
// link may outlive its fiber: when a thread's fiber is replaced because the
// thread now runs on another fiber, links follow the thread to it; when a
// finished thread's fiber is destroyed on its restart, links fall back to the
// main fiber (which resumes the thread it was running). No switch ever goes to
// a freed fiber.
#include "runtime/fiber_threads.h"

#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "debug/debug_server.h"
#include "overlay/overlay_loader.h"
#include "platform/fiber.h"
#include "runtime/bios_registry.h"
#include "runtime/cpu_state.h"
#include "runtime/exception.h"
#include "runtime/fatal.h"
#include "runtime/host_fiber.h"
#include "runtime/interrupts.h"
#include "runtime/scheduler.h"
#include "runtime/traps.h"

namespace {

PsxHostThread s_host_threads[PSX_HOST_THREAD_SLOTS];
void* s_main_fiber = nullptr;
int s_fiber_kb = -1;

size_t fiber_stack_bytes()
{
    if (s_fiber_kb < 0) {
        const char* v = std::getenv("PSX_FIBER_STACK_KB");
        const int kb = (v && *v) ? std::atoi(v) : 1024;
        s_fiber_kb = kb < 257 ? 256 : kb;
    }
    return (size_t)s_fiber_kb * 1024u;
}

// Every return link naming `gone` now names `replacement`.
void relink(void* gone, void* replacement)
{
    for (PsxHostThread& s : s_host_threads)
        if (s.in_use && s.return_fiber == gone) s.return_fiber = replacement;
}

void thread_fiber_entry(void* arg);

// The fiber for `target`: its own when it may be resumed, else a fresh one.
PsxHostThread* get_or_create_host_thread(CPUState* ctx, uint32_t target)
{
    PsxHostThread* n = psx_find_host_thread(target);
    if (n && n->fiber && !n->restart) {
        n->context = ctx;
        return n;
    }
    void* old = nullptr;
    if (n && n->fiber && n->restart && n->owns_fiber && n->fiber != psx_fiber_current()) old = n->fiber;
    if (!n) n = psx_alloc_host_thread();
    n->tcb = target;
    n->context = ctx;
    n->return_fiber = nullptr;
    n->return_tcb = 0;
    n->owns_fiber = 1;
    n->restart = 0;
    n->fiber = psx_fiber_create(fiber_stack_bytes(), thread_fiber_entry, n);
    if (!n->fiber) trap_crash("psx_fiber_create failed for BIOS thread");
    if (old) {
        relink(old, s_main_fiber);
        psx_fiber_destroy(old);
    }
    return n;
}

// Binds the running fiber m to the thread cur.
PsxHostThread* bind_running(CPUState* ctx, uint32_t cur, void* m)
{
    PsxHostThread* c = psx_find_host_thread(cur);
    if (!c) c = psx_alloc_host_thread();
    // Another thread that last ran on m gets a fresh fiber when entered again.
    for (PsxHostThread& s : s_host_threads) {
        if (&s == c || !s.in_use || s.fiber != m) continue;
        s.fiber = nullptr;
        s.owns_fiber = 0;
        s.restart = 0;
    }
    // cur's own earlier fiber is stale now that cur runs on m.
    if (c->fiber && c->fiber != m) {
        relink(c->fiber, m);
        if (c->owns_fiber) psx_fiber_destroy(c->fiber);
    }
    c->tcb = cur;
    c->fiber = m;
    c->context = ctx;
    c->in_use = 1;
    c->owns_fiber = m != s_main_fiber;
    c->restart = 0;
    return c;
}

void thread_fiber_entry(void* arg)
{
    PsxHostThread* slot = (PsxHostThread*)arg;
    CPUState* const ctx = slot->context;
    const uint32_t t = slot->tcb;
    debug_server_log_thread_event(10, ctx, psx_sched_current_tcb(ctx), t, 0);
    psx_sched_set_current_tcb(ctx, t);
    const uint32_t start = psx_restore_context_from_tcb(ctx, t);
    g_pc0_reason = 0;
    if (start) psx_dispatch(ctx, start);
    debug_server_log_thread_event(psx_get_in_exception() ? 26 : 13, ctx, psx_sched_current_tcb(ctx), t, g_pc0_reason);
    debug_server_log_thread_event(11, ctx, psx_sched_current_tcb(ctx), t, start);
    slot->restart = 1;
    if (slot->return_fiber) {
        if (psx_tcb_valid(ctx, slot->return_tcb)) {
            psx_sched_set_current_tcb(ctx, slot->return_tcb);
            psx_restore_context_from_tcb(ctx, slot->return_tcb);
        }
        debug_server_log_thread_event(12, ctx, t, slot->return_tcb, 0);
        psx_fiber_switch(slot->return_fiber);
    }
    trap_crash("BIOS thread fiber returned with no scheduler target");
}

}  // namespace

extern "C" {

PsxHostThread* psx_find_host_thread(uint32_t tcb)
{
    for (PsxHostThread& s : s_host_threads)
        if (s.in_use && s.tcb == tcb) return &s;
    return nullptr;
}

PsxHostThread* psx_alloc_host_thread(void)
{
    for (PsxHostThread& s : s_host_threads) {
        if (s.in_use) continue;
        std::memset(&s, 0, sizeof s);
        s.in_use = 1;
        return &s;
    }
    trap_crash("BIOS thread fiber table full");
}

int psx_fiber_thread_switch(CPUState* ctx, uint32_t cur, uint32_t target)
{
    if (overlay_loader_shadow_native_thread_switch_bail()) return 1;
    if (!s_main_fiber) {
        s_main_fiber = psx_fiber_convert_thread();
        if (!s_main_fiber) trap_crash("psx_fiber_convert_thread failed");
    }
    void* const m = psx_fiber_current();
    PsxHostThread* c = bind_running(ctx, cur, m);

    bool saved = false;
    const uint32_t cur_state = ctx->read32(cur);
    if (cur_state == PSX_TCB_IN_USE) {
        psx_save_context_to_tcb(ctx, cur, ctx->gpr[PSX_REG_RA]);
        saved = true;
    } else {
        if (cur_state == PSX_TCB_FREE) c->restart = 1;
        debug_server_log_thread_event(6, ctx, cur, target, 0);
    }
    if (ctx->read32(target) != PSX_TCB_IN_USE) {
        debug_server_log_thread_event(7, ctx, cur, target, 0);
        return psx_syscall_tcb_load(ctx);
    }

    PsxHostThread* n = get_or_create_host_thread(ctx, target);
    n->return_fiber = c->fiber;
    n->return_tcb = cur;
    psx_sched_set_current_tcb(ctx, target);
    psx_restore_context_from_tcb(ctx, target);
    debug_server_log_thread_event(8, ctx, cur, target, 0);
    psx_fiber_switch(n->fiber);

    // Some fiber switched back to this thread.
    if (saved && psx_tcb_valid(ctx, cur)) {
        psx_sched_set_current_tcb(ctx, cur);
        psx_restore_context_from_tcb(ctx, cur);
    }
    psx_exception_take_pending_escape();
    debug_server_log_thread_event(9, ctx, target, cur, 0);
    g_pc0_reason = 2;
    ctx->pc = 0;
    return 0;
}

void psx_fiber_threads_after_escape(void)
{
    if (!s_main_fiber) return;
    // The loop runs on the main fiber; every thread's native frames are gone.
    host_fiber_adopt((HostFiber*)s_main_fiber);
    for (PsxHostThread& s : s_host_threads) {
        if (!s.in_use) continue;
        s.restart = 1;
        s.return_fiber = nullptr;
        s.return_tcb = 0;
    }
}

uint32_t psx_host_threads_used(void)
{
    uint32_t n = 0;
    for (const PsxHostThread& s : s_host_threads) n += s.in_use ? 1u : 0u;
    return n;
}

}
