#include "tests/savestate/demo_kit.h"

#include <cstdlib>

#include "devices/spu/spu.h"
#include "gpu/gr_backend.h"
#include "runtime/memory.h"

extern "C" void __real_psx_rewind_poll(CPUState* ctx, uint32_t pc);
extern "C" [[noreturn]] void __real_psx_scheduler_resume_at(uint32_t pc);

namespace qdemo {
namespace {
SafePointFn s_fn;
ResumeFn s_resume;

// How often each demo frame line appeared.
int times(const std::vector<uint32_t>& frames, uint32_t n)
{
    int c = 0;
    for (uint32_t f : frames) c += f == n;
    return c;
}
}  // namespace

void on_safe_point(SafePointFn fn) { s_fn = std::move(fn); }
void on_resume(ResumeFn fn) { s_resume = std::move(fn); }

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

std::vector<uint8_t> ram() { return {memory_get_ram_ptr(), memory_get_ram_ptr() + memory_get_ram_bytes()}; }
std::vector<uint8_t> spu_ram() { return {spu_get_ram_ptr(), spu_get_ram_ptr() + spu_get_ram_bytes()}; }
std::vector<uint8_t> vram()
{
    std::vector<uint8_t> v(1024 * 512 * 2);
    gr_vram_transfer_out(0, 0, 1024, 512, reinterpret_cast<uint16_t*>(v.data()));
    return v;
}

uint32_t last_frame_line()
{
    const std::vector<uint32_t> f = demo_frames();
    return f.empty() ? 0 : f.back();
}

void expect_resumed_from(const std::vector<uint32_t>& frames, uint32_t loaded, uint32_t reached)
{
    ASSERT_LT(loaded, reached);
    const uint32_t first = (loaded / 30 + 1) * 30;
    ASSERT_LE(first, reached) << "a frame line between the save and the load";
    for (uint32_t n = first; n <= reached; n += 30) EXPECT_EQ(times(frames, n), 2) << "demo frame " << n;
    ASSERT_FALSE(frames.empty());
    EXPECT_GT(frames.back(), reached) << "the demo ran on past the frame of the load";
    for (uint32_t n = 30; n < first; n += 30) EXPECT_EQ(times(frames, n), 1) << "demo frame " << n;
}

uint32_t bios_checksum() { return memory_get_bios_checksum(); }

std::vector<uint32_t> frame_lines_after(const std::string& text, size_t from)
{
    std::vector<uint32_t> v;
    const std::string tag = "tty: demo: frame ";
    for (size_t at = text.find(tag, from); at != std::string::npos; at = text.find(tag, at + 1))
        v.push_back((uint32_t)std::strtoul(text.c_str() + at + tag.size(), nullptr, 10));
    return v;
}

}  // namespace qdemo

// The interrupt checks call the rewind poll right after the savestate poll,
// with the same record and resume pc. No object with a destructor lives in
// this frame: the hook may resume the guest elsewhere through the scheduler.
extern "C" void __wrap_psx_rewind_poll(CPUState* ctx, uint32_t pc)
{
    if (qdemo::s_fn) qdemo::s_fn(ctx, pc);
    __real_psx_rewind_poll(ctx, pc);
}

// Loads end here; the hook sees the machine as loaded, before the guest runs.
extern "C" [[noreturn]] void __wrap_psx_scheduler_resume_at(uint32_t pc)
{
    if (qdemo::s_resume) qdemo::s_resume(pc);
    __real_psx_scheduler_resume_at(pc);
}
