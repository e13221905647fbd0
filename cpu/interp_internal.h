// What the interpreter, the dirty-RAM dispatch and the slice and span drivers
// share: the pending load of kernel code, the active span, the RAM fetch and
// the common interrupt poll. Not for use outside cpu/.
#pragma once
#include <cstdint>

#include "runtime/cpu_state.h"
#include "runtime/memory.h"

namespace interp {

// A load executed by kernel code (ROM or the first 64 KiB of RAM) whose new
// value is not yet visible: the next instruction (its delay slot) still sees
// the old one.
struct PendingLoad {
    uint32_t armed;  // 0/1
    uint32_t age;    // 0: the next instruction is the delay slot; 1: the slot has passed
    uint32_t rt;
    uint32_t val;
};
extern PendingLoad s_ld_pend;

inline void ld_pend_commit(CPUState* c)
{
    s_ld_pend.armed = 0;
    s_ld_pend.age = 0;
    if (s_ld_pend.rt != 0) c->gpr[s_ld_pend.rt] = s_ld_pend.val;
    c->gpr[0] = 0;
}

inline void ld_pend_flush(CPUState* c)
{
    if (s_ld_pend.armed) ld_pend_commit(c);
}

// The active guest span as physical bounds [lo, hi); both 0 when none.
extern uint32_t s_span_lo, s_span_hi;

__attribute__((always_inline)) inline bool in_span(uint32_t addr)
{
    const uint32_t p = addr & 0x1FFFFFFF;
    return s_span_hi != 0 && p >= s_span_lo && p < s_span_hi;
}

// The RAM offset of an interpreted instruction; false outside RAM and its
// mirrors (the interpreter never fetches from ROM, I/O or the mod arenas).
inline bool fetch_offset(uint32_t addr, uint32_t* off)
{
    const uint32_t p = addr & 0x1FFFFFFC;
    if (p >= 0x800000) return false;
    *off = p & g_psx_ram_mask;
    return true;
}

inline uint32_t ram_word(uint32_t off)
{
    uint32_t w;
    __builtin_memcpy(&w, g_psx_ram + off, 4);
    return w;
}

// Whether a word is an instruction the interpreter knows (what
// dirty_ram_word_looks_decodable answers): a primary opcode it runs, and for
// SPECIAL and REGIMM a function or rt it runs.
__attribute__((always_inline)) inline bool looks_decodable(uint32_t w)
{
    constexpr uint64_t kSpecial = 0x00000CFF0F0F33DDull;  // 00 02-04 06-09 0C 0D 10-13 18-1B 20-27 2A 2B
    constexpr uint32_t kRegimm = 0x00030003u;              // BLTZ BGEZ BLTZAL BGEZAL
    constexpr uint64_t kPrimary = 0x05054F7F0005FFFCull;   // 02-10 12 20-26 28-2B 2E 30 32 38 3A
    const uint32_t op = w >> 26;
    if (op == 0) return (kSpecial >> (w & 63)) & 1;
    if (op == 1) return (kRegimm >> ((w >> 16) & 31)) & 1;
    return (kPrimary >> op) & 1;
}

// Interpreted instructions counted at the last interrupt poll.
extern uint64_t s_last_dirty_irq_pump_insns;

// The poll shape shared by every poll site: record the instruction count;
// check interrupts (unless already checked at this cycle and pc) with the
// safe resume pc and the site set around the check; repair a guest pc the
// check cleared. Returns 0 when execution continues at pc (ctx->pc = pc),
// 1 when the call-bail flag is set, 2 when an interrupt moved control to
// another physical address (ctx->pc).
int poll_at(CPUState* c, uint32_t pc, int32_t site);

// Counts an event for a watched guest address.
void note_pczero(CPUState* c, uint32_t target);

}  // namespace interp
