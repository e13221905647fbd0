// The audio trace: PCM taps, counters by event kind and the event ring.
#include <gtest/gtest.h>

#include <vector>

#include "devices/spu/audio_trace.h"
#include "tests/kit/spu_fixture.h"

TEST(AudioTrace, TapsCountFramesByTheirLargerMagnitude)
{
    audio_trace_init();
    // Interleaved pairs make four frames whose larger magnitudes are 32768, 0, 256 and 257. Three
    // are nonzero, and 256 itself is not loud, which leaves two. The peak of 32768 does not fit in
    // int16_t, so the magnitude has to be taken in a wider type.
    const int16_t frames[] = {-32768, 0, 0, 0, 200, -256, 257, 3};
    audio_trace_pcm(AUDIO_TAP_CD_IN, frames, 4);
    // Neither an empty push nor an unknown tap number may disturb the counts, so the total stays
    // at 4.
    audio_trace_pcm(AUDIO_TAP_CD_IN, frames, 0);
    audio_trace_pcm(7, frames, 4);
    AudioTraceStats st;
    audio_trace_get_stats(&st);
    EXPECT_EQ(st.total[1], 4u);
    EXPECT_EQ(st.nonzero[1], 3u);
    EXPECT_EQ(st.loud[1], 2u) << "-32768 and 257 are above 256";
    EXPECT_EQ(st.peak[1], 32768);
    EXPECT_EQ(audio_trace_tap_total(1), 4u);
    EXPECT_EQ(audio_trace_tap_total(9), 0u);
}

TEST(AudioTrace, EventsKeepTheirOrderAndCountTheirKinds)
{
    audio_trace_note_frame(41);
    // Init hands back the frame number noted before it, here 41. The 7 noted afterwards is what
    // the events below carry.
    EXPECT_EQ(audio_trace_init(), 41u);
    audio_trace_note_frame(7);
    const int16_t out[] = {1, 1, 2, 2};
    // These two output frames come before the events, which is why the last event reads an
    // out_clock of 2.
    audio_trace_pcm(AUDIO_TAP_SPU_OUT, out, 2);
    // The last argument of a pump event feeds the water marks: 190 becomes the high one and 170
    // the low one.
    audio_trace_event(AUDIO_EV_PUMP, 735, 190);
    audio_trace_event(AUDIO_EV_PUMP, 735, 170);
    audio_trace_event(AUDIO_EV_PUMP_SKIP, 40000, 0);
    audio_trace_event(AUDIO_EV_UNDERRUN, 3, 1);
    audio_trace_event(AUDIO_EV_MUTE, 1764, 0);
    audio_trace_event(AUDIO_EV_UNMUTE, 1764, 2);
    AudioTraceStats st;
    audio_trace_get_stats(&st);
    EXPECT_EQ(st.pump_calls, 2u);
    EXPECT_EQ(st.pump_skips, 1u);
    EXPECT_EQ(st.underruns, 1u);
    EXPECT_EQ(st.queue_hiwater, 190u);
    EXPECT_EQ(st.queue_lowater, 170u);
    EXPECT_EQ(st.mute_events, 1u);
    EXPECT_EQ(st.unmute_events, 1u);
    EXPECT_EQ(st.events_total, 6u);

    std::vector<AudioTraceEvent> ev(10);
    // A request smaller than the ring's content returns the newest events, oldest first: sequence
    // numbers 3, 4 and 5 of 0 to 5.
    ASSERT_EQ(audio_trace_events_get(ev.data(), 3), 3u);
    EXPECT_EQ(ev[0].kind, AUDIO_EV_UNDERRUN);
    EXPECT_EQ(ev[2].kind, AUDIO_EV_UNMUTE);
    EXPECT_EQ(ev[2].seq, 5u);
    EXPECT_EQ(ev[2].frame, 7u);
    EXPECT_EQ(ev[2].out_clock, 2u);
    ASSERT_EQ(audio_trace_events_get(ev.data(), 10), 6u);
    EXPECT_EQ(ev[0].value, 735);
    EXPECT_EQ(ev[0].extra, 190);

    audio_trace_init();
    audio_trace_get_stats(&st);
    EXPECT_EQ(st.queue_lowater, 0u) << "none reported";
    EXPECT_EQ(audio_trace_events_get(ev.data(), 10), 0u);
}

TEST(AudioTrace, TapRatesIgnoreBadArguments)
{
    EXPECT_EQ(audio_trace_tap_rate(2), 44100);
    audio_trace_set_tap_rate(2, 48000);
    // A zero rate leaves the earlier 48000 in place, and tap 4 still reads the default after its
    // set.
    audio_trace_set_tap_rate(2, 0);
    audio_trace_set_tap_rate(4, 8000);
    EXPECT_EQ(audio_trace_tap_rate(2), 48000);
    EXPECT_EQ(audio_trace_tap_rate(4), 44100);
    EXPECT_EQ(audio_trace_dump_wav(0, "x.wav"), -1);
}

TEST(AudioTrace, CdPushesAndSpuOutputReachTheTrace)
{
    spu_test::reset();
    audio_trace_init();
    // Twenty samples are ten stereo frames, and the push counts frames.
    std::vector<int16_t> f(20, 500);
    spu_cd_audio_push(f.data(), 10);
    AudioTraceEvent ev;
    ASSERT_EQ(audio_trace_events_get(&ev, 1), 1u);
    EXPECT_EQ(ev.kind, AUDIO_EV_CD_PUSH);
    EXPECT_EQ(ev.extra, 10);
    spu_write(spu_test::kCtrl, 0x8000);
    spu_test::render(100);
    AudioTraceStats st;
    audio_trace_get_stats(&st);
    EXPECT_EQ(st.total[AUDIO_TAP_CD_IN], 10u);
    EXPECT_EQ(st.total[AUDIO_TAP_SPU_OUT], 100u);
    EXPECT_EQ(st.total[AUDIO_TAP_DRY], 100u) << "silence while no voice plays";
    EXPECT_EQ(st.nonzero[AUDIO_TAP_DRY], 0u);
}
