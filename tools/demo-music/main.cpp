// demo-music: writes the demo disc's music track as raw CD-DA samples (16-bit
// little-endian stereo, 44.1 kHz): four bars of arpeggios over a bass line,
// eight seconds, the same bytes on every run.
//
//   demo-music OUT.raw
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 44100;
constexpr int kBeats = 16;          // four bars of four beats
constexpr int kBeatSamples = 22050; // 120 beats per minute

double note_hz(int midi) { return 440.0 * std::pow(2.0, (midi - 69) / 12.0); }

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: demo-music OUT.raw\n");
        return 2;
    }
    // C, A minor, F, G: each chord's notes for the arpeggio, and its root.
    const int chords[4][4] = {{60, 64, 67, 72}, {57, 60, 64, 69}, {53, 57, 60, 65}, {55, 59, 62, 67}};
    const int roots[4] = {36, 33, 29, 31};
    const int total = kBeats * kBeatSamples;
    std::vector<int16_t> out((size_t)total * 2);
    double lead_phase = 0, bass_phase = 0;
    for (int n = 0; n < total; n++) {
        const int beat = n / kBeatSamples;
        const int bar = beat / 4;
        const int eighth = n / (kBeatSamples / 2);
        const int in_eighth = n % (kBeatSamples / 2);
        const int in_beat = n % kBeatSamples;

        // Lead: a 25% pulse per eighth note, fading within the note.
        const int lead_note = chords[bar][eighth % 4] + ((eighth / 4) % 2 ? 12 : 0);
        lead_phase += note_hz(lead_note) / kRate;
        lead_phase -= std::floor(lead_phase);
        const double lead_env = std::exp(-3.0 * in_eighth / (kBeatSamples / 2));
        const double lead = (lead_phase < 0.25 ? 1.0 : -0.33) * lead_env;

        // Bass: a triangle on the chord's root, one note per beat.
        bass_phase += note_hz(roots[bar]) / kRate;
        bass_phase -= std::floor(bass_phase);
        const double tri = bass_phase < 0.5 ? 4 * bass_phase - 1 : 3 - 4 * bass_phase;
        const double bass = tri * std::exp(-1.5 * in_beat / kBeatSamples);

        // Lead a little to the left, bass a little to the right.
        const double l = 0.30 * lead + 0.22 * bass, r = 0.20 * lead + 0.32 * bass;
        out[2 * (size_t)n] = (int16_t)std::lround(l * 32767);
        out[2 * (size_t)n + 1] = (int16_t)std::lround(r * 32767);
    }
    std::string bytes(out.size() * 2, '\0');
    for (size_t i = 0; i < out.size(); i++) {
        bytes[2 * i] = (char)(out[i] & 0xFF);
        bytes[2 * i + 1] = (char)((out[i] >> 8) & 0xFF);
    }
    std::ofstream f(argv[1], std::ios::binary | std::ios::trunc);
    if (!f || !f.write(bytes.data(), (std::streamsize)bytes.size())) {
        std::fprintf(stderr, "demo-music: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
