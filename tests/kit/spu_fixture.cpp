/*
 * Drives the SPU through register writes and raw sound RAM, then reads the outcome back from
 * rendered samples, the event list or the savestate bytes. A test starts with reset, places ADPCM
 * blocks, sets up voices and only then keys them on; busy_setup runs that whole sequence itself.
 * Voice state is decoded from a fresh snapshot, so the offsets here must follow the savestate
 * layout.
 */
#include "tests/kit/spu_fixture.h"

#include <cstring>

#include "runtime/interrupts.h"

namespace spu_test {

void reset()
{
    spu_init();
    i_stat = 0;
}

// Packs up to 28 nibbles two to a byte, the earlier one in the low half: {1, 0xF} becomes 0xF1. A
// short list is padded with zeros, and entries past 28 are ignored.
void put_block(uint32_t addr, uint8_t header, uint8_t flags, const std::vector<int>& nibbles)
{
    uint8_t* ram = spu_get_ram();
    ram[addr] = header;
    ram[addr + 1] = flags;
    for (int i = 0; i < 14; ++i) {
        const int lo = i * 2 < (int)nibbles.size() ? nibbles[i * 2] & 0xF : 0;
        const int hi = i * 2 + 1 < (int)nibbles.size() ? nibbles[i * 2 + 1] & 0xF : 0;
        ram[addr + 2 + i] = (uint8_t)(lo | (hi << 4));
    }
}

// The address registers count in units of 8 bytes, so start and repeat must be multiples of 8:
// 0x1000 is written as 0x200. The voice stays as it was until key_on.
void setup_voice(int v, uint32_t start, uint32_t repeat, uint16_t pitch, uint16_t adsr1, uint16_t adsr2)
{
    spu_write(vreg(v, 0), 0x3FFF);
    spu_write(vreg(v, 1), 0x3FFF);
    spu_write(vreg(v, 2), pitch);
    spu_write(vreg(v, 3), start / 8);
    spu_write(vreg(v, 4), adsr1);
    spu_write(vreg(v, 5), adsr2);
    spu_write(vreg(v, 7), repeat / 8);
}

// Voices 16 and up have their bits in the next 16-bit register: voice 17 writes bit 1 at kKonLo +
// 2.
void key_on(int v) { spu_write(kKonLo + (v >= 16 ? 2 : 0), 1u << (v & 15)); }
void key_off(int v) { spu_write(kKoffLo + (v >= 16 ? 2 : 0), 1u << (v & 15)); }

std::vector<int16_t> render(int frames)
{
    std::vector<int16_t> out((size_t)frames * 2);
    spu_render(out.data(), frames);
    return out;
}

std::vector<uint8_t> snapshot()
{
    std::vector<uint8_t> s(spu_snapshot_bytes());
    spu_snapshot_write(s.data());
    return s;
}

namespace {
// Assembled byte by byte because the record is packed: fields such as the counter at offset 89 are
// not aligned.
uint32_t u32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24); }
int16_t i16(const uint8_t* p) { return (int16_t)(p[0] | (p[1] << 8)); }
}  // namespace

VoiceRecord voice_record(int v)
{
    const std::vector<uint8_t> s = snapshot();
    // The voice records start after 512 bytes and take 106 each, so voice 2 begins at 724.
    const uint8_t* p = s.data() + 512 + v * 106;
    VoiceRecord r;
    r.active = u32(p);
    r.cur_addr = u32(p + 4);
    r.rep_addr = u32(p + 8);
    for (int i = 0; i < 28; ++i) r.samples[i] = i16(p + 12 + 2 * i);
    for (int i = 0; i < 3; ++i) r.history[i] = i16(p + 68 + 2 * i);
    r.sample_index = (int32_t)u32(p + 74);
    r.pitch_counter = u32(p + 78);
    r.adpcm_hist[0] = i16(p + 82);
    r.adpcm_hist[1] = i16(p + 84);
    r.flags = p[86];
    r.adsr_level = i16(p + 87);
    r.adsr_counter = (int32_t)u32(p + 89);
    r.adsr_phase = p[93];
    return r;
}

void busy_setup()
{
    reset();
    for (int b = 0; b < 4; ++b) {
        std::vector<int> nib(28);
        for (int i = 0; i < 28; ++i) nib[i] = (i * (b + 3) + b) & 0xF;
        // Block 0 carries the loop-start flag (4) and block 3 loop-end with repeat (3), so the
        // four blocks play as one endless loop.
        put_block(0x1000 + 16 * b, (uint8_t)(0x10 * b + 2 + b), b == 3 ? 3 : (b == 0 ? 4 : 0), nib);
    }
    static const uint16_t hall[32] = {
        0x01A5, 0x0139, 0x6000, 0x5000, 0x4C00, 0xB800, 0xBC00, 0xC000, 0x6000, 0x5C00, 0x15BA,
        0x11BB, 0x14C2, 0x10BD, 0x11BC, 0x0DC1, 0x11C0, 0x0DC3, 0x0DC0, 0x09C1, 0x0BC4, 0x07C1,
        0x0A00, 0x06CD, 0x09C2, 0x05C1, 0x05C0, 0x041A, 0x0274, 0x013A, 0x8000, 0x8000};
    for (int k = 0; k < 32; ++k) spu_write(kReverbRegs + 2 * k, hall[k]);
    // Puts the reverb work area at the end of the 512 KB sound RAM: 0x75220 / 8 = 0xEA44.
    spu_write(kRevStart, (0x80000 - 0xADE0) / 8);
    spu_write(kRevOutL, 0x3000);
    spu_write(kRevOutR, 0x3000);
    const uint16_t pitches[6] = {0x1000, 0x0C37, 0x1800, 0x0800, 0x2345, 0x0FFF};
    for (int v = 0; v < 6; ++v) {
        setup_voice(v, 0x1000, 0x1000, pitches[v], (uint16_t)(0x8000 | (30 + v) << 8 | 0x35),
                    (uint16_t)(0x4000 | (40 + v) << 6 | 0x0A));
        // The sweeps replace the fixed volumes that setup_voice has just written, so they must
        // come after it.
        if (v == 2) spu_write(vreg(v, 0), 0xC000 | 20);  // exponential down sweep
        if (v == 3) spu_write(vreg(v, 1), 0x8000 | 30);  // linear up sweep
    }
    spu_write(kNoiseLo, 1u << 4);
    // 0x2B selects voices 0, 1, 3 and 5.
    spu_write(kReverbLo, 0x2B);
    spu_write(kMainL, 0x3FFF);
    spu_write(kMainR, 0x8000 | 25);
    spu_write(kCtrl, 0x8000 | 0x80 | 0x05 | 0x1200);
    // Keyed on last, so that voices 0-5 start with their registers already set.
    spu_write(kKonLo, 0x3F);
}

int count_events(uint8_t kind, int voice)
{
    std::vector<SpuEvent> ev(4096);
    const uint32_t n = spu_event_get(ev.data(), (uint32_t)ev.size());
    int c = 0;
    for (uint32_t i = 0; i < n; ++i)
        if (ev[i].kind == kind && (voice < 0 || ev[i].voice == voice)) c++;
    return c;
}

}  // namespace spu_test
