// The display colour table and the display side's choice of it.
#include "gpu/display_colors.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kEntries = 32768;
// One flag byte follows the three-byte entries, at offset 98304. It is 1 for a pass-through table
// and 0 for a modelled one.
constexpr size_t kFlagOffset = 3 * kEntries;
constexpr size_t kTableBytes = kFlagOffset + 1;

struct Chroma {
    double x, y;
};
struct Gamut {
    Chroma r, g, b;
};
// White point of both the source and the target matrix, so equal channels stay neutral through the
// conversion.
constexpr Chroma kD65 = {0.3127, 0.329};
constexpr Gamut kSrgb = {{0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}};
constexpr Gamut kDisplayP3 = {{0.68, 0.32}, {0.265, 0.69}, {0.15, 0.06}};

// gain scales linear light before the gamut matrix; lift raises black after it. default_strength
// applies when the caller's strength is negative.
struct Model {
    double gamma_base, gamma_span, default_strength;  // gamma = base + span * min(1, s)
    double gain, lift;
    Gamut phosphors;
};
// Index: kind - 1.
constexpr Model kModels[3] = {
    {2.4, 0.4, 0.0, 0.92, 0.004, {{0.63, 0.34}, {0.31, 0.595}, {0.155, 0.07}}},
    {2.4, 0.4, 0.25, 0.90, 0.012, {{0.63, 0.34}, {0.31, 0.595}, {0.155, 0.07}}},
    {2.35, 0.0, 0.0, 0.95, 0.002, {{0.625, 0.34}, {0.28, 0.595}, {0.155, 0.07}}},
};

using Mat3 = double[3][3];

// Inverse by cofactors; A, B and C serve both the determinant and the first column. The matrix
// must be non-singular, as det is not tested. All inputs are copied first, so out may be m itself.
void invert(const Mat3 m, Mat3 out)
{
    const double a = m[0][0], b = m[0][1], c = m[0][2], d = m[1][0], e = m[1][1], f = m[1][2], g = m[2][0],
                 h = m[2][1], i = m[2][2];
    const double A = e * i - f * h, B = -(d * i - f * g), C = d * h - e * g;
    const double det = a * A + b * B + c * C;
    out[0][0] = A / det;
    out[1][0] = B / det;
    out[2][0] = C / det;
    out[0][1] = -(b * i - c * h) / det;
    out[1][1] = (a * i - c * g) / det;
    out[2][1] = -(a * h - b * g) / det;
    out[0][2] = (b * f - c * e) / det;
    out[1][2] = -(a * f - c * d) / det;
    out[2][2] = (a * e - b * d) / det;
}

// RGB to XYZ: columns are the primaries' XYZ (Y = 1), scaled so that white
// (1, 1, 1) lands on the white point.
void primary_matrix(const Gamut& gm, Chroma white, Mat3 out)
{
    const Chroma p[3] = {gm.r, gm.g, gm.b};
    Mat3 P;
    for (int k = 0; k < 3; ++k) {
        P[0][k] = p[k].x / p[k].y;
        P[1][k] = 1.0;
        P[2][k] = (1.0 - p[k].x - p[k].y) / p[k].y;
    }
    const double W[3] = {white.x / white.y, 1.0, (1.0 - white.x - white.y) / white.y};
    Mat3 Pi;
    invert(P, Pi);
    for (int k = 0; k < 3; ++k) {
        // s is how much of this primary the white needs, so each row of out sums to the matching
        // white component.
        const double s = Pi[k][0] * W[0] + Pi[k][1] * W[1] + Pi[k][2] * W[2];
        for (int r = 0; r < 3; ++r) out[r][k] = P[r][k] * s;
    }
}

// out must be a different array from a and b, which are still read while it is written.
void multiply(const Mat3 a, const Mat3 b, Mat3 out)
{
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) out[r][c] = a[r][0] * b[0][c] + a[r][1] * b[1][c] + a[r][2] * b[2][c];
}

uint8_t encode(double v, double lift)
{
    // The gamut matrix can give values outside 0 to 1, so they are clamped before the lift and the
    // sRGB curve. With a lift of 0.002, black becomes 12.92 * 0.002 = 0.02584, stored as 7.
    v = v < 0 ? 0 : v > 1 ? 1 : v;
    v = v * (1.0 - lift) + lift;
    v = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
    if (v < 0) return 0;
    return static_cast<uint8_t>(static_cast<int>((v < 1 ? v : 1) * 255.0 + 0.5));
}

void fill_model(uint8_t* t, const Model& m, double strength, int target)
{
    const double s = strength >= 0 ? strength : m.default_strength;
    // Strength above 1 adds no more gamma. The second model at its default 0.25 gets 2.4 + 0.4 *
    // 0.25 = 2.5.
    const double gamma = m.gamma_base + m.gamma_span * (s < 1 ? s : 1);
    Mat3 src, dst, dst_inv, M;
    primary_matrix(m.phosphors, kD65, src);
    primary_matrix(target == 1 ? kDisplayP3 : kSrgb, kD65, dst);
    invert(dst, dst_inv);
    // M applies src first, then dst_inv: phosphor RGB to XYZ to the target's RGB, all in linear
    // light.
    multiply(dst_inv, src, M);
    double level[32];
    for (int c = 0; c < 32; ++c) {
        const double v = m.gain * std::pow(c / 31.0, gamma);
        level[c] = v < 1 ? v : 1;
    }
    for (uint32_t c = 0; c < kEntries; ++c) {
        // Red sits in the low five bits. The top channel needs no mask because c stays below
        // 32768.
        const double in[3] = {level[c & 31], level[(c >> 5) & 31], level[c >> 10]};
        for (int k = 0; k < 3; ++k)
            t[3 * c + k] = encode(M[k][0] * in[0] + M[k][1] * in[1] + M[k][2] * in[2], m.lift);
    }
}

void fill_passthrough(uint8_t* t)
{
    for (uint32_t c = 0; c < kEntries; ++c) {
        const uint32_t ch[3] = {c & 31, (c >> 5) & 31, c >> 10};
        for (int k = 0; k < 3; ++k) t[3 * c + k] = static_cast<uint8_t>((ch[k] << 3) | (ch[k] >> 2));
    }
    t[kFlagOffset] = 1;
}

// Display side.
uint32_t s_screen_kind_cfg = SCREEN_RAW;
// Kept apart from the pointer because null is a valid outcome for raw; testing the pointer alone
// would repeat the setup on every call.
bool s_screen_lut_init = false;
ColorLut* s_screen_lut = nullptr;
uint32_t s_builds = 0;

}  // namespace

extern "C" {

// On an unknown or null name *kind keeps its value, which gpu_display_color_lut relies on for its
// fallback.
int screen_kind_from_name(const char* name, int* kind)
{
    if (!name || !kind) return 0;
    static const char* const names[4] = {"raw", "crt", "composite", "trinitron"};
    for (int k = 0; k < 4; ++k) {
        if (std::strcmp(name, names[k]) == 0) {
            *kind = k;
            return 1;
        }
    }
    return 0;
}

// A null cfg or a kind outside the modelled range gives the pass-through table; null comes back
// only when allocation fails. The caller frees the result with color_lut_destroy.
ColorLut* color_lut_create(const ColorLutConfig* cfg)
{
    auto* t = static_cast<uint8_t*>(std::calloc(kTableBytes, 1));
    if (!t) return nullptr;
    if (!cfg || cfg->kind < SCREEN_CRT || cfg->kind > SCREEN_TRINITRON) fill_passthrough(t);
    else fill_model(t, kModels[cfg->kind - 1], cfg->strength, cfg->target);
    return reinterpret_cast<ColorLut*>(t);
}

void color_lut_destroy(ColorLut* lut) { std::free(lut); }

int color_lut_is_passthrough(const ColorLut* lut)
{
    return lut ? reinterpret_cast<const uint8_t*>(lut)[kFlagOffset] : 0;
}

void color_lut_map555(const ColorLut* lut, uint32_t colour, uint8_t* r, uint8_t* g, uint8_t* b)
{
    if (!lut) return;
    // The mask drops bit 15, so 0xFFFF reads the same entry as 0x7FFF and the index stays inside
    // the table.
    const uint8_t* e = reinterpret_cast<const uint8_t*>(lut) + 3 * (colour & 0x7FFF);
    if (r) *r = e[0];
    if (g) *g = e[1];
    if (b) *b = e[2];
}

void gpu_set_screen_kind(uint32_t kind)
{
    if (kind >= 4) kind = SCREEN_RAW;
    if (kind == s_screen_kind_cfg) return;
    s_screen_kind_cfg = kind;
    // Only marks the table stale. The old one is freed by the next gpu_display_color_lut call,
    // which ends the life of pointers handed out earlier.
    s_screen_lut_init = false;
}

// Builds the table on first use and after a change of kind, otherwise returns the kept one. The
// table stays owned here, and callers must accept null, which raw gives.
const ColorLut* gpu_display_color_lut(void)
{
    if (s_screen_lut_init) return s_screen_lut;
    s_screen_lut_init = true;
    color_lut_destroy(s_screen_lut);
    s_screen_lut = nullptr;
    int kind = static_cast<int>(s_screen_kind_cfg);
    // PSX_SCREEN overrides the configured kind. When it is unset or not a known name, the
    // configured kind stands.
    screen_kind_from_name(std::getenv("PSX_SCREEN"), &kind);
    if (kind == SCREEN_RAW) return nullptr;
    // The negative strength selects the model's own default, and target 0 selects sRGB.
    const ColorLutConfig cfg = {kind, -1.0, 0};
    s_screen_lut = color_lut_create(&cfg);
    ++s_builds;
    if (s_screen_lut && color_lut_is_passthrough(s_screen_lut)) {
        color_lut_destroy(s_screen_lut);
        s_screen_lut = nullptr;
    }
    return s_screen_lut;
}

uint32_t gpu_display_color_lut_builds(void) { return s_builds; }

}  // extern "C"
