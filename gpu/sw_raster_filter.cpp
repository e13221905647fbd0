// The bilinear texture filter of the software back end: the base texel and
// its three neighbours towards the sample point, transparent texels left out.
#include <cmath>

#include "gpu/sw_raster.h"

namespace sw {

namespace {

// Blends the texel under the sample point with three neighbours, each weighted by its distance,
// after wrapping coordinates at 256 and, without a texture window, clamping them to the g_uv_lim
// set for the draw.
inline int clamp_to(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

}  // namespace

uint16_t texel_fetch_bilinear(const TexSource& src, float u, float v)
{
    const float fu_floor = std::floor(u), fv_floor = std::floor(v);
    const int iu = static_cast<int>(fu_floor), iv = static_cast<int>(fv_floor);
    const int fu = static_cast<int>((u - fu_floor) * 256.0f);
    const int fv = static_cast<int>((v - fv_floor) * 256.0f);
    int bu = iu & 255, bv = iv & 255;
    int nu = (fu < 128 ? iu - 1 : iu + 1) & 255;
    int nv = (fv < 128 ? iv - 1 : iv + 1) & 255;
    // Distance from the texel's centre, 0 to 128: fu = 64 gives wu = 64 with the left neighbour,
    // so the base column weighs 192 and the neighbour 64.
    const int wu = fu < 128 ? 128 - fu : fu - 128;
    const int wv = fv < 128 ? 128 - fv : fv - 128;
    if (!src.window) {
        bu = clamp_to(bu, g_uv_lim[0], g_uv_lim[2]);
        nu = clamp_to(nu, g_uv_lim[0], g_uv_lim[2]);
        bv = clamp_to(bv, g_uv_lim[1], g_uv_lim[3]);
        nv = clamp_to(nv, g_uv_lim[1], g_uv_lim[3]);
    }
    const uint16_t t00 = src.fetch(static_cast<uint32_t>(bu), static_cast<uint32_t>(bv));
    // Past this test the base texel counts with at least 128 * 128, so sum cannot be zero in the
    // divisions below.
    if (t00 == 0) return 0;
    const uint16_t t[4] = {t00, src.fetch(static_cast<uint32_t>(nu), static_cast<uint32_t>(bv)),
                           src.fetch(static_cast<uint32_t>(bu), static_cast<uint32_t>(nv)),
                           src.fetch(static_cast<uint32_t>(nu), static_cast<uint32_t>(nv))};
    const int w[4] = {(256 - wu) * (256 - wv), wu * (256 - wv), (256 - wu) * wv, wu * wv};
    int sum = 0, r = 0, g = 0, b = 0, masked = 0;
    for (int k = 0; k < 4; ++k) {
        if (t[k] == 0) continue;
        sum += w[k];
        r += w[k] * (t[k] & 31);
        g += w[k] * ((t[k] >> 5) & 31);
        b += w[k] * ((t[k] >> 10) & 31);
        if (t[k] & 0x8000) masked += w[k];
    }
    // Dividing by the weight actually used keeps skipped texels from darkening the result; bit 15
    // follows the heavier half, ties setting it.
    return static_cast<uint16_t>((r / sum) | (g / sum) << 5 | (b / sum) << 10 | (2 * masked >= sum ? 0x8000 : 0));
}

}  // namespace sw
