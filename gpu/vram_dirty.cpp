/*
 * Keeps one dirty bit for each of 512 VRAM lines. Mark calls set bits, and a clear after reading
 * them starts the next interval. Switching tracking on marks everything dirty, because writes made
 * before then were not recorded.
 */
#include "gpu/vram_dirty.h"

#include <cstdlib>

extern "C" {

uint32_t g_psx_vram_dirty_tracking = 0;

}

namespace {

uint64_t s_mask[8];
// The mask is exact since the last clear; when false every line counts dirty.
bool s_all = true;
int s_verify = -1;

void set_all_ones()
{
    for (uint64_t& w : s_mask) w = ~0ull;
    s_all = false;
}

void mark_span(uint32_t first, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) gpu_vram_dirty_mark_row_impl(first + i);
}

}  // namespace

extern "C" {

void gpu_vram_dirty_set_tracking(int on)
{
    if (on) {
        set_all_ones();
        g_psx_vram_dirty_tracking = 1;
    } else {
        // The mask reads all zero while tracking is off; the queries still report dirty because
        // they test the switch first.
        for (uint64_t& w : s_mask) w = 0;
        g_psx_vram_dirty_tracking = 0;
        s_all = true;
    }
}

int gpu_vram_dirty_tracking(void) { return g_psx_vram_dirty_tracking ? 1 : 0; }

void gpu_vram_dirty_mark_row_impl(uint32_t line)
{
    line &= 511;
    s_mask[line >> 6] |= 1ull << (line & 63);
}

void gpu_vram_dirty_mark_rows(uint32_t first, uint32_t count)
{
    if (count == 0 || !g_psx_vram_dirty_tracking) return;
    if (count >= 512) {
        set_all_ones();
        return;
    }
    mark_span(first, count);
}

void gpu_vram_dirty_mark_all(void)
{
    if (g_psx_vram_dirty_tracking) set_all_ones();
}

void gpu_vram_dirty_mark_rect(int x, int y, int w, int h)
{
    (void)x;
    if (w <= 0 || h <= 0 || !g_psx_vram_dirty_tracking) return;
    if (h >= 512) {
        set_all_ones();
        return;
    }
    mark_span(static_cast<uint32_t>(y), static_cast<uint32_t>(h));
}

void gpu_vram_dirty_clear(void)
{
    if (!g_psx_vram_dirty_tracking) return;
    for (uint64_t& w : s_mask) w = 0;
    s_all = true;
}

int gpu_vram_dirty_any(void)
{
    if (!g_psx_vram_dirty_tracking || !s_all) return 1;
    for (uint64_t w : s_mask)
        if (w) return 1;
    return 0;
}

uint32_t gpu_vram_dirty_row_count(void)
{
    if (!g_psx_vram_dirty_tracking || !s_all) return 512;
    uint32_t n = 0;
    for (uint64_t w : s_mask) n += static_cast<uint32_t>(__builtin_popcountll(w));
    return n;
}

const uint64_t* gpu_vram_dirty_mask(void) { return s_mask; }

int gpu_vram_dirty_verify_enabled(void)
{
    if (s_verify < 0) {
        const char* v = std::getenv("PSX_NET_VRAM_DIRTY_VERIFY");
        // Unset, empty or starting with '0' means off; the result is cached, so later environment
        // changes have no effect.
        s_verify = (v && v[0] && v[0] != '0') ? 1 : 0;
    }
    return s_verify;
}

}  // extern "C"
