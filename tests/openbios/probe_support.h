// Running the BIOS probes (guest/bios_probe/): a disc made from a probe
// program (and whatever files it reads), booted on our BIOS in a child
// process, with the kernel translated or interpreted from the ROM bytes
// copied into RAM. The run ends when the probe writes its done word; what it
// left in RAM and printed on the TTY comes back.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tools/mkdisc/disc_image.h"

namespace qprobe {

using UserSectors = std::vector<Quarrin::disc::UserSector>;

// A disc booting <probe>.exe, with extra files (path, bytes) and an optional
// change to its sectors (a damaged disc); the cue sheet's path.
struct DiscSpec {
    std::string probe;
    std::vector<std::pair<std::string, std::string>> files;
    std::function<void(UserSectors&, const Quarrin::disc::IsoBuilder&)> damage;
};
std::string make_disc(const std::string& dir, const DiscSpec& spec);

enum class Kernel { kTranslated, kInterpreted };
const char* kernel_name(Kernel k);

struct RunSpec {
    std::string cue;
    Kernel kernel = Kernel::kTranslated;
    std::string card_dir;        // empty: no memory cards
    uint32_t frames = 600;       // at most
    uint32_t data_bytes = 0;     // bytes of PROBE_DATA to bring back
    std::vector<std::pair<uint32_t, uint32_t>> vram_points;  // VRAM pixels (x, y) to bring back
    std::function<void(uint32_t frame)> on_vblank;
};

struct ProbeRun {
    bool finished = false;       // the probe wrote its done word
    std::vector<uint32_t> slots; // PROBE_SLOTS words
    std::string text;            // PROBE_TEXT
    std::string data;            // PROBE_DATA, data_bytes long
    std::string tty;             // what the guest printed on its TTY
    std::vector<uint16_t> vram;  // the pixels at vram_points
    uint64_t kernel_native_calls = 0;  // translated kernel functions run
    std::string error;           // the child's failure, if any
    uint32_t operator[](int slot) const { return slot < (int)slots.size() ? slots[slot] : 0xFFFFFFFFu; }
};

// Boots and runs in a child process.
ProbeRun run(const RunSpec& spec);

// Both runs finished with the same slots, text, data and TTY; the
// translated one ran kernel code natively and the interpreted one none.
::testing::AssertionResult same_in_both(const ProbeRun& translated, const ProbeRun& interpreted);

// Runs the probe both ways and checks that they agree; the translated run is
// returned. (Not for card runs: each way needs a card of its own.)
ProbeRun run_both(RunSpec spec);

// How many times `line` is a whole line of the TTY text.
int tty_lines(const std::string& tty, const std::string& line);

}  // namespace qprobe
