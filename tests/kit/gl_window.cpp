#include "tests/kit/gl_window.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/wait.h>
#include <unistd.h>

#include "frontend/sdl_compat.h"
#include "frontend/window.h"
#include "platform/system_libraries.h"
#include "render_gl/gl_renderer.h"

namespace qtest {

namespace {

void set_gl_environment()
{
    for (const char* kv : kGlSoftwareEnv) {
        const char* eq = std::strchr(kv, '=');
        const std::string name(kv, (size_t)(eq - kv));
        // The thread count may be chosen by the caller; software rendering may not.
        setenv(name.c_str(), eq + 1, name == "LIBGL_ALWAYS_SOFTWARE" ? 1 : 0);
    }
}

}  // namespace

GlWindow::GlWindow(int w, int h, bool probe_here)
{
    if (!probe_here && !gl_context_available()) {
        error_ = "the probe in a child process made no context";
        return;
    }
    set_gl_environment();
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "offscreen");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        error_ = std::string("SDL video: ") + SDL_GetError();
        return;
    }
    configure_core_gl_context_attributes();
    window_ = SDL_CreateWindow("quarrin GL test", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, w, h,
                               SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (!window_) {
        error_ = std::string("window: ") + SDL_GetError();
        return;
    }
    if (!probe_here) {
        ok_ = true;
        return;
    }
    // A context of our own first: the renderer's may fail on purpose in a test.
    sdl3::GLContext probe = sdl3::GL_CreateContext(window_);
    if (!probe) {
        error_ = std::string("context: ") + SDL_GetError();
        return;
    }
    sdl3::GL_MakeCurrent(window_, nullptr);
    sdl3::GL_DestroyContext(probe);
    ok_ = true;
}

GlWindow::~GlWindow()
{
    gl_renderer_shutdown();
    // The GL stack SDL loaded stays until the process exits: once SDL_Quit
    // unloads it, the driver's live allocations lose the globals that point
    // to them and the leak checker would report them without a library name.
    Quarrin::keep_system_libraries_loaded();
    if (window_) SDL_DestroyWindow(window_);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    SDL_Quit();
}

bool gl_context_available()
{
    static int available = -1;
    if (available < 0) {
        const pid_t pid = fork();
        if (pid == 0) {
            // Whether this machine can make a context at all, not under a
            // version a test forces on the driver.
            unsetenv("MESA_GL_VERSION_OVERRIDE");
            GlWindow probe(64, 64);
            _exit(probe.ok() ? 0 : 1);
        }
        int status = 0;
        while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        available = pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
    }
    return available == 1;
}

}  // namespace qtest
