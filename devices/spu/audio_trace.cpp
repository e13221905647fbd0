// Audio trace: PCM level taps, counters by event kind and the event ring.
#include "devices/spu/audio_trace.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/zero_pages.h"

namespace {

// Tap 2 is fed from the host audio thread, the rest from the emulation
// thread; each tap has one writer, so relaxed loads and stores suffice.
struct Tap {
    // Measures the level of PCM passing four taps and records audio events in a ring, for
    // diagnostic readers to copy out. audio_trace_pcm adds each buffer to its tap's totals, and
    // audio_trace_event stamps an event with tap 0's total and the last noted frame before
    // updating the counter for its kind. The taps are atomics because two threads feed them; the
    // ring, the counters and the noted frame are plain variables. audio_trace_init restarts the
    // counts but keeps the ring's memory, the tap rates and the noted frame.
    std::atomic<uint64_t> total{0}, nonzero{0}, loud{0};
    std::atomic<int32_t> peak{0};
};

Tap s_taps[AUDIO_TAP_COUNT];
int32_t s_tap_rate[AUDIO_TAP_COUNT] = {44100, 44100, 44100, 44100};
// -1 means no fill has been reported yet; audio_trace_get_stats shows that as 0.
int32_t s_queue_lowater = -1;
uint32_t s_queue_hiwater = 0;
AudioTraceEvent* s_events = nullptr;  // allocated on first use
// Counts every event stored since init, not a position in the ring; the low bits select the slot.
uint64_t s_event_head = 0;
uint32_t s_noted_frame = 0;
uint64_t s_pump_calls = 0, s_pump_skips = 0, s_underruns = 0, s_mute_events = 0, s_unmute_events = 0;

constexpr auto kRelaxed = std::memory_order_relaxed;

}  // namespace

extern "C" {

uint32_t audio_trace_init(void)
{
    const uint32_t prev = s_noted_frame;
    for (Tap& t : s_taps) {
        t.total.store(0, kRelaxed);
        t.nonzero.store(0, kRelaxed);
        t.loud.store(0, kRelaxed);
        t.peak.store(0, kRelaxed);
    }
    s_queue_lowater = -1;
    s_queue_hiwater = 0;
    // Old entries stay in memory but cannot be read, since audio_trace_events_get goes no further
    // back than this count.
    s_event_head = 0;
    s_pump_calls = s_pump_skips = s_underruns = s_mute_events = s_unmute_events = 0;
    return prev;
}

void audio_trace_note_frame(uint32_t frame) { s_noted_frame = frame; }

void audio_trace_pcm(int tap, const int16_t* frames, int count)
{
    if (tap < 0 || tap >= AUDIO_TAP_COUNT || !frames || count < 1) return;
    Tap& t = s_taps[tap];
    uint64_t nonzero = 0, loud = 0;
    int32_t peak = t.peak.load(kRelaxed);
    int i = 0;
#if defined(__SSE2__)
    {
        // Four frames a turn. Magnitudes as unsigned halfwords (|-0x8000|
        // fits), the louder side of each frame in both halves of its word.
        const __m128i bias = _mm_set1_epi16((int16_t)0x8000), quiet = _mm_set1_epi16(256);
        // SSE2 has a 16-bit maximum for signed values only. Flipping the top bit keeps unsigned
        // order under a signed compare: 0x8000 becomes 0 and 0x7FFF becomes -1, so 32768 still
        // ranks above 32767.
        __m128i top = _mm_set1_epi16((int16_t)0x8000);  // biased: 0
        __m128i silent = _mm_setzero_si128(), soft = _mm_setzero_si128();  // frame counts, by lane
        const int start = i;
        for (; i + 4 <= count; i += 4) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(frames + 2 * i));
            const __m128i sign = _mm_srai_epi16(x, 15);
            // Absolute value without a branch: for -5 the sign mask is -1, the xor gives 4 and
            // subtracting -1 gives 5.
            const __m128i a = _mm_sub_epi16(_mm_xor_si128(x, sign), sign);
            // Swaps left and right within each frame, so every sample faces its partner.
            const __m128i b = _mm_shufflehi_epi16(_mm_shufflelo_epi16(a, 0xB1), 0xB1);
            // Saturating a - b, plus b, is the larger of the two: 300 and 500 give 0 + 500, and
            // the swapped half gives 200 + 300. Both halves now agree, so a 32-bit compare judges
            // the whole frame.
            const __m128i m = _mm_add_epi16(_mm_subs_epu16(a, b), b);
            const __m128i zero = _mm_setzero_si128();
            // A match is all ones, that is -1, so subtracting it adds one to the lane's count.
            silent = _mm_sub_epi32(silent, _mm_cmpeq_epi32(m, zero));
            // The saturated difference is zero up to and including 256, the same limit as the
            // scalar loop's m > 256.
            soft = _mm_sub_epi32(soft, _mm_cmpeq_epi32(_mm_subs_epu16(m, quiet), zero));
            top = _mm_max_epi16(top, _mm_xor_si128(m, bias));
        }
        alignas(16) uint32_t n[4], q[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(n), silent);
        _mm_store_si128(reinterpret_cast<__m128i*>(q), soft);
        const uint64_t done = (uint64_t)(i - start);
        // The lanes counted the silent frames, so the rest are nonzero: 8 frames with 3 silent add
        // 5. The first term is widened so the sum is done in 64 bits.
        nonzero += done - ((uint64_t)n[0] + n[1] + n[2] + n[3]);
        loud += done - ((uint64_t)q[0] + q[1] + q[2] + q[3]);
        alignas(16) uint16_t lanes[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_xor_si128(top, bias));
        for (const uint16_t v : lanes)
            if ((int32_t)v > peak) peak = v;
    }
#endif
    // Takes the last 0 to 3 frames after the vector loop, or all of them without SSE2. Samples are
    // widened to 32 bits first, so negating -32768 fits.
    for (; i < count; ++i) {
        const int32_t l = frames[2 * i], r = frames[2 * i + 1];
        const int32_t al = l < 0 ? -l : l, ar = r < 0 ? -r : r;
        const int32_t m = al > ar ? al : ar;
        nonzero += m > 0;
        loud += m > 256;
        if (m > peak) peak = m;
    }
    // A separate load and store, so a second writer on the same tap would lose counts. A reader
    // may also catch the new total beside the old nonzero count.
    t.total.store(t.total.load(kRelaxed) + (uint64_t)count, kRelaxed);
    t.nonzero.store(t.nonzero.load(kRelaxed) + nonzero, kRelaxed);
    t.loud.store(t.loud.load(kRelaxed) + loud, kRelaxed);
    t.peak.store(peak, kRelaxed);
}

void audio_trace_event(uint16_t kind, int32_t value, int32_t extra)
{
    // If the allocation fails, the event is not stored and the head stays put, but the counters
    // below still move; the next event tries again.
    if (!s_events)
        s_events = static_cast<AudioTraceEvent*>(
            Quarrin::alloc_zero_pages((size_t)AUDIO_TRACE_RING * sizeof(AudioTraceEvent)));
    if (s_events) {
        // The mask works because the ring size is a power of two: event 524288 lands in slot 0
        // again, over the oldest entry.
        AudioTraceEvent& e = s_events[s_event_head & (AUDIO_TRACE_RING - 1)];
        e.seq = s_event_head;
        e.out_clock = s_taps[AUDIO_TAP_SPU_OUT].total.load(kRelaxed);
        e.frame = s_noted_frame;
        e.kind = kind;
        e.zero = 0;
        e.value = value;
        e.extra = extra;
        s_event_head++;
    }
    switch (kind) {
    case AUDIO_EV_PUMP:
        s_pump_calls++;
        if (extra >= 0 && (uint32_t)extra > s_queue_hiwater) s_queue_hiwater = (uint32_t)extra;
        // The first report replaces the -1. Fills of 300, 120 and 500 leave a low mark of 120 and
        // a high mark of 500.
        if (s_queue_lowater < 0 || extra < s_queue_lowater) s_queue_lowater = extra;
        break;
    case AUDIO_EV_PUMP_SKIP: s_pump_skips++; break;
    case AUDIO_EV_UNDERRUN: s_underruns++; break;
    case AUDIO_EV_MUTE: s_mute_events++; break;
    case AUDIO_EV_UNMUTE: s_unmute_events++; break;
    default: break;
    }
}

void audio_trace_set_tap_rate(int tap, int rate)
{
    if (tap < 0 || tap >= AUDIO_TAP_COUNT || rate == 0) return;
    s_tap_rate[tap] = rate;
}

int audio_trace_tap_rate(int tap)
{
    if (tap < 0 || tap >= AUDIO_TAP_COUNT) return 44100;
    return s_tap_rate[tap];
}

void audio_trace_get_stats(AudioTraceStats* out)
{
    if (!out) return;
    std::memset(out, 0, sizeof *out);
    for (int i = 0; i < AUDIO_TAP_COUNT; ++i) {
        out->total[i] = s_taps[i].total.load(kRelaxed);
        out->nonzero[i] = s_taps[i].nonzero.load(kRelaxed);
        out->loud[i] = s_taps[i].loud.load(kRelaxed);
        out->peak[i] = s_taps[i].peak.load(kRelaxed);
    }
    out->pump_calls = s_pump_calls;
    out->pump_skips = s_pump_skips;
    out->underruns = s_underruns;
    out->queue_hiwater = s_queue_hiwater;
    out->queue_lowater = s_queue_lowater < 0 ? 0 : (uint32_t)s_queue_lowater;
    out->mute_events = s_mute_events;
    out->unmute_events = s_unmute_events;
    out->events_total = s_event_head;
}

uint64_t audio_trace_tap_total(int tap)
{
    if (tap < 0 || tap >= AUDIO_TAP_COUNT) return 0;
    return s_taps[tap].total.load(kRelaxed);
}

uint64_t audio_trace_events_total(void) { return s_event_head; }

uint32_t audio_trace_events_get(AudioTraceEvent* out, uint32_t count)
{
    if (!out || !s_events) return 0;
    uint64_t n = count;
    if (n > s_event_head) n = s_event_head;
    if (n > AUDIO_TRACE_RING) n = AUDIO_TRACE_RING;
    // With 524290 events stored and 10 wanted, first is 524280: eight entries come from the ring's
    // end, then slots 0 and 1.
    const uint64_t first = s_event_head - n;
    for (uint64_t k = 0; k < n; ++k) out[k] = s_events[(first + k) & (AUDIO_TRACE_RING - 1)];
    return (uint32_t)n;
}

int audio_trace_dump_wav(int, const char*) { return -1; }

}  // extern "C"
