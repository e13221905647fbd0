// Texture banks: host-side images in VRAM pixel format that a plug-in draws
// shaded textured triangles with, tagged on the triangle's packet inside a
// texture-packet arena, optionally with a precision record after the packet
// (perspective weights and sub-pixel vertex positions). What the GPU and the
// OpenGL renderer ask of them is in gpu_hooks.h.
#pragma once
#include <cstdint>

extern "C" {

// Asked for a bank that is not defined yet; it may define it.
typedef void (*PsxModTextureBankResolver)(uint64_t bank, int* width, int* height);

// Whether bank-textured triangles may be batched; returns the new state.
int psx_mod_set_texture_bank_batching(int on);
void psx_mod_set_texture_bank_resolver(PsxModTextureBankResolver fn);
// Bank id (low 16 bits, not 0), 1..1024 x 1..512 pixels, copied. A bank
// cannot be redefined: defining it again succeeds only with the same image.
int psx_mod_define_texture_bank(uint32_t bank, uint32_t width, uint32_t height, const uint16_t* pixels);
// A texture-packet arena of at least 40 bytes in the GPU-DMA mod arena
// (at most 16 of them); 0 on failure.
uint32_t psx_mod_alloc_texture_packet_memory(uint32_t size, uint32_t alignment);

}
