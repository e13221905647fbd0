// The GP0 port: words become command packets, the streaming commands
// (polylines, CPU-to-VRAM data) are consumed word by word, and each complete
// packet gets its bookkeeping before the opcode switch runs.
#include <cstdlib>
#include <cstring>

#include "cpu/exec_phase.h"
#include "debug/debug_server.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/gr_backend.h"
#include "gpu/vram_dirty.h"
#include "gpu/widescreen.h"
#include "gpu/ws_engine.h"
#include "mods/gpu_hooks.h"
#include "platform/zero_pages.h"
#include "runtime/cpu_state.h"
#include "runtime/memory.h"

using namespace gpu;

namespace gpu {

// Evidence for the widescreen engine: the background phase of the frame and
// polygons reaching far beyond the display's edges.
uint32_t s_bg_phase_frame = 0;
// 0 until the frame's first shaded polygon (0x30-0x3F), then 1; gp0_execute_command resets it when
// the frame number changes.
int32_t s_bg_phase_over = 0;
uint32_t ws_last_3d_stamp = 0;
// Kept by track_overhang: the frame being counted, its count, and the count of the frame directly
// before. ws_last_ovh_stamp is the last frame that reached four overhanging polygons,
// ws_sust_ovh_stamp the last that did so right after another such frame.
uint32_t ws_ovh_frame = 0, ws_ovh_count = 0, ws_ovh_prev = 0, ws_sust_ovh_stamp = 0,
         ws_last_ovh_stamp = 0;

}  // namespace gpu

namespace {

// Staging block for gp0_commit_cpu_to_vram, large enough for an upload of the whole VRAM.
uint16_t vram_write_pixels[1024 * 512];

// The widescreen census: one record per drawing packet.
struct CensusRecord {
    uint32_t frame, src_addr;
    uint16_t cam_x, cam_y, x, y, xmin, xmax, base_x;
    uint8_t opcode, tagged;
};
static_assert(sizeof(CensusRecord) == 24, "census records are 24 bytes");
// Must stay a power of two, because the sequence number is masked into a slot. 2097152 records of
// 24 bytes take 48 MiB.
constexpr uint32_t kCensusRecords = 1u << 21;
CensusRecord* s_census = nullptr;
uint64_t s_census_seq = 0;
int s_census_on = 1;

// Rows whose native-wide margins were cleared this frame / background generation.
uint32_t s_clear_frame[512];
uint32_t s_clear_generation[512];

// The console's polyline terminator: both halfwords have 5 as their top hex digit, as in
// 0x55555555 or 0x50005000.
inline bool is_polyline_end(uint32_t word) { return (word & 0xF000F000u) == 0x50005000u; }

inline bool segment_fits(int x0, int y0, int x1, int y1)
{
    return std::abs(x1 - x0) <= 1023 && std::abs(y1 - y0) <= 511;
}

// The draw offset is added here, so the stored previous vertex already contains it and must not be
// offset again.
void polyline_vertex(uint32_t word, int* x, int* y)
{
    parse_vertex(word, x, y);
    *x += draw_offset_x;
    *y += draw_offset_y;
}

// polyline_has_prev counts vertices and stops at 2. The terminator is looked for once two have
// arrived, so either of the first two words is taken as a vertex even if it looks like the end
// mark.
void monochrome_polyline_word(uint32_t word)
{
    if (polyline_has_prev >= 2 && is_polyline_end(word)) {
        gp0_state = GP0_IDLE;
        return;
    }
    int x, y;
    polyline_vertex(word, &x, &y);
    if (polyline_has_prev > 0 && segment_fits(polyline_prev_x, polyline_prev_y, x, y))
        gr_draw_line(polyline_prev_x, polyline_prev_y, x, y, polyline_color);
    // The vertex becomes the new start even if its segment was too long to draw.
    polyline_prev_x = x;
    polyline_prev_y = y;
    if (polyline_has_prev < 2) ++polyline_has_prev;
}

// polyline_has_prev is the step: 0 takes the first vertex, 1 the second colour, 2 a vertex that
// completes a segment, 3 a colour or the terminator. Colour A, v0, B, v1 draws v0-v1 from A to B,
// and a further C, v2 draws v1-v2 from B to C. The end mark is recognised just where a colour is
// due.
void shaded_polyline_word(uint32_t word)
{
    switch (polyline_has_prev) {
    case 0:
        polyline_vertex(word, &polyline_prev_x, &polyline_prev_y);
        polyline_has_prev = 1;
        break;
    case 1:
        polyline_color = rgb24_to_15(word);
        polyline_has_prev = 2;
        break;
    case 2: {
        int x, y;
        polyline_vertex(word, &x, &y);
        if (segment_fits(polyline_prev_x, polyline_prev_y, x, y))
            gr_draw_shaded_line(polyline_prev_x, polyline_prev_y, polyline_prev_c, x, y,
                                polyline_color);
        polyline_prev_x = x;
        polyline_prev_y = y;
        polyline_prev_c = polyline_color;
        polyline_has_prev = 3;
        break;
    }
    default:
        if (is_polyline_end(word)) {
            gp0_state = GP0_IDLE;
        } else {
            polyline_color = rgb24_to_15(word);
            polyline_has_prev = 2;
        }
        break;
    }
}

void start_polyline(uint8_t opcode, uint32_t word)
{
    polyline_semi_trans = (word >> 25) & 1;
    polyline_color = polyline_prev_c = rgb24_to_15(word);
    polyline_has_prev = 0;
    gr_set_semi_transparency(polyline_semi_trans, static_cast<int>(semi_transparency));
    gp0_state = (word >> 28) & 1 ? GP0_SHADED_POLYLINE : GP0_POLYLINE;
    // Polylines do not pass through gp0_execute_command, so they are counted here.
    ++gp0_draw_count;
    ++gp0_opcode_count[opcode];
}

// One pixel of CPU-to-VRAM data; true when the rectangle is complete.
bool upload_pixel(uint16_t value)
{
    // Positions wrap at the edges of the 1024x512 VRAM: column 1030 lands on 6.
    const uint32_t x = (vram_write_x + vram_write_col) & 0x3FF;
    const uint32_t y = (vram_write_y + vram_write_row) & 0x1FF;
    // With mask checking on, a pixel whose top bit is set stays as it is. The position below
    // advances all the same, or the rest of the data would shift.
    if (!(check_mask_bit && (gr_vram_read(static_cast<int>(x), static_cast<int>(y)) & 0x8000))) {
        vram[y * 1024 + x] = set_mask_bit ? static_cast<uint16_t>(value | 0x8000) : value;
        gpu_vram_dirty_note_row(y);
    }
    if (++vram_write_col == vram_write_w) {
        vram_write_col = 0;
        ++vram_write_row;
    }
    return vram_write_row >= vram_write_h;
}

void upload_word(uint32_t word)
{
    if (a0_capture_slot >= 0) {
        A0Record& rec = a0_history[a0_capture_slot];
        if (rec.word_count < 4) rec.first_words[rec.word_count] = word;
        ++rec.word_count;
    }
    // The low half is the first pixel. If it completes the rectangle, the short circuit drops the
    // high half as padding: a 3x1 upload takes two words and leaves the fourth half unused.
    if (upload_pixel(static_cast<uint16_t>(word)) || upload_pixel(static_cast<uint16_t>(word >> 16))) {
        gp0_commit_cpu_to_vram();
        return;
    }
    // With the counts from gp0_setup_cpu_to_vram the pixel test above finishes first. This word
    // count ends the upload when position and size do not agree with it.
    if (--vram_write_remaining <= 0) gp0_commit_cpu_to_vram();
}

void open_a0_record(uint16_t x, uint16_t y, uint16_t w, uint16_t h)
{
    // Only the first 128 uploads are recorded; later ones get slot -1, which makes upload_word
    // skip its capture.
    if (a0_history_count >= 128) {
        a0_capture_slot = -1;
        return;
    }
    A0Record& rec = a0_history[a0_history_count];
    rec = A0Record{};
    rec.x = x;
    rec.y = y;
    rec.w = w;
    rec.h = h;
    rec.func = g_debug_current_func_addr;
    rec.frame = current_frame();
    if (const CPUState* cpu = debug_cpu_ptr) {
        rec.sp = cpu->gpr[29];
        rec.ra = cpu->gpr[31];
        rec.s1 = cpu->gpr[17];
        rec.s2 = cpu->gpr[18];
        rec.a0 = cpu->gpr[4];
        rec.a1 = cpu->gpr[5];
        const uint32_t phys = rec.sp & 0x1FFFFFFF;
        // Stack words outside main RAM are not read and keep their initial value.
        for (uint32_t k = 0; k < 10; ++k)
            if (phys + 4 * k + 4 <= g_psx_ram_size) rec.stack[k] = psx_read_word(rec.sp + 4 * k);
    }
    a0_capture_slot = static_cast<int>(a0_history_count++);
}

// xmin/xmax of a polygon's vertices as parsed (no draw offset).
void polygon_x_span(uint32_t cmd, int* xmin, int* xmax)
{
    // Bit 27 makes a quad; bits 28 and 26 add a colour and a texture word per vertex. A shaded
    // textured quad (0x3C) has a stride of 3, so its vertices are in words 1, 4, 7 and 10.
    const int n = (cmd >> 27) & 1 ? 4 : 3;
    const int stride = 1 + static_cast<int>((cmd >> 28) & 1) + static_cast<int>((cmd >> 26) & 1);
    int x, y;
    parse_vertex(gp0_cmd_buf[1], &x, &y);
    *xmin = *xmax = x;
    for (int k = 1; k < n; ++k) {
        parse_vertex(gp0_cmd_buf[1 + k * stride], &x, &y);
        if (x < *xmin) *xmin = x;
        if (x > *xmax) *xmax = x;
    }
}

void census_note(uint8_t opcode, uint32_t frame)
{
    if (!s_census) {
        s_census = static_cast<CensusRecord*>(Quarrin::alloc_zero_pages((size_t)kCensusRecords * sizeof(CensusRecord)));
        // A failed allocation switches the census off, so it is not tried again for the next
        // packet.
        if (!s_census) {
            s_census_on = 0;
            return;
        }
    }
    int x, y, xmin, xmax;
    parse_vertex(gp0_cmd_buf[1], &x, &y);
    xmin = xmax = x;
    if (opcode < 0x40) polygon_x_span(gp0_cmd_buf[0], &xmin, &xmax);
    CensusRecord& r = s_census[s_census_seq++ & (kCensusRecords - 1)];
    r.frame = frame;
    r.src_addr = gp0_cmd_source_addr;
    r.cam_x = static_cast<uint16_t>(psx_read_half(0x1F800176));
    r.cam_y = static_cast<uint16_t>(psx_read_half(0x1F800186));
    r.x = static_cast<uint16_t>(x);
    r.y = static_cast<uint16_t>(y);
    r.xmin = static_cast<uint16_t>(xmin);
    r.xmax = static_cast<uint16_t>(xmax);
    r.base_x = static_cast<uint16_t>(draw_area_left);
    r.opcode = opcode;
    r.tagged = static_cast<uint8_t>(psx_ws_prim_is_tagged());
}

void track_overhang(uint32_t frame)
{
    if (psx_ws_prim_is_tagged()) return;
    int xmin, xmax;
    polygon_x_span(gp0_cmd_buf[0], &xmin, &xmax);
    int w = picture_width();
    if (w == 0) w = 320;
    // An overhang of up to 24 pixels is tolerated: with a width of 320, x from -24 to 344 does not
    // count.
    if (!(xmin < -24 || xmax > w + 24)) return;
    if (ws_ovh_frame == frame) {
        // The count equals 4 once per frame, so the stamps move once. If frames 10 and 11 both
        // reach four, frame 11 becomes the sustained stamp.
        if (++ws_ovh_count == 4) {
            if (ws_last_ovh_stamp == frame - 1) ws_sust_ovh_stamp = frame;
            ws_last_ovh_stamp = frame;
        }
    } else {
        ws_ovh_prev = ws_ovh_frame == frame - 1 ? ws_ovh_count : 0;
        ws_ovh_frame = frame;
        ws_ovh_count = 1;
    }
}

bool in_fb_bases(uint32_t x)
{
    for (uint32_t i = 0; i < ws_fb_n; ++i)
        if (ws_fb_base[i] == x) return true;
    return false;
}

bool camera_view_configured()
{
    return ws_view_camera_addr && ws_view_min_addr && ws_view_max_addr && ws_view_active_addr;
}

bool native_wide_now() { return ws_mode == 2 && !gpu_ws_present_native_43(); }

void clear_margins_once(uint32_t frame, const WsView& view)
{
    if (!((g_bg2d_host_size | static_cast<uint32_t>(view.pad_left) |
           static_cast<uint32_t>(view.pad_right)) != 0 && draw_area_top < 512))
        return;
    if (!in_fb_bases(draw_area_left)) return;
    const uint32_t row = draw_area_top;
    // A start row is cleared once per background generation when a host arena exists, otherwise
    // once per frame. Clearing it again would wipe margin pixels drawn in the meantime.
    if (g_bg2d_host_size) {
        if (s_clear_generation[row] == g_bg2d_host_generation) return;
        s_clear_generation[row] = g_bg2d_host_generation;
    } else {
        if (s_clear_frame[row] == frame + 1) return;
        // Storing frame + 1 keeps the table's initial 0 from matching frame 0.
        s_clear_frame[row] = frame + 1;
    }
    gr_wide_clear_margins(static_cast<int>(draw_area_left), static_cast<int>(draw_area_top),
                          static_cast<int>(draw_area_bottom) - static_cast<int>(draw_area_top) + 1,
                          0, 3);
}

void view_bookkeeping(uint8_t opcode, uint32_t frame)
{
    WsView view{};
    ws_view_current(&view);
    int w = picture_width();
    const bool drawing = opcode >= 0x20 && opcode <= 0x7F;
    // Clearing uses the view as it stands before ws_view_packet gets to adjust it for this packet.
    if (drawing && native_wide_now() && (camera_view_configured() || g_bg2d_host_size) &&
        (w == 0 || w < 385))
        clear_margins_once(frame, view);
    ws_view_packet(&view);
    const uint32_t src = gp0_cmd_source_addr;
    const bool known = src != kUnknownSource;
    if (native_wide_now() && known && ws_nw_left_hud_packet_hi > ws_nw_left_hud_packet_lo &&
        (src & 0x1FFFFFFF) >= ws_nw_left_hud_packet_lo &&
        (src & 0x1FFFFFFF) < ws_nw_left_hud_packet_hi) {
        view.shift = view.pad_left = view.pad_right = 0;
    } else {
        // Adding 0x7FFFFC under the mask subtracts 4, so the key is the address of the word before
        // the command: 0x1004 + 0x7FFFFC = 0x801000, masked to 0x1000.
        const uint32_t key = (src + 0x7FFFFCu) & g_psx_ram_mask & 0x7FFFFCu;
        const bool world = g_bg2d_host_size && known && key && ws_primitive_role_is_world(key, frame);
        if (!world && ws_nw_explicit_hud_delta(nullptr)) view.shift = view.pad_left = view.pad_right = 0;
    }
    if (w == 0) w = 320;
    const int enabled = camera_view_configured() && native_wide_now() && w < 385;
    // Sent with enabled 0 as well, so that an earlier packet's view does not linger.
    gr_wide_set_view(enabled, view.shift, view.pad_left, view.pad_right);
}

// A UI element the prepass flagged as spanning both halves of a split: drawn
// once per half. True when it was drawn here.
bool shared_ui_copies(uint8_t opcode)
{
    const bool candidate = opcode >= 0x60 || (opcode >= 0x28 && opcode <= 0x2F) ||
                           (opcode >= 0x38 && opcode <= 0x3F);
    if (!candidate || !ws_local_viewport_cfg || ws_mode == 2) return false;
    if (split_recent_left_age > 8 || split_recent_right_age > 8) return false;
    if (!ws_local_viewport_state_ok() || psx_ws_prim_is_tagged()) return false;
    int anchor;
    if (!ws_auto_ui_anchor(&anchor)) return false;
    if (!ws_ui_prepass_shared(gp0_cmd_source_addr & g_psx_ram_mask & 0x7FFFFCu)) return false;
    // ws_shared_ui_copy holds the number of the copy during each dispatch and must return to -1
    // for normal packets. Calling gp0_dispatch_command directly keeps the packet from being
    // counted twice.
    ws_shared_ui_copy = 0;
    gp0_dispatch_command(opcode);
    ws_shared_ui_copy = 1;
    gp0_dispatch_command(opcode);
    ws_shared_ui_copy = -1;
    return true;
}

}  // namespace

namespace gpu {

// -1 marks a polyline, whose length is open, and 0 an unknown opcode; gpu_write_gp0 singles out
// both before it collects words.
int gp0_command_word_count(uint8_t op)
{
    if (op <= 0x1F) return op == 0x02 ? 3 : 1;
    if (op <= 0x3F) {
        static const int polygon[8] = {4, 7, 5, 9, 6, 9, 8, 12};
        // The low two opcode bits do not change the length, so four opcodes share an entry: 0x2C
        // gives index 3, which is 9 words.
        return polygon[(op - 0x20) >> 2];
    }
    if (op <= 0x5F) {
        if (op & 0x08) return -1;
        return op < 0x50 ? 3 : 4;
    }
    if (op <= 0x7F) {
        const int size_bits = (op >> 3) & 3;
        const int textured = (op >> 2) & 1;
        // Command and vertex, then a texture word if textured and a size word for size code 0:
        // 0x64 takes 4 words, 0x7C takes 3 and 0x68 takes 2.
        return 2 + textured + (size_bits == 0 ? 1 : 0);
    }
    if (op <= 0x9F) return 4;
    if (op <= 0xDF) return 3;
    if (op <= 0xEF || op == 0xFF) return 1;
    return 0;
}

void parse_vertex(uint32_t word, int* x_out, int* y_out)
{
    *y_out = sign_extend(word >> 16, 11);
    // X is normally 11 bits signed, -1024 to 1023. While a host arena exists, its sprites and
    // native-wide world primitives use all 16 bits: 0x0500 is 1280 when wide, but 1280 - 2048 =
    // -768 otherwise.
    bool wide = false;
    if (g_bg2d_host_size != 0) {
        const uint32_t src = gp0_cmd_source_addr & 0x1FFFFFFF;
        const uint32_t base = g_bg2d_host_base;
        if (src >= base + 4 && (src - base - 4) % 32 == 0 &&
            (src - base - 4) <= g_bg2d_host_size - 32 && src != 4) {
            const uint32_t tag = psx_read_word(src + 24) & 0x7FFFFFFF;
            wide = tag == 0x52374247 || tag == 0x52374248;
        }
        if (!wide && ws_mode == 2 && !gpu_ws_present_native_43() &&
            gp0_cmd_source_addr != kUnknownSource) {
            const uint32_t key = (gp0_cmd_source_addr + 0x7FFFFCu) & g_psx_ram_mask & 0x7FFFFCu;
            wide = key != 0 && ws_primitive_role_is_world(key, current_frame());
        }
    }
    *x_out = wide ? sign_extend(word, 16) : sign_extend(word, 11);
}

void gp0_setup_cpu_to_vram()
{
    const uint16_t x = gp0_cmd_buf[1] & 0x3FF, y = (gp0_cmd_buf[1] >> 16) & 0x1FF;
    uint16_t w = gp0_cmd_buf[2] & 0x3FF, h = (gp0_cmd_buf[2] >> 16) & 0x1FF;
    // The masks turn 1024 and 512 into 0, so a size of 0 stands for the full extent.
    if (w == 0) w = 1024;
    if (h == 0) h = 512;
    gr_vram_upload_begin(x, y, w, h);
    open_a0_record(x, y, w, h);
    vram_write_x = x;
    vram_write_y = y;
    vram_write_w = w;
    vram_write_h = h;
    vram_write_col = vram_write_row = 0;
    vram_write_remaining = (static_cast<int>(w) * h + 1) / 2;
    gp0_state = GP0_CPU_TO_VRAM;
}

void gp0_commit_cpu_to_vram()
{
    // The size is 1..1024 x 1..512 when set up here; a restored stream state
    // may hold anything, and the staging copy must stay inside its buffer.
    const int x = vram_write_x & 0x3FF, y = vram_write_y & 0x1FF;
    const int w = vram_write_w > 1024 ? 1024 : vram_write_w;
    const int h = vram_write_h > 512 ? 512 : vram_write_h;
    // Reads the rectangle back from vram and unwraps it at the edges. The renderer thus gets the
    // merged result, with mask bits applied and protected pixels kept, as one block w pixels wide.
    for (int r = 0; r < h; ++r) {
        const uint16_t* row = &vram[((y + r) & 0x1FF) * 1024];
        uint16_t* dst = &vram_write_pixels[r * w];
        for (int c = 0; c < w; ++c) dst[c] = row[(x + c) & 0x3FF];
    }
    gr_vram_transfer_in(x, y, w, h, vram_write_pixels);
    if ((display_depth & 1) && w >= 256 && s_d24_present_hold <= 0) {
        const uint32_t right = static_cast<uint32_t>(x + w > 1024 ? 1024 : x + w);
        if (right > s_d24_upload_x1) s_d24_upload_x1 = right;
    }
    gp0_state = GP0_IDLE;
    vram_write_remaining = 0;
    a0_capture_slot = -1;
    text_xlate_vram_upload(x, y, w, h);
}

void gp0_setup_vram_to_cpu()
{
    vram_read_x = gp0_cmd_buf[1] & 0x3FF;
    vram_read_y = (gp0_cmd_buf[1] >> 16) & 0x1FF;
    vram_read_w = gp0_cmd_buf[2] & 0x3FF;
    vram_read_h = (gp0_cmd_buf[2] >> 16) & 0x1FF;
    if (vram_read_w == 0) vram_read_w = 1024;
    if (vram_read_h == 0) vram_read_h = 512;
    // Unlike the upload history, this is a ring of 256 in which new readbacks replace the oldest.
    const int slot = static_cast<int>(c0_history_count_fwd++ & 0xFF);
    C0Record& rec = c0_history_fwd[slot];
    rec = C0Record{};
    rec.x = vram_read_x;
    rec.y = vram_read_y;
    rec.w = vram_read_w;
    rec.h = vram_read_h;
    rec.func = g_debug_current_func_addr;
    if (const CPUState* cpu = debug_cpu_ptr) {
        rec.sp = cpu->gpr[29];
        rec.s1 = cpu->gpr[17];
    }
    rec.frame = current_frame();
    c0_capture_slot_fwd = slot;
    vram_read_col = vram_read_row = 0;
    vram_read_active = 1;
}

void gp0_execute_command()
{
    const uint8_t opcode = static_cast<uint8_t>(gp0_cmd_buf[0] >> 24);
    const uint32_t frame = current_frame();
    ++gp0_opcode_count[opcode];
    if (s_bg_phase_frame != frame) {
        s_bg_phase_frame = frame;
        s_bg_phase_over = 0;
    }
    if (opcode >= 0x30 && opcode <= 0x3F) {
        s_bg_phase_over = 1;
        ws_last_3d_stamp = frame;
    }
    // The view must reach the renderer before the dispatch below, or the packet would be drawn
    // with the view of an earlier one.
    if (g_bg2d_host_size || ws_view_camera_addr) view_bookkeeping(opcode, frame);
    if (opcode >= 0x20 && opcode <= 0x7F) {
        if (s_census_on) census_note(opcode, frame);
        if (opcode <= 0x3F) track_overhang(frame);
        ++gp0_draw_count;
        // The packet has already been dispatched once for each half.
        if (shared_ui_copies(opcode)) return;
    } else if (opcode <= 0x01) {
        ++gp0_nop_count;
    } else if (opcode == 0x02) {
        ++gp0_fill_count;
    } else if (opcode >= 0x80 && opcode <= 0xDF) {
        ++gp0_copy_count;
    } else if (opcode >= 0xE1 && opcode <= 0xE6) {
        ++gp0_env_count;
    }
    gp0_dispatch_command(opcode);
}

}  // namespace gpu

extern "C" {

void gpu_write_gp0(uint32_t word)
{
    const int saved_phase = g_exec_phase;
    g_exec_phase = 4;
    ++gp0_write_count;
    switch (gp0_state) {
    case GP0_COLLECT:
        gp0_cmd_buf[gp0_words_collected & 15] = word;
        if (++gp0_words_collected >= gp0_words_needed) {
            // Idle is set first because the command may choose the next state itself:
            // gp0_setup_cpu_to_vram sets GP0_CPU_TO_VRAM, which a reset afterwards would cancel.
            gp0_state = GP0_IDLE;
            gp0_execute_command();
        }
        break;
    case GP0_CPU_TO_VRAM: upload_word(word); break;
    case GP0_POLYLINE: monochrome_polyline_word(word); break;
    case GP0_SHADED_POLYLINE: shaded_polyline_word(word); break;
    default: {
        const uint8_t opcode = static_cast<uint8_t>(word >> 24);
        const int n = gp0_command_word_count(opcode);
        if (n == 0) fatal_command("GP0 unknown", opcode, word);
        if (n < 0) {
            start_polyline(opcode, word);
            break;
        }
        gp0_cmd_buf[0] = word;
        // Latched with the first word, so lookups by source address refer to the start of the
        // packet however many words follow.
        gp0_cmd_source_addr = gp0_next_source_addr;
        gp0_words_collected = 1;
        gp0_words_needed = n;
        if (n == 1) {
            gp0_state = GP0_IDLE;
            gp0_execute_command();
        } else {
            gp0_state = GP0_COLLECT;
        }
        break;
    }
    }
    g_exec_phase = saved_phase;
}

}  // extern "C"
