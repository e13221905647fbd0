// Start-up shared by the OpenGL benchmarks: one hidden window for the whole run,
// a VRAM of seeded noise, and the renderer restarted only when the scale changes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "render_gl/gl_coherence.h"
#include "render_gl/gl_renderer.h"
#include "render_gl/gl_state.h"
#include "tests/kit/gl_window.h"

// `pixel_mask` clears bits of the noise (0x7FFF: no mask bits).
inline bool gl_bench_start(std::vector<uint16_t>& vram, int scale, int width, int height, uint16_t pixel_mask)
{
    static std::unique_ptr<qtest::GlWindow> win;
    if (!win) win = std::make_unique<qtest::GlWindow>(width, height);
    if (!win->ok()) return false;
    if (s_raster_ok == 1 && s_out_scale == scale) return true;
    gl_renderer_shutdown();
    uint32_t seed = 7;
    for (uint16_t& p : vram) {
        seed = seed * 1664525u + 1013904223u;
        p = (uint16_t)(seed >> 16) & pixel_mask;
    }
    s_vram = vram.data();
    s_req_scale = scale;
    const int ok = gl_renderer_init_context(win->window());
    flush_cpu_upload();
    glFinish();
    return ok == 1 && s_out_scale == scale;
}
