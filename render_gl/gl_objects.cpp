/*
 * Creates and deletes the GL names behind the renderer's surfaces, leaving the target it used
 * bound to 0 so later calls cannot edit a new object by accident. A surface starts with a colour
 * texture and, if wanted, a depth-stencil store, which are then attached to a framebuffer. The
 * framebuffer does not own them, so each is deleted separately, and deletion zeroes the caller's
 * name, which makes a second delete harmless.
 */
#include "render_gl/gl_objects.h"

GLuint gl_texture_new(GLint internal_format, int w, int h, GLenum format, GLenum type, const void* data)
{
    GLuint tex = 0;
    glGenTextures(1, &tex);
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // A zero size gives a name with its sampling set but no storage; gl_draw_osd_image uses this
    // and allocates at its first upload.
    if (w > 0 && h > 0) {
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        glTexImage2D(GL_TEXTURE_2D, 0, internal_format, w, h, 0, format, type, data);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    return tex;
}

GLuint gl_depth_stencil_new(int w, int h)
{
    GLuint rb = 0;
    p_glGenRenderbuffers(1, &rb);
    p_glBindRenderbuffer(GL_RENDERBUFFER, rb);
    p_glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, w, h);
    p_glBindRenderbuffer(GL_RENDERBUFFER, 0);
    return rb;
}

GLuint gl_framebuffer_new(GLuint colour_tex, GLuint depth_stencil_rb, GLenum* status, bool zs_texture)
{
    GLuint fbo = 0;
    p_glGenFramebuffers(1, &fbo);
    p_glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    p_glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colour_tex, 0);
    if (depth_stencil_rb && zs_texture)
        p_glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D, depth_stencil_rb, 0);
    else if (depth_stencil_rb)
        p_glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, depth_stencil_rb);
    const GLenum st = p_glCheckFramebufferStatus(GL_FRAMEBUFFER);
    // An incomplete framebuffer is still returned, so only the status tells the caller.
    if (status) *status = st;
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return fbo;
}

void gl_texture_delete(GLuint* tex)
{
    if (*tex) glDeleteTextures(1, tex);
    *tex = 0;
}

void gl_framebuffer_delete(GLuint* fbo)
{
    if (*fbo) p_glDeleteFramebuffers(1, fbo);
    *fbo = 0;
}

void gl_renderbuffer_delete(GLuint* rb)
{
    if (*rb) p_glDeleteRenderbuffers(1, rb);
    *rb = 0;
}
