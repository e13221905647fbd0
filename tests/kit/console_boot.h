// A headless console booted from reset the way the program's start-up does it:
// guest memory with a BIOS ROM file, the given translated BIOS back end
// active, every device initialised (the GPU on the software renderer), a disc
// mounted, the CPU at the reset vector. It runs the guest for a number of
// video frames, calling back at every vblank; the SPU's output is collected
// as guest time passes.
//
// The guest run never returns on its own (the BIOS and the games loop for
// ever), so a run ends at the vblank of its last frame by a jump out of the
// guest: a ConsoleBoot runs once per process.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "runtime/bios_registry.h"
#include "runtime/cpu_state.h"

namespace qtest {

struct ConsoleBootOptions {
    std::string bios_path;    // the 512 KiB ROM file loaded as the guest's ROM
    std::string disc_path;    // cue sheet or image; empty: no disc
    // The game's PS-X EXE as built (the text its translation was made from):
    // its text arms the text-image guard and its entry pc is the game start
    // (detection and the boot skip). Empty: no game known.
    std::string game_exe;
    bool boot_skip = false;   // answer the BIOS's shell (intro) call at once
    bool pad_connected = true; // a digital pad in slot 0
    bool ram_8mb = false;      // 8 MiB of main RAM in place of 2
};

struct DisplayPicture {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;  // width * height * 3
};

class ConsoleBoot {
public:
    ConsoleBoot(const PsxBiosBackend* backend, const ConsoleBootOptions& options);
    ConsoleBoot(const ConsoleBoot&) = delete;
    ConsoleBoot& operator=(const ConsoleBoot&) = delete;

    // Runs from reset under the scheduler's run loop until `frames` vblanks
    // have passed, or earlier at the first vblank where `done` says so.
    // on_vblank (frame number from 1) runs at each vblank inside the guest's
    // time, where it may change the pads. Returns the frames run.
    uint32_t run(uint32_t frames, const std::function<void(uint32_t frame)>& on_vblank = {},
                 const std::function<bool()>& done = {});

    CPUState* cpu() { return &ctx_; }
    uint32_t game_entry() const { return game_entry_; }
    // The first frame at whose vblank the game had started, 0 when it has not.
    uint32_t game_started_frame() const;
    // Stereo frames (left, right interleaved) the SPU produced so far.
    const std::vector<int16_t>& audio() const;
    // The displayed area as the screen shows it.
    static DisplayPicture picture();

private:
    CPUState ctx_{};
    uint32_t game_entry_ = 0;
};

// The machine of a boot without running it: memory with the ROM, the back end
// (when not null) active, every device initialised in the start-up order, the
// disc mounted, the game armed (its entry in *game_entry) and the CPU record
// at the reset vector. For tests that work on a machine's state directly.
void init_console(const PsxBiosBackend* backend, const ConsoleBootOptions& options, CPUState* ctx,
                  uint32_t* game_entry = nullptr);

// The largest absolute sample in a stretch of interleaved audio.
int peak_level(const std::vector<int16_t>& audio, size_t first_frame = 0);

}  // namespace qtest
