/*
 * Compiles the GLSL programs, caches their uniform locations and gives them starting values. Each
 * build goes through build_program_ex, and a failure is printed and comes back as program name 0.
 * The drawing programs are built first, then gl_programs_init_drawing_uniforms looks up their
 * locations; after that gl_tex_variant builds narrower textured programs on demand, from the
 * shader head the drawing build left in s_tex_head. Program names, locations and variant tables
 * are globals tied to one GL context, so gl_programs_forget resets them when that context is gone.
 */
#include "render_gl/gl_programs.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "render_gl/gl_state.h"

GLuint s_present_prog = 0, s_interp_prog = 0, s_geo_prog = 0, s_tex_prog = 0, s_tex_nearest_prog = 0;
int s_stencil_export = 0, s_stencil_export_wanted = 1;
GLuint s_blit_prog = 0, s_blit_hi_prog = 0, s_pack_prog = 0, s_stencil_prog = 0, s_grab_prog = 0;
GLuint s_blit_stencil_prog = 0;
// Starts at -1 because the program is optional: the setters skip the location until a build
// provides it.
GLint s_blit_stencil_src_div = -1;
GlPresentUniforms s_present_u;
GlInterpUniforms s_interp_u;
GlGeoUniforms s_geo_u;
GlTexUniforms s_tex_u, s_tex_nearest_u;
GlBlitUniforms s_blit_u, s_blit_hi_u;
GlPackUniforms s_pack_u;
GlStencilUniforms s_stencil_u, s_grab_u;
int s_tex_variants_wanted = 1;
int s_tex_variant_drawn = -1;

namespace {

enum { kLogChars = 1024 };

// The textured fragment stage's head (version, stencil export) and the
// nearest-only variants built so far (0 not yet built; variant 0 is
// s_tex_nearest_prog).
std::string s_tex_head;
// Indexed directly by the GL_TEXV_ bit combination, so bits 4 | 8 live in slot 12. Slot 0 stays
// empty.
GLuint s_tex_variant_prog[GL_TEXV_COUNT];
// Callers of gl_tex_variant receive pointers into this table, so an entry must stay in place while
// its program is in use.
GlTexUniforms s_tex_variant_u[GL_TEXV_COUNT];
// Set after a failed build, so that later draws asking for the same bits don't compile it again.
int s_tex_variant_failed[GL_TEXV_COUNT];

// Returns 0 on failure with the shader object already deleted, so the caller only cleans up stages
// that compiled.
GLuint compile_stage(GLenum type, const char* src)
{
    const GLuint sh = p_glCreateShader(type);
    if (!sh) return 0;
    p_glShaderSource(sh, 1, &src, nullptr);
    p_glCompileShader(sh);
    GLint ok = 0;
    p_glGetShaderiv(sh, GL_COMPILE_STATUS, &ok);
    if (ok) return sh;
    // One byte more than GL may write, and zeroed, so the text is terminated even if the driver
    // returns no log.
    char log[kLogChars + 1] = {};
    p_glGetShaderInfoLog(sh, kLogChars, nullptr, log);
    std::printf("quarrin: GL shader compile failed: %s\n", log);
    p_glDeleteShader(sh);
    return 0;
}

GLint loc(GLuint prog, const char* name) { return p_glGetUniformLocation(prog, name); }

// The initialiser is positional and must follow the member order of GlTexUniforms. The final 0 is
// switches_now: a freshly linked program holds 0 in its uniforms, so the cached value agrees with
// u_switches from the start.
GlTexUniforms tex_uniforms(GLuint p)
{
    return {loc(p, "u_vram"),  loc(p, "u_palette"), loc(p, "u_hd_texture"), loc(p, "u_switches"),
            loc(p, "u_filter"), loc(p, "u_shift"),  loc(p, "u_xoff"),       loc(p, "u_xhalf"),
            loc(p, "u_xscale"), loc(p, "u_xcenter"), loc(p, "u_join"),      loc(p, "u_zbase"),
            loc(p, "u_point_scale"), 0};
}

// The canonical values of a textured program's uniforms (the program is bound).
void tex_canonical(const GlTexUniforms& u)
{
    gl_set_vram_mapping(u.shift, u.xoff, u.xhalf, u.xscale, u.xcenter, s_shift_hr);
    gl_set1i(u.vram, 0);
    gl_set1i(u.palette, 1);
    gl_set1i(u.hd_texture, 2);
}

// Drops the version line by its length, without looking for it, so the source must begin with
// exactly that line. GLSL wants the version ahead of everything else, and removing it here lets
// callers put their own version, extension and defines in front.
std::string tex_fs_body(void) { return kGlslTexFs + std::strlen("#version 330 core\n"); }
std::string tex_vs_body(void) { return kGlslTexVs + std::strlen("#version 330 core\n"); }

void cache_present(void)
{
    const GLuint p = s_present_prog;
    s_present_u = {loc(p, "u_tex"),      loc(p, "u_uv_rect"),     loc(p, "u_tex_size"),
                   loc(p, "u_sharp_scale"), loc(p, "u_sharp"),    loc(p, "u_gamma"),
                   loc(p, "u_scanline"), loc(p, "u_scanline_strength"), loc(p, "u_scanline_lines"),
                   loc(p, "u_scanline_scale"), loc(p, "u_vram_scale")};
    const GLuint q = s_interp_prog;
    s_interp_u = {loc(q, "u_prev"),      loc(q, "u_curr"),        loc(q, "u_alpha"),
                  loc(q, "u_uv_rect"),   loc(q, "u_blend_mode"),  loc(q, "u_gamma"),
                  loc(q, "u_scanline"),  loc(q, "u_scanline_strength"), loc(q, "u_scanline_lines"),
                  loc(q, "u_scanline_scale"), loc(q, "u_vram_scale")};
    // Neutral values: a uniform left at GL's default 0 would black out the picture.
    p_glUseProgram(s_present_prog);
    gl_set1i(s_present_u.tex, 0);
    gl_set1f(s_present_u.gamma, 1.0f);
    gl_set1f(s_present_u.vram_scale, 1.0f);
    gl_set4f(s_present_u.uv_rect, 0.0f, 0.0f, 1.0f, 1.0f);
    p_glUseProgram(s_interp_prog);
    // The two frames being blended sit on texture units 0 and 1, and both samplers would otherwise
    // read unit 0.
    gl_set1i(s_interp_u.prev, 0);
    gl_set1i(s_interp_u.curr, 1);
    gl_set1f(s_interp_u.gamma, 1.0f);
    gl_set1f(s_interp_u.vram_scale, 1.0f);
    gl_set4f(s_interp_u.uv_rect, 0.0f, 0.0f, 1.0f, 1.0f);
    p_glUseProgram(0);
}

}  // namespace

// Replaces one bit field of the packed value and keeps the others. With pass 1 already set (value
// 1), setting the mode to 4 gives mask 7 << 2 = 28 and a new value of 1 | 16 = 17. Bits of v
// beyond the field's width are cut off. The call is skipped by comparing with switches_now, so
// u_switches must not be written anywhere else.
void gl_tex_switch(const GlTexUniforms& u, GlTexSwitch s, int v)
{
    static const int kShift[4] = {0, 2, 31, 5}, kWidth[4] = {2, 3, 1, 1};
    // Computed unsigned because the mask-set flag occupies bit 31, where a signed shift would be a
    // problem.
    const uint32_t mask = ((1u << kWidth[s]) - 1u) << kShift[s];
    const int now = (int)(((uint32_t)u.switches_now & ~mask) | (((uint32_t)v << kShift[s]) & mask));
    if (now == u.switches_now || u.switches == -1) return;
    u.switches_now = now;
    p_glUniform1i(u.switches, now);
}

// Like the other setters, writes to the program currently in use, so the caller binds the owning
// program first.
void gl_set1i(GLint l, int v)
{
    if (l != -1) p_glUniform1i(l, v);
}
void gl_set1f(GLint l, float v)
{
    if (l != -1) p_glUniform1f(l, v);
}
void gl_set2i(GLint l, int a, int b)
{
    if (l != -1) p_glUniform2i(l, a, b);
}
void gl_set2f(GLint l, float a, float b)
{
    if (l != -1) p_glUniform2f(l, a, b);
}
void gl_set4f(GLint l, float a, float b, float c, float d)
{
    if (l != -1) p_glUniform4f(l, a, b, c, d);
}

void gl_set_vram_mapping(GLint shift, GLint xoff, GLint xhalf, GLint xscale, GLint xcenter, float shift_value)
{
    gl_set1f(shift, shift_value);
    gl_set1f(xoff, 0.0f);
    gl_set1f(xhalf, 512.0f);
    gl_set1f(xscale, 1.0f);
    gl_set1f(xcenter, 0.0f);
}

// Both stages are compiled before either is checked, so one run prints the errors of both.
GLuint build_program_ex(const char* vertex_src, const char* fragment_src, int dual)
{
    const GLuint vs = compile_stage(GL_VERTEX_SHADER, vertex_src);
    const GLuint fs = compile_stage(GL_FRAGMENT_SHADER, fragment_src);
    if (!vs || !fs) {
        if (vs) p_glDeleteShader(vs);
        if (fs) p_glDeleteShader(fs);
        return 0;
    }
    const GLuint prog = p_glCreateProgram();
    p_glAttachShader(prog, vs);
    p_glAttachShader(prog, fs);
    // Output bindings only take effect at the next link, so they have to come before it. Both
    // names share colour number 0; index 1 makes the second output a blend factor instead of a
    // second colour target.
    if (dual) {
        p_glBindFragDataLocationIndexed(prog, 0, 0, "frag");
        p_glBindFragDataLocationIndexed(prog, 0, 1, "blend_factor");
    }
    p_glLinkProgram(prog);
    // The shaders are still attached, so GL only marks them for deletion and frees them together
    // with the program.
    p_glDeleteShader(vs);
    p_glDeleteShader(fs);
    GLint ok = 0;
    p_glGetProgramiv(prog, GL_LINK_STATUS, &ok);
    if (!ok) {
        char log[kLogChars + 1] = {};
        p_glGetProgramInfoLog(prog, kLogChars, nullptr, log);
        std::printf("quarrin: GL program link failed: %s\n", log);
        if (p_glDeleteProgram) p_glDeleteProgram(prog);
        return 0;
    }
    return prog;
}

int gl_programs_build_present(void)
{
    s_present_prog = build_program_ex(kGlslPresentVs, kGlslPresentFs, 0);
    s_interp_prog = build_program_ex(kGlslPresentVs, kGlslInterpFs, 0);
    // Locations are looked up only when both programs exist; cache_present binds each of them to
    // set its values.
    if (!s_present_prog || !s_interp_prog) return 0;
    cache_present();
    return 1;
}

int gl_programs_build_drawing(void)
{
    s_geo_prog = build_program_ex(kGlslGeoVs, kGlslGeoFs, 0);
    // Where the driver lets a program write the stencil value, the textured
    // programs write the mask bit into the stencil as they write it into
    // alpha, so that no textured draw leaves the stencil behind (a rebuild
    // reads the surface back, which makes the driver finish its queued work).
    const std::string body = tex_fs_body();
    // Decided before any textured source is put together, because the head, the variants and the
    // joined copy program all depend on it.
    s_stencil_export = s_stencil_export_wanted && gl_has_extension("GL_ARB_shader_stencil_export");
    // The reference names s_tex_head itself, so variants built later start with the same version
    // and extension lines. The extension directive has to precede the shader's ordinary code.
    const std::string& head = s_tex_head =
        std::string("#version 330 core\n") +
        (s_stencil_export ? "#extension GL_ARB_shader_stencil_export : require\n#define STENCIL_EXPORT 1\n" : "");
    s_tex_prog = build_program_ex(kGlslTexVs, (head + body).c_str(), 1);
    // The same stage with only nearest sampling: software rasterisers run every
    // branch of a shader for every pixel, so the filters and HD texels cost
    // even the batches that use neither.
    s_tex_nearest_prog = build_program_ex(kGlslTexVs, (head + "#define TEX_NEAREST_ONLY 1\n" + body).c_str(), 1);
    s_blit_prog = build_program_ex(kGlslBlitVs, kGlslBlitFs, 0);
    s_blit_hi_prog = build_program_ex(kGlslBlitHiVs, kGlslBlitFs, 0);
    // Optional: without it the joined passes draw twice.
    s_blit_stencil_prog = s_stencil_export ? build_program_ex(kGlslBlitVs, kGlslBlitStencilFs, 0) : 0;
    s_pack_prog = build_program_ex(kGlslFullscreenVs, kGlslPackFs, 0);
    s_stencil_prog = build_program_ex(kGlslFullscreenVs, kGlslStencilFs, 0);
    s_grab_prog = build_program_ex(kGlslFullscreenVs, kGlslGrabFs, 0);
    // Every program is attempted before the result is formed. s_blit_stencil_prog is left out of
    // the test, so its failure doesn't fail the build.
    return s_geo_prog && s_tex_prog && s_tex_nearest_prog && s_blit_prog && s_blit_hi_prog && s_pack_prog &&
           s_stencil_prog && s_grab_prog;
}

// Needs the programs from gl_programs_build_drawing, and s_shift_hr and s_shift_hi already set,
// since their values are copied into the programs here. Leaves no program bound.
void gl_programs_init_drawing_uniforms(void)
{
    GLuint p = s_geo_prog;
    s_geo_u = {loc(p, "u_shift"), loc(p, "u_xoff"),  loc(p, "u_xhalf"), loc(p, "u_xscale"),
               loc(p, "u_xcenter"), loc(p, "u_join"), loc(p, "u_zbase")};
    s_tex_u = tex_uniforms(s_tex_prog);
    s_tex_nearest_u = tex_uniforms(s_tex_nearest_prog);
    p = s_blit_prog;
    // The two -1 entries are the offset and half-width, which only the window-tile copy uses.
    s_blit_u = {loc(p, "u_shift"), loc(p, "u_src"), loc(p, "u_stp_pass"), loc(p, "u_maskset"),
                loc(p, "u_src_div"), loc(p, "u_src_off"), -1, -1};
    p = s_blit_hi_prog;
    s_blit_hi_u = {loc(p, "u_shift"),   loc(p, "u_src"),     loc(p, "u_stp_pass"), loc(p, "u_maskset"),
                   loc(p, "u_src_div"), loc(p, "u_src_off"), loc(p, "u_xoff"),     loc(p, "u_xhalf")};
    p = s_pack_prog;
    s_pack_u = {loc(p, "u_hr"), loc(p, "u_scale")};
    p = s_stencil_prog;
    s_stencil_u = {loc(p, "u_src"), loc(p, "u_off")};
    p = s_grab_prog;
    s_grab_u = {loc(p, "u_src"), loc(p, "u_off")};

    p_glUseProgram(s_geo_prog);
    gl_set_vram_mapping(s_geo_u.shift, s_geo_u.xoff, s_geo_u.xhalf, s_geo_u.xscale, s_geo_u.xcenter, s_shift_hr);
    p_glUseProgram(s_tex_prog);
    tex_canonical(s_tex_u);
    p_glUseProgram(s_tex_nearest_prog);
    tex_canonical(s_tex_nearest_u);
    p_glUseProgram(s_blit_prog);
    gl_set1f(s_blit_u.shift, s_shift_hr);
    gl_set1i(s_blit_u.src, 0);
    // The divisor starts at 1, since an unset uniform would be 0.
    gl_set1i(s_blit_u.src_div, 1);
    if (s_blit_stencil_prog) {
        p = s_blit_stencil_prog;
        s_blit_stencil_src_div = loc(p, "u_src_div");
        p_glUseProgram(p);
        gl_set1f(loc(p, "u_shift"), s_shift_hr);
        gl_set1i(loc(p, "u_src"), 0);
        gl_set1i(s_blit_stencil_src_div, 1);
    }
    p_glUseProgram(s_blit_hi_prog);
    // This copy takes s_shift_hi, where the other drawing programs take s_shift_hr.
    gl_set1f(s_blit_hi_u.shift, s_shift_hi);
    gl_set1i(s_blit_hi_u.src, 0);
    gl_set1i(s_blit_hi_u.src_div, 1);
    gl_set1f(s_blit_hi_u.xhalf, 512.0f);
    p_glUseProgram(s_pack_prog);
    gl_set1i(s_pack_u.hr, 0);
    gl_set1i(s_pack_u.scale, 1);
    p_glUseProgram(s_stencil_prog);
    gl_set1i(s_stencil_u.src, 0);
    p_glUseProgram(s_grab_prog);
    gl_set1i(s_grab_u.src, 0);
    p_glUseProgram(0);
}

// The caller must bind the returned program itself: a cached variant is returned without touching
// the binding, while a first build leaves the new program bound. It must also read the bits back,
// because a fallback changes them to 0.
GLuint gl_tex_variant(int* bits_io, const GlTexUniforms** uniforms)
{
    // GL_TEXV_COUNT is a power of two, so this keeps the eleven defined bits and the result is
    // always a valid table index.
    const int bits = *bits_io & (GL_TEXV_COUNT - 1);
    *bits_io = bits;
    if (bits == 0 || !s_tex_variants_wanted || s_tex_variant_failed[bits]) {
        *bits_io = 0;
        *uniforms = &s_tex_nearest_u;
        return s_tex_nearest_prog;
    }
    if (!s_tex_variant_prog[bits]) {
        // Order matters: entry i belongs to bit 1 << i of the GL_TEXV_ values. Bits 12 (DIRECT and
        // NO_WINDOW) therefore define TEX_DIRECT_ONLY and TEX_NO_WINDOW. A new bit needs its name
        // here, the loop bound below and GL_TEXV_COUNT changed together.
        static const char* const kDefines[] = {"TEX_NO_FLAT",     "TEX_AFFINE_ONLY",   "TEX_DIRECT_ONLY",
                                               "TEX_NO_WINDOW",   "TEX_WHOLE_VRAM",    "TEX_UNMODULATED",
                                               "TEX_OPAQUE_PASS", "TEX_POINTS",     "TEX_UNWRAPPED",
                                               "TEX_NO_MASK_SET", "TEX_EARLY_DEPTH"};
        std::string src = s_tex_head + "#define TEX_NEAREST_ONLY 1\n";
        for (int i = 0; i < 11; ++i)
            if (bits & (1 << i)) src += std::string("#define ") + kDefines[i] + " 1\n";
        // The scale becomes a constant in the source, for example (1.0 / 4.0) at scale 4; the
        // added ".0" keeps it a float literal. A built variant keeps the scale it was built with,
        // so a new scale needs the variants released first.
        if (bits & GL_TEXV_POINTS) src += "#define TEX_POINT_STEP (1.0 / " + std::to_string(s_hr_scale) + ".0)\n";
        // The vertex stage gets only the two defines passed here; the other bits change the
        // fragment stage alone.
        const std::string vs = std::string("#version 330 core\n") +
                               (bits & GL_TEXV_POINTS ? "#define TEX_POINTS 1\n" : "") +
                               (bits & GL_TEXV_UNWRAPPED ? "#define TEX_UNWRAPPED 1\n" : "") + tex_vs_body();
        const GLuint p = build_program_ex(vs.c_str(), (src + tex_fs_body()).c_str(), 1);
        if (!p) {
            s_tex_variant_failed[bits] = 1;
            *bits_io = 0;
            *uniforms = &s_tex_nearest_u;
            return s_tex_nearest_prog;
        }
        // Stored only after a successful build, so a non-zero slot always comes with its locations
        // and canonical values.
        s_tex_variant_prog[bits] = p;
        s_tex_variant_u[bits] = tex_uniforms(p);
        p_glUseProgram(p);
        tex_canonical(s_tex_variant_u[bits]);
        gl_set1f(s_tex_variant_u[bits].point_scale, (float)s_hr_scale);
    }
    *uniforms = &s_tex_variant_u[bits];
    return s_tex_variant_prog[bits];
}

// Zeroed slots make gl_tex_variant build again on the next request. The failure flags stay set, so
// combinations that failed keep falling back to variant 0 until gl_programs_forget.
void gl_programs_release_variants(void)
{
    for (GLuint& p : s_tex_variant_prog) {
        if (p && p_glDeleteProgram) p_glDeleteProgram(p);
        p = 0;
    }
}

// Makes no GL calls, because the names belong to a context that no longer exists. Where the
// context is still current, variants have to be released before this, or their names are lost.
void gl_programs_forget(void)
{
    s_tex_variant_drawn = -1;
    std::memset(s_tex_variant_prog, 0, sizeof s_tex_variant_prog);
    std::memset(s_tex_variant_failed, 0, sizeof s_tex_variant_failed);
    // Filling with 0xFF bytes makes every int -1. That includes switches_now, which does no harm:
    // the switches location is -1 too, and tex_uniforms sets both afresh after a rebuild.
    std::memset(s_tex_variant_u, 0xFF, sizeof s_tex_variant_u);
    s_present_prog = s_interp_prog = s_geo_prog = s_tex_prog = s_tex_nearest_prog = 0;
    s_blit_prog = s_blit_hi_prog = s_pack_prog = s_stencil_prog = s_grab_prog = 0;
    s_blit_stencil_prog = 0;
    s_blit_stencil_src_div = -1;
    s_stencil_export = 0;
    // Location -1 everywhere: the setters then skip every uniform.
    std::memset(&s_present_u, 0xFF, sizeof s_present_u);
    std::memset(&s_interp_u, 0xFF, sizeof s_interp_u);
    std::memset(&s_geo_u, 0xFF, sizeof s_geo_u);
    std::memset(&s_tex_u, 0xFF, sizeof s_tex_u);
    std::memset(&s_tex_nearest_u, 0xFF, sizeof s_tex_nearest_u);
    std::memset(&s_blit_u, 0xFF, sizeof s_blit_u);
    std::memset(&s_blit_hi_u, 0xFF, sizeof s_blit_hi_u);
    std::memset(&s_pack_u, 0xFF, sizeof s_pack_u);
    std::memset(&s_stencil_u, 0xFF, sizeof s_stencil_u);
    std::memset(&s_grab_u, 0xFF, sizeof s_grab_u);
}
