// The host frame's record for presenting 30 fps games at 60: the previous
// frame's pixels and what is known about it.
#pragma once
#include <cstdint>
#include <vector>

struct Smooth60State {
    std::vector<uint32_t> prev_pixels;
    uint64_t prev_hash = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool valid = false;
    bool prev_was_repeat = false;
    bool announced = false;

    // Back to empty at a BIOS load; the pixel storage is kept for reuse.
    void reset()
    {
        prev_pixels.clear();
        prev_hash = 0;
        width = height = 0;
        valid = prev_was_repeat = announced = false;
    }
};
