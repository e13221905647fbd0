// Helpers for the SPU tests: register addresses, hand-made ADPCM blocks,
// rendering, and the voice records of the savestate section.
#pragma once
#include <cstdint>
#include <vector>

#include "devices/spu/spu.h"

namespace spu_test {

constexpr uint32_t kBase = 0x1F801C00;
constexpr uint32_t kMainL = 0x1F801D80, kMainR = 0x1F801D82;
constexpr uint32_t kKonLo = 0x1F801D88, kKoffLo = 0x1F801D8C;
constexpr uint32_t kNoiseLo = 0x1F801D94, kReverbLo = 0x1F801D98;
constexpr uint32_t kEndxLo = 0x1F801D9C, kEndxHi = 0x1F801D9E;
constexpr uint32_t kRevStart = 0x1F801DA2, kIrqAddr = 0x1F801DA4, kXferAddr = 0x1F801DA6;
constexpr uint32_t kXferData = 0x1F801DA8, kCtrl = 0x1F801DAA, kStat = 0x1F801DAE;
constexpr uint32_t kCdVolL = 0x1F801DB0, kCdVolR = 0x1F801DB2;
constexpr uint32_t kRevOutL = 0x1F801D84, kRevOutR = 0x1F801D86;
constexpr uint32_t kReverbRegs = 0x1F801DC0;  // 32 registers

// Voice register r (0 vol L, 1 vol R, 2 pitch, 3 start, 4 ADSR1, 5 ADSR2, 6 level, 7 repeat).
inline uint32_t vreg(int v, int r) { return kBase + (uint32_t)v * 16 + (uint32_t)r * 2; }

// spu_init plus a clean interrupt status.
void reset();

// Writes one 16-byte ADPCM block at a sound-RAM byte address.
void put_block(uint32_t addr, uint8_t header, uint8_t flags, const std::vector<int>& nibbles);

// Start address, repeat address, pitch, ADSR and full volume for a voice.
void setup_voice(int v, uint32_t start, uint32_t repeat, uint16_t pitch, uint16_t adsr1, uint16_t adsr2);
void key_on(int v);
void key_off(int v);

std::vector<int16_t> render(int frames);

// One voice record of the savestate section, decoded.
struct VoiceRecord {
    uint32_t active, cur_addr, rep_addr;
    int16_t samples[28];
    int16_t history[3];
    int32_t sample_index;
    uint32_t pitch_counter;
    int16_t adpcm_hist[2];
    uint8_t flags;
    int16_t adsr_level;
    int32_t adsr_counter;
    uint8_t adsr_phase;
};
VoiceRecord voice_record(int v);
std::vector<uint8_t> snapshot();

// The four-bit ADPCM nibble sign-extended.
inline int sext4(int n) { return (n & 8) ? (n | ~0xF) : (n & 0xF); }

// A busy SPU: looping voices 0-5 at several pitches with sweeps and noise,
// the "Hall" reverb fed by some of them, CD audio enabled (after reset()).
void busy_setup();

// Counts of SPU events of one kind (and voice, unless -1).
int count_events(uint8_t kind, int voice = -1);

}  // namespace spu_test
