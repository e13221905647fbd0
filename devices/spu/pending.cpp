// Least behaviour of the SPU until the sound processor lands: silent, inert.
#include <cstring>

#include "devices/spu/audio_trace.h"
#include "devices/spu/spu.h"

extern "C" {

// Answers the sound processor's calls, and the audio trace's, without keeping any state: input is
// dropped, audio comes out as zeros and queries return fixed values. Callers that pass a record or
// buffer still get it filled, so they never read stale memory. The audio_trace functions have the
// same C names as those in audio_trace.cpp, so a program links one set or the other.
void spu_init(void) {}
uint16_t spu_read(uint32_t) { return 0; }
void spu_write(uint32_t, uint32_t) {}
uint16_t spu_ctrl_read(void) { return 0; }
uint32_t spu_dma_write(uint32_t) { return 0; }
uint32_t spu_dma_read(void) { return 0; }
// Ready at once, so a caller that polls before a transfer does not wait.
int spu_dma_ready(void) { return 1; }
void spu_render(int16_t* out, int count)
{
    // Four bytes per stereo frame, so 512 frames clear 2048 bytes. The count test matters because
    // a negative value would become a huge size.
    if (out && count > 0) std::memset(out, 0, (size_t)count * 4);
}
void spu_cd_audio_push(const int16_t*, int) {}
void spu_cd_audio_reset(void) {}
uint32_t spu_snapshot_bytes(void) { return SPU_SNAPSHOT_BYTES; }
void spu_snapshot_write(uint8_t* buffer)
{
    if (buffer) std::memset(buffer, 0, SPU_SNAPSHOT_BYTES);
}
// Refuses every section, including the zeros spu_snapshot_write produces.
int spu_snapshot_read(const uint8_t*, uint32_t) { return 0; }
uint8_t* spu_get_ram_ptr(void) { return nullptr; }
uint32_t spu_get_ram_bytes(void) { return 0; }
uint8_t* spu_get_ram(void) { return nullptr; }
void spu_snapshot_part_digests(uint32_t out[3])
{
    if (out) out[0] = out[1] = out[2] = 0;
}
// Echoes the request without storing it; spu_shadow_enabled still answers false.
int spu_shadow_set_enabled(int on) { return on; }
bool spu_shadow_enabled(void) { return false; }
int spu_shadow_reset(void) { return 0; }
void spu_shadow_process(int16_t*, int) {}
const SpuShadowTapFrame* spu_shadow_tap_buffer(void) { return nullptr; }
uint32_t spu_shadow_tap_count(void) { return 0; }
void spu_shadow_get_info(SpuShadowInfo* out)
{
    if (out) *out = SpuShadowInfo{};
}
void shadow_verifier_init(ShadowVerifier*) {}
int shadow_verifier_judge(ShadowVerifier*, float, float, float, float) { return 0; }
void spu_debug_info(SpuDebugInfo* out)
{
    if (out) *out = SpuDebugInfo{};
}
void spu_get_voice_state(int, SpuVoiceState* out)
{
    // The voice number is ignored, so any index yields a zeroed record.
    if (out) *out = SpuVoiceState{};
}
void spu_get_global_state(SpuGlobalState* out)
{
    if (out) *out = SpuGlobalState{};
}
uint32_t spu_ram_peek(uint32_t, uint8_t*, uint32_t) { return 0; }
uint64_t spu_event_total(void) { return 0; }
uint32_t spu_event_get(SpuEvent*, uint32_t) { return 0; }
void spu_event_reset(void) {}

uint32_t audio_trace_init(void) { return 0; }
void audio_trace_note_frame(uint32_t) {}
void audio_trace_pcm(int, const int16_t*, int) {}
void audio_trace_event(uint16_t, int32_t, int32_t) {}
void audio_trace_set_tap_rate(int, int) {}
// The same rate audio_trace.cpp starts its taps with.
int audio_trace_tap_rate(int) { return 44100; }
void audio_trace_get_stats(AudioTraceStats* out)
{
    if (out) *out = AudioTraceStats{};
}
uint64_t audio_trace_tap_total(int) { return 0; }
uint64_t audio_trace_events_total(void) { return 0; }
uint32_t audio_trace_events_get(AudioTraceEvent*, uint32_t) { return 0; }
int audio_trace_dump_wav(int, const char*) { return -1; }

}
