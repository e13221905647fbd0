// What the GPU calls of the mod runtime: the vblank hook, texture-packet
// banks and precision records, and the text translation's glyph patching.
#pragma once
#include <cstdint>

extern "C" {

void mod_runtime_on_vblank(void);
// Bank id carried by a 9-word shaded textured triangle inside a registered
// texture-packet arena; 0 otherwise.
uint16_t mod_texture_packet_bank(uint32_t source_addr, const uint32_t* words, int count);
// Three weights in (0, 1] and six coordinates relative to the draw offset.
int mod_texture_packet_precision(uint32_t source_addr, float* weights, float* coords);
// After a CPU-to-VRAM upload: patch translated glyphs into the new pixels.
void text_xlate_vram_upload(int x, int y, int w, int h);
// What the OpenGL back end asks of plug-in texture banks: whether a
// semi-transparent draw with this bank state may share a batch, and a bank's
// 16-bit image (owned by the mod runtime; null when there is none).
int mod_texture_bank_batchable(int bank_selected, int mask_check, int semi_mode);
// A bank undefined so far is first asked of the plug-in's resolver.
const uint16_t* mod_texture_bank_pixels(uint64_t bank, int* width, int* height);

}
