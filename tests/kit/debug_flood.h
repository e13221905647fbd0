// A flood of debug requests against a running program, measured as the
// frames the game advances with and without it: windows without the flood
// alternate with windows in which eight clients send small commands, reads
// of 64 KiB and every kind of refused request, each answer checked.
#pragma once
#include <sys/types.h>

#include <string>

namespace qdbg {

struct FloodResult {
    double quiet_fps = 0, flooded_fps = 0;
    // The same frames over the time the program's main (emulation) thread
    // had: each window's wall time less the time that thread waited for a CPU
    // the host gave to others. 0 when no program was watched.
    double quiet_own_fps = 0, flooded_own_fps = 0;
    int served = 0;  // requests answered as expected
    int wrong = 0;
    std::string first_wrong;
};

// `pairs` windows without and then with the flood, each `window_ms` long and
// at least `min_frames` frames of the game (a slow build's window grows until
// its frames say something; at most a minute). `program`, when given, is the
// process whose main thread's CPU waits the own rates leave out.
// The client threads run at the lowest priority, so that they take what the
// machine has to spare rather than the game's share of it.
FloodResult flood(int port, const std::string& token, int pairs, int window_ms, pid_t program = 0,
                  unsigned min_frames = 0);

// The debug frame number, 0 when it cannot be read.
unsigned long long frame_of(int port, const std::string& token);

}  // namespace qdbg
