// The lap skip of polls whose only I/O is a settled register read: the BIOS's
// shape of a poll (a load, a mask, a branch to the time-out test that counts
// a register down in its delay slot, two block exits a lap), run by the
// interpreter and by translated code (a fixture of the same words), with the
// skip and without it. Each row waits for a device's event; the laps with the
// skip must leave everything a lap leaves: the cycle the event is seen on and
// the loop left, every register, the devices' state, and what the reads leave
// behind (the accesses and settled reads counted, the CD-ROM's trace entries,
// the serial port's access count), and the checks' counts.
#include <cstring>
#include <vector>

#include "cdrom/cdrom.h"
#include "cdrom/cdrom_diag.h"
#include "devices/sio/pad_slots.h"
#include "devices/sio/sio.h"
#include "devices/spu/spu.h"
#include "runtime/device_schedule.h"
#include "runtime/dma.h"
#include "runtime/idle_skip.h"
#include "runtime/interrupts_internal.h"
#include "runtime/lap_skip.h"
#include "runtime/memory.h"
#include "runtime/timers.h"
#include "runtime/video_timing.h"
#include "tests/interp/interp_fixture.h"
#include "tests/kit/fixture_fn.h"

namespace {

using namespace qinterp;
using namespace qasm;

// What the fixture's load does (the interpreter runs the words themselves).
uint32_t s_width = 1, s_mask = 0;
int16_t s_off = 0;
bool s_countdown = true;

uint32_t poll_load(CPUState* c, uint32_t ea)
{
    if (s_width == 4) return psx_cyc_load_word(c, ea, V1, FX_R(V0));
    if (s_width == 2) return psx_cyc_load_half(c, ea, V1, FX_R(V0));
    return psx_cyc_load_byte(c, ea, V1, FX_R(V0));
}

// The poll: v0 the register base, a1 the time-out count; out with v1 the
// bits seen (or -1 on a time-out).
Code poll_code(uint32_t width, int16_t off, uint32_t mask, bool countdown)
{
    Code k(kCode);
    k.emit(width == 4 ? lw(V1, off, V0) : width == 2 ? lhu(V1, off, V0) : lbu(V1, off, V0));
    k.emit(nop());
    k.emit(andi(V1, V1, mask));
    k.emit(beq(V1, ZERO, 3));  // to the time-out test
    k.emit(countdown ? addiu(A1, A1, -1) : nop());
    k.emit(jr(RA));
    k.emit(nop());
    k.emit(bne(A1, ZERO, k.to(kCode)));
    k.emit(nop());
    k.emit(jr(RA));
    k.emit(addiu(V1, ZERO, -1));
    return k;
}

// The same words as translated code runs them.
void fx_poll(CPUState* c)
{
    FX_BEGIN(c, 80100000);
    FX_START();
    FX_BLOCK(80100000);
    FX_LOAD_(80100000, V1, s_off, V0, poll_load(fx_c, fx_ea));
    FX_NOP(80100004);
    FX_OP(80100008, FX_R(V1), FX_SET(V1, fx_c->gpr[V1] & s_mask));
    FX_BEQ(8010000C, V1, ZERO, 8010001C);
    if (s_countdown)
        FX_ADDIU(80100010, A1, A1, -1);
    else
        FX_NOP(80100010);
    FX_BRANCH(8010001C, 80100014);
    FX_JR(80100014, RA);
    FX_NOP(80100018);
    FX_LEAVE();
    FX_BLOCK(8010001C);
    FX_BNE(8010001C, A1, ZERO, 80100000);
    FX_NOP(80100020);
    FX_BRANCH(80100000, 80100024);
    FX_JR(80100024, RA);
    FX_ADDIU(80100028, V1, ZERO, -1);
    FX_LEAVE();
    FX_END();
}

enum class Runner { Interpreter, Translated, TranslatedInAHandler };

struct Seen {
    uint32_t gpr[32];
    uint64_t cycle, synced, deadline, entries, fast_sr, fast_none, insns, mmio, settled, shadow, vblanks, cd_count;
    uint64_t poll_rounds, poll_round_cycle;  // the checks' polls: how many, and the cycle of the last
    uint32_t fast_maintenance, sio_count, i_stat, sio_stat, dicr, cd_flags;
    std::vector<CdromTraceEntry> cd_tail;  // the trace's last entries
};

struct Row {
    const char* what;
    void (*setup)();
    uint32_t base, width;
    int16_t off;
    uint32_t mask, count;
    bool countdown, masked_line;
    uint32_t bits_seen;  // v1 at the end: the bits, or ~0 for a time-out
    bool in_handler;     // also in a handler (a vblank is raised only after it)
};

class SettledPoll : public Machine {
protected:
    void boot_devices()
    {
        psx_video_timing_set_pal(0);
        psx_cycles_reset_for_boot();
        interrupts_init();
        psx_video_timing_reset_vblank();
        timers_init();
        spu_init();
        dma_init();
        cdrom_init(nullptr);
        cdrom_debug_clear_trace();
        sio_init();
        sio_set_pad_connected(0, 0);
        psx_irq_set_cause_ptr(&c.cop0[PSX_COP0_CAUSE]);
        psx_idle_skip_set_enabled(0);
        i_mask = 0;
        i_stat = 0;
    }
    Seen run(const Row& w, Runner runner, bool skip, uint64_t* skips);
    void TearDown() override
    {
        in_exception = 0;
        g_psx_lap_skip_enabled = -1;
        sio_set_pad_connected(0, 0);
    }
};

Seen SettledPoll::run(const Row& w, Runner runner, bool skip, uint64_t* skips)
{
    qtest::boot_memory(dir);
    if (runner == Runner::Interpreter) align_entry_polls();
    boot_devices();
    psx_cpu_state_init(&c);
    c.cop0[PSX_COP0_SR] = 0;
    psx_advance_cycles(1000);
    psx_devices_service_to_now();
    psx_check_interrupts(&c);  // a full check reads the idle-skip setting
    // Every run with the checks' polls due at the same lap, 500 checks in, and
    // no check remembered from an earlier boot (its cycle may lie ahead).
    s_fast_maintenance = 0x3FFF - 500;
    psx_irq_clear_resume_latches();
    g_dirty_safe_resume_pc = 0;
    // Every run from the same place in the serial port's count, a little before
    // an access that polls the debugger (a read that is not settled).
    sio_access_count_add(1024 - 40 - sio_access_count());
    w.setup();
    if (w.masked_line) {  // a line pending all along, masked in SR
        mmio_write32(0x1F801074, 0x10);
        psx_irq_raise(4, 1);
    }
    const Code k = poll_code(w.width, w.off, w.mask, w.countdown);
    k.store();
    s_width = w.width, s_off = w.off, s_mask = w.mask, s_countdown = w.countdown;
    c.gpr[V0] = w.base;
    c.gpr[A1] = w.count;
    c.gpr[RA] = 0;
    g_psx_lap_skip_enabled = skip ? 1 : 0;
    const uint64_t skips0 = g_psx_lap_skip_count;
    uint64_t entries0 = 0, sr0 = 0, none0 = 0;
    psx_interrupt_check_path_diag(&entries0, &sr0, &none0, nullptr, nullptr, nullptr);
    const uint32_t fm0 = psx_interrupt_fast_maintenance(), sio0 = sio_access_count();
    const uint64_t mmio0 = g_mmio_access_count, settled0 = g_psx_settled_reads_skipped, shadow0 = g_shadow_mmio_hits;
    const uint64_t vblanks0 = g_vblank_raise_count, insns0 = g_dirty_ram_insns_run, rounds0 = g_psx_poll_rounds;
    if (runner == Runner::Interpreter) {
        EXPECT_EQ(dispatch(k, 0), 1);
    } else {
        if (runner == Runner::TranslatedInAHandler) in_exception = 1;  // SR's IEc is clear
        c.pc = 0;
        fx_poll(&c);
        in_exception = 0;
    }
    *skips = g_psx_lap_skip_count - skips0;
    Seen s{};
    std::memcpy(s.gpr, c.gpr, sizeof s.gpr);
    s.cycle = psx_get_cycle_count();
    s.synced = psx_devices_synced_cycle();
    s.deadline = psx_next_service_cycle;
    psx_interrupt_check_path_diag(&s.entries, &s.fast_sr, &s.fast_none, nullptr, nullptr, nullptr);
    s.entries -= entries0;
    s.fast_sr -= sr0;
    s.fast_none -= none0;
    s.fast_maintenance = psx_interrupt_fast_maintenance() - fm0;
    s.insns = g_dirty_ram_insns_run - insns0;
    s.mmio = g_mmio_access_count - mmio0;
    s.settled = g_psx_settled_reads_skipped - settled0;
    s.shadow = g_shadow_mmio_hits - shadow0;
    s.vblanks = g_vblank_raise_count - vblanks0;
    s.sio_count = sio_access_count() - sio0;
    s.poll_rounds = g_psx_poll_rounds - rounds0;
    s.poll_round_cycle = s.poll_rounds ? g_psx_poll_round_cycle : 0;
    s.i_stat = i_stat;
    s.sio_stat = sio_peek_stat();
    s.dicr = dma_read(0x1F8010F4);
    CdromDebugState cd;
    cdrom_debug_snapshot(&cd);
    s.cd_flags = cd.irq_flag;
    const CdromTraceEntry* t = nullptr;
    s.cd_count = cdrom_debug_get_trace(&t);
    for (uint64_t i = s.cd_count > 512 ? s.cd_count - 512 : 0; i < s.cd_count; i++)
        s.cd_tail.push_back(t[i % CDROM_TRACE_ENTRIES]);
    return s;
}

// GetID: its first response acknowledged (and read), the second due 33,868
// cycles on; the interrupt flags are at 0x1F801803.
void getid()
{
    mmio_write8(0x1F801800, 0);
    mmio_write8(0x1F801801, 0x1A);
    mmio_read8(0x1F801801);
    mmio_write8(0x1F801800, 1);
    mmio_write8(0x1F801803, 0x1F);
}

void spu_transfer()
{
    mmio_write32(0x1F8010F0, 1u << 19);
    mmio_write32(0x1F8010F4, 0x00900000);
    mmio_write32(0x1F8010C0, 0x1000);
    mmio_write32(0x1F8010C4, 0x00010040);  // 64 words
    mmio_write32(0x1F8010C8, 0x01000201);
}

void pad_byte(bool pad)
{
    if (pad) sio_connect_pad(0);
    mmio_write16(0x1F80104A, 0x1003);  // transmit enabled, port 1 selected, acknowledge interrupt
    mmio_write8(0x1F801040, 0x01);
}

void vblank_ahead(uint32_t cycles) { interrupts_set_cycles_since_vblank(g_psx_vblank_cycles - cycles); }

const Row kRows[] = {
    {"the CD-ROM's interrupt flags (GetID's second response), counted down", getid, 0xBF801800, 1, 3, 7, 0x7A1200,
     true, false, 5, true},
    {"the CD-ROM's status (the response's arrival)", getid, 0xBF801800, 1, 0, 0x20, 100000, true, false, 0x20, true},
    {"the serial status (a byte's end), counted down", [] { pad_byte(false); }, 0xBF801000, 2, 0x44, 2, 4001, true,
     false, 2, true},
    {"the serial status (the pad's acknowledge), a byte at a time", [] { pad_byte(true); }, 0xBF801000, 1, 0x44,
     0x80, 4001, true, false, 0x80, true},
    {"I_STAT (the vblank), counted down", [] { vblank_ahead(60000); }, 0xBF801000, 4, 0x70, 1, 100000, true, false,
     1, false},
    {"I_STAT (the vblank), no count", [] { vblank_ahead(60000); }, 0xBF801000, 4, 0x70, 1, 5, false, false, 1, false},
    {"DICR (an SPU transfer's completion)", spu_transfer, 0xBF801000, 2, 0xF6, 0x1000, 100000, true, false, 0x1000,
     true},
    {"a count that runs out before the event", [] { vblank_ahead(200000); }, 0xBF801000, 4, 0x70, 1, 3000, true,
     false, ~0u, true},
    {"CD-ROM flags with a line pending but masked", getid, 0xBF801800, 1, 3, 7, 0x7A1200, true, true, 5, true},
};

TEST_F(SettledPoll, SkippedLapsLeaveWhatTheirReadsWould)
{
    for (const Row& w : kRows) {
        for (Runner runner : {Runner::Interpreter, Runner::Translated, Runner::TranslatedInAHandler}) {
            if (runner == Runner::TranslatedInAHandler && !w.in_handler) continue;
            SCOPED_TRACE(w.what);
            SCOPED_TRACE(runner == Runner::Interpreter ? "interpreted"
                         : runner == Runner::Translated ? "translated"
                                                        : "translated, in a handler with interrupts off");
            uint64_t skips[2] = {0, 0};
            const Seen off = run(w, runner, false, &skips[0]);
            const Seen on = run(w, runner, true, &skips[1]);
            EXPECT_EQ(skips[0], 0u);
            EXPECT_GT(skips[1], 0u) << "the poll was skipped";
            EXPECT_EQ(off.gpr[V1], w.bits_seen);
            EXPECT_GT(off.entries, 100u) << "laps run";
            EXPECT_EQ(0, std::memcmp(off.gpr, on.gpr, sizeof off.gpr)) << "a1 " << off.gpr[A1] << " / " << on.gpr[A1];
            EXPECT_EQ(off.cycle, on.cycle);
            EXPECT_EQ(off.synced, on.synced);
            EXPECT_EQ(off.deadline, on.deadline);
            EXPECT_EQ(off.entries, on.entries);
            EXPECT_EQ(off.fast_sr, on.fast_sr);
            EXPECT_EQ(off.fast_none, on.fast_none);
            EXPECT_EQ(off.fast_maintenance, on.fast_maintenance);
            EXPECT_EQ(off.insns, on.insns);
            EXPECT_EQ(off.mmio, on.mmio);
            EXPECT_EQ(off.settled, on.settled);
            EXPECT_EQ(off.shadow, on.shadow);
            EXPECT_EQ(off.vblanks, on.vblanks);
            EXPECT_EQ(off.sio_count, on.sio_count);
            EXPECT_EQ(off.poll_rounds, on.poll_rounds);
            EXPECT_EQ(off.poll_round_cycle, on.poll_round_cycle);
            EXPECT_EQ(off.i_stat, on.i_stat);
            EXPECT_EQ(off.sio_stat, on.sio_stat);
            EXPECT_EQ(off.dicr, on.dicr);
            EXPECT_EQ(off.cd_flags, on.cd_flags);
            EXPECT_EQ(off.cd_count, on.cd_count);
            ASSERT_EQ(off.cd_tail.size(), on.cd_tail.size());
            for (size_t i = 0; i < off.cd_tail.size(); i++)
                ASSERT_EQ(0, std::memcmp(&off.cd_tail[i], &on.cd_tail[i], sizeof(CdromTraceEntry)))
                    << "trace entry " << off.cd_tail[i].seq;
        }
    }
}

}  // namespace
