// State shared by the SPU's own files (registers, voice engine, reverb, CD
// input, savestate, shadow mix). Nothing outside devices/spu/ includes this.
#pragma once
#include <cstdint>

#include "devices/spu/spu.h"

struct SpuVoice {
    uint32_t active;
    uint32_t cur_addr;      // byte address of the next block
    uint32_t rep_addr;      // byte address
    // [0..2]: the last three samples of the previous block, oldest first;
    // [3..30]: the 28 samples of the current block. Sample n of the block is
    // smp[n + 3], so the interpolation's four points are smp[n..n + 3].
    int16_t smp[31];
    int32_t sample_idx;     // 0..28; 28 = fetch the next block
    uint32_t pitch_counter; // 12 fractional bits
    int16_t hist[2];        // ADPCM history: newest, older
    uint8_t flags;          // flags of the last decoded block
    int16_t adsr_level;     // 0..0x7FFF
    int32_t adsr_counter;   // 0..0x7FFF
    uint8_t adsr_phase;     // 0 attack, 1 decay, 2 sustain, 3 release
};

struct SweepEnv {
    int16_t level;
    int32_t counter;
};

struct SpuState {
    uint16_t regs[256];
    SpuVoice voices[SPU_VOICE_COUNT];
    SweepEnv sweep_voice[SPU_VOICE_COUNT][2];
    SweepEnv sweep_main[2];
    uint32_t transfer_addr;
    uint8_t irq_flag;
    uint32_t endx_latch;
    uint32_t kon_latch, koff_latch;
    uint16_t noise_lfsr;
    int32_t noise_timer;
    uint32_t capture_pos;
    uint32_t rev_cur;
    uint8_t rev_phase;
    int32_t rev_in_hold_l, rev_in_hold_r;
    int32_t rev_out_l, rev_out_r;
    uint32_t key_on_count;
    uint64_t render_frames, nonzero_frames;
    uint32_t last_peak, peak;
};

extern SpuState g_spu;
extern uint8_t g_spu_ram[SPU_RAM_BYTES];

// Register indexes into g_spu.regs ((address - 0x1F801C00) / 2).
enum : uint32_t {
    SPU_R_VOL_L = 0, SPU_R_VOL_R = 1, SPU_R_PITCH = 2, SPU_R_START = 3,
    SPU_R_ADSR1 = 4, SPU_R_ADSR2 = 5, SPU_R_ADSR_LEVEL = 6, SPU_R_REPEAT = 7,  // + 8 v
    SPU_R_MAIN_L = 0xC0, SPU_R_MAIN_R = 0xC1,
    SPU_R_REV_OUT_L = 0xC2, SPU_R_REV_OUT_R = 0xC3,
    SPU_R_KON_LO = 0xC4, SPU_R_KON_HI = 0xC5, SPU_R_KOFF_LO = 0xC6, SPU_R_KOFF_HI = 0xC7,
    SPU_R_PMON_LO = 0xC8, SPU_R_PMON_HI = 0xC9,
    SPU_R_NOISE_LO = 0xCA, SPU_R_NOISE_HI = 0xCB,
    SPU_R_REVERB_LO = 0xCC, SPU_R_REVERB_HI = 0xCD,
    SPU_R_ENDX_LO = 0xCE, SPU_R_ENDX_HI = 0xCF,
    SPU_R_REV_START = 0xD1, SPU_R_IRQ_ADDR = 0xD2, SPU_R_XFER_ADDR = 0xD3,
    SPU_R_XFER_DATA = 0xD4, SPU_R_CTRL = 0xD5, SPU_R_STATUS = 0xD7,
    SPU_R_CD_VOL_L = 0xD8, SPU_R_CD_VOL_R = 0xD9,
    SPU_R_CUR_MAIN_L = 0xDC, SPU_R_CUR_MAIN_R = 0xDD,
    SPU_R_REVERB = 0xE0,  // 32 reverb registers, 0x1F801DC0-0x1F801DFE
};

enum : uint16_t {
    SPU_CTRL_CD_ENABLE = 0x0001,
    SPU_CTRL_CD_REVERB = 0x0004,
    SPU_CTRL_DMA_REQ = 0x0020,
    SPU_CTRL_IRQ_ENABLE = 0x0040,
    SPU_CTRL_REVERB_MASTER = 0x0080,
    SPU_CTRL_ENABLE = 0x8000,
};

// Interrupt check over the bytes a..a+k of sound RAM (k = 1 halfword,
// 3 DMA word, 15 ADPCM block).
void spu_irq_check_slow(uint32_t a, uint32_t k);
inline void spu_irq_check(uint32_t a, uint32_t k)
{
    if ((g_spu.regs[SPU_R_CTRL] & SPU_CTRL_IRQ_ENABLE) && !g_spu.irq_flag) spu_irq_check_slow(a, k);
}
// The single-block form the reverb unit uses (address / 8 against the register).
inline void spu_irq_check_block(uint32_t a)
{
    if ((g_spu.regs[SPU_R_CTRL] & SPU_CTRL_IRQ_ENABLE) && !g_spu.irq_flag &&
        ((a >> 3) & 0xFFFF) == g_spu.regs[SPU_R_IRQ_ADDR])
        spu_irq_check_slow(a, 0);
}

void spu_event_log(uint8_t kind, uint8_t voice, uint32_t address);

// Current volume of a volume register: the sweep level in sweep mode, else
// the register times two (16-bit wrap).
inline int16_t spu_volume_of(uint16_t reg, const SweepEnv& env)
{
    return (reg & 0x8000) ? env.level : (int16_t)(uint16_t)(reg << 1);
}

// A voice's ADPCM blocks to decode in one go: their byte addresses in play
// order and the filter history before the first (newest, older). Block k's
// 28 samples land at out + 28 k, one run of samples; out needs room for 4
// more past the last block.
struct SpuBlockRun {
    const uint32_t* addr;
    int count;
    int16_t hist0, hist1;
    int16_t* out;
};
// 1 when decoded; 0 (nothing done) on a processor without the vector unit
// that makes it pay.
int spu_adpcm_decode_runs(SpuBlockRun* runs, int n);
// Whether the mixer decodes a chunk's blocks ahead (on by default, where the
// processor allows); tests turn it off to run the block-by-block path that
// other processors take.
void spu_set_decode_ahead(int on);

// The console's Gaussian interpolation weights.
extern const int16_t spu_gauss_table[512];

// Reverb at half rate: the inputs of this sample in, the output pair out.
void spu_reverb_sample(int32_t in_l, int32_t in_r, int32_t* out_l, int32_t* out_r);
// One reverb step over the work area.
void reverb_step(int32_t left_in, int32_t right_in, int enabled);
void spu_reverb_reset(void);
// spu_reverb_sample over n samples in a row, while no interrupt can fire.
void spu_reverb_run(const int32_t* in_l, const int32_t* in_r, int32_t* out_l, int32_t* out_r, int n);
// Whether the unit's steps can neither be heard nor leave a trace (writes
// off, both output volumes zero, no interrupt check): then the order of its
// reads against other accesses to sound RAM does not matter.
int spu_reverb_silent(void);

// The next CD-audio frame, or silence (counting an underflow while CD audio
// is enabled and something was ever pushed).
void spu_cd_fifo_pop(int16_t* left, int16_t* right);
// spu_cd_fifo_pop n times, into interleaved frames.
void spu_cd_fifo_pop_run(int16_t* frames, int n);
uint32_t spu_cd_fifo_fill(void);
void spu_cd_fifo_counters(uint64_t* pushed, uint64_t* overflow, uint64_t* underflow);

// Shadow-mix taps recorded by spu_render.
SpuShadowTapFrame* spu_shadow_tap_frames(void);
void spu_shadow_tap_set_count(uint32_t frames);
void spu_shadow_clear_taps(void);
