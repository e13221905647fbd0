/* Sound: a "ping" sample made and ADPCM-encoded at start-up, played on SPU
   voice 0, and the disc's CD-DA track (track 2) mixed in through the SPU's
   CD input. */
#include "demo_sound.h"

#include "cd_poll.h"
#include "demo_math.h"

#define SAMPLE_SPU_ADDR 0x1000u
#define SAMPLE_BLOCKS 420u /* 0.27 s at 44.1 kHz, plus the silent loop block */

static u8 s_adpcm[(SAMPLE_BLOCKS + 1) * 16] __attribute__((aligned(4)));

/* Filter 0 (no prediction): the shift is chosen per block so that the
   largest sample still fits four bits, with rounding. */
static void encode_block(const s16* pcm, u8* out, u8 flags)
{
    s32 peak = 0;
    for (u32 i = 0; i < 28; i++) {
        const s32 v = pcm[i] < 0 ? -pcm[i] : pcm[i];
        if (v > peak) peak = v;
    }
    u32 shift = 12;
    while (shift > 0 && (peak + (1 << (11 - shift))) >> (12 - shift) > 7) shift--;
    out[0] = (u8)shift;
    out[1] = flags;
    for (u32 i = 0; i < 28; i++) {
        const s32 step = 1 << (12 - shift);
        s32 t = (pcm[i] + (pcm[i] >= 0 ? step / 2 : -step / 2)) / step;
        if (t > 7) t = 7;
        if (t < -8) t = -8;
        const u32 nib = (u32)t & 0xF;
        if (i & 1) out[2 + i / 2] |= (u8)(nib << 4);
        else out[2 + i / 2] = (u8)nib;
    }
}

static void make_sample(void)
{
    /* 880 Hz with its octave, fading out: phase in 1/65536 turns. */
    u32 phase = 0;
    const u32 step = 880u * 65536u / 44100u;
    s32 amp = 0x5800 << 8;
    s16 pcm[28];
    for (u32 b = 0; b < SAMPLE_BLOCKS; b++) {
        for (u32 i = 0; i < 28; i++) {
            const s32 s = isin((s32)(phase >> 4)) + isin((s32)(phase >> 3)) / 3; /* 4.12 */
            pcm[i] = (s16)(((amp >> 8) * s) >> 12);
            phase += step;
            amp -= amp >> 10;
        }
        encode_block(pcm, s_adpcm + b * 16, b == 0 ? 0x04 : 0x00);
    }
    /* A silent block that loops on itself ends the sound. */
    u8* last = s_adpcm + SAMPLE_BLOCKS * 16;
    for (u32 i = 0; i < 16; i++) last[i] = 0;
    last[1] = 0x07;
}

static void spu_wait_mode(u32 mode)
{
    for (u32 n = 0; n < 0x10000u && (SPU_STAT & 0x3F) != (mode & 0x3F); n++) {
    }
}

static void spu_set_ctrl(u32 v)
{
    SPU_CTRL = (u16)v;
    spu_wait_mode(v);
}

/* DMA write of the sample into sound RAM. */
static void upload_sample(void)
{
    const u32 base = 0xC000u | 0x0001u; /* on, unmuted, CD input on */
    SPU_TRANSFER_CTRL = 0x0004;
    spu_set_ctrl(base);
    SPU_TRANSFER_ADDR = SAMPLE_SPU_ADDR / 8;
    spu_set_ctrl(base | 0x20u);
    const u32 words = sizeof(s_adpcm) / 4;
    DMA_DPCR = DMA_DPCR | 0x00080000u;
    DMA_MADR(DMA_SPU) = (u32)s_adpcm & 0xFFFFFFu;
    DMA_BCR(DMA_SPU) = (((words + 15) / 16) << 16) | 16u;
    DMA_CHCR(DMA_SPU) = 0x01000201u;
    for (u32 n = 0; n < 0x100000u && (DMA_CHCR(DMA_SPU) & DMA_BUSY); n++) {
    }
    for (u32 n = 0; n < 0x10000u && (SPU_STAT & 0x0400); n++) {
    }
    spu_set_ctrl(base);
}

void sound_init(void)
{
    make_sample();
    spu_set_ctrl(0);
    SPU_KEY_OFF_LO = 0xFFFF;
    SPU_KEY_OFF_HI = 0x00FF;
    SPU_REVERB_ON_LO = 0;
    SPU_REVERB_ON_HI = 0;
    SPU_NOISE_LO = 0;
    SPU_NOISE_HI = 0;
    SPU_PITCH_MOD_LO = 0;
    SPU_PITCH_MOD_HI = 0;
    SPU_REVERB_VOL_L = 0;
    SPU_REVERB_VOL_R = 0;
    upload_sample();
    SPU_MAIN_VOL_L = 0x3FFF;
    SPU_MAIN_VOL_R = 0x3FFF;
    SPU_CD_VOL_L = 0x2400;
    SPU_CD_VOL_R = 0x2400;

    SPU_VOICE_VOL_L(0) = 0x3000;
    SPU_VOICE_VOL_R(0) = 0x3000;
    SPU_VOICE_PITCH(0) = 0x1000;
    SPU_VOICE_ADDR(0) = SAMPLE_SPU_ADDR / 8;
    SPU_VOICE_ADSR1(0) = 0x000F; /* fastest attack, no decay */
    SPU_VOICE_ADSR2(0) = 0x1FC8; /* hold, then a short linear release */
}

void sound_ping(u32 pitch)
{
    SPU_VOICE_PITCH(0) = (u16)pitch;
    SPU_KEY_ON_LO = 0x0001;
}

/* --- CD-DA ------------------------------------------------------------------------ */
static void cd_play_track2(void)
{
    CdResponse r;
    const u8 mode = 0x00; /* single speed for audio */
    const u8 track = 0x02;
    cdp_command(0x0E, &mode, 1, &r);
    cdp_command(0x0C, NULL, 0, &r);
    cdp_command(0x03, &track, 1, &r);
}

void music_start(void) { cd_play_track2(); }

/* Starts the track again when it has ended; 1 while it plays. */
u32 music_keep_playing(void)
{
    CdResponse r;
    if (cdp_command(0x01, NULL, 0, &r) != 3 || r.len == 0) return 0;
    if (r.bytes[0] & 0x80) return 1;
    cd_play_track2();
    return 0;
}
