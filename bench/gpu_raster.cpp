// Pixels per second of the software rasteriser, called directly: the frame
// clear, flat, Gouraud, textured (4-bit CLUT, 15-bit) and shaded 4-bit
// textured triangles, 4-bit sprites and 8 x 8 glyphs, at
// internal scale 1 and 4. Counted pixels are every target pixel a draw
// covers: the VRAM ones plus, at scale S, the S x S times as many of the
// high-resolution surface.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "gpu/sw_backend.h"

namespace {

std::vector<uint16_t> g_vram(1024 * 512);

constexpr uint16_t kPage4 = 0x0000 | 8;          // x base 512, 4-bit
constexpr uint16_t kPage15 = 0x0100 | 8;         // x base 512, 15-bit
constexpr uint16_t kClutX = 0, kClutY = 480;

void setup(int scale)
{
    sw_renderer_set_scale(scale);
    sw_renderer_init(g_vram.data());
    uint32_t seed = 1;
    for (uint16_t& p : g_vram) {
        seed = seed * 1664525u + 1013904223u;
        p = static_cast<uint16_t>(seed >> 16) | 1;  // no transparent texel
    }
    for (int i = 0; i < 256; ++i) g_vram[kClutY * 1024 + kClutX + i] = static_cast<uint16_t>(0x0421 * (i % 31 + 1));
    sw_set_draw_area(0, 0, 1023, 511);
    sw_set_color_modulation(128, 128, 128, 0);
}

// The pixels a draw covers in every target, counted once on a black VRAM.
int64_t covered(int scale, const std::function<void()>& draw)
{
    sw_renderer_set_scale(scale);
    std::vector<uint16_t> blank(1024 * 512, 0);
    sw_renderer_init(blank.data());
    draw();
    int64_t n = 0;
    for (uint16_t p : blank) n += p != 0;
    int w = 0, h = 0;
    if (const uint16_t* hr = sw_hires_surface(&w, &h))
        for (int64_t i = 0; i < int64_t(w) * h; ++i) n += hr[i] != 0;
    return n;
}

void run(benchmark::State& state, const std::function<void()>& draw, const std::function<void()>& probe)
{
    const int scale = static_cast<int>(state.range(0));
    const int64_t pixels = covered(scale, probe);
    setup(scale);
    for (auto _ : state) {
        draw();
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * pixels);
    sw_renderer_set_scale(1);
}

// A 256 x 240 right triangle pair (one quad's worth: 61,440 pixels at 1x);
// k names the triangle.
template <class Tri>
void quad(Tri&& tri)
{
    tri(0, 0, 256, 0, 0, 240, 0);
    tri(256, 0, 0, 240, 256, 240, 1);
}

// The covered pixels of the quad, with a colour that is never black.
void quad_probe()
{
    quad([](int x0, int y0, int x1, int y1, int x2, int y2, int) { sw_draw_flat_triangle(x0, y0, x1, y1, x2, y2, 1); });
}

void BM_FlatTriangles(benchmark::State& state)
{
    run(state, [] {
        quad([](int x0, int y0, int x1, int y1, int x2, int y2, int) { sw_draw_flat_triangle(x0, y0, x1, y1, x2, y2, 0x1234); });
    }, quad_probe);
}

void BM_GouraudTriangles(benchmark::State& state)
{
    run(state, [] {
        quad([](int x0, int y0, int x1, int y1, int x2, int y2, int) {
            sw_draw_gouraud_triangle(x0, y0, 0x001F, x1, y1, 0x03E0, x2, y2, 0x7C00);
        });
    }, quad_probe);
}

// Texels 0..255 x 0..239 over the quad; vertex k of triangle 0 and 1 in quad order.
void textured(benchmark::State& state, uint16_t page)
{
    run(state, [page] {
        sw_draw_textured_triangle(0, 0, 0, 0, 256, 0, 255, 0, 0, 240, 0, 239, kClutX, kClutY, page);
        sw_draw_textured_triangle(256, 0, 255, 0, 0, 240, 0, 239, 256, 240, 255, 239, kClutX, kClutY, page);
    }, quad_probe);
}

void BM_Textured4BitTriangles(benchmark::State& state) { textured(state, kPage4); }

// Gouraud-shaded 4-bit textures: the colours replace the modulation colour.
void BM_ShadedTextured4BitTriangles(benchmark::State& state)
{
    run(state, [] {
        sw_draw_shaded_textured_triangle(0, 0, 0, 0, 0x808080, 256, 0, 255, 0, 0x4080C0, 0, 240, 0, 239, 0xC08040,
                                         kClutX, kClutY, kPage4, 0);
        sw_draw_shaded_textured_triangle(256, 0, 255, 0, 0x4080C0, 0, 240, 0, 239, 0xC08040, 256, 240, 255, 239,
                                         0x808080, kClutX, kClutY, kPage4, 0);
    }, quad_probe);
}
void BM_Textured15BitTriangles(benchmark::State& state) { textured(state, kPage15); }

void BM_Sprites4Bit(benchmark::State& state)
{
    run(state, [] {
        for (int k = 0; k < 4; ++k) sw_draw_textured_rect(k * 64, 0, 64, 240, 0, 0, kClutX, kClutY, kPage4);
    }, [] { sw_draw_flat_rect(0, 0, 256, 240, 1); });
}

// The frame clear of a 320 x 240 picture (GP0 0x02).
void BM_FillRect(benchmark::State& state)
{
    const auto fill = [] { sw_fill_rect(0, 0, 320, 240, 0x1234); };
    run(state, fill, fill);
}

// Text: 8 x 8 glyphs over 256 x 240, where the per-draw set-up weighs.
void BM_Glyphs4Bit(benchmark::State& state)
{
    run(state, [] {
        for (int y = 0; y < 240; y += 8)
            for (int x = 0; x < 256; x += 8) sw_draw_textured_rect(x, y, 8, 8, x & 127, y & 127, kClutX, kClutY, kPage4);
    }, [] { sw_draw_flat_rect(0, 0, 256, 240, 1); });
}

BENCHMARK(BM_FillRect)->Arg(1)->Arg(4);
BENCHMARK(BM_Glyphs4Bit)->Arg(1)->Arg(4);
BENCHMARK(BM_FlatTriangles)->Arg(1)->Arg(4);
BENCHMARK(BM_GouraudTriangles)->Arg(1)->Arg(4);
BENCHMARK(BM_Textured4BitTriangles)->Arg(1)->Arg(4);
BENCHMARK(BM_Textured15BitTriangles)->Arg(1)->Arg(4);
BENCHMARK(BM_ShadedTextured4BitTriangles)->Arg(1)->Arg(4);
BENCHMARK(BM_Sprites4Bit)->Arg(1)->Arg(4);

}  // namespace

BENCHMARK_MAIN();
