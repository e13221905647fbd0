// SPU: the console's sound processor. 24 ADPCM voices playing from 512 KiB of
// sound RAM with ADSR envelopes and volume sweeps, a noise generator, a reverb
// unit working in the top of sound RAM, a CD-audio input and four capture
// buffers. One stereo sample per 768 guest cycles (44,100 Hz), rendered lazily
// by whoever asks (the audio pump); register side effects happen at the access.
//
// Registers: 16-bit, 0x1F801C00-0x1F801DFF (plus read-only mirrors of the
// current volumes at 0x1F801E00-0x1F801E5F). Interrupt line 9.
// Everything here runs on the emulation thread.
#pragma once
#include <cstdint>

extern "C" {

enum {
    SPU_RAM_BYTES = 0x80000,
    SPU_VOICE_COUNT = 24,
    SPU_SAMPLE_CYCLES = 768,           // guest cycles per stereo sample
    SPU_SNAPSHOT_BYTES = 3120,         // register and voice section
    SPU_EVENT_RING = 1048576,          // entries of the SPU event ring
    SPU_CD_FIFO_FRAMES = 352800,       // eight seconds of CD audio
    SPU_RENDER_MAX_TAP_FRAMES = 2048,  // shadow and trace copies per render call
};

// ---- Lifecycle ----
// Zeroes sound RAM, registers, voices, the event ring and every counter,
// empties the CD-audio FIFO and resets the shadow mix.
void spu_init(void);

// ---- Memory bus (16- and 32-bit accesses; a 32-bit write uses the low half) ----
uint16_t spu_read(uint32_t address);
void spu_write(uint32_t address, uint32_t value);
// The control register (SPUCNT); bit 6 is the interrupt enable.
uint16_t spu_ctrl_read(void);

// ---- DMA channel 4, one word per call ----
// Stores the word at the transfer address (nothing past the end of sound RAM)
// and returns the advanced transfer address.
uint32_t spu_dma_write(uint32_t word);
// The word at the transfer address (0 past the end); the address advances.
uint32_t spu_dma_read(void);
int spu_dma_ready(void);  // always 1

// ---- Output ----
// Renders `count` stereo frames (interleaved left, right) into `out`.
void spu_render(int16_t* out, int count);

// ---- CD-audio input (a FIFO of stereo frames drained at 44,100 Hz) ----
// Appends interleaved stereo frames; the oldest audio is dropped when full.
void spu_cd_audio_push(const int16_t* frames, int count);
// Empties the FIFO and zeroes its counters.
void spu_cd_audio_reset(void);

// ---- Savestate: registers and voices (3,120 bytes), sound RAM (512 KiB) ----
uint32_t spu_snapshot_bytes(void);
void spu_snapshot_write(uint8_t* buffer);
// 1 when restored. A buffer of another size or with any field out of range is
// refused with 0 and the SPU keeps its state. The CD FIFO is not part of it.
int spu_snapshot_read(const uint8_t* buffer, uint32_t size);
// 1 when spu_snapshot_read would restore the section; changes nothing.
int spu_snapshot_validate(const uint8_t* buffer, uint32_t size);
uint8_t* spu_get_ram_ptr(void);
uint32_t spu_get_ram_bytes(void);
uint8_t* spu_get_ram(void);
// CRC-32 of the registers (512 bytes), voices (2,544) and globals (64) of a
// freshly written section.
void spu_snapshot_part_digests(uint32_t out[3]);

// ---- Float shadow mix (cubic interpolation, engaged only while verified) ----
int spu_shadow_set_enabled(int on);
bool spu_shadow_enabled(void);
int spu_shadow_reset(void);
// Called by spu_render with its finished output; may replace it.
void spu_shadow_process(int16_t* frames, int count);

typedef struct SpuShadowVoiceTap {
    int16_t s[4];       // neighbouring samples of the current block
    float pos;          // between s[1] and s[2], pitch counter / 4096
    uint16_t level;     // ADSR level before this sample's step
    int16_t vol_l;      // current volume / 2
    int16_t vol_r;
    uint8_t valid;      // the voice was active
} SpuShadowVoiceTap;

typedef struct SpuShadowTapFrame {
    SpuShadowVoiceTap voice[SPU_VOICE_COUNT];
    int16_t main_l;     // main volume / 2
    int16_t main_r;
    uint32_t enabled;   // SPU enable bit
} SpuShadowTapFrame;

const SpuShadowTapFrame* spu_shadow_tap_buffer(void);
uint32_t spu_shadow_tap_count(void);

typedef struct SpuShadowInfo {
    uint32_t enabled;
    uint32_t engaged;
    uint64_t degradations;
    float last_correlation;
    float last_level_ratio;
    float gain;
    char last_reason[160];
} SpuShadowInfo;
void spu_shadow_get_info(SpuShadowInfo* out);

enum { SHADOW_HISTORY_POINTS = 1024 };
typedef struct ShadowVerifier {
    float env_norm_l, env_norm_r, env_shadow_l, env_shadow_r;
    float hist_norm[SHADOW_HISTORY_POINTS][2];
    float hist_shadow[SHADOW_HISTORY_POINTS][2];
    uint32_t hist_fill;
    uint32_t decimation;       // 0..63
    uint32_t bad_windows;
    float gain;                // applied to the shadow mix
    uint8_t calibrated;
    float calib[3];
    int32_t calib_count;       // 0..6
    uint8_t engaged;
    uint32_t good_needed;      // 1, 2, 4 .. 16
    uint32_t good_windows;
    int64_t degradations;
    char reason[160];
    float last_correlation;
    float last_level_ratio;
    uint8_t ratio_ok_corr_low;
} ShadowVerifier;

void shadow_verifier_init(ShadowVerifier* v);
// One frame of the normal and the shadow mix (full scale 1.0). 1 when a window
// was judged good, 2 bad, 0 when no window was judged.
int shadow_verifier_judge(ShadowVerifier* v, float norm_l, float norm_r, float shadow_l,
                          float shadow_r);

// ---- Diagnostics (read by the debug server) ----
typedef struct SpuDebugInfo {
    uint32_t control;
    uint32_t active_mask;
    int16_t main_vol_l_half;
    int16_t main_vol_r_half;
    uint32_t cd_volume;        // left in the low half
    uint32_t key_on_count;
    uint64_t render_frames;
    uint64_t nonzero_frames;
    uint32_t last_peak;
    uint32_t peak;
    uint32_t cd_fifo_frames;
    uint64_t cd_pushed;
    uint64_t cd_overflow;
    uint64_t cd_underflow;
} SpuDebugInfo;

typedef struct SpuVoiceState {
    uint32_t active;
    uint16_t vol_l, vol_r, pitch, start_addr;
    uint16_t adsr1, adsr2;
    uint16_t repeat_reg;
    uint32_t cur_addr, repeat_addr;
    uint8_t block_flags;
    uint8_t sample_index;
    uint16_t pitch_counter;
    int16_t adsr_level;
    uint8_t adsr_phase;        // 0 attack, 1 decay, 2 sustain, 3 release
    int16_t cur_vol_l, cur_vol_r;
} SpuVoiceState;

typedef struct SpuGlobalState {
    uint16_t control;
    uint32_t main_volume;      // left in the low half
    uint32_t kon_latch, koff_latch;
    uint64_t pitch_mod_enable, noise_enable;
    uint32_t reverb_enable;
    uint32_t endx;
    uint32_t active_mask;
    uint16_t irq_flag;
    uint16_t reverb_master;
    uint32_t irq_address;      // bytes
    uint32_t reverb_start;     // bytes
    uint32_t rev_cur;
    uint32_t capture_pos;
    uint16_t noise_lfsr;
    uint16_t zero;
    uint32_t sweep_l_mask, sweep_r_mask;
    uint32_t main_sweep_mask;  // bit 0 left, bit 1 right
} SpuGlobalState;

enum {
    SPU_EV_KEY_ON = 1,
    SPU_EV_KEY_OFF = 2,
    SPU_EV_LOOP_END = 3,        // loop end without repeat: the voice stops
    SPU_EV_LOOP_REPEAT = 4,
    SPU_EV_IRQ = 5,
};

typedef struct SpuEvent {
    uint64_t seq;
    uint32_t frame;
    uint8_t kind;
    uint8_t voice;              // 0xFF for interrupt events
    uint16_t pitch;
    uint32_t address;
    uint32_t adsr;              // ADSR 1 in the low half
    uint32_t volume;            // left in the low half
} SpuEvent;

void spu_debug_info(SpuDebugInfo* out);
void spu_get_voice_state(int voice, SpuVoiceState* out);
void spu_get_global_state(SpuGlobalState* out);
// Copies up to `length` bytes from sound RAM (cut at its end); 0 when the
// address is beyond 0x7FFFF or dst is null.
uint32_t spu_ram_peek(uint32_t address, uint8_t* dst, uint32_t length);
uint64_t spu_event_total(void);
// The n = min(count, total, ring size) most recent events, oldest first.
uint32_t spu_event_get(SpuEvent* out, uint32_t count);
void spu_event_reset(void);

}  // extern "C"
