// The texel rectangle a textured primitive may sample, from its texture
// coordinates: the far edge of a coordinate range is not sampled (a 16-texel
// sprite reads texels 0..15), and a range crossing a 256-texel boundary
// covers the whole page. Shared by the HD texture observer and the OpenGL
// back end, which both must name the same rectangle.
#pragma once
#include <algorithm>
#include <cstdint>

// The sign of a texture coordinate's screen gradient along the axis it moves
// on (det the triangle's twice-signed area): 0 when it moves along both axes.
inline int64_t texel_tri_gradient(int64_t det, int x0, int y0, int x1, int y1, int x2, int y2, int t0, int t1, int t2)
{
    if (det == 0) return 0;
    const int64_t a = int64_t(t0) * (y1 - y2) + int64_t(t1) * (y2 - y0) + int64_t(t2) * (y0 - y1);
    const int64_t b = int64_t(t0) * (x2 - x1) + int64_t(t1) * (x0 - x2) + int64_t(t2) * (x1 - x0);
    int64_t g = 0;
    if (a == 0) g = b;
    else if (b == 0) g = a;
    return det < 0 ? -g : g;
}

inline int64_t texel_tri_det(int x0, int y0, int x1, int y1, int x2, int y2)
{
    return int64_t(y2 - y0) * (x1 - x0) + int64_t(x0 - x2) * (y1 - y0);
}

// One axis of a triangle: the far edge in the gradient's direction left out.
inline void texel_tri_axis(int t0, int t1, int t2, int64_t gradient, bool perspective, int* lo, int* hi)
{
    *lo = std::min({t0, t1, t2});
    *hi = std::max({t0, t1, t2});
    if (perspective) return;
    if (*lo < *hi && gradient > 0) --*hi;
    if (*lo < *hi && gradient < 0) ++*lo;
}

// One axis of a rectangle drawn from coordinate a to b.
inline void texel_rect_axis(int a, int b, int* lo, int* hi)
{
    *lo = std::min(a, b);
    *hi = std::max(a, b);
    if (b > a) --*hi;
    else if (b < a && *lo < *hi) ++*lo;
}

// The last step of both: an axis that crosses a 256-texel boundary covers the page.
inline void texel_finish_axis(int* lo, int* hi)
{
    if ((*lo ^ *hi) > 255) {
        *lo = 0;
        *hi = 255;
    } else {
        *lo &= 255;
        *hi &= 255;
    }
}
