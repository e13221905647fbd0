/*
 * Exercises the window helpers at three levels. The initial size calculation runs from a table
 * with no window, the icon search runs against a temporary directory tree, and the fullscreen
 * switch runs on an SDL window under the dummy video driver. The switch works through a state
 * struct that the caller keeps between calls: leaving windowed mode fills it, and the way back is
 * checked against the same geometry.
 */
#include "frontend/window.h"

#include "tests/kit/paths.h"

#include <SDL.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

TEST(Window, InitialSize)
{
    // The height follows from the truncated width: 480 x 16 / 9 gives 853, then 853 x 9 / 16 gives
    // 479, not 480. A request of 2000 is cut to 1600, whose height of 1200 exceeds 900, so the
    // result is 1200x900.
    struct Case {
        int request, num, den;
        bool usable;
        int area_w, area_h;
        int w, h;
    } cases[] = {
        {500, 4, 3, false, 0, 0, 640, 480},
        {0, 4, 3, true, 1920, 1040, 640, 480},    // k = 2
        {0, 4, 3, true, 2560, 1400, 960, 720},    // k = 3
        {0, 16, 9, true, 3840, 2100, 2133, 1199}, // k = 5: 5 x 240 x 16 / 9
        {0, 4, 3, false, 0, 0, 640, 480},
        {0, 16, 9, false, 0, 0, 853, 479},
        {2000, 4, 3, true, 1600, 900, 1200, 900},  // cut to the width, then to the height
        {800, 4, 3, true, 1920, 0, 800, 600},      // no usable height: no clamp
    };
    for (const Case& c : cases) {
        // The height starts at -1, so a call that never writes it fails the check.
        int w = c.request, h = -1;
        clamp_window_aspect_in(&w, &h, c.num, c.den, c.usable, c.area_w, c.area_h);
        EXPECT_EQ(w, c.w) << c.request << " on " << c.area_w << "x" << c.area_h;
        EXPECT_EQ(h, c.h) << c.request << " on " << c.area_w << "x" << c.area_h;
    }
}

TEST(Window, IconBesideTheExecutableUnderAssetsWins)
{
    qtest::TempDir dir;
    const fs::path base = fs::path(dir.path()) / "bin";
    fs::create_directories(base / "assets");
    fs::create_directories(fs::path(dir.path()) / "assets");
    EXPECT_EQ(window_icon_candidate(base.string()), "");
    // Files are added from lowest to highest priority, so each new one must displace an answer
    // that still exists on disk.
    qtest::write_file((fs::path(dir.path()) / "assets" / "quarrin.png").string(), "x");
    EXPECT_EQ(window_icon_candidate(base.string()), (base / ".." / "assets" / "quarrin.png").string());
    qtest::write_file((base / "quarrin.png").string(), "x");
    EXPECT_EQ(window_icon_candidate(base.string()), (base / "quarrin.png").string());
    qtest::write_file((base / "assets" / "quarrin.png").string(), "x");
    EXPECT_EQ(window_icon_candidate(base.string()), (base / "assets" / "quarrin.png").string());
    fs::create_directories(base / "assets" / "x.png");
    EXPECT_NE(window_icon_candidate((base / "assets" / "x.png").string()), (base / "assets" / "x.png").string());
}

class WindowModes : public ::testing::Test {
protected:
    void SetUp() override
    {
        // SDL chooses its video driver inside SDL_Init, so the variable must be set before it.
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
        window = SDL_CreateWindow("test", 40, 30, 640, 480, SDL_WINDOW_RESIZABLE);
        ASSERT_NE(window, nullptr) << SDL_GetError();
    }
    void TearDown() override
    {
        SDL_DestroyWindow(window);
        SDL_Quit();
    }
    // Null until creation succeeds, because TearDown runs even when an assertion in SetUp fails.
    SDL_Window* window = nullptr;
};

TEST_F(WindowModes, BorderlessAndBackRestoresTheWindow)
{
    PsxWindowFullscreen state;
    EXPECT_EQ(psx_window_fullscreen_set(window, &state, 0), 0);  // the current mode: nothing to do
    // A zero width shows that the no-op call saved no geometry.
    EXPECT_EQ(state.width, 0);
    EXPECT_EQ(psx_window_fullscreen_set(window, &state, 1), 0);
    EXPECT_EQ(state.mode, 1);
    EXPECT_EQ(state.x, 40);
    EXPECT_EQ(state.y, 30);
    EXPECT_EQ(state.width, 640);
    EXPECT_EQ(state.height, 480);
    EXPECT_EQ(state.resizable, 1);
    EXPECT_EQ(state.bordered, 1);
    EXPECT_EQ(psx_window_fullscreen_set(window, &state, 0), 0);
    EXPECT_EQ(state.mode, 0);
    int x = 0, y = 0, w = 0, h = 0;
    SDL_GetWindowPosition(window, &x, &y);
    SDL_GetWindowSize(window, &w, &h);
    EXPECT_EQ(x, 40);
    EXPECT_EQ(y, 30);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    EXPECT_EQ(SDL_GetWindowFlags(window) & SDL_WINDOW_BORDERLESS, 0u);
    EXPECT_NE(SDL_GetWindowFlags(window) & SDL_WINDOW_RESIZABLE, 0u);

    EXPECT_EQ(psx_window_fullscreen_set(window, &state, 3), -1);
    EXPECT_EQ(psx_window_fullscreen_set(nullptr, &state, 1), -1);
    EXPECT_GT(psx_sdl_display_pixel_height(window), 0);
}
