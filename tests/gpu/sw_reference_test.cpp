// The software rasteriser against a plain per-pixel reference written from the
// drawing rules alone: random triangles (flat, Gouraud, textured, shaded
// textured), Gouraud and shaded textured quads, and rectangles under random
// draw state (every depth, blend mode,
// mask bits, texture windows, modulation, raw texels, perspective weights,
// draw areas, CLUTs at the VRAM edge, draws over their own texture and CLUT),
// at scale 1 and 2, on the AVX2 paths where the host has them and on the
// baseline ones. Every pixel of VRAM and of the high-resolution surface
// must agree after every draw.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "gpu/sw_raster.h"
#include "tests/gpu/sw_fixture.h"

namespace {

struct Rng {
    uint64_t s;
    uint32_t next()
    {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(s >> 33);
    }
    int in(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<uint32_t>(hi - lo + 1)); }
    bool chance(int percent) { return in(0, 99) < percent; }
};

// The draw state as the reference sees it.
struct State {
    int cx1 = 0, cy1 = 0, cx2 = 1023, cy2 = 511;
    bool blend = false, set = false, check = false, raw = false;
    int mode = 0;
    uint32_t window = 0;
    int mr = 16, mg = 16, mb = 16;
};

struct Target {
    uint16_t* px;
    int w, h, scale;
    int cx1, cy1, cx2, cy2;
    bool inside(int x, int y) const { return x >= 0 && y >= 0 && x < w && y < h && x >= cx1 && x <= cx2 && y >= cy1 && y <= cy2; }
};

uint16_t ref_blend(uint16_t b, uint16_t f, int mode)
{
    int out = 0;
    for (int sh = 0; sh <= 10; sh += 5) {
        const int bc = (b >> sh) & 31, fc = (f >> sh) & 31;
        int c = 0;
        switch (mode) {
        case 0: c = (bc + fc) >> 1; break;
        case 1: c = std::min(bc + fc, 31); break;
        case 2: c = std::max(bc - fc, 0); break;
        default: c = std::min(bc + (fc >> 2), 31); break;
        }
        out |= c << sh;
    }
    return static_cast<uint16_t>(out);
}

void ref_put_plain(const State& st, uint16_t* p, uint16_t c)
{
    if (st.check && (*p & 0x8000)) return;
    if (st.blend) c = ref_blend(*p, c, st.mode);
    *p = static_cast<uint16_t>(c | (st.set ? 0x8000 : 0));
}

void ref_put_textured(const State& st, uint16_t* p, uint16_t texel, int mr, int mg, int mb, bool raw)
{
    if (texel == 0) return;
    if (st.check && (*p & 0x8000)) return;
    uint16_t c = texel & 0x7FFF;
    if (!raw) {
        int out = 0, m[3] = {mr, mg, mb};
        for (int k = 0; k < 3; ++k) out |= std::min((((texel >> (5 * k)) & 31) * m[k]) >> 4, 31) << (5 * k);
        c = static_cast<uint16_t>(out);
    }
    if ((texel & 0x8000) && st.blend) c = ref_blend(*p, c, st.mode);
    *p = static_cast<uint16_t>(c | (st.set ? 0x8000 : 0));
}

uint16_t ref_fetch(const std::vector<uint16_t>& vram, const State& st, uint32_t u, uint32_t v, int page, int clut_x,
                   int clut_y)
{
    const uint32_t mx = st.window & 31, my = (st.window >> 5) & 31, ox = (st.window >> 10) & 31,
                   oy = (st.window >> 15) & 31;
    if (mx || my) {
        u = (u & ~(mx * 8)) | ((ox & mx) * 8);
        v = (v & ~(my * 8)) | ((oy & my) * 8);
    }
    const uint32_t bx = (page & 15) * 64, row = (v + ((page & 16) ? 256 : 0)) & 511;
    const int depth = (page >> 7) & 3;
    auto at = [&](uint32_t y, uint32_t x) { return vram[y * 1024 + x]; };
    if (depth >= 2) return at(row, (u + bx) & 1023);
    uint32_t index;
    if (depth == 1) index = (at(row, ((u >> 1) + bx) & 1023) >> (8 * (u & 1))) & 255;
    else index = (at(row, ((u >> 2) + bx) & 1023) >> (4 * (u & 3))) & 15;
    return at(clut_y & 511, (clut_x + index) & 1023);
}

// Attributes per vertex: u, v, r, g, b, q, u*q, v*q.
struct RefVtx {
    int x, y;
    float a[8];
};

int64_t ref_slope(int dx, int dy)
{
    const int64_t bias = dx > 0 ? dy - 1 : dx < 0 ? -(dy - 1) : 0;
    return (static_cast<int64_t>(dx) * (int64_t{1} << 32) + bias) / dy;
}

// An edge's 32.32 position on row y.
int64_t ref_edge(int xa, int ya, int64_t slope, int y) { return static_cast<int64_t>(xa) * (int64_t{1} << 32) + slope * (y - ya); }

// The pixel where a run starting or ending at that position begins: rounded up.
int ref_pixel(int64_t p) { return static_cast<int>((p + 0xFFFFF800LL) >> 32); }

// One boundary of a row of a convex quad.
struct RefSide {
    int x;
    double xe;
    float c[3];
};

// The Gouraud quad of a draw in target pixels: corners and 5-bit channels.
struct RefQuad {
    int x[4], y[4];
    float c[4][3];
    // The row's crossings with the outline P0, P1, P3, P2 (an edge holds its
    // upper row, not its lower one), left first; false unless exactly two.
    bool row(int y, bool truncate, RefSide* l, RefSide* r) const
    {
        const int outline[5] = {0, 1, 3, 2, 0};
        RefSide found[4];
        int n = 0;
        for (int k = 0; k < 4; ++k) {
            int a = outline[k], b = outline[k + 1];
            if (this->y[a] > this->y[b]) std::swap(a, b);
            if (y < this->y[a] || y >= this->y[b]) continue;
            const int64_t p = ref_edge(x[a], this->y[a], ref_slope(x[b] - x[a], this->y[b] - this->y[a]), y);
            RefSide& o = found[n++];
            o.x = ref_pixel(p);
            o.xe = static_cast<double>(p) / 4294967296.0;
            const float t = static_cast<float>(y - this->y[a]) / static_cast<float>(this->y[b] - this->y[a]);
            for (int ch = 0; ch < 3; ++ch) {
                const float d = (c[b][ch] - c[a][ch]) * t;
                o.c[ch] = c[a][ch] + (truncate ? static_cast<float>(static_cast<int>(d)) : d);
            }
        }
        if (n != 2) return false;
        *l = found[found[1].xe < found[0].xe ? 1 : 0];
        *r = found[found[1].xe < found[0].xe ? 0 : 1];
        return true;
    }
};

// One covered pixel of a triangle: its place, the run it lies in (left,
// right; its pixels inside the target xa..xb-1), the triangle's attributes at the run's ends taken along the edges
// (el at the left edge, er at the right edge, Gouraud values truncated per
// row), and the attributes at the pixel itself from the triangle's plane.
struct RefPixel {
    int x, y, left, right, xa, xb;
    const float* el;
    const float* er;
    float at[8];
};

// The edge walk; pixel(const RefPixel&) for every covered pixel.
template <class Pixel>
void ref_walk(const Target& t, RefVtx v0, RefVtx v1, RefVtx v2, bool trunc_edges, Pixel&& pixel)
{
    // The plane of each attribute from the vertices in their given order.
    const RefVtx o = v0;
    const int64_t area = static_cast<int64_t>(v1.x - v0.x) * (v2.y - v0.y) - static_cast<int64_t>(v2.x - v0.x) * (v1.y - v0.y);
    double gx[8] = {}, gy[8] = {};
    for (int k = 0; k < 8 && area != 0; ++k) {
        const double d1 = static_cast<double>(v1.a[k]) - v0.a[k], d2 = static_cast<double>(v2.a[k]) - v0.a[k];
        gx[k] = (d1 * (v2.y - v0.y) - d2 * (v1.y - v0.y)) / static_cast<double>(area);
        gy[k] = (d2 * (v1.x - v0.x) - d1 * (v2.x - v0.x)) / static_cast<double>(area);
    }
    if (v1.y < v0.y) std::swap(v0, v1);
    if (v2.y < v0.y) std::swap(v0, v2);
    if (v2.y < v1.y) std::swap(v1, v2);
    const RefVtx &T = v0, &M = v1, &B = v2;
    if (B.y - T.y <= 0) return;
    auto value = [&](float s, float e, float f) {
        return trunc_edges ? s + static_cast<float>(static_cast<int>((e - s) * f)) : s + (e - s) * f;
    };
    for (int y = T.y; y < B.y; ++y) {
        if (y < 0 || y >= t.h || y < t.cy1 || y > t.cy2) continue;
        const bool upper = y < M.y;
        const RefVtx& sa = upper ? T : M;
        const RefVtx& sb = upper ? M : B;
        const int xl = ref_pixel(ref_edge(T.x, T.y, ref_slope(B.x - T.x, B.y - T.y), y));
        const int xs = ref_pixel(ref_edge(sa.x, sa.y, ref_slope(sb.x - sa.x, sb.y - sa.y), y));
        const float tl = static_cast<float>(y - T.y) / static_cast<float>(B.y - T.y);
        const float ts = static_cast<float>(y - sa.y) / static_cast<float>(std::max(sb.y - sa.y, 1));
        float el[8], es[8];
        for (int k = 0; k < 8; ++k) {
            el[k] = value(T.a[k], B.a[k], tl);
            es[k] = value(sa.a[k], sb.a[k], ts);
        }
        const int left = std::min(xl, xs), right = std::max(xl, xs);
        RefPixel px{0, y, left, right, std::max({left, t.cx1, 0}), std::min({right, t.cx2 + 1, t.w}),
                    xs < xl ? es : el, xs < xl ? el : es, {}};
        for (int x = std::max(left, t.cx1); x < std::min(right, t.cx2 + 1); ++x) {
            if (!t.inside(x, y)) continue;
            px.x = x;
            for (int k = 0; k < 8; ++k) {
                // The value at the run's first pixel, then one step per pixel.
                const float start = static_cast<float>(o.a[k] + gx[k] * (left - o.x) + gy[k] * (y - o.y));
                px.at[k] = start + static_cast<float>(gx[k]) * static_cast<float>(x - left);
            }
            pixel(px);
        }
    }
}

bool zero_area(const int* x, const int* y)
{
    return static_cast<int64_t>(x[1] - x[0]) * (y[2] - y[0]) == static_cast<int64_t>(x[2] - x[0]) * (y[1] - y[0]);
}

enum Kind { kFlat, kGouraud, kTextured, kShadedTextured, kGouraudQuad, kShadedTexturedQuad, kFlatRect, kTexturedRect, kKinds };

bool is_quad(Kind k) { return k == kGouraudQuad || k == kShadedTexturedQuad; }
bool is_textured(Kind k) { return k == kTextured || k == kShadedTextured || k == kShadedTexturedQuad; }
// Colours given as 24-bit words (else 15-bit).
bool is_c24(Kind k) { return k == kShadedTextured || k == kShadedTexturedQuad; }

struct Draw {
    Kind kind;
    int x[4], y[4], u[4], v[4];  // the fourth corner for quads
    uint32_t c[4];  // 15-bit (flat, Gouraud) or 24-bit (shaded textured)
    int w, h;       // rectangles: at x[0], y[0], texel u[0], v[0]
    int page, clut_x, clut_y;
    bool raw, perspective;
    float q[4];
};

// The halves of a quad, as the GP0 layer draws it.
constexpr int kHalf[2][3] = {{0, 1, 2}, {2, 1, 3}};

// Strictly convex: the outline P0, P1, P3, P2 turns the same way at every corner.
bool convex(const int* x, const int* y)
{
    const int outline[6] = {0, 1, 3, 2, 0, 1};
    int sign = 0;
    for (int k = 0; k < 4; ++k) {
        const int a = outline[k], b = outline[k + 1], c = outline[k + 2];
        const int64_t cross = static_cast<int64_t>(x[b] - x[a]) * (y[c] - y[b]) - static_cast<int64_t>(y[b] - y[a]) * (x[c] - x[b]);
        const int turn = cross > 0 ? 1 : cross < 0 ? -1 : 0;
        if (turn == 0 || (sign && turn != sign)) return false;
        sign = turn;
    }
    return true;
}

// The 5-bit channels of colour k of a draw.
void channels(const Draw& d, int k, float* out)
{
    const uint32_t c = d.c[k];
    for (int ch = 0; ch < 3; ++ch)
        out[ch] = static_cast<float>(is_c24(d.kind) ? (c >> (3 + 8 * ch)) & 31 : (c >> (5 * ch)) & 31);
}

// The reference of one triangle (corners idx of the draw) into one target;
// x, y the draw's corners in target pixels; quad the Gouraud quad or null.
void ref_triangle(const Draw& d, const State& st, std::vector<uint16_t>& vram, const Target& t, const int* x, const int* y,
                  const int* idx, const RefQuad* quad)
{
    RefVtx v[3];
    for (int j = 0; j < 3; ++j) {
        const int k = idx[j];
        v[j].x = x[k];
        v[j].y = y[k];
        const float q = d.perspective ? d.q[k] : 0.0f;
        float c[3];
        channels(d, k, c);
        const float u = static_cast<float>(d.u[k]), vv = static_cast<float>(d.v[k]);
        const float a[8] = {u, vv, c[0], c[1], c[2], q, u * q, vv * q};
        std::copy(a, a + 8, v[j].a);
    }
    const bool gouraud = d.kind == kGouraud || d.kind == kGouraudQuad;
    ref_walk(t, v[0], v[1], v[2], gouraud, [&](const RefPixel& p) {
        uint16_t* dest = &t.px[p.y * t.w + p.x];
        RefSide l, r;
        if (d.kind == kFlat) {
            ref_put_plain(st, dest, static_cast<uint16_t>(d.c[0]));
        } else if (gouraud) {
            // c_left + trunc((c_right - c_left) s) across the run, or across
            // the quad's row when the row's pixels of this triangle lie on it.
            const float* cl = p.el + 2;
            const float* cr = p.er + 2;
            int left = p.left, right = p.right;
            if (quad && quad->row(p.y, true, &l, &r) && l.x <= p.xa && p.xb <= r.x) {
                cl = l.c;
                cr = r.c;
                left = l.x;
                right = r.x;
            }
            const float s = static_cast<float>(p.x - left) / static_cast<float>(std::max(right - left, 1));
            int c = 0;
            for (int k = 0; k < 3; ++k) c |= std::clamp(static_cast<int>(cl[k]) + static_cast<int>((cr[k] - cl[k]) * s), 0, 31) << (5 * k);
            ref_put_plain(st, dest, static_cast<uint16_t>(c));
        } else {
            float u = p.at[0], vv = p.at[1];
            if (d.perspective && p.at[5] > 1e-12f) {
                u = p.at[6] / p.at[5];
                vv = p.at[7] / p.at[5];
            }
            const uint16_t texel = ref_fetch(vram, st, static_cast<uint32_t>(static_cast<int>(u)) & 255,
                                             static_cast<uint32_t>(static_cast<int>(vv)) & 255, d.page, d.clut_x,
                                             d.clut_y);
            int m[3] = {st.mr, st.mg, st.mb};
            if (d.kind != kTextured) {
                float c[3] = {p.at[2], p.at[3], p.at[4]};
                if (quad && quad->row(p.y, false, &l, &r) && r.xe > l.xe)
                    for (int k = 0; k < 3; ++k) {
                        // l + (r - l) (x - xl) / (xr - xl), as the run's first
                        // value and a step per pixel.
                        const double step = (static_cast<double>(r.c[k]) - l.c[k]) / (r.xe - l.xe);
                        c[k] = static_cast<float>(l.c[k] + step * (p.left - l.xe)) +
                               static_cast<float>(step) * static_cast<float>(p.x - p.left);
                    }
                for (int k = 0; k < 3; ++k) m[k] = std::clamp(static_cast<int>(c[k]), 0, 31);
            }
            ref_put_textured(st, dest, texel, m[0], m[1], m[2], d.kind == kTextured ? st.raw : d.raw);
        }
    });
}

// The reference of one triangle of a draw (the corners `half`; a quad's
// halves are shaded from the whole quad when it is convex) or of a
// rectangle, into one target; corners in target pixels.
void ref_draw(const Draw& d, const State& st, std::vector<uint16_t>& vram, const Target& t, const int* x, const int* y,
              const int* half)
{
    const int S = t.scale;
    switch (d.kind) {
    case kFlat:
    case kGouraud:
    case kTextured:
    case kShadedTextured: ref_triangle(d, st, vram, t, x, y, half, nullptr); break;
    case kGouraudQuad:
    case kShadedTexturedQuad: {
        RefQuad quad;
        for (int k = 0; k < 4; ++k) {
            quad.x[k] = x[k];
            quad.y[k] = y[k];
            channels(d, k, quad.c[k]);
        }
        ref_triangle(d, st, vram, t, x, y, half, convex(d.x, d.y) ? &quad : nullptr);
        break;
    }
    case kFlatRect:
    case kTexturedRect:
        for (int i = 0; i < d.h * S; ++i)
            for (int j = 0; j < d.w * S; ++j) {
                const int px = x[0] + j, py = y[0] + i;
                if (!t.inside(px, py)) continue;
                uint16_t* p = &t.px[py * t.w + px];
                if (d.kind == kFlatRect) ref_put_plain(st, p, static_cast<uint16_t>(d.c[0]));
                else
                    ref_put_textured(st, p,
                                     ref_fetch(vram, st, (d.u[0] + j / S) & 255, (d.v[0] + i / S) & 255, d.page,
                                               d.clut_x, d.clut_y),
                                     st.mr, st.mg, st.mb, st.raw);
            }
        break;
    default: break;
    }
}


// The reference of a whole draw: each triangle (a quad's two in turn) or the
// rectangle into VRAM, then into the high-resolution surface.
void ref_apply(const Draw& d, const State& st, std::vector<uint16_t>& vram, std::vector<uint16_t>& hires, int S)
{
    int x[4], y[4];
    for (int k = 0; k < 4; ++k) {
        x[k] = d.x[k] * S;
        y[k] = d.y[k] * S;
    }
    for (int h = 0; h < (is_quad(d.kind) ? 2 : 1); ++h) {
        const int* half = kHalf[h];
        const int hx[3] = {d.x[half[0]], d.x[half[1]], d.x[half[2]]}, hy[3] = {d.y[half[0]], d.y[half[1]], d.y[half[2]]};
        if (is_textured(d.kind) && zero_area(hx, hy)) continue;
        ref_draw(d, st, vram, Target{vram.data(), 1024, 512, 1, st.cx1, st.cy1, st.cx2, st.cy2}, d.x, d.y, half);
        if (S > 1)
            ref_draw(d, st, vram,
                     Target{hires.data(), 1024 * S, 512 * S, S, st.cx1 * S, st.cy1 * S, st.cx2 * S + S - 1,
                            st.cy2 * S + S - 1},
                     x, y, half);
    }
}

void apply(const Draw& d, const State& st)
{
    sw_set_draw_area(st.cx1, st.cy1, st.cx2, st.cy2);
    sw_set_semi_transparency(st.blend, st.mode);
    sw_set_mask_bits(st.set, st.check);
    sw_set_texture_window(st.window);
    sw_set_color_modulation(st.mr << 3, st.mg << 3, st.mb << 3, st.raw);
    if (d.perspective && !is_quad(d.kind)) sw_set_perspective_triangle(1, d.q[0], d.q[1], d.q[2]);
    const auto& x = d.x;
    const auto& y = d.y;
    switch (d.kind) {
    case kGouraudQuad:
    case kShadedTexturedQuad: {
        // As the GP0 layer draws a shaded quad: its corners, then both halves.
        uint32_t c24[4];
        for (int k = 0; k < 4; ++k) {
            const uint32_t c = d.c[k];
            c24[k] = d.kind == kGouraudQuad ? (c & 31) << 3 | ((c >> 5) & 31) << 11 | ((c >> 10) & 31) << 19 : c;
        }
        sw_set_quad_shading(1, x, y, c24);
        for (const int* h : kHalf) {
            if (d.perspective) sw_set_perspective_triangle(1, d.q[h[0]], d.q[h[1]], d.q[h[2]]);
            if (d.kind == kGouraudQuad)
                sw_draw_gouraud_triangle(x[h[0]], y[h[0]], static_cast<uint16_t>(d.c[h[0]]), x[h[1]], y[h[1]],
                                         static_cast<uint16_t>(d.c[h[1]]), x[h[2]], y[h[2]], static_cast<uint16_t>(d.c[h[2]]));
            else
                sw_draw_shaded_textured_triangle(x[h[0]], y[h[0]], d.u[h[0]], d.v[h[0]], d.c[h[0]], x[h[1]], y[h[1]], d.u[h[1]],
                                                 d.v[h[1]], d.c[h[1]], x[h[2]], y[h[2]], d.u[h[2]], d.v[h[2]], d.c[h[2]],
                                                 static_cast<uint16_t>(d.clut_x), static_cast<uint16_t>(d.clut_y),
                                                 static_cast<uint16_t>(d.page), d.raw);
        }
        sw_set_quad_shading(0, nullptr, nullptr, nullptr);
        break;
    }
    case kFlat: sw_draw_flat_triangle(x[0], y[0], x[1], y[1], x[2], y[2], static_cast<uint16_t>(d.c[0])); break;
    case kGouraud:
        sw_draw_gouraud_triangle(x[0], y[0], static_cast<uint16_t>(d.c[0]), x[1], y[1], static_cast<uint16_t>(d.c[1]),
                                 x[2], y[2], static_cast<uint16_t>(d.c[2]));
        break;
    case kTextured:
        sw_draw_textured_triangle(x[0], y[0], d.u[0], d.v[0], x[1], y[1], d.u[1], d.v[1], x[2], y[2], d.u[2], d.v[2],
                                  static_cast<uint16_t>(d.clut_x), static_cast<uint16_t>(d.clut_y),
                                  static_cast<uint16_t>(d.page));
        break;
    case kShadedTextured:
        sw_draw_shaded_textured_triangle(x[0], y[0], d.u[0], d.v[0], d.c[0], x[1], y[1], d.u[1], d.v[1], d.c[1], x[2],
                                         y[2], d.u[2], d.v[2], d.c[2], static_cast<uint16_t>(d.clut_x),
                                         static_cast<uint16_t>(d.clut_y), static_cast<uint16_t>(d.page), d.raw);
        break;
    case kFlatRect: sw_draw_flat_rect(x[0], y[0], d.w, d.h, static_cast<uint16_t>(d.c[0])); break;
    case kTexturedRect:
        sw_draw_textured_rect(x[0], y[0], d.w, d.h, static_cast<uint16_t>(d.u[0]), static_cast<uint16_t>(d.v[0]),
                              static_cast<uint16_t>(d.clut_x), static_cast<uint16_t>(d.clut_y),
                              static_cast<uint16_t>(d.page));
        break;
    default: break;
    }
}

State random_state(Rng& r)
{
    State st;
    if (r.chance(30)) {
        st.cx1 = r.in(0, 600);
        st.cy1 = r.in(0, 300);
        st.cx2 = r.in(st.cx1 - 5, 1023);
        st.cy2 = r.in(st.cy1, 511);
    }
    st.blend = r.chance(40);
    st.mode = r.in(0, 3);
    st.set = r.chance(25);
    st.check = r.chance(25);
    st.raw = r.chance(20);
    if (r.chance(30)) st.window = r.next() & 0xFFFFF;
    if (r.chance(60)) {
        st.mr = r.in(0, 31);
        st.mg = r.in(0, 31);
        st.mb = r.in(0, 31);
    }
    return st;
}

Draw random_draw(Rng& r, Kind kind, bool near_texture, int max_rect)
{
    Draw d{};
    d.kind = kind;
    const int page_x = r.in(0, 15), page_y = r.in(0, 1);
    d.page = page_x | page_y << 4 | r.in(0, 3) << 7;
    d.clut_x = r.chance(15) ? r.in(1000, 1023) : r.in(0, 63) * 16;
    d.clut_y = r.in(0, 511);
    // Over its own texture page (and sometimes its CLUT), or anywhere.
    const int cx = near_texture ? page_x * 64 + r.in(0, 100) : r.in(-40, 1060);
    const int cy = near_texture ? page_y * 256 + r.in(0, 255) : r.in(-40, 550);
    if (near_texture && r.chance(30)) {
        d.clut_x = std::clamp(cx + r.in(-20, 20), 0, 1023);
        d.clut_y = std::clamp(cy + r.in(-10, 10), 0, 511);
    }
    const int reach = r.chance(20) ? 300 : 90;
    for (int k = 0; k < 3; ++k) {
        d.x[k] = cx + r.in(-reach, reach);
        d.y[k] = cy + r.in(-reach, reach);
        d.u[k] = r.in(0, 255);
        d.v[k] = r.in(0, 255);
        d.c[k] = is_c24(kind) ? r.next() & 0xFFFFFF : r.next() & 0xFFFF;
        d.q[k] = 0.25f + static_cast<float>(r.in(0, 1000)) / 250.0f;
    }
    if (r.chance(10)) d.y[1] = d.y[0];  // flat top or bottom
    if (is_quad(kind)) {
        d.x[3] = cx + r.in(-reach, reach);
        d.y[3] = cy + r.in(-reach, reach);
        d.u[3] = r.in(0, 255);
        d.v[3] = r.in(0, 255);
        d.c[3] = is_c24(kind) ? r.next() & 0xFFFFFF : r.next() & 0xFFFF;
        d.q[3] = 0.25f + static_cast<float>(r.in(0, 1000)) / 250.0f;
        if (r.chance(30)) {  // a rectangle in sprite order, sometimes with its texture on it one to one
            const int w = r.in(1, reach), h = r.in(1, reach);
            d.x[1] = d.x[3] = d.x[0] + w;
            d.x[2] = d.x[0];
            d.y[1] = d.y[0];
            d.y[2] = d.y[3] = d.y[0] + h;
            if (r.chance(50)) {
                d.u[1] = d.u[3] = d.u[0] + w;
                d.u[2] = d.u[0];
                d.v[1] = d.v[0];
                d.v[2] = d.v[3] = d.v[0] + h;
            }
        } else if (r.chance(60)) {  // convex: corners at rising angles round the centre, outline P0, P1, P3, P2
            const int order[4] = {0, 1, 3, 2};
            double angle = r.in(0, 627) / 100.0;
            for (int k : order) {
                const double radius = r.in(5, reach);
                d.x[k] = cx + static_cast<int>(radius * std::cos(angle));
                d.y[k] = cy + static_cast<int>(radius * std::sin(angle));
                angle += 0.3 + r.in(0, 120) / 100.0;
            }
        }
    }
    d.w = r.in(0, max_rect);
    d.h = r.in(0, 80);
    d.u[0] = r.in(0, 255);
    d.v[0] = r.in(0, 255);
    d.raw = r.chance(20);
    d.perspective = is_textured(kind) && r.chance(15);
    return d;
}

// The draw and its state, for a failure message.
std::string describe(const Draw& d, const State& st)
{
    char b[512];
    std::snprintf(b, sizeof b,
                  "kind %d xy (%d,%d) (%d,%d) (%d,%d) (%d,%d) uv (%d,%d) (%d,%d) (%d,%d) (%d,%d) wh %dx%d page %03X "
                  "clut (%d,%d) raw %d persp %d | area %d,%d..%d,%d blend %d mode %d set %d check %d raw %d window %05X "
                  "mod %d,%d,%d",
                  d.kind, d.x[0], d.y[0], d.x[1], d.y[1], d.x[2], d.y[2], d.x[3], d.y[3], d.u[0], d.v[0], d.u[1],
                  d.v[1], d.u[2], d.v[2], d.u[3], d.v[3], d.w, d.h, d.page, d.clut_x, d.clut_y, d.raw, d.perspective, st.cx1, st.cy1, st.cx2, st.cy2,
                  st.blend, st.mode, st.set, st.check, st.raw, st.window, st.mr, st.mg, st.mb);
    return b;
}

class SwReferenceTest : public SwTest {
protected:
    void run(int scale, std::initializer_list<Kind> kinds, int draws, uint64_t seed, int max_rect = 80,
             const Draw* fixed = nullptr)
    {
        use_scale(scale);
        Rng r{seed};
        for (uint16_t& p : vram) {
            const uint32_t n = r.next();
            p = (n & 7) == 0 ? 0 : static_cast<uint16_t>(n >> 8);
        }
        std::vector<uint16_t> ref = vram, ref_hr;
        int w = 0, h = 0;
        const uint16_t* hr_px = sw_hires_surface(&w, &h);
        if (hr_px) ref_hr.assign(hr_px, hr_px + static_cast<size_t>(w) * h);
        const std::vector<Kind> list(kinds);
        for (int n = 0; n < draws; ++n) {
            const State st = fixed ? State{} : random_state(r);
            const Draw d = fixed ? fixed[n] : random_draw(r, list[n % list.size()], r.chance(40), max_rect);
            apply(d, st);
            ref_apply(d, st, ref, ref_hr, scale);
            const auto first_diff = [](const uint16_t* a, const uint16_t* b, size_t count) {
                if (std::memcmp(a, b, count * sizeof *a) == 0) return count;
                return static_cast<size_t>(std::mismatch(a, a + count, b).first - a);
            };
            const size_t dv = first_diff(vram.data(), ref.data(), ref.size());
            ASSERT_EQ(dv, ref.size()) << "draw " << n << ": " << describe(d, st) << "\nVRAM pixel (" << dv % 1024 << ", "
                                      << dv / 1024 << "): " << vram[dv] << " against " << ref[dv];
            if (hr_px) {
                const size_t dh = first_diff(hr_px, ref_hr.data(), ref_hr.size());
                ASSERT_EQ(dh, ref_hr.size()) << "draw " << n << ": " << describe(d, st) << "\nsurface pixel (" << dh % w
                                             << ", " << dh / w << "): " << hr_px[dh] << " against " << ref_hr[dh];
            }
        }
    }
};

TEST_F(SwReferenceTest, TrianglesAtOneTimes)
{
    run(1, {kFlat, kGouraud, kTextured, kShadedTextured}, 1000, 1);
}

TEST_F(SwReferenceTest, ShadedQuadsAtOneTimes) { run(1, {kGouraudQuad, kShadedTexturedQuad}, 600, 6); }

TEST_F(SwReferenceTest, RectanglesAtOneTimes) { run(1, {kFlatRect, kTexturedRect}, 500, 2); }

// Rows of several blocks that cross the texture's 256-texel wrap.
TEST_F(SwReferenceTest, WideRectanglesAtOneTimes) { run(1, {kTexturedRect}, 300, 7, 600); }

// 4-bit rectangles whose texture rows run into the last VRAM row at its right
// end, where sixteen bytes from a run's first word would pass the end of VRAM.
TEST_F(SwReferenceTest, RectanglesAtTheEndOfVram)
{
    Draw d[3] = {};
    const int u[3] = {236, 232, 240};
    for (int k = 0; k < 3; ++k) {
        d[k].kind = kTexturedRect;
        d[k].x[0] = 100 + 40 * k;
        d[k].y[0] = 40;
        d[k].w = 20 - 4 * k;
        d[k].h = 6;
        d[k].u[0] = u[k];
        d[k].v[0] = 252;
        d[k].page = 15 | 16;  // 4-bit texels at (960, 256): texture rows 508..511, then 256
        d[k].clut_x = 16 * k;
        d[k].clut_y = 3;
    }
    run(1, {kTexturedRect}, 3, 8, 80, d);
}

TEST_F(SwReferenceTest, EveryKindAtTwoTimes)
{
    run(2, {kFlat, kGouraud, kTextured, kShadedTextured, kGouraudQuad, kShadedTexturedQuad, kFlatRect, kTexturedRect}, 200, 3);
}

TEST_F(SwReferenceTest, BaselinePathsAtOneAndTwoTimes)
{
    sw::set_avx2_allowed(false);
    run(1, {kFlat, kGouraud, kTextured, kShadedTextured, kGouraudQuad, kShadedTexturedQuad, kFlatRect, kTexturedRect}, 800,
        4);
    run(2, {kFlat, kGouraud, kTextured, kShadedTextured, kGouraudQuad, kShadedTexturedQuad, kFlatRect, kTexturedRect}, 80, 5);
    sw::set_avx2_allowed(true);
}

}  // namespace
