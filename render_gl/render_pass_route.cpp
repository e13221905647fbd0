// Where a guest store made during a render pass may go: guest RAM and the
// scratchpad (the checkpoint restores both whole), and the few I/O registers
// a pass needs to draw (GPU ports in their safe forms, interrupt and DMA
// control, DMA channels 2 and 6). Everything else is refused by class, so
// that no device outside the checkpoint changes.
#include "render_gl/render_pass.h"

namespace {

bool in(uint32_t p, uint32_t lo, uint32_t hi) { return p >= lo && p <= hi; }

}  // namespace

extern "C" {

int render_pass_mmio_class(uint32_t p, uint32_t value, uint32_t width)
{
    if (p == 0x1F801814) return width == 4 && ((value >> 24) == 0x04 || (value >> 24) == 0x10) ? -1 : 4;
    if (p == 0x1F801810) return width == 4 ? -1 : 4;
    if (in(p, 0x1F801070, 0x1F801077) || in(p, 0x1F8010F0, 0x1F8010F7) || in(p, 0x1F8010A0, 0x1F8010AF) ||
        in(p, 0x1F8010E0, 0x1F8010EF))
        return -1;
    if (in(p, 0x1F801080, 0x1F8010FF)) return 3;
    if (in(p, 0x1F801C00, 0x1F801FFF)) return 0;
    if (in(p, 0x1F801800, 0x1F801803)) return 1;
    if (in(p, 0x1F801100, 0x1F80112F)) return 2;
    return 5;
}

int render_pass_store_to(const PsxRenderPassTarget* t, uint32_t address, uint32_t value, uint32_t width)
{
    if (!t || (width != 1 && width != 2 && width != 4)) return RENDER_PASS_STORE_OTHER;
    if (address > 0xBFFFFFFFu) return 5;
    if (t->cache_isolated) return -1;
    uint32_t p = address & 0x1FFFFFFFu;
    if (p < 0x800000 && t->ram_size && (t->ram_size & (t->ram_size - 1)) == 0) p &= t->ram_size - 1;
    if (p < t->ram_size) {
        if (!t->ram || p + width > t->ram_size) return 5;
        for (uint32_t i = 0; i < width; ++i) t->ram[p + i] = (uint8_t)(value >> (8 * i));
        return -1;
    }
    if (p < 0x1F800000u) return 5;
    if (p < 0x1F800000u + t->scratchpad_size) {
        for (uint32_t i = 0; i < width && p - 0x1F800000u + i < t->scratchpad_size; ++i)
            if (t->scratchpad) t->scratchpad[p - 0x1F800000u + i] = (uint8_t)(value >> (8 * i));
        return -1;
    }
    if (!in(p, 0x1F801000, 0x1F803FFF)) return 5;
    const int cls = render_pass_mmio_class(p, value, width);
    if (cls < 0 && t->io_store) t->io_store(p, value, width);
    return cls;
}

}
