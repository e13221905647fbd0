// CD-audio input: a FIFO of stereo frames that the CD-ROM controller fills with
// decoded XA audio and CD-DA, drained one frame per output sample.
#include <cstring>

#include "devices/spu/audio_trace.h"
#include "devices/spu/spu_internal.h"
#include "runtime/cycles.h"

namespace {

constexpr uint32_t kFrames = SPU_CD_FIFO_FRAMES;

int16_t s_ring[kFrames][2];
bool s_ring_dirty = false;  // something was stored since the ring was last cleared
// The two positions coincide both when the ring is empty and when it is full, so s_count tells the
// cases apart. Pushes and pops keep s_write_pos equal to (s_read_pos + s_count) % kFrames.
uint32_t s_read_pos = 0, s_write_pos = 0, s_count = 0;
uint64_t s_pushed = 0, s_overflow = 0, s_underflow = 0;

}  // namespace

extern "C" void spu_cd_audio_push(const int16_t* frames, int count)
{
    if (!frames || count < 1) return;
    const uint32_t total = (uint32_t)count;
    const int16_t* src = frames;
    uint32_t n = total;
    // A push larger than the ring keeps its newest kFrames frames; the older ones are skipped at
    // the source and counted as overflow.
    if (n > kFrames) {
        s_overflow += n - kFrames;
        src += (size_t)(n - kFrames) * 2;
        n = kFrames;
    }
    // Room is made by dropping the oldest queued frames. Since n is at most kFrames here, drop is
    // at most s_count and the subtraction cannot wrap.
    if (s_count + n > kFrames) {
        const uint32_t drop = s_count + n - kFrames;
        s_read_pos = (s_read_pos + drop) % kFrames;
        s_count -= drop;
        s_overflow += drop;
    }
    // The copy splits where the ring ends and goes on at slot 0; a stereo frame is 4 bytes.
    const uint32_t first = n < kFrames - s_write_pos ? n : kFrames - s_write_pos;
    std::memcpy(s_ring[s_write_pos], src, (size_t)first * 4);
    if (n > first) std::memcpy(s_ring[0], src + (size_t)first * 2, (size_t)(n - first) * 4);
    s_ring_dirty = true;
    s_write_pos = (s_write_pos + n) % kFrames;
    s_count += n;
    s_pushed += total;
    // The trace gets the caller's whole buffer, including frames that were skipped above.
    audio_trace_pcm(AUDIO_TAP_CD_IN, frames, count);
    audio_trace_event(AUDIO_EV_CD_PUSH, (int32_t)psx_get_cycle_count(), (int32_t)s_count);
}

extern "C" void spu_cd_audio_reset(void)
{
    if (s_ring_dirty) std::memset(s_ring, 0, sizeof s_ring);
    s_ring_dirty = false;
    s_read_pos = s_write_pos = s_count = 0;
    s_pushed = s_overflow = s_underflow = 0;
}

void spu_cd_fifo_pop(int16_t* left, int16_t* right)
{
    if (s_count) {
        *left = s_ring[s_read_pos][0];
        *right = s_ring[s_read_pos][1];
        s_read_pos = s_read_pos + 1 == kFrames ? 0 : s_read_pos + 1;
        s_count--;
        return;
    }
    *left = *right = 0;
    if ((g_spu.regs[SPU_R_CTRL] & SPU_CTRL_CD_ENABLE) && s_pushed) s_underflow++;
}

void spu_cd_fifo_pop_run(int16_t* frames, int n)
{
    int f = 0;
    // Two passes at most: one up to the end of the ring, one from slot 0.
    while (f < n && s_count) {
        uint32_t take = (uint32_t)(n - f);
        if (take > s_count) take = s_count;
        if (take > kFrames - s_read_pos) take = kFrames - s_read_pos;
        std::memcpy(frames + 2 * f, s_ring[s_read_pos], (size_t)take * 4);
        s_read_pos = s_read_pos + take == kFrames ? 0 : s_read_pos + take;
        s_count -= take;
        f += (int)take;
    }
    if (f == n) return;
    // Frames the ring could not supply become silence, each counted under the same condition as in
    // spu_cd_fifo_pop.
    std::memset(frames + 2 * f, 0, (size_t)(n - f) * 4);
    if ((g_spu.regs[SPU_R_CTRL] & SPU_CTRL_CD_ENABLE) && s_pushed) s_underflow += (uint64_t)(n - f);
}

uint32_t spu_cd_fifo_fill(void) { return s_count; }

void spu_cd_fifo_counters(uint64_t* pushed, uint64_t* overflow, uint64_t* underflow)
{
    *pushed = s_pushed;
    *overflow = s_overflow;
    *underflow = s_underflow;
}
