// The lockstep tests' game image (see fixture_game.h).
#include "cpu/ls_shadow.h"

// Reports each block leader to lockstep by its physical address: 0x80020000 is passed as
// 0x00020000.
#define FX_LEADER(ctx, addr) ls_at_leader((addr) & 0x1FFFFFFFu, (ctx))

#include "tests/lockstep/fixture_game.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "cpu/dirty_ram_dispatch.h"
#include "runtime/dirty_ram.h"
#include "runtime/game_code.h"
#include "tests/kit/fixture_fn.h"
#include "tests/kit/mips_asm.h"

namespace qls {

// Results of the begin calls that the NestedShadow variant makes in the middle of kSum; -1 means
// they have not been made.
int g_nested_record_begin = -1, g_nested_replay_begin = -1;

namespace {

// Chooses the fx_sum variant that the dispatch table's kSum row runs.
Flaw s_flaw = Flaw::None;
// A copy, so later writes to guest RAM do not alter the registered image. It is static because its
// pointer is handed to dirty_ram_register_text_image and must outlive place_game.
std::vector<uint8_t> s_text;

enum : uint32_t { T0 = 8, T1 = 9, T2 = 10, A0 = 4, V0 = 2, V1 = 3, SP = 29, RA = 31 };

// Native counterpart of the kSum code that place_game writes. It stores the sum of the words at A0
// and A0 + 4 to A0 + 8, copies a byte to A0 + 12 if the second word is not zero, and returns the
// sum plus 1 in V1. The flaw is a template argument, so each variant departs from the guest code
// at its own point and nowhere else.
template <Flaw F>
void fx_sum(CPUState* c)
{
    FX_BEGIN(c, 80020000);
    FX_START();
    FX_BLOCK(80020000);
    FX_LW(80020000, T0, 0, A0);
    // Reads the word at +8 in place of +4. If that holds 0x99 and the first word is 0x11223344,
    // the sum stored is 0x112233DD.
    if constexpr (F == Flaw::ReadAddr)
        FX_LW(80020004, T1, 8, A0);
    else
        FX_LW(80020004, T1, 4, A0);
    FX_ADDU(80020008, V0, T0, T1);
    // Only the stored value is off by one; V0 keeps the right sum, so the difference shows in the
    // memory traffic and not in that register.
    if constexpr (F == Flaw::WriteValue)
        FX_OP(8002000C, FX_R(V0) | FX_R(A0), g_debug_last_store_pc = 0x8002000Cu;
              fx_c->write32(fx_c->gpr[A0] + 8, fx_c->gpr[V0] + 1));
    else
        FX_SW(8002000C, V0, 8, A0);
    if constexpr (F == Flaw::NestedShadow) {
        g_nested_record_begin = ls_shadow_record_begin();
        g_nested_replay_begin = ls_shadow_replay_begin();
    }
    if constexpr (F == Flaw::Exception) ls_note_exception_entry();
    // Taken when the second word is zero, which skips the byte copy. The fall-through at 80020018
    // starts a block of its own, so the function runs as three blocks when the branch is not
    // taken.
    FX_BEQ(80020010, T1, 0, 80020020);
    FX_NOP(80020014);
    FX_BRANCH(80020020, 80020018);
    FX_LBU(80020018, T2, 0, A0);
    if constexpr (F == Flaw::MissingWrite)
        FX_NOP(8002001C);
    else
        FX_SB(8002001C, T2, 12, A0);
    // Placed before the leader at 80020020, so the extra read counts toward the block at 80020018.
    // ExtraRead does the same read in the last block instead.
    if constexpr (F == Flaw::ExtraEarly) (void)fx_c->read16(fx_c->gpr[A0] + 2);
    FX_BLOCK(80020020);
    FX_JR(80020020, RA);
    // Changes a register without touching memory, so block lockstep, which compares traffic only,
    // does not report it.
    if constexpr (F == Flaw::Reg)
        FX_ADDIU(80020024, V1, V0, 2);
    else
        FX_ADDIU(80020024, V1, V0, 1);
    if constexpr (F == Flaw::ExtraRead) (void)fx_c->read16(fx_c->gpr[A0] + 2);
    if constexpr (F == Flaw::Flood)
        for (int i = 0; i < 65537; i++) (void)fx_c->read32(fx_c->gpr[A0]);
    // Returns to the same physical address without the segment bits: 0x80020110 becomes
    // 0x00020110.
    if constexpr (F == Flaw::KusegReturn) fx_target &= 0x1FFFFFFFu;
    FX_LEAVE();
    FX_END();
}

// The dispatch row holds one fixed function pointer, so the variant is picked here on each call. A
// new Flaw needs its own case, or kSum does nothing.
void fx_sum_current(CPUState* c)
{
    switch (s_flaw) {
    case Flaw::None: return fx_sum<Flaw::None>(c);
    case Flaw::ReadAddr: return fx_sum<Flaw::ReadAddr>(c);
    case Flaw::WriteValue: return fx_sum<Flaw::WriteValue>(c);
    case Flaw::Reg: return fx_sum<Flaw::Reg>(c);
    case Flaw::ExtraRead: return fx_sum<Flaw::ExtraRead>(c);
    case Flaw::ExtraEarly: return fx_sum<Flaw::ExtraEarly>(c);
    case Flaw::MissingWrite: return fx_sum<Flaw::MissingWrite>(c);
    case Flaw::KusegReturn: return fx_sum<Flaw::KusegReturn>(c);
    case Flaw::Flood: return fx_sum<Flaw::Flood>(c);
    case Flaw::Exception: return fx_sum<Flaw::Exception>(c);
    case Flaw::NestedShadow: return fx_sum<Flaw::NestedShadow>(c);
    }
}

// Runs in two parts: the first saves RA on the stack, because the jal overwrites it, and leaves
// for kSum; the second enters at the resume address 80020110, restores RA and returns.
void fx_caller(CPUState* c)
{
    FX_BEGIN(c, 80020100);
    FX_RESUME(80020110);
    FX_START();
    FX_BLOCK(80020100);
    FX_ADDIU(80020100, SP, SP, -8);
    FX_SW(80020104, RA, 0, SP);
    FX_JAL(80020108, 80020000);
    FX_NOP(8002010C);
    FX_LEAVE();
    FX_BLOCK(80020110);
    FX_LW(80020110, RA, 0, SP);
    FX_ADDIU(80020114, SP, SP, 8);
    FX_JR(80020118, RA);
    FX_NOP(8002011C);
    FX_LEAVE();
    FX_END();
}

// Native code without block leaders: lockstep never sees it start.
void fx_plain(CPUState* c)
{
    psx_fn_enter();
    c->pc = 0;
    // Two steps, one for each of the two words that place_game writes at kPlain.
    psx_cyc_step(c, FX_R(RA));
    psx_cyc_step(c, FX_R(V0));
    c->gpr[V0] = 7;
    c->pc = c->gpr[RA];
    psx_fn_leave();
}

// Guest code the interpreter may refuse; natively a nop.
void fx_odd(CPUState* c)
{
    FX_BEGIN(c, 80020300);
    FX_START();
    FX_BLOCK(80020300);
    FX_ADDIU(80020300, V0, 0, 3);
    // A nop here whatever odd_word is; only the interpreter meets the word that place_game put in
    // guest RAM.
    FX_NOP(80020304);
    FX_JR(80020308, RA);
    FX_NOP(8002030C);
    FX_LEAVE();
    FX_END();
}

// One index row for each code word from kSum to kOdd inclusive: 0x300 / 4 + 1 = 193.
constexpr uint32_t kIndexFirst = kSum, kIndexWords = (kOdd - kSum) / 4 + 1;
struct IndexTable {
    uint16_t rows[kIndexWords];
};
constexpr uint32_t word_of(uint32_t addr) { return (addr - kIndexFirst) / 4; }
// Each value is the row's position in k_psx_game_dispatch plus one, which leaves 0 for words where
// no function starts. Reordering that table means changing these numbers.
constexpr IndexTable make_index()
{
    IndexTable t{};
    t.rows[word_of(kSum)] = 1;
    t.rows[word_of(kCaller)] = 2;
    t.rows[word_of(kCallerResume)] = 3;
    t.rows[word_of(kPlain)] = 4;
    t.rows[word_of(kOdd)] = 5;
    return t;
}

}  // namespace

void set_flaw(Flaw f) { s_flaw = f; }

// Writes the guest code that the fx_ functions stand for. The two must agree instruction by
// instruction, or lockstep reports differences that no flaw caused.
void place_game(uint32_t odd_word)
{
    using namespace qasm;
    Code sum(kSum);
    sum.emit(lw(T0, 0, A0));
    sum.emit(lw(T1, 4, A0));
    sum.emit(addu(V0, T0, T1));
    sum.emit(sw(V0, 8, A0));
    sum.emit(beq(T1, 0, sum.to(kSum + 0x20)));
    sum.emit(nop());
    sum.emit(lbu(T2, 0, A0));
    sum.emit(sb(T2, 12, A0));
    sum.emit(jr(RA));
    sum.emit(addiu(V1, V0, 1));
    sum.store();
    Code caller(kCaller);
    caller.emit(addiu(SP, SP, -8));
    caller.emit(sw(RA, 0, SP));
    caller.emit(jal(kSum));
    caller.emit(nop());
    caller.emit(lw(RA, 0, SP));
    caller.emit(addiu(SP, SP, 8));
    caller.emit(jr(RA));
    caller.emit(nop());
    caller.store();
    Code plain(kPlain);
    plain.emit(jr(RA));
    plain.emit(addiu(V0, 0, 7));
    plain.store();
    Code odd(kOdd);
    odd.emit(addiu(V0, 0, 3));
    odd.emit(odd_word);
    odd.emit(jr(RA));
    odd.emit(nop());
    odd.store();
    uint8_t* ram = memory_get_ram_ptr();
    // Taken after all four routines are stored, so that the registered image contains them.
    s_text.assign(ram + 0x10000, ram + 0x40000);
    dirty_ram_register_text_image(0x10000, s_text.data(), (uint32_t)s_text.size());
}

// Dispatches from pc until it reaches stop, compared without segment bits, or becomes 0; a stop of
// 0 means only the latter ends it. Returns the number of dispatches: kOdd returning straight to
// stop gives 1. The limit of 1000 ends a runaway loop.
int run_from(CPUState* c, uint32_t pc, uint32_t stop)
{
    int n = 0;
    while (pc != 0 && (stop == 0 || ((pc ^ stop) & 0x1FFFFFFFu) != 0) && n < 1000) {
        // Cleared first, so that code which sets no next address ends the loop instead of running
        // again from a stale one.
        c->pc = 0;
        if (!dirty_ram_dispatch(c, pc, 0)) {
            ADD_FAILURE() << "nothing ran 0x" << std::hex << pc;
            break;
        }
        n++;
        pc = c->pc;
    }
    return n;
}

}  // namespace qls

using qls::IndexTable;

extern "C" {
// Lengths are in bytes and must match what place_game emits: kSum's ten instructions take 0x28.
const PsxCodeRange k_psx_game_code_ranges[] = {{qls::kSum, 0x28}, {qls::kCaller, 0x20}, {qls::kPlain, 8},
                                                 {qls::kOdd, 0x10}};
const uint32_t k_psx_game_code_range_count = 4;
// The third field is the position of the matching range above, which is why both kCaller rows have
// 1. The resume row lets fx_caller be entered again after its call.
const PsxGameDispatchRow k_psx_game_dispatch[] = {
    {qls::kSum, 0, 0, 1, qls::fx_sum_current},
    {qls::kCaller, 0, 1, 1, qls::fx_caller},
    {qls::kCallerResume, qls::kCallerResume, 1, 1, qls::fx_caller},
    {qls::kPlain, 0, 2, 1, qls::fx_plain},
    {qls::kOdd, 0, 3, 1, qls::fx_odd},
};
const uint32_t k_psx_game_dispatch_count = 5;
const uint32_t k_psx_game_index_base = qls::kIndexFirst;
const uint32_t k_psx_game_index_words = qls::kIndexWords;
const uint32_t k_psx_game_text_lo = 0x10000u;
const uint32_t k_psx_game_text_size = 0xED800u;
// The asm label gives this struct the symbol name of the dispatch index. A struct is used because
// a constexpr function can return one but not a bare array, and rows, its only member, starts at
// the same address.
extern const IndexTable k_index_table __asm__("k_psx_game_dispatch_index");
const IndexTable k_index_table = qls::make_index();
}
