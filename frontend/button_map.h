// Pad button maps: which host gamepad controls press which PlayStation pad
// input. The input mapping fills the sources; the pad capture reads them.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

// One host control: kind 0 none, 1 button, 2 axis positive, 3 axis negative;
// index is the SDL gamepad button or axis number.
struct ControllerSource {
    int32_t kind = 0;
    int32_t index = 0;
};

struct PsxButtonMap {
    uint16_t mask = 0;       // pad button bit the row presses
    const char* name = "";   // the row's key in the mapping file
    std::vector<ControllerSource> sources;
    uint16_t dpad_mask = 0;  // left-stick rows: the d-pad bit of the same direction
};

constexpr int kPsxButtonMapRows = 24;
using PsxButtonMapTable = std::array<PsxButtonMap, kPsxButtonMapRows>;

// The 24 rows with their masks and names and no sources.
PsxButtonMapTable psx_button_map_rows();
