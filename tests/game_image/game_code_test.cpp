// Game code tables over a small synthetic game image (this program links its
// own tables in place of the build's empty image).
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/fntrace.h"
#include "runtime/game_code.h"
#include "runtime/translated_unit.h"
#include "tests/kit/guest_memory.h"

namespace {

// Starts at a value no row passes in, so an entry with pc 0 can be told from no entry at all.
uint32_t g_a_entered_with = 0xFFFFFFFF;
int g_a_calls = 0, g_b_calls = 0;
void fn_a(CPUState* c)
{
    g_a_entered_with = c->pc;
    g_a_calls++;
    c->pc = 0;
}
void fn_b(CPUState* c)
{
    g_b_calls++;
    c->pc = 0;
}

// The layout of a large game: every word from 0x80010C00 to 0x800E1B20 indexed.
constexpr uint32_t kIndexFirst = 0x80010C00u, kIndexLast = 0x800E1B20u;
// Both ends are indexed, hence the + 1: 0xD0F20 / 4 + 1 = 213961 words.
constexpr uint32_t kIndexWords = (kIndexLast - kIndexFirst) / 4 + 1;
struct IndexTable {
    uint16_t rows[kIndexWords];
};
// Valid only from kIndexFirst to kIndexLast, since a lower address wraps around. The division
// drops the low two bits, so 0x80010C02 lands on word 0 just like 0x80010C00; 0x80010C14 gives
// word 5.
constexpr uint32_t word_of(uint32_t addr) { return (addr - kIndexFirst) / 4; }
// Entries are one-based row numbers in k_psx_game_dispatch. Zero, which the value initialisation
// puts everywhere else, means that the word has no row. Reordering the dispatch rows therefore
// means renumbering here.
constexpr IndexTable make_index()
{
    IndexTable t{};
    t.rows[word_of(0x80010C00)] = 1;
    t.rows[word_of(0x80010C14)] = 2;
    t.rows[word_of(0x800E1B20)] = 3;
    return t;
}

}  // namespace

// The game image unit: function A at 0x80010C00 with a resume address at
// 0x80010C14, function B at the last indexed word.
extern "C" {
// Each entry is a start address and a length in bytes, so A covers 0x80010C00 to 0x80010C3F.
const PsxCodeRange k_psx_game_code_ranges[] = {{0x80010C00, 0x40}, {0x800E1B20, 8}};
const uint32_t k_psx_game_code_range_count = 2;
// The second field is the pc handed to the function: 0 for a start from the top, or the resume
// address. The third is 0 for both A rows and 1 for B, matching the order of the ranges above.
const PsxGameDispatchRow k_psx_game_dispatch[] = {
    {0x80010C00, 0, 0, 1, fn_a},
    {0x80010C14, 0x80010C14, 0, 1, fn_a},
    {0x800E1B20, 0, 1, 1, fn_b},
};
const uint32_t k_psx_game_dispatch_count = 3;
const uint32_t k_psx_game_index_base = kIndexFirst;
const uint32_t k_psx_game_index_words = kIndexWords;
// The window is given without segment bits and ends before 0x10000 + 0xED800 = 0xFD800.
const uint32_t k_psx_game_text_lo = 0x10000u;
const uint32_t k_psx_game_text_size = 0xED800u;
// The index is built at compile time; the label gives it the table's name.
extern const IndexTable k_index_table __asm__("k_psx_game_dispatch_index");
const IndexTable k_index_table = make_index();
}

namespace {

class GameCode : public ::testing::Test {
protected:
    void SetUp() override
    {
        qtest::boot_memory(dir);
        psx_cycles_reset_for_boot();
        psx_cpu_state_init(&c);
        // Covers 0x80010000 up to 0x800E2000, which takes in both functions. The multiplier is
        // odd, so neighbouring bytes differ and the pattern repeats only every 256 bytes.
        ref.resize(0xE2000 - 0x10000);
        for (size_t i = 0; i < ref.size(); i++) ref[i] = (uint8_t)(i * 13 + 1);
        std::memcpy(memory_get_ram_ptr() + 0x10000, ref.data(), ref.size());
    }
    // Kept out of SetUp so that tests can also check the behaviour before any reference text is
    // registered.
    void register_text() { dirty_ram_register_text_image(0x10000, ref.data(), (uint32_t)ref.size()); }
    qtest::TempDir dir;
    CPUState c;
    // Reference copy of the text; index i stands for address 0x80010000 + i, so ref[0xC30] belongs
    // to 0x80010C30.
    std::vector<uint8_t> ref;
};

TEST_F(GameCode, LookupsMatchTheCachedSegmentFormOnly)
{
    struct Case {
        uint32_t addr;
        int found;
    } cases[] = {
        {0x80010C00, 1}, {0x80010C14, 1}, {0x80010C04, 0}, {0x00010C00, 0}, {0xA0010C00, 0},
        {0x800E1B20, 1}, {0x800E1B24, 0}, {0x80010C02, 0}, {0x80010BFC, 0}, {0x00000000, 0},
    };
    for (const Case& k : cases) EXPECT_EQ(psx_game_is_function_entry(k.addr), k.found) << std::hex << k.addr;
}

// Unlike the entry lookup, this check ignores the segment: 0x000FD7FC, 0x800FD7FC and 0xA0010000
// are all inside. The upper bound is exclusive.
TEST_F(GameCode, TextWindowBounds)
{
    struct Case {
        uint32_t addr;
        int in;
    } cases[] = {
        {0x800FD7FC, 1}, {0x800FD800, 0}, {0x8000FFFC, 0}, {0x80010000, 1},
        {0x000FD7FC, 1}, {0xA0010000, 1}, {0x0000FFFC, 0}, {0xA00FD800, 0},
    };
    for (const Case& k : cases) EXPECT_EQ(psx_game_address_in_text(k.addr), k.in) << std::hex << k.addr;
}

TEST_F(GameCode, DispatchRunsTheRowsFunctionWithItsResumePc)
{
    EXPECT_EQ(psx_dispatch_game_compiled(&c, 0x80010C00), 0) << "no reference text registered";
    register_text();
    EXPECT_EQ(psx_dispatch_game_compiled(&c, 0x80010C14), 1);
    EXPECT_EQ(g_a_entered_with, 0x80010C14u);
    // A leftover pc must not reach the function: the row's 0 has to replace it.
    c.pc = 0x1234;
    EXPECT_EQ(psx_dispatch_game_compiled(&c, 0x80010C00), 1);
    EXPECT_EQ(g_a_entered_with, 0u);
    EXPECT_EQ(psx_dispatch_game_compiled(&c, 0x800E1B20), 1);
    // This address lies inside A but has no row, so nothing runs and A's count stays at 2.
    EXPECT_EQ(psx_dispatch_game_compiled(&c, 0x80010C08), 0);
    EXPECT_EQ(g_a_calls, 2);
    EXPECT_EQ(g_b_calls, 1);
    EXPECT_EQ(g_psx_cps_mode, 1) << "the game glue marks the continuation rule";
}

TEST_F(GameCode, AChangedByteRefusesTheWholeFunction)
{
    register_text();
    EXPECT_EQ(psx_game_text_native_ok(0x80010C14), 1);
    // The byte is at offset 0x30 of A's 0x40 bytes. Both A rows share that range, so the start and
    // the resume address must both be refused.
    psx_write_byte(0x80010C30, ref[0xC30] ^ 0xFF);  // in A's range, past its resume block
    EXPECT_EQ(psx_game_text_native_ok(0x80010C00), 0);
    EXPECT_EQ(psx_game_text_native_ok(0x80010C14), 0);
    EXPECT_EQ(psx_game_text_native_ok_full(0x80010C14), 0);
    EXPECT_EQ(psx_dispatch_game_compiled(&c, 0x80010C14), 0);
    EXPECT_EQ(g_a_calls, 0);
    EXPECT_EQ(psx_game_text_native_ok(0x800E1B20), 1) << "B is untouched";
    // Writing the old value back is enough, so the verdict depends on the current bytes and not on
    // whether a write ever happened.
    psx_write_byte(0x80010C30, ref[0xC30]);
    EXPECT_EQ(psx_game_text_native_ok(0x80010C00), 1) << "restored bytes run natively again";
}

// Each call but the last lacks one condition: registered text, a row for the address, or unchanged
// bytes. The last one meets all three at a resume address, which counts as well as a function
// start.
TEST_F(GameCode, TheGameStartsAtTranslatedTextBeforeItsEntryIsReached)
{
    fntrace_set_game_range(0x80010000, 0);
    fntrace_maybe_mark_game_started(&c, 0x80010C00);
    EXPECT_EQ(fntrace_is_game_started(), 0) << "no text image registered yet";
    register_text();
    fntrace_maybe_mark_game_started(&c, 0x80010C08);
    EXPECT_EQ(fntrace_is_game_started(), 0) << "no translated code at that address";
    psx_write_byte(0x80010C30, ref[0xC30] ^ 0xFF);
    fntrace_maybe_mark_game_started(&c, 0x80010C00);
    EXPECT_EQ(fntrace_is_game_started(), 0) << "the function's bytes changed";
    psx_write_byte(0x80010C30, ref[0xC30]);
    fntrace_maybe_mark_game_started(&c, 0x80010C14);
    EXPECT_EQ(fntrace_is_game_started(), 1);
}

}  // namespace
