// A booted core for interpreter tests: guest memory on the synthetic ROM,
// guest time at 0, interrupts disabled in SR, the fetch-timing model off (so
// only instructions are charged), and guest code placed with the encoder.
#pragma once
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "cpu/dirty_ram_dispatch.h"
#include "cpu/interpreter.h"
#include "runtime/cpu_state.h"
#include "runtime/cycles.h"
#include "runtime/icache.h"
#include "runtime/interrupts.h"
#include "runtime/memory.h"
#include "tests/kit/guest_memory.h"
#include "tests/kit/mips_asm.h"

namespace qinterp {

// Registers by their MIPS names.
enum : uint32_t { ZERO = 0, AT = 1, V0 = 2, V1 = 3, A0 = 4, A1 = 5, A2 = 6, T0 = 8, T1 = 9, T2 = 10, T3 = 11,
                  T4 = 12, T5 = 13, T6 = 14, T7 = 15, S0 = 16, S1 = 17, T9 = 25, SP = 29, RA = 31 };

// Modified RAM (above the overlay floor) and a page of data of its own.
constexpr uint32_t kCode = 0x80100000u;
constexpr uint32_t kData = 0x80140000u;

class Machine : public ::testing::Test {
protected:
    void SetUp() override
    {
        qtest::boot_memory(dir);
        psx_cycles_reset_for_boot();
        interrupts_init();
        psx_cpu_state_init(&c);
        psx_cpu_state_publish(&c, 0, 0);
        c.cop0[PSX_COP0_SR] = 0;
        c.gpr[SP] = 0x801FFF00u;
        g_psx_icache_active = 0;
        // The dispatch statistics count for the whole process (nothing resets
        // them): each test starts with none.
        std::fill(std::begin(g_dirty_ram_pc_table), std::end(g_dirty_ram_pc_table), DirtyRamPcEntry{});
    }
    // One instruction through the interpreter.
    int exec(uint32_t pc, uint32_t word, uint32_t* next = nullptr)
    {
        uint32_t n = 0;
        g_unsupported_seen = 0;
        const int r = exec_one_fetched(&c, pc, word, &n);
        if (next) *next = n;
        return r;
    }
    // Places the code in RAM and dispatches it once from its base.
    int dispatch(const qasm::Code& k, uint32_t ret = 0)
    {
        k.store();
        c.pc = 0;
        return dirty_ram_dispatch(&c, k.base(), ret);
    }
    qtest::TempDir dir;
    CPUState c;
};

// Runs the calling test's death statements inside a scratch folder (the fatal
// halt writes its report into the current folder).
struct InScratchDir {
    qtest::TempDir dir;
    std::string old;
    InScratchDir()
    {
        char buf[4096];
        old = getcwd(buf, sizeof buf) ? buf : ".";
        if (chdir(dir.path().c_str()) != 0) ADD_FAILURE() << "cannot enter " << dir.path();
    }
    ~InScratchDir()
    {
        if (chdir(old.c_str()) != 0) ADD_FAILURE() << "cannot return to " << old;
    }
};

// The dispatch polls at every 64th entry, counting entries for the whole
// process: dispatches of a bare return until one of them polls bring the count
// to a multiple of 64, so that two runs meet those polls alike whatever ran
// before in the process. Does nothing when no entry polls (they are off).
inline void align_entry_polls()
{
    constexpr uint32_t kBareReturn = kCode + 0x8000;
    psx_write_word(kBareReturn, qasm::jr(RA));
    psx_write_word(kBareReturn + 4, qasm::nop());
    CPUState t;
    psx_cpu_state_init(&t);
    uint64_t least = ~0ull;
    for (int n = 0; n < 130; n++) {
        uint64_t before = 0, after = 0;
        psx_interrupt_check_path_diag(&before, nullptr, nullptr, nullptr, nullptr, nullptr);
        t.pc = 0;
        t.gpr[RA] = 0;
        dirty_ram_dispatch(&t, kBareReturn, 0);
        psx_interrupt_check_path_diag(&after, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (after - before > least) return;  // this entry polled
        if (after - before < least) least = after - before;
    }
}

}  // namespace qinterp
