// The GL context on the game window, the renderer's initialisation in order,
// the VRAM surfaces (allocated one scale lower after each failure) and
// shutdown.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frontend/sdl_compat.h"
#include "platform/system_libraries.h"
#include "render_gl/gl_coherence.h"
#include "render_gl/gl_objects.h"
#include "render_gl/gl_parts.h"
#include "render_gl/gl_programs.h"
#include "render_gl/gl_raster_cpus.h"
#include "render_gl/gl_renderer.h"
#include "render_gl/gl_scale.h"
#include "render_gl/gl_state.h"
#include "render_gl/openxr.h"
#include "render_gl/gl_zs_defer.h"

namespace {

constexpr int kVramW = 1024, kVramH = 512;

// The version the context reports, as major * 10 + minor (0 when unreadable).
int context_version(const char* text)
{
    if (!text) return 0;
    // Core and compatibility contexts begin "M.m"; OpenGL ES ones "OpenGL ES M.m".
    const char* p = text;
    while (*p && (*p < '0' || *p > '9')) ++p;
    int major = 0, minor = 0;
    if (std::sscanf(p, "%d.%d", &major, &minor) != 2) return 0;
    return major * 10 + minor;
}

void destroy_context(void)
{
    if (s_ctx) {
        sdl3::GL_MakeCurrent(s_win, nullptr);
        sdl3::GL_DestroyContext(static_cast<sdl3::GLContext>(s_ctx));
    }
    s_ctx = nullptr;
}

void delete_hr_surfaces(void)
{
    zs_defer_drop();
    gl_framebuffer_delete(&s_hr_fbo);
    gl_framebuffer_delete(&s_hr_zs_fbo);
    gl_framebuffer_delete(&s_scratch_fbo);
    gl_texture_delete(&s_hr_tex);
    gl_texture_delete(&s_scratch_tex);
    gl_texture_delete(&s_hr_rb);
    s_scratch_w = s_scratch_h = 0;
}

void report_incomplete(GLenum status) { std::printf("quarrin: GL FBO incomplete (0x%X)\n", (unsigned)status); }

// The surface's depth-stencil without a colour buffer; none (0) when the
// driver does not take it, and its users draw into the whole surface instead.
void make_zs_fbo(void)
{
    GLuint fbo = 0;
    p_glGenFramebuffers(1, &fbo);
    p_glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    p_glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D, s_hr_rb, 0);
    glDrawBuffer(GL_NONE);
    glReadBuffer(GL_NONE);
    const bool ok = p_glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (!ok) gl_framebuffer_delete(&fbo);
    gl_drain_errors();
    s_hr_zs_fbo = fbo;
}

// The high-resolution surface, its stencil and the copy scratch at
// s_hr_scale; a failure above scale 1 retries one scale lower.
bool alloc_hr_surfaces(void)
{
    for (;;) {
        const int k = s_hr_scale;
        gl_drain_errors();
        s_hr_tex = gl_texture_rgba8(kVramW * k, kVramH * k);
        s_scratch_w = kVramW * k < 2048 ? kVramW * k : 2048;
        s_scratch_h = kVramH * k < 2048 ? kVramH * k : 2048;
        s_scratch_tex = gl_texture_rgba8(s_scratch_w, s_scratch_h);
        // A texture: fills clear its stencil in place (see fill_segment).
        s_hr_rb = gl_depth_stencil_texture(kVramW * k, kVramH * k);
        s_join_depth_next = 0;
        const bool refused = g_gl_test_fail_surface_from > 0 && k >= g_gl_test_fail_surface_from;
        bool ok = false;
        if (!refused && glGetError() == GL_NO_ERROR) {
            GLenum st = 0;
            s_hr_fbo = gl_framebuffer_new(s_hr_tex, s_hr_rb, &st, true);
            s_last_fbo_status = st;
            if (st != GL_FRAMEBUFFER_COMPLETE) {
                report_incomplete(st);
            } else {
                s_scratch_fbo = gl_framebuffer_new(s_scratch_tex, 0, &st);
                if (st != GL_FRAMEBUFFER_COMPLETE) report_incomplete(st);
                ok = st == GL_FRAMEBUFFER_COMPLETE && glGetError() == GL_NO_ERROR;
                if (ok) make_zs_fbo();
            }
        }
        if (ok) return true;
        delete_hr_surfaces();
        gl_drain_errors();
        if (k < 2) return false;
        std::printf("quarrin: GL hr surface %dx%d (%dx) failed to allocate; retrying at %dx\n", kVramW * k,
                    kVramH * k, k, k - 1);
        s_hr_scale = s_out_scale = k - 1;
        ++s_scale_alloc_retries;
    }
}

void attrib(GLuint index, int components, int offset, int stride)
{
    p_glEnableVertexAttribArray(index);
    p_glVertexAttribPointer(index, components, GL_FLOAT, GL_FALSE, stride,
                            reinterpret_cast<const void*>((uintptr_t)offset));
}

void make_vertex_arrays(void)
{
    p_glGenVertexArrays(1, &s_geo_vao);
    p_glGenBuffers(1, &s_geo_vbo);
    p_glBindVertexArray(s_geo_vao);
    p_glBindBuffer(GL_ARRAY_BUFFER, s_geo_vbo);
    attrib(0, 2, 0, GL_GEO_STRIDE);
    attrib(1, 4, 8, GL_GEO_STRIDE);

    p_glGenVertexArrays(1, &s_tex_vao);
    p_glGenBuffers(1, &s_tex_vbo);
    p_glBindVertexArray(s_tex_vao);
    p_glBindBuffer(GL_ARRAY_BUFFER, s_tex_vbo);
    static const int kTexLayout[13][2] = {{2, 0},  {2, 8},  {4, 16}, {2, 32}, {2, 40}, {1, 48}, {1, 52},
                                          {4, 56}, {1, 72}, {1, 76}, {1, 80}, {4, 84}, {1, 100}};
    for (GLuint i = 0; i < 13; ++i) attrib(i, kTexLayout[i][0], kTexLayout[i][1], GL_TEX_STRIDE);
    p_glGenVertexArrays(1, &s_join_vao);
    p_glBindVertexArray(s_join_vao);
    attrib(0, 2, 0, GL_TEX_STRIDE);   // position
    attrib(1, 4, 16, GL_TEX_STRIDE);  // colour
    attrib(2, 1, 48, GL_TEX_STRIDE);  // depth (3 untextured)
    p_glGenBuffers(1, &s_join_ebo);
    p_glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, s_join_ebo);

    p_glGenVertexArrays(1, &s_point_vao);
    p_glGenBuffers(1, &s_point_vbo);
    p_glBindVertexArray(s_point_vao);
    p_glBindBuffer(GL_ARRAY_BUFFER, s_point_vbo);
    for (GLuint i = 0; i < 13; ++i) attrib(i, kTexLayout[i][0], kTexLayout[i][1], GL_TEX_STRIDE);
    GLfloat range[2] = {0.0f, 0.0f};
    glGetFloatv(0x0B12 /* GL_POINT_SIZE_RANGE */, range);
    s_point_size_max = range[1];

    p_glGenVertexArrays(1, &s_blit_vao);
    p_glGenBuffers(1, &s_blit_vbo);
    p_glBindVertexArray(s_blit_vao);
    p_glBindBuffer(GL_ARRAY_BUFFER, s_blit_vbo);
    attrib(0, 2, 0, GL_BLIT_STRIDE);

    p_glGenVertexArrays(1, &s_empty_vao);
    p_glBindVertexArray(0);
    p_glBindBuffer(GL_ARRAY_BUFFER, 0);
}

void clear_hr_surface(void)
{
    p_glBindFramebuffer(GL_FRAMEBUFFER, s_hr_fbo);
    glViewport(0, 0, kVramW * s_hr_scale, kVramH * s_hr_scale);
    glDisable(GL_SCISSOR_TEST);
    glStencilMask(0xFF);
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    glClearStencil(0);
    glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Deletes every object this module made (the context is current) and
// forgets every name the renderer holds.
void release_objects(void)
{
    // After a failed load some deleters may be missing; the context frees everything anyway.
    if (s_ctx && p_glDeleteFramebuffers && p_glDeleteRenderbuffers) {
        delete_hr_surfaces();
        gl_framebuffer_delete(&s_raw_fbo);
        gl_framebuffer_delete(&s_hiw_scratch_fbo);
        for (int i = 0; i < s_hiw_n; ++i) {
            gl_framebuffer_delete(&s_hiw_t[i].fbo);
            gl_renderbuffer_delete(&s_hiw_t[i].rb);
            gl_texture_delete(&s_hiw_t[i].tex);
        }
        for (int i = 0; i < 4; ++i) {
            gl_framebuffer_delete(&s_wide_fbo[i]);
            gl_renderbuffer_delete(&s_wide_rb[i]);
            gl_texture_delete(&s_wide_tex[i]);
        }
        for (GLuint* t : {&s_raw_tex, &s_up_tex, &s_up_tex_spare, &s_present_tex, &s_hiw_scratch_tex, &s_interp_tex[0],
                          &s_interp_tex[1], &s_interp_tex[2]})
            gl_texture_delete(t);
        gl_programs_release_variants();
        if (p_glDeleteProgram)
            for (GLuint p : {s_present_prog, s_interp_prog, s_geo_prog, s_tex_prog, s_tex_nearest_prog, s_blit_prog,
                             s_blit_hi_prog, s_pack_prog, s_stencil_prog, s_grab_prog, s_blit_stencil_prog})
                if (p) p_glDeleteProgram(p);
    }
    // The vertex arrays and buffers go with the context.
    s_hr_tex = s_hr_rb = s_hr_fbo = s_scratch_tex = s_scratch_fbo = 0;
    s_hr_zs_fbo = 0;
    zs_defer_drop();
    s_copy_image = 0;
    s_clear_texture = 0;
    s_scratch_w = s_scratch_h = 0;
    s_raw_tex = s_raw_fbo = s_up_tex = s_up_tex_spare = s_present_tex = 0;
    s_hr_busy = 1;
    std::memset(s_interp_tex, 0, sizeof s_interp_tex);
    s_hiw_scratch_tex = s_hiw_scratch_fbo = 0;
    s_hiw_scratch_w = s_hiw_scratch_h = 0;
    std::memset(s_hiw_t, 0, sizeof s_hiw_t);
    s_hiw_n = 0;
    for (int i = 0; i < 4; ++i) {
        s_wide_fbo[i] = s_wide_tex[i] = s_wide_rb[i] = 0;
        s_wide_base[i] = -1;
    }
    g_wide_cur = 0;
    s_geo_vao = s_geo_vbo = s_tex_vao = s_tex_vbo = s_blit_vao = s_blit_vbo = 0;
    s_empty_vao = s_present_vao = s_join_vao = s_join_ebo = 0;
    s_point_vao = s_point_vbo = 0;
    s_point_size_max = 0.0f;
    s_join_depth_next = 0;
    gl_programs_forget();
}

// No GL objects, no context, no pipeline.
void teardown(void)
{
    release_objects();
    destroy_context();
    gl_api_clear();
    std::free(s_conv);
    s_conv = nullptr;
    s_raster_ok = 0;
}

// Everything after a failure from step 5 on.
int fail_pipeline(void)
{
    std::printf("quarrin: GL pipeline init failed \xE2\x80\x94 falling back to software renderer\n");
    teardown();
    return 0;
}

// Software GL drivers allocate and free their per-scene memory (blocks of
// tens of KiB) on every batch of drawing; with the allocator's defaults the
// heap's top is given back to the system after each free and faulted in
// again, zeroed, on the next draw, which costs more than the drawing itself.
// Keeping up to 32 MiB of freed heap and serving blocks below 4 MiB from it
// turns that into plain reuse.
void keep_driver_heap(void)
{
#ifdef __GLIBC__
    static bool done = false;
    if (done) return;
    done = true;
    mallopt(M_TRIM_THRESHOLD, 32 << 20);
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
#endif
}

void apply_swap_interval(void)
{
    if (!sdl3::GL_SetSwapInterval(s_swap_interval) && s_swap_interval < 0) {
        // Adaptive vertical sync refused: plain vertical sync instead.
        sdl3::GL_SetSwapInterval(1);
        s_swap_interval = 1;
    }
}

}  // namespace

extern "C" {

int gl_renderer_init_context(SDL_Window* window)
{
    if (s_ctx) gl_renderer_shutdown();
    s_win = window;
    s_present_w = s_present_h = 0;
    s_raster_ok = 0;
    s_scale_alloc_retries = 0;
    gl_programs_forget();

    keep_driver_heap();
    // 1-2: the context, current on this thread.
    sdl3::GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    sdl3::GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
    s_ctx = window ? sdl3::GL_CreateContext(window) : nullptr;
    if (!s_ctx) {
        std::printf("quarrin: GL context creation failed (%s)\n", window ? SDL_GetError() : "no window");
        return 0;
    }
    if (!sdl3::GL_MakeCurrent(window, static_cast<sdl3::GLContext>(s_ctx))) {
        std::printf("quarrin: MakeCurrent failed (%s)\n", SDL_GetError());
        destroy_context();
        return 0;
    }
    Quarrin::keep_system_libraries_for_leak_check();  // the driver is loaded now
    // GLVND's loaders hand out a stub for any GL name, so a missing entry point
    // of an old driver would go unnoticed: refuse the old context itself.
    const char* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    if (context_version(version) < 33) {
        std::printf("quarrin: GL context creation failed (OpenGL %s is below 3.3)\n", version ? version : "?");
        destroy_context();
        return 0;
    }

    const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    s_reads_wait_for_raster = renderer && std::strstr(renderer, "llvmpipe") ? 1 : 0;

    // 3-4.
    apply_swap_interval();
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    std::printf("quarrin: OpenGL context created (%s)\n", version ? version : "?");

    // 5: entry points.
    if (!gl_api_load(nullptr)) return fail_pipeline();
    s_copy_image = s_copy_image_wanted && p_glCopyImageSubData &&
                   (context_version(version) >= 43 || gl_has_extension("GL_ARB_copy_image"));
    s_clear_texture = s_clear_texture_wanted && p_glClearTexSubImage &&
                      (context_version(version) >= 44 || gl_has_extension("GL_ARB_clear_texture"));

    // 6: presentation.
    s_present_tex = gl_texture_rgba8(0, 0);
    if (!gl_programs_build_present()) return fail_pipeline();
    p_glGenVertexArrays(1, &s_present_vao);
    for (GLuint& t : s_interp_tex) t = gl_texture_rgba8(0, 0);

    // 7: the scale.
    gl_scale_read_limits();
    gl_scale_choose();

    // 8: drawing programs and the conversion buffer.
    if (!gl_programs_build_drawing()) return fail_pipeline();
    s_conv = static_cast<uint8_t*>(std::calloc(1, GL_CONV_BYTES));
    if (!s_conv) return fail_pipeline();

    // 9: the staging and native textures, zeroed (s_conv is still all zero).
    s_up_tex = gl_texture_rgba8(kVramW, kVramH, s_conv);
    s_up_tex_spare = gl_texture_rgba8(kVramW, kVramH, s_conv);
    s_raw_tex = gl_texture_new(GL_R16UI, kVramW, kVramH, GL_RED_INTEGER, GL_UNSIGNED_SHORT, s_conv);
    static const uint32_t kZero = 0;
    p_glActiveTexture(GL_TEXTURE0);
    for (const GLuint t : {s_up_tex, s_up_tex_spare}) {
        glBindTexture(GL_TEXTURE_2D, t);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &kZero);
    }
    glBindTexture(GL_TEXTURE_2D, s_raw_tex);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 2);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 1, GL_RED_INTEGER, GL_UNSIGNED_SHORT, &kZero);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glBindTexture(GL_TEXTURE_2D, 0);
    glFinish();

    // 10: the surfaces, then the native texture's framebuffer.
    if (!alloc_hr_surfaces()) return fail_pipeline();
    GLenum st = 0;
    s_raw_fbo = gl_framebuffer_new(s_raw_tex, 0, &st);
    if (st != GL_FRAMEBUFFER_COMPLETE) {
        report_incomplete(st);
        return fail_pipeline();
    }

    // 11: window-mode scratch; without it the tiles only copy less cleverly.
    if (s_hiw) {
        s_hiw_scratch_tex = gl_texture_rgba8(64, 64);
        s_hiw_scratch_fbo = gl_framebuffer_new(s_hiw_scratch_tex, 0, &st);
        if (st != GL_FRAMEBUFFER_COMPLETE) {
            report_incomplete(st);
            gl_framebuffer_delete(&s_hiw_scratch_fbo);
            gl_texture_delete(&s_hiw_scratch_tex);
        } else {
            s_hiw_scratch_w = s_hiw_scratch_h = 64;
        }
    }

    // 12-13: shifts that put GL's pixel centres on the console's pixel grid,
    // the canonical uniforms, the vertex layouts.
    s_shift_hr = 0.5f / (float)s_hr_scale - 1.0f / 64.0f;
    s_shift_hi = 0.5f / (float)s_out_scale - 1.0f / 64.0f;
    gl_programs_init_drawing_uniforms();
    make_vertex_arrays();

    // 14-15: a black surface without mask bits, and the whole VRAM queued.
    clear_hr_surface();
    gl_coherence_reset();
    gl_coherence_warm_up();

    // The driver's raster threads have all run by now (the warm-up's read
    // waited for them), so each carries its name.
    if (s_reads_wait_for_raster) gl_raster_threads_spread();

    // 16.
    s_raster_ok = 1;
    if (s_cpu_auth_dual)
        std::printf("quarrin: GL GPU pipeline ready (dual-raster, internal scale %dx%s, SW@1x authority, no FBO "
                    "readback)\n",
                    s_out_scale, s_hiw ? " windowed" : "");
    else
        std::printf("quarrin: GL GPU pipeline ready (internal scale %dx%s, mask-bit stencil, texture window, GPU "
                    "copy/upload)\n",
                    s_out_scale, s_hiw ? " windowed" : "");
    return 1;
}

void gl_renderer_shutdown(void)
{
    s_native_surface_enabled = s_native_surface_pending = 0;
    flush_flat_batch();
    flush_tex_batch();
    hiw_flush_queue();
    if (s_ctx) {
        gl_renderer_clear_hd_texture_cache();
        stereo_shutdown();
        render_pass_release_gl();
        texture_banks_release();
        present_release_gl();
        interp_release_gl();
    }
    // GL drawing the CPU copy lacks is written back before the context goes.
    ensure_cpu();
    teardown();
    s_present_w = s_present_h = 0;
    gl_coherence_forget_depth24();
}

void gl_renderer_set_swap_interval(int interval)
{
    s_swap_interval = interval;
    if (s_ctx) apply_swap_interval();
}

int gl_renderer_get_swap_interval(void) { return s_ctx ? s_swap_interval : -2; }

}  // extern "C"

void gl_wait_before_read(void)
{
    if (s_reads_wait_for_raster) glFinish();
}
