// The interpreter's run of straight-line code with loads, stores, branches,
// jumps, calls and returns on one dirty page, inlined into the dirty-RAM
// dispatch. run_plain covers ALU stretches while no load credit is left; this
// run takes everything else the plain state allows without the dispatch's
// per-instruction work: the full credit model, RAM loads with their charges
// kept in the open batch, stores through the translated code's direct RAM
// store, and the transfers the dispatch would only poll quietly for. Every
// effect and its order is the full path's. Not for use outside cpu/.
#pragma once
#include <cstddef>
#include <cstdint>

#include "cpu/interp_exec.h"
#include "cpu/interp_quiet_poll.h"
#include "cpu/decoded_block.h"
#include "cpu/interp_probes.h"
#include "debug/debug_server.h"
#include "overlay/native_calls.h"
#include "runtime/dirty_ram.h"
#include "runtime/dma.h"
#include "runtime/game_code.h"
#include "runtime/interrupt_leaf.h"
#include "runtime/load_timing.h"
#include "runtime/load_timing_internal.h"

namespace interp {

// One instruction's cycle: from its load credit, else from the open batch
// where it fits, else the full charge (which sets *outcall).
__attribute__((always_inline)) inline void spend_cycle(CPUState* c, bool* outcall)
{
    uint8_t& credit = c->load_credit[c->load_credit_index];
    if (credit) {
        credit--;
    } else if (!charge_in_batch(1)) {
        psx_cyc_charge(1);
        *outcall = true;
    }
}

// The timing of psx_cyc_load_word/half for a RAM address with the load delay
// on (the translated unit's steps), its charges kept in the open batch where
// they fit. *outcall is set when a charge took the full path.
__attribute__((always_inline)) inline void ram_load_timing(CPUState* c, uint32_t target, uint32_t rs, bool* outcall)
{
    spend_cycle(c, outcall);
    if (rs) c->load_credit[rs] = 0;
    const uint8_t p = c->load_pending_target;
    const uint8_t d = target == p ? 0 : p;
    c->load_credit[d] = (uint8_t)c->load_commit_credit;
    c->load_last_target = d;
    const uint8_t e = (uint8_t)((d & 31) | c->load_credit_index);
    c->load_pending_target = 32;
    c->load_credit[e] = 0;
    c->load_credit_index = 0;
    c->load_commit_credit = 5;
    const uint32_t n = 5u | ((uint32_t)(c->load_last_target >> 4) & 2u);
    if (!charge_in_batch(n)) {
        psx_cyc_charge(n);
        *outcall = true;
    }
    c->load_pending_target = (uint8_t)target;
}

// psx_cyc_load_byte with its steps inline: the timing step, the read's cost
// through psx_cyc_readmem (which advances guest time at once, unlike the
// word and half loads' charges), then the byte straight from RAM while
// nothing observes loads. *outcall is set when anything was called (a
// charge past the batch, the read's slow path, a device service, a read
// through the accessor); the commit alone calls nothing.
__attribute__((always_inline)) inline uint32_t load_byte_inline(CPUState* c, uint32_t addr, uint32_t rt, uint32_t rs,
                                                                bool* outcall)
{
    if (psx_unit_load_delay_on()) {
        spend_cycle(c, outcall);
        if (rs) c->load_credit[rs] = 0;
        const uint8_t p = c->load_pending_target;
        const uint8_t d = rt == p ? 0 : p;
        c->load_credit[d] = (uint8_t)c->load_commit_credit;
        c->load_last_target = d;
        c->load_credit_index |= (uint8_t)(d & 31);
        c->load_pending_target = 32;
        const uint32_t b = g_psx_cyc_batch;
        const uint32_t special = (uint32_t)psx_in_device_service | (uint32_t)g_event_step_conservative |
                                 (uint32_t)g_ls_replay_active | (g_psx_cyc_local_acc != nullptr ? 1u : 0u);
        if (g_psx_poll_proof == 0 && special == 0 && (addr & 0x1FFFFFFF) <= 0x7FFFFF && b < 0xFFFFFF00u) {
            // psx_cyc_readmem for RAM: 2 cycles and RAM's 3 wait states (2
            // more when no load was pending), folded with the batch into the
            // count at once, the devices serviced when that reaches their deadline.
            c->load_credit[c->load_credit_index] = 0;
            c->load_credit_index = 0;
            c->load_commit_credit = 5;
            const uint32_t n = c->load_last_target == 32 ? 7u : 5u;
            if (b != 0) {
                g_psx_cyc_batch = 0;
                g_psx_cyc_batch_limit = 0;
            }
            psx_cycle_count += b + n;
            if (psx_next_service_cycle == 0 || psx_cycle_count >= psx_next_service_cycle) {
                psx_devices_service_to_now();
                *outcall = true;
            }
            c->load_pending_target = (uint8_t)rt;
        } else {
            psx_cyc_readmem(c, addr & 0x1FFFFFFF, 1, 2, rt);
            *outcall = true;
        }
    }
    if (g_ls_mode == 0 && g_ls_replay_active == 0 && addr < 0xC0000000u && g_ds_recording == 0 &&
        g_ram_read_watch_active == 0 && g_dma_exec_depth <= 0 && (addr & 0x1FFFFFFF) <= 0x7FFFFF)
        return g_psx_ram[(addr & 0x1FFFFFFF) & g_psx_ram_mask];
    *outcall = true;
    return psx_read_byte(addr);
}

// The execution record and fetch timing of an instruction whose step is its
// own (loads and stores); *outcall when the cache model was called. kFetch
// false: the word is known recorded and cached, so both would do nothing.
template <bool kFetch>
__attribute__((always_inline)) inline void record_and_fetch(CPUState* c, uint32_t pc, bool* outcall)
{
    if (!kFetch) return;
    const uint32_t p = pc & 0x1FFFFFFF;
    if (p < g_psx_ram_size) {
        const uint32_t bit = 1u << ((pc >> 2) & 31);
        if (__builtin_expect(!(g_dirty_ram_exec_pc_bitmap[p >> 7] & bit), 0)) {
            g_dirty_ram_exec_pc_bitmap[p >> 7] |= bit;
            g_dirty_ram_exec_page_bitmap[p >> 17] |= 1u << ((pc >> 12) & 31);
        }
    }
    const int32_t ic = g_psx_icache_active;
    if (ic < 0) {
        psx_icache_fetch(c, pc);
        *outcall = true;
    } else if (ic > 0 && g_psx_icache_tv[(pc >> 2) & 0x3FF] != pc) {
        psx_icache_fetch_miss(c, pc);
        *outcall = true;
    }
}

// What psx_unit_store_is_direct asks that does not depend on the address, by
// width. Only calls out of the run can change it (the accessors, a native
// overlay run, the render pass, a recorder, the cache isolated by SR, the
// BIOS), so a run asks once and again after each call out.
//
// lean_vpage: the 4 KiB page of guest addresses (addr >> 12, ~0u none) a
// direct store last found unguarded, while every width's store is direct and
// neither the store recorder nor the card watch is armed: psx_note_ram_store
// has nothing to do for any store there, so a store to it only counts and
// writes. What makes a page guarded (the kernel area, the text reference,
// an execution record, an overlay watch, the watched word) changes only in
// calls out of the run, which ask for the gate again, and in the run's own
// execution record, which covers the code page alone (never lean).
struct StoreGate {
    bool w1, w2, w4;
    bool lean_ok;
    uint32_t lean_vpage;
};

__attribute__((always_inline)) inline StoreGate store_gate(const CPUState* c)
{
    const bool common = !(g_overlay_flush_pending_cycles || g_psx_render_pass_active || g_ls_mode != 0 ||
                          (psx_mem_sr_ptr && (*psx_mem_sr_ptr & 0x10000)));
    const bool recorded = g_ds_recording != 0;
    const StoreGate g = {common && c->write8 == psx_write_byte, common && !recorded && c->write16 == psx_write_half,
                         common && !recorded && c->write32 == psx_write_word &&
                             psx_bios_image.crc32 != PSX_BIOS_SCPH1001_CRC32,
                         false, ~0u};
    return {g.w1, g.w2, g.w4, g.w1 && g.w2 && g.w4 && !g_card_data_writes_armed && !parity_trace_is_armed(), ~0u};
}

// Whether psx_note_ram_store does nothing for every store to the RAM page
// (kept with it): above the kernel area, outside the text reference, no
// execution record and no overlay watch; nor is it the page of the watched
// word (0x79D44) that a word store leaves to the accessor.
__attribute__((always_inline)) inline bool ram_page_unguarded(uint32_t page)
{
    const uint32_t lo = page * 4096;
    return page >= 16 && page != 0x79 && (lo >= psx_text_ref_hi || lo + 4096 <= psx_text_ref_lo) &&
           !psx_page_bit(g_dirty_ram_exec_page_bitmap, page) && !psx_page_bit(psx_overlay_watch_bitmap, page);
}

// psx_unit_store with the gate asked before: the direct RAM store when the
// gate and the address allow it, else the context's accessor. A direct store
// to an unguarded page other than the run's code page (RAM offset code_page)
// makes it the lean page.
template <uint32_t W>
__attribute__((always_inline)) inline void store_width(CPUState* c, uint32_t addr, uint32_t value,
                                                       StoreGate& gate, bool* outcall, uint32_t code_page)
{
    const uint32_t p = addr & 0x1FFFFFFF;
    const bool open = W == 4 ? gate.w4 : (W == 2 ? gate.w2 : gate.w1);
    if (__builtin_expect(open && p < 0x800000 && addr < 0xC0000000u && (W != 4 || (p & g_psx_ram_mask) != 0x79D44),
                         1)) {
        psx_unit_store_direct<W>(addr, value);
        const uint32_t page = (p & g_psx_ram_mask) >> 12;
        gate.lean_vpage = gate.lean_ok && page != code_page >> 12 && ram_page_unguarded(page) ? addr >> 12 : ~0u;
        return;
    }
    (W == 4 ? c->write32 : (W == 2 ? c->write16 : c->write8))(addr, value);
    *outcall = true;  // a device, a recorder or the render pass took it
}

// A store to the lean page: psx_unit_store_direct without the notes it would
// find nothing to do for.
template <uint32_t W>
__attribute__((always_inline)) inline void store_lean(uint32_t addr, uint32_t value)
{
    const uint32_t o = (addr & 0x1FFFFFFF) & g_psx_ram_mask;
    g_guest_store_count++;
    if constexpr (W == 4) psx_mem_wr32(psx_mem_ram + o, value);
    if constexpr (W == 2) psx_mem_wr16(psx_mem_ram + o, (uint16_t)value);
    if constexpr (W == 1) psx_mem_ram[o] = (uint8_t)value;
}

// In the plain state: the load or store exec_mem_plain runs (mem_decoded_applies
// said so), with the same effects in the same order; the RAM loads' charges
// and the RAM stores stay inline. *outcall is set when anything was called
// that may have moved guest time past the batch or reached a device. kFetch
// false: the word is known recorded and cached (a settled block, see
// block_settled), so no record or fetch. *code_store is set by a RAM store
// to the page at RAM offset code_page. kOp: the major opcode when the caller
// knows it (0: d's).
template <bool kFetch = true, uint32_t kOp = 0>
__attribute__((always_inline)) inline void exec_mem_inline(CPUState* c, uint32_t pc, const DecodedOp& d,
                                                           StoreGate& gate, bool* outcall, uint32_t code_page,
                                                           bool* code_store)
{
    const uint32_t op = kOp ? kOp : d.op;
    const uint32_t rs = d.rs, rt = d.rt;
    const uint32_t addr = c->gpr[rs] + d.imm;
    record_and_fetch<kFetch>(c, pc, outcall);
    uint32_t v;
    if (op < 0x28) {
        if (op == 0x20 || op == 0x24) {
            v = load_byte_inline(c, addr, rt, rs, outcall);
            v = op == 0x20 ? (uint32_t)(int32_t)(int8_t)v : (v & 0xFFu);
        } else if (__builtin_expect(psx_unit_load_is_slow(addr), 0)) {
            const uint32_t mask = 1u << rs;
            v = op == 0x23 ? psx_cyc_load_word_slow(c, addr, rt, mask) : psx_cyc_load_half_slow(c, addr, rt, mask);
            *outcall = true;
            if (op == 0x21) v = (uint32_t)(int32_t)(int16_t)v;
            else if (op == 0x25) v &= 0xFFFFu;
        } else {
            if (psx_unit_load_delay_on()) ram_load_timing(c, rt, rs, outcall);
            const uint32_t o = (addr & 0x1FFFFFFF) & g_psx_ram_mask;
            if (op == 0x23) {
                __builtin_memcpy(&v, g_psx_ram + (o & ~3u), 4);
            } else {
                uint16_t h;
                __builtin_memcpy(&h, g_psx_ram + (o & ~1u), 2);
                v = op == 0x21 ? (uint32_t)(int32_t)(int16_t)h : h;
            }
        }
        c->gpr[rt] = v;
        c->gpr[0] = 0;
        return;
    }
    // The step of credit_step with its charge kept in the batch.
    spend_cycle(c, outcall);
    if (rs) c->load_credit[rs] = 0;
    if (rt) c->load_credit[rt] = 0;
    const uint8_t p = c->load_pending_target;
    c->load_credit[p] = (uint8_t)c->load_commit_credit;
    c->load_last_target = p;
    c->load_credit_index |= (uint8_t)(p & 31);
    c->load_pending_target = 32;
    g_debug_last_store_pc = pc;
    const uint32_t value = c->gpr[rt];
    if (*outcall) gate = store_gate(c);
    if (__builtin_expect((addr >> 12) == gate.lean_vpage, 1)) {
        if (op == 0x28)
            store_lean<1>(addr, value);
        else if (op == 0x29)
            store_lean<2>(addr, value);
        else
            store_lean<4>(addr, value);
        return;
    }
    if ((addr & 0x1FFFFFFF) < 0x800000 && ((addr & g_psx_ram_mask) & ~0xFFFu) == code_page)
        *code_store = true;  // it may rewrite code or clear the page's record
    if (op == 0x28)
        store_width<1>(c, addr, value, gate, outcall, code_page);
    else if (op == 0x29)
        store_width<2>(c, addr, value, gate, outcall, code_page);
    else
        store_width<4>(c, addr, value, gate, outcall, code_page);
}

// The result of a decoded ALU instruction, worked out before its step as
// exec_alu_plain does. kAlu: the operation when the caller knows it (-1: d's).
template <int kAlu = -1>
__attribute__((always_inline)) inline uint32_t alu_value(const CPUState* c, const DecodedOp& d)
{
    const uint32_t a = c->gpr[d.rs], b = c->gpr[d.rt];
    switch (kAlu >= 0 ? (uint32_t)kAlu : d.alu) {
    case kSll: return b << d.imm;
    case kSrl: return b >> d.imm;
    case kSra: return (uint32_t)((int32_t)b >> d.imm);
    case kSllv: return b << (a & 31);
    case kSrlv: return b >> (a & 31);
    case kSrav: return (uint32_t)((int32_t)b >> (a & 31));
    case kAdd: return a + b;
    case kSub: return a - b;
    case kAnd: return a & b;
    case kOr: return a | b;
    case kXor: return a ^ b;
    case kNor: return ~(a | b);
    case kSlt: return (int32_t)a < (int32_t)b ? 1u : 0u;
    case kSltu: return a < b ? 1u : 0u;
    case kAddi: return a + d.imm;
    case kSlti: return (int32_t)a < (int32_t)d.imm ? 1u : 0u;
    case kSltiu: return a < d.imm ? 1u : 0u;
    case kAndi: return a & d.imm;
    case kOri: return a | d.imm;
    case kXori: return a ^ d.imm;
    default: return d.imm;  // LUI
    }
}

// plain_step for a decoded ALU instruction: the credit slots it clears come
// from its entry, r0 already left out (slot 32 untouched, as plain_step leaves it).
template <bool kFetch = true>
__attribute__((always_inline)) inline void alu_step(CPUState* c, uint32_t pc, const DecodedOp& d, bool* outcall)
{
    const PlainStepHead h = plain_step_head<true, kFetch>(c, pc, outcall);
    if (__builtin_expect(d.cleared[0] != 32, 1)) {
        c->load_credit[d.cleared[0]] = 0;
        c->load_credit[d.cleared[1]] = 0;
        c->load_credit[d.cleared[2]] = 0;
    }
    plain_step_tail(c, h);
}

// exec_alu_plain for a decoded ALU instruction.
template <bool kFetch = true, int kAlu = -1>
__attribute__((always_inline)) inline void exec_alu_decoded(CPUState* c, uint32_t pc, const DecodedOp& d,
                                                            bool* outcall)
{
    const uint32_t r = alu_value<kAlu>(c, d);
    alu_step<kFetch>(c, pc, d, outcall);
    c->gpr[d.dest] = r;
    c->gpr[0] = 0;
}

// mem_plain_applies for a decoded load or store: aligned. Its other rule (no
// load in the kernel's load-delay areas, ROM and the first 64 KiB of RAM)
// always holds here: the run covers RAM at or above 0x10000 only.
__attribute__((always_inline)) inline bool mem_decoded_applies(const CPUState* c, uint32_t, const DecodedOp& d)
{
    return ((c->gpr[d.rs] + d.imm) & d.alu) == 0;
}

// A word the run executes in a delay slot: an ALU instruction or a plain
// load or store.
__attribute__((always_inline)) inline bool slot_runs_inline(const CPUState* c, uint32_t slot_pc, const DecodedOp& s)
{
    return s.kind == OpKind::Alu || (s.kind == OpKind::Mem && mem_decoded_applies(c, slot_pc, s));
}

// An ALU instruction or an aligned load or store, by its handler: one jump
// to the body made for its operation or opcode. False, having done nothing,
// for any other word (a transfer, a stop, a misaligned access).
template <bool kFetch>
__attribute__((always_inline)) inline bool exec_plain_word(CPUState* c, uint32_t pc, const DecodedOp& d,
                                                           StoreGate& gate, bool* outcall, uint32_t code_page,
                                                           bool* code_store)
{
#define QUARRIN_ALU_CASE(k)                            \
    case k:                                            \
        exec_alu_decoded<kFetch, k>(c, pc, d, outcall); \
        return true;
#define QUARRIN_MEM_CASE(h, op, mask)                                                   \
    case h:                                                                             \
        if (((c->gpr[d.rs] + d.imm) & (mask)) != 0) return false;                       \
        exec_mem_inline<kFetch, op>(c, pc, d, gate, outcall, code_page, code_store); \
        return true;
    switch (d.handler) {
        QUARRIN_ALU_CASE(kSll)
        QUARRIN_ALU_CASE(kSrl)
        QUARRIN_ALU_CASE(kSra)
        QUARRIN_ALU_CASE(kSllv)
        QUARRIN_ALU_CASE(kSrlv)
        QUARRIN_ALU_CASE(kSrav)
        QUARRIN_ALU_CASE(kAdd)
        QUARRIN_ALU_CASE(kSub)
        QUARRIN_ALU_CASE(kAnd)
        QUARRIN_ALU_CASE(kOr)
        QUARRIN_ALU_CASE(kXor)
        QUARRIN_ALU_CASE(kNor)
        QUARRIN_ALU_CASE(kSlt)
        QUARRIN_ALU_CASE(kSltu)
        QUARRIN_ALU_CASE(kAddi)
        QUARRIN_ALU_CASE(kSlti)
        QUARRIN_ALU_CASE(kSltiu)
        QUARRIN_ALU_CASE(kAndi)
        QUARRIN_ALU_CASE(kOri)
        QUARRIN_ALU_CASE(kXori)
        QUARRIN_ALU_CASE(kLui)
        QUARRIN_MEM_CASE(kHLb, 0x20, 0)
        QUARRIN_MEM_CASE(kHLh, 0x21, 1)
        QUARRIN_MEM_CASE(kHLw, 0x23, 3)
        QUARRIN_MEM_CASE(kHLbu, 0x24, 0)
        QUARRIN_MEM_CASE(kHLhu, 0x25, 1)
        QUARRIN_MEM_CASE(kHSb, 0x28, 0)
        QUARRIN_MEM_CASE(kHSh, 0x29, 1)
        QUARRIN_MEM_CASE(kHSw, 0x2B, 3)
    default: return false;
    }
#undef QUARRIN_ALU_CASE
#undef QUARRIN_MEM_CASE
}

// The delay slot of a branch or jump at pc, after its step: inline unless the
// step left the plain state or the slot no longer qualifies (a link register
// written by the jump may be its base), else through the full path. True when
// the slot redirected control (ctx->pc), as exec_delay_slot reports it.
// kFetch false: the slot is a word of a settled block (no record or fetch).
// *code_store as exec_mem_inline sets it.
template <bool kFetch = true>
__attribute__((always_inline)) inline bool run_slot_inline(CPUState* c, uint32_t pc, const DecodedOp& s,
                                                           StoreGate& gate, bool* outcall, uint32_t code_page,
                                                           bool* code_store)
{
    if (!(*outcall && !plain_state())) {
        if (s.kind == OpKind::Alu) {
            exec_alu_decoded<kFetch>(c, pc + 4, s, outcall);
            g_dirty_ram_insns_run++;
            return false;
        }
        if (s.kind == OpKind::Mem && mem_decoded_applies(c, pc + 4, s)) {
            exec_mem_inline<kFetch>(c, pc + 4, s, gate, outcall, code_page, code_store);
            g_dirty_ram_insns_run++;
            return false;
        }
    }
    *outcall = true;
    return exec_delay_slot(c, pc + 4) != 0;
}

// interp_call_after_slot, and whether it did anything beyond choosing to run
// the target in place: *outcall is set unless guest time (count, batch and
// service deadline) is as it was and the plain state still holds, which no
// nested run of guest code leaves so.
__attribute__((always_inline)) inline int call_quietly(CPUState* c, uint32_t pc, uint32_t target, uint32_t* next,
                                                       int jal, bool* outcall)
{
    const uint64_t count0 = psx_cycle_count, service0 = psx_next_service_cycle;
    const uint32_t batch0 = g_psx_cyc_batch;
    const int r = interp_call_after_slot(c, pc, target, next, jal);
    if (r == 0 || psx_cycle_count != count0 || psx_next_service_cycle != service0 || g_psx_cyc_batch != batch0 ||
        c->pc != target || !plain_state())
        *outcall = true;
    return r;
}

// interp_call_after_slot for a call from pc to a target on the same page:
// when the target's RAM is dirty, no translated game function starts there
// and the overlay loader runs no native calls, the full call only notes the
// site and, the callee looking like code, goes on at the target in place.
// That is done here (true, nothing else changed); false, having done
// nothing, for any other call.
__attribute__((always_inline)) inline bool call_in_place(CPUState* c, uint32_t pc, uint32_t target, bool jal,
                                                         const uint8_t* page)
{
    if (((target ^ pc) & 0xFFFFF000u) != 0 || (target & 3) != 0 ||
        (g_ls_replay_active | g_precise_mode) != 0 || in_span(pc))
        return false;
    // Run-time code's region is dirty as a whole; elsewhere the dirty map decides.
    const uint32_t o = target & 0x1FFFFFFF & g_psx_ram_mask;
    if (!(o >= g_overlay_region_floor && o < g_psx_ram_size) && !dirty_ram_is_dirty(target)) return false;
    if (k_psx_game_dispatch_count != 0 && psx_game_is_function_entry(target)) return false;
    if (g_overlay_native_calls_on) return false;
    if (jal) {
        uint32_t w;
        __builtin_memcpy(&w, page + (target & 0xFFC), 4);
        if (!looks_decodable(w)) return false;
    }
    if (g_psx_site_counters_armed) psx_site_counter_note_interp_call(target);
    c->pc = target;
    return true;
}

// Whether the block of n ops at pc (its words at `words`) is settled: every
// word still as decoded, recorded as executed and, while the cache model
// runs, cached. Then each word's record and fetch would do nothing, and so
// they stay until a call out (a refill, a device, nested code) or a store to
// the page. Only a block whose ops the run cannot walk past without a
// transfer or a stop (one that ends with a word the run leaves, or with a
// transfer's slot) qualifies, so a settled run never leaves its block.
__attribute__((always_inline)) inline bool block_settled(const DecodedOp* ops, uint32_t n, uint32_t pc,
                                                         const uint8_t* words)
{
    const OpKind last = ops[n - 1].kind;
    if (!(last == OpKind::Stop || (n >= 2 && (ops[n - 2].kind == OpKind::Branch || ops[n - 2].kind == OpKind::Jump ||
                                              ops[n - 2].kind == OpKind::RegJump))))
        return false;
    const int32_t ic = g_psx_icache_active;
    if (ic < 0) return false;
    uint32_t diff = 0;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t w;
        __builtin_memcpy(&w, words + 4 * i, 4);
        diff |= w ^ ops[i].raw;
    }
    if (diff != 0) return false;
    if (ic > 0) {
        for (uint32_t i = 0; i < n; i++) diff |= g_psx_icache_tv[((pc >> 2) + i) & 0x3FF] ^ (pc + 4 * i);
        if (diff != 0) return false;
    }
    const uint32_t p = pc & 0x1FFFFFFF;
    if (p >= g_psx_ram_size) return true;  // a mirror past RAM: the record notes nothing
    // n <= 32 words from bit lo: at most two record words, both on the page.
    const uint32_t lo = (p >> 2) & 31;
    const uint64_t want = ((1ull << n) - 1) << lo;
    uint64_t have = g_dirty_ram_exec_pc_bitmap[p >> 7];
    if (lo + n > 32) have |= (uint64_t)g_dirty_ram_exec_pc_bitmap[(p >> 7) + 1] << 32;
    return (have & want) == want;
}

// The load-delay state and the open cycle batch while a stretch runs: locals,
// read when it begins and written back when it ends, since nothing it does
// calls out (nothing else can read them meanwhile).
struct StretchTiming {
    uint32_t batch, limit;
    uint32_t commit;
    uint8_t idx, pend, last;
};

static_assert(offsetof(CPUState, load_commit_credit) + 4 - offsetof(CPUState, load_credit) == kTimingBytes,
              "the load-delay state is one block of bytes");

// Where charge_in_batch (n) would leave the batch and its limit (*b, *l), at
// the cycle count `count`; false when it would refuse (the full path charges).
__attribute__((always_inline)) inline bool batch_after(uint32_t batch, uint32_t limit, uint64_t count, uint32_t n,
                                                       uint32_t* b, uint32_t* l)
{
    if (batch != 0) {
        *b = batch + n;
        *l = limit;
        return *b < limit;
    }
    if (g_psx_cyc_bb_defer > 0 || psx_next_service_cycle <= count) return false;
    const uint64_t ahead = psx_next_service_cycle - count;
    *l = ahead < 64 ? (uint32_t)ahead : 64u;
    *b = n;
    return n < *l;
}

// A RAM load's step on the stretch's timing state, once its charge is known
// to fit: the credit spent (cr, read at the index), its base register's slot
// cleared, the target that lands now (dl) committed, and rt pending with the
// load's five credits to come.
__attribute__((always_inline)) inline void stretch_load_lands(CPUState* c, StretchTiming& t, uint8_t cr, uint32_t rs,
                                                              uint8_t dl, uint32_t rt)
{
    if (cr) c->load_credit[t.idx] = (uint8_t)(cr - 1);
    if (rs) c->load_credit[rs] = 0;
    c->load_credit[dl] = (uint8_t)t.commit;
    c->load_credit[(dl & 31) | t.idx] = 0;
    t.last = dl;
    t.idx = 0;
    t.commit = 5;
    t.pend = (uint8_t)rt;
}

// What a stretch did: the words it ran (kStretchWords), and when it ended
// with a conditional branch and its slot, kStretchBranched and (above bit 32)
// where the branch sends control.
constexpr uint64_t kStretchWords = 0x7FFFFFFFu, kStretchBranched = 0x80000000u;

// The charges a stretch made, kept while it runs (see StretchSummary).
struct StretchRecord {
    bool whole;        // it ended at the block's first word it never takes (a transfer or a stop)
    uint32_t commits;  // byte loads so far; past kStretchCommits nothing is recorded
    uint32_t charge[kStretchCommits + 1];
    uint32_t read[kStretchCommits];
};

// The words of a settled block from ops[0] (at pc) on, at most n, while each
// is one the step would run without calling out: an ALU instruction whose
// cycle fits the open batch, an aligned load from RAM with the load delay on
// whose charges fit it (a byte load's commit short of the service deadline),
// a store to the lean page; after two such words at least, a conditional
// branch (not a linking one) whose slot is one of them, the two ending the
// stretch (see kStretchBranched; a slot it does not take leaves the
// branch untouched too). Each has the step's effects in the step's order;
// the first word it does not take is left untouched. Returns the words run.
// kTiming false: their data alone (the caller knows their timing); kData
// false: their timing alone (the caller ran their data, and knows each fits).
// Out of line: its handlers' table is its own.
template <bool kTiming, bool kData>
__attribute__((noinline)) inline uint64_t stretch_pass(CPUState* c, const DecodedOp* ops, uint32_t n, uint32_t pc,
                                                            uint32_t lean_vpage, StretchTiming& t, StretchRecord* rec)
{
    // Neither changes without a call out: loads from RAM take the unit's direct path.
    const bool loads = kData && g_ls_mode == 0 && g_ds_recording == 0 && g_psx_load_delay > 0;
    uint32_t k = 0;
    // A branch ran and its slot is at n - 1; what the branch changed, to undo should the slot not run.
    bool in_slot = false;
    uint64_t branched = 0;
    StretchTiming t0 = {};
    uint8_t credit0[33];
    uint32_t charge0 = 0;
    // The cycle of the word (its credit, else one from the batch); leaves the stretch when it does not fit.
#define QUARRIN_STRETCH_CYCLE()                                                          \
    do {                                                                                 \
        const uint8_t cr_ = c->load_credit[t.idx];                                       \
        if (cr_) {                                                                       \
            c->load_credit[t.idx] = (uint8_t)(cr_ - 1);                                  \
        } else {                                                                         \
            uint32_t b_, l_;                                                             \
            if (!batch_after(t.batch, t.limit, psx_cycle_count, 1, &b_, &l_)) goto done; \
            t.batch = b_;                                                                \
            t.limit = l_;                                                                \
            if (rec) rec->charge[rec->commits]++;                                        \
        }                                                                                \
    } while (0)
#define QUARRIN_STRETCH_ALU(K)                                   \
    alu_##K : {                                                  \
        const DecodedOp& d = *dp;                                \
        const uint32_t r = kData ? alu_value<K>(c, d) : 0;       \
        if (kTiming) {                                           \
            QUARRIN_STRETCH_CYCLE();                             \
            if (__builtin_expect(d.cleared[0] != 32, 1)) {       \
                c->load_credit[d.cleared[0]] = 0;                \
                c->load_credit[d.cleared[1]] = 0;                \
                c->load_credit[d.cleared[2]] = 0;                \
            }                                                    \
            c->load_credit[t.pend] = (uint8_t)t.commit;          \
            t.last = t.pend;                                     \
            t.idx = (uint8_t)(t.idx | (t.pend & 31u));           \
            t.pend = 32;                                         \
        }                                                        \
        if (kData) {                                             \
            c->gpr[d.dest] = r;                                  \
            c->gpr[0] = 0;                                       \
        }                                                        \
        QUARRIN_STRETCH_NEXT();                                  \
    }
#define QUARRIN_STRETCH_WORD_LOAD(H)                                                                                \
    word_load_##H : {                                                                                               \
            const DecodedOp& d = *dp;                                                                               \
            /* psx_unit_load_word/half from RAM: ram_load_timing, then the value. */                                \
            const uint32_t addr = kData ? c->gpr[d.rs] + d.imm : 0;                                                 \
            if (kData && (!loads || (addr & d.alu) != 0 || (addr & 0x1FFFFFFF) >= 0x800000 || addr >= 0xC0000000u)) \
                goto done;                                                                                          \
            const uint32_t rt = d.rt;                                                                               \
            if (kTiming) {                                                                                          \
                const uint32_t rs = d.rs;                                                                           \
                const uint8_t cr = c->load_credit[t.idx];                                                           \
                const uint8_t dl = rt == t.pend ? 0 : t.pend;  /* the target that lands now */                      \
                const uint32_t charge = (cr ? 0u : 1u) + (dl == 32 ? 7u : 5u);                                      \
                uint32_t b, l;                                                                                      \
                if (!batch_after(t.batch, t.limit, psx_cycle_count, charge, &b, &l)) goto done;                     \
                if (rec) rec->charge[rec->commits] += charge;                                                       \
                stretch_load_lands(c, t, cr, rs, dl, rt);                                                           \
                t.batch = b;                                                                                        \
                t.limit = l;                                                                                        \
            }                                                                                                       \
            if (kData) {                                                                                            \
                const uint32_t o = (addr & 0x1FFFFFFF) & g_psx_ram_mask;                                            \
                uint32_t v;                                                                                         \
                if ((H) == kHLw) {                                                                                  \
                    __builtin_memcpy(&v, g_psx_ram + (o & ~3u), 4);                                                 \
                } else {                                                                                            \
                    uint16_t h;                                                                                     \
                    __builtin_memcpy(&h, g_psx_ram + (o & ~1u), 2);                                                 \
                    v = (H) == kHLh ? (uint32_t)(int32_t)(int16_t)h : h;                                            \
                }                                                                                                   \
                c->gpr[rt] = v;                                                                                     \
                c->gpr[0] = 0;                                                                                      \
            }                                                                                                       \
            QUARRIN_STRETCH_NEXT();                                                                                 \
        }
#define QUARRIN_STRETCH_BYTE_LOAD(H)                                                                              \
    byte_load_##H : {                                                                                             \
            const DecodedOp& d = *dp;                                                                             \
            /* load_byte_inline's RAM path: the step, the read's cycles committed at once, the byte. */           \
            const uint32_t addr = kData ? c->gpr[d.rs] + d.imm : 0;                                               \
            if (kData && (!loads || (addr & 0x1FFFFFFF) >= 0x800000 || addr >= 0xC0000000u ||                     \
                          (g_psx_poll_proof | g_ls_replay_active | g_ram_read_watch_active) != 0 ||               \
                          g_dma_exec_depth > 0 || psx_in_device_service != 0 || g_event_step_conservative != 0 || \
                          g_psx_cyc_local_acc != nullptr))                                                        \
                goto done;                                                                                        \
            const uint32_t rt = d.rt;                                                                             \
            if (kTiming) {                                                                                        \
                const uint32_t rs = d.rs;                                                                         \
                const uint8_t cr = c->load_credit[t.idx];                                                         \
                uint32_t b = t.batch, l = t.limit;                                                                \
                if (!cr && !batch_after(t.batch, t.limit, psx_cycle_count, 1, &b, &l)) goto done;                 \
                const uint8_t dl = rt == t.pend ? 0 : t.pend;                                                     \
                const uint32_t read = dl == 32 ? 7u : 5u;                                                         \
                if (b >= 0xFFFFFF00u || psx_next_service_cycle == 0 ||                                            \
                    psx_cycle_count + b + read >= psx_next_service_cycle)                                         \
                    goto done;  /* the commit services the devices */                                             \
                if (rec) {                                                                                        \
                    if (rec->commits == kStretchCommits) {                                                        \
                        rec = nullptr;                                                                            \
                    } else {                                                                                      \
                        rec->charge[rec->commits] += cr ? 0u : 1u;                                                \
                        rec->read[rec->commits++] = read;                                                         \
                    }                                                                                             \
                }                                                                                                 \
                stretch_load_lands(c, t, cr, rs, dl, rt);                                                         \
                psx_cycle_count += b + read;                                                                      \
                t.batch = 0;                                                                                      \
                t.limit = b != 0 ? 0 : l;                                                                         \
            }                                                                                                     \
            if (kData) {                                                                                          \
                const uint32_t v = g_psx_ram[(addr & 0x1FFFFFFF) & g_psx_ram_mask];                               \
                c->gpr[rt] = (H) == kHLb ? (uint32_t)(int32_t)(int8_t)v : v;                                      \
                c->gpr[0] = 0;                                                                                    \
            }                                                                                                     \
            QUARRIN_STRETCH_NEXT();                                                                               \
        }
#define QUARRIN_STRETCH_STORE(H)                                                         \
    store_##H : {                                                                        \
            const DecodedOp& d = *dp;                                                    \
            const uint32_t addr = kData ? c->gpr[d.rs] + d.imm : 0;                      \
            if (kData && ((addr & d.alu) != 0 || (addr >> 12) != lean_vpage)) goto done; \
            const uint32_t rt = d.rt;                                                    \
            if (kTiming) {                                                               \
                const uint32_t rs = d.rs;                                                \
                QUARRIN_STRETCH_CYCLE();                                                 \
                if (rs) c->load_credit[rs] = 0;                                          \
                if (rt) c->load_credit[rt] = 0;                                          \
                c->load_credit[t.pend] = (uint8_t)t.commit;                              \
                t.last = t.pend;                                                         \
                t.idx = (uint8_t)(t.idx | (t.pend & 31u));                               \
                t.pend = 32;                                                             \
            }                                                                            \
            if (kData) {                                                                 \
                g_debug_last_store_pc = pc + 4 * k;                                      \
                const uint32_t value = c->gpr[rt];                                       \
                if ((H) == kHSb)                                                         \
                    store_lean<1>(addr, value);                                          \
                else if ((H) == kHSh)                                                    \
                    store_lean<2>(addr, value);                                          \
                else                                                                     \
                    store_lean<4>(addr, value);                                          \
            }                                                                            \
            QUARRIN_STRETCH_NEXT();                                                      \
        }
    // Each word's handler jumps to the next word's.
#define QUARRIN_STRETCH_NEXT()           \
    do {                                 \
        if (++k == n) goto done;         \
        dp = ops + k;                    \
        goto* kHandlers[dp->handler];    \
    } while (0)
    static const void* const kHandlers[kHStop + 1] = {
        &&alu_kSll, &&alu_kSrl, &&alu_kSra, &&alu_kSllv, &&alu_kSrlv, &&alu_kSrav, &&alu_kAdd,
        &&alu_kSub, &&alu_kAnd, &&alu_kOr, &&alu_kXor, &&alu_kNor, &&alu_kSlt, &&alu_kSltu,
        &&alu_kAddi, &&alu_kSlti, &&alu_kSltiu, &&alu_kAndi, &&alu_kOri, &&alu_kXori, &&alu_kLui,
        &&byte_load_kHLb, &&byte_load_kHLbu, &&word_load_kHLh, &&word_load_kHLhu, &&word_load_kHLw,
        &&store_kHSb, &&store_kHSh, &&store_kHSw,
        &&branch, &&other, &&other, &&other};
    const DecodedOp* dp = ops;
    if (n == 0) goto done;
    goto* kHandlers[dp->handler];
    {
            QUARRIN_STRETCH_ALU(kSll)
            QUARRIN_STRETCH_ALU(kSrl)
            QUARRIN_STRETCH_ALU(kSra)
            QUARRIN_STRETCH_ALU(kSllv)
            QUARRIN_STRETCH_ALU(kSrlv)
            QUARRIN_STRETCH_ALU(kSrav)
            QUARRIN_STRETCH_ALU(kAdd)
            QUARRIN_STRETCH_ALU(kSub)
            QUARRIN_STRETCH_ALU(kAnd)
            QUARRIN_STRETCH_ALU(kOr)
            QUARRIN_STRETCH_ALU(kXor)
            QUARRIN_STRETCH_ALU(kNor)
            QUARRIN_STRETCH_ALU(kSlt)
            QUARRIN_STRETCH_ALU(kSltu)
            QUARRIN_STRETCH_ALU(kAddi)
            QUARRIN_STRETCH_ALU(kSlti)
            QUARRIN_STRETCH_ALU(kSltiu)
            QUARRIN_STRETCH_ALU(kAndi)
            QUARRIN_STRETCH_ALU(kOri)
            QUARRIN_STRETCH_ALU(kXori)
            QUARRIN_STRETCH_ALU(kLui)
        QUARRIN_STRETCH_WORD_LOAD(kHLh)
        QUARRIN_STRETCH_WORD_LOAD(kHLhu)
        QUARRIN_STRETCH_WORD_LOAD(kHLw)
        QUARRIN_STRETCH_BYTE_LOAD(kHLb)
        QUARRIN_STRETCH_BYTE_LOAD(kHLbu)
        QUARRIN_STRETCH_STORE(kHSb)
        QUARRIN_STRETCH_STORE(kHSh)
        QUARRIN_STRETCH_STORE(kHSw)
    branch : {
        // The step of the branch (its cycle, the credit slots of the registers it compares), then its slot.
        if (k < 2 || k + 2 > n) goto other;
        const DecodedOp& d = *dp;
        if (kTiming) {
            t0 = t;
            __builtin_memcpy(credit0, c->load_credit, sizeof credit0);
            charge0 = rec ? rec->charge[rec->commits] : 0;
            QUARRIN_STRETCH_CYCLE();
            const uint32_t y = d.op == 0x04 || d.op == 0x05 ? d.rt : 0;
            if (d.rs) c->load_credit[d.rs] = 0;
            if (y) c->load_credit[y] = 0;
            c->load_credit[t.pend] = (uint8_t)t.commit;
            t.last = t.pend;
            t.idx = (uint8_t)(t.idx | (t.pend & 31u));
            t.pend = 32;
        }
        if (kData) {
            const uint32_t a = c->gpr[d.rs], b = c->gpr[d.rt];
            const bool taken = cond_branch_taken(d.op, d.rt, a, b);
            const uint32_t bpc = pc + 4 * k;
            branched = (uint64_t)(taken ? bpc + 4 + ((uint32_t)(int32_t)(int16_t)d.raw << 2) : bpc + 8) << 32 |
                       kStretchBranched;
        }
        in_slot = true;
        n = k + 2;
        QUARRIN_STRETCH_NEXT();
    }
    other:
        if (rec) rec->whole = true;
        goto done;
    }
done:
    if (in_slot) {
        if (k == n) {
            if (rec) rec->whole = true;
            return branched | k;
        } else {
            // The slot stopped the stretch: so does the branch, untouched.
            k = n - 2;
            if (kTiming) {
                t = t0;
                __builtin_memcpy(c->load_credit, credit0, sizeof credit0);
                if (rec) rec->charge[rec->commits] = charge0;
            }
        }
    }
#undef QUARRIN_STRETCH_CYCLE
#undef QUARRIN_STRETCH_ALU
#undef QUARRIN_STRETCH_NEXT
#undef QUARRIN_STRETCH_WORD_LOAD
#undef QUARRIN_STRETCH_BYTE_LOAD
#undef QUARRIN_STRETCH_STORE
    return k;
}

__attribute__((always_inline)) inline StretchTiming stretch_timing(const CPUState* c)
{
    return {g_psx_cyc_batch, g_psx_cyc_batch_limit, c->load_commit_credit, c->load_credit_index,
            c->load_pending_target, c->load_last_target};
}

__attribute__((always_inline)) inline void stretch_timing_done(CPUState* c, const StretchTiming& t)
{
    g_psx_cyc_batch = t.batch;
    g_psx_cyc_batch_limit = t.limit;
    c->load_commit_credit = t.commit;
    c->load_credit_index = t.idx;
    c->load_pending_target = t.pend;
    c->load_last_target = t.last;
}

// stretch_pass for the words of blk from cur on (at pc), at most n. When the
// block's summary is of a stretch from cur whose load-delay state was the one
// now, and its charges fit the batch and the deadline as they stand, the
// words run for their data alone and the summary's timing is applied (or,
// should a word's address stop them early, the timing of the words run is
// replayed). Otherwise they run word by word, and a stretch that reached the
// block's transfer or stop is summarised.
__attribute__((always_inline)) inline uint64_t run_stretch(CPUState* c, DecodedBlock* blk, const DecodedOp* cur,
                                                           uint32_t n, uint32_t pc, uint32_t lean_vpage)
{
    StretchSummary& s = blk->stretch;
    const uint32_t start = (uint32_t)(cur - blk->ops);
    if (s.count != 0 && s.start == start && s.count <= n &&
        __builtin_memcmp(s.entry, c->load_credit, kTimingBytes) == 0) {
        uint32_t b = g_psx_cyc_batch, l = g_psx_cyc_batch_limit;
        uint64_t count = psx_cycle_count;
        bool fits = true;
        for (uint32_t i = 0;; i++) {
            if (s.charge[i] != 0 && !batch_after(b, l, count, s.charge[i], &b, &l)) {
                fits = false;
                break;
            }
            if (i == s.commits) break;
            const uint32_t cycles = b + s.read[i];
            if (b >= 0xFFFFFF00u || psx_next_service_cycle == 0 || count + cycles >= psx_next_service_cycle) {
                fits = false;
                break;
            }
            count += cycles;
            if (b != 0) l = 0;
            b = 0;
        }
        if (fits) {
            StretchTiming none = {};
            const uint64_t r = stretch_pass<false, true>(c, cur, s.count, pc, lean_vpage, none, nullptr);
            const uint32_t k = (uint32_t)(r & kStretchWords);
            if (k == s.count) {
                __builtin_memcpy(c->load_credit, s.exit, kTimingBytes);
                psx_cycle_count = count;
                g_psx_cyc_batch = b;
                g_psx_cyc_batch_limit = l;
            } else {
                StretchTiming t = stretch_timing(c);
                stretch_pass<true, false>(c, cur, k, pc, lean_vpage, t, nullptr);
                stretch_timing_done(c, t);
            }
            g_dirty_ram_insns_run += k;
            return r;
        }
    }
    uint8_t entry[kTimingBytes];
    __builtin_memcpy(entry, c->load_credit, kTimingBytes);
    StretchRecord rec = {};
    StretchTiming t = stretch_timing(c);
    const uint64_t r = stretch_pass<true, true>(c, cur, n, pc, lean_vpage, t, &rec);
    const uint32_t k = (uint32_t)(r & kStretchWords);
    stretch_timing_done(c, t);
    if (rec.whole && k != 0) {
        s.start = (uint8_t)start;
        s.count = (uint8_t)k;
        s.commits = (uint8_t)rec.commits;
        __builtin_memcpy(s.entry, entry, kTimingBytes);
        __builtin_memcpy(s.exit, c->load_credit, kTimingBytes);
        for (uint32_t i = 0; i <= kStretchCommits; i++) s.charge[i] = rec.charge[i];
        for (uint32_t i = 0; i < kStretchCommits; i++) s.read[i] = rec.read[i];
    }
    g_dirty_ram_insns_run += k;
    return r;
}

// What run_quick needs of the load-delay state: no load pending, the index
// below 32, no credit in slots 0-31, and slot 32 and the last target as
// every step with nothing pending leaves them (the commit credit, none).
// Each step of a quick block then leaves the state as it found it.
__attribute__((always_inline)) inline bool quick_state(const CPUState* c)
{
    uint64_t z0, z1, z2, z3;
    __builtin_memcpy(&z0, c->load_credit, 8);
    __builtin_memcpy(&z1, c->load_credit + 8, 8);
    __builtin_memcpy(&z2, c->load_credit + 16, 8);
    __builtin_memcpy(&z3, c->load_credit + 24, 8);
    uint32_t tail;  // slot 32, the index, the last target, the pending target
    __builtin_memcpy(&tail, c->load_credit + 32, 4);
    return ((z0 | z1 | z2 | z3) == 0) & ((tail & 0xFFFFE000u) == 0x20200000u) &
           ((uint8_t)tail == (uint8_t)c->load_commit_credit);
}

// A quick block (DecodedBlock::quick) of a settled block at pc, from its
// first word through its transfer and slot, in the quick state: then every
// word's timing step only takes one cycle from the batch and writes slot 32
// and the last target what they hold, so the block's n words take n cycles
// from the batch at once and leave the load-delay state as they found it.
// True when it ran (c->pc is where the transfer goes); false, having done
// nothing, when the batch, the jump's target or an in-place call refuse it.
// The caller has seen the call watches unarmed. An in-place call found to
// apply in this epoch (and dirty map) to the same target applies again:
// nothing it asks changes without a call out or a store to the page, which
// begin a new epoch.
__attribute__((always_inline)) inline bool run_quick(CPUState* c, DecodedBlock* blk, uint32_t pc,
                                                     const uint8_t* page, uint32_t epoch)
{
    const uint32_t n = blk->count;
    uint32_t b, l;
    if (!batch_after(g_psx_cyc_batch, g_psx_cyc_batch_limit, psx_cycle_count, n, &b, &l)) return false;
    const DecodedOp& t = blk->ops[n - 2];
    const uint32_t tpc = pc + 4 * (n - 2);
    const uint32_t kind = blk->quick_to;
    uint32_t to = 0;
    if (kind == kQuickJ || kind == kQuickJal) {
        to = ((tpc + 4) & 0xF0000000u) | t.imm;
    } else if (kind != kQuickBranch) {
        to = c->gpr[t.rs];  // no word before the jump writes rs
        if ((to & 3) != 0) return false;
    }
    if (kind == kQuickJal || kind == kQuickJalr31) {
        // Nothing before the call changes what call_in_place asks.
        if (!(blk->call_epoch == epoch && blk->call_to == to && blk->call_gen == g_dirty_ram_code_gen)) {
            if (!call_in_place(c, tpc, to, kind == kQuickJal, page)) return false;
            blk->call_epoch = epoch;
            blk->call_to = to;
            blk->call_gen = g_dirty_ram_code_gen;
        }
    }
    for (uint32_t i = 0; i + 2 < n; i++) {
        const DecodedOp& d = blk->ops[i];
        c->gpr[d.dest] = alu_value(c, d);
        c->gpr[0] = 0;
    }
    switch (kind) {
    case kQuickBranch: {
        const uint32_t a = c->gpr[t.rs], x = c->gpr[t.rt];
        const bool taken = cond_branch_taken(t.op, t.rt, a, x);
        c->pc = taken ? tpc + 4 + t.imm : tpc + 8;
        break;
    }
    case kQuickJalrLink: c->gpr[(t.raw >> 11) & 31] = tpc + 8; [[fallthrough]];
    case kQuickJ:
    case kQuickJr: c->pc = to; break;
    default: c->gpr[31] = tpc + 8; c->pc = to; break;  // JAL, JALR r31: the call in place
    }
    const DecodedOp& s = blk->ops[n - 1];
    c->gpr[s.dest] = alu_value(c, s);
    c->gpr[0] = 0;
    g_psx_cyc_batch = b;
    g_psx_cyc_batch_limit = l;
    g_dirty_ram_insns_run += n;
    return true;
}

static_assert(offsetof(CPUState, load_credit_index) == offsetof(CPUState, load_credit) + 33 &&
                  offsetof(CPUState, load_pending_target) == offsetof(CPUState, load_credit) + 35 &&
                  __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "run_quick reads the index and the pending target with slot 32");

// Where a run of linked quick blocks stopped.
enum class ChainEnd : uint8_t {
    Block,     // at the first word of blk, settled in the epoch, which it did not run as a quick block
    Lookup,    // a transfer out of blk stayed in the run, at v, where blk's link does not lead
    Transfer,  // the mixed run ends at the transfer at v (ctx->pc is where control goes)
};

// What a run of linked quick blocks needs of the mixed run (see run_mixed),
// and where it leaves it (blk, v, end, top).
struct QuickChain {
    const uint8_t* page;
    uint32_t p_base, page_base, ret, gen, budget, epoch;
    uint64_t count;
    bool stays, ret_on_page;
    QuietPoll* quiet;
    DecodedBlock* blk;
    uint32_t v, end, top;
};

// From the quick block blk at v (settled in the epoch), as the mixed run
// would go on: the block (run_quick), then its transfer's tail (the stay
// test, the quiet poll, the link when it leads to the block at the target,
// settled in the epoch), again while that block is quick too. Out of line,
// so that the chain's few values stay in registers.
__attribute__((noinline)) inline ChainEnd run_quick_chain(CPUState* c, QuickChain& q)
{
    DecodedBlock* blk = q.blk;
    uint32_t v = q.v, end = q.end, top = q.top;
    const uint32_t p_base = q.p_base, page_base = q.page_base, ret = q.ret, gen = q.gen, epoch = q.epoch;
    const uint8_t* const page = q.page;
    const bool ret_on_page = q.ret_on_page;
    const uint64_t count = q.count;
    const uint32_t budget = q.budget;
    ChainEnd e;
    QuietPoll quiet = *q.quiet;  // a local: nothing but the polls below reads or writes it
    // Only calls arm the watches. The quick state holds from one quick block
    // to the next: the quiet poll leaves the load-delay state as it is (a
    // lap skip moves one register and the counts). Without `stays` every
    // transfer ends the run: the chain has nothing to gain.
    if (((g_callret_watch_armed | g_psx_site_counters_armed) != 0) | !quick_state(c) | !q.stays)
        return ChainEnd::Block;
    for (;;) {
        const uint32_t n = blk->count;
        // A block lies on the page, so only ret can come before its transfer.
        if (n - 1 > budget - top || (ret_on_page && n - 1 > (end - v) / 4) || !run_quick(c, blk, v, page, epoch)) {
            e = ChainEnd::Block;
            break;
        }
        top += n - 1;
        const uint32_t tv = v + 4 * (n - 2);  // the transfer
        const uint32_t vn = c->pc;
        DecodedBlock* const to = blk->link;
        const bool to_vn = to->key == (p_base | (vn & 0xFFC)) + 1;
        if (!(gen == g_dirty_ram_code_gen && ((vn ^ tv) & 0x1FFFF003u) == 0 && vn != ret &&
              ((count + top) & 4095) != 0 && (g_psx_call_bail | g_rfe_escape_pending) == 0 &&
              ((to_vn && blk->stay_epoch == epoch) || !overlay_loader_is_candidate(vn & 0x1FFFFFFF)))) {
            v = tv;
            e = ChainEnd::Transfer;
            break;
        }
        const int polled = quiet_poll(c, vn, quiet);
        if (polled == 0) {
            v = tv;
            e = ChainEnd::Transfer;
            break;
        }
        if (polled == 2) s_last_dirty_irq_pump_insns = g_dirty_ram_insns_run;
        v = vn;
        if (ret_on_page) {
            end = page_base + 0xFFC;
            if (ret - vn - 4 < end - vn) end = ret - 4;
        }
        if (!(to_vn && to->settled_epoch == epoch)) {
            e = ChainEnd::Lookup;
            break;
        }
        blk->stay_epoch = epoch;
        blk = to;
        if (!to->quick) {  // (the budget and the end are the next block's first test)
            e = ChainEnd::Block;
            break;
        }
    }
    q.blk = blk;
    q.v = v;
    q.end = end;
    q.top = top;
    *q.quiet = quiet;
    return e;
}

// How a mixed run ended.
enum class MixedEnd : uint8_t {
    Stop,        // *pv is the next instruction to run (same page, below the run's end)
    Transfer,    // *pv is the branch or jump; ctx->pc is where control goes (the dispatch's transfer follows)
    Sequential,  // *pv is a call that came back in place; execution goes on at `next` (the dispatch's step follows)
};

struct MixedRun {
    uint32_t top;      // top-level instructions executed (a transfer with its slot counts once)
    bool outcall;      // it called out since the plain state was last asked
    MixedEnd end;
    uint32_t next;     // for Sequential
};

// In the plain state, from *pv on its dirty page of RAM (at or above 0x10000,
// known dirty to the caller): runs ALU instructions, plain loads and stores,
// conditional branches (not the linking ones), J, JAL, JR and JALR whose
// delay slots are ALU instructions or plain loads and stores, at most
// `budget` top-level instructions and never the page's last word or the word
// before ret (the dispatch's step decides where those go on). A transfer the
// dispatch would only poll quietly for stays in the run, as in run_plain;
// `gen` is the dirty map generation the page was found dirty in.
inline MixedRun run_mixed(CPUState* c, uint32_t* pv, uint32_t ret, uint32_t budget, uint64_t count, bool allowed,
                          uint32_t gen)
{
    MixedRun out = {0, false, MixedEnd::Stop, 0};
    uint32_t v = *pv;
    uint32_t off;
    if (!fetch_offset(v, &off) || off < 0x10000 || (v & 3) || budget == 0) return out;
    const uint8_t* page = g_psx_ram + (off & ~0xFFFu);
    const uint32_t page_base = v & ~0xFFFu;
    // Transfers stay in the run on its page only, so whether a function-entry
    // hook lies on that page is asked once (tables are built only between runs).
    const bool entry_hooked = PSX_MOD_FUNCTION_ENTRY_GATE_AT(v);
    const bool stays = allowed && !entry_hooked;  // transfers may stay in the run
    // With ret off the page, every end is the page's last word.
    const bool ret_on_page = ret - page_base < 0x1000;
    auto end_from = [&](uint32_t from) {
        uint32_t e = page_base + 0xFFC;
        if (ret - from - 4 < e - from) e = ret - 4;
        return e;
    };
    uint32_t end = end_from(v);
    StoreGate gate = store_gate(c);
    // The decoded word at v is *cur while v == cur_pc (cur < stop, the end of its block).
    const DecodedOp* cur = nullptr;
    const DecodedOp* stop = nullptr;
    uint32_t cur_pc = 1;
    const uint32_t p_base = off & ~0xFFFu;  // blocks are keyed by RAM offset: mirrors share them
    // The decoded word at pc, checked against the word in RAM now; a block
    // looked up at pc lies in another cache slot than the block of pc - 4, so
    // an op taken before stays valid.
    // On a lookup, *fresh is set: cur is the first op of a block at pc.
    DecodedBlock* blk = nullptr;
    auto op_at = [&](uint32_t pc, bool* fresh) __attribute__((always_inline)) -> const DecodedOp* {
        uint32_t w;
        __builtin_memcpy(&w, page + (pc & 0xFFC), 4);
        if (__builtin_expect(pc == cur_pc && cur < stop, 1)) {
            if (__builtin_expect(cur->raw == w, 1)) return cur;
            g_decoded_words_stale++;  // rewritten since it was decoded: decode from here again
        }
        blk = decoded_block(p_base | (pc & 0xFFC), page + (pc & 0xFFC), (0x1000 - (pc & 0xFFC)) / 4);
        cur = blk->ops;
        stop = blk->ops + blk->count;
        cur_pc = pc;
        *fresh = true;
        return cur;
    };
    // The block at cur_pc is settled (block_settled) from cur to its end: its
    // words need no record, fetch or comparison with RAM. Cleared by any call
    // out or store to the page (which also begin a new epoch) and at its transfer.
    bool settled = false;
    // The settled block was just entered: from two plain words on, they run as one stretch (run_stretch).
    bool stretch_due = false;
    uint32_t epoch = next_settle_epoch();
    // The block a transfer that stayed in the run left from, while the block
    // it went to is looked up (its link is set from that lookup).
    DecodedBlock* link_from = nullptr;
    // The last quiet poll, while nothing was called since (see QuietPoll).
    QuietPoll quiet = {};
    // After the transfer at v and its slot (c->pc is where control goes; called: whether
    // either called out): stays in the run where the dispatch would only poll quietly and
    // go on there. False: the run ends at the transfer.
    auto transfer_on = [&](bool called) __attribute__((always_inline)) -> bool {
        const uint32_t vn = c->pc;
        // The block a transfer from here went to last time (see below).
        DecodedBlock* const to = blk->link;
        const bool to_vn = to->key == (p_base | (vn & 0xFFC)) + 1;
        // The dispatch's transfer, when it would only poll quietly and go on
        // here: nothing to leave for, the same page (so not 0) and aligned (v
        // is), no hook, no debugger poll due, no overlay candidate (known
        // when the last transfer from here went there in this epoch).
        if (!called && stays && gen == g_dirty_ram_code_gen && ((vn ^ v) & 0x1FFFF003u) == 0 && vn != ret &&
            ((count + out.top) & 4095) != 0 && (g_psx_call_bail | g_rfe_escape_pending) == 0 &&
            ((to_vn && blk->stay_epoch == epoch) || !overlay_loader_is_candidate(vn & 0x1FFFFFFF))) {
            const int polled = quiet_poll(c, vn, quiet);
            if (polled != 0) {
                if (polled == 2) s_last_dirty_irq_pump_insns = g_dirty_ram_insns_run;
                v = vn;
                if (ret_on_page) end = end_from(vn);
                // The block a transfer from here went to last time, when it
                // is the block at vn and still settled in this epoch: nothing
                // has changed its words, record or tags since it was proved,
                // so it runs without a lookup.
                if (to_vn && to->settled_epoch == epoch) {
                    blk->stay_epoch = epoch;
                    blk = to;
                    cur = to->ops;
                    stop = to->ops + to->count;
                    cur_pc = vn;
                    settled = true;
                    stretch_due = to->entry;
                } else {
                    link_from = blk;
                }
                return true;
            }
        }
        out.outcall = out.outcall || called;
        out.end = MixedEnd::Transfer;
        return false;
    };
    // One instruction at v (d); kFetch false while settled. False: the run ends.
    auto step = [&]<bool kFetch>(const DecodedOp& d, bool* tcalled) __attribute__((always_inline)) -> int {
        bool called = false, code_store = false;
        if (exec_plain_word<kFetch>(c, v, d, gate, &called, p_base, &code_store)) {
            g_dirty_ram_insns_run++;
            out.top++;
            v += 4;
            cur++;
            cur_pc = v;
            if (code_store | called) {
                settled = false;
                epoch = next_settle_epoch();
            }
            if (called) {
                quiet.known = false;
                if (!plain_state()) {
                    out.outcall = true;
                    return 0;
                }
                gate = store_gate(c);
            }
            return 1;
        }
        const uint32_t w = d.raw, op = d.op, rs = d.rs, rt = d.rt;
        const uint32_t fn = d.fn;
        const bool cond = d.kind == OpKind::Branch;
        const bool jump = d.kind == OpKind::Jump;
        const bool reg_jump = d.kind == OpKind::RegJump && (c->gpr[rs] & 3) == 0;
        if (!cond && !jump && !reg_jump) return 0;
        cur++;
        cur_pc = v + 4;
        bool unused = false;
        // A settled block holds its transfer's slot.
        const DecodedOp& slot = kFetch ? *op_at(v + 4, &unused) : *cur;
        if (!slot_runs_inline(c, v + 4, slot)) return 0;
        settled = false;
        cur_pc = 1;  // the block is looked up again after the transfer
        uint32_t next = v + 4;
        int result = 1;
        bool redirected = false, full_call = false;
        if (cond) {
            const uint32_t a = c->gpr[rs], b = c->gpr[rt];
            const bool taken = cond_branch_taken(op, rt, a, b);
            plain_step<kFetch>(c, v, rs, op >= 0x06 || op == 0x01 ? 0 : rt, 0, &called);
            run_slot_inline<kFetch>(c, v, slot, gate, &called, p_base, &code_store);  // aligned, writes no base: cannot redirect
            c->pc = taken ? v + 4 + ((uint32_t)(int32_t)(int16_t)w << 2) : v + 8;
        } else if (jump) {
            const uint32_t target = ((v + 4) & 0xF0000000u) | ((w & 0x3FFFFFFu) << 2);
            plain_step<kFetch>(c, v, op == 0x03 ? 31 : 0, 0, 0, &called);
            if (op == 0x03) c->gpr[31] = v + 8;
            redirected = run_slot_inline<kFetch>(c, v, slot, gate, &called, p_base, &code_store);
            if (redirected) {
            } else if (op == 0x02) {
                c->pc = target;
            } else if (!call_in_place(c, v, target, true, page)) {
                result = call_quietly(c, v, target, &next, 1, &called);
                full_call = true;
            }
        } else {
            const uint32_t a = c->gpr[rs], rd = (w >> 11) & 31;
            const bool link = fn == 0x09;
            plain_step<kFetch>(c, v, rs, rd, 0, &called);
            if (link && rd != 0) c->gpr[rd] = v + 8;
            c->gpr[0] = 0;
            const uint32_t probe = g_callret_watch_armed ? callret_begin(c, v, a) : kCallretUnwatched;
            redirected = run_slot_inline<kFetch>(c, v, slot, gate, &called, p_base, &code_store);
            if (redirected) {
            } else if (link && rd == 31) {
                if (!call_in_place(c, v, a, false, page)) {
                    result = call_quietly(c, v, a, &next, 0, &called);
                    full_call = true;
                }
            } else {
                c->pc = a;
            }
            if (probe != kCallretUnwatched) callret_end(probe, c, result);
        }
        g_dirty_ram_insns_run++;
        out.top++;
        // A full call may have run anything; a slot may have stored to the page.
        if (code_store | called | full_call) epoch = next_settle_epoch();
        if (result == 0) {
            // A nested call came back to its return address.
            out.outcall = true;
            out.end = MixedEnd::Sequential;
            out.next = next;
            return 0;
        }
        *tcalled = called;
        return 2;
    };
    while (out.top < budget && v != end) {
        int r = -1;
        bool called = false;
        if (__builtin_expect(settled, 1)) {
            if (__builtin_expect(stretch_due, 0)) {
                // Quick blocks through their transfers, linked one to the
                // next (run_quick_chain); else the block's plain words up to
                // its transfer in one stretch, then the step for the word it
                // stopped at.
                stretch_due = false;
                if (blk->quick && blk->link->quick) {  // a chain of one costs more than it saves
                    QuickChain q = {page, p_base, page_base, ret, gen, budget, epoch, count, stays,
                                    ret_on_page, &quiet, blk, v, end, out.top};
                    const ChainEnd e = run_quick_chain(c, q);
                    out.top = q.top;
                    v = q.v;
                    end = q.end;
                    blk = q.blk;
                    if (e == ChainEnd::Transfer) {
                        out.end = MixedEnd::Transfer;
                        break;
                    }
                    if (e == ChainEnd::Lookup) {
                        link_from = blk;
                        settled = false;
                        cur_pc = 1;
                        continue;
                    }
                    // At a settled block the chain did not run: its stretch or its step.
                    cur = blk->ops;
                    stop = blk->ops + blk->count;
                    cur_pc = v;
                    if (out.top >= budget || v == end) break;
                }
                uint32_t n = (uint32_t)(stop - cur);
                if (blk->lead >= 2) {
                    if (n > budget - out.top) n = budget - out.top;
                    if (n > (end - v) / 4) n = (end - v) / 4;
                    const uint64_t ran = run_stretch(c, blk, cur, n, v, gate.lean_vpage);
                    const uint32_t k = (uint32_t)(ran & kStretchWords);
                    if (ran & kStretchBranched) {
                        // It ended with a branch and its slot (one top-level
                        // instruction): the branch's transfer follows.
                        out.top += k - 1;
                        v += 4 * (k - 2);
                        settled = false;
                        cur_pc = 1;
                        c->pc = (uint32_t)(ran >> 32);
                        r = 2;
                    } else {
                        out.top += k;
                        v += 4 * k;
                        cur += k;
                        cur_pc = v;
                        if (out.top >= budget || v == end) break;
                    }
                }
            }
            if (r < 0) r = step.template operator()<false>(*cur, &called);
        } else {
            bool fresh = false;
            const DecodedOp& d = *op_at(v, &fresh);
            if (fresh) {
                if (link_from) {
                    link_from->link = blk;
                    link_from->stay_epoch = epoch;
                    link_from = nullptr;
                }
                settled = blk->settled_epoch == epoch;
                if (!settled && block_settled(cur, (uint32_t)(stop - cur), v, page + (v & 0xFFC))) {
                    blk->settled_epoch = epoch;
                    settled = true;
                }
                if (settled) {
                    stretch_due = blk->entry;
                    continue;  // from its first word, as a settled block
                }
            }
            r = step.template operator()<true>(d, &called);
        }
        // A transfer that ran with its slot: whether the run goes on where it went.
        if (r == 2) r = transfer_on(called) ? 1 : 0;
        if (r == 0) break;
    }
    *pv = v;
    return out;
}

}  // namespace interp
