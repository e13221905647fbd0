// The software rasteriser against a plain per-pixel reference written from the
// drawing rules alone: random triangles (flat, Gouraud, textured, shaded
// textured) and rectangles under random draw state (every depth, blend mode,
// mask bits, texture windows, modulation, raw texels, perspective weights,
// draw areas, CLUTs at the VRAM edge, draws over their own texture and CLUT),
// at scale 1 and 2, on the AVX2 paths where the host has them and on the
// baseline ones. Every pixel of VRAM and of the high-resolution surface
// must agree after every draw.
#include <gtest/gtest.h>

#include <algorithm>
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

// The edge walk; pixel(x, y, left attributes, right attributes, s).
template <class Pixel>
void ref_walk(const Target& t, RefVtx v0, RefVtx v1, RefVtx v2, bool trunc_edges, Pixel&& pixel)
{
    if (v1.y < v0.y) std::swap(v0, v1);
    if (v2.y < v0.y) std::swap(v0, v2);
    if (v2.y < v1.y) std::swap(v1, v2);
    const RefVtx &T = v0, &M = v1, &B = v2;
    if (B.y - T.y <= 0) return;
    auto slope = [](int dx, int dy) {
        const int64_t bias = dx > 0 ? dy - 1 : dx < 0 ? -(dy - 1) : 0;
        return (static_cast<int64_t>(dx) * (int64_t{1} << 32) + bias) / dy;
    };
    auto edge = [](const RefVtx& a, int64_t sl, int y) {
        return static_cast<int>((static_cast<int64_t>(a.x) * (int64_t{1} << 32) + 0xFFFFF800LL + sl * (y - a.y)) >> 32);
    };
    auto value = [&](float s, float e, float f) {
        return trunc_edges ? s + static_cast<float>(static_cast<int>((e - s) * f)) : s + (e - s) * f;
    };
    for (int y = T.y; y < B.y; ++y) {
        if (y < 0 || y >= t.h || y < t.cy1 || y > t.cy2) continue;
        const bool upper = y < M.y;
        const RefVtx& sa = upper ? T : M;
        const RefVtx& sb = upper ? M : B;
        const int xl = edge(T, slope(B.x - T.x, B.y - T.y), y);
        const int xs = edge(sa, slope(sb.x - sa.x, sb.y - sa.y), y);
        const float tl = static_cast<float>(y - T.y) / static_cast<float>(B.y - T.y);
        const float ts = static_cast<float>(y - sa.y) / static_cast<float>(std::max(sb.y - sa.y, 1));
        float el[8], es[8];
        for (int k = 0; k < 8; ++k) {
            el[k] = value(T.a[k], B.a[k], tl);
            es[k] = value(sa.a[k], sb.a[k], ts);
        }
        const int left = std::min(xl, xs), right = std::max(xl, xs);
        const float* al = xs < xl ? es : el;
        const float* ar = xs < xl ? el : es;
        for (int x = std::max(left, t.cx1); x < std::min(right, t.cx2 + 1); ++x) {
            if (!t.inside(x, y)) continue;
            const float s = static_cast<float>(x - left) / static_cast<float>(std::max(right - left, 1));
            pixel(x, y, al, ar, s);
        }
    }
}

enum Kind { kFlat, kGouraud, kTextured, kShadedTextured, kFlatRect, kTexturedRect, kKinds };

struct Draw {
    Kind kind;
    int x[3], y[3], u[3], v[3];
    uint32_t c[3];  // 15-bit (flat, Gouraud) or 24-bit (shaded textured)
    int w, h;       // rectangles: at x[0], y[0], texel u[0], v[0]
    int page, clut_x, clut_y;
    bool raw, perspective;
    float q[3];
};

// The reference of one draw into one target; vertices in target pixels.
void ref_draw(const Draw& d, const State& st, std::vector<uint16_t>& vram, const Target& t, const int* x, const int* y)
{
    auto lerp = [](const float* l, const float* r, int k, float s) { return l[k] + (r[k] - l[k]) * s; };
    RefVtx v[3];
    for (int k = 0; k < 3; ++k) {
        v[k].x = x[k];
        v[k].y = y[k];
        const float q = d.perspective ? d.q[k] : 0.0f;
        const uint32_t c = d.c[k];
        const bool c24 = d.kind == kShadedTextured;
        const float r = static_cast<float>(c24 ? (c >> 3) & 31 : c & 31),
                    g = static_cast<float>(c24 ? (c >> 11) & 31 : (c >> 5) & 31),
                    b = static_cast<float>(c24 ? (c >> 19) & 31 : (c >> 10) & 31);
        const float u = static_cast<float>(d.u[k]), vv = static_cast<float>(d.v[k]);
        const float a[8] = {u, vv, r, g, b, q, u * q, vv * q};
        std::copy(a, a + 8, v[k].a);
    }
    const int S = t.scale;
    switch (d.kind) {
    case kFlat:
        ref_walk(t, v[0], v[1], v[2], false, [&](int px, int py, const float*, const float*, float) {
            ref_put_plain(st, &t.px[py * t.w + px], static_cast<uint16_t>(d.c[0]));
        });
        break;
    case kGouraud:
        ref_walk(t, v[0], v[1], v[2], true, [&](int px, int py, const float* l, const float* r, float s) {
            int c = 0;
            for (int k = 0; k < 3; ++k)
                c |= std::clamp(static_cast<int>(l[2 + k]) + static_cast<int>((r[2 + k] - l[2 + k]) * s), 0, 31)
                     << (5 * k);
            ref_put_plain(st, &t.px[py * t.w + px], static_cast<uint16_t>(c));
        });
        break;
    case kTextured:
    case kShadedTextured:
        ref_walk(t, v[0], v[1], v[2], false, [&](int px, int py, const float* l, const float* r, float s) {
            float u = lerp(l, r, 0, s), vv = lerp(l, r, 1, s);
            if (d.perspective) {
                const float q = lerp(l, r, 5, s);
                if (q > 1e-12f) {
                    u = lerp(l, r, 6, s) / q;
                    vv = lerp(l, r, 7, s) / q;
                }
            }
            const uint16_t texel = ref_fetch(vram, st, static_cast<uint32_t>(static_cast<int>(u)) & 255,
                                             static_cast<uint32_t>(static_cast<int>(vv)) & 255, d.page, d.clut_x,
                                             d.clut_y);
            int m[3] = {st.mr, st.mg, st.mb};
            if (d.kind == kShadedTextured)
                for (int k = 0; k < 3; ++k) m[k] = std::clamp(static_cast<int>(lerp(l, r, 2 + k, s)), 0, 31);
            ref_put_textured(st, &t.px[py * t.w + px], texel, m[0], m[1], m[2],
                             d.kind == kShadedTextured ? d.raw : st.raw);
        });
        break;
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

bool zero_area(const Draw& d)
{
    return static_cast<int64_t>(d.x[1] - d.x[0]) * (d.y[2] - d.y[0]) ==
           static_cast<int64_t>(d.x[2] - d.x[0]) * (d.y[1] - d.y[0]);
}

// The reference of a whole draw: VRAM, then the high-resolution surface.
void ref_apply(const Draw& d, const State& st, std::vector<uint16_t>& vram, std::vector<uint16_t>& hires, int S)
{
    if ((d.kind == kTextured || d.kind == kShadedTextured) && zero_area(d)) return;
    ref_draw(d, st, vram, Target{vram.data(), 1024, 512, 1, st.cx1, st.cy1, st.cx2, st.cy2}, d.x, d.y);
    if (S == 1) return;
    const int x[3] = {d.x[0] * S, d.x[1] * S, d.x[2] * S}, y[3] = {d.y[0] * S, d.y[1] * S, d.y[2] * S};
    ref_draw(d, st, vram,
             Target{hires.data(), 1024 * S, 512 * S, S, st.cx1 * S, st.cy1 * S, st.cx2 * S + S - 1, st.cy2 * S + S - 1},
             x, y);
}

void apply(const Draw& d, const State& st)
{
    sw_set_draw_area(st.cx1, st.cy1, st.cx2, st.cy2);
    sw_set_semi_transparency(st.blend, st.mode);
    sw_set_mask_bits(st.set, st.check);
    sw_set_texture_window(st.window);
    sw_set_color_modulation(st.mr << 3, st.mg << 3, st.mb << 3, st.raw);
    if (d.perspective) sw_set_perspective_triangle(1, d.q[0], d.q[1], d.q[2]);
    const auto& x = d.x;
    const auto& y = d.y;
    switch (d.kind) {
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

Draw random_draw(Rng& r, Kind kind, bool near_texture)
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
        d.c[k] = kind == kShadedTextured ? r.next() & 0xFFFFFF : r.next() & 0xFFFF;
        d.q[k] = 0.25f + static_cast<float>(r.in(0, 1000)) / 250.0f;
    }
    if (r.chance(10)) d.y[1] = d.y[0];  // flat top or bottom
    d.w = r.in(0, 80);
    d.h = r.in(0, 80);
    d.u[0] = r.in(0, 255);
    d.v[0] = r.in(0, 255);
    d.raw = r.chance(20);
    d.perspective = (kind == kTextured || kind == kShadedTextured) && r.chance(15);
    return d;
}

// The draw and its state, for a failure message.
std::string describe(const Draw& d, const State& st)
{
    char b[512];
    std::snprintf(b, sizeof b,
                  "kind %d xy (%d,%d) (%d,%d) (%d,%d) uv (%d,%d) (%d,%d) (%d,%d) wh %dx%d page %03X clut (%d,%d) "
                  "raw %d persp %d | area %d,%d..%d,%d blend %d mode %d set %d check %d raw %d window %05X mod %d,%d,%d",
                  d.kind, d.x[0], d.y[0], d.x[1], d.y[1], d.x[2], d.y[2], d.u[0], d.v[0], d.u[1], d.v[1], d.u[2],
                  d.v[2], d.w, d.h, d.page, d.clut_x, d.clut_y, d.raw, d.perspective, st.cx1, st.cy1, st.cx2, st.cy2,
                  st.blend, st.mode, st.set, st.check, st.raw, st.window, st.mr, st.mg, st.mb);
    return b;
}

class SwReferenceTest : public SwTest {
protected:
    void run(int scale, std::initializer_list<Kind> kinds, int draws, uint64_t seed)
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
            const State st = random_state(r);
            const Draw d = random_draw(r, list[n % list.size()], r.chance(40));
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
                                             << ", " << dh / w << ")";
            }
        }
    }
};

TEST_F(SwReferenceTest, TrianglesAtOneTimes)
{
    run(1, {kFlat, kGouraud, kTextured, kShadedTextured}, 1000, 1);
}

TEST_F(SwReferenceTest, RectanglesAtOneTimes) { run(1, {kFlatRect, kTexturedRect}, 500, 2); }

TEST_F(SwReferenceTest, EveryKindAtTwoTimes)
{
    run(2, {kFlat, kGouraud, kTextured, kShadedTextured, kFlatRect, kTexturedRect}, 150, 3);
}

TEST_F(SwReferenceTest, BaselinePathsAtOneAndTwoTimes)
{
    sw::set_avx2_allowed(false);
    run(1, {kFlat, kGouraud, kTextured, kShadedTextured, kFlatRect, kTexturedRect}, 600, 4);
    run(2, {kFlat, kGouraud, kTextured, kShadedTextured, kFlatRect, kTexturedRect}, 60, 5);
    sw::set_avx2_allowed(true);
}

}  // namespace
