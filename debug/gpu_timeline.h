// The GPU timeline ring: one entry (cycle, host frame, a, b, kind) per event.
// Kinds: 1 vblank, 2 display start, 3 draw area, 6 present, 9 fill.
#pragma once
#include <cstdint>

extern "C" {

void gpu_timeline_note(uint8_t kind, int32_t a, int32_t b);

}
