// The vblank tick, the deferred present of netplay sessions, and the
// displayed picture read out of VRAM in 15-bit and 24-bit display modes.
#include <cstring>

#include "debug/gpu_timeline.h"
#include "devices/sio/sio.h"
#include "frontend/netplay.h"
#include "gpu/display_colors.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/gr_backend.h"
#include "mods/gpu_hooks.h"
#include "runtime/interrupts.h"
#include "savestate/rollback.h"

using namespace gpu;

namespace {

// Does the bookkeeping of each vblank, decides when the picture callback runs, and turns displayed
// VRAM into RGB. Outside netplay the tick calls the callback itself; in netplay it only sets
// s_present_pending, and a later gpu_vblank_flush_present makes the call once no exception is
// being handled and no hold applies. s_flushing_present keeps one flush from starting inside
// another. The pixel readers work on the shared vram array and the caller's GpuDisplayInfo.
GpuVblankCallback vblank_callback = nullptr;
bool s_present_pending = false;
bool s_flushing_present = false;

void publish_draw_offset_stats()
{
    // A frame that set no drawing offset leaves the last published range standing, so readers do
    // not get the empty range stored below.
    if (g_doff_cnt_this != 0) {
        g_doff_min_last = g_doff_min_this;
        g_doff_max_last = g_doff_max_this;
        g_doff_cnt_last = g_doff_cnt_this;
    }
    g_doff_min_this = 0x7FFFFFFF;
    g_doff_max_this = -0x7FFFFFFF;
    g_doff_cnt_this = 0;
}

inline uint8_t older(uint8_t age) { return age == 255 ? 255 : static_cast<uint8_t>(age + 1); }

void age_split_evidence()
{
    SplitTrace& s = split_trace_this;
    // Ages gathered at another picture size say nothing about this one, so a change sets both
    // sides to never seen. Width 0 means no size was noted this frame and lets the ages run on.
    if (s.width != 0 && (s.width != split_recent_display_w || s.height != split_recent_display_h)) {
        split_recent_left_age = split_recent_right_age = 255;
        split_recent_display_w = s.width;
        split_recent_display_h = s.height;
    }
    // A side seen this frame gets age 0, otherwise it grows older by one. Age 254 becomes 255,
    // which reads as never, and stays there instead of wrapping to 0.
    split_recent_left_age = s.left ? 0 : older(split_recent_left_age);
    split_recent_right_age = s.right ? 0 : older(split_recent_right_age);
    s = SplitTrace{};
}

// The 2048 bytes of a VRAM line in memory order.
inline const uint8_t* line_bytes(uint32_t line) { return reinterpret_cast<const uint8_t*>(&vram[(line & 511) * 1024]); }

}  // namespace

namespace gpu {

bool present_held_for_netplay(int card_hold, uint32_t resume_pc, uint32_t last_check_pc, uint32_t sticky_pc)
{
    if (card_hold) return true;
    const uint32_t pc = resume_pc ? resume_pc : last_check_pc ? last_check_pc : sticky_pc;
    return pc == 0x8006CD54u || pc == 0x800768C8u;
}

}  // namespace gpu

extern "C" {

void gpu_set_vblank_callback(GpuVblankCallback fn) { vblank_callback = fn; }

void gpu_vblank_tick(void)
{
    lcf ^= 1;
    gpu_timeline_note(1, static_cast<int32_t>(lcf), 0);
    // Needs the toggle above to come first: lcf going from 0 to 1 gives field 0, and going back to
    // 0 gives field 1.
    if (vertical_interlace) interlace_field = !lcf;
    publish_draw_offset_stats();
    age_split_evidence();
    gpustat_poll_count = 0;
    mod_runtime_on_vblank();
    psx_irq_raise(0, 0);
    if (!vblank_callback) return;
    if (psx_netplay_active()) {
        // A flag and not a count: several ticks before the next flush leave a single present owed.
        s_present_pending = true;
        return;
    }
    vblank_callback();
}

void gpu_vblank_flush_present(void)
{
    if (s_flushing_present || !s_present_pending || psx_get_in_exception()) return;
    if (psx_netplay_active() &&
        present_held_for_netplay(sio_hold_present_for_card(), psx_compiled_irq_resume_pc(),
                                 psx_last_irq_check_pc(), psx_netplay_rb_sticky_bb_pc()))
        return;
    s_flushing_present = true;
    while (s_present_pending) {
        // Cleared before the call, so a tick that arrives during the callback can set it again and
        // the loop presents once more.
        s_present_pending = false;
        if (!vblank_callback) break;
        vblank_callback();
    }
    s_flushing_present = false;
}

void gpu_vblank_clear_deferred_present(void)
{
    s_present_pending = false;
    s_flushing_present = false;
}

// If the callback is left without returning to the flush loop, the guard stays set and later
// flushes return at once. This lifts it and keeps a present that is still owed.
void gpu_vblank_release_present_flush_guard(void) { s_flushing_present = false; }

void gpu_vblank_arm_deferred_present(void)
{
    if (!s_present_pending) s_present_pending = true;
}

int gpu_vblank_present_pending(void) { return s_present_pending ? 1 : 0; }

void gpu_display_pixel_rgb(const GpuDisplayInfo* info, uint32_t x, uint32_t y, uint8_t* r, uint8_t* g,
                           uint8_t* b)
{
    uint8_t c[3] = {0, 0, 0};
    gr_vram_read_barrier();
    if (info && info->depth24) {
        // A pixel that would run past byte 2047 of the line stays black instead of wrapping. With
        // vram_x 0, x 681 uses bytes 2043 to 2045, while x 682 would need byte 2048. The test on x
        // also keeps 3 * x from overflowing.
        const uint32_t i = 2 * (info->vram_x & 1023) + 3 * x;
        if (x < 1024 && i + 2 < 2048) std::memcpy(c, line_bytes(y + info->vram_y) + i, 3);
    } else if (info) {
        // Unlike the 24-bit case, both coordinates wrap here: column 1030 reads column 6.
        const uint16_t p = vram[((y + info->vram_y) & 511) * 1024 + ((x + info->vram_x) & 1023)];
        if (const ColorLut* lut = gpu_display_color_lut()) {
            color_lut_map555(lut, p, &c[0], &c[1], &c[2]);
        } else {
            c[0] = static_cast<uint8_t>((p << 3) & 0xF8);
            c[1] = static_cast<uint8_t>((p >> 2) & 0xF8);
            c[2] = static_cast<uint8_t>((p >> 7) & 0xF8);
        }
    }
    if (r) *r = c[0];
    if (g) *g = c[1];
    if (b) *b = c[2];
}

uint32_t gpu_display_pixel_argb(const GpuDisplayInfo* info, uint32_t x, uint32_t y)
{
    uint8_t r, g, b;
    gpu_display_pixel_rgb(info, x, y, &r, &g, &b);
    return 0xFF000000u | static_cast<uint32_t>(r) << 16 | static_cast<uint32_t>(g) << 8 | b;
}

int gpu_display_is_depth24(void) { return static_cast<int>(display_depth & 1); }

void gpu_depth24_present_row(const GpuDisplayInfo* info, uint32_t row, uint32_t* out, uint32_t count)
{
    if (!info || !out || count == 0) return;
    const uint32_t s = (2 * info->vram_x) & 0x7FE;
    uint32_t n = 0;
    // At offset 2046 only two bytes are left, too few for a pixel, and the unsigned subtraction
    // below would wrap round. From offset 0 it gives 2045 / 3 + 1 = 682 pixels.
    if (s != 0x7FE) {
        n = (0x7FD - s) / 3 + 1;
        if (n > count) n = count;
        const uint8_t* bytes = line_bytes(info->vram_y + row) + s;
        for (uint32_t k = 0; k < n; ++k, bytes += 3)
            out[k] = 0xFF000000u | static_cast<uint32_t>(bytes[0]) << 16 | static_cast<uint32_t>(bytes[1]) << 8 |
                     bytes[2];
    }
    for (uint32_t k = n; k < count; ++k) out[k] = 0xFF000000u;
}

uint32_t gpu_depth24_rgb_limit(uint32_t x, uint32_t count)
{
    if (count == 0 || !(display_depth & 1)) return count;
    x &= 1023;
    if (s_d24_upload_x1 == 0 || s_d24_upload_x1 <= x) return 0;
    // A 24-bit pixel takes one and a half VRAM columns, and a partial one is dropped: an upload
    // reaching column 480 with x 0 gives 2 * 480 / 3 = 320.
    const uint32_t fit = 2 * (s_d24_upload_x1 - x) / 3;
    return fit < count ? fit : count;
}

void gpu_depth24_upload_span_reset(void) { s_d24_upload_x1 = 0; }

int gpu_depth24_present_hold_tick(void)
{
    if (s_d24_present_hold <= 0) return 0;
    --s_d24_present_hold;
    return 1;
}

void gpu_depth24_on_savestate_loaded(void) { s_d24_present_hold = 0; }

}  // extern "C"
