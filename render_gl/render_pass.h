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

// Applies one store: -1 when applied or absorbed, else a drop reason 0-5.
int render_pass_store_to(const PsxRenderPassTarget* target, uint32_t addr, uint32_t value, uint32_t width);

}
