#include "tests/savestate/demo_kit.h"

#include <cstdlib>

#include "runtime/memory.h"

extern "C" void __real_psx_rewind_poll(CPUState* ctx, uint32_t pc);

namespace qdemo {
namespace {
SafePointFn s_fn;
}

void on_safe_point(SafePointFn fn) { s_fn = std::move(fn); }

std::vector<uint32_t> demo_frames()
{
    std::string text(65536, '\0');
    text.resize(psx_guest_tty_snapshot(text.data(), text.size(), nullptr));
    std::vector<uint32_t> frames;
    const std::string tag = "demo: frame ";
    for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1))
        frames.push_back((uint32_t)std::strtoul(text.c_str() + at + tag.size(), nullptr, 10));
    return frames;
}

uint32_t bios_checksum() { return memory_get_bios_checksum(); }

}  // namespace qdemo

// The interrupt checks call the rewind poll right after the savestate poll,
// with the same record and resume pc. No object with a destructor lives in
// this frame: the hook may resume the guest elsewhere through the scheduler.
extern "C" void __wrap_psx_rewind_poll(CPUState* ctx, uint32_t pc)
{
    if (qdemo::s_fn) qdemo::s_fn(ctx, pc);
    __real_psx_rewind_poll(ctx, pc);
}
