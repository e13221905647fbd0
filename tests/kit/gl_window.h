// A hidden SDL window for OpenGL tests: SDL's offscreen driver (EGL, no
// display needed), Mesa's software rasteriser with few threads so that
// parallel tests stay light, and the renderer's own context attributes.
#pragma once
#include <string>

struct SDL_Window;

namespace qtest {

// The environment every GL test process and child runs with.
constexpr const char* kGlSoftwareEnv[] = {"LIBGL_ALWAYS_SOFTWARE=1", "LP_NUM_THREADS=2"};

class GlWindow {
public:
    // Sets the environment above (LP_NUM_THREADS only when unset), starts
    // SDL's video on the offscreen driver and opens a window of w x h with the
    // renderer's context attributes. ok() is false when no OpenGL 3.3 context
    // can be made on it at all (error() says why).
    // probe_here false: the probe runs in a child process instead, so that
    // nothing of the GL driver is loaded here yet (Mesa reads some of its
    // environment once, with the first context).
    explicit GlWindow(int w = 640, int h = 480, bool probe_here = true);
    ~GlWindow();  // shuts the renderer down, closes the window and SDL
    GlWindow(const GlWindow&) = delete;
    GlWindow& operator=(const GlWindow&) = delete;

    bool ok() const { return ok_; }
    SDL_Window* window() const { return window_; }
    const std::string& error() const { return error_; }

private:
    SDL_Window* window_ = nullptr;
    bool ok_ = false;
    std::string error_;
};

// True when this machine can make an OpenGL 3.3 context on the offscreen
// driver; probed once per process, in a child process.
bool gl_context_available();

}  // namespace qtest

// Skips the test when no context can be made.
#define QTEST_REQUIRE_GL(win)                                                       \
    do {                                                                            \
        if (!(win).ok()) GTEST_SKIP() << "no OpenGL context: " << (win).error(); \
    } while (0)
