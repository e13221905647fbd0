// SPU register file, key on/off, manual and DMA transfers, the interrupt
// address match, the event ring and the diagnostic records.
#include <cstdlib>
#include <cstring>

#include "debug/debug_server.h"
#include "devices/spu/audio_trace.h"
#include "devices/spu/spu_internal.h"
#include "platform/zero_pages.h"
#include "runtime/interrupts.h"
#include "runtime/device_schedule.h"

SpuState g_spu;
uint8_t g_spu_ram[SPU_RAM_BYTES];

namespace {

// The event ring is allocated on first use: a run that never logs costs nothing.
SpuEvent* s_events = nullptr;
// Next slot to write. It moves and resets together with s_event_seq, so it equals the sequence
// number modulo the ring size, which spu_event_get relies on to find old events.
uint32_t s_event_idx = 0;
uint64_t s_event_seq = 0;

constexpr uint32_t kSpuBase = 0x1F801C00;

// Guest address to a register byte offset from 0x1F801C00 (KSEG bits dropped).
inline uint32_t reg_offset(uint32_t address) { return (address & 0x1FFFFFFFu) - kSpuBase; }

// Restarts the voices whose bits are set; bit b stands for voice first + b, and bits past the last
// voice are ignored. A voice that is already playing starts over.
void key_on(uint32_t bits, uint32_t first)
{
    for (uint32_t b = 0; b < 16 && first + b < SPU_VOICE_COUNT; ++b) {
        if (!(bits & (1u << b))) continue;
        const uint32_t v = first + b;
        SpuVoice& vc = g_spu.voices[v];
        const uint16_t* r = &g_spu.regs[v * 8];
        // Clearing the whole record also empties the filter history and puts the envelope in
        // attack at level 0. The repeat address is lost with it, which is why it is loaded again
        // from its register below.
        vc = SpuVoice{};
        vc.active = 1;
        // The register counts units of 8 bytes while blocks are 16 bytes long, so bit 0 is
        // dropped: 0x1001 gives byte address 0x8000.
        vc.cur_addr = (uint32_t)(r[SPU_R_START] & 0xFFFE) * 8;
        vc.rep_addr = (uint32_t)(r[SPU_R_REPEAT] & 0xFFFE) * 8;
        // 28 means the current block is used up, so playback begins by fetching the block at
        // cur_addr.
        vc.sample_idx = 28;
        g_spu.key_on_count++;
        g_spu.endx_latch &= ~(1u << v);
        spu_event_log(SPU_EV_KEY_ON, (uint8_t)v, vc.cur_addr);
    }
}

// Moves sounding voices into release. They stay active here, because the envelope still has to
// fall; adsr_step reports the end once the level reaches 0.
void key_off(uint32_t bits, uint32_t first)
{
    for (uint32_t b = 0; b < 16 && first + b < SPU_VOICE_COUNT; ++b) {
        if (!(bits & (1u << b))) continue;
        const uint32_t v = first + b;
        SpuVoice& vc = g_spu.voices[v];
        if (!vc.active) continue;
        spu_event_log(SPU_EV_KEY_OFF, (uint8_t)v, vc.cur_addr);
        vc.adsr_phase = 3;
        // A zero counter gives the first release step a full period, whatever the previous phase
        // had accumulated.
        vc.adsr_counter = 0;
    }
}

// The flag doubles as a latch: the address checks do nothing while it is set, so one match raises
// one interrupt until a control write with the enable bit clear resets it. Voice 0xFF makes
// spu_event_log leave out the voice registers.
void fire_irq(uint32_t byte_addr)
{
    g_spu.irq_flag = 1;
    psx_irq_raise(9, (int)byte_addr);
    spu_event_log(SPU_EV_IRQ, 0xFF, byte_addr);
}

// Built afresh on a read: the low six bits mirror the control register, and the interrupt flag,
// the DMA request bit and bit 9 of capture_pos supply bits 6, 7 and 11.
uint16_t status_read()
{
    const uint16_t c = g_spu.regs[SPU_R_CTRL];
    uint16_t s = c & 0x3F;
    if (g_spu.irq_flag) s |= 0x40;
    if (c & SPU_CTRL_DMA_REQ) s |= 0x80;
    if (g_spu.capture_pos & 0x200) s |= 0x800;
    return s;
}

// side is 0 for left and 1 for right, which is also the offset of the volume register within the
// voice's eight.
int16_t voice_volume(uint32_t v, uint32_t side)
{
    return spu_volume_of(g_spu.regs[v * 8 + side], g_spu.sweep_voice[v][side]);
}

int16_t main_volume(uint32_t side)
{
    return spu_volume_of(g_spu.regs[SPU_R_MAIN_L + side], g_spu.sweep_main[side]);
}

uint32_t active_mask()
{
    uint32_t m = 0;
    for (uint32_t v = 0; v < SPU_VOICE_COUNT; ++v)
        if (g_spu.voices[v].active) m |= 1u << v;
    return m;
}

}  // namespace

// Compares each 8-byte unit touched by a..a+k with the address register and fires on the first
// match. An ADPCM block at 0x1000 (k = 15) covers units 0x200 and 0x201.
void spu_irq_check_slow(uint32_t a, uint32_t k)
{
    const uint32_t lo = a & 0x7FFFF;
    const uint16_t target = g_spu.regs[SPU_R_IRQ_ADDR];
    for (uint32_t blk = lo / 8; blk <= (lo + k) / 8; ++blk) {
        // The mask wraps a range that runs past the end of sound RAM: unit 0x10000 compares as
        // unit 0.
        if ((blk & 0xFFFF) == target) {
            fire_irq(blk * 8);
            return;
        }
    }
}

void spu_event_log(uint8_t kind, uint8_t voice, uint32_t address)
{
    if (!s_events) {
        s_events = static_cast<SpuEvent*>(Quarrin::alloc_zero_pages((size_t)SPU_EVENT_RING * sizeof(SpuEvent)));
        // Without memory for the ring the event is dropped and the sequence number stays put; the
        // next event tries the allocation again.
        if (!s_events) return;
    }
    SpuEvent& e = s_events[s_event_idx];
    e = SpuEvent{};
    e.seq = s_event_seq;
    e.frame = (uint32_t)s_frame_count;
    e.kind = kind;
    e.voice = voice;
    e.address = address;
    // Events of a real voice also carry a snapshot of its registers as they stand now, since later
    // writes would change them.
    if (voice < SPU_VOICE_COUNT) {
        const uint16_t* r = &g_spu.regs[voice * 8];
        e.pitch = r[SPU_R_PITCH];
        e.adsr = r[SPU_R_ADSR1] | ((uint32_t)r[SPU_R_ADSR2] << 16);
        e.volume = r[SPU_R_VOL_L] | ((uint32_t)r[SPU_R_VOL_R] << 16);
    }
    // The mask works as a modulo, so SPU_EVENT_RING has to be a power of two.
    s_event_idx = (s_event_idx + 1) & (SPU_EVENT_RING - 1);
    s_event_seq++;
}

extern "C" {

void spu_init(void)
{
    psx_devices_schedule_changed(PSX_SERVICE_SPU);
    Quarrin::zero_fill(g_spu_ram, sizeof g_spu_ram);
    // This clears registers, voices and sweeps, but the event ring and the CD FIFO keep their
    // state outside g_spu and need the resets that follow.
    g_spu = SpuState{};
    spu_event_reset();
    spu_reverb_reset();
    spu_cd_audio_reset();
    spu_shadow_clear_taps();
    spu_shadow_reset();
}

uint16_t spu_ctrl_read(void) { return g_spu.regs[SPU_R_CTRL]; }

uint16_t spu_read(uint32_t address)
{
    const uint32_t off = reg_offset(address);
    // The offset is unsigned, so an address below the base wraps to a huge value and also reads as
    // 0.
    if (off >= 0x400) return 0;
    if (off >= 0x200) {
        // Current voice volumes, 0x1F801E00 + 4 v (+ 2 for the right side).
        if (off >= 0x260) return 0;
        // For 0x1F801E06, rel is 6: voice 1, right side.
        const uint32_t rel = off - 0x200;
        return (uint16_t)voice_volume(rel / 4, (rel / 2) & 1);
    }
    const uint32_t i = off >> 1;
    if (i < SPU_VOICE_COUNT * 8) {
        const uint32_t v = i / 8, r = i & 7;
        // Volumes and the envelope level come from the running state, so a sweep or envelope in
        // progress is visible; the other voice registers read back as last written.
        if (r == SPU_R_VOL_L || r == SPU_R_VOL_R) return (uint16_t)voice_volume(v, r);
        if (r == SPU_R_ADSR_LEVEL) return (uint16_t)g_spu.voices[v].adsr_level;
        return g_spu.regs[i];
    }
    switch (i) {
    case SPU_R_MAIN_L:
    case SPU_R_CUR_MAIN_L: return (uint16_t)main_volume(0);
    case SPU_R_MAIN_R:
    case SPU_R_CUR_MAIN_R: return (uint16_t)main_volume(1);
    case SPU_R_ENDX_LO: return (uint16_t)(g_spu.endx_latch & 0xFFFF);
    case SPU_R_ENDX_HI: return (uint16_t)((g_spu.endx_latch >> 16) & 0xFF);
    case SPU_R_STATUS: return status_read();
    default: return g_spu.regs[i];
    }
}

void spu_write(uint32_t address, uint32_t value32)
{
    const uint32_t off = reg_offset(address);
    if (off >= 0x200) return;
    const uint16_t value = (uint16_t)value32;
    const uint32_t i = off >> 1;
    // The value is stored before the dispatch because the cases below depend on it: the interrupt
    // checks read the new enable bit and the new target from regs.
    g_spu.regs[i] = value;
    audio_trace_event(AUDIO_EV_SPU_WRITE, (int32_t)(kSpuBase + i * 2), value);

    if (i < SPU_VOICE_COUNT * 8) {
        const uint32_t v = i / 8, r = i & 7;
        if (r == SPU_R_VOL_L || r == SPU_R_VOL_R) {
            SweepEnv& env = g_spu.sweep_voice[v][r];
            // In fixed mode the level follows the register (0x3FFF gives 0x7FFE), so a later
            // switch to sweep mode starts from that volume. A sweep write keeps the present level
            // and just restarts the counter.
            if (!(value & 0x8000)) env.level = (int16_t)(uint16_t)(value << 1);
            env.counter = 0;
        } else if (r == SPU_R_REPEAT) {
            // Takes effect on the voice at once, rounded down to a 16-byte block: 0x0203 gives
            // 0x1018, then 0x1010.
            g_spu.voices[v].rep_addr = ((uint32_t)value * 8) & 0x7FFF0;
        }
        return;
    }
    switch (i) {
    case SPU_R_MAIN_L:
    case SPU_R_MAIN_R: {
        SweepEnv& env = g_spu.sweep_main[i - SPU_R_MAIN_L];
        if (!(value & 0x8000)) env.level = (int16_t)(uint16_t)(value << 1);
        env.counter = 0;
        break;
    }
    case SPU_R_KON_LO:
        // Each half of the latch is replaced on its own, and the keys act during the write itself.
        g_spu.kon_latch = (g_spu.kon_latch & 0xFF0000u) | value;
        key_on(value, 0);
        break;
    case SPU_R_KON_HI:
        g_spu.kon_latch = (g_spu.kon_latch & 0xFFFFu) | ((uint32_t)(value & 0xFF) << 16);
        key_on(value & 0xFF, 16);
        break;
    case SPU_R_KOFF_LO:
        g_spu.koff_latch = (g_spu.koff_latch & 0xFF0000u) | value;
        key_off(value, 0);
        break;
    case SPU_R_KOFF_HI:
        g_spu.koff_latch = (g_spu.koff_latch & 0xFFFFu) | ((uint32_t)(value & 0xFF) << 16);
        key_off(value & 0xFF, 16);
        break;
    case SPU_R_REV_START: g_spu.rev_cur = (uint32_t)value * 8; break;
    // A new target may already match the present transfer address, so it is tested right away
    // instead of at the next transfer.
    case SPU_R_IRQ_ADDR: spu_irq_check(g_spu.transfer_addr, 1); break;
    case SPU_R_XFER_ADDR:
        g_spu.transfer_addr = (uint32_t)value * 8;
        if ((g_spu.regs[SPU_R_CTRL] & SPU_CTRL_IRQ_ENABLE) && !g_spu.irq_flag &&
            value == g_spu.regs[SPU_R_IRQ_ADDR])
            fire_irq(g_spu.transfer_addr);
        break;
    case SPU_R_XFER_DATA: {
        const uint32_t a = g_spu.transfer_addr;
        // The check uses the address before it advances, and runs ahead of the store.
        spu_irq_check(a, 1);
        if (a + 1 <= 0x7FFFF) {
            g_spu_ram[a] = (uint8_t)value;
            g_spu_ram[a + 1] = (uint8_t)(value >> 8);
        }
        g_spu.transfer_addr = (a + 2) & 0x7FFFF;
        break;
    }
    case SPU_R_CTRL:
        // Clearing the enable bit acknowledges the interrupt and rearms the checks. Writing it set
        // leaves a pending flag alone, and otherwise tests the current transfer address at once.
        if (!(value & SPU_CTRL_IRQ_ENABLE)) g_spu.irq_flag = 0;
        else spu_irq_check(g_spu.transfer_addr, 1);
        break;
    default: break;
    }
}

// Stores one little-endian word at the transfer address and returns the advanced address, which
// manual transfers share.
uint32_t spu_dma_write(uint32_t word)
{
    const uint32_t a = g_spu.transfer_addr;
    spu_irq_check(a, 3);
    // A word that would cross the end of sound RAM is not stored, yet the address still moves on:
    // 0x7FFFE advances to 2.
    if (a + 3 <= 0x7FFFF) {
        g_spu_ram[a] = (uint8_t)word;
        g_spu_ram[a + 1] = (uint8_t)(word >> 8);
        g_spu_ram[a + 2] = (uint8_t)(word >> 16);
        g_spu_ram[a + 3] = (uint8_t)(word >> 24);
    }
    g_spu.transfer_addr = (a + 4) & 0x7FFFF;
    return g_spu.transfer_addr;
}

// Mirror of spu_dma_write, with the same interrupt check and address advance, so reading has side
// effects. A word crossing the end of RAM reads as 0.
uint32_t spu_dma_read(void)
{
    const uint32_t a = g_spu.transfer_addr;
    spu_irq_check(a, 3);
    uint32_t w = 0;
    if (a + 3 <= 0x7FFFF)
        w = g_spu_ram[a] | ((uint32_t)g_spu_ram[a + 1] << 8) | ((uint32_t)g_spu_ram[a + 2] << 16) |
            ((uint32_t)g_spu_ram[a + 3] << 24);
    g_spu.transfer_addr = (a + 4) & 0x7FFFF;
    return w;
}

int spu_dma_ready(void) { return 1; }
uint8_t* spu_get_ram(void) { return g_spu_ram; }
uint8_t* spu_get_ram_ptr(void) { return g_spu_ram; }
uint32_t spu_get_ram_bytes(void) { return SPU_RAM_BYTES; }

void spu_debug_info(SpuDebugInfo* out)
{
    if (!out) return;
    *out = SpuDebugInfo{};
    out->control = g_spu.regs[SPU_R_CTRL];
    out->active_mask = active_mask();
    // Volumes are held at twice the register value, so halving returns to register scale: 0x7FFE
    // becomes 0x3FFF.
    out->main_vol_l_half = (int16_t)(main_volume(0) / 2);
    out->main_vol_r_half = (int16_t)(main_volume(1) / 2);
    out->cd_volume = g_spu.regs[SPU_R_CD_VOL_L] | ((uint32_t)g_spu.regs[SPU_R_CD_VOL_R] << 16);
    out->key_on_count = g_spu.key_on_count;
    out->render_frames = g_spu.render_frames;
    out->nonzero_frames = g_spu.nonzero_frames;
    out->last_peak = g_spu.last_peak;
    out->peak = g_spu.peak;
    out->cd_fifo_frames = spu_cd_fifo_fill();
    spu_cd_fifo_counters(&out->cd_pushed, &out->cd_overflow, &out->cd_underflow);
}

void spu_get_voice_state(int voice, SpuVoiceState* out)
{
    if (!out) return;
    *out = SpuVoiceState{};
    // An index out of range leaves the record zeroed, which reads as an inactive voice.
    if (voice < 0 || voice >= SPU_VOICE_COUNT) return;
    const SpuVoice& vc = g_spu.voices[voice];
    const uint16_t* r = &g_spu.regs[voice * 8];
    out->active = vc.active;
    out->vol_l = r[SPU_R_VOL_L];
    out->vol_r = r[SPU_R_VOL_R];
    out->pitch = r[SPU_R_PITCH];
    out->start_addr = r[SPU_R_START];
    out->adsr1 = r[SPU_R_ADSR1];
    out->adsr2 = r[SPU_R_ADSR2];
    out->repeat_reg = r[SPU_R_REPEAT];
    out->cur_addr = vc.cur_addr;
    out->repeat_addr = vc.rep_addr;
    out->block_flags = vc.flags;
    out->sample_index = (uint8_t)vc.sample_idx;
    out->pitch_counter = (uint16_t)vc.pitch_counter;
    out->adsr_level = vc.adsr_level;
    out->adsr_phase = vc.adsr_phase;
    // vol_l and vol_r above are raw register values; these are the volumes in effect, including a
    // sweep's current level.
    out->cur_vol_l = voice_volume((uint32_t)voice, 0);
    out->cur_vol_r = voice_volume((uint32_t)voice, 1);
}

void spu_get_global_state(SpuGlobalState* out)
{
    if (!out) return;
    *out = SpuGlobalState{};
    const uint16_t* r = g_spu.regs;
    out->control = r[SPU_R_CTRL];
    out->main_volume = r[SPU_R_MAIN_L] | ((uint32_t)r[SPU_R_MAIN_R] << 16);
    out->kon_latch = g_spu.kon_latch & 0xFFFFFF;
    out->koff_latch = g_spu.koff_latch & 0xFFFFFF;
    out->pitch_mod_enable = r[SPU_R_PMON_LO] | ((uint64_t)r[SPU_R_PMON_HI] << 16);
    out->noise_enable = r[SPU_R_NOISE_LO] | ((uint64_t)r[SPU_R_NOISE_HI] << 16);
    out->reverb_enable = r[SPU_R_REVERB_LO] | ((uint32_t)r[SPU_R_REVERB_HI] << 16);
    out->endx = g_spu.endx_latch & 0xFFFFFF;
    out->active_mask = active_mask();
    out->irq_flag = g_spu.irq_flag;
    out->reverb_master = (r[SPU_R_CTRL] >> 7) & 1;
    out->irq_address = (uint32_t)r[SPU_R_IRQ_ADDR] * 8;
    out->reverb_start = (uint32_t)r[SPU_R_REV_START] * 8;
    out->rev_cur = g_spu.rev_cur;
    out->capture_pos = g_spu.capture_pos;
    out->noise_lfsr = g_spu.noise_lfsr;
    for (uint32_t v = 0; v < SPU_VOICE_COUNT; ++v) {
        // Bit 15 of a volume register selects sweep mode; the masks hold one bit per voice.
        if (r[v * 8 + SPU_R_VOL_L] & 0x8000) out->sweep_l_mask |= 1u << v;
        if (r[v * 8 + SPU_R_VOL_R] & 0x8000) out->sweep_r_mask |= 1u << v;
    }
    out->main_sweep_mask = ((r[SPU_R_MAIN_L] >> 15) & 1) | (((r[SPU_R_MAIN_R] >> 15) & 1) << 1);
}

// Copies sound RAM without the interrupt check or address advance of spu_dma_read, and returns the
// number of bytes copied.
uint32_t spu_ram_peek(uint32_t address, uint8_t* dst, uint32_t length)
{
    if (!dst || address > 0x7FFFF) return 0;
    // Comparing with the space left, rather than adding address and length, keeps a huge length
    // from overflowing.
    const uint32_t n = length < SPU_RAM_BYTES - address ? length : SPU_RAM_BYTES - address;
    std::memcpy(dst, g_spu_ram + address, n);
    return n;
}

uint64_t spu_event_total(void) { return s_event_seq; }

// Copies the newest events, oldest first, and returns how many. With 10 logged and 3 asked for, it
// delivers sequence numbers 7, 8 and 9.
uint32_t spu_event_get(SpuEvent* out, uint32_t count)
{
    if (!out || !s_events) return 0;
    uint64_t n = count;
    if (n > s_event_seq) n = s_event_seq;
    if (n > SPU_EVENT_RING) n = SPU_EVENT_RING;
    const uint64_t first = s_event_seq - n;
    for (uint64_t k = 0; k < n; ++k) out[k] = s_events[(first + k) & (SPU_EVENT_RING - 1)];
    return (uint32_t)n;
}

void spu_event_reset(void)
{
    // The ring's memory is kept for reuse; with none allocated yet there is nothing to clear.
    if (s_events) Quarrin::zero_fill(s_events, sizeof(SpuEvent) * SPU_EVENT_RING);
    s_event_idx = 0;
    s_event_seq = 0;
}

}  // extern "C"
