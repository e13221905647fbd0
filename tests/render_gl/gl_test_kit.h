// What the OpenGL renderer's tests share: a window with the renderer started
// on a CPU copy of VRAM, and direct draws with the renderer's own programs
// (the drawing path that batches them is not needed to check what they
// compute).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/gr_backend.h"
#include "tests/kit/gl_window.h"
#include "tests/kit/paths.h"
#include "tests/kit/png.h"

namespace qgl {

constexpr int kW = 1024, kH = 512;

class Renderer {
public:
    explicit Renderer(bool probe_here = true, int win_w = 320, int win_h = 240)
        : win(win_w, win_h, probe_here), vram(kW * kH, 0)
    {
    }
    ~Renderer();
    qtest::GlWindow win;
    std::vector<uint16_t> vram;
    std::string output;  // standard output of the last start()

    // Starts the renderer at a requested scale on `vram` (or without a CPU
    // copy), capturing its standard output. Returns gl_renderer_init_context's result.
    int start(int scale = 1, bool cpu_copy = true);
    uint16_t& at(int x, int y) { return vram[(size_t)y * kW + x]; }
    // Queues the rectangle of `vram` and uploads it.
    void upload(int x, int y, int w, int h);
    // The native pixels GL holds (through the debug peek).
    std::vector<uint16_t> peek(int x, int y, int w, int h);
    uint16_t peek1(int x, int y) { return peek(x, y, 1, 1)[0]; }
};

// RGBA8 pixels (red in the low byte) and stencil values of the
// high-resolution surface (or another framebuffer), in its own pixels.
std::vector<uint32_t> read_hr_rgba(int x, int y, int w, int h, unsigned fbo = 0);
std::vector<uint8_t> read_hr_stencil(int x, int y, int w, int h, unsigned fbo = 0);
// The stencil of the high-resolution surface as a mask-checked draw sees it:
// rebuilt first when stale, as when checking starts.
std::vector<uint8_t> checked_stencil(int x, int y, int w, int h);
// Over the surface's w x h sub-pixels from the origin, as a mask-checked draw
// sees them: how many hold the mask bit (alpha), and how many have a stencil
// bit that differs from it.
struct MaskBitStencil {
    int set = 0, wrong = 0;
};
MaskBitStencil mask_bit_stencil(int w, int h);

// One textured quad drawn with the textured program into the
// high-resolution surface: screen rectangle x, y, w, h (VRAM pixels) with
// texel (u, v) at its top-left corner, one texel per pixel (or the given
// extent). Fields follow the textured vertex layout.
struct TexQuad {
    int x = 0, y = 0, w = 1, h = 1;
    float u = 0, v = 0;
    float uw = -1, vh = -1;  // texel extent; -1: w and h
    int page_x = 0, page_y = 0, clut_x = 0, clut_y = 0;
    int depth = 2;  // 0 4-bit, 1 8-bit, 2 15-bit
    int raw = 0;
    int r = 128, g = 128, b = 128;  // vertex colour bytes
    int limits[4] = {0, 0, 255, 255};
    int semi = 0;      // 0 opaque, else mode + 1
    uint32_t twin = 0;
    int filter = 0, semipass = 0, semimode = 0, maskset = 0;
    bool per_texel_blend = false;  // dual-source blending (one, second-source alpha)
};
void draw_textured(const TexQuad& q);

// The presentation programs drawn over a rectangle of the high-resolution
// surface (scale 1): a w x h source texture stretched over the rectangle.
struct PresentQuad {
    int x = 0, y = 0, w = 1, h = 1;
    int sharp = 0;
    float vram_scale = 1.0f;
    int scanline = 0;
    float strength = 0, lines = 0, scanline_scale = 0;
    float gamma = 1.0f;
    // Interpolation program instead (two sources).
    bool blend = false;
    float alpha = 0;
    int blend_mode = 0;
};
// `src` and `src2` are RGBA8 textures (red in the low byte) of sw x sh.
void draw_present(const PresentQuad& q, const std::vector<uint32_t>& src, int sw, int sh,
                  const std::vector<uint32_t>& src2 = {});

// The coherence ring records of one kind written since `from`.
std::vector<std::vector<int>> coh_records(uint64_t from, int kind);

// The window's picture of the next present, through the swap's screenshot.
struct Shot {
    qtest::TempDir dir;
    std::string path = dir.file("shot.png");
    Shot();
    qtest::Rgba8Image take();
};

// A pixel as 0xRRGGBB; 0xDEADBEEF outside the picture (or without one).
uint32_t rgb(const qtest::Rgba8Image& im, int x, int y);

// The OpenGL back-end table.
const GrBackend& backend();

// 5-bit components and the mask bit into a VRAM pixel.
constexpr uint16_t px(int r, int g, int b, int mask = 0)
{
    return (uint16_t)(r | g << 5 | b << 10 | (mask ? 0x8000 : 0));
}

}  // namespace qgl

#define QGL_START(rend, ...)                                                        \
    do {                                                                            \
        QTEST_REQUIRE_GL((rend).win);                                               \
        ASSERT_EQ((rend).start(__VA_ARGS__), 1) << (rend).output;                   \
    } while (0)
