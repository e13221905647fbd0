// The Vulkan renderer's entry points. This build has no Vulkan renderer: the
// entry points exist so that callers need no special case, and none has an
// effect (a request for it falls back to software).
#pragma once
#include <cstddef>
#include <cstdint>

#include "gpu/gr_backend.h"

struct SDL_Window;

extern "C" {

const GrBackend* vk_backend_get(void);  // none
int vk_renderer_init_context(SDL_Window* window);  // 0: failure
int vk_renderer_present_vram(int x, int y, int w, int h, int antialias, int native_43);
int vk_renderer_present_wide(int x, int y, int h, int antialias);
void vk_renderer_present_cpu(const uint32_t* pixels, int w, int h, int native_43);
void vk_renderer_present_blank(void);
void vk_renderer_shutdown(void);
void vk_renderer_sync_cpu(void);
void vk_renderer_restage_vram_after_savestate(void);
void vk_renderer_set_present_mode(int mode);
void vk_renderer_set_display_aspect(int num, int den);
// Writes "[]" when it fits; returns the length written.
int vk_perf_json(char* buf, size_t size);

}
