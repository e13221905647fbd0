// The exit gates: every switch that sends a block exit's interrupt check off
// its common case lies in one 64-byte block, so that the check tests them all
// with a few loads instead of one test each. Each switch keeps its own name
// and type (runtime/exit_gates.cpp defines the names as aliases into the
// block), so its writers stay as they are and none can forget to keep a
// summary. Every gate is zero in the common case. The reads name every gate
// they cover, so the compiler orders them against the writes under any name.
#pragma once
#include <cstdint>

#include "cpu/ls_shadow.h"
#include "frontend/netplay.h"
#include "runtime/cycles.h"
#include "runtime/interrupts_internal.h"

extern "C" {

// The block's layout (offsets in bytes). Words 0-3, the runtime's half, are
// what psx_block_exit_check and the interpreter's polls test; words 4-7, the
// native half, are what native overlay code's block exits test besides (a
// native exit inside device service commits no batch to a deadline and
// charges through the general path).
struct PsxExitGateFields {
    uint32_t* local_acc;           //  0 g_psx_cyc_local_acc
    int32_t time_frozen;           //  8 g_psx_guest_time_frozen
    int32_t step_conservative;     // 12 g_event_step_conservative
    int32_t replay_active;         // 16 g_ls_replay_active
    int32_t netplay_session;       // 20 g_psx_netplay_session
    int32_t irq_idle_skip;         // 24 s_irq_idle_skip (-1 until the check reads the setting)
    uint8_t in_exception;          // 28 in_exception
    uint8_t defer_switch_pending;  // 29 s_defer_switch_pending
    uint8_t pad0[2];
    int32_t idle_skip_enabled;     // 32 g_idle_skip_enabled (-1 until read)
    int32_t call_unit_depth;       // 36 g_call_unit_depth
    int32_t in_shadow;             // 40 ovl::g_in_shadow
    int32_t irq_suppress;          // 44 ovl::g_irq_suppress
    int32_t irq_no_cdrom;          // 48 ovl::s_irq_no_cdrom
    uint32_t irq_budget;           // 52 ovl::g_irq_budget
    int32_t in_device_service;     // 56 psx_in_device_service
    uint8_t pad1[4];
};

union PsxExitGates {
    PsxExitGateFields f;
    uint64_t word[8];
};

extern PsxExitGates g_psx_exit_gates;

// The gates declared by no other header the check includes: the check's copy
// of the idle-skip setting, the setting itself (runtime/idle_skip.h), the
// overlay loader's unit depth (overlay/overlay_loader.h).
extern int32_t s_irq_idle_skip;
extern int32_t g_idle_skip_enabled;
extern int32_t g_call_unit_depth;

}  // extern "C"

// The overlay loader's switches (overlay/loader_internal.h).
namespace ovl {
extern int g_in_shadow;
extern int g_irq_suppress;
extern int s_irq_no_cdrom;
extern uint32_t g_irq_budget;
}  // namespace ovl

namespace psx_exit_gates {

// Word 3 with nothing but a handler running (in_exception 1).
constexpr uint64_t kHandlerOnly = 1ull << 32;

// The runtime's half: lo = words 0-2 ORed, w3 = word 3.
struct RuntimeWords {
    uint64_t lo, w3;
    bool open() const { return (lo | w3) == 0; }
    bool handler_only() const { return lo == 0 && w3 == kHandlerOnly; }
};

// The loads name every gate of the half as a memory input, so the compiler
// keeps them after every store to a gate and before every later one, under
// whichever name the store is written.
__attribute__((always_inline)) inline RuntimeWords runtime_words()
{
    RuntimeWords w;
    const uint64_t* q = g_psx_exit_gates.word;
#if defined(__x86_64__)
    asm("mov %2, %0\n\t"
        "or %3, %0\n\t"
        "or %4, %0\n\t"
        "mov %5, %1"
        : "=&r"(w.lo), "=r"(w.w3)
        : "m"(q[0]), "m"(q[1]), "m"(q[2]), "m"(q[3]), "m"(g_psx_cyc_local_acc), "m"(g_psx_guest_time_frozen),
          "m"(g_event_step_conservative), "m"(g_ls_replay_active), "m"(g_psx_netplay_session), "m"(s_irq_idle_skip),
          "m"(in_exception), "m"(s_defer_switch_pending));
#else
    asm volatile("" ::: "memory");
    w.lo = q[0] | q[1] | q[2];
    w.w3 = q[3];
    asm volatile("" ::: "memory");
#endif
    return w;
}

// The native half: words 4-7 ORed.
__attribute__((always_inline)) inline uint64_t native_words()
{
    const uint64_t* q = g_psx_exit_gates.word;
    uint64_t w;
#if defined(__x86_64__)
    asm("mov %1, %0\n\t"
        "or %2, %0\n\t"
        "or %3, %0\n\t"
        "or %4, %0"
        : "=&r"(w)
        : "m"(q[4]), "m"(q[5]), "m"(q[6]), "m"(q[7]), "m"(g_idle_skip_enabled), "m"(g_call_unit_depth),
          "m"(ovl::g_in_shadow), "m"(ovl::g_irq_suppress), "m"(ovl::s_irq_no_cdrom), "m"(ovl::g_irq_budget),
          "m"(psx_in_device_service));
#else
    asm volatile("" ::: "memory");
    w = q[4] | q[5] | q[6] | q[7];
    asm volatile("" ::: "memory");
#endif
    return w;
}

// Both halves at rest, words 0-7 ORed in one chain (the native exit's whole
// test; the last OR's zero flag is the answer).
__attribute__((always_inline)) inline bool all_at_rest()
{
    const uint64_t* q = g_psx_exit_gates.word;
#if defined(__x86_64__)
    uint64_t w;
    bool zero;
    asm("mov %2, %0\n\t"
        "or %3, %0\n\t"
        "or %4, %0\n\t"
        "or %5, %0\n\t"
        "or %6, %0\n\t"
        "or %7, %0\n\t"
        "or %8, %0\n\t"
        "or %9, %0"
        : "=&r"(w), "=@ccz"(zero)
        : "m"(q[0]), "m"(q[1]), "m"(q[2]), "m"(q[3]), "m"(q[4]), "m"(q[5]), "m"(q[6]), "m"(q[7]),
          "m"(g_psx_cyc_local_acc), "m"(g_psx_guest_time_frozen), "m"(g_event_step_conservative),
          "m"(g_ls_replay_active), "m"(g_psx_netplay_session), "m"(s_irq_idle_skip), "m"(in_exception),
          "m"(s_defer_switch_pending), "m"(g_idle_skip_enabled), "m"(g_call_unit_depth), "m"(ovl::g_in_shadow),
          "m"(ovl::g_irq_suppress), "m"(ovl::s_irq_no_cdrom), "m"(ovl::g_irq_budget), "m"(psx_in_device_service));
    return zero;
#else
    asm volatile("" ::: "memory");
    const uint64_t w = q[0] | q[1] | q[2] | q[3] | q[4] | q[5] | q[6] | q[7];
    asm volatile("" ::: "memory");
    return w == 0;
#endif
}

}  // namespace psx_exit_gates
