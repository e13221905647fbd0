// Render passes: guest code run inside a frozen window, whose stores are
// applied to a described target instead of guest memory directly.
#pragma once
#include <cstdint>

extern "C" {

typedef struct PsxRenderPassTarget {
    uint8_t* ram;
    uint32_t ram_size;
    uint8_t* scratchpad;
    uint32_t scratchpad_size;  // 0x400
    int32_t cache_isolated;
    void (*io_store)(uint32_t addr, uint32_t value, uint32_t width);
} PsxRenderPassTarget;

// Store classes of refused stores (the index of the dropped-write counters).
enum {
    RENDER_PASS_STORE_SPU = 0,
    RENDER_PASS_STORE_CDROM = 1,
    RENDER_PASS_STORE_TIMERS = 2,
    RENDER_PASS_STORE_DMA = 3,     // DMA registers other than control and channels 2 and 6
    RENDER_PASS_STORE_GPU = 4,     // GPU port writes of a refused form
    RENDER_PASS_STORE_OTHER = 5,
};

// Applies one guest store of 1, 2 or 4 bytes made during a pass: -1 when it
// was carried out (RAM with its mirrors, the scratchpad, the allowed I/O
// registers through io_store) or swallowed (cache isolated), else its class.
int render_pass_store_to(const PsxRenderPassTarget* target, uint32_t addr, uint32_t value, uint32_t width);
// The class of a store to a physical I/O address alone: -1 allowed, else 0-5.
int render_pass_mmio_class(uint32_t phys, uint32_t value, uint32_t width);

}
