// Runs a small guest routine, written as fixture functions that keep the
// translated-code contract, through the real cycle accounting, and reports
// what ran. This build has no translated game or BIOS code yet.
#include <cstdio>

#include "runtime/cycles.h"
#include "tests/kit/fixture_fn.h"

namespace {

// sum(a0 = table, a1 = count): v0 = sum of the words, calling add(v0, t0) per word.
void fx_sum(CPUState* c)
{
    FX_BEGIN(c, 80010000);
    FX_RESUME(80010020);
    FX_START();
    FX_BLOCK(80010000);
    FX_ADDIU(80010000, 29, 29, -8);
    FX_SW(80010004, 31, 0, 29);
    FX_ADDIU(80010008, 2, 0, 0);
    FX_BLOCK(8001000C);
    FX_LW(8001000C, 8, 0, 4);
    FX_ADDIU(80010010, 4, 4, 4);
    FX_ADDIU(80010014, 5, 5, -1);
    FX_JAL(80010018, 80010100);
    FX_NOP(8001001C);
    FX_LEAVE();
    FX_BLOCK(80010020);
    FX_BGTZ(80010020, 5, 8001000C);
    FX_NOP(80010024);
    FX_BRANCH(8001000C, 80010028);
    FX_LW(80010028, 31, 0, 29);
    FX_JR(8001002C, 31);
    FX_ADDIU(80010030, 29, 29, 8);
    FX_LEAVE();
    FX_END();
}

void fx_add(CPUState* c)
{
    FX_BEGIN(c, 80010100);
    FX_START();
    FX_BLOCK(80010100);
    FX_JR(80010100, 31);
    FX_ADDU(80010104, 2, 2, 8);
    FX_LEAVE();
    FX_END();
}

}  // namespace

int main()
{
    CPUState c;
    qfix::boot(&c);
    g_plp_cycle_diag = 1;
    const uint32_t table = 0x80001000, words = 1000;
    uint32_t expect = 0;
    for (uint32_t i = 0; i < words; i++) {
        psx_write_word(table + 4 * i, i * 7 + 1);
        expect += i * 7 + 1;
    }
    qfix::Table t;
    t.add(0x80010000, fx_sum, {0x80010020});
    t.add(0x80010100, fx_add);
    c.gpr[4] = table;
    c.gpr[5] = words;
    c.gpr[29] = 0x801FFF00;
    c.gpr[31] = 0;
    const qfix::RunResult r = qfix::run(&c, t, 0x80010000);
    std::printf("quarrin: core demo: no translated game or BIOS code in this build; ran a hand-written\n"
                "quarrin: core demo: fixture routine (sum of %u RAM words through %u guest calls)\n",
                words, words);
    std::printf("quarrin: core demo: %d dispatches, result 0x%08X (%s), %llu guest cycles, "
                "%llu device services\n",
                r.dispatches, c.gpr[2], c.gpr[2] == expect ? "correct" : "WRONG",
                (unsigned long long)psx_cycle_count, (unsigned long long)g_plp_svc_calls);
    return (r.missed_pc == 0 && c.gpr[2] == expect) ? 0 : 1;
}
