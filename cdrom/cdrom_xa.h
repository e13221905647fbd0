// The XA-ADPCM sector decoder and its resampler to 44,100 Hz, as pure
// functions over caller buffers (the controller, its tests and benchmarks).
#pragma once
#include <cstdint>

namespace cdrom {

enum {
    XA_SOUND_GROUPS = 18,
    XA_MAX_DECODED_FRAMES = 4032,  // mono: 18 groups x 8 blocks x 28 samples
    XA_MAX_OUTPUT_FRAMES = 9408,
};

// Decodes the 18 sound groups at `data` (user data of a Form 2 sector, at
// least 2,304 bytes) into interleaved stereo frames (mono samples go to both
// channels). Coding bit 0 selects stereo. The histories ([0] previous sample,
// [1] the one before) carry over between sectors. Returns the frame count:
// 2,016 stereo or 4,032 mono.
int xa_decode_sector(const uint8_t* data, uint8_t coding, int32_t hist_l[2], int32_t hist_r[2], int16_t* out);

// Linear resampling of n stereo frames from `rate` (37,800 or 18,900) to
// 44,100 Hz, at most XA_MAX_OUTPUT_FRAMES; returns the output frame count.
int xa_resample(const int16_t* in, int n, int rate, int16_t* out);

}  // namespace cdrom
