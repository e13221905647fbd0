// GPU core: power-on and reset, GPUSTAT and GPUREAD, the GP1 control port and
// the display description.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/event_ring.h"
#include "debug/gpu_timeline.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/gr_backend.h"
#include "gpu/vram_dirty.h"
#include "gpu/ws_engine.h"
#include "platform/zero_pages.h"
#include "runtime/fatal.h"
#include "runtime/interrupts.h"
#include "runtime/video_timing.h"

using namespace gpu;

extern "C" {
uint64_t g_pollhack_vblank_count = 0;
}

namespace {

// Stays -1 until the poll limit is first reached, then holds 0 or 1 for the rest of the run, so a
// later change of the environment variable has no effect.
int s_poll_fire = -1;  // PSX_POLLHACK_VBLANK, read once

// Keeps the distinct display x origins in order of first use, at most four. A known origin returns
// early and does not move. A full list drops its oldest entry first: 0, 320, 640, 512 followed by
// 256 becomes 320, 640, 512, 256.
void note_display_base(uint32_t x)
{
    for (uint32_t i = 0; i < ws_fb_n; ++i)
        if (ws_fb_base[i] == x) return;
    if (ws_fb_n == 4) {
        std::memmove(ws_fb_base, ws_fb_base + 1, 3 * sizeof ws_fb_base[0]);
        ws_fb_n = 3;
    }
    ws_fb_base[ws_fb_n++] = x;
}

// Reads the next pixel of the VRAM-to-CPU copy; true when the copy ended.
bool read_copy_pixel(uint16_t* out)
{
    *out = gr_vram_read((vram_read_x + vram_read_col) & 1023, (vram_read_y + vram_read_row) & 511);
    // The cursor goes along a row and then down. The source coordinates wrap at the VRAM edges, so
    // x 1020 with column 6 reads pixel 2. The row end is found by equality, so the column must be
    // below the width on entry.
    if (++vram_read_col == vram_read_w) {
        vram_read_col = 0;
        ++vram_read_row;
    }
    return vram_read_row >= vram_read_h;
}

// Answers by changing only gpuread_latch; the guest sees the value at its next GPUREAD while no
// VRAM-to-CPU copy is active. The indexes without a case leave the previous latch readable.
void gp1_info_request(uint32_t index)
{
    switch (index) {
    case 2: gpuread_latch = texture_window_value; break;
    case 3: gpuread_latch = draw_area_top << 10 | draw_area_left; break;
    case 4: gpuread_latch = draw_area_bottom << 10 | draw_area_right; break;
    case 5:
        // Packs two signed 11-bit offsets, x in bits 0-10 and y in bits 11-21. The masks cut the
        // sign extension: x = -1 and y = 1 give 0x7FF | 0x800 = 0xFFF.
        gpuread_latch = (static_cast<uint32_t>(draw_offset_x) & 0x7FF) |
                        ((static_cast<uint32_t>(draw_offset_y) << 11) & 0x3FF800);
        break;
    case 7: gpuread_latch = 2; break;
    case 8: gpuread_latch = 0; break;
    default: break;  // 0, 1, 6, 9-15 keep the latch
    }
}

void gp1_display_enable(uint32_t param)
{
    const uint32_t off = param & 1;
    // Acts only on the change from shown to blanked, so display_disabled must still hold the old
    // value here. Repeated blanking writes do not clear the margins again.
    if (off && !display_disabled && ws_clear_reveal && ws_mode == 2 && ws_fb_n > 0) {
        for (uint32_t i = 0; i < ws_fb_n; ++i)
            gr_wide_clear_margins(static_cast<int>(ws_fb_base[i]), 0, 512, 0, 3);
    }
    display_disabled = off;
}

void gp1_vertical_range(uint32_t param)
{
    // The two edges are 10-bit fields, and a reversed range counts as height 0 instead of wrapping
    // below zero.
    const uint32_t y1 = param & 0x3FF, y2 = (param >> 10) & 0x3FF;
    const uint32_t height = y2 < y1 ? 0 : y2 - y1;
    // In 24-bit mode a new height means a new picture, so the recorded upload extent is dropped
    // and the present hold is set to 3. Going from 16..256 to 16..240 changes the height from 240
    // to 224 and triggers it. The same height at another position does not.
    if ((display_depth & 1) && s_d24_prev_disp_h != 0 && height != s_d24_prev_disp_h) {
        s_d24_upload_x1 = 0;
        s_d24_present_hold = 3;
    }
    v_display_y1 = y1;
    v_display_y2 = y2;
    // An empty range is not remembered, so the next real range is compared with the last height
    // that showed something.
    if (y2 > y1) s_d24_prev_disp_h = height;
}

void gp1_display_mode(uint32_t param)
{
    hres1 = param & 3;
    vres = (param >> 2) & 1;
    video_mode = (param >> 3) & 1;
    // The host-side timing follows the guest's choice of standard, so each write to video_mode in
    // this file is paired with this call.
    psx_video_timing_set_pal(static_cast<int>(video_mode));
    const uint32_t depth = (param >> 4) & 1;
    // The upload extent belongs to one colour depth. The comparison needs the old display_depth,
    // so it must come before the assignment below.
    if (depth != display_depth) s_d24_upload_x1 = 0;
    display_depth = depth;
    vertical_interlace = (param >> 5) & 1;
    // Without interlace there is no second field, and GPUSTAT bit 13 then has to read 0.
    if (!vertical_interlace) interlace_field = 0;
    hres2 = (param >> 6) & 1;
    reverse_flag = (param >> 7) & 1;
}

}  // namespace

namespace gpu {

void fatal_command(const char* what, uint32_t opcode, uint32_t word)
{
    // snprintf cuts an overlong text to fit the buffer. A GP1 word 0x20000000 gives "GPU GP1
    // unknown command 0x20 (word 0x20000000)".
    char reason[96];
    std::snprintf(reason, sizeof reason, "GPU %s command 0x%02X (word 0x%08X)", what, opcode, word);
    psx_fatal_halt(reason);
}

}  // namespace gpu

extern "C" {

// Rewrites the register globals one by one, so a new register needs a line here as well as in the
// snapshot field list. With clear_vram 0 the VRAM contents survive and neither the dirty marking
// nor gr_vram_replaced runs.
void gpu_reset_state(int clear_vram)
{
    ws_reset_frame_evidence();
    if (clear_vram) {
        // The array is zeroed before gr_init receives it, and the back end is told of the
        // replacement only after it has been initialised.
        Quarrin::zero_fill(vram, sizeof vram);
        gpu_vram_dirty_mark_all();
    }
    gr_init(vram);
    if (clear_vram) gr_vram_replaced();

    // Drops a half-collected command, polyline or transfer, so the next GP0 word is taken as the
    // start of a new command.
    gp0_state = GP0_IDLE;
    gp0_words_collected = gp0_words_needed = 0;
    std::memset(gp0_cmd_buf, 0, sizeof gp0_cmd_buf);
    gp0_next_source_addr = gp0_cmd_source_addr = kUnknownSource;

    ws_reset_tag_tables();

    polyline_color = polyline_prev_c = 0;
    polyline_prev_x = polyline_prev_y = polyline_semi_trans = polyline_has_prev = 0;
    vram_write_x = vram_write_y = vram_write_w = vram_write_h = 0;
    vram_write_col = vram_write_row = 0;
    vram_write_remaining = 0;
    vram_read_x = vram_read_y = vram_read_w = vram_read_h = 0;
    vram_read_col = vram_read_row = 0;
    vram_read_active = 0;

    texpage_x = texpage_y = semi_transparency = texpage_colors = 0;
    dither_enabled = draw_to_display = texture_disable = 0;
    set_mask_bit = check_mask_bit = reverse_flag = 0;
    draw_area_left = draw_area_top = draw_area_right = draw_area_bottom = 0;

    split_trace_this = SplitTrace{};
    split_recent_left_age = split_recent_right_age = 255;
    split_recent_display_w = split_recent_display_h = 0;

    draw_offset_x = draw_offset_y = 0;
    texture_window_value = 0;

    hres2 = hres1 = vres = video_mode = 0;
    psx_video_timing_set_pal(0);
    display_depth = vertical_interlace = 0;
    // The display starts blanked and stays so until GP1(03h) is written with bit 0 clear.
    display_disabled = 1;
    irq1_flag = dma_direction = lcf = 0;

    display_area_x = display_area_y = 0;
    // With hres1 at 0 these ranges describe a 256x240 picture: (3072 - 512) / 10 + 2 = 258,
    // rounded down to a multiple of 4 is 256, and 256 - 16 gives 240 lines.
    h_display_x1 = 512;
    h_display_x2 = 3072;
    v_display_y1 = 16;
    v_display_y2 = 256;

    gpuread_latch = 0;
    gpustat_poll_count = 0;

    ws_reset_movie_cache();

    s_d24_upload_x1 = 0;
    s_d24_present_hold = 0;
    s_d24_prev_disp_h = 0;
}

void gpu_init(void)
{
    gpu_reset_state(1);
    // The reset has just selected NTSC, so the stored standard has to be applied after it. The
    // reset leaves s_power_on_video_mode alone, which lets gpu_set_power_on_video_mode be called
    // before this too.
    video_mode = s_power_on_video_mode;
    psx_video_timing_set_pal(static_cast<int>(video_mode));
}

void gpu_set_power_on_video_mode(int pal)
{
    s_power_on_video_mode = pal != 0;
    video_mode = s_power_on_video_mode;
    psx_video_timing_set_pal(static_cast<int>(video_mode));
}

uint32_t gpu_read_gpustat(void)
{
    // Counts guest reads of GPUSTAT. At the 1000th the count starts again, and with the option on
    // a vblank is faked: bit 31 flips and interrupt 0 is raised, so a guest loop waiting for
    // either can move on.
    if (++gpustat_poll_count >= 1000) {
        gpustat_poll_count = 0;
        if (s_poll_fire < 0) {
            const char* v = std::getenv("PSX_POLLHACK_VBLANK");
            s_poll_fire = (v && v[0] == '1') ? 1 : 0;
        }
        if (s_poll_fire) {
            ++g_pollhack_vblank_count;
            lcf ^= 1;
            psx_irq_raise(0, 0);
            event_ring_record_aux(10, 0x10, -1);
        }
    }
    // Four independent partial words, so the loads and shifts overlap.
    const uint32_t page = (texpage_x & 15) | (texpage_y & 1) << 4 | (semi_transparency & 3) << 5 |
                          (texpage_colors & 3) << 7 | (dither_enabled & 1) << 9 |
                          (draw_to_display & 1) << 10;
    const uint32_t mask = (set_mask_bit & 1) << 11 | (check_mask_bit & 1) << 12 |
                          (interlace_field & 1) << 13 | (reverse_flag & 1) << 14 |
                          (texture_disable & 1) << 15;
    const uint32_t mode = (hres2 & 1) << 16 | (hres1 & 3) << 17 | (vres & 1) << 19 |
                          (video_mode & 1) << 20 | (display_depth & 1) << 21 |
                          (vertical_interlace & 1) << 22 | (display_disabled & 1) << 23;
    const uint32_t dma = dma_direction & 3;
    // Bits 26 and 28 always read as ready. Bit 25 is set for any non-zero DMA direction, and bit
    // 27 while a VRAM-to-CPU copy still has pixels left.
    const uint32_t misc = (irq1_flag & 1) << 24 | (dma ? 1u << 25 : 0) | 1u << 26 |
                          (vram_read_active ? 1u << 27 : 0) | 1u << 28 | dma << 29 | (lcf & 1) << 31;
    const uint32_t s = (page | mask) | (mode | misc);
    return s;
}

uint32_t gpu_read_gpuread(void)
{
    // Outside a copy the port repeats the latch, which holds a GP1 information answer or the last
    // word of the previous copy.
    if (!vram_read_active) return gpuread_latch;
    uint16_t lo = 0, hi = 0;
    bool done = read_copy_pixel(&lo);
    // The first pixel goes in the low half. When the copy ends on it, the high half stays 0 and
    // nothing past the rectangle is read: a 3x1 copy takes two words, the second with only its low
    // half filled.
    if (!done) done = read_copy_pixel(&hi);
    const uint32_t word = static_cast<uint32_t>(hi) << 16 | lo;
    if (done) vram_read_active = 0;
    gpuread_latch = word;
    if (c0_capture_slot_fwd >= 0) {
        C0Record& rec = c0_history_fwd[c0_capture_slot_fwd];
        // Only the first four words are kept, but word_count goes on counting to the full length
        // of the copy. The end of the copy closes the capture slot.
        if (rec.word_count < 4) rec.first_words[rec.word_count] = word;
        ++rec.word_count;
        if (done) c0_capture_slot_fwd = -1;
    }
    return word;
}

void gpu_write_gp1(uint32_t word)
{
    // The top two bits of the command byte are ignored, so 0x45 acts as 0x05.
    const uint32_t cmd = (word >> 24) & 0x3F;
    const uint32_t param = word & 0xFFFFFF;
    switch (cmd) {
    case 0x00: gpu_reset_state(0); break;
    case 0x01:
        // Abandons a partly collected command or an upload in progress. Pixels already written
        // stay, and the drawing registers keep their values.
        gp0_state = GP0_IDLE;
        gp0_words_collected = gp0_words_needed = 0;
        vram_write_remaining = 0;
        break;
    case 0x02: irq1_flag = 0; break;
    case 0x03: gp1_display_enable(param); break;
    case 0x04: dma_direction = param & 3; break;
    case 0x05:
        // Both coordinates share one word: 0x05040140 gives x = 0x140 = 320 and y = 0x40140 >> 10
        // = 256.
        display_area_x = param & 0x3FF;
        display_area_y = (param >> 10) & 0x1FF;
        note_display_base(display_area_x);
        gpu_timeline_note(2, static_cast<int32_t>(display_area_x),
                          static_cast<int32_t>(display_area_y));
        break;
    case 0x06:
        h_display_x1 = param & 0xFFF;
        h_display_x2 = (param >> 12) & 0xFFF;
        break;
    case 0x07: gp1_vertical_range(param); break;
    case 0x08: gp1_display_mode(param); break;
    default:
        if (cmd >= 0x10 && cmd <= 0x1F) {
            gp1_info_request(word & 15);
            break;
        }
        fatal_command("GP1 unknown", cmd, word);
    }
}

// Builds the record in a local and copies it out at the end. Width comes from the horizontal range
// and the dot divisor. The vertical range is clipped to the lines the video standard shows,
// doubled for vres, and then reported in one of two ways depending on the colour depth.
void gpu_get_display_info(GpuDisplayInfo* out)
{
    if (!out) return;
    static const uint32_t cyc_lut[4] = {10, 8, 5, 4};
    static const uint32_t hres_lut[4] = {256, 320, 512, 640};
    GpuDisplayInfo d{};
    d.vram_x = display_area_x;
    d.vram_y = display_area_y;
    d.depth24 = display_depth & 1;
    d.disabled = display_disabled;

    const uint32_t divisor = hres2 ? 7 : cyc_lut[hres1 & 3];
    uint32_t width = hres2 ? 368 : hres_lut[hres1 & 3];
    if (h_display_x2 > h_display_x1) {
        // Video clocks become pixels, rounded to a multiple of 4. With hres1 = 1, 2560 / 8 + 2 =
        // 322 becomes 320. A range of 8 clocks gives 3, which rounds to 0 and is raised to 4 so
        // that no caller gets a zero width.
        width = ((h_display_x2 - h_display_x1) / divisor + 2) & ~3u;
        if (width == 0) width = 4;
    }
    d.width = width < 640 ? width : 640;

    const bool pal = video_mode & 1;
    const int first = pal ? 20 : 16, last = pal ? 308 : 256;
    const int standard = pal ? 288 : 240;
    int frame, lines, top = 0, skip = 0, centre = 0;
    // An empty or reversed range yields a full 240-line picture instead of a height of zero.
    if (v_display_y2 <= v_display_y1) {
        frame = 240;
        lines = 240;
    } else {
        const int y1 = static_cast<int>(v_display_y1), y2 = static_cast<int>(v_display_y2);
        // Both edges are clipped to the visible window. For NTSC, 10..250 becomes 16..250: 234
        // lines, top 0, skip 6 and centre (16 + 250 - 272) / 2 = -3.
        const int start = y1 > first ? y1 : first;
        int end = y2 > first ? y2 : first;
        if (end > last) end = last;
        frame = standard;
        if (end <= start) {
            lines = 0;
        } else {
            lines = end - start;
            top = start - first;
            skip = y1 < first ? first - y1 : 0;
            const int16_t sum = static_cast<int16_t>(start + end - (pal ? 326 : 272));
            centre = sum / 2;
        }
    }
    if (vres & 1) {
        lines *= 2;
        frame *= 2;
        top *= 2;
        skip *= 2;
    }
    // In 15-bit mode the frame is the picture itself, without borders, and at most 512 lines, the
    // height of VRAM; a PAL range doubled to 576 is cut to 512.
    if (!d.depth24) {
        d.height = static_cast<uint32_t>(lines < 512 ? lines : 512);
        d.frame_height = d.height;
        d.frame_top = 0;
        d.skip_lines = 0;
    } else {
        // In 24-bit mode the picture keeps its place in a full frame: an NTSC range 24..248 gives
        // frame_top 8, height 224 and frame_height 240. The limits keep frame_top + height within
        // frame_height.
        d.frame_top = static_cast<uint32_t>(top < frame ? top : frame);
        if (top < frame) {
            const int room = frame - static_cast<int>(d.frame_top);
            d.height = static_cast<uint32_t>(lines < room ? lines : room);
        } else {
            d.height = 0;
        }
        d.frame_height = static_cast<uint32_t>(frame);
        d.skip_lines = static_cast<uint32_t>(skip);
    }
    d.center_offset = (vres & 1) ? centre * 2 : centre;
    *out = d;
}

void gpu_get_draw_area(GpuDrawArea* out)
{
    if (!out) return;
    out->left = static_cast<int32_t>(draw_area_left);
    out->top = static_cast<int32_t>(draw_area_top);
    out->right = static_cast<int32_t>(draw_area_right);
    out->bottom = static_cast<int32_t>(draw_area_bottom);
    out->offset_x = draw_offset_x;
    out->offset_y = draw_offset_y;
}

uint16_t* gpu_get_vram(void) { return vram; }
uint16_t* gpu_get_vram_ptr(void) { return vram; }
uint32_t gpu_get_vram_bytes(void) { return GPU_VRAM_BYTES; }

uint16_t gpu_vram_peek(uint32_t x, uint32_t y)
{
    // Coordinates outside VRAM are rejected here, not wrapped as they are in read_copy_pixel.
    if (x >= 1024 || y >= 512) return 0;
    return gr_vram_read(static_cast<int>(x), static_cast<int>(y));
}

uint64_t gpu_get_gp0_count(void) { return gp0_write_count; }

void gpu_set_gp0_source(uint32_t guest_addr) { gp0_next_source_addr = guest_addr; }

void gpu_set_gp0_linked_list_node(uint32_t node_addr, uint32_t word_count)
{
    (void)node_addr;
    // Only nodes without words raise the rank; a node that carries words leaves it unchanged.
    if (word_count == 0) ++gp0_ot_rank;
}

// The cast keeps the 16-bit wrap: a rank of 65535 plus 2 becomes 1.
void gpu_note_empty_linked_list_nodes(uint32_t count) { gp0_ot_rank = static_cast<uint16_t>(gp0_ot_rank + count); }

}  // extern "C"
