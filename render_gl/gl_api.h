// The OpenGL entry points the renderer calls.
//
// OpenGL 1.1 functions come straight from the GL library (GLVND's libOpenGL,
// which dispatches to whichever of GLX or EGL made the context current). Every
// later function is loaded by name through the window system's loader into a
// pointer named p_ plus its GL name, after a context is current: the required
// ones fail initialisation when missing, the optional ones may stay null and
// their callers test them.
#pragma once
#include <GL/gl.h>  // also brings glext.h: the types of the loaded functions

// X(type, name) for every required entry point.
#define GL_API_REQUIRED(X)                                                                      \
    X(PFNGLCREATESHADERPROC, glCreateShader)                                                   \
    X(PFNGLSHADERSOURCEPROC, glShaderSource)                                                   \
    X(PFNGLCOMPILESHADERPROC, glCompileShader)                                                 \
    X(PFNGLGETSHADERIVPROC, glGetShaderiv)                                                     \
    X(PFNGLGETSHADERINFOLOGPROC, glGetShaderInfoLog)                                           \
    X(PFNGLDELETESHADERPROC, glDeleteShader)                                                   \
    X(PFNGLCREATEPROGRAMPROC, glCreateProgram)                                                 \
    X(PFNGLATTACHSHADERPROC, glAttachShader)                                                   \
    X(PFNGLLINKPROGRAMPROC, glLinkProgram)                                                     \
    X(PFNGLGETPROGRAMIVPROC, glGetProgramiv)                                                   \
    X(PFNGLGETPROGRAMINFOLOGPROC, glGetProgramInfoLog)                                         \
    X(PFNGLUSEPROGRAMPROC, glUseProgram)                                                       \
    X(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)                                       \
    X(PFNGLUNIFORM1IPROC, glUniform1i)                                                         \
    X(PFNGLUNIFORM1FPROC, glUniform1f)                                                         \
    X(PFNGLUNIFORM2IPROC, glUniform2i)                                                         \
    X(PFNGLUNIFORM4IPROC, glUniform4i)                                                         \
    X(PFNGLUNIFORM2FPROC, glUniform2f)                                                         \
    X(PFNGLUNIFORM4FPROC, glUniform4f)                                                         \
    X(PFNGLBLENDCOLORPROC, glBlendColor)                                                       \
    X(PFNGLBLENDFUNCSEPARATEPROC, glBlendFuncSeparate)                                         \
    X(PFNGLBLENDEQUATIONSEPARATEPROC, glBlendEquationSeparate)                                 \
    X(PFNGLGENVERTEXARRAYSPROC, glGenVertexArrays)                                             \
    X(PFNGLBINDVERTEXARRAYPROC, glBindVertexArray)                                             \
    X(PFNGLACTIVETEXTUREPROC, glActiveTexture)                                                 \
    X(PFNGLGENBUFFERSPROC, glGenBuffers)                                                       \
    X(PFNGLBINDBUFFERPROC, glBindBuffer)                                                       \
    X(PFNGLBUFFERDATAPROC, glBufferData)                                                       \
    X(PFNGLVERTEXATTRIBPOINTERPROC, glVertexAttribPointer)                                     \
    X(PFNGLENABLEVERTEXATTRIBARRAYPROC, glEnableVertexAttribArray)                             \
    X(PFNGLBINDFRAGDATALOCATIONINDEXEDPROC, glBindFragDataLocationIndexed)                     \
    X(PFNGLGENFRAMEBUFFERSPROC, glGenFramebuffers)                                             \
    X(PFNGLBINDFRAMEBUFFERPROC, glBindFramebuffer)                                             \
    X(PFNGLDELETEFRAMEBUFFERSPROC, glDeleteFramebuffers)                                       \
    X(PFNGLFRAMEBUFFERTEXTURE2DPROC, glFramebufferTexture2D)                                   \
    X(PFNGLCHECKFRAMEBUFFERSTATUSPROC, glCheckFramebufferStatus)                               \
    X(PFNGLBLITFRAMEBUFFERPROC, glBlitFramebuffer)                                             \
    X(PFNGLGENRENDERBUFFERSPROC, glGenRenderbuffers)                                           \
    X(PFNGLDELETERENDERBUFFERSPROC, glDeleteRenderbuffers)                                     \
    X(PFNGLBINDRENDERBUFFERPROC, glBindRenderbuffer)                                           \
    X(PFNGLRENDERBUFFERSTORAGEPROC, glRenderbufferStorage)                                     \
    X(PFNGLFRAMEBUFFERRENDERBUFFERPROC, glFramebufferRenderbuffer)

// X(type, name) for every optional entry point.
#define GL_API_OPTIONAL(X)                                                                      \
    X(PFNGLGENQUERIESPROC, glGenQueries)                                                       \
    X(PFNGLDELETEQUERIESPROC, glDeleteQueries)                                                 \
    X(PFNGLBEGINQUERYPROC, glBeginQuery)                                                       \
    X(PFNGLENDQUERYPROC, glEndQuery)                                                           \
    X(PFNGLGETQUERYOBJECTUI64VPROC, glGetQueryObjectui64v)                                     \
    X(PFNGLGETQUERYOBJECTIVPROC, glGetQueryObjectiv)                                           \
    X(PFNGLQUERYCOUNTERPROC, glQueryCounter)                                                   \
    X(PFNGLDELETEPROGRAMPROC, glDeleteProgram)                                                 \
    X(PFNGLMAPBUFFERPROC, glMapBuffer)                                                         \
    X(PFNGLUNMAPBUFFERPROC, glUnmapBuffer)                                                     \
    X(PFNGLCLEARBUFFERUIVPROC, glClearBufferuiv)                                               \
    X(PFNGLCOPYIMAGESUBDATAPROC, glCopyImageSubData)                                           \
    X(PFNGLCLEARTEXSUBIMAGEPROC, glClearTexSubImage)                                           \
    X(PFNGLGETSTRINGIPROC, glGetStringi)

#define GL_API_DECLARE(type, name) extern type p_##name;
GL_API_REQUIRED(GL_API_DECLARE)
GL_API_OPTIONAL(GL_API_DECLARE)
#undef GL_API_DECLARE

// The loader: a GL name to its address, or null. Null restores the window
// system's loader. A test seam: a loader that hides a name is how a driver
// without that entry point is reached (GLVND's loaders never say "missing").
typedef void* (*GlApiLoader)(const char* name);
void gl_api_set_loader(GlApiLoader loader);
// The window system's loader (what gl_api_set_loader(nullptr) restores).
void* gl_api_window_system_loader(const char* name);

// Loads every entry point with the current context. Returns 1 when every
// required one was found, else 0 with the first missing name in *missing.
int gl_api_load(const char** missing);
// Forgets every pointer (after the context is gone).
void gl_api_clear(void);

// 1 when the current context offers the extension (by its full name).
int gl_has_extension(const char* name);

// Reads and discards every pending GL error; returns the first one (0 for none).
GLenum gl_drain_errors(void);
