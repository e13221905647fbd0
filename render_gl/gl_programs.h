// The renderer's GLSL 330 programs, their cached uniform locations and the
// setters that skip a uniform the linker dropped (location -1).
//
// What each program computes:
// - s_geo_prog: untextured primitives; writes its vertex colour unchanged
//   (callers give VRAM colours as 8c/255).
// - s_tex_prog: textured primitives, in 5-bit units: texels (0..31 per
//   channel) are modulated as the console does, min(31, (t * m) >> 7) for a
//   vertex colour byte m (filtered and HD texels without the floor), and the
//   result c is written as 8c/255 with the mask bit in alpha. Two outputs for
//   dual-source blending: `frag` (index 0) and `blend_factor` (index 1).
//   s_tex_nearest_prog is the same stage built with nearest sampling only
//   (no filters, no HD texels): batches that need neither draw with it.
//   Its variants (gl_tex_variant) leave out further parts a batch does not
//   need: a software rasteriser runs all of a program for every pixel.
// - s_blit_prog / s_blit_hi_prog: exact copies of a source texture into the
//   high-resolution surface or a window tile, one mask-bit pass at a time.
// - s_pack_prog: high-resolution surface to native 16-bit pixels.
// - s_stencil_prog: discards pixels without the mask bit (stencil rebuilds).
// - s_grab_prog: an exact copy of a rectangle of a texture into the origin of
//   the bound target (the copies' and rebuilds' scratch; drawn, not blitted,
//   so that the driver need not finish the drawing queued before it first).
// - s_present_prog / s_interp_prog: presentation and frame blending, with
//   filters, scanlines and gamma. `u_vram_scale` multiplies the sampled
//   colour first: 255/248 for sources in the VRAM encoding, 1 for CPU-side
//   frames.
#pragma once
#include "render_gl/gl_api.h"

struct GlPresentUniforms {
    GLint tex, uv_rect, tex_size, sharp_scale, sharp, gamma;
    GLint scanline, scanline_strength, scanline_lines, scanline_scale, vram_scale;
};
struct GlInterpUniforms {
    GLint prev, curr, alpha, uv_rect, blend_mode, gamma;
    GLint scanline, scanline_strength, scanline_lines, scanline_scale, vram_scale;
};
struct GlGeoUniforms {
    GLint shift, xoff, xhalf, xscale, xcenter;
    GLint join, zbase;
};
struct GlTexUniforms {
    GLint vram, palette, hd_texture, switches, filter;
    GLint shift, xoff, xhalf, xscale, xcenter;
    GLint join, zbase;
    GLint point_scale;  // the points variants only
    mutable int switches_now;  // what the program's u_switches holds
};
// The textured programs' per-draw switches, packed into one integer uniform,
// the fragment stage's first (llvmpipe loads that one once for each block, any
// other once for each pixel): the semi-transparency pass (0 all texels, 1 the
// opaque ones, 2 the semi-transparent ones), the single-pass blend mode (4) or
// 0, the mask-set flag, and the stencil reference bit of a program that writes
// the stencil (1 the pixel's mask bit, 0 the 0 a mask check compares with).
enum GlTexSwitch { GL_TEXS_PASS, GL_TEXS_MODE, GL_TEXS_MASKSET, GL_TEXS_STENCIL };
// Sets one switch of the bound program `u` belongs to (no call when unchanged).
void gl_tex_switch(const GlTexUniforms& u, GlTexSwitch s, int v);
struct GlBlitUniforms {
    GLint shift, src, stp_pass, maskset, src_div, src_off;
    GLint xoff, xhalf;  // the window-tile copy only
};
struct GlPackUniforms {
    GLint hr, scale;
};
struct GlStencilUniforms {
    GLint src, off;
};

extern GLuint s_present_prog, s_interp_prog, s_geo_prog, s_tex_prog, s_tex_nearest_prog;
// 1 when both textured programs write the stencil value themselves (the
// texel's mask bit while the mask is not checked; see tex_draw_passes_ex).
// s_stencil_export_wanted 0 (a test seam, read when the programs are built)
// builds them without, as on a driver that does not offer it.
extern int s_stencil_export, s_stencil_export_wanted;
extern GLuint s_blit_prog, s_blit_hi_prog, s_pack_prog, s_stencil_prog, s_grab_prog;
// With stencil export: the copy program's joined passes in one, each texel's
// mask bit written into the stencil by the program (0 without the export),
// and its divisor's location.
extern GLuint s_blit_stencil_prog;
extern GLint s_blit_stencil_src_div;
extern GlPresentUniforms s_present_u;
extern GlInterpUniforms s_interp_u;
extern GlGeoUniforms s_geo_u;
extern GlTexUniforms s_tex_u, s_tex_nearest_u;

// Variants of the nearest-only textured program, by the parts left out:
// untextured triangles drawn by the program (a joined batch drawn in one
// pass), perspective texture coordinates, palettes (4- and 8-bit texels),
// texture windows, the size check of a smaller bank image, modulation (every
// primitive raw or with the neutral colour 128, which keeps texels as they are),
// the semi-transparency passes (an opaque batch drawn unchecked, one pass).
// GL_TEXV_POINTS adds instead: square sprites drawn as points (see
// flush_tex_batch), texture coordinates from the point's own coordinate;
// with it GL_TEXV_UNWRAPPED (only with DIRECT, NO_WINDOW and WHOLE_VRAM):
// no sprite's texels wrap within their page or VRAM, so each point's pixel
// positions map straight to VRAM sample positions. GL_TEXV_NO_MASK_SET leaves
// out the mask-set flag: the batch draws with it off. GL_TEXV_EARLY_DEPTH
// (only with POINTS) leaves out the points' own depth and stencil values:
// drawn after their batch's untextured triangles, the driver tests their
// depth before it shades them, and they leave the stencil to be rebuilt.
enum {
    GL_TEXV_NO_FLAT = 1,
    GL_TEXV_AFFINE = 2,
    GL_TEXV_DIRECT = 4,
    GL_TEXV_NO_WINDOW = 8,
    GL_TEXV_WHOLE_VRAM = 16,
    GL_TEXV_UNMODULATED = 32,
    GL_TEXV_OPAQUE = 64,
    GL_TEXV_POINTS = 128,
    GL_TEXV_UNWRAPPED = 256,
    GL_TEXV_NO_MASK_SET = 512,
    GL_TEXV_EARLY_DEPTH = 1024,
    GL_TEXV_COUNT = 2048
};
// The variant program (built and given its canonical uniforms on first use;
// variant 0 is s_tex_nearest_prog) and its uniforms; falls back to variant 0
// when it cannot be built, and then sets *bits to 0.
GLuint gl_tex_variant(int* bits, const GlTexUniforms** uniforms);
// 0 (a test seam) makes every batch draw with variant 0.
extern int s_tex_variants_wanted;
// The variant the last batch drawn with the nearest-only program was drawn
// with (GL_TEXV_ bits; a small batch may be drawn with the one before it,
// see flush_tex_batch); -1 before one, after a batch drawn with the whole
// textured program, and in a new context.
extern int s_tex_variant_drawn;
extern GlBlitUniforms s_blit_u, s_blit_hi_u;
extern GlPackUniforms s_pack_u;
extern GlStencilUniforms s_stencil_u, s_grab_u;

// 255/248: what turns the VRAM encoding's 31 (byte 248) into full white.
constexpr float kGlVramPresentScale = 255.0f / 248.0f;

// Compiles and links; with dual non-zero the textured program's two outputs
// are bound for dual-source blending first. 0 on failure (message printed).
GLuint build_program_ex(const char* vertex_src, const char* fragment_src, int dual);

// The two presentation programs (initialisation step 6): 1 when both built.
int gl_programs_build_present(void);
// The drawing programs (initialisation step 8): 1 when all built.
int gl_programs_build_drawing(void);
// Looks up and caches the drawing programs' uniform locations and sets their
// canonical values (offset 0, half-width 512, stretch 1 about 0, the shift of
// the high-resolution surface, fixed texture units).
void gl_programs_init_drawing_uniforms(void);
// Deletes the variants built so far (the context is current).
void gl_programs_release_variants(void);
// Forgets every program name and location (the context is gone).
void gl_programs_forget(void);

// Setters that skip location -1.
void gl_set1i(GLint loc, int v);
void gl_set1f(GLint loc, float v);
void gl_set2i(GLint loc, int a, int b);
void gl_set2f(GLint loc, float a, float b);
void gl_set4f(GLint loc, float a, float b, float c, float d);

// The canonical mapping of VRAM onto the high-resolution surface for the
// current program: offset 0, half-width 512, no stretch, the given shift.
void gl_set_vram_mapping(GLint shift, GLint xoff, GLint xhalf, GLint xscale, GLint xcenter, float shift_value);

// The GLSL sources (gl_shader_source.cpp).
extern const char* const kGlslFullscreenVs;
extern const char* const kGlslPresentVs;
extern const char* const kGlslPresentFs;
extern const char* const kGlslInterpFs;
extern const char* const kGlslGeoVs;
extern const char* const kGlslGeoFs;
extern const char* const kGlslTexVs;
extern const char* const kGlslTexFs;
extern const char* const kGlslBlitVs;
extern const char* const kGlslBlitHiVs;
extern const char* const kGlslBlitFs;
extern const char* const kGlslBlitStencilFs;
extern const char* const kGlslPackFs;
extern const char* const kGlslStencilFs;
extern const char* const kGlslGrabFs;
