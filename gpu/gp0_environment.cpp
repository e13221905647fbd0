// GP0 fills, VRAM copies and the drawing-environment commands (E1-E6), with
// the split-screen evidence that draw-area changes leave.
#include "debug/gpu_timeline.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/gr_backend.h"
#include "gpu/widescreen.h"
#include "gpu/ws_engine.h"

namespace gpu {

// Decodes fills, copies and environment commands from the packet buffer, updates the shared
// drawing state and passes most of it on to the back end. The two corners of the drawing area
// arrive in separate commands, and each one records split-screen evidence, resends the whole
// rectangle and resyncs the wide target. Fills also clear the wide surface when they start at a
// picture's left edge.
void gp0_exec_fill_rect()
{
    const int x = gp0_cmd_buf[1] & 0x3F0, y = (gp0_cmd_buf[1] >> 16) & 0x1FF;
    // The width rounds up to a multiple of 16: 1 gives 16, 17 gives 32 and 1023 gives 1024. Zero
    // stays zero, unlike in the copy command.
    const int w = ((gp0_cmd_buf[2] & 0x3FF) + 15) & ~15, h = (gp0_cmd_buf[2] >> 16) & 0x1FF;
    const uint16_t colour = rgb24_to_15(gp0_cmd_buf[0]);
    gr_fill_rect(x, y, w, h, colour);
    gpu_timeline_note(9, y << 16 | x, h << 16 | w);
    if (ws_mode != 2 || gpu_ws_present_native_43()) return;
    bool wide = false;
    for (uint32_t i = 0; i < ws_fb_n; ++i)
        if (static_cast<int>(ws_fb_base[i]) == x) wide = true;
    int lx, lw;
    if (!wide && ws_local_viewport_layout(&lx, &lw, nullptr, nullptr) && lw > 0) {
        GpuDisplayInfo d;
        gpu_get_display_info(&d);
        wide = d.height > 0 && static_cast<int>(draw_area_right) >= lx &&
               static_cast<int>(draw_area_left) < lx + lw && draw_area_bottom >= draw_area_top &&
               x == lx;
    }
    if (wide) gr_wide_clear(x, y, h, colour);
}

void gp0_copy_rect()
{
    const int sx = gp0_cmd_buf[1] & 0x3FF, sy = (gp0_cmd_buf[1] >> 16) & 0x1FF;
    const int dx = gp0_cmd_buf[2] & 0x3FF, dy = (gp0_cmd_buf[2] >> 16) & 0x1FF;
    int w = gp0_cmd_buf[3] & 0x3FF, h = (gp0_cmd_buf[3] >> 16) & 0x1FF;
    // Ten and nine bits cannot hold the full VRAM size, so zero stands for 1024 columns or 512
    // rows.
    if (w == 0) w = 1024;
    if (h == 0) h = 512;
    gr_copy_rect(sx, sy, dx, dy, w, h);
}

void gp0_exec_draw_mode()
{
    // Only the globals change here. A textured polygon later overwrites the first four fields from
    // its own page word and leaves the last three alone.
    const uint32_t word = gp0_cmd_buf[0];
    texpage_x = word & 15;
    texpage_y = (word >> 4) & 1;
    semi_transparency = (word >> 5) & 3;
    texpage_colors = (word >> 7) & 3;
    dither_enabled = (word >> 9) & 1;
    draw_to_display = (word >> 10) & 1;
    texture_disable = (word >> 11) & 1;
}

static void send_draw_area()
{
    gr_set_draw_area(static_cast<int>(draw_area_left), static_cast<int>(draw_area_top),
                     static_cast<int>(draw_area_right), static_cast<int>(draw_area_bottom));
}

void gp0_exec_draw_area_tl()
{
    draw_area_left = gp0_cmd_buf[0] & 0x3FF;
    draw_area_top = (gp0_cmd_buf[0] >> 10) & 0x3FF;
    // Must follow the assignments, since it reads the new corner together with the other corner as
    // last set.
    split_trace_note_draw_area();
    send_draw_area();
    ws_nw_sync_target();
    gpu_timeline_note(3, static_cast<int32_t>(draw_area_left), static_cast<int32_t>(draw_area_top));
}

void gp0_exec_draw_area_br()
{
    draw_area_right = gp0_cmd_buf[0] & 0x3FF;
    draw_area_bottom = (gp0_cmd_buf[0] >> 10) & 0x3FF;
    split_trace_note_draw_area();
    send_draw_area();
    ws_nw_sync_target();
}

void gp0_exec_draw_offset()
{
    draw_offset_x = sign_extend(gp0_cmd_buf[0], 11);
    draw_offset_y = sign_extend(gp0_cmd_buf[0] >> 11, 11);
    if (draw_offset_y < g_doff_min_this) g_doff_min_this = draw_offset_y;
    if (draw_offset_y > g_doff_max_this) g_doff_max_this = draw_offset_y;
    ++g_doff_cnt_this;
    gr_set_draw_offset(draw_offset_x, draw_offset_y);
}

void split_trace_note_draw_area()
{
    GpuDisplayInfo d;
    gpu_get_display_info(&d);
    const uint32_t w = d.width, h = d.height, dx = d.vram_x;
    if (d.depth24 || d.disabled || w < 256 || (w & 1) || h < 128 || dx + w > 1024 ||
        d.vram_y + h > 512 || !(draw_area_right > draw_area_left) ||
        !(draw_area_bottom > draw_area_top))
        return;
    // The tolerance is 8 pixels below width 288 and a 32nd of the width from there on, so 10 at
    // 320.
    const int t = w < 288 ? 8 : static_cast<int>(w / 32);
    const int c = static_cast<int>(dx + w / 2);
    SplitTrace& s = split_trace_this;
    // Evidence gathered at another display size says nothing about this one, so both flags start
    // again.
    if (s.width && (s.width != w || s.height != h)) s.left = s.right = 0;
    s.width = static_cast<uint16_t>(w);
    s.height = static_cast<uint16_t>(h);
    const int left = static_cast<int>(draw_area_left), right = static_cast<int>(draw_area_right);
    // For a 320-wide display at x 0, an area of 0 to 159 sets the left flag and 160 to 319 the
    // right. No single area can set both, so a split needs two.
    if (left <= static_cast<int>(dx) + t && c - 1 - t <= right && right <= c + t - 1) s.left = 1;
    if (c - t <= left && left <= c + t && right >= static_cast<int>(dx + w) - 1 - t) s.right = 1;
}

}  // namespace gpu
