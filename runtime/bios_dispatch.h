// The per-image BIOS dispatcher: the one place where a guest address becomes a
// call of a translated function. Each translated image instantiates the
// template below once with its own constants and table:
//
//   struct MyImage {
//       static constexpr const PsxBiosDispatchRow* table = MyImage_dispatch_table;
//       static constexpr uint32_t rows = ...;             // sorted, unique addresses
//       static constexpr uint32_t kernel_ram_lo = 0x500;   // RAM kernel (physical)
//       static constexpr uint32_t kernel_len = ...;
//       static constexpr uint32_t kernel_rom_lo = ...;     // its ROM copy (physical)
//       static constexpr uint32_t shell_ram_lo = 0x30000;  // RAM shell window
//       static constexpr uint32_t shell_len = ...;
//       static constexpr uint32_t shell_rom_lo = ...;      // its ROM copy
//       static constexpr uint32_t special_pc = 0;          // 0: none
//       static constexpr void (*special_fn)(CPUState*) = nullptr;
//   };
//   PSX_BIOS_DISPATCHER(MyImage_, MyImage)  // MyImage_psx_dispatch, MyImage_psx_dispatch_call
//
// Table rows carry RAM addresses for kernel code and ROM addresses for
// everything else (the shell too, though it runs from RAM): a ROM address
// inside the kernel's ROM copy is looked up as the RAM address it becomes, and
// a RAM address inside the shell window as the ROM address it was copied from.
//
// Translated functions return here for every guest call and return, so this
// loop, not the native stack, carries guest control from function to function.
#pragma once
#include <cstdint>

#include "cpu/dirty_ram_dispatch.h"
#include "debug/debug_server.h"
#include "mods/dispatch_hooks.h"
#include "runtime/bios_hle.h"
#include "runtime/dirty_ram.h"
#include "runtime/dispatch.h"
#include "runtime/exception.h"
#include "runtime/fntrace.h"
#include "runtime/game_code.h"
#include "runtime/interrupts.h"
#include "runtime/translated_unit.h"
#include "runtime/unknown_dispatch.h"

extern "C" {

// A dispatch-table row: physical guest address, always 0, native function.
typedef struct PsxBiosDispatchRow {
    uint32_t addr;
    uint32_t zero;
    void (*fn)(CPUState*);
} PsxBiosDispatchRow;

}  // extern "C"

namespace psx_bios_dispatch_detail {

constexpr uint32_t kScratchpadPage = 0x1F800000u;

inline bool on_scratchpad(uint32_t sp) { return (sp & 0xFFFFFC00u) == kScratchpadPage; }

// Index of the row for address f, or -1. Branch-free halving (the compiler
// turns the step into a conditional move), so random targets cost no
// mispredictions: at most 14 steps for the largest image.
template <class I>
inline int32_t search_rows(uint32_t f)
{
    if (I::rows == 0) return -1;
    const PsxBiosDispatchRow* base = I::table;
    uint32_t n = I::rows;
    while (n > 1) {
        const uint32_t half = n / 2;
        base = base[half].addr <= f ? base + half : base;
        n -= half;
    }
    return base->addr == f ? (int32_t)(base - I::table) : -1;
}

// The rows are constant, so remembered answers never go stale: a small
// direct-mapped memo in front of the search turns the common cases (the same
// functions dispatched again and again, and the game's and the overlays'
// addresses, which no row holds) into one probe.
constexpr uint32_t kMemoSize = 1024;
struct RowMemoSlot {
    uint32_t key;  // the looked-up address + 1 (below 0x20000000, so never 0); 0 = empty
    int32_t row;   // its row, or -1
};
template <class I>
struct RowMemo {
    static inline RowMemoSlot slot[kMemoSize];
};

template <class I>
inline int32_t find_row(uint32_t f)
{
    if (I::rows == 0) return -1;
    RowMemoSlot& m = RowMemo<I>::slot[(f >> 2) & (kMemoSize - 1)];
    if (m.key == f + 1) return m.row;
    const int32_t row = search_rows<I>(f);
    m = {f + 1, row};
    return row;
}

// The address a row is named by when reached through its own segment:
// the kernel by its RAM address, the shell by its RAM address in the cached
// segment, the rest of the ROM through the uncached segment; 0 = no rule.
template <class I>
inline uint32_t canonical_address(uint32_t f)
{
    if (f - I::kernel_ram_lo < I::kernel_len) return f;
    if (f - I::shell_rom_lo < I::shell_len) return f - I::shell_rom_lo + (0x80000000u | I::shell_ram_lo);
    if ((f & 0x1FF80000u) == 0x1FC00000u) return f | 0xA0000000u;
    return 0;
}

// The BIOS call vectors at 0xA0/0xB0/0xC0: the kernel's two trampoline forms,
// run with their own timing instead of a translated function.
inline bool call_vector(CPUState* c, uint32_t pc, uint32_t phys)
{
    const uint32_t w0 = c->read32(phys), w1 = c->read32(phys + 4);
    const uint32_t w2 = c->read32(phys + 8), w3 = c->read32(phys + 12);
    uint32_t target;
    if ((w0 & 0xFFFF0000u) == 0x3C080000u && (w1 & 0xFFFF0000u) == 0x25080000u && w2 == 0x01000008u && w3 == 0) {
        // lui t0, hi; addiu t0, t0, lo; jr t0; nop
        target = (w0 << 16) + (uint32_t)(int32_t)(int16_t)w1;
        psx_icache_fetch(c, pc);
        psx_cyc_step(c, 0x100);
        psx_icache_fetch(c, pc | 4);
        psx_cyc_step(c, 0x100);
        psx_icache_fetch(c, pc | 8);
        psx_cyc_step(c, 0x101);
        psx_icache_fetch(c, pc | 12);
        psx_cyc_step(c, 1);
    } else if ((w0 & 0xFFFF0000u) == 0x24080000u && w1 == 0x01000008u && w2 == 0 && w3 == 0) {
        // addiu t0, zero, imm; jr t0; nop
        target = (uint32_t)(int32_t)(int16_t)w0;
        psx_icache_fetch(c, pc);
        psx_cyc_step(c, 0x101);
        psx_icache_fetch(c, pc | 4);
        psx_cyc_step(c, 0x101);
        psx_icache_fetch(c, pc | 8);
        psx_cyc_step(c, 1);
    } else {
        return false;
    }
    c->gpr[8] = target;
    c->pc = target;
    return true;
}

}  // namespace psx_bios_dispatch_detail

// Runs guest code from pc until it returns (ret 0), or a guest call until
// control comes back to ret with the stack pointer of the entry (ret != 0).
template <class I>
void psx_bios_dispatch_impl(CPUState* ctx, uint32_t pc, uint32_t ret)
{
    using namespace psx_bios_dispatch_detail;
    const int32_t d0 = g_psx_dispatch_depth++;
    const uint32_t sp0 = ctx->gpr[29];

    for (;;) {
        fntrace_record(ctx, pc);
        ctx->pc = 0;
        const uint32_t phys = pc & 0x1FFFFFFFu;
        bool handled = false;

        // Replacements and emulated BIOS calls complete the call themselves.
        if (g_psx_mod_guest_functions && psx_mod_dispatch_guest_function(ctx, pc)) {
            handled = true;
        } else if (g_psx_bios_hle_hook && g_psx_bios_hle_hook(ctx, phys)) {
            ctx->pc = ctx->gpr[31];
            handled = true;
        }
        // The vectors are 0xA0, 0xB0 and 0xC0: one compare rules out every other address.
        if (!handled && phys <= 0xC0u && ((pc & 0x1FFFFFEFu) == 0xA0u || phys == 0xC0u))
            handled = call_vector(ctx, pc, phys);

        // Game code and modified RAM belong to the dirty-RAM dispatch.
        bool lookup = !handled;
        if (!handled) {
            const bool inwin = phys - I::shell_ram_lo < I::shell_len;
            const bool in_text = psx_game_address_in_text(pc) != 0;
            if ((inwin && fntrace_is_game_started()) || (inwin && in_text && dirty_ram_text_native_ok(phys)) ||
                (in_text && dirty_ram_is_dirty(phys)))
                lookup = dirty_ram_dispatch(ctx, pc, ret) == 0;
        }

        if (lookup) {
            uint32_t f = phys < 0x800000u ? (phys & g_psx_ram_mask) : phys;
            if (f - I::kernel_rom_lo < I::kernel_len) f = f - I::kernel_rom_lo + I::kernel_ram_lo;
            if (f - I::shell_ram_lo < I::shell_len) f = f - I::shell_ram_lo + I::shell_rom_lo;
            int32_t row = find_row<I>(f);
            // A kernel function runs natively only while its RAM bytes are the translated ones.
            if (row >= 0 && f - I::kernel_ram_lo < I::kernel_len && !psx_kernel_bless_dispatchable(f)) row = -1;
            if (row >= 0) {
                g_debug_current_func_addr = f;
                debug_server_trace_dispatch(f);
                if (I::special_pc != 0 && pc == I::special_pc) {
                    I::special_fn(ctx);
                } else {
                    const uint32_t canon = canonical_address<I>(f);
                    if (canon != 0 && (canon ^ pc) >= 0x20000000u)
                        psx_segment_miss_record_kind(pc, canon, ctx->gpr[31], ctx->gpr[29], (uint32_t)s_frame_count, 1);
                    I::table[row].fn(ctx);
                }
                g_dispatch_static_hits++;
            } else if (dirty_ram_dispatch(ctx, pc, ret) == 0) {
                psx_unknown_dispatch(ctx, pc, f);
            }
        }

        if (g_rfe_escape_pending) psx_rfe_escape_check(ctx);

        const uint32_t next = ctx->pc;
        const uint32_t sp = ctx->gpr[29];
        if (g_psx_call_bail == 1) {
            if (ret != 0 && next == ret && sp == sp0) {
                g_psx_call_bail = 0;
                g_psx_bail_resolved++;
                ctx->pc = 0;
                break;
            }
            if (d0 != 0) {
                g_psx_dispatch_depth--;
                return;
            }
            g_psx_call_bail = 0;
            g_psx_bail_flattened++;
            pc = next;
            continue;
        }
        if (next == 0) {
            if (ret == 0) {
                g_psx_dispatch_depth--;
                if (d0 == 0) psx_check_interrupts(ctx);
                return;
            }
            const uint32_t ra = ctx->gpr[31];
            if (sp == sp0 && ra == ret) break;
            // Returned, but not into this call's frame.
            g_psx_bail_first++;
            g_psx_call_bail = 1;
            ctx->pc = ra;
            if (d0 != 0) {
                g_psx_dispatch_depth--;
                return;
            }
            g_psx_call_bail = 0;
            g_psx_bail_flattened++;
            // Nothing to continue at: looping on 0 would never end, so the call ends here.
            if (ra == 0) break;
            pc = ra;
            continue;
        }
        if (next != ret) {
            pc = next;
            continue;
        }
        // At the return address: this call ended unless a deeper activation passes through it.
        if (sp == sp0 || (ctx->gpr[31] == ret && on_scratchpad(sp0) != on_scratchpad(sp))) {
            ctx->pc = 0;
            break;
        }
        pc = ret;
    }

    g_psx_dispatch_depth--;
    if (d0 == 0) {
        psx_check_interrupts_at(ctx, ret);
        if (ctx->pc == ret) ctx->pc = 0;
    }
}

// The two entry points of one image's back end.
#define PSX_BIOS_DISPATCHER(tag, Image)                                                                     \
    extern "C" void tag##psx_dispatch(CPUState* ctx, uint32_t pc) { psx_bios_dispatch_impl<Image>(ctx, pc, 0); } \
    extern "C" void tag##psx_dispatch_call(CPUState* ctx, uint32_t pc, uint32_t ret)                        \
    {                                                                                                       \
        psx_bios_dispatch_impl<Image>(ctx, pc, ret);                                                        \
    }
