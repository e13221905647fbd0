// The guest loops the interpreter benchmarks run, and the bare machine they
// run on: an ALU/branch loop, a RAM load/store loop, a call-heavy loop and a
// straight line, all in modified RAM (the overlay region), as run-time loaded
// code is.
#pragma once

#include <cstdint>

#include <benchmark/benchmark.h>

#include "cpu/dirty_ram_dispatch.h"
#include "runtime/cpu_state.h"
#include "runtime/cycles.h"
#include "tests/kit/guest_memory.h"
#include "tests/kit/mips_asm.h"

namespace interp_loops {

using namespace qasm;

inline constexpr uint32_t kCode = 0x80100000u;  // above the overlay floor: modified RAM
constexpr uint32_t kData = 0x80140000u;  // a page of its own
constexpr uint32_t T0 = 8, T1 = 9, T2 = 10, T3 = 11, T4 = 12, T5 = 13, T6 = 14, T7 = 15, A0 = 4, V0 = 2, RA = 31;

struct Machine {
    qtest::TempDir dir;
    CPUState c;
    Machine()
    {
        qtest::boot_memory(dir);
        psx_cycles_reset_for_boot();
        psx_cpu_state_init(&c);
        psx_cpu_state_publish(&c, 0, 0);
        c.cop0[PSX_COP0_SR] = 0;
    }
};

// Times `code` from its first word: one dispatch per benchmark iteration, each
// going on where the last one stopped. Returns the guest instructions run.
inline uint64_t time_dispatches(benchmark::State& state, Machine& m, const Code& code)
{
    code.store();
    m.c.pc = code.base();
    const uint64_t insns0 = g_dirty_ram_insns_run;
    for (auto _ : state) {
        const uint32_t pc = m.c.pc;
        if (!dirty_ram_dispatch(&m.c, pc, 0)) state.SkipWithError("the dispatch refused the loop");
    }
    return g_dirty_ram_insns_run - insns0;
}

inline Code alu_loop()
{
    Code k(kCode);
    k.li(T0, 0x7FFFFFFF);
    const uint32_t loop = k.here();
    k.emit(addu(T1, T1, T0));
    k.emit(xor_(T2, T2, T1));
    k.emit(sll(T3, T2, 3));
    k.emit(subu(T4, T3, T1));
    k.emit(or_(T5, T4, T2));
    k.emit(slt(T6, T5, T1));
    k.emit(addiu(T0, T0, -1));
    k.emit(bne(T0, 0, k.to(loop)));
    k.emit(andi(T7, T5, 0xFF));
    return k;
}

inline Code load_store_loop()
{
    Code k(kCode);
    k.li(T0, 0x7FFFFFFF);
    k.li(A0, kData);
    const uint32_t loop = k.here();
    k.emit(lw(T1, 0, A0));
    k.emit(lw(T2, 4, A0));
    k.emit(addu(T3, T1, T2));
    k.emit(sw(T3, 8, A0));
    k.emit(lbu(T4, 1, A0));
    k.emit(sh(T4, 12, A0));
    k.emit(addiu(T0, T0, -1));
    k.emit(bne(T0, 0, k.to(loop)));
    k.emit(sw(T0, 16, A0));
    return k;
}

inline Code call_loop()
{
    Code k(kCode);
    k.li(T0, 0x7FFFFFFF);
    const uint32_t loop = k.here();
    const uint32_t fn = loop + 4 * 4;
    k.emit(jal(fn));
    k.emit(addiu(T0, T0, -1));
    k.emit(bne(T0, 0, k.to(loop)));
    k.emit(nop());
    k.emit(addu(V0, V0, T0));  // fn
    k.emit(jr(RA));
    k.emit(xori(T1, V0, 0x55));
    return k;
}

inline Code straight_loop()
{
    Code k(kCode);
    const uint32_t loop = k.here();
    for (int i = 0; i < 250; i++) {
        k.emit(addu(T1, T1, T0));
        k.emit(xor_(T2, T2, T1));
        k.emit(sll(T3, T2, 3));
        k.emit(subu(T4, T3, T1));
    }
    k.emit(beq(0, 0, k.to(loop)));
    k.emit(nop());
    return k;
}

// The called function of call_loop.
inline constexpr uint32_t kCallee = kCode + 4 * 4 + 8;

}  // namespace interp_loops
