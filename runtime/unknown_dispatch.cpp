// Guest control at an address without translated code. A few instructions
// there may form a trampoline whose target can be computed (a register jump,
// the kernel-call stub, a direct jump, a constant or jump-table jump); anything
// else is recorded and, unless asked to survive, stops the run with a report.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "cpu/dirty_ram_dispatch.h"
#include "debug/debug_server.h"
#include "runtime/cpu_state.h"
#include "runtime/dispatch.h"
#include "runtime/exception.h"
#include "runtime/fatal.h"
#include "runtime/interrupts.h"
#include "runtime/memory.h"
#include "runtime/scheduler.h"
#include "runtime/unknown_dispatch.h"

namespace {

// psx_unknown_dispatch answers through c->pc: it first takes the sentinel, zero and one fixed
// physical address, then refuses misaligned targets, then has follow_trampoline decode the guest
// words there. What is left is recorded, and fail_fast decides whether the run stops in trap_crash
// or goes on with pc 0. misaligned_target builds its text in a static buffer through report_add
// and ram_scan, so it resets that buffer before the first piece.
constexpr uint32_t kSentinel = 0x80000048u;
int32_t s_fail_fast = -1;

bool fail_fast()
{
    if (s_fail_fast < 0) {
        const char* v = std::getenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH");
        // Unset, empty or any value not starting with '0' stops the run; the answer is cached, so
        // later changes of the environment are not seen.
        s_fail_fast = (!v || v[0] != '0') ? 1 : 0;
    }
    return s_fail_fast != 0;
}

uint32_t sext16(uint32_t w) { return (uint32_t)(int32_t)(int16_t)(w & 0xFFFF); }
uint32_t op_of(uint32_t w) { return w >> 26; }
uint32_t rs_of(uint32_t w) { return (w >> 21) & 31; }
uint32_t rt_of(uint32_t w) { return (w >> 16) & 31; }
uint32_t rd_of(uint32_t w) { return (w >> 11) & 31; }
// The mask leaves out only the rs field, so the rest must be exactly 8: 0x01000008 is jr r8.
bool is_jr(uint32_t w, uint32_t reg) { return (w & 0xFC1FFFFFu) == 8 && rs_of(w) == reg; }

void set_reg(CPUState* c, uint32_t r, uint32_t v)
{
    if (r != 0) c->gpr[r] = v;
}

// The target of a trampoline at a, or false when the words are none of the known forms.
bool follow_trampoline(CPUState* c, uint32_t a, uint32_t* target)
{
    const uint32_t w0 = c->read32(a), w1 = c->read32(a + 4), w2 = c->read32(a + 8);
    switch (op_of(w0)) {
    case 0:  // jr rs
        if ((w0 & 0x3F) != 8) return false;
        *target = c->gpr[rs_of(w0)];
        return true;
    case 9: {  // addiu rt, zero, imm; jr rt; [addiu rY, zero, imm2]: the kernel-call stub
        const uint32_t rt = rt_of(w0);
        if (rs_of(w0) != 0 || !is_jr(w1, rt)) return false;
        *target = sext16(w0);
        // This word is the jr's delay slot, which runs before the target does, so its effect is
        // applied now: 0x240A00A0, 0x01400008, 0x2409003F give target 0xA0 and r9 = 0x3F.
        if ((w2 & 0xFFE00000u) == 0x24000000u) set_reg(c, rt_of(w2), sext16(w2));
        return true;
    }
    // The low 28 bits come from the word, the top four from a: 0x08008000 at 0x80010000 goes to
    // 0x80020000.
    case 2:  // j
        *target = (a & 0xF0000000u) | ((w0 & 0x03FFFFFFu) << 2);
        return true;
    case 15: {  // lui rt, hi; ori/addiu rt, rt, lo; then jr rt or a jump-table load
        const uint32_t rt = rt_of(w0);
        if (rs_of(w1) != rt || rt_of(w1) != rt) return false;
        uint32_t v;
        // ORI takes its half unsigned, ADDIU signed: with 0x8001 above and 0x8000 below, v is
        // 0x80018000 or 0x80008000.
        if (op_of(w1) == 13)
            v = (w0 << 16) | (w1 & 0xFFFF);
        else if (op_of(w1) == 9)
            v = (w0 << 16) + sext16(w1);
        else
            return false;
        if (is_jr(w2, rt)) {
            *target = v;
            return true;
        }
        // sll rD, rI, 2; add(u) rt, rt, rD; lw rt, off(rt); [nop]; jr rt
        if ((w2 & 0xFC0007FFu) != 0x80) return false;
        const uint32_t rd = rd_of(w2), ri = rt_of(w2);
        const uint32_t w3 = c->read32(a + 12), w4 = c->read32(a + 16);
        // Masking out bit 0 of the function code lets both add and addu through.
        if ((w3 & 0xFC0007FEu) != 0x20 || rs_of(w3) != rt || rt_of(w3) != rd || rd_of(w3) != rt) return false;
        if ((w4 >> 16) != (0x8C00u | rt << 5 | rt)) return false;
        uint32_t w5 = c->read32(a + 20);
        // A zero word is a nop, here filling the load's delay slot; one is skipped, no more.
        if (w5 == 0) w5 = c->read32(a + 24);
        if (!is_jr(w5, rt)) return false;
        *target = c->read32(v + 4 * c->gpr[ri]);
        return true;
    }
    default:
        return false;
    }
}

// --- Misaligned-target report ---

constexpr size_t kReportCap = 16384;
char s_report[kReportCap];
size_t s_report_len = 0;

void report_add(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // s_report_len stays below the capacity, so room is at least 1 and the terminator fits.
    const size_t room = kReportCap - s_report_len;
    const int n = std::vsnprintf(s_report + s_report_len, room, fmt, ap);
    va_end(ap);
    if (n > 0 && (size_t)n < room)
        s_report_len += (size_t)n;
    else
        s_report[s_report_len] = '\0';  // a piece that does not fit is dropped
}

void ram_scan(uint32_t value)
{
    report_add("\n  RAM scan for 0x%08X:\n", value);
    int hits = 0;
    const uint8_t* ram = g_psx_ram;
    // Aligned words only; a null RAM pointer ends the loop at once and is reported as not found.
    // The length limit stops the scan once the report is nearly full.
    for (uint32_t off = 0; ram && off + 4 <= g_psx_ram_size && hits < 16 && s_report_len <= 16319; off += 4) {
        const uint32_t w = (uint32_t)ram[off] | (uint32_t)ram[off + 1] << 8 | (uint32_t)ram[off + 2] << 16 |
                           (uint32_t)ram[off + 3] << 24;
        if (w != value) continue;
        report_add("    RAM[0x%08X] = 0x%08X\n", 0x80000000u + off, w);
        hits++;
    }
    if (hits == 0) report_add("    (not found in live PSX RAM)\n");
}

[[noreturn]] void misaligned_target(CPUState* c, uint32_t a, uint32_t p)
{
    s_report_len = 0;
    s_report[0] = '\0';
    report_add("DISPATCH FATAL: misaligned target 0x%08X\n  aligned form: 0x%08X\n  physical:     0x%08X\n"
               "  cpu->pc:      0x%08X\n  $ra:          0x%08X\n  $t9:          0x%08X\n  $v0:          0x%08X\n"
               "  $a0:          0x%08X\n  $a1:          0x%08X\n  $a2:          0x%08X\n  $a3:          0x%08X\n"
               "  COP0_EPC:     0x%08X\n  COP0_SR:      0x%08X\n  COP0_Cause:   0x%08X\n",
               a, a & ~3u, p, c->pc, c->gpr[31], c->gpr[25], c->gpr[2], c->gpr[4], c->gpr[5], c->gpr[6], c->gpr[7],
               c->cop0[PSX_COP0_EPC], c->cop0[PSX_COP0_SR], c->cop0[PSX_COP0_CAUSE]);
    const uint64_t total = crash_trace_dispatch_seq_get();
    const int n = total < 32 ? (int)total : 32;
    report_add("\n  dispatch_tail (last %d of %llu):\n", n, (unsigned long long)total);
    // Oldest first: with 100 dispatches recorded, n is 32 and the slots read are 68 to 99; the
    // modulo wraps the sequence number into the ring.
    for (int i = 0; i < n && s_report_len < 16336; i++)
        report_add("    [%3d] 0x%08X\n", i, crash_trace_dispatch_ring_get((uint32_t)((total - n + i) % 65536)));
    ram_scan(a);
    ram_scan(a & ~3u);
    std::fputs(s_report, stderr);
    std::fflush(stderr);
    trap_crash(s_report);
}

}  // namespace

extern "C" {

int psx_is_dispatchable(uint32_t pc) { return pc != 0 && pc != kSentinel; }

void psx_unknown_dispatch(CPUState* c, uint32_t a, uint32_t p)
{
    if (a == kSentinel) {
        if (psx_get_in_exception()) {
            c->pc = 0;
            psx_exception_longjmp();
        }
        g_sentinel_reach_traps++;
        const uint32_t resume = g_async_rfe_resume_pc;
        g_sentinel_reach_async = resume;
        // With no resume address the sentinel falls through to the checks below like an ordinary
        // address.
        if (resume != 0) {
            g_async_rfe_fire_count++;
            c->pc = resume;
            return;
        }
    } else if (a == 0) {
        g_pc0_reason = 4;
        c->pc = 0;
        return;
    }
    // Compared in physical form, so the segment the guest jumped through does not matter.
    if (p == 0x00000E10u) {
        c->pc = 0;
        return;
    }
    // Has to precede follow_trampoline, which reads whole guest words at a.
    if (a & 3) misaligned_target(c, a, p);

    uint32_t target;
    if (follow_trampoline(c, a, &target)) {
        c->pc = target;
        return;
    }

    // A failed decode changes no register, so these are still the values at the jump.
    const uint32_t ra = c->gpr[31], a0 = c->gpr[4], a1 = c->gpr[5];
    psx_unknown_dispatch_record(a, p, ra, a0, a1);
    if (fail_fast()) {
        psx_crash_trace_dump("fail_fast_unknown_dispatch", nullptr);
        char msg[512];
        std::snprintf(msg, sizeof msg,
                      "FAIL-FAST unknown dispatch: addr=0x%08X phys=0x%08X ra=0x%08X a0=0x%08X a1=0x%08X — see "
                      "psx_last_run_report.json\n(recompiler discovery gap: if addr is BIOS ROM, seed it — "
                      "recompiler/seeds/ — and regen; PSX_FAIL_FAST_UNKNOWN_DISPATCH=0 to survive-and-log instead)\n",
                      a, p, ra, a0, a1);
        trap_crash(msg);
    }
    // Survival ends the same way as address 0: reason 4 and pc 0.
    g_pc0_reason = 4;
    c->pc = 0;
}

}  // extern "C"
