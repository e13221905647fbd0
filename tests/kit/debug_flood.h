// A flood of debug requests against a running program, measured as the
// frames the game advances with and without it: windows without the flood
// alternate with windows in which eight clients send small commands, reads
// of 64 KiB and every kind of refused request, each answer checked.
#pragma once
#include <string>

namespace qdbg {

struct FloodResult {
    double quiet_fps = 0, flooded_fps = 0;
    int served = 0;  // requests answered as expected
    int wrong = 0;
    std::string first_wrong;
};

// `pairs` windows without and then with the flood, each `window_ms` long.
// The client threads run at the lowest priority, so that they take what the
// machine has to spare rather than the game's share of it.
FloodResult flood(int port, const std::string& token, int pairs, int window_ms);

// The debug frame number, 0 when it cannot be read.
unsigned long long frame_of(int port, const std::string& token);

}  // namespace qdbg
