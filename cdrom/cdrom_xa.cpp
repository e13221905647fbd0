// The drive's audio: XA-ADPCM sectors decoded while reading, CD-DA tracks
// played sector by sector, both resampled or passed at 44,100 Hz through the
// volume matrix into the SPU's CD-audio input.
#include <algorithm>
#include <cstring>

#include "cdrom/cdrom_internal.h"
#include "cdrom/cdrom_xa.h"
#include "devices/spu/audio_trace.h"
#include "devices/spu/spu.h"

namespace cdrom {

namespace {

// Turns sectors into stereo frames for the SPU along two paths. xa_route_sector picks out
// real-time audio, which is decoded, resampled, scaled and pushed, with the ADPCM histories in
// g_cd carried from sector to sector. cdda_step counts down a delay and plays a raw sector when it
// runs out. Both paths end in apply_volume and the SPU push. At the end of a CD-DA track, play
// moves to the next track or stops with a data-end response, sent at once or left pending.
constexpr int kCddaFrames = 588;
constexpr int kMaxCatchUp = 16;
constexpr int kZeroRun = 63;

// Predictor weights in 64ths: kPos for the previous sample, kNeg for the one before it.
const int32_t kPos[5] = {0, 60, 115, 98, 122};
const int32_t kNeg[5] = {0, 0, -52, -55, -60};

int16_t clamp16(int64_t v) { return (int16_t)std::clamp<int64_t>(v, -32768, 32767); }

// One block of 28 samples: nibble `sh` (0 or 4) of byte 16 + 4k + p of the
// group, written every `stride` samples (both channels of a mono frame when
// `twice`). Histories stay within 16 bits, so 32-bit arithmetic is exact.
void decode_block(const uint8_t* grp, int p, int sh, uint8_t header, int32_t* hist, int16_t* out, bool twice)
{
    // A low header nibble of 0 shifts by 12 and one of 12 by 0; 13 to 15 are held at 0, as a
    // negative shift count is undefined.
    const int shift = std::max(12 - (header & 0x0F), 0);
    const int f = (header >> 4) & 3;
    const int32_t pos = kPos[f], neg = kNeg[f];
    int32_t s1 = hist[0], s2 = hist[1];
    for (int k = 0; k < 28; k++) {
        // Moving the nibble to the top of a byte and back extends its sign: byte 0x9F with sh 4
        // gives 0x90, that is -112, then -7. A shift of 12 scales it to -28672.
        const int32_t n = (int32_t)(int8_t)(uint8_t)((grp[16 + 4 * k + p] >> sh) << 4) >> 4;
        int32_t v = n * (1 << shift) + ((s1 * pos + s2 * neg + 32) >> 6);
        // Clamped before it enters the history, so the next prediction starts from the sample as
        // it was output.
        v = v < -32768 ? -32768 : v > 32767 ? 32767 : v;
        s2 = s1;
        s1 = v;
        out[2 * k] = (int16_t)v;
        if (twice) out[2 * k + 1] = (int16_t)v;
    }
    hist[0] = s1;
    hist[1] = s2;
}

// Runs of more than 63 silent stereo frames, for the audio trace.
void report_zero_runs(const int16_t* f, int n, int32_t lba, int32_t flag)
{
    int start = -1;
    // Runs one step past the last frame so that a silent run reaching the end is closed and
    // reported.
    for (int i = 0; i <= n; i++) {
        const bool zero = i < n && f[2 * i] == 0 && f[2 * i + 1] == 0;
        if (zero && start < 0) start = i;
        if (!zero && start >= 0) {
            const int len = i - start;
            // Length takes bits 0 to 13 and start bits 14 to 27. A start is below 9,408 and fits,
            // which leaves bit 28 for the flag that marks resampled frames.
            if (len > kZeroRun) audio_trace_event(AUDIO_EV_XA_SILENCE, lba, std::min(len, 0x3FFF) | start << 14 | flag);
            start = -1;
        }
    }
}

void decode_and_push(const uint8_t* raw, int32_t lba)
{
    const uint8_t file = raw[16], channel = raw[17], coding = raw[19];
    // The histories belong to one file, channel and coding; predicting from another stream's
    // samples would distort the first blocks, so a change clears them.
    if (!g_cd.xa_stream_active || file != g_cd.xa_stream_file || channel != g_cd.xa_stream_channel ||
        coding != g_cd.xa_stream_coding) {
        g_cd.xa_hist_l[0] = g_cd.xa_hist_l[1] = g_cd.xa_hist_r[0] = g_cd.xa_hist_r[1] = 0;
        g_cd.xa_stream_file = file;
        g_cd.xa_stream_channel = channel;
        g_cd.xa_stream_coding = coding;
        g_cd.xa_stream_active = 1;
    }
    int16_t decoded[XA_MAX_DECODED_FRAMES * 2];
    // Offset 24 skips the 12 sync bytes, the 4-byte header and the 8-byte subheader.
    const int n = xa_decode_sector(raw + 24, coding, g_cd.xa_hist_l, g_cd.xa_hist_r, decoded);
    report_zero_runs(decoded, n, lba, 0);
    int16_t out[XA_MAX_OUTPUT_FRAMES * 2];
    const int m = xa_resample(decoded, n, ((coding >> 2) & 3) ? 18900 : 37800, out);
    report_zero_runs(out, m, lba, 1 << 28);
    apply_volume(out, m);
    spu_cd_audio_push(out, m);
    trace_cdrom('A', 0, file << 24 | channel << 16 | coding << 8 | (m / 32), 0);
}

void stop_cdda_at_end()
{
    end_cdda_play();
    // Must follow end_cdda_play, which clears this flag. It stays set if an interrupt is still
    // outstanding.
    g_cd.cdda_data_end_pending = 1;
    if (g_cd.irq_flag == 0) {
        g_cd.cdda_data_end_pending = 0;
        respond_stat(4);
    }
}

void cdda_report(const int16_t* frames)
{
    // Absolute time runs 150 sectors ahead of the LBA. LBA 0 gives t = 150 and reports 00:02:00;
    // LBA 10 is sector 10 of its second, an odd ten, and reports time relative to the track start
    // instead.
    const int32_t t = std::max(g_cd.cdda_lba, -150) + 150;
    const int sector = t % 75;
    if (sector % 10 != 0) return;
    const int32_t start = (int32_t)iso_cdda_track_start_lba(g_iso, g_cd.cdda_track);
    int peak = 0;
    for (int i = 0; i < kCddaFrames * 2; i++) peak = std::max(peak, std::abs((int)frames[i]));
    // The magnitude of -32768 is 32768, one more than 15 bits hold.
    peak = std::min(peak, 0x7FFF);
    uint8_t r[8];
    r[0] = g_cd.stat_reg;
    r[1] = to_bcd(g_cd.cdda_track);
    r[2] = g_cd.cdda_lba >= start ? 1 : 0;
    if ((sector / 10) & 1) {
        // Before the track start the distance counts down, hence the absolute value; r[2] is 0
        // there. Bit 7 of the seconds marks the time as relative.
        const int32_t d = std::abs(g_cd.cdda_lba - start);
        r[3] = to_bcd(d / 4500);
        r[4] = (uint8_t)(to_bcd(d % 4500 / 75) | 0x80);
        r[5] = to_bcd(d % 75);
    } else {
        r[3] = to_bcd(t / 4500);
        r[4] = to_bcd(t % 4500 / 75);
        r[5] = to_bcd(t % 75);
    }
    r[6] = (uint8_t)peak;
    r[7] = (uint8_t)(peak >> 8);
    respond(r, 8, 1);
}

void play_one_sector()
{
    uint8_t raw[kRawBytes];
    const int32_t lba = g_cd.cdda_lba;
    // A sector that cannot be read plays as silence, so position and timing still advance.
    if (!(g_iso && lba >= 0 && iso_read_cdda_sector(g_iso, (uint32_t)lba, raw, sizeof raw))) {
        std::memset(raw, 0, sizeof raw);
        if (g_iso && lba >= 0) note_unreadable(lba);
    }
    int16_t frames[kCddaFrames * 2];
    for (int i = 0; i < kCddaFrames * 2; i++) frames[i] = (int16_t)(raw[2 * i] | raw[2 * i + 1] << 8);
    // Comes before mute and volume, so the reported peak is that of the disc's own samples.
    if ((g_cd.mode_reg & MODE_REPORT) && g_cd.irq_flag == 0) cdda_report(frames);
    if (g_cd.cd_muted) std::memset(frames, 0, sizeof frames);
    apply_volume(frames, kCddaFrames);
    spu_cd_audio_push(frames, kCddaFrames);
    g_cd.cdda_sectors_played++;
    trace_cdrom('d', 0, lba, (uint8_t)g_cd.cdda_track);
    // Added rather than assigned, so that lateness carries over and the average rate stays exact.
    g_cd.cdda_delay += kSingleSpeedPeriod;
    g_cd.cdda_lba++;

    const int count = iso_cdda_track_count(g_iso);
    const int track = g_cd.cdda_track;
    // A track ends where the next one's pregap begins, the last at the disc's sector count. An end
    // of 0 sets no limit.
    const uint32_t end = (track >= 1 && track < count) ? iso_cdda_track_pregap_lba(g_iso, track + 1)
                                                       : iso_cdda_sector_count(g_iso);
    if (end != 0 && (int64_t)g_cd.cdda_lba < (int64_t)end) return;
    if ((g_cd.mode_reg & MODE_AUTOPAUSE) || track >= count || !iso_cdda_track_is_audio(g_iso, track + 1)) {
        stop_cdda_at_end();
        return;
    }
    g_cd.cdda_track = track + 1;
}

}  // namespace

// In stereo the low nibbles are left and the high ones right, so a pair of blocks yields 28
// frames. In mono the high-nibble block follows the low one in time, 56 values further on, and
// continues the same history.
int xa_decode_sector(const uint8_t* data, uint8_t coding, int32_t hist_l[2], int32_t hist_r[2], int16_t* out)
{
    int n = 0;
    const bool stereo = coding & 1;
    for (int g = 0; g < 18; g++) {
        const uint8_t* grp = data + g * 128;
        for (int p = 0; p < 4; p++) {
            if (stereo) {
                decode_block(grp, p, 0, grp[4 + 2 * p], hist_l, out + 2 * n, false);
                decode_block(grp, p, 4, grp[5 + 2 * p], hist_r, out + 2 * n + 1, false);
                n += 28;
            } else {
                decode_block(grp, p, 0, grp[4 + 2 * p], hist_l, out + 2 * n, true);
                decode_block(grp, p, 4, grp[5 + 2 * p], hist_l, out + 2 * n + 56, true);
                n += 56;
            }
        }
    }
    if (!stereo) {
        hist_r[0] = hist_l[0];
        hist_r[1] = hist_l[1];
    }
    return n;
}

// p is the position between frames i and i + 1 in 44,100ths. At 37,800 the second output lies 6/7
// of the way from frame 0 to frame 1, and 2,016 frames become 2,352. The last frame is
// interpolated with itself, as the next sector's data are not at hand.
int xa_resample(const int16_t* in, int n, int rate, int16_t* out)
{
    int i = 0, j = 0;
    int64_t p = 0;
    while (i < n && j < XA_MAX_OUTPUT_FRAMES) {
        const int i2 = i + 1 < n ? i + 1 : i;
        for (int c = 0; c < 2; c++) {
            const int64_t a = in[2 * i + c], b = in[2 * i2 + c];
            out[2 * j + c] = (int16_t)(a + (b - a) * p / 44100);
        }
        j++;
        p += rate;
        while (p >= 44100) {
            p -= 44100;
            i++;
        }
    }
    return j;
}

void apply_volume(int16_t* f, int count)
{
    const uint8_t* v = g_cd.cd_decode_vol;
    // 0x80 is unity, so this matrix changes nothing. The order is left to left, left to right,
    // right to left, right to right; 1000 at 0x40 gives 500.
    if (v[0] == 0x80 && v[1] == 0 && v[2] == 0 && v[3] == 0x80) return;
    for (int i = 0; i < count; i++) {
        const int32_t l = f[2 * i], r = f[2 * i + 1];
        f[2 * i] = clamp16((int64_t)((l * v[0]) >> 7) + ((r * v[2]) >> 7));
        f[2 * i + 1] = clamp16((int64_t)((l * v[1]) >> 7) + ((r * v[3]) >> 7));
    }
}

void xa_reset()
{
    g_cd.xa_hist_l[0] = g_cd.xa_hist_l[1] = g_cd.xa_hist_r[0] = g_cd.xa_hist_r[1] = 0;
    g_cd.xa_stream_file = g_cd.xa_stream_channel = g_cd.xa_stream_coding = 0xFF;
    // With the stream inactive, the next decoded sector starts from cleared histories whatever its
    // subheader says.
    g_cd.xa_stream_active = 0;
}

bool xa_route_sector(const uint8_t* raw, int32_t lba, bool* decoded, bool* xa_audio)
{
    *decoded = false;
    *xa_audio = false;
    if (!raw || raw[15] != 2) return true;
    const uint8_t file = raw[16], channel = raw[17], submode = raw[18], coding = raw[19];
    const bool rt_audio = (submode & 0x44) == 0x44;
    const bool filter_on = (g_cd.mode_reg & MODE_FILTER) != 0;
    const bool match = file == g_cd.filter_file && channel == g_cd.filter_channel;
    *xa_audio = rt_audio;
    if (rt_audio && (g_cd.mode_reg & MODE_XA) && !g_cd.cd_muted) {
        if (filter_on && !match) {
            trace_cdrom('a', 0, file << 16 | channel << 8 | coding, 0);
        } else if ((coding & 0x30) || ((coding >> 2) & 3) >= 2) {
            trace_cdrom('X', 0, file << 16 | channel << 8 | coding, 0);
        } else {
            decode_and_push(raw, lba);
            *decoded = true;
        }
    }
    // Checked even when the audio was muted or not decoded. Ending the stream comes last, after
    // this sector's sound was pushed.
    if ((submode & 0x84) == 0x84 && (!filter_on || match)) {
        g_cd.xa_data_end_pending = 1;
        if (g_cd.mode_reg & MODE_AUTOPAUSE) end_read_stream();
    }
    // False for real-time audio that was decoded, and with the filter on for real-time audio in
    // general, matching or not.
    return !(rt_audio && (*decoded || filter_on));
}

void end_cdda_play()
{
    g_cd.cdda_playing = 0;
    g_cd.cdda_track = 0;
    g_cd.cdda_delay = 0;
    g_cd.cdda_data_end_pending = 0;
    g_cd.stat_reg &= (uint8_t)~STAT_PLAYING;
}

void start_cdda_play(int track, int32_t lba)
{
    g_cd.cdda_playing = 1;
    g_cd.cdda_track = track;
    g_cd.cdda_lba = lba;
    // The first sector plays one full period after the start. STAT_PLAYING is not set here, though
    // end_cdda_play clears it.
    g_cd.cdda_delay = kSingleSpeedPeriod;
}

void cdda_step(uint32_t e)
{
    if (!g_cd.cdda_playing) return;
    g_cd.cdda_delay = (int32_t)std::max<int64_t>((int64_t)g_cd.cdda_delay - e, -0x7FFFFFFF);
    // With a delay of 100 and e of 100 plus two periods, the delay falls to minus two periods and
    // three sectors play, leaving one period. After 16 sectors in a call the remaining backlog is
    // dropped.
    for (int played = 0; g_cd.cdda_playing && g_cd.cdda_delay <= 0; played++) {
        if (played == kMaxCatchUp) {
            g_cd.cdda_delay = kSingleSpeedPeriod;
            break;
        }
        play_one_sector();
    }
}

}  // namespace cdrom
