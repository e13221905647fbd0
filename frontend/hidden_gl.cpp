/*
 * Opens an invisible window, starts the OpenGL renderer on it and undoes both on close, holding
 * one reference to SDL's video subsystem for as long as the window exists.
 */
#include "frontend/hidden_gl.h"

#include <SDL.h>

#include <cstdio>

#include "frontend/window.h"
#include "render_gl/gl_renderer.h"

namespace {
SDL_Window* s_hidden = nullptr;
}

int hidden_gl_open(int dual_raster)
{
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        std::fprintf(stderr, "quarrin: hidden OpenGL SDL init failed: %s\n", SDL_GetError());
        return 0;
    }
    // Context attributes must be set before the window is created, because SDL applies them at
    // that point.
    configure_core_gl_context_attributes();
    s_hidden = SDL_CreateWindow("quarrin hidden OpenGL", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 640, 480,
                                SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (!s_hidden) {
        std::fprintf(stderr, "quarrin: hidden OpenGL window failed: %s\n", SDL_GetError());
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return 0;
    }
    gl_renderer_set_cpu_auth_dual(dual_raster);
    gl_renderer_set_swap_interval(0);
    if (gl_renderer_init_context(s_hidden)) return 1;
    // Reuses the normal close, so the renderer, window and subsystem are released together.
    hidden_gl_close();
    return 0;
}

void hidden_gl_close(void)
{
    if (!s_hidden) return;
    gl_renderer_shutdown();
    SDL_DestroyWindow(s_hidden);
    s_hidden = nullptr;
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}
