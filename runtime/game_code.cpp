// The glue over the game image's tables: constant-time row lookup by address
// (one index read, one row read) and the native-dispatch checks.
#include "runtime/game_code.h"

#include "runtime/game_text.h"

#include "runtime/dirty_ram_internal.h"
#include "runtime/interrupts.h"
#include "runtime/translated_unit.h"
#include "runtime/vsync_hle.h"

namespace {

const PsxGameDispatchRow* lookup(uint32_t a)
{
    if (a & 3) return nullptr;
    const uint32_t b = ((a & 0x1FFFFFFF) - (k_psx_game_index_base & 0x1FFFFFFF)) / 4;
    if (b >= k_psx_game_index_words) return nullptr;
    const uint32_t i = k_psx_game_dispatch_index[b];
    if (i == 0 || i > k_psx_game_dispatch_count) return nullptr;
    const PsxGameDispatchRow* row = &k_psx_game_dispatch[i - 1];
    return row->addr == a ? row : nullptr;
}

// The row's code ranges, or null when they do not lie inside the range table.
const PsxCodeRange* ranges_of(const PsxGameDispatchRow* row)
{
    if (row->range_count == 0 || row->first_range > k_psx_game_code_range_count ||
        row->range_count > k_psx_game_code_range_count - row->first_range)
        return nullptr;
    return &k_psx_game_code_ranges[row->first_range];
}

// Rows whose ranges the guard accepted, and the guard's state then: while
// nothing has moved the answer is the same, and the dirty-RAM dispatch asks
// about every function it runs, a caller and its callees again and again.
struct Accepted {
    const PsxGameDispatchRow* row;
    uint64_t epoch, clock;
    uint32_t code_gen;
};
constexpr uint32_t kAcceptedSlots = 64;
Accepted s_accepted[kAcceptedSlots];

// A row not accepted under the guard's present state: asked of the guard.
[[gnu::noinline]] bool ranges_ok_asked(const PsxGameDispatchRow* row, Accepted& a)
{
    const PsxCodeRange* r = ranges_of(row);
    if (!r || !dirty_ram_text_native_ok_ranges_from(r, row->range_count)) return false;
    a = {row, psx_text_epoch, psx_text_clock, g_dirty_ram_code_gen};
    return true;
}

// Inline: the accepted case is a handful of compares, asked twice a dispatch.
inline bool ranges_ok(const PsxGameDispatchRow* row)
{
    Accepted& a = s_accepted[(uint32_t)(row - k_psx_game_dispatch) % kAcceptedSlots];
    if (a.row == row && a.clock == psx_text_clock && a.epoch == psx_text_epoch && a.code_gen == g_dirty_ram_code_gen)
        return true;
    return ranges_ok_asked(row, a);
}

}  // namespace

extern "C" {

__attribute__((constructor)) void psx_cps_mark_game_ctor(void) { g_psx_cps_mode = 1; }

int psx_game_address_in_text(uint32_t addr) { return psx_game_text_window_holds(addr) ? 1 : 0; }

int psx_game_is_function_entry(uint32_t addr) { return lookup(addr) ? 1 : 0; }

int psx_game_text_native_ok(uint32_t addr)
{
    const PsxGameDispatchRow* row = lookup(addr);
    return row && ranges_ok(row) ? 1 : 0;
}

int psx_game_text_native_ok_full(uint32_t addr)
{
    const PsxGameDispatchRow* row = lookup(addr);
    const PsxCodeRange* r = row ? ranges_of(row) : nullptr;
    return r ? dirty_ram_text_native_ok_ranges(r, row->range_count) : 0;
}

int psx_dispatch_game_compiled(CPUState* ctx, uint32_t addr)
{
    const PsxGameDispatchRow* row = lookup(addr);
    if (!row || !row->fn || !ranges_ok(row)) return 0;
    psx_check_interrupts_dispatch_entry(ctx, addr);
    ctx->pc = row->resume_pc;
    if (!psx_vsync_query_hle_try(ctx, addr)) row->fn(ctx);
    return 1;
}

}  // extern "C"
