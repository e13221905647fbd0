// One R3000A instruction on the CPU context. The order of the work per
// instruction matters and matches translated code: pending kernel load, mod
// hook, clamp sites, execution records, instruction cache, timing step,
// widescreen sites, the effect, then the kernel load-delay slot.
#include "cpu/interpreter.h"

#include "cpu/dirty_ram_dispatch.h"
#include "cpu/exec_phase.h"
#include "cpu/gte.h"
#include "cpu/gte_enhance.h"
#include "cpu/interp_exec.h"
#include "cpu/interp_internal.h"
#include "cpu/interp_probes.h"
#include "cpu/interp_sites.h"
#include "cpu/interp_ws_hooks.h"
#include "cpu/ls_shadow.h"
#include "cpu/pgxp.h"
#include "gpu/ws_sites.h"
#include "mods/interp_hooks.h"
#include "overlay/overlay_loader.h"
#include "runtime/dirty_ram.h"
#include "runtime/game_code.h"
#include "runtime/icache.h"
#include "runtime/interrupts.h"
#include "runtime/bios_registry.h"
#include "runtime/dispatch.h"
#include "runtime/exception.h"
#include "runtime/fntrace.h"
#include "runtime/traps.h"
#include "runtime/unknown_dispatch.h"
#include "runtime/translated_unit.h"

extern "C" {

// The pc, word and reason below describe an instruction only while this flag is set; a later
// refusal overwrites an earlier one.
uint8_t g_unsupported_seen = 0;
uint32_t g_unsupported_pc = 0;
uint32_t g_unsupported_insn = 0;
const char* g_unsupported_reason = nullptr;
int32_t g_nl_exit_code = 0;
int32_t g_precise_mode = 0;

}  // extern "C"

namespace {

// The reasons are constant texts, so g_unsupported_reason can keep the bare pointer without owning
// it.
constexpr const char* kReasonOpcode = "primary opcode";
constexpr const char* kReasonRegimm = "REGIMM rt";
constexpr const char* kReasonCop0 = "COP0 op";
constexpr const char* kReasonCop2 = "COP2 op";
constexpr const char* kReasonSlot = "control-transfer in delay slot";
constexpr const char* kReasonFetch = "fetch outside RAM";

// Registers an instruction touches, by primary opcode and by SPECIAL function:
// bit 0 rs, bit 1 rt, bit 2 rd, bit 3 r31.
constexpr uint8_t kOpRoles[64] = {
    0, 1, 0, 8, 3, 3, 1, 1, 3, 3, 3, 3, 3, 3, 3, 2,  // 0x00
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x10
    1, 1, 1, 1, 1, 1, 1, 0, 3, 3, 3, 3, 0, 0, 3, 0,  // 0x20
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x30
};
// ADDU has 7, meaning rs, rt and rd. For rd 4, rs 5 and rt 6, touched_mask turns that into bits 4,
// 5 and 6, or 0x70.
constexpr uint8_t kSpecialRoles[64] = {
    6, 0, 6, 6, 7, 0, 7, 7, 5, 5, 0, 0, 0, 0, 0, 0,  // 0x00
    4, 1, 4, 1, 0, 0, 0, 0, 3, 3, 3, 3, 0, 0, 0, 0,  // 0x10
    7, 7, 7, 7, 7, 7, 7, 7, 0, 0, 7, 7, 0, 0, 0, 0,  // 0x20
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x30
};

// Primary opcodes: 0 executed, 1 unsupported, 2 decided by a sub-field.
constexpr uint8_t kOpClass[64] = {
    0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x00
    2, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0x10
    0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 1,  // 0x20
    1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1,  // 0x30
};

inline uint32_t rs_of(uint32_t w) { return (w >> 21) & 31; }
inline uint32_t rt_of(uint32_t w) { return (w >> 16) & 31; }
inline uint32_t rd_of(uint32_t w) { return (w >> 11) & 31; }
inline uint32_t sa_of(uint32_t w) { return (w >> 6) & 31; }
inline uint32_t simm(uint32_t w) { return (uint32_t)(int32_t)(int16_t)w; }

inline uint32_t touched_mask(uint32_t w)
{
    const uint32_t op = w >> 26;
    uint32_t roles = op == 0 ? kSpecialRoles[w & 63] : kOpRoles[op];
    // Of the REGIMM branches, only rt 16 and 17 write r31, which the table cannot tell from the
    // primary opcode alone.
    if (op == 1 && (rt_of(w) & 0x1E) == 16) roles |= 8;
    return ((roles & 1u) << rs_of(w)) | (((roles >> 1) & 1u) << rt_of(w)) | (((roles >> 2) & 1u) << rd_of(w)) |
           (((roles >> 3) & 1u) << 31);
}

inline bool is_control_transfer(uint32_t w)
{
    const uint32_t op = w >> 26;
    // SYSCALL and BREAK are not counted here, so exec_delay_slot lets them run in a slot.
    return (op >= 1 && op <= 7) || (op == 0 && ((w & 63) == 8 || (w & 63) == 9));
}

void mark_unsupported(uint32_t pc, uint32_t word, const char* reason)
{
    // Only records the refusal. Nothing is unwound, and the caller returns normally, so the driver
    // has to look at the flag after the instruction.
    g_unsupported_seen = 1;
    g_unsupported_pc = pc;
    g_unsupported_insn = word;
    g_unsupported_reason = reason;
    g_dirty_ram_aborts++;
}

// The reason an instruction cannot be run, or null.
inline const char* unsupported_reason(uint32_t w)
{
    const uint32_t op = w >> 26;
    const uint8_t cls = kOpClass[op];
    if (cls == 0) return nullptr;
    if (cls == 1) return kReasonOpcode;
    const uint32_t rs = rs_of(w);
    if (op == 1) {
        const uint32_t rt = rt_of(w);
        return (rt == 0 || rt == 1 || rt == 16 || rt == 17) ? nullptr : kReasonRegimm;
    }
    if (op == 0x10) {
        if (rs == 0 || rs == 2 || rs == 4 || rs == 6) return nullptr;
        return (rs == 16 && (w & 63) == 16) ? nullptr : kReasonCop0;
    }
    // For COP2, rs of 16 and above means the command bit is set and the remaining bits belong to
    // the GTE command; below that only the four register moves are accepted.
    return (rs == 0 || rs == 2 || rs == 4 || rs == 6 || rs >= 16) ? nullptr : kReasonCop2;
}

// An address error, taken the way the processor takes it (BD cleared).
int address_error(CPUState* c, uint32_t pc, uint32_t addr, uint32_t code)
{
    c->cop0[8] = addr;
    // The mask clears BD and the exception code field before the new code goes in at bit 2: code
    // 4, a load or jump error, gives 0x10, and code 5, a store error, gives 0x14.
    c->cop0[PSX_COP0_CAUSE] = (c->cop0[PSX_COP0_CAUSE] & 0x7FFFFF83u) | (code << 2);
    const uint32_t sr = c->cop0[PSX_COP0_SR];
    // Pushes the three-level mode and interrupt stack by two bits. Low bits 0x03 become 0x0C, so
    // the handler starts in kernel mode with interrupts off, and RFE can pop the old pair back.
    c->cop0[PSX_COP0_SR] = (sr & ~0x3Fu) | ((sr & 0xFu) << 2);
    c->cop0[PSX_COP0_EPC] = pc;
    // SR bit 22 selects the exception vector in ROM instead of the one in RAM.
    c->pc = (sr & (1u << 22)) ? 0xBFC00180u : 0x80000080u;
    return 1;
}

inline void set_reg(CPUState* c, uint32_t r, uint32_t v)
{
    // Any register may be named, r0 included; clearing r0 afterwards discards such a write without
    // a test on r.
    c->gpr[r] = v;
    c->gpr[0] = 0;
}

inline void pgxp_alu(CPUState* c, uint32_t w, uint32_t result, uint32_t a, uint32_t b)
{
    if (__builtin_expect(g_pgxp_active != 0, 0)) psx_pgxp_alu(c, w, result, a, b);
}

// The delay slot of a branch or jump; false when the slot redirected control.
inline bool run_slot(CPUState* c, uint32_t pc)
{
    return exec_delay_slot(c, pc + 4) == 0;
}

// The caller has already settled the decision and the target, so the slot may overwrite the tested
// register. A redirect from the slot keeps its own pc. An untaken branch also returns 1, because
// *next would run the slot again: a branch at 0x80010000 goes on at 0x80010008.
int finish_branch(CPUState* c, uint32_t pc, bool taken, uint32_t target)
{
    if (!run_slot(c, pc)) return 1;
    c->pc = taken ? target : pc + 8;
    return 1;
}

}  // namespace

extern "C" {

// JAL, and JALR with rd = 31: a nested host call where the target can run
// natively, else interpreted in place or dispatched.
int interp_call_after_slot(CPUState* c, uint32_t pc, uint32_t target, uint32_t* next, int jal)
{
    const uint32_t ra = pc + 8;
    // Read after the delay slot has run, so a stack adjustment made there belongs to the value the
    // callee must give back.
    const uint32_t sp = c->gpr[PSX_REG_SP];
    // In these modes the call becomes a plain jump. No host frame is nested, and the guest's own
    // return jump later brings control back.
    if (g_ls_replay_active || g_precise_mode || interp::in_span(pc)) {
        c->pc = target;
        return 1;
    }
    // Zero is the marker for a callee that came back normally; a value left here afterwards names
    // where execution continues. It is set again before the overlay attempt for the same reason.
    c->pc = 0;
    int ran = interp_enter_compiled(c, target);
    if (!ran) {
        c->pc = 0;
        ran = overlay_loader_call_native(c, target);
    }
    if (ran) {
        // A bail or a named pc goes straight to the driver. Only a callee that seems to have
        // returned has its r31 and sp compared.
        if (g_psx_call_bail || c->pc != 0) return 1;
        if (psx_call_contract(c, ra, sp)) return 1;
        return dirty_ram_finish_call_return(c, ra, next);
    }
    // A JAL target must also hold a plausible first word, while a JALR target is accepted on its
    // dirty page alone. Whatever fails here goes to the dispatcher.
    if (is_local_dirty_target(target) && (!jal || dirty_ram_word_looks_decodable(fetch_word(target)))) {
        c->pc = target;
        return 1;
    }
    return dispatch_nonlocal_call(c, target, ra, next);
}

}  // extern "C"

namespace {

// The R3000A's merge of an unaligned word load into rt.
inline uint32_t load_lwl_lwr(CPUState* c, uint32_t op, uint32_t addr, uint32_t old, uint32_t rt, uint32_t mask)
{
    return op == 0x22 ? psx_lwl(c, addr, old, rt, mask) : psx_lwr(c, addr, old, rt, mask);
}

int exec_special(CPUState* c, uint32_t pc, uint32_t w, uint32_t* next)
{
    const uint32_t rs = rs_of(w), rt = rt_of(w), rd = rd_of(w);
    // Both operands are copied before any write, so rd may name the same register as rs or rt.
    const uint32_t a = c->gpr[rs], b = c->gpr[rt];
    uint32_t r;
    switch (w & 63) {
    case 0x00: r = b << sa_of(w); break;
    case 0x02: r = b >> sa_of(w); break;
    case 0x03: r = (uint32_t)((int32_t)b >> sa_of(w)); break;
    // Variable shifts use the low five bits of rs: an amount of 33 shifts by 1. The mask also
    // keeps the host shift within its defined range.
    case 0x04: r = b << (a & 31); break;
    case 0x06: r = b >> (a & 31); break;
    case 0x07: r = (uint32_t)((int32_t)b >> (a & 31)); break;
    case 0x08:  // JR
    case 0x09: {  // JALR
        // A misaligned target faults on the jump itself, before the link register is written or
        // the slot runs.
        if (a & 3) return address_error(c, pc, a, 4);
        const bool link = (w & 63) == 9;
        if (link && rd != 0) set_reg(c, rd, pc + 8);
        // A watch opened here must be closed on both ways out, the redirected slot and the
        // finished jump.
        const uint32_t slot = g_callret_watch_armed ? callret_begin(c, pc, a) : kCallretUnwatched;
        if (!run_slot(c, pc)) {
            if (slot != kCallretUnwatched) callret_end(slot, c, 1);
            return 1;
        }
        int res = 1;
        // Only a link in r31 is treated as a call, since psx_call_contract compares r31 with the
        // return address. With another link register the JALR is a plain jump.
        if (link && rd == PSX_REG_RA)
            res = interp_call_after_slot(c, pc, a, next, 0);
        else
            c->pc = a;
        if (slot != kCallretUnwatched) callret_end(slot, c, res);
        return res;
    }
    case 0x0C:  // SYSCALL
        // The handler finds the address of the SYSCALL in c->pc. Zero left there means go on at
        // *next; anything else is taken as the new pc.
        c->pc = pc;
        psx_syscall(c, (w >> 6) & 0xFFFFF);
        return c->pc != 0 ? 1 : 0;
    case 0x0D: psx_break(c, (w >> 6) & 0xFFFFF, pc); return 0;
    case 0x10: set_reg(c, rd, psx_op_mfhi(c)); return 0;
    case 0x11: c->hi = a; return 0;
    case 0x12: set_reg(c, rd, psx_op_mflo(c)); return 0;
    case 0x13: c->lo = a; return 0;
    // Multiplies and divides leave their result in HI and LO, so they jump past the shared
    // register write, where r would be unset.
    case 0x18: psx_op_mult(c, a, b); goto muldiv;
    case 0x19: psx_op_multu(c, a, b); goto muldiv;
    case 0x1A: psx_op_div(c, a, b); goto muldiv;
    case 0x1B: psx_op_divu(c, a, b); goto muldiv;
    case 0x20:
    case 0x21: r = a + b; break;
    case 0x22:
    case 0x23: r = a - b; break;
    case 0x24: r = a & b; break;
    case 0x25: r = a | b; break;
    case 0x26: r = a ^ b; break;
    case 0x27: r = ~(a | b); break;
    case 0x2A: r = (int32_t)a < (int32_t)b ? 1 : 0; break;
    case 0x2B: r = a < b ? 1 : 0; break;
    default: return 0;  // unassigned: no operation
    }
    // The hook sees the registers before rd is written, and both the register and the PGXP record
    // then get the replaced value.
    if (__builtin_expect(g_ws_interp_hooks != 0, 0)) r = interp::ws_special_result(c, pc, w, r);
    set_reg(c, rd, r);
    pgxp_alu(c, w, r, a, b);
    return 0;
muldiv:
    if (__builtin_expect(g_pgxp_active != 0, 0)) psx_pgxp_muldiv(c, w, c->hi, c->lo, a, b);
    return 0;
}

int exec_regimm(CPUState* c, uint32_t pc, uint32_t w)
{
    const uint32_t rt = rt_of(w);
    const uint32_t v = c->gpr[rs_of(w)];
    // Bit 0 of rt selects greater-or-equal over less-than, and bit 4 adds the link, so four
    // encodings share this path.
    bool taken = (rt & 1) ? (int32_t)v >= 0 : (int32_t)v < 0;
    if (__builtin_expect(g_ws_interp_hooks != 0, 0)) taken = interp::ws_branch_taken(c, pc, w, taken);
    // The link is written whether or not the branch is taken. It must follow the test and the
    // hook, which both read rs, because rs may be r31.
    if (rt & 16) set_reg(c, PSX_REG_RA, pc + 8);
    // The offset counts words from the slot: an immediate of 0xFFFF is -1, giving pc + 4 - 4, a
    // branch to itself.
    return finish_branch(c, pc, taken, pc + 4 + (simm(w) << 2));
}

int exec_cop0(CPUState* c, uint32_t pc, uint32_t w, uint32_t cop0_read)
{
    const uint32_t rs = rs_of(w), rt = rt_of(w), rd = rd_of(w);
    if (rs == 16) {  // RFE
        c->cop0[PSX_COP0_SR] = psx_op_rfe_sr(c->cop0[PSX_COP0_SR]);
        psx_rfe_mark_escape();
        return 0;
    }
    if (rs == 0 || rs == 2) {  // MFC0, CFC0: arrives like a load
        set_reg(c, rt, cop0_read);
        // The credit is cleared through the current index before the index returns to 0; in the
        // other order entry 0 would be cleared and the current one left standing.
        c->load_credit[c->load_credit_index] = 0;
        c->load_credit_index = 0;
        c->load_commit_credit = 0;
        c->load_pending_target = (uint8_t)rt;
        return 0;
    }
    // MTC0, CTC0
    const uint32_t v = c->gpr[rt];
    // Software can change only the two software interrupt bits of CAUSE: writing 0xFFFFFFFF over
    // 0x20 leaves 0x320.
    if (rd == PSX_COP0_CAUSE)
        c->cop0[rd] = (c->cop0[rd] & ~0x300u) | (v & 0x300u);
    else
        c->cop0[rd] = v;
    if (rd != PSX_COP0_SR && rd != PSX_COP0_CAUSE) return 0;
    const uint32_t sr = c->cop0[PSX_COP0_SR];
    // Needs a software interrupt that is both pending and unmasked, with interrupts enabled: CAUSE
    // 0x100 with SR 0x101 polls, with SR 0x100 it does not.
    if (!((c->cop0[PSX_COP0_CAUSE] & sr & 0x300u) && (sr & 1))) return 0;
    // A software interrupt was raised or enabled: poll at once.
    const uint32_t resume = pc + 4;
    g_dirty_safe_resume_pc = resume;
    // The poll sees the instruction after this one as the current pc. If c->pc still equals it
    // afterwards, nothing was delivered and the driver goes on at *next.
    c->pc = resume;
    psx_check_interrupts(c);
    g_dirty_safe_resume_pc = 0;
    return c->pc != resume ? 1 : 0;
}

int exec_cop2(CPUState* c, uint32_t w)
{
    const uint32_t rs = rs_of(w), rt = rt_of(w);
    const uint8_t rd = (uint8_t)rd_of(w);
    switch (rs) {
    case 0:
    case 2: {
        psx_gte_read(c, (uint8_t)rt);
        const uint32_t v = rs == 0 ? gte_read_data(c, rd) : gte_read_ctrl(c, rd);
        set_reg(c, rt, v);
        if (__builtin_expect(g_pgxp_active != 0, 0)) psx_pgxp_cop2(c, w, v, 0);
        return 0;
    }
    case 4:
    case 6: {
        const uint32_t v = c->gpr[rt];
        // The stall comes before the write, so the time for a GTE command still running is charged
        // before its registers change.
        psx_gte_stall(c);
        if (rs == 4)
            gte_write_data(c, rd, v);
        else
            gte_write_ctrl(c, rd, v);
        if (__builtin_expect(g_pgxp_active != 0, 0)) psx_pgxp_cop2(c, w, v, 0);
        return 0;
    }
    default: gte_execute(c, w & 0x1FFFFFFu); return 0;
    }
}

}  // namespace

extern "C" {

int exec_one_fetched(CPUState* c, uint32_t pc, uint32_t w, uint32_t* next)
{
    using interp::s_ld_pend;
    *next = pc + 4;
    bool outcall = false;
    // An instruction completed here skips all the numbered steps below, so a step added there does
    // not run for it.
    if (interp::plain_state() && interp::exec_alu_plain(c, pc, w, &outcall)) return 0;
    const uint32_t op = w >> 26;

    // The refusal comes before the first step, so no register, pending load or timing state has
    // changed; 0 is returned with *next at pc + 4.
    if (const char* why = unsupported_reason(w)) {
        mark_unsupported(pc, w, why);
        return 0;
    }

    // 1. Pending kernel load: commit it once its delay slot has passed; an
    // LWL/LWR of the same register in the slot merges with the new value.
    if (__builtin_expect(s_ld_pend.armed != 0, 0)) {
        // After a load at A, the instruction at A + 4 finds age 0, sets it to 1 and still sees the
        // old value; the one at A + 8 finds age 1 and commits first. The masked compare matches
        // LWL and LWR together.
        if (s_ld_pend.age != 0 || ((w & 0xEC000000u) == 0x88000000u && rt_of(w) == s_ld_pend.rt))
            interp::ld_pend_commit(c);
        else
            s_ld_pend.age = 1;
    }

    // 2. Mod instruction hooks.
    if (__builtin_expect(PSX_MOD_INSTRUCTION_GATE != 0, 0)) psx_mod_instruction(c, pc, w);

    // 3. A load by kernel code keeps its old value visible for one instruction.
    const bool is_load = op >= 0x20 && op <= 0x26;
    // Kernel code here means the BIOS ROM range or the first 64 KB of RAM, whichever segment the
    // pc uses. Loads into r0 have nothing to delay.
    const bool kernel_load = is_load && rt_of(w) != 0 &&
                             ((pc & 0x1FF80000u) == 0x1FC00000u || (pc & 0x1FFF0000u) == 0);
    const uint32_t kernel_old = kernel_load ? c->gpr[rt_of(w)] : 0;

    // 4. Draw-distance clamp sites.
    if (__builtin_expect(g_psx_draw_distance_clamp_live != 0, 0)) {
        const PSXDrawDistanceClampSite* s = psx_draw_distance_clamp_find(pc, w);
        if (s && psx_game_address_in_text(pc)) {
            // The compare is signed, so negative values pass unchanged: with a maximum of 4096,
            // 5000 becomes 4096 and -1 stays.
            if ((int32_t)c->gpr[s->reg] > s->max) c->gpr[s->reg] = (uint32_t)s->max;
            c->gpr[0] = 0;
        }
    }

    // 5. Records of executed code.
    interp::note_executed(pc);

    // 6. MFC0/CFC0 read the register before any charge can move time.
    const uint32_t cop0_read = op == 0x10 ? c->cop0[rd_of(w)] : 0;

    // 7. Instruction fetch timing.
    interp::fetch_timing(c, pc);

    // 8. The timing step (loads take theirs inside the load functions).
    const uint32_t mask = touched_mask(w);
    // Loads receive the same mask through their load functions; stepping them here as well would
    // charge them twice.
    if (!is_load) interp::credit_step(c, mask);

    // 9. Widescreen backdrop sites replace the whole instruction.
    if (__builtin_expect(g_ws_interp_hooks != 0, 0) && interp::ws_backdrop_site(c, pc, w)) return 0;

    const uint32_t rs = rs_of(w), rt = rt_of(w);
    int result = 0;
    switch (op) {
    case 0x00: result = exec_special(c, pc, w, next); break;
    case 0x01: result = exec_regimm(c, pc, w); break;
    case 0x02:  // J
    case 0x03: {  // JAL
        // The top four bits come from the slot's address, not the jump's. With pc 0x80010000 and a
        // field of 0x4000, the target is 0x80010000.
        const uint32_t target = ((pc + 4) & 0xF0000000u) | ((w & 0x3FFFFFFu) << 2);
        // Linked before the slot runs, so an instruction in the slot already sees the new r31.
        if (op == 0x03) set_reg(c, PSX_REG_RA, pc + 8);
        if (!run_slot(c, pc)) return 1;
        if (op == 0x02) {
            c->pc = target;
            return 1;
        }
        return interp_call_after_slot(c, pc, target, next, 1);
    }
    case 0x04:
    case 0x05:
    case 0x06:
    case 0x07: {
        const int32_t a = (int32_t)c->gpr[rs];
        bool taken;
        switch (op) {
        case 0x04: taken = c->gpr[rs] == c->gpr[rt]; break;
        case 0x05: taken = c->gpr[rs] != c->gpr[rt]; break;
        case 0x06: taken = a <= 0; break;
        default: taken = a > 0; break;
        }
        // Must precede the slot, because the hook reads rs again and the slot may change it.
        if (__builtin_expect(g_ws_interp_hooks != 0, 0)) taken = interp::ws_branch_taken(c, pc, w, taken);
        return finish_branch(c, pc, taken, pc + 4 + (simm(w) << 2));
    }
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x0E:
    case 0x0F: {
        const uint32_t a = c->gpr[rs];
        // Opcodes from 0x0C up take the immediate zero-extended, those below sign-extended: 0xFFFF
        // is 65535 for ORI but -1 for ADDIU.
        const uint32_t imm = op >= 0x0C ? (w & 0xFFFFu) : simm(w);
        uint32_t r;
        switch (op) {
        case 0x08:
        case 0x09: r = a + imm; break;
        case 0x0A: r = (int32_t)a < (int32_t)imm ? 1 : 0; break;
        // The immediate is sign-extended first and then compared unsigned, so 0xFFFF becomes
        // 0xFFFFFFFF and the result is 1 for every other value of rs.
        case 0x0B: r = a < imm ? 1 : 0; break;
        case 0x0C: r = a & imm; break;
        case 0x0D: r = a | imm; break;
        case 0x0E: r = a ^ imm; break;
        default: r = imm << 16; break;
        }
        if (__builtin_expect(g_ws_interp_hooks != 0, 0)) r = interp::ws_immediate_result(c, pc, w, r);
        set_reg(c, rt, r);
        pgxp_alu(c, w, r, a, imm);
        break;
    }
    case 0x10: result = exec_cop0(c, pc, w, cop0_read); break;
    case 0x12: result = exec_cop2(c, w); break;
    case 0x20:  // LB
    case 0x24:  // LBU
    {
        const uint32_t addr = c->gpr[rs] + simm(w);
        const uint32_t b = psx_cyc_load_byte(c, addr, rt, mask);
        // Byte 0x80 becomes 0xFFFFFF80 for LB and stays 0x80 for LBU.
        const uint32_t v = op == 0x20 ? (uint32_t)(int32_t)(int8_t)b : (b & 0xFFu);
        set_reg(c, rt, v);
        if (__builtin_expect(g_pgxp_active != 0, 0)) psx_pgxp_load(c, w, addr, v);
        break;
    }
    case 0x21:  // LH
    case 0x25:  // LHU
    {
        const uint32_t addr = c->gpr[rs] + simm(w);
        // Checked before the load function is called, so a misaligned address neither reads memory
        // nor changes rt.
        if (addr & 1) return address_error(c, pc, addr, 4);
        const uint32_t h = psx_cyc_load_half(c, addr, rt, mask);
        uint32_t v = op == 0x21 ? (uint32_t)(int32_t)(int16_t)h : (h & 0xFFFFu);
        if (__builtin_expect(g_ws_interp_hooks != 0, 0)) v = ws_clip_edge_load(pc, v);
        set_reg(c, rt, v);
        if (__builtin_expect(g_pgxp_active != 0, 0)) psx_pgxp_load(c, w, addr, v);
        break;
    }
    case 0x23: {  // LW
        const uint32_t addr = c->gpr[rs] + simm(w);
        if (addr & 3) return address_error(c, pc, addr, 4);
        uint32_t v = psx_cyc_load_word(c, addr, rt, mask);
        if (__builtin_expect(g_ws_interp_hooks != 0, 0)) v = interp::ws_load_word(pc, v);
        set_reg(c, rt, v);
        if (__builtin_expect(g_pgxp_active != 0, 0)) psx_pgxp_load(c, w, addr, v);
        break;
    }
    case 0x22:  // LWL
    case 0x26:  // LWR
    {
        const uint32_t addr = c->gpr[rs] + simm(w);
        // The old rt supplies the bytes that the load does not replace. For kernel code, step 1
        // has already committed a pending load of the same register, so the second half of an
        // LWL/LWR pair builds on the first.
        const uint32_t v = load_lwl_lwr(c, op, addr, c->gpr[rt], rt, mask);
        set_reg(c, rt, v);
        if (__builtin_expect(g_pgxp_active != 0, 0)) psx_pgxp_load(c, w, addr, v);
        break;
    }
    case 0x28:  // SB
    case 0x29:  // SH
    case 0x2B:  // SW
    {
        const uint32_t addr = c->gpr[rs] + simm(w);
        uint32_t v = c->gpr[rt];
        if (op == 0x29 && (addr & 1)) return address_error(c, pc, addr, 5);
        if (op == 0x2B && (addr & 3)) return address_error(c, pc, addr, 5);
        // Set before the write, so code reached from the write callback can tell which instruction
        // is storing. The other stores keep the same order.
        g_debug_last_store_pc = pc;
        if (op == 0x28) {
            c->write8(addr, v & 0xFFu);
        } else if (op == 0x29) {
            // Only the stored value is replaced; rt itself keeps what the guest computed.
            if (__builtin_expect(g_ws_interp_hooks != 0, 0) && psx_ws_is_backdrop_site(pc)) v = psx_ws_backdrop_x(v);
            c->write16(addr, v & 0xFFFFu);
        } else {
            c->write32(addr, v);
        }
        if (__builtin_expect(g_pgxp_active != 0, 0)) psx_pgxp_store(c, w, addr, v);
        break;
    }
    case 0x2A:  // SWL
    case 0x2E:  // SWR
    {
        const uint32_t addr = c->gpr[rs] + simm(w);
        g_debug_last_store_pc = pc;
        if (op == 0x2A)
            psx_swl(c, addr, c->gpr[rt]);
        else
            psx_swr(c, addr, c->gpr[rt]);
        if (__builtin_expect(g_pgxp_active != 0, 0)) psx_pgxp_store(c, w, addr, c->gpr[rt]);
        break;
    }
    case 0x32: {  // LWC2
        const uint32_t addr = c->gpr[rs] + simm(w);
        psx_gte_stall(c);
        const uint32_t v = psx_cyc_lwc2_read(c, addr);
        gte_write_data(c, (uint8_t)rt, v);
        if (__builtin_expect(g_pgxp_active != 0, 0)) psx_pgxp_cop2(c, w, v, addr);
        break;
    }
    case 0x3A: {  // SWC2
        const uint32_t addr = c->gpr[rs] + simm(w);
        psx_gte_stall(c);
        g_debug_last_store_pc = pc;
        const uint32_t v = gte_read_data(c, (uint8_t)rt);
        c->write32(addr, v);
        gte_precision_store_word(addr, (uint8_t)rt);
        if (__builtin_expect(g_pgxp_active != 0, 0)) psx_pgxp_cop2(c, w, v, addr);
        break;
    }
    default: break;  // classified unsupported above
    }

    // 13. Kernel load delay: the new value waits one instruction.
    if (kernel_load) {
        const uint32_t now = c->gpr[rt];
        // An unchanged value needs no delay, as old and new look the same to the next instruction.
        if (now != kernel_old) {
            // There is room for one pending load. In back-to-back loads of r2 and r3, r2 is
            // committed here before r3 takes the record; a second load of the same register simply
            // replaces the first.
            if (s_ld_pend.armed && s_ld_pend.rt != rt && s_ld_pend.rt != 0) interp::ld_pend_commit(c);
            c->gpr[rt] = kernel_old;
            s_ld_pend = {1, 0, rt, now};
            c->gpr[0] = 0;
        }
    }
    return result;
}

int exec_delay_slot(CPUState* c, uint32_t slot_pc)
{
    uint32_t off;
    if (!interp::fetch_offset(slot_pc, &off)) {
        // The refused slot reports 0, as if it had run, so the branch still sets its pc; the flag
        // is what stops the driver.
        mark_unsupported(slot_pc, 0, kReasonFetch);
        return 0;
    }
    const uint32_t w = interp::ram_word(off);
    if (is_control_transfer(w)) {
        mark_unsupported(slot_pc, w, kReasonSlot);
        return 0;
    }
    uint32_t next;
    // The slot's own next address is dropped, since the branch decides where to go. Only the
    // redirect result matters.
    const int r = interp::exec_one(c, slot_pc, w, &next);
    g_dirty_ram_insns_run++;
    return r;
}

int interp_fetch_offset(uint32_t addr, uint32_t* offset)
{
    uint32_t off;
    if (!interp::fetch_offset(addr, &off)) return 0;
    // Written only on success, and a null pointer is allowed for callers that just want the yes or
    // no.
    if (offset) *offset = off;
    return 1;
}

uint32_t fetch_word(uint32_t addr)
{
    uint32_t off;
    // Zero is also the encoding of a NOP, so the result alone does not tell an unfetchable address
    // from real code.
    return interp::fetch_offset(addr, &off) ? interp::ram_word(off) : 0;
}

int is_local_dirty_target(uint32_t addr)
{
    uint32_t off;
    // The offset limit keeps the first 64 KB of RAM out even when its pages are dirty.
    return interp::fetch_offset(addr, &off) && off >= 0x10000 && dirty_ram_is_dirty(addr) ? 1 : 0;
}

int dirty_ram_word_looks_decodable(uint32_t w) { return interp::looks_decodable(w) ? 1 : 0; }

// --- Calls ---

int psx_call_contract(CPUState* c, uint32_t ra, uint32_t sp)
{
    if (g_psx_call_bail) {
        // The unwinding ends at the level whose return address and stack pointer both match; pc
        // goes back to zero so the call looks like a normal return. Any other level passes the
        // bail on.
        if (c->pc == ra && c->gpr[PSX_REG_SP] == sp) {
            g_psx_call_bail = 0;
            g_psx_bail_resolved++;
            c->pc = 0;
            return 0;
        }
        return 1;
    }
    if (c->gpr[PSX_REG_SP] == sp && c->gpr[PSX_REG_RA] == ra) return 0;
    g_psx_call_bail = 1;
    g_psx_bail_first++;
    psx_bail_record(ra, sp, c->gpr[PSX_REG_RA], c->gpr[PSX_REG_SP]);
    // The callee's r31 says where the guest really wants to go. If ra was 0x80010008 and r31 comes
    // back as 0x80020000, execution unwinds towards 0x80020000.
    c->pc = c->gpr[PSX_REG_RA];
    return 1;
}

int dirty_ram_finish_call_return(CPUState* c, uint32_t ra, uint32_t* next)
{
    const uint32_t saved = c->pc;
    const int r = interp::poll_at(c, ra, DIRTY_PUMP_AFTER_CALL);
    if (r != 0) return 1;
    // Without a redirect the poll must leave no trace in c->pc, so the value from before it is put
    // back.
    c->pc = saved;
    *next = ra;
    return 0;
}

int dispatch_nonlocal_call(CPUState* c, uint32_t target, uint32_t ra, uint32_t* next)
{
    c->pc = 0;
    // Saved and restored around the dispatch, because the call may itself nest inside another
    // phase.
    const int phase = g_exec_phase;
    g_exec_phase = 3;
    psx_dispatch_call(c, target, ra);
    g_exec_phase = phase;
    // Tested before c->pc, as a bail also leaves a pc behind and would otherwise be reported as
    // 12.
    if (g_psx_call_bail) {
        g_nl_exit_code = 11;
        return 1;
    }
    if (c->pc != 0) {
        g_nl_exit_code = 12;
        return 1;
    }
    // Set before the poll, so a call that returned still reads 13 when an interrupt then redirects
    // execution.
    g_nl_exit_code = 13;
    if (interp::poll_at(c, ra, DIRTY_PUMP_AFTER_CALL) != 0) return 1;
    c->pc = 0;
    *next = ra;
    return 0;
}

// --- Debugger interface ---

void interp_init(void) {}
void interp_break_clear_all(void) {}
void interp_trace_enable(int) {}
int interp_step(CPUState*) { return 0; }
int interp_run(CPUState*, uint32_t) { return 0; }
int interp_hit_breakpoint(uint32_t) { return 0; }
// Nothing is stored, so the result is -1 for every address; the hit and remove calls accordingly
// report 0.
int interp_break_add(uint32_t) { return -1; }
int interp_break_remove(uint32_t) { return 0; }
int interp_trace_count(void) { return 0; }
int interp_trace_get(int, uint32_t*, uint32_t*) { return 0; }

}  // extern "C"
