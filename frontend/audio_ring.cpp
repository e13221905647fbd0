// The resampling audio ring: polyphase windowed-sinc resampler with a fill
// controller. Pull runs on the real-time audio thread: no allocation there.
#include "frontend/audio_ring.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Statistics are read by the other thread without the lock.
template <typename T>
inline void stat_store(T& field, T value)
{
    // Relaxed order keeps each value whole but promises nothing about the order in which different
    // fields become visible.
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}
template <typename T>
inline T stat_load(const T& field)
{
    // The const_cast is there because atomic_ref wraps a non-const object; the field is only
    // loaded.
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}

inline double clampd(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Fills one row of taps per phase, where row p holds the filter for a read position p/phases of
// the way between two input frames.
void build_table(RabState* s)
{
    const RabConfig& c = s->cfg;
    const double half = (double)s->half;
    // Cutoff as a fraction of the input's Nyquist frequency. When the output rate is lower it
    // shrinks to match, against aliasing: 48000 to 44100 gives 0.92 * 0.91875, about 0.845.
    const double fc = c.output_rate < c.input_rate ? 0.92 * c.output_rate / c.input_rate : 0.92;
    for (uint32_t p = 0; p < c.phases; ++p) {
        float* row = s->table + (size_t)p * c.taps;
        double sum = 0;
        for (uint32_t j = 0; j < c.taps; ++j) {
            // Distance of tap j from the read position, in input frames. With 32 taps, tap 15 sits
            // on the base frame at phase 0.
            const double x = (double)j - half + 1.0 - (double)p / c.phases;
            const double u = x / half;
            double w = 0;
            if (std::fabs(u) < 1.0)
                w = 0.42 - 0.5 * std::cos(M_PI * (u + 1.0)) + 0.08 * std::cos(2.0 * M_PI * (u + 1.0));
            const double a = x * fc;
            const double sinc = std::fabs(a) < 1e-9 ? 1.0 : std::sin(M_PI * a) / (M_PI * a);
            const double k = w * fc * sinc;
            row[j] = (float)k;
            sum += k;
        }
        // Unity gain at DC for every phase.
        if (sum > 1e-12)
            for (uint32_t j = 0; j < c.taps; ++j) row[j] = (float)(row[j] / sum);
    }
}

// One controller update per pull call.
void control(RabState* s, uint32_t count)
{
    const RabConfig& c = s->cfg;
    const double fill = rab_fill_ms(s);
    stat_store(s->stats.last_fill_ms, fill);
    // Playback starts once the ring has first filled to the target. The flag is not cleared
    // afterwards, so a later underrun resumes as soon as enough frames arrive.
    if (!s->ready && fill >= c.target_ms) s->ready = 1;
    // Duration of this pull in milliseconds, which keeps the controller's speed independent of the
    // block size: 480 frames at 48000 Hz are 10 ms.
    const double period = clampd(count * 1000.0 / c.output_rate, 0.1, 100.0);
    double err = 0;
    if (!(fill > c.target_ms - c.deadband_ms && fill < c.target_ms + c.deadband_ms))
        err = (fill - c.target_ms) / c.target_ms;
    // One-pole smoothing: with a 10 ms pull and a 75 ms time constant, 10/85 of the difference is
    // taken over.
    s->err_filtered += (err - s->err_filtered) * period / (c.error_tau_ms + period);
    const double u = c.kp * s->err_filtered + s->integral;
    // Anti-windup: the integral stops growing while u is saturated on the side
    // the error pushes towards.
    const bool saturated =
        (u >= c.max_adjust && s->err_filtered > 0) || (u <= -c.max_adjust && s->err_filtered < 0);
    if (!saturated)
        s->integral = clampd(s->integral + c.ki * (period / 1000.0) * s->err_filtered, -c.max_adjust,
                             c.max_adjust);
    const double wanted = clampd(u, -c.max_adjust, c.max_adjust);
    // Limits how fast the pitch may drift. At 0.75 percent per second, a 10 ms pull moves adjust
    // by at most 0.000075.
    const double slew = c.slew_pct_per_s / 100.0 * period / 1000.0;
    s->adjust += clampd(wanted - s->adjust, -slew, slew);
    stat_store(s->stats.adjust, s->adjust);
    // Input frames consumed per output frame. A ring that is too full raises it, so the surplus
    // drains.
    s->ratio = (1.0 + s->adjust) * c.input_rate / c.output_rate;
}

inline int16_t to_pcm(double v)
{
    double x = std::nearbyint(v * 32768.0);
    // Clamps before the cast, because converting an out-of-range double to int16_t is undefined.
    if (x > 32767.0) x = 32767.0;
    if (x < -32768.0) x = -32768.0;
    return (int16_t)x;
}

}  // namespace

extern "C" {

void rab_config_defaults(RabConfig* c)
{
    if (!c) return;
    c->channels = 2;
    c->input_rate = 48000.0;
    c->output_rate = 48000.0;
    c->taps = 32;
    c->phases = 512;
    c->target_ms = 180.0;
    c->max_ms = 280.0;
    c->kp = 0.02;
    c->ki = 0.0;
    c->max_adjust = 0.005;
    c->error_tau_ms = 75.0;
    c->slew_pct_per_s = 0.75;
    c->deadband_ms = 1.0;
    c->reserved_a = 12.0;
    c->reserved_b = 235.0;
}

int rab_init(RabState* s, const RabConfig* c)
{
    if (!s || !c) return RAB_ERR_NULL;
    // Clears everything first, so after a failure both pointers are null and push and pull return
    // 0. A state already in use needs rab_free before this, or its buffers are lost.
    std::memset(s, 0, sizeof *s);
    if (c->channels != 1 && c->channels != 2) return RAB_ERR_CHANNELS;
    // The count must be even because the filter is split into two equal halves around the read
    // position.
    if (c->taps < 4 || (c->taps & 1)) return RAB_ERR_TAPS;
    if (c->phases < 16) return RAB_ERR_PHASES;
    // Written as a negated comparison so that NaN is refused as well.
    if (!(c->input_rate > 0) || !(c->output_rate > 0)) return RAB_ERR_RATE;
    s->cfg = *c;
    s->half = (int32_t)(c->taps / 2);
    s->table = static_cast<float*>(std::calloc((size_t)c->phases * c->taps, sizeof(float)));
    if (!s->table) return RAB_ERR_TABLE_ALLOC;
    const double span_ms = c->target_ms + 40.0 > c->max_ms ? c->target_ms + 40.0 : c->max_ms;
    // With the defaults, 280 ms at 48000 Hz gives 13,440 frames, plus 32 taps and 2 more: 13,474.
    s->ring_len = (int64_t)std::floor(span_ms * c->input_rate / 1000.0) + c->taps + 2;
    s->ring = static_cast<float*>(std::calloc((size_t)s->ring_len * c->channels, sizeof(float)));
    if (!s->ring) {
        std::free(s->table);
        s->table = nullptr;
        return RAB_ERR_RING_ALLOC;
    }
    build_table(s);
    // Places the first filter's oldest tap on frame 0: base - half + 1 is then 0.
    s->read_pos = s->half - 1;
    s->ratio = c->input_rate / c->output_rate;
    return RAB_OK;
}

// Converts and appends interleaved frames, and accepts all of them even when the ring is full.
// Since overflow moves read_pos, which rab_pull moves too, the caller must keep the two from
// running at once.
uint32_t rab_push(RabState* s, const int16_t* frames, uint32_t count)
{
    if (!s || !s->ring || !frames) return 0;
    const uint32_t ch = s->cfg.channels;
    const double limit = (double)(s->ring_len - 1);
    uint64_t drops = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if ((double)s->written - s->read_pos >= limit) {
            // Makes room by skipping the oldest unread frame, so under overflow the newest audio
            // wins.
            s->read_pos += 1.0;
            drops++;
        }
        float* dst = s->ring + (size_t)(s->written % (uint64_t)s->ring_len) * ch;
        for (uint32_t c = 0; c < ch; ++c) dst[c] = frames[(size_t)i * ch + c] * (1.0f / 32768.0f);
        s->written++;
    }
    stat_store(s->stats.pushed, s->stats.pushed + count);
    if (drops) stat_store(s->stats.overflow_drops, s->stats.overflow_drops + drops);
    return count;
}

uint32_t rab_pull(RabState* s, int16_t* out, uint32_t count)
{
    if (!s || !s->ring || !out) return 0;
    control(s, count);
    const RabConfig& c = s->cfg;
    const uint32_t ch = c.channels, taps = c.taps, phases = c.phases;
    const int64_t len = s->ring_len;
    // Step of a 3 ms linear fade; at 48000 Hz it is 1/144 per frame.
    const double gain_step = 1.0 / (c.output_rate * 0.003);
    uint64_t underruns = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const double base_f = std::floor(s->read_pos);
        const int64_t base = (int64_t)base_f;
        // The newest tap reads frame base + half, which must already be written. With 32 taps, the
        // first output needs 32 frames.
        if (s->ready && base + s->half < (int64_t)s->written) {
            uint32_t phase = (uint32_t)(phases * (s->read_pos - base_f));
            // Rounding in the product could reach phases, one past the last row.
            if (phase > phases - 1) phase = phases - 1;
            const float* row = s->table + (size_t)phase * taps;
            int64_t idx = (base - s->half + 1) % len;
            // In C++ the remainder takes the sign of the dividend, so a negative one is lifted
            // into range.
            if (idx < 0) idx += len;
            float acc[2] = {0, 0};
            if (ch == 2 && idx + (int64_t)taps <= len) {
                // The usual case: the taps lie in one stretch of the ring.
                const float* src = s->ring + (size_t)idx * 2;
                float l = 0, r = 0;
                for (uint32_t j = 0; j < taps; ++j) {
                    l += row[j] * src[2 * j];
                    r += row[j] * src[2 * j + 1];
                }
                acc[0] = l;
                acc[1] = r;
            } else {
                for (uint32_t j = 0; j < taps; ++j) {
                    const float* src = s->ring + (size_t)idx * ch;
                    for (uint32_t k = 0; k < ch; ++k) acc[k] += row[j] * src[k];
                    if (++idx == len) idx = 0;
                }
            }
            s->last[0] = acc[0];
            s->last[1] = acc[1];
            s->read_pos += s->ratio;
            s->gain = s->gain + gain_step > 1.0 ? 1.0 : s->gain + gain_step;
        } else {
            // With too little input, the last frame is repeated while fading to silence instead of
            // stopping with a click, and read_pos waits. The gain later rises from wherever it had
            // got to.
            s->gain = s->gain - gain_step < 0.0 ? 0.0 : s->gain - gain_step;
            // Waiting for the first fill does not count as an underrun; last is still zero then,
            // so the output is silence.
            if (s->ready) underruns++;
        }
        for (uint32_t k = 0; k < ch; ++k) out[(size_t)i * ch + k] = to_pcm((double)s->last[k] * s->gain);
    }
    stat_store(s->stats.pulled, s->stats.pulled + count);
    if (underruns) stat_store(s->stats.underruns, s->stats.underruns + underruns);
    return count;
}

double rab_fill_ms(const RabState* s)
{
    if (!s || !(s->cfg.input_rate > 0)) return 0;
    const double held = (double)s->written - s->read_pos;
    // The difference is negative right after rab_init, when read_pos is half - 1 and nothing is
    // written, so it counts as empty.
    return (held > 0 ? held : 0) * 1000.0 / s->cfg.input_rate;
}

// Each field is loaded on its own, so the values may come from slightly different moments. A null
// state gives all zeros.
void rab_get_stats(const RabState* s, RabStats* out)
{
    if (!out) return;
    std::memset(out, 0, sizeof *out);
    if (!s) return;
    out->pushed = stat_load(s->stats.pushed);
    out->pulled = stat_load(s->stats.pulled);
    out->underruns = stat_load(s->stats.underruns);
    out->overflow_drops = stat_load(s->stats.overflow_drops);
    out->last_fill_ms = stat_load(s->stats.last_fill_ms);
    out->adjust = stat_load(s->stats.adjust);
}

void rab_free(RabState* s)
{
    if (!s) return;
    std::free(s->table);
    std::free(s->ring);
    // With the pointers cleared, push and pull return 0 and a second call frees nothing.
    s->table = nullptr;
    s->ring = nullptr;
}

}  // extern "C"
