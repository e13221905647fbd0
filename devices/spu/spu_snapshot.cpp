// The SPU's savestate section: registers, voices and globals, 3,120 bytes,
// little-endian, packed. Sound RAM travels as a section of its own.
#include <cstring>

#include "cdrom/crc32.h"
#include "devices/spu/spu_internal.h"
#include "runtime/device_schedule.h"

namespace {

// 12 bytes of flag and addresses, 62 of samples, 8 of position, 4 of filter history, 8 of flags
// and ADSR, and 12 for two sweeps. A field added to write_voice must be added here and to
// read_voice.
constexpr uint32_t kVoiceBytes = 106;
constexpr uint32_t kVoicesAt = 512;
constexpr uint32_t kGlobalsAt = kVoicesAt + SPU_VOICE_COUNT * kVoiceBytes;  // 3056
static_assert(kGlobalsAt + 64 == SPU_SNAPSHOT_BYTES, "section layout");

// Appends little-endian values byte by byte, so the layout depends on neither host byte order nor
// struct padding. It has no bounds check; the buffer must hold the whole section.
struct Writer {
    uint8_t* p;
    void u8(uint8_t v) { *p++ = v; }
    void u16(uint16_t v)
    {
        u8((uint8_t)v);
        u8((uint8_t)(v >> 8));
    }
    void u32(uint32_t v)
    {
        u16((uint16_t)v);
        u16((uint16_t)(v >> 16));
    }
    void i16(int16_t v) { u16((uint16_t)v); }
    void i32(int32_t v) { u32((uint32_t)v); }
};

// Mirror of Writer. It does not check for the end either, so decode compares the size before the
// first read.
struct Reader {
    const uint8_t* p;
    uint8_t u8() { return *p++; }
    uint16_t u16()
    {
        // The low byte is read in a statement of its own, because the two operands of | have no
        // fixed evaluation order and each call moves p.
        const uint16_t lo = u8();
        return (uint16_t)(lo | (u8() << 8));
    }
    uint32_t u32()
    {
        const uint32_t lo = u16();
        // The cast comes before the shift, since a uint16_t would be promoted to int and a high
        // half of 0x8000 or more would not fit.
        return lo | ((uint32_t)u16() << 16);
    }
    int16_t i16() { return (int16_t)u16(); }
    int32_t i32() { return (int32_t)u32(); }
};

void write_sweep(Writer& w, const SweepEnv& e)
{
    w.i16(e.level);
    w.i32(e.counter);
}

void write_voice(Writer& w, const SpuVoice& v, const SweepEnv (&sw)[2])
{
    w.u32(v.active);
    w.u32(v.cur_addr);
    w.u32(v.rep_addr);
    // The 28 samples from smp[3] on are stored first and the three in front of them after;
    // read_voice must keep this order.
    for (int i = 0; i < 28; ++i) w.i16(v.smp[3 + i]);
    for (int i = 0; i < 3; ++i) w.i16(v.smp[i]);
    w.i32(v.sample_idx);
    w.u32(v.pitch_counter);
    w.i16(v.hist[0]);
    w.i16(v.hist[1]);
    w.u8(v.flags);
    w.i16(v.adsr_level);
    w.i32(v.adsr_counter);
    w.u8(v.adsr_phase);
    write_sweep(w, sw[0]);
    write_sweep(w, sw[1]);
}

SweepEnv read_sweep(Reader& r)
{
    SweepEnv e;
    e.level = r.i16();
    e.counter = r.i32();
    return e;
}

// Must read exactly the fields write_voice writes, in the same order and widths; one slip shifts
// everything that follows.
void read_voice(Reader& r, SpuVoice& v, SweepEnv (&sw)[2])
{
    v.active = r.u32();
    v.cur_addr = r.u32();
    v.rep_addr = r.u32();
    for (int i = 0; i < 28; ++i) v.smp[3 + i] = r.i16();
    for (int i = 0; i < 3; ++i) v.smp[i] = r.i16();
    v.sample_idx = r.i32();
    v.pitch_counter = r.u32();
    v.hist[0] = r.i16();
    v.hist[1] = r.i16();
    v.flags = r.u8();
    v.adsr_level = r.i16();
    v.adsr_counter = r.i32();
    v.adsr_phase = r.u8();
    sw[0] = read_sweep(r);
    sw[1] = read_sweep(r);
}

// An envelope counter resets when it reaches bit 15, so a saved one is below it.
bool counter_ok(int32_t c) { return c >= 0 && c <= 0x7FFF; }

// Every position, index and count the engine uses as such must be in range;
// one bad field refuses the whole section.
bool state_ok(const SpuState& s)
{
    for (uint32_t v = 0; v < SPU_VOICE_COUNT; ++v) {
        const SpuVoice& vc = s.voices[v];
        if (vc.active > 1 || vc.cur_addr > 0x7FFFF || vc.rep_addr > 0x7FFFF) return false;
        // 28 itself is allowed: it is the position just past the last of the 28 samples.
        if (vc.sample_idx < 0 || vc.sample_idx > 28) return false;
        // adsr_level is an int16_t, so refusing negative values bounds it to 0..32767.
        if (vc.adsr_level < 0 || vc.adsr_phase > 3 || !counter_ok(vc.adsr_counter)) return false;
        if (!counter_ok(s.sweep_voice[v][0].counter) || !counter_ok(s.sweep_voice[v][1].counter))
            return false;
    }
    if (!counter_ok(s.sweep_main[0].counter) || !counter_ok(s.sweep_main[1].counter)) return false;
    if (s.transfer_addr > 0x7FFFF || s.irq_flag > 1 || s.rev_cur > 0x7FFFF || s.rev_phase > 1)
        return false;
    if (s.capture_pos > 0x3FF) return false;
    // The noise timer is reloaded whenever it goes negative and never exceeds one reload.
    if (s.noise_timer < 0 || s.noise_timer > 0x20000) return false;
    return true;
}

// Decodes a section into a copy of the live state; false when it is not one
// the engine can hold.
bool decode(const uint8_t* buffer, uint32_t size, SpuState& s)
{
    if (!buffer || size != SPU_SNAPSHOT_BYTES) return false;
    // Starting from the live state means that whatever the section does not carry keeps its
    // current value.
    s = g_spu;
    Reader r{buffer};
    for (uint32_t i = 0; i < 256; ++i) s.regs[i] = r.u16();
    for (uint32_t v = 0; v < SPU_VOICE_COUNT; ++v) read_voice(r, s.voices[v], s.sweep_voice[v]);
    s.transfer_addr = r.u32();
    s.key_on_count = r.u32();
    s.endx_latch = r.u32();
    s.kon_latch = r.u32();
    s.koff_latch = r.u32();
    s.irq_flag = r.u8();
    s.noise_lfsr = r.u16();
    s.noise_timer = r.i32();
    s.rev_cur = r.u32();
    s.rev_phase = r.u8();
    s.rev_in_hold_l = r.i32();
    s.rev_in_hold_r = r.i32();
    s.rev_out_l = r.i32();
    s.rev_out_r = r.i32();
    s.capture_pos = r.u32();
    s.sweep_main[0] = read_sweep(r);
    s.sweep_main[1] = read_sweep(r);
    // The checks run after all fields are decoded, so on false s already holds the refused values
    // and the caller must discard it.
    return state_ok(s);
}

}  // namespace

extern "C" {

uint32_t spu_snapshot_bytes(void) { return SPU_SNAPSHOT_BYTES; }

// The buffer must have room for spu_snapshot_bytes() bytes. The order of the writes is the format
// and is matched line by line in decode.
void spu_snapshot_write(uint8_t* buffer)
{
    if (!buffer) return;
    Writer w{buffer};
    for (uint32_t i = 0; i < 256; ++i) w.u16(g_spu.regs[i]);
    for (uint32_t v = 0; v < SPU_VOICE_COUNT; ++v) write_voice(w, g_spu.voices[v], g_spu.sweep_voice[v]);
    w.u32(g_spu.transfer_addr);
    w.u32(g_spu.key_on_count);
    w.u32(g_spu.endx_latch);
    w.u32(g_spu.kon_latch);
    w.u32(g_spu.koff_latch);
    w.u8(g_spu.irq_flag);
    w.u16(g_spu.noise_lfsr);
    w.i32(g_spu.noise_timer);
    w.u32(g_spu.rev_cur);
    w.u8(g_spu.rev_phase);
    w.i32(g_spu.rev_in_hold_l);
    w.i32(g_spu.rev_in_hold_r);
    w.i32(g_spu.rev_out_l);
    w.i32(g_spu.rev_out_r);
    w.u32(g_spu.capture_pos);
    write_sweep(w, g_spu.sweep_main[0]);
    write_sweep(w, g_spu.sweep_main[1]);
}

// Runs the same decoding and checks as spu_snapshot_read on a throwaway copy, so a section
// accepted here is not refused there for its contents.
int spu_snapshot_validate(const uint8_t* buffer, uint32_t size)
{
    SpuState s;
    return decode(buffer, size, s) ? 1 : 0;
}

int spu_snapshot_read(const uint8_t* buffer, uint32_t size)
{
    // Called before decoding, so the scheduler is told even when the section is then refused.
    psx_devices_schedule_changed(PSX_SERVICE_SPU);
    // Decode into a copy; the live state changes only when all of it is sound.
    SpuState s;
    if (!decode(buffer, size, s)) return 0;
    g_spu = s;
    return 1;
}

// Gives separate checksums for the registers (bytes 0 to 511), the voices (512 to 3055) and the
// globals (3056 to 3119), so that comparing two states shows which part differs.
void spu_snapshot_part_digests(uint32_t out[3])
{
    if (!out) return;
    uint8_t buf[SPU_SNAPSHOT_BYTES];
    spu_snapshot_write(buf);
    out[0] = crc32_compute(buf, kVoicesAt);
    out[1] = crc32_compute(buf + kVoicesAt, kGlobalsAt - kVoicesAt);
    out[2] = crc32_compute(buf + kGlobalsAt, SPU_SNAPSHOT_BYTES - kGlobalsAt);
}

}  // extern "C"
