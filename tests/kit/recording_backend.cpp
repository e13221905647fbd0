#include "tests/kit/recording_backend.h"

#include <cstdint>
#include <cstdio>

#include "gpu/gr_backend.h"

namespace qtest {
namespace {

std::vector<std::string> s_calls;
uint16_t* s_vram = nullptr;
int s_area[4];

void arg(std::string& s, long long v)
{
    if (s.back() != '(') s += ',';
    s += std::to_string(v);
}
void arg(std::string& s, float v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
    if (s.back() != '(') s += ',';
    s += buf;
}
template <typename T>
void arg(std::string& s, T v)
{
    arg(s, static_cast<long long>(v));
}

template <typename... A>
void log(const char* name, A... args)
{
    std::string s = name;
    s += '(';
    (arg(s, args), ...);
    s += ')';
    s_calls.push_back(std::move(s));
}

uint16_t& pixel(int x, int y) { return s_vram[(y & 511) * 1024 + (x & 1023)]; }

const GrBackend kTable = {
    "recording",
    [](uint16_t* vram) {
        s_vram = vram;
        log("init");
    },
    [](int s) { log("set_scale", s); },
    []() { return 1; },
    [](int m) { log("set_texture_filter", m); },
    []() { return 0; },
    [](int e, int m) { log("set_semi_transparency", e, m); },
    [](int s, int c) { log("set_mask_bits", s, c); },
    [](uint32_t v) { log("set_texture_window", v); },
    [](int r, int g, int b, int raw) { log("set_color_modulation", r, g, b, raw); },
    [](int e, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
        log("set_precise_triangle", e, x0, y0, x1, y1, x2, y2);
        return 1;
    },
    [](int e, float w0, float w1, float w2) {
        log("set_perspective_triangle", e, w0, w1, w2);
        return 1;
    },
    [](int x, int y, int w, int h, uint16_t c) { log("fill_rect", x, y, w, h, c); },
    [](int sx, int sy, int dx, int dy, int w, int h) { log("copy_rect", sx, sy, dx, dy, w, h); },
    [](int x0, int y0, int x1, int y1, int x2, int y2, uint16_t c) {
        log("draw_flat_triangle", x0, y0, x1, y1, x2, y2, c);
    },
    [](int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2, uint16_t c2) {
        log("draw_gouraud_triangle", x0, y0, c0, x1, y1, c1, x2, y2, c2);
    },
    [](int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2, int u2,
       int v2, uint16_t cx, uint16_t cy, uint16_t page) {
        log("draw_textured_triangle", x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, cx, cy, page);
    },
    [](int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1, int v1, uint32_t c1,
       int x2, int y2, int u2, int v2, uint32_t c2, uint16_t cx, uint16_t cy, uint16_t page,
       int raw) {
        log("draw_shaded_textured_triangle", x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2,
            c2, cx, cy, page, raw);
    },
    [](int x, int y, int w, int h, uint16_t c) { log("draw_flat_rect", x, y, w, h, c); },
    [](int x, int y, int w, int h, uint16_t u, uint16_t v, uint16_t cx, uint16_t cy, uint16_t p) {
        log("draw_textured_rect", x, y, w, h, u, v, cx, cy, p);
    },
    [](int x, int y, int w, int h, uint16_t u0, uint16_t v0, uint16_t u1, uint16_t v1, uint16_t cx,
       uint16_t cy, uint16_t p) {
        log("draw_textured_rect_scaled", x, y, w, h, u0, v0, u1, v1, cx, cy, p);
    },
    [](int x0, int y0, int x1, int y1, uint16_t c) { log("draw_line", x0, y0, x1, y1, c); },
    [](int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1) {
        log("draw_shaded_line", x0, y0, c0, x1, y1, c1);
    },
    [](uint32_t*, int, int x, int y, int w, int h) {
        log("render_display", x, y, w, h);
        return 0;
    },
    [](uint32_t*, int, int x, int y, int w, int h) {
        log("render_display_hires", x, y, w, h);
        return 0;
    },
    [](int x, int y, uint16_t p) {
        log("vram_write", x, y, p);
        pixel(x, y) = p;
    },
    [](int x, int y) -> uint16_t {
        log("vram_read", x, y);
        return pixel(x, y);
    },
    [](int x, int y, int w, int h, const uint16_t* px) {
        log("vram_transfer_in", x, y, w, h);
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) pixel(x + c, y + r) = px[r * w + c];
    },
    [](int x, int y, int w, int h, uint16_t* out) {
        log("vram_transfer_out", x, y, w, h);
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) out[r * w + c] = pixel(x + c, y + r);
    },
    [](int l, int t, int r, int b) {
        log("set_draw_area", l, t, r, b);
        s_area[0] = l;
        s_area[1] = t;
        s_area[2] = r;
        s_area[3] = b;
    },
    [](int* l, int* t, int* r, int* b) {
        log("get_draw_area");
        *l = s_area[0];
        *t = s_area[1];
        *r = s_area[2];
        *b = s_area[3];
    },
    [](int x, int y) { log("set_draw_offset", x, y); },
    [](int w, int e) { log("wide_configure", w, e); },
    [](int e, int s, int pl, int pr) { log("wide_set_view", e, s, pl, pr); },
    [](int x) -> void* {
        log("wide_set_target", x);
        return nullptr;
    },
    []() { log("wide_disable_target"); },
    [](int x, int y, int h, uint16_t p) -> void* {
        log("wide_clear", x, y, h, p);
        return nullptr;
    },
    [](int x, int y, int h, uint16_t p, int sides) -> void* {
        log("wide_clear_margins", x, y, h, p, sides);
        return nullptr;
    },
    [](uint32_t*, int, int x, int first, int lines) {
        log("render_wide_display", x, first, lines);
        return 0;
    },
    [](uint32_t*, int cap, int*, int*, int x) {
        log("wide_dump_full", cap, x);
        return 0;
    },
};

}  // namespace

void recording_backend_install() { gr_install_backend(&kTable, GR_BACKEND_SOFTWARE); }
const std::vector<std::string>& recorded_calls() { return s_calls; }
void recorded_clear() { s_calls.clear(); }

std::vector<std::string> recorded_matching(const std::vector<std::string>& prefixes)
{
    std::vector<std::string> out;
    for (const std::string& c : s_calls)
        for (const std::string& p : prefixes)
            if (c.compare(0, p.size(), p) == 0) {
                out.push_back(c);
                break;
            }
    return out;
}

std::vector<std::string> recorded_draws()
{
    return recorded_matching({"fill_rect(", "copy_rect(", "draw_"});
}

}  // namespace qtest
