/*
 * Defines the function pointers named in the header's two lists and fills them by name through one
 * loader. The same lists expand into the definitions, the loading and the clearing, so an entry
 * added there takes part in all three. Setting a loader only stores it; the pointers change at the
 * next gl_api_load.
 */
#include "render_gl/gl_api.h"

#include <cstring>

#include "frontend/sdl_compat.h"

#define GL_API_DEFINE(type, name) type p_##name = nullptr;
GL_API_REQUIRED(GL_API_DEFINE)
GL_API_OPTIONAL(GL_API_DEFINE)
#undef GL_API_DEFINE

namespace {
GlApiLoader s_loader = nullptr;
}

void* gl_api_window_system_loader(const char* name) { return sdl3::GL_GetProcAddress(name); }

void gl_api_set_loader(GlApiLoader loader) { s_loader = loader; }

int gl_api_load(const char** missing)
{
    GlApiLoader load = s_loader ? s_loader : gl_api_window_system_loader;
    const char* first_missing = nullptr;
#define GL_API_LOAD_REQUIRED(type, name)                                  \
    p_##name = reinterpret_cast<type>(load(#name));                       \
    if (!p_##name && !first_missing) first_missing = #name;
#define GL_API_LOAD_OPTIONAL(type, name) p_##name = reinterpret_cast<type>(load(#name));
    // A miss does not stop the loading: the remaining pointers are still filled, and the first
    // missing name in list order is reported, or null when none is.
    GL_API_REQUIRED(GL_API_LOAD_REQUIRED)
    GL_API_OPTIONAL(GL_API_LOAD_OPTIONAL)
#undef GL_API_LOAD_REQUIRED
#undef GL_API_LOAD_OPTIONAL
    if (missing) *missing = first_missing;
    return first_missing == nullptr;
}

void gl_api_clear(void)
{
#define GL_API_CLEAR(type, name) p_##name = nullptr;
    GL_API_REQUIRED(GL_API_CLEAR)
    GL_API_OPTIONAL(GL_API_CLEAR)
#undef GL_API_CLEAR
}

int gl_has_extension(const char* name)
{
    // glGetStringi is itself optional; without it, every extension counts as absent.
    if (!p_glGetStringi) return 0;
    GLint n = 0;
    glGetIntegerv(GL_NUM_EXTENSIONS, &n);
    for (GLint i = 0; i < n; ++i) {
        const GLubyte* e = p_glGetStringi(GL_EXTENSIONS, (GLuint)i);
        if (e && std::strcmp(reinterpret_cast<const char*>(e), name) == 0) return 1;
    }
    return 0;
}

GLenum gl_drain_errors(void)
{
    GLenum first = GL_NO_ERROR;
    // A lost context can report errors forever; a bounded loop cannot hang.
    for (int i = 0; i < 64; ++i) {
        const GLenum e = glGetError();
        if (e == GL_NO_ERROR) break;
        if (first == GL_NO_ERROR) first = e;
    }
    return first;
}
