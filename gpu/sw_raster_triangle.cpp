// Software triangles: the edge walk with its top-left fill rule, attribute
// interpolation, the four triangle kinds, the texel clamp of the bilinear
// filter, and the passes into VRAM and the high-resolution surface.
#include <algorithm>
#include <climits>
#include <cstdlib>

#include <emmintrin.h>

#include "gpu/sw_avx2.h"
#include "gpu/sw_backend.h"
#include "gpu/sw_raster.h"

using namespace sw;

namespace {

// Per-vertex attributes, in the order each kind uses them.
constexpr int kMaxAttr = 8;
struct Vtx {
    int x, y;
    float a[kMaxAttr];
};

inline int64_t edge_slope(int dx, int dy)
{
    const int64_t bias = dx > 0 ? dy - 1 : dx < 0 ? -(dy - 1) : 0;
    return (static_cast<int64_t>(dx) * (int64_t{1} << 32) + bias) / dy;
}

inline int edge_x(int xa, int ya, int64_t slope, int y)
{
    const int64_t p = static_cast<int64_t>(xa) * (int64_t{1} << 32) + 0xFFFFF800LL + slope * (y - ya);
    return static_cast<int>(p >> 32);  // arithmetic shift: floor
}

// Attribute slots of the textured kinds; the shaded ones hold their colours
// from kQuadColour on.
enum { A_U, A_V, A_R, A_G, A_B, A_Q, A_UQ, A_VQ };
constexpr int kQuadColour = A_R;

// The affine function of each attribute over a triangle, from its three
// vertices in target pixels: value = a(v0) + gx (x - x0) + gy (y - y0). The
// gradients are exact quotients taken in double precision, so a coordinate
// that steps by a whole texel per pixel stays whole on every pixel.
template <int K>
struct Plane {
    int x0 = 0, y0 = 0, n = 0;
    double a0[K], gx[K], gy[K];
    float dx[K];
    bool make(const Vtx& v0, const Vtx& v1, const Vtx& v2, int count)
    {
        const int64_t area = static_cast<int64_t>(v1.x - v0.x) * (v2.y - v0.y) -
                             static_cast<int64_t>(v2.x - v0.x) * (v1.y - v0.y);
        if (area == 0) return false;
        const double A = static_cast<double>(area);
        const double x1 = v1.x - v0.x, y1 = v1.y - v0.y, x2 = v2.x - v0.x, y2 = v2.y - v0.y;
        x0 = v0.x;
        y0 = v0.y;
        n = count;
        for (int k = 0; k < count; ++k) {
            const double d1 = static_cast<double>(v1.a[k]) - v0.a[k], d2 = static_cast<double>(v2.a[k]) - v0.a[k];
            a0[k] = v0.a[k];
            gx[k] = (d1 * y2 - d2 * y1) / A;
            gy[k] = (d2 * x1 - d1 * x2) / A;
            dx[k] = static_cast<float>(gx[k]);
        }
        return true;
    }
    // The values of the first K slots at pixel (x, y), but those of slots
    // kQuadColour..kQuadColour + 2 (which a quad's row gives) when kSkip.
    template <bool kSkip>
    void at(int x, int y, float* out) const
    {
        const double fx = static_cast<double>(x - x0), fy = static_cast<double>(y - y0);
#pragma GCC unroll 8
        for (int k = 0; k < K; ++k) {
            if (kSkip && k >= kQuadColour && k < kQuadColour + 3) continue;
            out[k] = static_cast<float>(a0[k] + gx[k] * fx + gy[k] * fy);
        }
    }
};

// A Gouraud-shaded quad in target pixels: its outline P0, P1, P3, P2 and
// the 5-bit channels of the corners. A row of a strictly convex quad crosses
// exactly two outline edges (each edge holds its upper row, not its lower
// one); their crossings are the row's boundaries.
struct QuadShade {
    struct Edge {
        int xa, ya, yb;
        int64_t slope;
        float ca[3], cb[3];
        float dc[3];  // cb - ca
        float h;      // yb - ya
    };
    Edge e[4];
    int n = 0;

    void make(const int* x, const int* y, const uint32_t* c24)
    {
        static constexpr int kOutline[4] = {0, 1, 3, 2};
        n = 0;
        for (int k = 0; k < 4; ++k) {
            int a = kOutline[k], b = kOutline[(k + 1) % 4];
            if (y[a] == y[b]) continue;
            if (y[b] < y[a]) std::swap(a, b);
            Edge& d = e[n++];
            d.xa = x[a];
            d.ya = y[a];
            d.yb = y[b];
            d.slope = edge_slope(x[b] - x[a], y[b] - y[a]);
            for (int ch = 0; ch < 3; ++ch) {
                d.ca[ch] = static_cast<float>((c24[a] >> (3 + 8 * ch)) & 31);
                d.cb[ch] = static_cast<float>((c24[b] >> (3 + 8 * ch)) & 31);
                d.dc[ch] = d.cb[ch] - d.ca[ch];
            }
            d.h = static_cast<float>(d.yb - d.ya);
        }
    }

    // One boundary of row y.
    struct Side {
        int x;       // rounded up as a triangle edge is
        double xe;   // exact
        float c[3];  // the channels there
    };
    // The edges that cross row y and the rows after it up to `until`, which
    // no edge starts or ends before: `two` when they are exactly two.
    struct Pair {
        const Edge* side[2];
        bool two;
        int until;
    };
    Pair pair_at(int y) const
    {
        Pair p{{nullptr, nullptr}, false, INT_MAX};
        int found = 0;
        for (int k = 0; k < n; ++k) {
            const Edge& d = e[k];
            const int next = d.ya > y ? d.ya : d.yb > y ? d.yb : INT_MAX;
            if (next < p.until) p.until = next;
            if (y < d.ya || y >= d.yb) continue;
            if (found < 2) p.side[found] = &d;
            ++found;
        }
        p.two = found == 2;
        return p;
    }
    // Rows in ascending order, with the pair of each found again only where
    // the last one ends.
    struct Rows {
        Pair pair{{nullptr, nullptr}, false, INT_MIN};
    };
    // The two boundaries of row y, left first; channels truncated per row when
    // kTruncate (as Gouraud triangle edges are). False when the row does not
    // cross the outline twice. Rows are asked in ascending order through one
    // `Rows`.
    template <bool kTruncate>
    [[gnu::always_inline]] bool row(int y, Rows& rows, Side* l, Side* r) const
    {
        if (y >= rows.pair.until) rows.pair = pair_at(y);
        if (!rows.pair.two) return false;
        const Edge* const* side = rows.pair.side;
        const auto exact = [y](const Edge& d) {
            return static_cast<double>(static_cast<int64_t>(d.xa) * (int64_t{1} << 32) + d.slope * (y - d.ya)) /
                   4294967296.0;
        };
        const double x0 = exact(*side[0]), x1 = exact(*side[1]);
        const bool swap = x1 < x0;
        const auto fill = [y](const Edge& d, double xe, Side* o) {
            o->x = edge_x(d.xa, d.ya, d.slope, y);
            o->xe = xe;
            const float t = static_cast<float>(y - d.ya) / d.h;
#pragma GCC unroll 3
            for (int ch = 0; ch < 3; ++ch) {
                const float dc = d.dc[ch] * t;
                o->c[ch] = d.ca[ch] + (kTruncate ? static_cast<float>(static_cast<int>(dc)) : dc);
            }
        };
        fill(*side[swap ? 1 : 0], swap ? x1 : x0, l);
        fill(*side[swap ? 0 : 1], swap ? x0 : x1, r);
        return true;
    }
};

// One covered run of a row: pixels xa..xb-1 of the span left..right. Its
// attributes come in one of two forms (see Interp): edge values al at the
// left end and ar at the right end, or start values al at pixel `left` with
// steps da per pixel.
struct Span {
    int y, xa, xb, left, right;
    const float* al;
    const float* ar;
    const float* da;
    // s = (x - left) / (right - left) for the pixel at x (edge values).
    float divisor() const { return static_cast<float>(right - left > 0 ? right - left : 1); }
};

// How a walk hands attributes to its spans.
enum class Interp {
    // Gouraud colours: edge values truncated to integers per row, then
    // interpolated across the span from left to right.
    kTruncatedEdges,
    // Texture coordinates, perspective weights and the colours of shaded
    // textures: the triangle's plane at the pixel, value al + da * (x - left).
    // (Interpolating from the exact edge values across the whole-pixel run
    // would put the edge's value on a pixel up to one pixel inside it: the
    // texture would shift by the edge's fraction on every row, and a straight
    // texel boundary would come out ragged.)
    kPlane,
};

// Walks the rows of a triangle in target pixels and hands every non-empty
// covered run to fn, with K attributes in the form I.
// With a quad, the colours (Gouraud: the K = 3 attributes; plane form: slots
// kQuadColour..kQuadColour + 2) come from the quad's rows instead.
template <int K, Interp I, class Fn>
void walk(const RasterTarget& t, const Vtx& v0, const Vtx& v1, const Vtx& v2, Fn&& fn,
          const QuadShade* quad = nullptr)
{
    const Vtx* T = &v0;
    const Vtx* M = &v1;
    const Vtx* B = &v2;
    if (M->y < T->y) std::swap(M, T);
    if (B->y < T->y) std::swap(B, T);
    if (B->y < M->y) std::swap(B, M);
    const int H = B->y - T->y;
    if (H <= 0) return;
    const int64_t s_long = edge_slope(B->x - T->x, H);
    const int64_t s_up = M->y > T->y ? edge_slope(M->x - T->x, M->y - T->y) : 0;
    const int64_t s_down = B->y > M->y ? edge_slope(B->x - M->x, B->y - M->y) : 0;
    const int y0 = std::max({T->y, t.clip_y1, 0});
    const int y1 = std::min({B->y - 1, t.clip_y2, t.height - 1});
    const int cx1 = std::max(t.clip_x1, 0), cx2 = std::min(t.clip_x2 + 1, t.width);
    const float fh = static_cast<float>(H);
    const float fup = static_cast<float>(std::max(M->y - T->y, 1));
    const float fdown = static_cast<float>(std::max(B->y - M->y, 1));
    constexpr int kN = K > 0 ? K : 1;
    float el[kN], es[kN], da[kN];
    QuadShade::Side ql, qr;
    QuadShade::Rows quad_rows;
    Plane<kN> plane;
    if constexpr (I == Interp::kPlane)
        if (!plane.make(v0, v1, v2, K)) return;  // no area: no pixel is covered
    for (int y = y0; y <= y1; ++y) {
        const int xl = edge_x(T->x, T->y, s_long, y);
        const bool upper = y < M->y;
        const Vtx* sa = upper ? T : M;
        const Vtx* sb = upper ? M : B;
        const int xs = edge_x(sa->x, sa->y, upper ? s_up : s_down, y);
        const int left = std::min(xl, xs), right = std::max(xl, xs);
        const int xa = std::max(left, cx1), xb = std::min(right, cx2);
        if (xa >= xb) continue;
        if constexpr (I == Interp::kPlane) {
            const float* step = plane.dx;
            const bool quad_row = quad && K >= kQuadColour + 3 && quad->template row<false>(y, quad_rows, &ql, &qr) && qr.xe > ql.xe;
            if (quad_row) {
                plane.template at<true>(left, y, el);
                // The colour at pixel x: l + (r - l) (x - xl) / (xr - xl),
                // with the boundaries at their exact positions.
                std::copy(plane.dx, plane.dx + kN, da);
                for (int ch = 0; ch < 3; ++ch) {
                    const double d = (static_cast<double>(qr.c[ch]) - ql.c[ch]) / (qr.xe - ql.xe);
                    el[kQuadColour + ch] = static_cast<float>(ql.c[ch] + d * (left - ql.xe));
                    da[kQuadColour + ch] = static_cast<float>(d);
                }
                step = da;
            } else {
                plane.template at<false>(left, y, el);
            }
            fn(Span{y, xa, xb, left, right, el, nullptr, step});
        } else {
            if (quad && quad->template row<true>(y, quad_rows, &ql, &qr) && ql.x <= xa && xb <= qr.x) {
                // The Gouraud rule across the quad's row, for the pixels of
                // this triangle.
                fn(Span{y, xa, xb, ql.x, qr.x, ql.c, qr.c, nullptr});
                continue;
            }
            const float tl = static_cast<float>(y - T->y) / fh;
            const float ts = static_cast<float>(y - sa->y) / (upper ? fup : fdown);
            for (int k = 0; k < K; ++k) {
                el[k] = T->a[k] + static_cast<float>(static_cast<int>((B->a[k] - T->a[k]) * tl));
                es[k] = sa->a[k] + static_cast<float>(static_cast<int>((sb->a[k] - sa->a[k]) * ts));
            }
            const bool short_left = xs < xl;
            fn(Span{y, xa, xb, left, right, short_left ? es : el, short_left ? el : es, nullptr});
        }
    }
}

constexpr int kChunk = 16;

inline int clamp31(int v) { return v < 0 ? 0 : v > 31 ? 31 : v; }

// --- flat and Gouraud --------------------------------------------------------------

void raster_flat_triangle(const RasterTarget& t, const Vtx* v, uint16_t colour)
{
    const PixelRule rule = PixelRule::current();
    with_plain_put(rule, [&](auto put) {
        const bool plain = !rule.blend && !rule.check;
        const uint16_t c = static_cast<uint16_t>(colour | rule.set);
        walk<0, Interp::kTruncatedEdges>(t, v[0], v[1], v[2], [&](const Span& sp) {
            uint16_t* row = row_of(t, sp.y);
            if (plain) fill_row(row + sp.xa, sp.xb - sp.xa, c);
            else
                for (int x = sp.xa; x < sp.xb; ++x) put(row + x, colour);
            note_row(t, sp.y);
        });
    });
}

// The Gouraud colours of 4 pixels at span positions s: each channel
// c_left + trunc((c_right - c_left) * s), clamped to 0..31, packed to 15 bits.
[[gnu::always_inline]] inline __m128i gouraud4(__m128 s, const __m128i* cl, const __m128* dc)
{
    __m128i c[3];
    for (int k = 0; k < 3; ++k) {
        const __m128i v = _mm_add_epi32(cl[k], _mm_cvttps_epi32(_mm_mul_ps(dc[k], s)));
        const __m128i lo = _mm_andnot_si128(_mm_cmplt_epi32(v, _mm_setzero_si128()), v);
        const __m128i over = _mm_cmpgt_epi32(lo, _mm_set1_epi32(31));
        c[k] = _mm_or_si128(_mm_andnot_si128(over, lo), _mm_and_si128(over, _mm_set1_epi32(31)));
    }
    return _mm_or_si128(c[0], _mm_or_si128(_mm_slli_epi32(c[1], 5), _mm_slli_epi32(c[2], 10)));
}

// The Gouraud span on AVX2: as gouraud4, eight lanes at a time, with
// sixteen pixels per store when neither blending nor the mask check is on.
template <class Put, bool kPlain>
struct GouraudSpanAvx2 {
    const RasterTarget& t;
    Put put;

    SW_AVX2 void operator()(const Span& sp) const
    {
        const Put p = put;
        uint16_t* const row = row_of(t, sp.y);
        const __m256 div = _mm256_set1_ps(sp.divisor());
        __m256i cl[3];
        __m256 dc[3];
        for (int k = 0; k < 3; ++k) {
            cl[k] = _mm256_set1_epi32(static_cast<int>(sp.al[k]));
            dc[k] = _mm256_set1_ps(sp.ar[k] - sp.al[k]);
        }
        const __m256i step = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), set = _mm256_set1_epi16(static_cast<int16_t>(p.set));
        const int xb = sp.xb;
        for (int x0 = sp.xa; x0 < xb; x0 += 16) {
            __m256i half[2];
            for (int h = 0; h < 2; ++h) {
                const __m256 s = _mm256_div_ps(
                    _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(x0 + 8 * h - sp.left), step)), div);
                // Each channel stays between its integer ends (the product
                // with s < 1 is below their difference and truncates toward
                // zero), so the clamp of the scalar rule is not needed.
                __m256i c[3];
                for (int k = 0; k < 3; ++k) c[k] = _mm256_add_epi32(cl[k], _mm256_cvttps_epi32(_mm256_mul_ps(dc[k], s)));
                half[h] = _mm256_or_si256(c[0], _mm256_or_si256(_mm256_slli_epi32(c[1], 5), _mm256_slli_epi32(c[2], 10)));
            }
            const __m256i colour = avx::pack16(half[0], half[1]), written = _mm256_or_si256(colour, set);
            const int n = std::min(16, xb - x0);
            __m256i* const o = reinterpret_cast<__m256i*>(row + x0);
            if (kPlain && n == 16) {
                _mm256_storeu_si256(o, written);
                continue;
            }
            if (kPlain && t.width - x0 >= 16) {  // a last, shorter run; the pixels past it keep their values
                _mm256_storeu_si256(o, _mm256_blendv_epi8(_mm256_loadu_si256(o), written, avx::first_lanes16(n)));
                continue;
            }
            alignas(32) uint16_t c16[16];
            _mm256_store_si256(reinterpret_cast<__m256i*>(c16), colour);
            for (int i = 0; i < n; ++i) p(row + x0 + i, c16[i]);
        }
        note_row(t, sp.y);
    }
};

void raster_gouraud_triangle(const RasterTarget& t, const Vtx* v, const QuadShade* quad)
{
    const PixelRule rule = PixelRule::current();
    if (avx2_usable()) {
        with_plain_put(rule, [&](auto put) {
            using Put = decltype(put);
            if (!rule.blend && !rule.check)
                walk<3, Interp::kTruncatedEdges>(t, v[0], v[1], v[2], GouraudSpanAvx2<Put, true>{t, put}, quad);
            else walk<3, Interp::kTruncatedEdges>(t, v[0], v[1], v[2], GouraudSpanAvx2<Put, false>{t, put}, quad);
        });
        return;
    }
    with_plain_put(rule, [&](auto put_rule) {
        walk<3, Interp::kTruncatedEdges>(t, v[0], v[1], v[2], [&](const Span& sp) {
            const auto put = put_rule;
            uint16_t* const row = row_of(t, sp.y);
            const __m128 div = _mm_set1_ps(sp.divisor());
            const __m128i cl[3] = {_mm_set1_epi32(static_cast<int>(sp.al[0])), _mm_set1_epi32(static_cast<int>(sp.al[1])),
                                   _mm_set1_epi32(static_cast<int>(sp.al[2]))};
            const __m128 dc[3] = {_mm_set1_ps(sp.ar[0] - sp.al[0]), _mm_set1_ps(sp.ar[1] - sp.al[1]),
                                  _mm_set1_ps(sp.ar[2] - sp.al[2])};
            const __m128i step = _mm_setr_epi32(0, 1, 2, 3);
            alignas(16) int32_t colour[kChunk];
            const int xb = sp.xb;
            for (int x0 = sp.xa; x0 < xb; x0 += kChunk) {
                const int n = std::min(kChunk, xb - x0);
                for (int i = 0; i < n; i += 4) {
                    const __m128i xi = _mm_add_epi32(_mm_set1_epi32(x0 + i - sp.left), step);
                    _mm_store_si128(reinterpret_cast<__m128i*>(colour + i),
                                    gouraud4(_mm_div_ps(_mm_cvtepi32_ps(xi), div), cl, dc));
                }
                uint16_t* out = row + x0;
                for (int i = 0; i < n; ++i) put(out + i, static_cast<uint16_t>(colour[i]));
            }
            note_row(t, sp.y);
        }, quad);
    });
}

// --- textured ----------------------------------------------------------------------

struct TexDraw {
    TexSource src;
    bool filter, perspective, shaded, raw;
    bool feedback;  // the VRAM pass may overwrite its own texels or CLUT
    int mr, mg, mb;  // modulation of unshaded draws
};

// u and v of the pixel i pixels right of the span's left end
// (perspective-corrected when the weights are valid).
inline void pixel_uv(const TexDraw& d, const Span& sp, float i, float* u, float* v)
{
    *u = sp.al[A_U] + sp.da[A_U] * i;
    *v = sp.al[A_V] + sp.da[A_V] * i;
    if (!d.perspective) return;
    const float q = sp.al[A_Q] + sp.da[A_Q] * i;
    if (!(q > 1e-12f)) return;
    *u = (sp.al[A_UQ] + sp.da[A_UQ] * i) / q;
    *v = (sp.al[A_VQ] + sp.da[A_VQ] * i) / q;
}

inline void pixel_mod(const TexDraw& d, const Span& sp, float i, int* mr, int* mg, int* mb)
{
    if (!d.shaded) {
        *mr = d.mr;
        *mg = d.mg;
        *mb = d.mb;
        return;
    }
    *mr = clamp31(static_cast<int>(sp.al[A_R] + sp.da[A_R] * i));
    *mg = clamp31(static_cast<int>(sp.al[A_G] + sp.da[A_G] * i));
    *mb = clamp31(static_cast<int>(sp.al[A_B] + sp.da[A_B] * i));
}

// The VRAM index of the texture word of 4 pixels' texels and, for CLUT
// depths, the shift of their index within it: u, v are the interpolated
// coordinates (already truncated).
template <int kDepth>
[[gnu::always_inline]] inline void texel_words(const TexSource& src, __m128i u, __m128i v, int32_t* index,
                                               int32_t* shift)
{
    const __m128i m255 = _mm_set1_epi32(255);
    u = _mm_or_si128(_mm_and_si128(_mm_and_si128(u, m255), _mm_set1_epi32(static_cast<int>(src.and_u))),
                     _mm_set1_epi32(static_cast<int>(src.or_u)));
    v = _mm_or_si128(_mm_and_si128(_mm_and_si128(v, m255), _mm_set1_epi32(static_cast<int>(src.and_v))),
                     _mm_set1_epi32(static_cast<int>(src.or_v)));
    const __m128i row = _mm_slli_epi32(
        _mm_and_si128(_mm_add_epi32(v, _mm_set1_epi32(static_cast<int>(src.base_y))), _mm_set1_epi32(511)), 10);
    __m128i col;
    if constexpr (kDepth == 2) {
        col = u;
    } else if constexpr (kDepth == 1) {
        col = _mm_srli_epi32(u, 1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(shift), _mm_slli_epi32(_mm_and_si128(u, _mm_set1_epi32(1)), 3));
    } else {
        col = _mm_srli_epi32(u, 2);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(shift), _mm_slli_epi32(_mm_and_si128(u, _mm_set1_epi32(3)), 2));
    }
    col = _mm_and_si128(_mm_add_epi32(col, _mm_set1_epi32(static_cast<int>(src.base_x))), _mm_set1_epi32(1023));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(index), _mm_add_epi32(row, col));
}

// The common case: linear u, v, no filter, one modulation colour. The
// coordinates and texture word addresses of 16 pixels are made four lanes at
// a time (division, multiply and add are separate IEEE single operations, as
// in scalar code), then the texels are looked up and written.
template <int kDepth, class Put>
void textured_span_fast(const RasterTarget& t, const TexSource& source, const Put& rule, const Span& sp)
{
    // Local copies: every pixel store could alias a referenced object.
    const TexSource src = source;
    const Put put = rule;
    uint16_t* const row = row_of(t, sp.y);
    const uint16_t* const vram = src.vram;
    alignas(16) int32_t index[kChunk], shift[kChunk];
    const __m128 ul = _mm_set1_ps(sp.al[A_U]), du = _mm_set1_ps(sp.da[A_U]);
    const __m128 vl = _mm_set1_ps(sp.al[A_V]), dv = _mm_set1_ps(sp.da[A_V]);
    const __m128i step = _mm_setr_epi32(0, 1, 2, 3);
    const int xb = sp.xb;
    for (int x0 = sp.xa; x0 < xb; x0 += kChunk) {
        const int n = std::min(kChunk, xb - x0);
        for (int i = 0; i < n; i += 4) {
            const __m128 s = _mm_cvtepi32_ps(_mm_add_epi32(_mm_set1_epi32(x0 + i - sp.left), step));
            const __m128i u = _mm_cvttps_epi32(_mm_add_ps(ul, _mm_mul_ps(du, s)));
            const __m128i v = _mm_cvttps_epi32(_mm_add_ps(vl, _mm_mul_ps(dv, s)));
            texel_words<kDepth>(src, u, v, index + i, shift + i);
        }
        uint16_t* out = row + x0;
        auto texel = [&](int k) -> uint16_t {
            const uint32_t w = vram[index[k]];
            if constexpr (kDepth == 2) return static_cast<uint16_t>(w);
            else return src.clut((w >> shift[k]) & (kDepth == 1 ? 255u : 15u));
        };
        int i = 0;
        if constexpr (!Put::blend && !Put::check) {
            const __m128i mr = _mm_set1_epi16(static_cast<int16_t>(put.mr)), mg = _mm_set1_epi16(static_cast<int16_t>(put.mg)),
                          mb = _mm_set1_epi16(static_cast<int16_t>(put.mb)), set = _mm_set1_epi16(static_cast<int16_t>(put.set));
            for (; i + 8 <= n; i += 8) {
                __m128i* o = reinterpret_cast<__m128i*>(out + i);
                _mm_storeu_si128(o, textured8<Put::modulate>(lanes8([&](int k) { return texel(i + k); }),
                                                             _mm_loadu_si128(o), mr, mg, mb, set));
            }
        }
        for (; i < n; ++i) put(out + i, texel(i));
    }
    note_row(t, sp.y);
}

// The textured rule with per-pixel modulation factors.
template <bool kRaw, bool kBlend, bool kCheck>
struct ShadedPut {
    static constexpr bool raw = kRaw, modulate = !kRaw, blend = kBlend, check = kCheck;
    int mode;
    uint16_t set;
    [[gnu::always_inline]] void operator()(uint16_t* p, uint16_t texel, int mr, int mg, int mb) const
    {
        TexturedPut<!kRaw, kBlend, kCheck>{mode, set, mr, mg, mb}(p, texel);
    }
};

// trunc(l + d * s) clamped to 0..31, four lanes.
[[gnu::always_inline]] inline __m128i channel4(__m128 l, __m128 d, __m128 s)
{
    const __m128i v = _mm_cvttps_epi32(_mm_add_ps(l, _mm_mul_ps(d, s)));
    const __m128i lo = _mm_andnot_si128(_mm_cmplt_epi32(v, _mm_setzero_si128()), v);
    const __m128i over = _mm_cmpgt_epi32(lo, _mm_set1_epi32(31));
    return _mm_or_si128(_mm_andnot_si128(over, lo), _mm_and_si128(over, _mm_set1_epi32(31)));
}

// Gouraud-shaded textures without filter or perspective: as the plain fast
// path, with the three channel factors interpolated beside u and v.
template <int kDepth, class Put>
void textured_span_shaded(const RasterTarget& t, const TexSource& source, const Put& rule, const Span& sp)
{
    const TexSource src = source;
    const Put put = rule;
    uint16_t* const row = row_of(t, sp.y);
    const uint16_t* const vram = src.vram;
    alignas(16) int32_t index[kChunk], shift[kChunk], fr[kChunk], fg[kChunk], fb[kChunk];
    __m128 l[5], d[5];
    for (int k = 0; k < 5; ++k) {
        l[k] = _mm_set1_ps(sp.al[k]);
        d[k] = _mm_set1_ps(sp.da[k]);
    }
    const __m128i step = _mm_setr_epi32(0, 1, 2, 3);
    const int xb = sp.xb;
    for (int x0 = sp.xa; x0 < xb; x0 += kChunk) {
        const int n = std::min(kChunk, xb - x0);
        for (int i = 0; i < n; i += 4) {
            const __m128 s = _mm_cvtepi32_ps(_mm_add_epi32(_mm_set1_epi32(x0 + i - sp.left), step));
            const __m128i u = _mm_cvttps_epi32(_mm_add_ps(l[A_U], _mm_mul_ps(d[A_U], s)));
            const __m128i v = _mm_cvttps_epi32(_mm_add_ps(l[A_V], _mm_mul_ps(d[A_V], s)));
            texel_words<kDepth>(src, u, v, index + i, shift + i);
            _mm_store_si128(reinterpret_cast<__m128i*>(fr + i), channel4(l[A_R], d[A_R], s));
            _mm_store_si128(reinterpret_cast<__m128i*>(fg + i), channel4(l[A_G], d[A_G], s));
            _mm_store_si128(reinterpret_cast<__m128i*>(fb + i), channel4(l[A_B], d[A_B], s));
        }
        uint16_t* out = row + x0;
        auto texel = [&](int k) -> uint16_t {
            const uint32_t w = vram[index[k]];
            if constexpr (kDepth == 2) return static_cast<uint16_t>(w);
            else return src.clut((w >> shift[k]) & (kDepth == 1 ? 255u : 15u));
        };
        int i = 0;
        if constexpr (!Put::blend && !Put::check) {
            const __m128i set = _mm_set1_epi16(static_cast<int16_t>(put.set));
            auto pack = [](const int32_t* f) {
                return _mm_packs_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(f)),
                                       _mm_load_si128(reinterpret_cast<const __m128i*>(f + 4)));
            };
            for (; i + 8 <= n; i += 8) {
                __m128i* o = reinterpret_cast<__m128i*>(out + i);
                _mm_storeu_si128(o, textured8<!Put::raw>(lanes8([&](int k) { return texel(i + k); }),
                                                         _mm_loadu_si128(o), pack(fr + i), pack(fg + i), pack(fb + i),
                                                         set));
            }
        }
        for (; i < n; ++i) put(out + i, texel(i), fr[i], fg[i], fb[i]);
    }
    note_row(t, sp.y);
}

// The shaded and plain fast paths on AVX2, sixteen pixels a step: span
// position, coordinates and colours eight lanes at a time (the same IEEE
// single operations as the scalar rule), texels by gather, and one store of
// sixteen pixels when neither blending nor the mask check is on.
template <int kDepth, bool kShaded, class Put>
struct TexturedSpanAvx2 {
    const RasterTarget& t;
    const TexSource& tex;
    const avx::Gather& g;
    Put put;

    SW_AVX2 void operator()(const Span& sp) const
    {
        const Put p = put;
        const TexSource src = tex;
        uint16_t* const row = row_of(t, sp.y);
        const __m256 ul = _mm256_set1_ps(sp.al[A_U]), du = _mm256_set1_ps(sp.da[A_U]);
        const __m256 vl = _mm256_set1_ps(sp.al[A_V]), dv = _mm256_set1_ps(sp.da[A_V]);
        // (Plain spans have no colour slots.)
        const float* const cl = kShaded ? sp.al + A_R : nullptr;
        const float* const dc = kShaded ? sp.da + A_R : nullptr;
        const __m256 rl = _mm256_set1_ps(kShaded ? cl[0] : 0.0f), dr = _mm256_set1_ps(kShaded ? dc[0] : 0.0f),
                     gl = _mm256_set1_ps(kShaded ? cl[1] : 0.0f), dg = _mm256_set1_ps(kShaded ? dc[1] : 0.0f),
                     bl = _mm256_set1_ps(kShaded ? cl[2] : 0.0f), db = _mm256_set1_ps(kShaded ? dc[2] : 0.0f);
        const __m256i lanes0 = avx::run_lanes<kDepth>(0), lanes1 = avx::run_lanes<kDepth>(1);
        alignas(32) int32_t index[avx::kBlock], shift[avx::kBlock];
        alignas(32) uint16_t f[3][avx::kBlock];
        const int xb = sp.xb;
        for (int x0 = sp.xa; x0 < xb; x0 += avx::kBlock) {
            const int n = std::min(avx::kBlock, xb - x0);
            for (int i = 0; i < n; i += 16) {
                // Written out rather than looped: the compiler otherwise keeps
                // the channel constants and results in memory.
                const __m256i base = _mm256_set1_epi32(x0 + i - sp.left);
                const __m256 s0 = _mm256_cvtepi32_ps(_mm256_add_epi32(base, lanes0));
                const __m256 s1 = _mm256_cvtepi32_ps(_mm256_add_epi32(base, lanes1));
                avx::texel_words8<kDepth>(g, _mm256_cvttps_epi32(_mm256_add_ps(ul, _mm256_mul_ps(du, s0))),
                                          _mm256_cvttps_epi32(_mm256_add_ps(vl, _mm256_mul_ps(dv, s0))), index + i,
                                          shift + i);
                avx::texel_words8<kDepth>(g, _mm256_cvttps_epi32(_mm256_add_ps(ul, _mm256_mul_ps(du, s1))),
                                          _mm256_cvttps_epi32(_mm256_add_ps(vl, _mm256_mul_ps(dv, s1))), index + i + 8,
                                          shift + i + 8);
                if constexpr (kShaded) {
                    avx::channel16<kDepth>(f[0] + i, rl, dr, s0, s1);
                    avx::channel16<kDepth>(f[1] + i, gl, dg, s0, s1);
                    avx::channel16<kDepth>(f[2] + i, bl, db, s0, s1);
                }
            }
            avx::finish_block<kDepth, kShaded, Put, kDepth == 0>(row + x0, n, t.width - x0, index, shift, f, src, g, p);
        }
        note_row(t, sp.y);
    }
};

SW_AVX2 void gather_of(const TexSource& s, avx::Gather* g) { avx::make_gather(s, g); }

void textured_span_general(const RasterTarget& t, const TexDraw& d, const PixelRule& rule, const Span& sp)
{
    uint16_t* row = row_of(t, sp.y);
    const float o = bilinear_offset(t.scale);
    bool wrote = false;
    for (int x = sp.xa; x < sp.xb; ++x) {
        const float s = static_cast<float>(x - sp.left);
        float u, v;
        pixel_uv(d, sp, s, &u, &v);
        int mr, mg, mb;
        pixel_mod(d, sp, s, &mr, &mg, &mb);
        const uint16_t texel =
            d.filter ? texel_fetch_bilinear(d.src, u + o, v + o)
                     : d.src.fetch(static_cast<uint32_t>(static_cast<int>(u)) & 255,
                                   static_cast<uint32_t>(static_cast<int>(v)) & 255);
        wrote |= rule.put_textured(row + x, texel, mr, mg, mb, d.raw);
    }
    if (wrote) note_row(t, sp.y);
}

void raster_textured(const RasterTarget& t, const Vtx* v, const TexDraw& d, const QuadShade* quad)
{
    const PixelRule rule = PixelRule::current();
    if (!d.shaded) quad = nullptr;
    auto run = [&](auto&& span) {
        if (d.perspective) walk<8, Interp::kPlane>(t, v[0], v[1], v[2], span, quad);
        else if (d.shaded) walk<5, Interp::kPlane>(t, v[0], v[1], v[2], span, quad);
        else walk<2, Interp::kPlane>(t, v[0], v[1], v[2], span);
    };
    if (d.filter || d.perspective || (d.feedback && is_vram(t))) {
        run([&](const Span& sp) { textured_span_general(t, d, rule, sp); });
        return;
    }
    const bool avx2 = avx2_usable();
    avx::Gather g;
    if (avx2) gather_of(d.src, &g);
    if (d.shaded) {
        with_depth(d.src, [&](auto depth) {
            with_flags(
                [&](auto raw, auto blend, auto check) {
                    using Put = ShadedPut<decltype(raw)::value, decltype(blend)::value, decltype(check)::value>;
                    const Put put{rule.mode, rule.set};
                    if (avx2) run(TexturedSpanAvx2<decltype(depth)::value, true, Put>{t, d.src, g, put});
                    else run([&](const Span& sp) { textured_span_shaded<decltype(depth)::value>(t, d.src, put, sp); });
                },
                d.raw, rule.blend, rule.check);
        });
        return;
    }
    with_depth(d.src, [&](auto depth) {
        with_textured_put(rule, d.mr, d.mg, d.mb, d.raw, [&](auto put) {
            if (avx2) run(TexturedSpanAvx2<decltype(depth)::value, false, decltype(put)>{t, d.src, g, put});
            else run([&](const Span& sp) { textured_span_fast<decltype(depth)::value>(t, d.src, put, sp); });
        });
    });
}

// --- the passes --------------------------------------------------------------------

// Whether the triangle is one of the halves (P0, P1, P2), (P2, P1, P3) of
// the quad set by sw_set_quad_shading.
bool quad_half(const int* x, const int* y)
{
    if (!g_quad.valid) return false;
    auto is = [&](int a, int b, int c) {
        const int k[3] = {a, b, c};
        for (int i = 0; i < 3; ++i)
            if (x[i] != g_quad.x[k[i]] || y[i] != g_quad.y[k[i]]) return false;
        return true;
    };
    return is(0, 1, 2) || is(2, 1, 3);
}

// The quad's corners at scale s.
void quad_at(int s, QuadShade* q)
{
    int x[4], y[4];
    for (int k = 0; k < 4; ++k) {
        x[k] = s * g_quad.x[k];
        y[k] = s * g_quad.y[k];
    }
    q->make(x, y, g_quad.colour);
}

bool coords_usable(const int* x, const int* y)
{
    for (int k = 0; k < 3; ++k)
        if (std::abs(x[k]) > kCoordLimit || std::abs(y[k]) > kCoordLimit) return false;
    return true;
}

// A 16.16 position at scale s, rounded half away from zero.
inline int precise_at(int32_t p16, int s)
{
    const int64_t p = static_cast<int64_t>(s) * p16;
    return p >= 0 ? static_cast<int>((p + 0x8000) >> 16) : -static_cast<int>((0x8000 - p) >> 16);
}

// The high-resolution vertex positions: precise when valid, else S times the
// integer ones.
void hires_positions(Vtx* v, const int* x, const int* y)
{
    const int s = g_scale;
    for (int k = 0; k < 3; ++k) {
        v[k].x = g_precise_valid ? precise_at(g_precise_x16[k], s) : s * x[k];
        v[k].y = g_precise_valid ? precise_at(g_precise_y16[k], s) : s * y[k];
    }
}

// draw (target, vertices, quad) for each target; quad is the target's
// Gouraud quad when the triangle is one of its halves (none where precise
// positions move the vertices off the quad's corners).
template <class Draw>
void draw_passes(const int* x, const int* y, Vtx* v, Draw&& draw)
{
    if (coords_usable(x, y) && g_vram) {
        for (int k = 0; k < 3; ++k) {
            v[k].x = x[k];
            v[k].y = y[k];
        }
        QuadShade quad;
        const bool half = quad_half(x, y);
        if (half) quad_at(1, &quad);
        draw(vram_target(), v, half ? &quad : nullptr);
        if (g_hr) {
            hires_positions(v, x, y);
            const bool scaled = half && !g_precise_valid;
            if (scaled) quad_at(g_scale, &quad);
            draw(hires_target(), v, scaled ? &quad : nullptr);
        }
    }
    g_precise_valid = 0;
    g_perspective_valid = 0;
}

bool zero_area(const int* x, const int* y)
{
    return static_cast<int64_t>(x[1] - x[0]) * (y[2] - y[0]) == static_cast<int64_t>(x[2] - x[0]) * (y[1] - y[0]);
}

void set_channels(Vtx& v, int first, uint32_t r, uint32_t g, uint32_t b)
{
    v.a[first] = static_cast<float>(r);
    v.a[first + 1] = static_cast<float>(g);
    v.a[first + 2] = static_cast<float>(b);
}

// The clamp direction of one texture axis from the 1x vertices.
int uv_direction(const int* x, const int* y, const int* t)
{
    const int64_t A = static_cast<int64_t>(x[1] - x[0]) * (y[2] - y[0]) - static_cast<int64_t>(x[2] - x[0]) * (y[1] - y[0]);
    if (A == 0) return 0;
    const int64_t gx = static_cast<int64_t>(t[0]) * (y[1] - y[2]) + static_cast<int64_t>(t[1]) * (y[2] - y[0]) +
                       static_cast<int64_t>(t[2]) * (y[0] - y[1]);
    const int64_t gy = static_cast<int64_t>(t[0]) * (x[2] - x[1]) + static_cast<int64_t>(t[1]) * (x[0] - x[2]) +
                       static_cast<int64_t>(t[2]) * (x[1] - x[0]);
    int64_t d = gx == 0 ? gy : gy == 0 ? gx : 0;
    if (A < 0) d = -d;
    return d > 0 ? 1 : d < 0 ? -1 : 0;
}

void uv_axis_limits(const int* t, int direction, int* lo, int* hi)
{
    int mn = std::min({t[0], t[1], t[2]}), mx = std::max({t[0], t[1], t[2]});
    if (direction > 0 && mx > mn) --mx;
    if (direction < 0 && mx > mn) ++mn;
    if ((mn ^ mx) < 256) {
        *lo = mn & 255;
        *hi = mx & 255;
    } else {
        *lo = 0;
        *hi = 255;
    }
}

void sw_tri_uv_limits(const int* x, const int* y, const int* u, const int* v)
{
    const bool persp = g_perspective_valid != 0;
    uv_axis_limits(u, persp ? 0 : uv_direction(x, y, u), &g_uv_lim[0], &g_uv_lim[2]);
    uv_axis_limits(v, persp ? 0 : uv_direction(x, y, v), &g_uv_lim[1], &g_uv_lim[3]);
}

void textured_triangle(const int* x, const int* y, const int* u, const int* v, const uint32_t* c,
                       uint16_t clut_x, uint16_t clut_y, uint16_t texpage, int raw)
{
    if (zero_area(x, y)) {
        g_precise_valid = g_perspective_valid = 0;
        return;
    }
    if (g_texture_filter) sw_tri_uv_limits(x, y, u, v);
    TexDraw d;
    d.src = TexSource::make(texpage, clut_x, clut_y);
    d.filter = g_texture_filter != 0;
    d.perspective = g_perspective_valid != 0;
    d.shaded = c != nullptr;
    d.raw = c ? raw != 0 : g_raw_texture != 0;
    d.mr = g_mod_r;
    d.mg = g_mod_g;
    d.mb = g_mod_b;
    d.feedback = d.src.feeds_back(std::max(std::min({x[0], x[1], x[2]}), g_clip_x1), std::max(std::min({y[0], y[1], y[2]}), g_clip_y1),
                                  std::min(std::max({x[0], x[1], x[2]}), g_clip_x2), std::min(std::max({y[0], y[1], y[2]}), g_clip_y2));
    Vtx vt[3];
    for (int k = 0; k < 3; ++k) {
        vt[k].a[A_U] = static_cast<float>(u[k]);
        vt[k].a[A_V] = static_cast<float>(v[k]);
        if (c) set_channels(vt[k], A_R, (c[k] >> 3) & 31, (c[k] >> 11) & 31, (c[k] >> 19) & 31);
        else set_channels(vt[k], A_R, 0, 0, 0);
        const float q = d.perspective ? g_perspective_q[k] : 0.0f;
        vt[k].a[A_Q] = q;
        vt[k].a[A_UQ] = vt[k].a[A_U] * q;
        vt[k].a[A_VQ] = vt[k].a[A_V] * q;
    }
    draw_passes(x, y, vt,
                [&](const RasterTarget& t, const Vtx* pv, const QuadShade* quad) { raster_textured(t, pv, d, quad); });
}

}  // namespace

extern "C" {

void sw_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t colour)
{
    const int x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2};
    Vtx v[3];
    draw_passes(x, y, v, [&](const RasterTarget& t, const Vtx* pv, const QuadShade*) { raster_flat_triangle(t, pv, colour); });
}

void sw_draw_gouraud_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2,
                              int y2, uint16_t c2)
{
    const int x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2};
    const uint16_t c[3] = {c0, c1, c2};
    Vtx v[3];
    for (int k = 0; k < 3; ++k) set_channels(v[k], 0, c[k] & 31, (c[k] >> 5) & 31, (c[k] >> 10) & 31);
    draw_passes(x, y, v,
                [&](const RasterTarget& t, const Vtx* pv, const QuadShade* quad) { raster_gouraud_triangle(t, pv, quad); });
}

void sw_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1,
                               int x2, int y2, int u2, int v2, uint16_t clut_x, uint16_t clut_y,
                               uint16_t texpage)
{
    const int x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2}, u[3] = {u0, u1, u2}, v[3] = {v0, v1, v2};
    textured_triangle(x, y, u, v, nullptr, clut_x, clut_y, texpage, 0);
}

void sw_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1,
                                      int u1, int v1, uint32_t c1, int x2, int y2, int u2, int v2,
                                      uint32_t c2, uint16_t clut_x, uint16_t clut_y,
                                      uint16_t texpage, int raw)
{
    const int x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2}, u[3] = {u0, u1, u2}, v[3] = {v0, v1, v2};
    const uint32_t c[3] = {c0, c1, c2};
    textured_triangle(x, y, u, v, c, clut_x, clut_y, texpage, raw);
}

void sw_set_quad_shading(int enabled, const int32_t* x, const int32_t* y, const uint32_t* colours)
{
    g_quad.valid = false;
    if (!enabled) return;
    // Strictly convex: the outline P0, P1, P3, P2 turns the same way at every
    // corner. (Other quads overlap themselves or fold in; their halves keep
    // their own shading.)
    static constexpr int kOutline[4] = {0, 1, 3, 2};
    int sign = 0;
    for (int k = 0; k < 4; ++k) {
        const int a = kOutline[k], b = kOutline[(k + 1) % 4], c = kOutline[(k + 2) % 4];
        if (std::abs(x[a]) > kCoordLimit || std::abs(y[a]) > kCoordLimit) return;
        const int64_t cross = static_cast<int64_t>(x[b] - x[a]) * (y[c] - y[b]) - static_cast<int64_t>(y[b] - y[a]) * (x[c] - x[b]);
        const int turn = cross > 0 ? 1 : cross < 0 ? -1 : 0;
        if (turn == 0 || (sign && turn != sign)) return;
        sign = turn;
    }
    for (int k = 0; k < 4; ++k) {
        g_quad.x[k] = x[k];
        g_quad.y[k] = y[k];
        g_quad.colour[k] = colours[k] & 0xFFFFFF;
    }
    g_quad.valid = true;
}

}  // extern "C"
