/*
 * Brings the guest's current display to the window. present_display reads the display state,
 * records the frame in a ring and picks a route: black for a disabled display, a direct present by
 * the OpenGL or Vulkan renderer, or a picture staged in sdl_pixel_buf. Staged pictures outside the
 * Vulkan route may be smoothed or blended in place before they go to OpenGL or the SDL renderer.
 * The SDL renderer, texture and staging buffer are shared globals, created or grown on demand by
 * the ensure functions. depth24_cutover_tick must run before the frame's rows are finished,
 * because it sets the count of blank pictures that depth24_finish_rows uses up.
 */
#include "frontend/present.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "debug/gpu_timeline.h"
#include "debug/latency_ring.h"
#include "devices/mdec/mdec.h"
#include "frontend/frame_pacing.h"
#include "frontend/frontend_services.h"
#include "frontend/frontend_state.h"
#include "frontend/netplay_frame.h"
#include "frontend/png_writer.h"
#include "frontend/present_shot.h"
#include "frontend/sdl_compat.h"
#include "frontend/window.h"
#include "gpu/gr_backend.h"
#include "gpu/vk_renderer.h"
#include "gpu/widescreen.h"
#include "render_gl/gl_renderer.h"
#include "savestate/host_osd.h"
#include "savestate/rewind.h"
#include "savestate/savestate.h"

extern uint64_t s_frame_count;

SDL_Renderer* sdl_renderer = nullptr;
SDL_Texture* sdl_texture = nullptr;
int32_t sdl_texture_width = 0, sdl_texture_height = 0;
uint32_t* sdl_pixel_buf = nullptr;
size_t sdl_pixel_buf_capacity = 0;
int32_t g_logical_w = 640;

int32_t g_video_scale = 1;
int32_t g_video_aa = 1;
int32_t g_video_fmv_filter = 0;
int32_t g_video_depth24_trailing_margin = 8;
int32_t g_smooth_60fps = 0;
int32_t g_video_aspect_num = 4, g_video_aspect_den = 3;

// Non-zero once black has been shown for the current disabled stretch, so that further disabled
// frames present nothing; the next enabled frame clears it.
int32_t s_disabled_frame_presented = 0;
int32_t s_force_present_after_load = 0;
uint32_t g_present_slow_count = 0;
SDL_Rect s_sw_hold_src{}, s_sw_hold_dst{};
int32_t s_sw_hold_valid = 0;
uint64_t s_pres_ring_total = 0;

namespace {

constexpr uint32_t kBlack = 0xFF000000u;
// Pixels of one unscaled staging picture; a scale of 2 needs four times as many.
constexpr size_t kStagingBase = 640 * 576;
constexpr uint32_t kBlendMaxPixels = 327680;

// Scale mode last set on the texture: 1 nearest, 0 linear, -1 not set yet. It saves a redundant
// call per frame and must follow the texture when that is recreated.
int s_sw_scale_nearest = -1;
std::unique_ptr<PresentRingEntry[]> s_pres_ring;  // allocated at the first present

// 24-bit cut-over: the first two pictures of a movie that starts after a pause are black.
int32_t s_d24_cutover_blank = 0;
// Starts true, so the first movie gets its black pictures without a pause before it.
bool s_d24_saw_gap = true;
bool s_d24_prev_mdec = false;

std::vector<uint32_t> s_blend_prev;  // the frame blend's previous picture
// Pixel count of the stored picture; 0 means that there is nothing to blend with yet.
uint32_t s_blend_prev_px = 0;
std::vector<uint32_t> s_black_pad;

bool frame_blend_enabled()
{
    // The environment is read once, on the first call; later changes to the variable have no
    // effect.
    static const bool on = [] {
        const char* v = std::getenv("PSX_FRAME_BLEND");
        return v && v[0] == '1';
    }();
    return on;
}

// Halves each colour channel before adding, so no sum can carry into its neighbour; the mask drops
// the bits shifted in from the channel above. The low bits are lost: two 0xFF channels give 0x7F +
// 0x7F = 0xFE. Alpha is forced to opaque.
uint32_t average(uint32_t a, uint32_t b) { return ((a >> 1) & 0x7F7F7F) + ((b >> 1) & 0x7F7F7F) + kBlack; }

uint16_t cap16(int32_t v) { return v < 0 ? 0 : v > 65535 ? 65535 : (uint16_t)v; }

// Reads the picture back from the renderer, so it must run after drawing and before
// SDL_RenderPresent, which leaves the back buffer undefined.
bool write_screenshot(const char* path)
{
    SDL_Surface* shot = sdl3::RenderReadPixels(sdl_renderer);
    SDL_Surface* rgb = sdl3::ConvertSurface(shot, SDL_PIXELFORMAT_RGB24);
    sdl3::DestroySurface(shot);
    if (!rgb) return false;
    const size_t row = (size_t)rgb->w * 3;
    std::vector<uint8_t> packed;
    bool ok = false;
    try {
        packed.resize(row * (size_t)rgb->h);
    } catch (const std::bad_alloc&) {
        sdl3::DestroySurface(rgb);
        return false;
    }
    // Surface rows may be padded to pitch, while the PNG writer expects them tightly packed, hence
    // the copy row by row.
    for (int y = 0; y < rgb->h; ++y)
        std::memcpy(&packed[row * (size_t)y], (const uint8_t*)rgb->pixels + (size_t)y * rgb->pitch, row);
    const uint32_t w = (uint32_t)rgb->w, h = (uint32_t)rgb->h;
    sdl3::DestroySurface(rgb);
    if (FILE* f = std::fopen(path, "wb")) {
        ok = png_write_rgb(f, packed.data(), w, h) == 1;
        // fclose stands first in the condition so that the file is closed even when the write
        // failed; its own failure also counts, since it flushes the last bytes.
        ok = std::fclose(f) == 0 && ok;
    }
    return ok;
}

void present_black()
{
    if (g_gl_active) {
        gl_renderer_present_blank();
    } else if (g_vk_active) {
        vk_renderer_present_blank();
    } else if (ensure_sw_sdl_present() == 0) {
        SDL_SetRenderDrawColor(sdl_renderer, 0, 0, 0, 255);
        SDL_RenderClear(sdl_renderer);
        host_osd_draw_sdl(sdl_renderer);
        SDL_RenderPresent(sdl_renderer);
    }
}

// Uploads the staged picture, which is out_w by out_h pixels after scaling, and draws it with the
// overlay. present_h is the unscaled height, which the destination rectangle needs.
void software_present(const GpuDisplayInfo& d, int out_w, int out_h, int present_h, bool flag43)
{
    if ((!sdl_renderer || !sdl_texture) && ensure_sw_sdl_present() != 0) return;
    if (!sdl_renderer || !sdl_texture) return;
    if (ensure_sdl_present_texture(out_w < 1 ? 1 : out_w, out_h < 1 ? 1 : out_h) != 0) return;
    const SDL_Rect src{0, 0, out_w, out_h};
    SDL_UpdateTexture(sdl_texture, &src, sdl_pixel_buf, out_w * 4);
    gpu_timeline_note(6, 3, (int32_t)(d.vram_y << 16 | d.vram_x));

    const int pres_scale = g_video_scale < 1 ? 1 : g_video_scale;
    // One black row under the picture keeps linear filtering from reading stale texels.
    if (out_h < pres_scale * 576 && out_h < sdl_texture_height) {
        if (s_black_pad.size() < (size_t)out_w) s_black_pad.resize((size_t)out_w, kBlack);
        const SDL_Rect pad{0, out_h, out_w, 1};
        SDL_UpdateTexture(sdl_texture, &pad, s_black_pad.data(), out_w * 4);
    }
    const SDL_Rect dst = present_dest_rect(flag43, present_h, pres_scale, g_logical_w);
    // 24-bit pictures are drawn with nearest sampling even when smoothing is on.
    const int nearest = !g_video_aa || d.depth24 ? 1 : 0;
    if (nearest != s_sw_scale_nearest) {
        sdl3::SetTextureScaleMode(sdl_texture, nearest ? sdl3::SCALEMODE_NEAREST : sdl3::SCALEMODE_LINEAR);
        s_sw_scale_nearest = nearest;
    }
    SDL_SetRenderDrawColor(sdl_renderer, 0, 0, 0, 255);
    SDL_RenderClear(sdl_renderer);
    psx_sdl_render_copy(sdl_renderer, sdl_texture, &src, &dst);
    host_osd_draw_sdl(sdl_renderer);

    char path[512];
    // Taken after the overlay is drawn, so the screenshot includes it.
    if (present_shot_take(path, sizeof path)) present_shot_done(write_screenshot(path) ? 1 : 0);

    // These rectangles describe the picture the texture now holds, so they are set only after a
    // completed draw.
    s_sw_hold_src = src;
    s_sw_hold_dst = dst;
    s_sw_hold_valid = 1;

    latency_ring_mark(2);
    // Only the present call itself is timed. A wait that is too long, too often, makes
    // present_note_duration ask for vsync to be turned off, and the flag then stops further
    // counting.
    const uint64_t t0 = SDL_GetPerformanceCounter();
    SDL_RenderPresent(sdl_renderer);
    const uint64_t t1 = SDL_GetPerformanceCounter();
    latency_ring_mark(3);
    netplay_note_present();
    const uint64_t f = SDL_GetPerformanceFrequency();
    if (present_note_duration(f ? (t1 - t0) * 1000 / f : 0) && sdl3::SetRenderVSync(sdl_renderer, 0))
        g_present_vsync_disabled = 1;
}

}  // namespace

// Returns 1 when vsync should go. 250 ms is still accepted and 251 ms counts as slow; the third
// slow present triggers. Fast presents in between do not lower the count.
int present_note_duration(uint64_t ms)
{
    if (g_present_vsync_disabled || ms <= 250) return 0;
    return ++g_present_slow_count >= 3 ? 1 : 0;
}

// Claims the next ring slot, overwriting the oldest entry once the ring is full. The returned
// pointer lets the caller correct the record later in the same frame, as present_display does when
// the wide picture falls back.
PresentRingEntry* present_ring_commit(uint8_t kind, uint16_t display_width, uint16_t present_height,
                                      uint16_t present_width)
{
    if (!s_pres_ring) s_pres_ring.reset(new PresentRingEntry[PRESENT_RING_SIZE]());
    GpuWsDebug dbg;
    gpu_ws_get_debug(&dbg);
    PresentRingEntry& e = s_pres_ring[s_pres_ring_total % PRESENT_RING_SIZE];
    e = PresentRingEntry{};
    e.frame = (uint32_t)s_frame_count;
    e.display_width = display_width;
    e.present_height = present_height;
    e.present_width = present_width;
    e.nw_extra = cap16(dbg.nw_extra);
    e.kind = kind;
    e.gameplay = (uint8_t)dbg.gameplay_detected;
    e.presenting_43 = (uint8_t)dbg.presenting_43;
    const int64_t since = (int64_t)s_frame_count - (int64_t)dbg.last_tag_stamp;
    // A distance outside the 32-bit range, in either direction, is stored as 0x7FFFFFFF.
    e.frames_since_tag = since > 0x7FFFFFFF || since < -0x7FFFFFFF - 1 ? 0x7FFFFFFF : (int32_t)since;
    e.gte_prev_verts = cap16(dbg.gte_prev_verts);
    e.prev_offscreen_polys = cap16(dbg.prev_offscreen_polys);
    ++s_pres_ring_total;
    return &e;
}

// back counts from the newest entry, which is 0. Null is returned for entries not yet written or
// already overwritten.
const PresentRingEntry* present_ring_get(uint64_t back)
{
    if (!s_pres_ring || back >= s_pres_ring_total || back >= PRESENT_RING_SIZE) return nullptr;
    return &s_pres_ring[(s_pres_ring_total - 1 - back) % PRESENT_RING_SIZE];
}

bool ensure_sdl_pixel_buf_capacity(size_t pixels)
{
    if (pixels <= sdl_pixel_buf_capacity) return true;
    // The first test keeps pixels * 4 from wrapping. When realloc fails, the old buffer and its
    // capacity stay valid.
    void* p = pixels > SIZE_MAX / 4 ? nullptr : std::realloc(sdl_pixel_buf, pixels * 4);
    if (!p) {
        std::printf("quarrin: failed to allocate %zu present pixels\n", pixels);
        return false;
    }
    sdl_pixel_buf = (uint32_t*)p;
    sdl_pixel_buf_capacity = pixels;
    return true;
}

int ensure_sdl_present_texture(int width, int height)
{
    if (sdl_texture && width <= sdl_texture_width && height <= sdl_texture_height) return 0;
    // Each dimension only grows, so alternating picture sizes do not recreate the texture every
    // time: 640x576 followed by a request for 720x480 gives 720x576.
    const int w = width > sdl_texture_width ? width : sdl_texture_width;
    const int h = height > sdl_texture_height ? height : sdl_texture_height;
    SDL_Texture* t = sdl_renderer ? SDL_CreateTexture(sdl_renderer, SDL_PIXELFORMAT_ARGB8888,
                                                      SDL_TEXTUREACCESS_STREAMING, w, h)
                                  : nullptr;
    if (!t) {
        std::printf("quarrin: SDL_CreateTexture %dx%d failed: %s\n", w, h, SDL_GetError());
        return -1;
    }
    sdl3::SetTextureScaleMode(t, g_video_aa ? sdl3::SCALEMODE_LINEAR : sdl3::SCALEMODE_NEAREST);
    s_sw_scale_nearest = g_video_aa ? 0 : 1;
    // The old texture goes only after the new one exists, so a failed creation leaves the previous
    // one usable.
    if (sdl_texture) SDL_DestroyTexture(sdl_texture);
    sdl_texture = t;
    sdl_texture_width = w;
    sdl_texture_height = h;
    return 0;
}

void psx_sdl_render_copy(SDL_Renderer* renderer, SDL_Texture* texture, const SDL_Rect* src,
                         const SDL_Rect* dst)
{
    SDL_FRect s, d;
    if (src) s = SDL_FRect{(float)src->x, (float)src->y, (float)src->w, (float)src->h};
    if (dst) d = SDL_FRect{(float)dst->x, (float)dst->y, (float)dst->w, (float)dst->h};
    sdl3::RenderTexture(renderer, texture, src ? &s : nullptr, dst ? &d : nullptr);
}

SDL_Renderer* psx_sdl_create_renderer(SDL_Window* window, int flags, uint32_t)
{
    SDL_Renderer* r = sdl3::CreateRenderer(window, nullptr);
    if (r && (unsigned)flags >= 2) sdl3::SetRenderVSync(r, 1);
    return r;
}

// Creates whichever of renderer, texture and staging buffer is missing and returns 0 when all
// exist, -1 otherwise. Repeated calls are cheap, and a call after a partial failure continues with
// what is still absent.
int ensure_sw_sdl_present()
{
    if (!sdl_window) return -1;
    const int scale = g_video_scale < 1 ? 1 : g_video_scale;
    if (!sdl_renderer) {
        SDL_SetHint("SDL_RENDER_DRIVER", "opengl");
        sdl_renderer = sdl3::CreateRenderer(sdl_window, nullptr);
        if (sdl_renderer && psx_present_vsync_owns_cadence()) sdl3::SetRenderVSync(sdl_renderer, 1);
        if (!sdl_renderer) sdl_renderer = sdl3::CreateRenderer(sdl_window, nullptr);
        if (!sdl_renderer) {
            std::fprintf(stderr, "quarrin: netplay SW present: SDL_CreateRenderer failed: %s\n", SDL_GetError());
            return -1;
        }
        // The logical canvas is 480 lines per scale step, with its width from the aspect ratio: at
        // scale 1, 4:3 gives 640 and 16:9 gives 853. present_dest_rect works in these same
        // coordinates, so g_logical_w must match.
        const int lh = scale * 480;
        int lw = g_video_aspect_den > 0 ? g_video_aspect_num * lh / g_video_aspect_den : 0;
        if (lw <= 0) lw = 640;
        g_logical_w = lw;
        sdl3::SetRenderLogicalPresentation(sdl_renderer, lw, lh, sdl3::LOGICAL_PRESENTATION_LETTERBOX);
    }
    if (!sdl_texture && ensure_sdl_present_texture(scale * 640, scale * 576) != 0) {
        std::fprintf(stderr, "quarrin: netplay SW present: SDL_CreateTexture failed: %s\n", SDL_GetError());
        return -1;
    }
    if (!sdl_pixel_buf) {
        const size_t s = scale > 4 ? 4 : (size_t)scale;
        if (!ensure_sdl_pixel_buf_capacity(s * s * kStagingBase)) {
            std::fprintf(stderr, "quarrin: netplay SW present: staging alloc failed\n");
            return -1;
        }
    }
    return 0;
}

// Arms two black pictures when movie decoding starts after a gap. A gap is a frame outside 24-bit
// mode or one where mdec_recently_active(30) reports nothing; a shorter pause in decoding does not
// arm them again.
void depth24_cutover_tick(int depth24)
{
    if (!depth24) {
        s_d24_cutover_blank = 0;
        s_d24_saw_gap = true;
        s_d24_prev_mdec = false;
        return;
    }
    const bool active = mdec_recently_active(3) != 0;
    if (!mdec_recently_active(30)) s_d24_saw_gap = true;
    if (active && !s_d24_prev_mdec && s_d24_saw_gap) {
        s_d24_cutover_blank = 2;
        s_d24_saw_gap = false;
    }
    s_d24_prev_mdec = active;
}

void depth24_stage_scanout(const GpuDisplayInfo* info, uint32_t* dst, uint32_t width)
{
    if (!info || !dst || width == 0 || info->frame_height == 0) return;
    // The whole frame is blacked first because the picture may cover only part of it. With
    // frame_height 240, frame_top 16 and height 208, rows 0 to 15 and 224 to 239 stay black.
    for (size_t i = 0; i < (size_t)info->frame_height * width; ++i) dst[i] = kBlack;
    uint32_t rows = 0;
    for (; info->frame_top + rows < info->frame_height && rows < info->height; ++rows)
        gpu_depth24_present_row(info, info->skip_lines + rows, dst + (size_t)(info->frame_top + rows) * width,
                                width);
    depth24_finish_rows(dst + (size_t)info->frame_top * width, width, rows,
                        gpu_depth24_rgb_limit(info->vram_x, width));
}

// Blackens the right edge of finished 24-bit rows, or the whole rows while a cut-over blank is
// pending. Each call with a usable size consumes one blank, so it should run once per picture.
void depth24_finish_rows(uint32_t* first_row, uint32_t width, uint32_t rows, uint32_t rgb_limit)
{
    if (width < 8 || rows == 0) return;
    uint32_t keep = width;
    if (s_d24_cutover_blank > 0) {
        --s_d24_cutover_blank;
        keep = 0;
    } else {
        const uint32_t m = (uint32_t)(g_video_depth24_trailing_margin < 0 ? 0 : g_video_depth24_trailing_margin);
        // A margin of 0 turns the trimming off entirely, the RGB limit included.
        if (m == 0 || m >= width) return;
        keep = width - m;
        // The tighter bound wins: width 320 with margin 8 keeps 312 columns, and an RGB limit of
        // 300 reduces that to 300.
        if (rgb_limit != 0 && rgb_limit < width && rgb_limit < keep) keep = rgb_limit;
    }
    for (uint32_t r = 0; r < rows; ++r)
        for (uint32_t x = keep; x < width; ++x) first_row[(size_t)r * width + x] = kBlack;
}

// Centres a 4:3 picture on the logical canvas, or fills its width otherwise. At scale 1 on an 853
// wide canvas, a 4:3 picture is 640 wide at x = 106. With a height of 224 it becomes 448 lines at
// y = 16; from 240 lines on it fills the full 480.
SDL_Rect present_dest_rect(bool native_43, int present_height, int scale, int logical_w)
{
    SDL_Rect dst;
    dst.h = scale * 480;
    dst.w = native_43 ? scale * 640 : logical_w;
    dst.x = (logical_w - dst.w) / 2;
    dst.y = 0;
    if (native_43 && present_height >= 1 && present_height <= 239) {
        int h = present_height * scale * 480 / 240;
        h = h < 1 ? 1 : h;
        dst.y = (dst.h - h) / 2;
        dst.h = h;
    }
    return dst;
}

uint64_t smooth_60_hash(const uint32_t* pixels, uint32_t count)
{
    // Hashes a sample of the pixels: 76800 pixels give a step of 18 and 4267 samples. Equal hashes
    // therefore do not prove equal pictures, and smooth_60_present confirms them with a full
    // compare.
    const uint32_t step = count / 4096 > 1 ? count / 4096 : 1;
    uint64_t h = 0x14650FB0739D0383ull;
    for (uint32_t i = 0; i < count; i += step) h = (h ^ pixels[i]) * 0x100000001B3ull;
    return (h ^ count) * 0x100000001B3ull;
}

// Softens motion that advances every second frame by changing the picture in place. It blends only
// when a new picture follows a repeated one: A A B B is shown as A, A, the average of A and B,
// then B. Content that changes every frame has no repeat and passes unchanged.
void smooth_60_present(uint32_t* pixels, uint32_t width, uint32_t height, bool allowed)
{
    Smooth60State& st = g_smooth_60_state;
    const uint32_t count = width * height;
    if (!allowed || !g_smooth_60fps || count == 0) {
        // Dropping the history here keeps a later picture from being blended with one from before
        // the interruption.
        if (st.valid) st.reset();
        return;
    }
    const uint64_t hash = smooth_60_hash(pixels, count);
    auto keep = [&] {
        st.prev_pixels.assign(pixels, pixels + count);
        st.prev_hash = hash;
        st.prev_was_repeat = false;
    };
    if (!st.valid || st.width != (int32_t)width || st.height != (int32_t)height) {
        keep();
        st.width = (int32_t)width;
        st.height = (int32_t)height;
        st.valid = true;
        return;
    }
    if (hash == st.prev_hash && std::memcmp(st.prev_pixels.data(), pixels, (size_t)count * 4) == 0) {
        st.prev_was_repeat = true;
        return;
    }
    if (st.prev_was_repeat) {
        const uint32_t step = count / 4096 > 1 ? count / 4096 : 1;
        uint64_t samples = 0, changed = 0, sum = 0;
        for (uint32_t i = 0; i < count; i += step) {
            const uint32_t a = st.prev_pixels[i], b = pixels[i];
            auto ch = [](uint32_t v, int s) { return (int)((v >> s) & 0xFF); };
            const int d = std::abs(ch(a, 16) - ch(b, 16)) + std::abs(ch(a, 8) - ch(b, 8)) +
                          std::abs(ch(a, 0) - ch(b, 0));
            // d is the summed difference of the three channels, 0 to 765; a sample counts as
            // strongly changed from 321 on.
            changed += d >= 321;
            sum += (uint64_t)d;
            ++samples;
        }
        // Blending is skipped as a scene cut only if more than three quarters of the samples
        // changed strongly and the mean difference exceeds 360. Full black to full white, 765 at
        // each sample, is such a cut.
        if (samples == 0 || changed * 4 <= samples * 3 || sum <= 360 * samples) {
            for (uint32_t i = 0; i < count; ++i) {
                const uint32_t now = pixels[i];
                pixels[i] = average(st.prev_pixels[i], now);
                // The history keeps the unblended pixel, and the hash taken before blending
                // matches it; otherwise the next repeat would not be recognised.
                st.prev_pixels[i] = now;
            }
            st.prev_hash = hash;
            st.prev_was_repeat = false;
            if (!st.announced) {
                st.announced = true;
                std::printf("quarrin: 60 FPS smoothing active (guest timing preserved)\n");
            }
            return;
        }
    }
    keep();
}

void present_display()
{
    GpuDisplayInfo d;
    gpu_get_display_info(&d);
    // Runs before the disabled check too, so the gap tracking also advances on frames that show
    // nothing.
    depth24_cutover_tick((int)d.depth24);

    if (d.width == 0 || d.height == 0 || d.disabled) {
        if (g_smooth_60_state.valid) g_smooth_60_state.reset();
        present_ring_commit(0, cap16((int32_t)d.width), cap16((int32_t)d.height), 0);
        // Black goes out on the first disabled frame, or again when a load forces a present.
        if (!s_disabled_frame_presented || s_force_present_after_load) {
            s_disabled_frame_presented = 1;
            s_force_present_after_load = 0;
            present_black();
        }
        return;
    }
    s_disabled_frame_presented = 0;
    s_force_present_after_load = 0;
    // A 24-bit picture is presented with its full frame height, including the black rows that
    // depth24_stage_scanout leaves around it.
    const int present_h = (int)(d.depth24 && d.frame_height ? d.frame_height : d.height);
    const bool native43 = d.depth24 || g_ws_engaged || gpu_ws_present_native_43();
    if (g_gl_active) gl_renderer_set_interpolation_suspended(native43 || mdec_recently_active(2));
    bool native_wide = !native43 && !g_ws_engaged && gpu_ws_native_wide_active() && gr_wide_supported();
    const int present_w = (int)d.width + (native_wide ? gpu_ws_nw_extra() : 0);

    int scale = gr_scale() > g_video_scale ? gr_scale() : g_video_scale;
    scale = scale < 1 ? 1 : scale > 4 ? 4 : scale;
    const size_t rows = (size_t)(present_h > (int)d.height ? present_h : (int)d.height);
    // Reserves room for the largest scale this frame may need, capped at 4, before a route is
    // chosen, so the frame is dropped when memory is short.
    if (!ensure_sdl_pixel_buf_capacity((size_t)scale * scale * rows * (size_t)present_w)) return;
    const bool projection = g_ws_engaged ? false : g_ws_native_wide != 0;
    const bool flag43 = native43 || projection;
    PresentRingEntry* rec = present_ring_commit(native43 ? 1 : native_wide ? 2 : 3, cap16((int32_t)d.width),
                                                cap16(present_h), cap16(present_w));

    if (g_gl_active && !g_gl_fbo_present && !d.depth24) {
        if (!native_wide) {
            gl_renderer_present_vram((int)d.vram_x, (int)d.vram_y, present_w, (int)d.height, g_video_aa, flag43);
            netplay_note_present();
            return;
        }
        // When this returns 0 the frame is not lost: control falls through to the staging path
        // below.
        if (gl_renderer_present_wide_fbo((int)d.vram_x, (int)d.vram_y, (int)d.height, g_video_aa)) {
            netplay_note_present();
            return;
        }
    }
    // Has to come before the staging code, which reads the display through the CPU side.
    if (g_gl_active && !d.depth24) gl_renderer_sync_cpu();
    if (g_vk_active) {
        if (d.depth24) {
            depth24_stage_scanout(&d, sdl_pixel_buf, (uint32_t)present_w);
            vk_renderer_present_cpu(sdl_pixel_buf, present_w, present_h, native43);
        } else if (!native_wide || !vk_renderer_present_wide((int)d.vram_x, (int)d.vram_y, (int)d.height, g_video_aa)) {
            vk_renderer_present_vram((int)d.vram_x, (int)d.vram_y, present_w, (int)d.height, g_video_aa, flag43);
        }
        netplay_note_present();
        return;
    }

    // Software staging (also feeds the OpenGL presenter when it cannot read VRAM itself).
    int stage = g_gl_active || d.depth24 || g_video_scale < 2 ? 1 : g_video_scale;
    int out_w = (int)d.width;
    bool rendered_wide = false;
    if (native_wide) {
        const int gs = gr_scale() < 1 ? 1 : gr_scale();
        // The renderer's own scale is not capped at 4 here, so the size is checked against the
        // buffer before anything is rendered into it.
        const size_t need = (size_t)gs * d.height * (size_t)gs * (size_t)present_w;
        if (need <= sdl_pixel_buf_capacity &&
            gr_render_wide_display(sdl_pixel_buf, gs * present_w * 4, (int)d.vram_x, (int)d.vram_y,
                                   (int)d.height) > 0) {
            stage = gs;
            out_w = present_w;
            rendered_wide = true;
        } else {
            // The ring entry was committed as wide; it is corrected to the normal-width picture
            // that is actually staged.
            rec->kind = 3;
            rec->fallback = 1;
            rec->present_width = cap16((int32_t)d.width);
        }
    }
    if (!rendered_wide) {
        if (stage >= 2) {
            gr_render_display_hires(sdl_pixel_buf, stage * (int)d.width * 4, (int)d.vram_x, (int)d.vram_y,
                                    (int)d.width, (int)d.height);
        } else if (d.depth24) {
            depth24_stage_scanout(&d, sdl_pixel_buf, d.width);
        } else {
            uint32_t* p = sdl_pixel_buf;
            for (uint32_t y = 0; y < d.height; ++y)
                for (uint32_t x = 0; x < d.width; ++x) *p++ = gpu_display_pixel_argb(&d, x, y);
        }
    }
    const int ow = out_w * stage, oh = present_h * stage;
    const bool software = !g_gl_active;
    // Smoothing comes before the frame blend, and the blend is off whenever smoothing is on, so a
    // picture is not averaged twice.
    smooth_60_present(sdl_pixel_buf, (uint32_t)ow, (uint32_t)oh, software && !d.depth24 && !native43);
    if (frame_blend_enabled() && software && !d.depth24 && stage == 1 && !rendered_wide && !g_smooth_60fps) {
        const uint32_t n = (uint32_t)(ow * oh);
        if (n <= kBlendMaxPixels) {
            if (s_blend_prev.size() < kBlendMaxPixels) s_blend_prev.resize(kBlendMaxPixels);
            for (uint32_t i = 0; i < n; ++i) {
                const uint32_t now = sdl_pixel_buf[i];
                // Blends only with a predecessor of the same pixel count; the first picture, or
                // one after a size change, is just stored. The store below keeps the unblended
                // pixel, so each output mixes two pictures and leaves no longer trail.
                if (s_blend_prev_px == n) sdl_pixel_buf[i] = average(s_blend_prev[i], now);
                s_blend_prev[i] = now;
            }
            s_blend_prev_px = n;
        }
    }
    if (g_gl_active) {
        gl_renderer_set_fmv_filter(g_video_fmv_filter);
        gl_renderer_present(sdl_pixel_buf, ow, oh, g_video_aa, flag43, 0);
        netplay_note_present();
        return;
    }
    software_present(d, ow, oh, present_h, flag43);
}
