// Making and deleting the GL objects the renderer's surfaces are built from.
// Textures are made with nearest filtering and clamp-to-edge wrapping.
#pragma once
#include "render_gl/gl_api.h"

// A 2D texture of the given format on texture unit 0 (data may be null).
GLuint gl_texture_new(GLint internal_format, int w, int h, GLenum format, GLenum type, const void* data);
inline GLuint gl_texture_rgba8(int w, int h, const void* data = nullptr)
{
    return gl_texture_new(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE, data);
}
// A 24-bit depth, 8-bit stencil renderbuffer.
GLuint gl_depth_stencil_new(int w, int h);
// The same as a texture, which the driver's texture clear writes in place.
inline GLuint gl_depth_stencil_texture(int w, int h)
{
    return gl_texture_new(GL_DEPTH24_STENCIL8, w, h, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8, nullptr);
}
// A framebuffer with colour (and, when non-zero, depth-stencil: a
// renderbuffer, or with `zs_texture` a texture) attached; `status` receives
// its completeness status. The framebuffer stays bound to GL_FRAMEBUFFER
// only while this runs.
GLuint gl_framebuffer_new(GLuint colour_tex, GLuint depth_stencil_rb, GLenum* status, bool zs_texture = false);

// Delete and zero; zero names are skipped.
void gl_texture_delete(GLuint* tex);
void gl_framebuffer_delete(GLuint* fbo);
void gl_renderbuffer_delete(GLuint* rb);
