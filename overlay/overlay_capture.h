// Overlay-code capture: RAM that a CD-ROM DMA fills outside the kernel's
// buffer window 0x1C0000-0x1FFFFF is offered for capture before and after.
#pragma once
#include <cstdint>

extern "C" {

void overlay_capture_before_dma(uint32_t ram_offset, uint32_t bytes);
void overlay_capture_on_dma(uint32_t ram_offset, uint32_t bytes, const uint8_t* data);

}
