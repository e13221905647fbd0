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

// The numbers of the demo's "demo: frame N" TTY lines so far, in order.
std::vector<uint32_t> demo_frames();
// The BIOS checksum of the loaded ROM and the demo's entry pc.
uint32_t bios_checksum();
constexpr uint32_t kEntry = 0x80010000u;

}  // namespace qdemo
