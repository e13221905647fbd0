// The GP0 opcode switch and the drawing-area tests shared by every drawing
// command.
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/gr_backend.h"
#include "gpu/widescreen.h"
#include "gpu/ws_engine.h"

namespace gpu {

// Sends a GP0 packet to its handler by opcode and tests whether a primitive's box can touch the
// drawing area. The box test takes its left and right limits from the range helper, which widens
// the drawing area by the native-wide margin and the picture width when that margin applies. All
// of it reads the drawing-area globals as they stand, so the E3 and E4 commands must already have
// run for the primitive being tested.
int picture_width()
{
    int lx, lw;
    if (ws_local_viewport_layout(&lx, &lw, nullptr, nullptr)) return lw;
    GpuDisplayInfo d;
    gpu_get_display_info(&d);
    return static_cast<int>(d.width);
}

// Zero unless the drawing area belongs to the visible picture, so an off-screen target keeps its
// exact bounds. Any one of three signs is enough: overlap with the local viewport, overlap with
// the display, or a known framebuffer base.
int draw_area_wide_x_margin()
{
    if (ws_mode != 2 || gpu_ws_present_native_43()) return 0;
    const int left = static_cast<int>(draw_area_left), right = static_cast<int>(draw_area_right);
    const int top = static_cast<int>(draw_area_top), bottom = static_cast<int>(draw_area_bottom);
    GpuDisplayInfo d;
    gpu_get_display_info(&d);
    bool targets_picture = false;
    int lx, lw;
    if (ws_local_viewport_layout(&lx, &lw, nullptr, nullptr) && lw > 0 && d.height > 0 &&
        right >= lx && left < lx + lw && bottom >= top)
        targets_picture = true;
    const int dx = static_cast<int>(d.vram_x), dy = static_cast<int>(d.vram_y);
    const int dw = static_cast<int>(d.width), dh = static_cast<int>(d.height);
    if (!d.depth24 && !d.disabled && dw > 0 && dh > 0 && right >= dx && left < dx + dw &&
        bottom >= dy && top < dy + dh)
        targets_picture = true;
    // A match on the left edge alone counts, even when the display is not showing that buffer now.
    for (uint32_t i = 0; i < ws_fb_n; ++i)
        if (ws_fb_base[i] == draw_area_left) targets_picture = true;
    return targets_picture ? ws_nw_configured_offset() : 0;
}

void draw_area_wide_range(int* left_out, int* right_out)
{
    int left = static_cast<int>(draw_area_left), right = static_cast<int>(draw_area_right);
    const int m = draw_area_wide_x_margin();
    if (m > 0) {
        WsView view{};
        ws_view_packet(&view);
        const int s = view.shift;
        int w = picture_width();
        if (w == 0) w = 320;
        // With left 0, width 320, margin 53 and shift 0 the range is -53 to 372. A shift of 10
        // moves only the left limit, to -63; a shift of -10 moves only the right, to 382.
        const int wide_left = left - m - (s > 0 ? s : 0);
        const int wide_right = left + w + m - 1 - (s < 0 ? s : 0);
        if (wide_left < left) left = wide_left;
        if (wide_right > right) right = wide_right;
    }
    *left_out = left;
    *right_out = right;
}

// The points must already include the drawing offset, and n must be at least 1. Edges are
// inclusive, so a box that only touches the limit is kept.
int draw_area_out_bbox(const int* x, const int* y, int n)
{
    int xmin = x[0], xmax = x[0], ymin = y[0], ymax = y[0];
    for (int i = 1; i < n; ++i) {
        if (x[i] < xmin) xmin = x[i];
        if (x[i] > xmax) xmax = x[i];
        if (y[i] < ymin) ymin = y[i];
        if (y[i] > ymax) ymax = y[i];
    }
    int left, right;
    draw_area_wide_range(&left, &right);
    return ymin > static_cast<int>(draw_area_bottom) || xmin > right ||
           ymax < static_cast<int>(draw_area_top) || xmax < left;
}

void gp0_dispatch_command(uint8_t opcode)
{
    // The fatal test comes before the line range because 48-4F and 58-5F lie inside 40-5F and
    // would otherwise be drawn as lines.
    if (opcode == 0x02) {
        gp0_exec_fill_rect();
    } else if (opcode == 0x1F || (opcode >= 0x48 && opcode <= 0x4F) ||
               (opcode >= 0x58 && opcode <= 0x5F) || (opcode >= 0xF0 && opcode <= 0xFE)) {
        fatal_command("GP0 unimplemented", opcode, gp0_cmd_buf[0]);
    } else if (opcode >= 0x20 && opcode <= 0x3F) {
        gp0_polygon(opcode);
    } else if (opcode >= 0x40 && opcode <= 0x5F) {
        gp0_line(opcode);
    } else if (opcode >= 0x60 && opcode <= 0x7F) {
        gp0_rectangle(opcode);
    } else if (opcode >= 0x80 && opcode <= 0x9F) {
        gp0_copy_rect();
    } else if (opcode >= 0xA0 && opcode <= 0xBF) {
        gp0_setup_cpu_to_vram();
    } else if (opcode >= 0xC0 && opcode <= 0xDF) {
        gp0_setup_vram_to_cpu();
    } else {
        switch (opcode) {
        case 0xE1: gp0_exec_draw_mode(); break;
        case 0xE2:
            texture_window_value = gp0_cmd_buf[0] & 0xFFFFF;
            gr_set_texture_window(texture_window_value);
            break;
        case 0xE3: gp0_exec_draw_area_tl(); break;
        case 0xE4: gp0_exec_draw_area_br(); break;
        case 0xE5: gp0_exec_draw_offset(); break;
        case 0xE6:
            set_mask_bit = gp0_cmd_buf[0] & 1;
            check_mask_bit = (gp0_cmd_buf[0] >> 1) & 1;
            gr_set_mask_bits(static_cast<int>(set_mask_bit), static_cast<int>(check_mask_bit));
            break;
        default: break;  // 00, 01, 03-1E, E0, E7-EF, FF: nothing
        }
    }
}

}  // namespace gpu
