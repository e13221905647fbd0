// The float shadow mix: the voices re-rendered with Catmull-Rom interpolation
// from taps that spu_render records, replacing the normal mix only while a
// verifier finds its envelope faithful to it (correlation and level ratio
// over windows of 1024 decimated envelope points).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devices/spu/spu_internal.h"
#include "platform/zero_pages.h"

namespace {

// The setting from spu_shadow_set_enabled; it decides only when PSX_AUDIO_SHADOW is not set in the
// environment.
int32_t s_cfg = 0;
// Cached answer of spu_shadow_enabled: -1 means not worked out yet, otherwise 0 or 1.
int32_t s_enabled = -1;
SpuShadowTapFrame s_shadow_tap[SPU_RENDER_MAX_TAP_FRAMES];
// How many leading entries of s_shadow_tap belong to the current block; spu_shadow_process does
// nothing while it is 0.
uint32_t s_shadow_tap_frame = 0;
ShadowVerifier s_verifier;
SpuShadowInfo s_info;
float s_out[2][SPU_RENDER_MAX_TAP_FRAMES];

// One envelope point is stored per 64 frames, so a window of 1024 points spans 65,536 frames.
constexpr uint32_t kDecimation = 64;
// Largest lag tried, in envelope points; 56 points are 3,584 frames. The correlation skips the
// first 56 normal points, so every lag compares the same number of pairs, 968.
constexpr int kMaxDelay = 56;
constexpr int kPoints = SHADOW_HISTORY_POINTS;

// Interpolates between s[1] and s[2]: t = 0 gives exactly s[1] and t = 1 gives s[2], while s[0]
// and s[3] only shape the slopes. The cubic is nested in t (Horner form), and the result stays on
// the 16-bit sample scale.
float catmull_rom(const int16_t s[4], float t)
{
    const float s0 = s[0], s1 = s[1], s2 = s[2], s3 = s[3];
    return s1 + t * (0.5f * (s2 - s0) +
                     t * ((s0 - 2.5f * s1 + 2.0f * s2 - 0.5f * s3) +
                          t * (-0.5f * s0 + 1.5f * s1 - 1.5f * s2 + 0.5f * s3)));
}

double mean_of(const float (*h)[2], int from, int n, int ch)
{
    double m = 0;
    for (int i = 0; i < n; ++i) m += h[from + i][ch];
    return m / n;
}

double variance_of(const float (*h)[2], int from, int n, int ch, double mean)
{
    double v = 0;
    for (int i = 0; i < n; ++i) {
        const double d = h[from + i][ch] - mean;
        v += d * d;
    }
    return v / n;
}

// Pearson correlation of normal[56..1023] with shadow[56-d..1023-d] on one
// channel; false when either side is flat.
bool pearson(const ShadowVerifier& v, int d, int ch, double* out)
{
    const int n = kPoints - kMaxDelay;
    const double ma = mean_of(v.hist_norm, kMaxDelay, n, ch);
    // Starting d points earlier in the shadow history tests whether the normal mix lags the shadow
    // by d points.
    const double mb = mean_of(v.hist_shadow, kMaxDelay - d, n, ch);
    double sab = 0, saa = 0, sbb = 0;
    for (int i = 0; i < n; ++i) {
        const double a = v.hist_norm[kMaxDelay + i][ch] - ma;
        const double b = v.hist_shadow[kMaxDelay - d + i][ch] - mb;
        sab += a * b;
        saa += a * a;
        sbb += b * b;
    }
    // A flat side would make the division below 0/0 or mere noise, so the pair is refused and *out
    // stays unwritten.
    if (saa / n <= 1e-12 || sbb / n <= 1e-12) return false;
    *out = sab / std::sqrt(saa * sbb);
    return true;
}

// Analyses a full window; returns 0 (no judgement), 1 good or 2 bad.
int analyse_window(ShadowVerifier& v)
{
    const double norm_l = mean_of(v.hist_norm, 0, kPoints, 0);
    const double norm_r = mean_of(v.hist_norm, 0, kPoints, 1);
    const double level = 0.5 * (norm_l + norm_r);
    // This also keeps the division by level below away from zero. The counters and the engaged
    // state stay as they were, so a quiet passage neither earns nor costs trust.
    if (level < 0.002) return 0;  // silence
    const double shadow_level =
        0.5 * (mean_of(v.hist_shadow, 0, kPoints, 0) + mean_of(v.hist_shadow, 0, kPoints, 1));
    const double ratio = shadow_level / level;

    double corr;
    const double var_l = variance_of(v.hist_norm, 0, kPoints, 0, norm_l);
    const double var_r = variance_of(v.hist_norm, 0, kPoints, 1, norm_r);
    // A steady level on both channels has no shape to correlate, so correlation counts as perfect
    // and the level ratio alone decides.
    if (var_l <= 1e-10 && var_r <= 1e-10) {
        corr = 1.0;
    } else {
        bool any = false;
        double best = 0;
        // Keeps the best score over the lags 0, 2, ... 56. A score averages only the channels that
        // are not flat, so a one-sided signal is judged on its live channel.
        for (int d = 0; d <= kMaxDelay; d += 2) {
            double sum = 0, c;
            int channels = 0;
            for (int ch = 0; ch < 2; ++ch)
                if (pearson(v, d, ch, &c)) {
                    sum += c;
                    channels++;
                }
            if (!channels) continue;
            const double score = sum / channels;
            if (!any || score > best) best = score;
            any = true;
        }
        corr = any ? best : 0.0;
    }
    v.last_correlation = (float)corr;
    v.last_level_ratio = (float)ratio;
    const bool ratio_ok = ratio >= 0.55 && ratio <= 1.6;
    v.ratio_ok_corr_low = ratio_ok && corr < 0.5;

    // Until calibrated, a window whose shape matches but whose level is more than 15% off is used
    // to measure gain instead of being judged. It returns 0 and leaves the good-window streak
    // alone.
    if (!v.calibrated && corr >= 0.7 && ratio >= 0.2 && ratio <= 5.0 && (ratio < 0.85 || ratio > 1.15)) {
        // Three slots, reused in turn; the count stays within 0..6.
        v.calib[v.calib_count % 3] = (float)ratio;
        v.calib_count = v.calib_count < 6 ? v.calib_count + 1 : 4;
        if (v.calib_count >= 3) {
            const double h = (v.calib[0] + v.calib[1] + v.calib[2]) / 3.0;
            bool spread = false;
            // The three ratios must lie within 10% of their mean. For example 0.50, 0.52 and 0.48
            // average 0.50 and are accepted, which turns a gain of 1.0 into 2.0.
            for (int i = 0; i < 3; ++i)
                if (std::fabs(v.calib[i] - h) >= 0.1 * h) spread = true;
            if (!spread) {
                double g = v.gain / h;
                // Limits the correction to a factor of four either way. Calibration then stays
                // closed until shadow_verifier_init runs again.
                g = g < 0.25 ? 0.25 : (g > 4.0 ? 4.0 : g);
                v.gain = (float)g;
                v.calibrated = 1;
                v.bad_windows = 0;
            }
        }
        return 0;
    }

    const bool good = corr >= 0.5 && ratio_ok;
    // While engaged, a bad window adds one and a good window takes one off, so it takes a net
    // three bad windows to fall back to the normal mix.
    if (v.engaged) {
        if (!good) {
            v.bad_windows++;
        } else if (v.bad_windows) {
            v.bad_windows--;
        }
        if (v.bad_windows > 2) {
            v.engaged = 0;
            std::snprintf(v.reason, sizeof v.reason,
                          "shadow/canon correlation %.2f, level ratio %.2f (driver variant or unsupported feature)",
                          corr, ratio);
            v.bad_windows = 0;
            v.good_windows = 0;
            // Each fallback doubles the run of good windows needed to engage again: 1, 2, 4, 8,
            // then 16 at most. This keeps an unreliable shadow from switching in and out.
            v.good_needed = v.good_needed * 2 > 16 ? 16 : v.good_needed * 2;
            v.degradations++;
        }
    } else if (good) {
        if (++v.good_windows >= v.good_needed) {
            v.engaged = 1;
            v.good_windows = 0;
        }
    } else {
        // The good windows must be consecutive, so one bad window starts the run again.
        v.good_windows = 0;
    }
    return good ? 1 : 2;
}

inline int16_t to_pcm(float x)
{
    const float s = x * 32768.0f;
    // Clamps before the cast, because converting an out-of-range float to int16_t is undefined.
    if (s >= 32767.0f) return 32767;
    if (s <= -32768.0f) return -32768;
    return (int16_t)s;  // toward zero
}

}  // namespace

SpuShadowTapFrame* spu_shadow_tap_frames(void) { return s_shadow_tap; }
void spu_shadow_tap_set_count(uint32_t frames) { s_shadow_tap_frame = frames; }
void spu_shadow_clear_taps(void)
{
    Quarrin::zero_fill(s_shadow_tap, sizeof s_shadow_tap);
    s_shadow_tap_frame = 0;
}

extern "C" {

// Besides zeroing the state, sets the two fields whose start value is not zero: unit gain, and one
// good window needed to engage.
void shadow_verifier_init(ShadowVerifier* v)
{
    if (!v) return;
    std::memset(v, 0, sizeof *v);
    v->gain = 1.0f;
    v->good_needed = 1;
}

// Takes one frame of both mixes at full scale 1.0 and returns analyse_window's verdict on the
// frame that completes a window, otherwise 0. Levels are followed by one-pole smoothers with a
// time constant of about 133 frames.
int shadow_verifier_judge(ShadowVerifier* v, float norm_l, float norm_r, float shadow_l, float shadow_r)
{
    if (!v) return 0;
    v->env_norm_l += (std::fabs(norm_l) - v->env_norm_l) * 0.0075f;
    v->env_norm_r += (std::fabs(norm_r) - v->env_norm_r) * 0.0075f;
    v->env_shadow_l += (std::fabs(shadow_l) - v->env_shadow_l) * 0.0075f;
    v->env_shadow_r += (std::fabs(shadow_r) - v->env_shadow_r) * 0.0075f;
    if (++v->decimation < kDecimation) return 0;
    v->decimation = 0;
    if (v->hist_fill >= (uint32_t)kPoints) v->hist_fill = 0;
    v->hist_norm[v->hist_fill][0] = v->env_norm_l;
    v->hist_norm[v->hist_fill][1] = v->env_norm_r;
    v->hist_shadow[v->hist_fill][0] = v->env_shadow_l;
    v->hist_shadow[v->hist_fill][1] = v->env_shadow_r;
    if (++v->hist_fill < (uint32_t)kPoints) return 0;
    // Windows do not overlap: the next one refills the history from the start, while the smoothed
    // envelopes carry on.
    v->hist_fill = 0;
    return analyse_window(*v);
}

int spu_shadow_set_enabled(int on)
{
    s_cfg = on;
    // Drops the cached answer, so the next spu_shadow_enabled call reads the environment and the
    // setting afresh.
    s_enabled = -1;
    return on;
}

bool spu_shadow_enabled(void)
{
    if (s_enabled < 0) {
        const char* e = std::getenv("PSX_AUDIO_SHADOW");
        if (e) {
            const char c = e[0];
            s_enabled = (c == 'o' || c == 'O' || c == 't' || c == 'T' || c == 'y' || c == 'Y' || c == '1');
        } else {
            s_enabled = s_cfg ? 1 : 0;
        }
    }
    return s_enabled > 0;
}

int spu_shadow_reset(void)
{
    shadow_verifier_init(&s_verifier);
    s_info = SpuShadowInfo{};
    const bool on = spu_shadow_enabled();
    s_info.enabled = on;
    return on;
}

// Builds the shadow mix from the recorded taps, feeds both mixes to the verifier frame by frame,
// and overwrites the block only if the verifier is engaged at its end. The taps must describe the
// same frames as the interleaved stereo input.
void spu_shadow_process(int16_t* frames, int count)
{
    if (!frames || !spu_shadow_enabled() || count < 1 || s_shadow_tap_frame == 0) return;
    // Frames beyond the recorded taps keep the normal mix.
    const int n = count < (int)s_shadow_tap_frame ? count : (int)s_shadow_tap_frame;
    const bool was_engaged = s_verifier.engaged;
    for (int f = 0; f < n; ++f) {
        const SpuShadowTapFrame& t = s_shadow_tap[f];
        float l = 0, r = 0;
        if (t.enabled) {
            for (int v = 0; v < SPU_VOICE_COUNT; ++v) {
                const SpuShadowVoiceTap& vt = t.voice[v];
                if (!vt.valid) continue;
                // The level is scaled so that 32768 is unity; the volumes below use 16384 as
                // unity.
                const float s = catmull_rom(vt.s, vt.pos) * ((float)vt.level / 32768.0f);
                l += s * ((float)vt.vol_l / 16384.0f);
                r += s * ((float)vt.vol_r / 16384.0f);
            }
            l *= (float)t.main_l / 16384.0f;
            r *= (float)t.main_r / 16384.0f;
            // Full scale 1.0, as the verifier compares them.
            l /= 32768.0f;
            r /= 32768.0f;
        }
        // The gain is applied before judging, so after calibration the level ratio is measured on
        // the corrected signal.
        s_out[0][f] = l * s_verifier.gain;
        s_out[1][f] = r * s_verifier.gain;
        shadow_verifier_judge(&s_verifier, frames[2 * f] / 32768.0f, frames[2 * f + 1] / 32768.0f,
                              s_out[0][f], s_out[1][f]);
    }
    s_info.enabled = 1;
    s_info.engaged = s_verifier.engaged;
    s_info.degradations = (uint64_t)s_verifier.degradations;
    s_info.last_correlation = s_verifier.last_correlation;
    s_info.last_level_ratio = s_verifier.last_level_ratio;
    s_info.gain = s_verifier.gain;
    // Reports a fallback once, on the block where it happens; clearing the reason marks it as
    // reported.
    if (was_engaged && !s_verifier.engaged && s_verifier.reason[0]) {
        std::memcpy(s_info.last_reason, s_verifier.reason, sizeof s_info.last_reason);
        std::fprintf(stderr, "[spu_shadow] DEGRADED: reverting to canon SPU mix — %s\n", s_verifier.reason);
        s_verifier.reason[0] = 0;
    }
    // Runs after the loop because the verifier must see the untouched normal mix, and so that the
    // whole block follows one decision.
    if (s_verifier.engaged)
        for (int f = 0; f < n; ++f) {
            frames[2 * f] = to_pcm(s_out[0][f]);
            frames[2 * f + 1] = to_pcm(s_out[1][f]);
        }
}

const SpuShadowTapFrame* spu_shadow_tap_buffer(void) { return s_shadow_tap; }
uint32_t spu_shadow_tap_count(void) { return s_shadow_tap_frame; }

void spu_shadow_get_info(SpuShadowInfo* out)
{
    if (out) *out = s_info;
}

}  // extern "C"
