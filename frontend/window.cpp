/*
 * Works out the window's starting size, moves it between windowed, borderless and exclusive
 * fullscreen, and loads its icon from a PNG. A mode switch always passes through an ordinary
 * window, and the windowed geometry is kept in a state record that the caller must hand back on
 * each switch. The icon path is looked up once per process and then reused.
 */
#include "frontend/window.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "frontend/sdl_compat.h"
#include "platform/exe_path.h"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb_image.h>

namespace fs = std::filesystem;

SDL_Window* sdl_window = nullptr;
PsxWindowFullscreen s_window_fullscreen;
int32_t g_fullscreen = 1;

namespace {

// The error_code overload turns a missing or unreadable path into false instead of an exception.
bool regular_file(const fs::path& p)
{
    std::error_code ec;
    return fs::is_regular_file(p, ec) && !ec;
}

// The path is made absolute first because a bare name such as "game" has no parent of its own.
// Null, empty or failing input gives an empty path, which callers take as "try the next source".
fs::path parent_of_absolute(const char* path)
{
    if (!path || !*path) return {};
    std::error_code ec;
    const fs::path a = fs::absolute(path, ec);
    return ec ? fs::path{} : a.parent_path();
}

}  // namespace

void configure_core_gl_context_attributes()
{
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
}

// The 640 minimum is applied before the fit, so a small display can still push the width below it.
// The height is derived last from the final width, and integer division may lose a line.
void clamp_window_aspect_in(int* width, int* height, int num, int den, bool usable, int area_w,
                            int area_h)
{
    if (num <= 0 || den <= 0) num = 4, den = 3;
    usable = usable && area_w > 0;
    const bool with_height = usable && area_h > 0;
    int w = *width;
    if (w > 0) {
        w = w < 640 ? 640 : w;
    } else if (with_height) {
        // Picks a whole multiple of 240 lines, one for each 360 lines of usable height and at
        // least two. At 4:3 with 1400 usable lines, k is 3 and the size is 960x720.
        int k = area_h / 360;
        k = k < 2 ? 2 : k;
        w = k * 240 * num / den;
        w = w < 640 ? 640 : w;
    } else {
        w = 480 * num / den;
        w = w < 640 ? 640 : w;
    }
    if (with_height) {
        // The second step can only shrink the width, so the first limit still holds. A requested
        // 1920 at 4:3 in a 1920x1040 area would need 1440 lines, so it becomes 1386 wide and 1039
        // high.
        if (w > area_w) w = area_w;
        if (w * den / num > area_h) w = area_h * num / den;
    }
    *width = w;
    *height = den * w / num;
}

void clamp_window_aspect(int* width, int* height, int num, int den)
{
    SDL_Rect r{};
    const bool usable = sdl3::GetDisplayUsableBounds(sdl3::GetPrimaryDisplay(), &r) && r.w > 0;
    clamp_window_aspect_in(width, height, num, den, usable, r.w, r.h);
}

int psx_sdl_display_pixel_height(SDL_Window* window)
{
    sdl3::DisplayID id = window ? sdl3::GetDisplayForWindow(window) : 0;
    if (!id) id = sdl3::GetPrimaryDisplay();
    sdl3::DisplayMode m;
    if (!id || !sdl3::GetCurrentDisplayMode(id, &m)) return 0;
    // The mode's size is in screen units, so it is multiplied by the density and rounded: 1152 at
    // 1.25 gives 1440 pixels. A density that is not positive counts as 1.
    const double density = m.pixel_density > 0 ? m.pixel_density : 1.0;
    return (int)(m.h * density + 0.5);
}

int psx_window_fullscreen_set(SDL_Window* window, PsxWindowFullscreen* state, int mode)
{
    if (!window || !state || mode < 0 || mode > 2) return -1;
    if (mode == state->mode) return 0;
    // Saved only when leaving windowed mode; saving on a switch from 1 to 2 would overwrite the
    // windowed geometry with the borderless one.
    if (state->mode == 0) {
        const Uint32 flags = SDL_GetWindowFlags(window);
        state->bordered = (flags & SDL_WINDOW_BORDERLESS) == 0;
        state->resizable = (flags & SDL_WINDOW_RESIZABLE) != 0;
        state->maximized = (flags & SDL_WINDOW_MAXIMIZED) != 0;
        // A maximized window is restored first, and the sync waits for that to take effect, so
        // that the position and size read next are the normal ones.
        if (state->maximized) {
            SDL_RestoreWindow(window);
            sdl3::SyncWindow(window);
        }
        SDL_GetWindowPosition(window, &state->x, &state->y);
        SDL_GetWindowSize(window, &state->width, &state->height);
        state->cursor_visible = sdl3::CursorVisible();
    }
    const sdl3::DisplayID display = sdl3::GetDisplayForWindow(window);
    SDL_Rect bounds{};
    SDL_DisplayMode exclusive{};
    // The target display data is fetched before fullscreen state, border or resizability is
    // touched, so a failed query returns without changing them.
    if (mode == 1 && (!display || !sdl3::GetDisplayBounds(display, &bounds))) return -1;
    if (mode == 2) {
        sdl3::DisplayMode desk;
        if (!sdl3::GetDesktopDisplayMode(display, &desk) ||
            !sdl3::GetClosestFullscreenDisplayMode(display, desk.w, desk.h, desk.refresh_rate, &exclusive))
            return -1;
    }
    if (!sdl3::SetWindowFullscreen(window, false)) return -1;
    if (!sdl3::SetWindowFullscreenMode(window, mode == 2 ? &exclusive : nullptr)) return -1;
    SDL_RestoreWindow(window);
    sdl3::SyncWindow(window);
    // Borderless mode is an undecorated window laid over the display's bounds, not SDL fullscreen,
    // so it finishes here.
    if (mode == 1) {
        SDL_SetWindowBordered(window, SDL_FALSE);
        SDL_SetWindowResizable(window, SDL_FALSE);
        SDL_SetWindowPosition(window, bounds.x, bounds.y);
        SDL_SetWindowSize(window, bounds.w, bounds.h);
        sdl3::SyncWindow(window);
        state->mode = 1;
        sdl3::HideCursor();
        return 0;
    }
    // Shared by modes 0 and 2: the windowed look and geometry are put back even when exclusive
    // fullscreen follows.
    SDL_SetWindowBordered(window, state->bordered ? SDL_TRUE : SDL_FALSE);
    SDL_SetWindowResizable(window, state->resizable ? SDL_TRUE : SDL_FALSE);
    SDL_SetWindowSize(window, state->width, state->height);
    SDL_SetWindowPosition(window, state->x, state->y);
    if (mode == 2) {
        if (!sdl3::SetWindowFullscreen(window, true)) return -1;
    } else if (state->maximized) {
        SDL_MaximizeWindow(window);
    }
    // Recorded only after the last call that can fail, so a failed switch keeps the old mode and
    // can be tried again.
    state->mode = mode;
    if (mode == 0 && state->cursor_visible) sdl3::ShowCursor();
    else sdl3::HideCursor();
    return 0;
}

std::string window_icon_candidate(const std::string& base)
{
    const fs::path b = base;
    for (const fs::path& p : {b / "assets" / "quarrin.png", b / "quarrin.png", b / ".." / "assets" / "quarrin.png"})
        if (regular_file(p)) return p.string();
    return {};
}

const char* psx_window_icon_path(const char* argv0)
{
    // A separate flag is needed because an empty path is a valid result. Later calls ignore argv0,
    // and the returned pointer stays valid because the string is not changed again.
    static bool s_resolved = false;
    static std::string s_icon;
    if (s_resolved) return s_icon.c_str();
    s_resolved = true;
    // Each source is tried only while the base is still unknown. A base without an icon does not
    // lead on to the next source.
    fs::path base;
    const std::string self = Quarrin::platform_executable_path();
    if (!self.empty()) base = fs::path(self).parent_path();
    if (base.empty()) base = parent_of_absolute(std::getenv("APPIMAGE"));
    if (base.empty()) base = parent_of_absolute(argv0);
    if (base.empty()) base = sdl3::GetBasePath();
    if (base.empty()) base = ".";
    s_icon = window_icon_candidate(base.string());
    return s_icon.c_str();
}

void psx_apply_window_icon(SDL_Window* window, const char* argv0)
{
    const char* path = psx_window_icon_path(argv0);
    if (!window || !path || !*path) return;
    FILE* f = std::fopen(path, "rb");
    if (!f) return;
    std::vector<unsigned char> bytes;
    // Any seek, size or read failure leaves the buffer empty, so the file is closed in one place
    // before the check.
    if (std::fseek(f, 0, SEEK_END) == 0) {
        const long size = std::ftell(f);
        if (size > 0 && std::fseek(f, 0, SEEK_SET) == 0) {
            bytes.resize((size_t)size);
            if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) bytes.clear();
        }
    }
    std::fclose(f);
    if (bytes.empty() || bytes.size() > 0x7FFFFFFF) return;
    int w = 0, h = 0, channels = 0;
    // Asking for four channels makes the RGBA format and the w * 4 row length below right for any
    // PNG.
    unsigned char* px = stbi_load_from_memory(bytes.data(), (int)bytes.size(), &w, &h, &channels, 4);
    if (!px) return;
    // The surface only points at these pixels, so they are freed after it is destroyed.
    SDL_Surface* s = sdl3::CreateSurfaceFrom(w, h, SDL_PIXELFORMAT_RGBA32, px, w * 4);
    if (s) {
        SDL_SetWindowIcon(window, s);
        sdl3::DestroySurface(s);
    }
    stbi_image_free(px);
}
