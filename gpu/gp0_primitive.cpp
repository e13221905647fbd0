// GP0 lines (0x40-0x5F) and rectangles (0x60-0x7F), through the widescreen
// steps to the renderer.
#include <algorithm>
#include <cstdlib>

#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/gr_backend.h"
#include "gpu/widescreen.h"
#include "gpu/ws_engine.h"
#include "render_gl/gl_renderer.h"
#include "runtime/memory.h"

namespace gpu {
namespace {

bool native_wide_now() { return ws_mode == 2 && !gpu_ws_present_native_43(); }
bool squashing() { return ws_xnum != ws_xden && !gpu_ws_present_native_43(); }
bool source_known() { return gp0_cmd_source_addr != kUnknownSource; }

// Rectangle packets carry no texture page, so it is packed from the current draw state: X in bits
// 0-3, Y in bit 4, blend mode from bit 5, colour depth from bit 7. X 5, Y 1, mode 2 and depth 1
// give 5 + 16 + 64 + 128 = 213.
uint16_t register_page()
{
    return static_cast<uint16_t>(texpage_x | texpage_y << 4 | semi_transparency << 5 |
                                 texpage_colors << 7);
}

void set_semi(uint32_t cmd) { gr_set_semi_transparency((cmd >> 25) & 1, static_cast<int>(semi_transparency)); }

void set_modulation(uint32_t cmd)
{
    gr_set_color_modulation(cmd & 0xFF, (cmd >> 8) & 0xFF, (cmd >> 16) & 0xFF, (cmd >> 24) & 1);
}

struct Texel {
    uint16_t u, v, clut_x, clut_y;
};

// The upper half of the word is the CLUT position: six bits of X in units of 16 pixels, then nine
// bits of Y. A half of 0x7802 gives X = 2 * 16 = 32 and Y = 0x1E0 = 480.
Texel decode_texel(uint32_t word)
{
    return {static_cast<uint16_t>(word & 0xFF), static_cast<uint16_t>((word >> 8) & 0xFF),
            static_cast<uint16_t>((word >> 12) & 0x3F0), static_cast<uint16_t>((word >> 22) & 0x1FF)};
}

// The rectangle overlaps the (widened) drawing area.
bool overlaps(int x, int y, int w, int h)
{
    int left, right;
    draw_area_wide_range(&left, &right);
    // x + w and y + h are exclusive while the area's edges are inclusive, hence the mix of < and
    // <=. An empty rectangle inside the area still passes, so callers must reject zero sizes
    // themselves.
    return left < x + w && x <= right && static_cast<int>(draw_area_top) < y + h &&
           y <= static_cast<int>(draw_area_bottom);
}

// The display's centre line and height while a split-screen divider would be
// drawn into the plain 4:3 target.
bool divider_geometry(int* centre, int* height)
{
    if (!native_wide_now() || !ws_local_viewport_layout(nullptr, nullptr, nullptr, nullptr))
        return false;
    GpuDisplayInfo d;
    gpu_get_display_info(&d);
    *centre = static_cast<int>(d.vram_x + d.width / 2);
    *height = static_cast<int>(d.height);
    return true;
}

// Both callers draw once and then call ws_nw_sync_target. Keep that pairing, or the wide target
// would stay disabled for the packets that follow.
void begin_plain_target()
{
    gr_wide_disable_target();
    gr_set_semi_transparency(0, static_cast<int>(semi_transparency));
}

int hud_delta(int xmin, int span)
{
    int delta = 0;
    if (ws_nw_explicit_hud_delta(&delta)) return delta;
    return ws_anchor_addr ? 0 : ws_nw_hud_shift(xmin, span);
}

void line(uint8_t opcode)
{
    const uint32_t cmd = gp0_cmd_buf[0];
    const bool shaded = (opcode >> 4) & 1;
    const uint16_t c0 = rgb24_to_15(cmd);
    const uint16_t c1 = shaded ? rgb24_to_15(gp0_cmd_buf[2]) : c0;
    int x[2], y[2];
    parse_vertex(gp0_cmd_buf[1], &x[0], &y[0]);
    parse_vertex(gp0_cmd_buf[shaded ? 3 : 2], &x[1], &y[1]);
    // Over-long lines are dropped whole, as on the console; a span of exactly 1023 by 511 is still
    // drawn.
    if (std::abs(x[1] - x[0]) > 1023 || std::abs(y[1] - y[0]) > 511) return;
    int c, dh;
    // A divider is an opaque black vertical line in one of the two centre columns, over the full
    // height. With a 320x240 display at VRAM x 0 the centre is 160, so x 159 or 160 matches, with
    // y from 0 or less to 239 or more. X is compared with the draw offset added, y without it.
    if (!shaded && x[0] == x[1] && divider_geometry(&c, &dh) && c - 1 <= x[0] + draw_offset_x &&
        x[0] + draw_offset_x <= c && std::min(y[0], y[1]) <= 0 && std::max(y[0], y[1]) + 1 >= dh &&
        (cmd & 0xFFFFFF) == 0 && !((cmd >> 25) & 1)) {
        begin_plain_target();
        gr_draw_line(x[0] + draw_offset_x, y[0] + draw_offset_y, x[0] + draw_offset_x,
                     y[1] + draw_offset_y, c0);
        ws_nw_sync_target();
        return;
    }
    const int delta = hud_delta(std::min(x[0], x[1]), std::abs(x[1] - x[0]));
    for (int k = 0; k < 2; ++k) {
        x[k] += delta + draw_offset_x;
        y[k] += draw_offset_y;
    }
    if (draw_area_out_bbox(x, y, 2)) return;
    set_semi(cmd);
    if (shaded) gr_draw_shaded_line(x[0], y[0], c0, x[1], y[1], c1);
    else gr_draw_line(x[0], y[0], x[1], y[1], c0);
}

void flat_rect()
{
    const uint32_t cmd = gp0_cmd_buf[0];
    const uint16_t colour = rgb24_to_15(cmd);
    int x, y;
    parse_vertex(gp0_cmd_buf[1], &x, &y);
    const uint32_t w16 = gp0_cmd_buf[2] & 0xFFFF, h16 = gp0_cmd_buf[2] >> 16;
    int w = static_cast<int>(std::min<uint32_t>(w16, 1023));
    const int h = static_cast<int>(std::min<uint32_t>(h16, 511));
    int c, dh;
    // The same divider as a rectangle. With a centre of 160 it must lie within x 159 to 161, end
    // exclusive, so it is at most two pixels wide.
    if ((cmd & 0xFFFFFF) == 0 && !((cmd >> 25) & 1) && divider_geometry(&c, &dh) &&
        c - 1 <= x + draw_offset_x && x + draw_offset_x + w <= c + 1 && w16 != 0 && y <= 0 &&
        y + h >= dh) {
        begin_plain_target();
        gr_draw_flat_rect(x + draw_offset_x, y + draw_offset_y, w, h, colour);
        ws_nw_sync_target();
        return;
    }
    ws_expand_fullscreen_rect(&x, y, &w, h);
    if (squashing() && w > 0) {
        int ws = w;
        if (ws_auto_ui_transform_rect(&x, y, &ws, h)) w = ws;
    }
    const int shift = ws_nw_hud_shift(x, w);
    if (h16 == 0 || w <= 0) return;
    const int X = x + shift + draw_offset_x, Y = y + draw_offset_y;
    if (!overlaps(X, Y, w, h)) return;
    set_semi(cmd);
    gr_draw_flat_rect(X, Y, w, h, colour);
}

bool in_fb_bases(uint32_t x)
{
    for (uint32_t i = 0; i < ws_fb_n; ++i)
        if (ws_fb_base[i] == x) return true;
    return false;
}

// A tagged black reveal rectangle also clears the native-wide side margins of
// the rows it covers.
void reveal_clear(int y, int h)
{
    const uint32_t src = gp0_cmd_source_addr;
    if (!(native_wide_now() && source_known() && h != 0 && (src & 3) == 0 &&
          (src & 0x1FFFFFFF) < g_psx_ram_size &&
          ws_hud_anchor_lookup_result(WS_TAGS_REVEAL_CLEAR, src & 0x1FFFFFFF, gp0_words_needed,
                                      current_frame(), nullptr) == 1))
        return;
    const int left = static_cast<int>(draw_area_left), right = static_cast<int>(draw_area_right);
    const int top = static_cast<int>(draw_area_top), bottom = static_cast<int>(draw_area_bottom);
    GpuDisplayInfo d;
    gpu_get_display_info(&d);
    // base is the framebuffer X whose margins get cleared, and -1 means none. A local viewport
    // that meets the drawing area supplies it; if one is configured but does not match, nothing is
    // cleared.
    int base = -1, lx, lw;
    if (ws_local_viewport_layout(&lx, &lw, nullptr, nullptr) && lw >= 1 && d.height > 0 &&
        right >= lx && left < lx + lw && bottom >= top) {
        base = lx;
    } else if (!ws_local_viewport_cfg) {
        // Without a configured viewport the displayed picture is used if it overlaps the drawing
        // area. Failing that, the area's left edge counts if it is listed as a framebuffer base.
        const int dx = static_cast<int>(d.vram_x), dy = static_cast<int>(d.vram_y);
        const int dw = static_cast<int>(d.width), dhh = static_cast<int>(d.height);
        if (!d.depth24 && !d.disabled && dw > 0 && dhh > 0 && dx <= right && left < dx + dw &&
            dy <= bottom && top < dy + dhh)
            base = dx;
        else if (in_fb_bases(draw_area_left))
            base = left;
    }
    if (base < 0) return;
    const int Y = y + draw_offset_y;
    // Rows are clipped to the drawing area, with y1 exclusive. For an area of rows 0 to 239, Y 200
    // and h 100 give y1 = 240, so 40 rows are cleared.
    const int y0 = std::max(top, Y), y1 = std::min(Y + h, bottom + 1);
    if (y1 > y0) gr_wide_clear_margins(base, y0, y1 - y0, 0, 3);
}

// Plain integer division truncates towards zero, which is wrong for negative a. b must be
// positive: floor_div(-5, 4) is -((5 + 3) / 4) = -2, and ceil_div(-5, 4) is -1.
int floor_div(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
int ceil_div(int a, int b) { return -floor_div(-a, b); }

// Copies of a tagged repeating rectangle that fill the native-wide margins.
void repeat_copies(int X, int Y, int w, int h, const Texel& t, uint16_t page)
{
    const int m = draw_area_wide_x_margin();
    const uint32_t src = gp0_cmd_source_addr;
    if (!source_known() || m <= 0 || draw_area_left > draw_area_right) return;
    int W = picture_width();
    if (W == 0) W = 320;
    const int left = static_cast<int>(draw_area_left);
    if (static_cast<int>(draw_area_right) - left + 1 != W) return;
    if ((src & 3) || (src & 0x1FFFFFFF) >= g_psx_ram_size) return;
    int step = 0;
    if (!ws_repeat_rect_lookup(src & g_psx_ram_mask & 0x7FFFFCu, current_frame(), &step)) return;
    // These limits keep the divisor positive, the copy arithmetic small and the texture columns of
    // a copy within 0 to 255.
    if (step < 1 || step > 4096 || w == 0 || w > 256 || t.u + w > 256 || X < -8192 || X > 8192 ||
        m > 2048 || W > 1024 || left >= 1024)
        return;
    const int L = left - m, R = left + W + m;
    // k numbers the copies at X + k * step, from the first that ends past L to the last that
    // starts before R. With X 0, w and step 64, a 320-wide picture at 0 and a margin of 53, L is
    // -53 and R is 373, so k runs from ceil(-116 / 64) = -1 to floor(372 / 64) = 5.
    const int k0 = ceil_div(L - X - w + 1, step), k1 = floor_div(R - 1 - X, step);
    if (k1 - k0 + 1 > 128) return;
    struct Piece {
        int x, w, copy_x;
    };
    Piece pieces[256];
    int n = 0;
    for (int k = k0; k <= k1; ++k) {
        const int cx = X + k * step;
        // Copies are cut to the two margins, so the picture itself is not drawn over. In the
        // example k = -1 spans -64 to 0 and leaves -53 to 0, k = 5 leaves 320 to 373, and the
        // copies between leave nothing.
        const int spans[2][2] = {{L, left}, {left + W, R}};
        for (const auto& s : spans) {
            const int a = std::max(cx, s[0]), b = std::min(cx + w, s[1]);
            if (b <= a) continue;
            // Pieces are gathered before drawing starts, so hitting the limit leaves the margins
            // untouched rather than half filled.
            if (n == 128) return;
            pieces[n++] = {a, b - a, cx};
        }
    }
    // A piece cut on its left starts further into the texture: the one at -53 from a copy at -64
    // begins at u + 11.
    for (int i = 0; i < n; ++i)
        if (overlaps(pieces[i].x, Y, pieces[i].w, h))
            gr_draw_textured_rect(pieces[i].x, Y, pieces[i].w, h,
                                  static_cast<uint16_t>(t.u + (pieces[i].x - pieces[i].copy_x)), t.v,
                                  t.clut_x, t.clut_y, page);
}

// Anchor of a fixed HUD rectangle by the thirds rule: the display's left
// edge, centre or right edge.
int thirds_anchor(int x, int w)
{
    // Without a local viewport the anchors count from 0: for a 320-wide display they are 0, 160
    // and 320.
    int base = 0, lx, lw;
    if (ws_local_viewport_layout(&lx, &lw, nullptr, nullptr)) base = lx;
    GpuDisplayInfo d;
    gpu_get_display_info(&d);
    const int g = d.width ? static_cast<int>(d.width) : 320;
    switch (ws_thirds(x, w, base, g)) {
    case 0: return base;
    case 1: return base + g / 2;
    default: return base + g;
    }
}

void textured_rect()
{
    const uint32_t cmd = gp0_cmd_buf[0];
    int x, y;
    parse_vertex(gp0_cmd_buf[1], &x, &y);
    const Texel t = decode_texel(gp0_cmd_buf[2]);
    const int w = gp0_cmd_buf[3] & 0x3FF, h = (gp0_cmd_buf[3] >> 16) & 0x1FF;
    const uint16_t page = register_page();
    // Runs before the size and area tests, so the margins can be cleared even when the rectangle
    // itself is not drawn.
    reveal_clear(y, h);
    int drawn_w = w;
    bool squashed = false;
    if (squashing() && w != 0) {
        int a, ws = w;
        // The first rule that applies wins: a tagged anchor, then the automatic UI transform, then
        // the thirds rule if ws_hud_sprt is set. A rectangle that none of them takes keeps its
        // full width.
        if (ws_tagged_anchor(&a)) {
            x = ws_squash_about(x, a);
            // Rounds to nearest and keeps at least one pixel: at 3/4 a width of 10 becomes (30 +
            // 2) / 4 = 8.
            drawn_w = std::max(1, (ws_xnum * w + ws_xden / 2) / ws_xden);
            squashed = true;
        } else if (ws_auto_ui_transform_rect(&x, y, &ws, h)) {
            drawn_w = ws;
            squashed = true;
        } else if (ws_hud_sprt) {
            x = ws_squash_about(x, thirds_anchor(x, w));
            drawn_w = std::max(1, (ws_xnum * w + ws_xden / 2) / ws_xden);
            squashed = true;
        }
    }
    const int shift = ws_nw_hud_shift(x, w);
    if (h == 0 || drawn_w <= 0) return;
    const int X = x + shift + draw_offset_x, Y = y + draw_offset_y;
    if (overlaps(X, Y, drawn_w, h)) {
        set_modulation(cmd);
        set_semi(cmd);
        if (squashed && drawn_w != w)
            gr_draw_textured_rect_scaled(X, Y, drawn_w, h, t.u, t.v, static_cast<uint16_t>(t.u + w),
                                         static_cast<uint16_t>(t.v + h), t.clut_x, t.clut_y, page);
        else
            gr_draw_textured_rect(X, Y, w, h, t.u, t.v, t.clut_x, t.clut_y, page);
    }
    // Takes the packet's width, not the squashed one, and tests each copy against the area by
    // itself.
    repeat_copies(X, Y, w, h, t, page);
}

// Width of a fixed-size sprite after the X-squash transform.
int fixed_sprite_width(int* x, int y, int size)
{
    // The transform may move x through the pointer. A result of 0 is taken as no change and
    // replaced by the full size.
    const int w = ws_sprt_fixed_transform(x, y, size);
    return (w == 0 || w == size) ? size : w;
}

// A native background packet written by the host into its arena (wide
// coordinates, optional mirroring and texture bank).
struct HostSprite {
    bool is = false;
    uint32_t tag = 0, bank = 0;
};

HostSprite host_sprite()
{
    HostSprite s;
    if (!g_bg2d_host_size || !source_known()) return s;
    const uint32_t src = gp0_cmd_source_addr & 0x1FFFFFFF, base = g_bg2d_host_base;
    // The arena holds 32-byte slots with the command word 4 bytes in. With a base of 0x1000, src
    // 0x1024 is slot 1 and its header is at 0x1020. Testing src against base + 4 first keeps the
    // unsigned subtraction from wrapping.
    if (src < base + 4 || (src - base - 4) % 32 != 0 || src - base - 4 >= g_bg2d_host_size) return s;
    const uint32_t header = src - 4;
    if (header == 0) return s;
    // The slot's last word identifies it. Bit 31 is masked off in the comparison because
    // sprite16_textured reads it as the mirror flag.
    const uint32_t tag = psx_read_word(header + 0x1C);
    if ((tag & 0x7FFFFFFF) != 0x52374247 && (tag & 0x7FFFFFFF) != 0x52374248) return s;
    s.is = true;
    s.tag = tag;
    if ((tag & 0x7FFFFFFF) == 0x52374248) s.bank = psx_read_word(header + 0x10) >> 16;
    return s;
}

void sprite16_textured()
{
    const uint32_t cmd = gp0_cmd_buf[0];
    int x, y;
    parse_vertex(gp0_cmd_buf[1], &x, &y);
    const Texel t = decode_texel(gp0_cmd_buf[2]);
    const uint16_t page = register_page();
    const HostSprite host = host_sprite();
    int width = 16;
    // Host packets already hold wide coordinates, so they must not be squashed or shifted again.
    if (!host.is) {
        width = fixed_sprite_width(&x, y, 16);
        x += ws_nw_hud_shift(x, 16);
    }
    const int X = x + draw_offset_x, Y = y + draw_offset_y;
    if (width <= 0 || !overlaps(X, Y, width, 16)) return;
    if (host.bank) {
        // With another backend, or when the bank cannot be selected, the sprite is skipped rather
        // than drawn from the wrong texels.
        if (gr_backend() != GR_BACKEND_OPENGL || !gl_renderer_select_texture_bank_live_clut(host.bank))
            return;
    }
    set_modulation(cmd);
    set_semi(cmd);
    // Mirroring runs u backwards to an exclusive end: for u 32 it goes from 47 towards 31, which
    // covers columns 47 to 32.
    if (host.is && (host.tag >> 31))
        gr_draw_textured_rect_scaled(X, Y, 16, 16, static_cast<uint16_t>(t.u + 15), t.v,
                                     static_cast<uint16_t>(t.u - 1), static_cast<uint16_t>(t.v + 16),
                                     t.clut_x, t.clut_y, page);
    else if (width != 16)
        gr_draw_textured_rect_scaled(X, Y, width, 16, t.u, t.v, static_cast<uint16_t>(t.u + 16),
                                     static_cast<uint16_t>(t.v + 16), t.clut_x, t.clut_y, page);
    else
        gr_draw_textured_rect(X, Y, 16, 16, t.u, t.v, t.clut_x, t.clut_y, page);
    // Without this, later textured draws would still find the sprite's bank selected.
    if (host.bank) gl_renderer_select_texture_bank(0);
}

void fixed_rect(uint8_t opcode)
{
    const uint32_t cmd = gp0_cmd_buf[0];
    const bool textured = (opcode >> 2) & 1;
    const int size_code = (opcode >> 3) & 3;  // 1: 1x1, 2: 8x8, 3: 16x16
    if (size_code == 3 && textured) {
        sprite16_textured();
        return;
    }
    const uint16_t colour = rgb24_to_15(cmd);
    int x, y;
    parse_vertex(gp0_cmd_buf[1], &x, &y);
    // An untextured packet has no word 2, so decoding it would pick up a leftover from an earlier
    // packet.
    const Texel t = textured ? decode_texel(gp0_cmd_buf[2]) : Texel{};
    const uint16_t page = register_page();
    const int Y = y + draw_offset_y;
    if (size_code == 1) {
        ws_sprt_fixed_transform(&x, y, 1);
        const int X = x + ws_nw_hud_shift(x, 1) + draw_offset_x;
        if (textured) {
            set_modulation(cmd);
            set_semi(cmd);
            gr_draw_textured_rect(X, Y, 1, 1, t.u, t.v, t.clut_x, t.clut_y, page);
            return;
        }
        int left, right;
        draw_area_wide_range(&left, &right);
        if (left <= X && X <= right && static_cast<int>(draw_area_top) <= Y &&
            Y <= static_cast<int>(draw_area_bottom)) {
            set_semi(cmd);
            gr_draw_flat_rect(X, Y, 1, 1, colour);
        }
        return;
    }
    const int size = size_code == 2 ? 8 : 16;
    const int width = fixed_sprite_width(&x, y, size);
    const int X = x + ws_nw_hud_shift(x, size) + draw_offset_x;
    if (size == 16) {  // flat 16x16: no draw-area test
        set_semi(cmd);
        gr_draw_flat_rect(X, Y, width, 16, colour);
        return;
    }
    if (width <= 0 || !overlaps(X, Y, width, 8)) return;
    if (!textured) {
        set_semi(cmd);
        gr_draw_flat_rect(X, Y, width, 8, colour);
        return;
    }
    set_modulation(cmd);
    set_semi(cmd);
    if (width != 8)
        gr_draw_textured_rect_scaled(X, Y, width, 8, t.u, t.v, static_cast<uint16_t>(t.u + 8),
                                     static_cast<uint16_t>(t.v + 8), t.clut_x, t.clut_y, page);
    else
        gr_draw_textured_rect(X, Y, 8, 8, t.u, t.v, t.clut_x, t.clut_y, page);
}

}  // namespace

void gp0_line(uint8_t opcode) { line(opcode); }

// Size code 0 means that the packet carries its own size. So 0x64 goes to textured_rect and 0x60
// to flat_rect, while 0x7C has code 3 and goes to fixed_rect.
void gp0_rectangle(uint8_t opcode)
{
    if (((opcode >> 3) & 3) != 0) fixed_rect(opcode);
    else if ((opcode >> 2) & 1) textured_rect();
    else flat_rect();
}

}  // namespace gpu
