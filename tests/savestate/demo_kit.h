// The demo running on our BIOS under the boot kit, with a hook at the guest's
// safe points (the interrupt checks' polls, right after the savestate poll),
// where a test may save, load and resume as the savestate poll does.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cpu_state.h"
#include "tests/openbios/boot_support.h"

namespace qdemo {

// Called at every safe point while set (null: none).
using SafePointFn = std::function<void(CPUState* ctx, uint32_t pc)>;
void on_safe_point(SafePointFn fn);

// Called as a load hands the guest its resume pc, just before the guest runs
// on (null: none).
using ResumeFn = std::function<void(uint32_t pc)>;
void on_resume(ResumeFn fn);

// The numbers of the demo's "demo: frame N" TTY lines so far, in order, and
// the last one (0 before the first).
std::vector<uint32_t> demo_frames();
uint32_t last_frame_line();
// The frame lines after a load back to demo frame `loaded` that had reached
// `reached`: every line after `loaded` up to `reached` twice, the ones before
// once, and the demo ran on past `reached`.
void expect_resumed_from(const std::vector<uint32_t>& frames, uint32_t loaded, uint32_t reached);
// Main RAM, VRAM (as the renderer holds it) and SPU RAM as they are now.
std::vector<uint8_t> ram();
std::vector<uint8_t> vram();
std::vector<uint8_t> spu_ram();

// The numbers of the "tty: demo: frame N" lines in a program's output, from `from` on.
std::vector<uint32_t> frame_lines_after(const std::string& text, size_t from = 0);

// The BIOS checksum of the loaded ROM and the demo's entry pc.
uint32_t bios_checksum();
constexpr uint32_t kEntry = 0x80010000u;

}  // namespace qdemo
