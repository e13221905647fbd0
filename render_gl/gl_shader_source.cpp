// GLSL 330 text of the renderer's programs. Positions reach the vertex stages
// in native VRAM pixels; VRAM row 0 is GL row 0 of every surface, so nothing
// is flipped. Integer-valued vertex attributes arrive as floats and are
// rounded (+0.5, truncated) and passed flat.
#include "render_gl/gl_programs.h"

// Three vertices from the vertex index, covering the whole viewport.
#define GLSL_FULLSCREEN_POSITION                                                        \
    "vec2 fullscreen_p() {\n"                                                         \
    "    return vec2(gl_VertexID == 1 ? 2.0 : 0.0, gl_VertexID == 2 ? 2.0 : 0.0);\n" \
    "}\n"

// x stretched about u_xcenter by u_xscale; a negative scale stretches only
// what lies outside the band of half-width u_xhalf / scale around the centre.
#define GLSL_STRETCH_X                                                       \
    "uniform float u_shift;\n"                                               \
    "uniform float u_xoff;\n"                                                \
    "uniform float u_xhalf;\n"                                               \
    "uniform float u_xscale;\n"                                              \
    "uniform float u_xcenter;\n"                                             \
    "float stretch_x(float x) {\n"                                           \
    "    if (u_xscale < 0.0) {\n"                                            \
    "        float s = -u_xscale;\n"                                         \
    "        float h = u_xhalf / s;\n"                                       \
    "        float l = u_xcenter - h;\n"                                     \
    "        float r = u_xcenter + h;\n"                                     \
    "        if (x < l) return l + (x - l) * s;\n"                           \
    "        if (x > r) return r + (x - r) * s;\n"                           \
    "        return x;\n"                                                    \
    "    }\n"                                                                \
    "    return (x - u_xcenter) * u_xscale + u_xcenter;\n"                   \
    "}\n"                                                                    \
    "vec2 vram_to_ndc(vec2 p) {\n"                                           \
    "    float x = stretch_x(p.x);\n"                                        \
    "    return vec2((x + u_shift + u_xoff) / u_xhalf - 1.0, (p.y + u_shift) / 256.0 - 1.0);\n" \
    "}\n"

// A batch where untextured triangles joined textured ones draws in two
// passes, the textured program and then the untextured one, each dropping
// the other's triangles (u_join 1; 0 draws every vertex as given): a dropped
// triangle shrinks to one point inside the view, which has no area and is
// discarded at set-up, without the clipping a point outside would cost. The depth
// test keeps the order of submission: triangle i of the batch lies at depth
// u_zbase - i / 2^20, nearer than every triangle before it. Such batches
// hold no perspective vertices, so w is 1.
#define GLSL_JOIN                                                                          \
    "uniform int u_join;\n"                                                                 \
    "uniform float u_zbase;\n"                                                              \
    "vec4 join_position(vec4 p, bool mine) {\n"                                             \
    "    if (u_join == 0) return p;\n"                                                      \
    "    if (!mine) return vec4(0.0, 0.0, 0.0, 1.0);\n"                                      \
    "    return vec4(p.xy, u_zbase - float(gl_VertexID / 3) * (1.0 / 1048576.0), p.w);\n"   \
    "}\n"

// Scanlines and gamma, shared by both presentation programs.
#define GLSL_PRESENT_FINISH                                                                  \
    "uniform float u_gamma;\n"                                                               \
    "uniform int u_scanline;\n"                                                              \
    "uniform float u_scanline_strength;\n"                                                   \
    "uniform float u_scanline_lines;\n"                                                      \
    "uniform float u_scanline_scale;\n"                                                      \
    "uniform float u_vram_scale;\n"                                                          \
    "vec4 finish(vec4 c) {\n"                                                                \
    "    if (u_scanline != 0) {\n"                                                           \
    "        float g = clamp(u_scanline_scale - 1.0, 0.0, 1.0);\n"                           \
    "        if (g > 0.0) {\n"                                                               \
    "            float p = fract(v_tc.y * u_scanline_lines);\n"                              \
    "            c.rgb *= 1.0 - u_scanline_strength * g * (1.0 - sin(3.14159265358979 * p));\n" \
    "        }\n"                                                                            \
    "    }\n"                                                                                \
    "    if (u_gamma > 0.0 && u_gamma != 1.0) c.rgb = pow(max(c.rgb, vec3(0.0)), vec3(1.0 / u_gamma));\n" \
    "    return c;\n"                                                                        \
    "}\n"

const char* const kGlslFullscreenVs =
    "#version 330 core\n" GLSL_FULLSCREEN_POSITION
    "void main() {\n"
    "    gl_Position = vec4(fullscreen_p() * 2.0 - 1.0, 0.0, 1.0);\n"
    "}\n";

const char* const kGlslPresentVs =
    "#version 330 core\n" GLSL_FULLSCREEN_POSITION
    "uniform vec4 u_uv_rect;\n"
    "out vec2 v_tc;\n"
    "void main() {\n"
    "    vec2 p = fullscreen_p();\n"
    "    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);\n"
    // p = 0 is the left (bottom) edge, p = 1 the right (top) edge.
    "    v_tc = vec2(mix(u_uv_rect.x, u_uv_rect.z, p.x), mix(u_uv_rect.w, u_uv_rect.y, p.y));\n"
    "}\n";

const char* const kGlslPresentFs =
    "#version 330 core\n"
    "in vec2 v_tc;\n"
    "out vec4 frag;\n"
    "uniform sampler2D u_tex;\n"
    "uniform vec4 u_uv_rect;\n"
    "uniform vec2 u_tex_size;\n"
    "uniform vec2 u_sharp_scale;\n"
    "uniform int u_sharp;\n" GLSL_PRESENT_FINISH
    "vec2 rect_lo() { return min(u_uv_rect.xy, u_uv_rect.zw); }\n"
    "vec2 rect_hi() { return max(u_uv_rect.xy, u_uv_rect.zw); }\n"
    // Texels stay flat except for a blend band one output pixel wide at their edges.
    "vec4 sharp_bilinear(vec2 tc) {\n"
    "    vec2 s = max(u_sharp_scale, vec2(1.0));\n"
    "    vec2 t = tc * u_tex_size;\n"
    "    vec2 o = floor(t);\n"
    "    vec2 d = t - o - 0.5;\n"
    "    vec2 b = 0.5 - 0.5 / s;\n"
    "    vec2 c = (o + (d - clamp(d, -b, b)) * s + 0.5) / u_tex_size;\n"
    "    return texture(u_tex, clamp(c, rect_lo(), rect_hi()));\n"
    "}\n"
    // Catmull-Rom with the middle two taps of each axis merged into one filtered tap.
    "vec4 bicubic(vec2 tc) {\n"
    "    vec2 t = tc * u_tex_size - 0.5;\n"
    "    vec2 i = floor(t);\n"
    "    vec2 f = t - i;\n"
    "    vec2 w0 = f * (-0.5 + f * (1.0 - 0.5 * f));\n"
    "    vec2 w1 = 1.0 + f * f * (-2.5 + 1.5 * f);\n"
    "    vec2 w2 = f * (0.5 + f * (2.0 - 1.5 * f));\n"
    "    vec2 w3 = f * f * (-0.5 + 0.5 * f);\n"
    "    vec2 w12 = w1 + w2;\n"
    "    vec2 p0 = (i - 1.0 + 0.5) / u_tex_size;\n"
    "    vec2 p12 = (i + w2 / w12 + 0.5) / u_tex_size;\n"
    "    vec2 p3 = (i + 2.0 + 0.5) / u_tex_size;\n"
    "    vec4 c = vec4(0.0);\n"
    "    c += texture(u_tex, vec2(p0.x, p0.y)) * w0.x * w0.y;\n"
    "    c += texture(u_tex, vec2(p12.x, p0.y)) * w12.x * w0.y;\n"
    "    c += texture(u_tex, vec2(p3.x, p0.y)) * w3.x * w0.y;\n"
    "    c += texture(u_tex, vec2(p0.x, p12.y)) * w0.x * w12.y;\n"
    "    c += texture(u_tex, vec2(p12.x, p12.y)) * w12.x * w12.y;\n"
    "    c += texture(u_tex, vec2(p3.x, p12.y)) * w3.x * w12.y;\n"
    "    c += texture(u_tex, vec2(p0.x, p3.y)) * w0.x * w3.y;\n"
    "    c += texture(u_tex, vec2(p12.x, p3.y)) * w12.x * w3.y;\n"
    "    c += texture(u_tex, vec2(p3.x, p3.y)) * w3.x * w3.y;\n"
    "    return c;\n"
    "}\n"
    // The mean of up to 8 x 8 filtered samples over the output pixel's footprint.
    "vec4 area_resolve(vec2 tc) {\n"
    "    vec2 fp = 1.0 / max(u_sharp_scale, vec2(1e-6));\n"
    "    ivec2 n = ivec2(clamp(ceil(fp / 2.0), vec2(1.0), vec2(8.0)));\n"
    "    vec2 step = fp / vec2(n);\n"
    "    vec2 start = tc * u_tex_size - fp / 2.0 + step / 2.0;\n"
    "    vec4 sum = vec4(0.0);\n"
    "    for (int j = 0; j < n.y; ++j)\n"
    "        for (int i = 0; i < n.x; ++i) {\n"
    "            vec2 c = (start + step * vec2(i, j)) / u_tex_size;\n"
    "            sum += texture(u_tex, clamp(c, rect_lo(), rect_hi()));\n"
    "        }\n"
    "    return sum / float(n.x * n.y);\n"
    "}\n"
    "void main() {\n"
    "    vec4 c;\n"
    "    if (u_sharp == 1) c = sharp_bilinear(v_tc);\n"
    "    else if (u_sharp == 2) c = bicubic(v_tc);\n"
    "    else if (u_sharp == 3) c = area_resolve(v_tc);\n"
    "    else c = texture(u_tex, v_tc);\n"
    "    c.rgb *= u_vram_scale;\n"
    "    frag = finish(c);\n"
    "}\n";

const char* const kGlslInterpFs =
    "#version 330 core\n"
    "in vec2 v_tc;\n"
    "out vec4 frag;\n"
    "uniform sampler2D u_prev;\n"
    "uniform sampler2D u_curr;\n"
    "uniform float u_alpha;\n"
    "uniform int u_blend_mode;\n" GLSL_PRESENT_FINISH
    "void main() {\n"
    "    vec4 a = texture(u_prev, v_tc);\n"
    "    vec4 b = texture(u_curr, v_tc);\n"
    "    a.rgb *= u_vram_scale;\n"
    "    b.rgb *= u_vram_scale;\n"
    "    float alpha = u_alpha;\n"
    // Motion-adaptive: pixels that change a lot show the nearer frame.
    "    if (u_blend_mode == 1) {\n"
    "        vec3 d = abs(b.rgb - a.rgb);\n"
    "        float change = max(d.r, max(d.g, d.b));\n"
    "        alpha = mix(step(0.5, u_alpha), u_alpha, 1.0 - smoothstep(0.08, 0.20, change));\n"
    "    }\n"
    "    frag = finish(mix(a, b, alpha));\n"
    "}\n";

const char* const kGlslGeoVs =
    "#version 330 core\n"
    "layout(location = 0) in vec2 a_pos;\n"
    "layout(location = 1) in vec4 a_col;\n"
    "layout(location = 2) in float a_kind;\n"  // in a joined batch: 3 untextured
    // Alpha, the mask bit, is one value for each primitive: flat, it is not
    // interpolated for each pixel.
    "noperspective out vec3 v_col;\n"
    "flat out float v_alpha;\n" GLSL_STRETCH_X GLSL_JOIN
    "void main() {\n"
    "    gl_Position = join_position(vec4(vram_to_ndc(a_pos), 0.0, 1.0), int(a_kind + 0.5) == 3);\n"
    "    v_col = a_col.rgb;\n"
    "    v_alpha = a_col.a;\n"
    "}\n";

const char* const kGlslGeoFs =
    "#version 330 core\n"
    "noperspective in vec3 v_col;\n"
    "flat in float v_alpha;\n"
    "out vec4 frag;\n"
    "void main() { frag = vec4(v_col, v_alpha); }\n";

const char* const kGlslTexVs =
    "#version 330 core\n"
    "layout(location = 0) in vec2 a_pos;\n"
    "layout(location = 1) in vec2 a_uv;\n"
    "layout(location = 2) in vec4 a_col;\n"
    "layout(location = 3) in vec2 a_tpage;\n"
    "layout(location = 4) in vec2 a_clut;\n"
    "layout(location = 5) in float a_depth;\n"
    "layout(location = 6) in float a_raw;\n"
    "layout(location = 7) in vec4 a_limits;\n"
    "layout(location = 8) in float a_semi;\n"
    "layout(location = 9) in float a_q;\n"
    "layout(location = 10) in float a_twin;\n"
    "layout(location = 11) in vec4 a_hd_source;\n"
    "layout(location = 12) in float a_hd_mode;\n"
    "noperspective out vec2 v_uv_affine;\n"
    "smooth out vec2 v_uv_persp;\n"
    "noperspective out vec4 v_col;\n"
    "flat out ivec2 v_tpage;\n"
    "flat out ivec2 v_clut;\n"
    "flat out float v_page_row;\n"
    "flat out float v_clut_row;\n"
    "flat out int v_depth;\n"
    "flat out int v_raw;\n"
    "flat out ivec4 v_limits;\n"
    "flat out int v_semi;\n"
    "flat out float v_q;\n"
    "flat out int v_twin;\n"
    "flat out ivec4 v_window;\n"
    "flat out vec4 v_hd_source;\n"
    "flat out int v_hd_mode;\n"
    "#ifdef TEX_POINTS\n"
    "uniform float u_point_scale;\n"
    "flat out float v_point_u0;\n"
    "flat out float v_point_v0;\n"
    "flat out float v_point_side;\n"
    "flat out float v_point_z;\n"
    "#endif\n" GLSL_STRETCH_X GLSL_JOIN
    "int rint(float v) { return int(v + 0.5); }\n"
    "void main() {\n"
    "    vec2 ndc = vram_to_ndc(a_pos);\n"
    // With a weight q, w = 1/q keeps the screen position and makes v_uv_persp perspective-correct.
    "    if (a_q > 0.0) {\n"
    "        float w = 1.0 / a_q;\n"
    "        gl_Position = vec4(ndc * w, 0.0, w);\n"
    "    } else {\n"
    "        gl_Position = vec4(ndc, 0.0, 1.0);\n"
    "    }\n"
    "    gl_Position = join_position(gl_Position, rint(a_depth) != 3);\n"
    // A square sprite as a point: a_pos its centre, a_q its side in VRAM
    // pixels, a_hd_source.x its triangle's index in the batch (the join depth).
    // Nothing varies across a point: its left edge less its first texel
    // column, its first texel row plus its side, and its side reach the
    // fragment stage flat; texels per pixel, TEX_POINT_STEP, is the program's
    // constant (a flat input costs the fragment stage a broadcast for each
    // pixel).
    "#ifdef TEX_POINTS\n"
    "    gl_Position = vec4(ndc, u_join == 0 ? 0.0 : u_zbase - a_hd_source.x * (1.0 / 1048576.0), 1.0);\n"
    "    gl_PointSize = a_q * u_point_scale;\n"
    "    v_point_u0 = a_pos.x - 0.5 * a_q - a_uv.x;\n"
    "    v_point_v0 = a_uv.y + a_q;\n"
    "    v_point_side = a_q;\n"
    // Texels that wrap nowhere: the page's corner joins the offsets, and
    // all three are in VRAM's normalised coordinates (exact: integers
    // scaled by powers of two).
    "#ifdef TEX_UNWRAPPED\n"
    "    v_point_u0 = (v_point_u0 - a_tpage.x) * (1.0 / 1024.0);\n"
    "    v_point_v0 = (v_point_v0 + a_tpage.y) * (1.0 / 512.0);\n"
    "    v_point_side = a_q * (1.0 / 512.0);\n"
    "#endif\n"
    // Its window depth (depth range 0..1) may round differently from the
    // driver's mapping, by far less than the 8 steps of the 24-bit buffer
    // between two triangles of a batch, so the depth test decides the same.
    "    v_point_z = gl_Position.z * 0.5 + 0.5;\n"

    "#endif\n"
    "    v_uv_affine = a_uv;\n"
    "    v_uv_persp = a_uv;\n"
    "    v_col = a_col;\n"
    "    v_tpage = ivec2(rint(a_tpage.x), rint(a_tpage.y));\n"
    // The palette's row wrapped into VRAM once for the primitive.
    "    v_clut = ivec2(rint(a_clut.x), rint(a_clut.y) & 511);\n"
    // The centres of the page's first row and of the palette's row, in VRAM's
    // normalised coordinates.
    "    v_page_row = (float(v_tpage.y) + 0.5) * (1.0 / 512.0);\n"
    "    v_clut_row = (float(v_clut.y) + 0.5) * (1.0 / 512.0);\n"
    "    v_depth = rint(a_depth);\n"
    "    v_raw = rint(a_raw);\n"
    "    v_limits = ivec4(floor(a_limits + 0.5));\n"
    "    v_semi = rint(a_semi);\n"
    "    v_q = a_q;\n"
    "    v_twin = rint(a_twin);\n"
    // The texture window is one for the primitive: its texel masks reach the
    // fragment stage unpacked, as the bits each coordinate keeps and the bits
    // it takes from the window's offset (all and none without a window). A
    // windowed primitive's texels are not clamped to its rectangle: its
    // limits are the whole page, which a masked coordinate never leaves.
    "    int mx = v_twin & 31, my = (v_twin >> 5) & 31;\n"
    "    int ox = (v_twin >> 10) & 31, oy = (v_twin >> 15) & 31;\n"
    "    v_window = ivec4(255 & ~(mx * 8), 255 & ~(my * 8), (ox & mx) * 8, (oy & my) * 8);\n"
    "    if ((v_twin & 0x3FF) != 0) v_limits = ivec4(0, 0, 255, 255);\n"
    "    v_hd_source = a_hd_source;\n"
    "    v_hd_mode = rint(a_hd_mode);\n"
    "}\n";

const char* const kGlslTexFs =
    "#version 330 core\n"
    "noperspective in vec2 v_uv_affine;\n"
    "smooth in vec2 v_uv_persp;\n"
    "noperspective in vec4 v_col;\n"
    "flat in ivec2 v_tpage;\n"
    "flat in ivec2 v_clut;\n"
    "flat in float v_page_row;\n"
    "flat in float v_clut_row;\n"
    "flat in int v_depth;\n"
    "flat in int v_raw;\n"
    "flat in ivec4 v_limits;\n"
    "flat in int v_semi;\n"
    "flat in float v_q;\n"
    "flat in int v_twin;\n"
    "flat in ivec4 v_window;\n"
    "flat in vec4 v_hd_source;\n"
    "flat in int v_hd_mode;\n"
    "#ifdef TEX_POINTS\n"
    "flat in float v_point_u0;\n"
    "flat in float v_point_v0;\n"
    "flat in float v_point_side;\n"
    "flat in float v_point_z;\n"
    "#endif\n"
    // Points drawn after the untextured triangles of their batch write
    // neither depth nor stencil themselves, so that the driver tests their
    // depth before shading them.
    "#ifdef TEX_EARLY_DEPTH\n"
    "#undef STENCIL_EXPORT\n"
    "#endif\n"
    // The per-draw switches (GlTexSwitch), first: llvmpipe loads the first
    // uniform once, any other for each pixel. Bits 0-1 the semi-transparency
    // pass, 2-4 the single-pass mode, 5 with the stencil written by the
    // program (STENCIL_EXPORT): 1 makes the stencil value the pixel's mask
    // bit, 0 makes it 0 (the reference the mask check compares with); the
    // sign the mask-set flag (one compare, as often as every pixel tests it).
    "uniform int u_switches;\n"
    "uniform usampler2D u_vram;\n"
    "uniform usampler2D u_palette;\n"
    "uniform sampler2D u_hd_texture;\n"
    "uniform int u_filter;\n"
    "uniform float u_shift;\n"
    "int semipass() { return u_switches & 3; }\n"
    "int semimode() { return (u_switches >> 2) & 7; }\n"
    "#ifdef TEX_NO_MASK_SET\n"
    "bool maskset() { return false; }\n"
    "#else\n"
    "bool maskset() { return u_switches < 0; }\n"
    "#endif\n"
    // Opaque passes draw unchecked only, where the reference is always 1.
    "#ifdef TEX_OPAQUE_PASS\n"
    "bool stencil_bit_on() { return true; }\n"
    "#else\n"
    "bool stencil_bit_on() { return (u_switches & 32) != 0; }\n"
    "#endif\n"
    "out vec4 frag;\n"
    "out vec4 blend_factor;\n"
    // A texture page's word x words and y rows (0..255) from its origin, and
    // a palette's entry i: column wrapped into VRAM, row within it (a page's
    // rows end at VRAM's last, a palette's row is wrapped by the vertex
    // stage); 0 outside the bound texture (a smaller bank image). The whole
    // of VRAM is one level sampled nearest, so a word is also the sample at
    // its centre, whose coordinates are exact in floats (integers and halves
    // scaled by powers of two; the rows' centres come from the vertex stage):
    // llvmpipe's fetch looks up a level's size and row pitch for each pixel,
    // its sample once.
    "#ifdef TEX_WHOLE_VRAM\n"
    "uint page_word(int x, int y) {\n"
    "    return texture(u_vram, vec2(float((v_tpage.x + x) & 1023) * (1.0 / 1024.0) + 0.5 / 1024.0,\n"
    "                                float(y) * (1.0 / 512.0) + v_page_row)).r;\n"
    "}\n"
    "uint palette_word(int i) {\n"
    "    return texture(u_palette, vec2(float((v_clut.x + i) & 1023) * (1.0 / 1024.0) + 0.5 / 1024.0, v_clut_row)).r;\n"
    "}\n"
    "#else\n"
    "uint bank_word(usampler2D t, int x, int y) {\n"
    "    x &= 1023;\n"
    "    ivec2 size = textureSize(t, 0);\n"
    "    if (x >= size.x || y >= size.y) return 0u;\n"
    "    return texelFetch(t, ivec2(x, y), 0).r;\n"
    "}\n"
    "uint page_word(int x, int y) { return bank_word(u_vram, v_tpage.x + x, v_tpage.y + y); }\n"
    "uint palette_word(int i) { return bank_word(u_palette, v_clut.x + i, v_clut.y); }\n"
    "#endif\n"
    "#ifdef TEX_NO_WINDOW\n"
    "bool has_window() { return false; }\n"
    "#else\n"
    "bool has_window() { return (v_twin & 0x3FF) != 0; }\n"
    "#endif\n"
    // Texel coordinates through the texture window, or clamped to the primitive's rectangle.
    "ivec2 wrap_uv(ivec2 uv) {\n"
    "#ifdef TEX_NO_WINDOW\n"
    "    int u = uv.x & 255;\n"
    "    int v = uv.y & 255;\n"
    "#else\n"
    "    int u = (uv.x & v_window.x) | v_window.z;\n"
    "    int v = (uv.y & v_window.y) | v_window.w;\n"
    "#endif\n"
    // A point's texels lie within its sprite's rectangle by construction.
    "#ifndef TEX_POINTS\n"
    "    u = min(max(u, v_limits.x), v_limits.z);\n"
    "    v = min(max(v, v_limits.y), v_limits.w);\n"
    "#endif\n"
    "    return ivec2(u, v);\n"
    "}\n"
    // One word fetch and one palette fetch whatever the depth: software
    // rasterisers run every branch, so a branch per depth fetched five times.
    // Depth 0 holds four 4-bit indices per word, depth 1 two 8-bit ones.
    "uint texel_at(ivec2 uv) {\n"
    "    ivec2 t = wrap_uv(uv);\n"
    "#ifdef TEX_DIRECT_ONLY\n"
    "    return page_word(t.x, t.y);\n"
    "#else\n"
    "    int shift = v_depth == 0 ? 2 : v_depth == 1 ? 1 : 0;\n"
    "    uint w = page_word(t.x >> shift, t.y);\n"
    "    int bits = 16 >> shift;\n"
    "    uint index = (w >> uint((t.x & ((1 << shift) - 1)) * bits)) & ((1u << uint(bits)) - 1u);\n"
    "    uint p = palette_word(int(index));\n"
    "    return v_depth >= 2 ? w : p;\n"
    "#endif\n"
    "}\n"
    // Colour in 5-bit units (0..31 per channel).
    "vec3 colour5(uint t) { return vec3(float(t & 31u), float((t >> 5) & 31u), float((t >> 10) & 31u)); }\n"
    "float bit_of(uint t) { return (t & 0x8000u) != 0u ? 1.0 : 0.0; }\n"
    "vec2 clamp_limits(vec2 p) {\n"
    "    return has_window() ? p : clamp(p, vec2(v_limits.xy), vec2(v_limits.zw));\n"
    "}\n"
    // Bilinear weights of the four texels around p: the base one and its
    // neighbours toward the sample's offset from the base texel's centre.
    "void bilinear_taps(vec2 p, out ivec2 base, out ivec2 d, out vec4 w) {\n"
    "    vec2 fl = floor(p);\n"
    "    base = ivec2(fl);\n"
    "    vec2 f = p - fl - 0.5;\n"
    "    d = ivec2(f.x < 0.0 ? -1 : 1, f.y < 0.0 ? -1 : 1);\n"
    "    vec2 a = abs(f);\n"
    "    w = vec4((1.0 - a.x) * (1.0 - a.y), a.x * (1.0 - a.y), (1.0 - a.x) * a.y, a.x * a.y);\n"
    "}\n"
    "void main() {\n"
    // A point's depth is one value: written, it spares the raster
    // interpolating depth for each pixel.
    "#if defined(TEX_POINTS) && !defined(TEX_EARLY_DEPTH)\n"
    "    gl_FragDepth = v_point_z;\n"
    "#endif\n"
    // An untextured triangle sharing the batch (depth 3): its colour as the
    // untextured program writes it, nothing sampled.
    "#ifndef TEX_NO_FLAT\n"
    "    if (v_depth == 3) {\n"
    "#ifndef TEX_OPAQUE_PASS\n"
    "        if (semipass() == 2) discard;\n"
    "#endif\n"
    "        frag = vec4(v_col.rgb, maskset() ? 1.0 : 0.0);\n"
    "        blend_factor = vec4(0.0);\n"
    "#ifdef STENCIL_EXPORT\n"
    "        gl_FragStencilRefARB = (stencil_bit_on() && maskset()) ? 1 : 0;\n"
    "#endif\n"
    "        return;\n"
    "    }\n"
    "#endif\n"
    // In a point, the pixel j columns right of its left edge takes the texel
    // j / scale right of the first: its centre, (j + 1/2) / scale texels past
    // the edge, lies at least 1/2 / scale inside that texel's columns, far more
    // than the rounding of these few float steps, so uv is floored once. Rows
    // come from the point coordinate, whose rows run opposite to VRAM's
    // (gl_FragCoord.y would cost a uniform load for each pixel, .x costs
    // nothing).
    // Where no texel wraps, the same steps scaled by VRAM's size give the
    // sample position of the texel's word itself, and the sampler's
    // truncation floors it.
    "#if defined(TEX_POINTS) && defined(TEX_UNWRAPPED)\n"
    "    vec2 uv = vec2(gl_FragCoord.x * (TEX_POINT_STEP / 1024.0) - v_point_u0,\n"
    "                   v_point_v0 - gl_PointCoord.y * v_point_side);\n"
    "#elif defined(TEX_POINTS)\n"
    "    vec2 uv = vec2(gl_FragCoord.x * TEX_POINT_STEP - v_point_u0, v_point_v0 - gl_PointCoord.y * v_point_side);\n"
    "#elif defined(TEX_AFFINE_ONLY)\n"
    "    vec2 uv = v_uv_affine;\n"
    "#else\n"
    "    vec2 uv = v_q > 0.0 ? v_uv_persp : v_uv_affine;\n"
    "#endif\n"
    "    vec2 duvx = dFdx(uv);\n"
    "    vec2 duvy = dFdy(uv);\n"
    "    vec3 c;\n"
    "    float bit;\n"
    "    bool exact = true;\n"
    "#ifndef TEX_NEAREST_ONLY\n"
    "    if (v_hd_mode != 0) {\n"
    "        exact = false;\n"
    "        ivec2 iuv = ivec2(floor(uv));\n"
    "        vec2 pos = vec2(wrap_uv(iuv)) + fract(uv);\n"
    "        vec2 t = (pos - v_hd_source.xy) / v_hd_source.zw;\n"
    "        ivec2 size = textureSize(u_hd_texture, 0);\n"
    "        ivec2 at = clamp(ivec2(floor(t * vec2(size))), ivec2(0), size - 1);\n"
    "        vec4 hd = texelFetch(u_hd_texture, at, 0);\n"
    "        float a8 = floor(hd.a * 255.0 + 0.5);\n"
    // HD texels are 8-bit: in 5-bit units they land on the VRAM scale (255 -> 31).
    "        c = hd.rgb * 31.0;\n"
    "        if (v_hd_mode == 1) {\n"
    "            uint native = texel_at(iuv);\n"
    "            if (a8 == 0.0 || native == 0u) discard;\n"
    "            bit = bit_of(native);\n"
    "        } else if (v_hd_mode == 2) {\n"
    "            if (a8 < 128.0) discard;\n"
    "            bit = 0.0;\n"
    "        } else {\n"
    "            bit = a8 <= 242.0 ? 1.0 : 0.0;\n"
    "            if (a8 == 0.0 && all(equal(hd.rgb, vec3(0.0)))) discard;\n"
    "            if (bit == 0.0 && all(equal(hd.rgb, vec3(0.0)))) discard;\n"
    "        }\n"
    "    } else if (u_filter == 1) {\n"
    "        exact = false;\n"
    "        vec2 p = uv + u_shift;\n"
    "        ivec2 b, d;\n"
    "        vec4 w;\n"
    "        bilinear_taps(p, b, d, w);\n"
    "        uint t00 = texel_at(b);\n"
    "        if (t00 == 0u) discard;\n"
    "        uint t10 = texel_at(b + ivec2(d.x, 0));\n"
    "        uint t01 = texel_at(b + ivec2(0, d.y));\n"
    "        uint t11 = texel_at(b + d);\n"
    "        if (t10 == 0u) w.y = 0.0;\n"
    "        if (t01 == 0u) w.z = 0.0;\n"
    "        if (t11 == 0u) w.w = 0.0;\n"
    "        float sw = w.x + w.y + w.z + w.w;\n"
    "        c = (colour5(t00) * w.x + colour5(t10) * w.y + colour5(t01) * w.z + colour5(t11) * w.w) / sw;\n"
    "        float sb = (bit_of(t00) * w.x + bit_of(t10) * w.y + bit_of(t01) * w.z + bit_of(t11) * w.w) / sw;\n"
    "        bit = sb >= 0.5 ? 1.0 : 0.0;\n"
    "    } else if (u_filter == 2) {\n"
    "        exact = false;\n"
    "        vec2 p = uv + u_shift;\n"
    "        uint base = texel_at(ivec2(floor(clamp_limits(p))));\n"
    "        if (base == 0u) discard;\n"
    "        bit = bit_of(base);\n"
    "        float lx = length(duvx);\n"
    "        float ly = length(duvy);\n"
    "        vec2 dx = duvx * min(1.0, 8.0 / max(lx, 0.001));\n"
    "        vec2 dy = duvy * min(1.0, 8.0 / max(ly, 0.001));\n"
    "        int nx = int(clamp(ceil(lx), 1.0, 4.0));\n"
    "        int ny = int(clamp(ceil(ly), 1.0, 4.0));\n"
    "        vec3 sum = vec3(0.0);\n"
    "        float total = 0.0;\n"
    "        for (int j = 0; j < ny; ++j)\n"
    "            for (int i = 0; i < nx; ++i) {\n"
    "                vec2 q = p + dx * ((float(i) + 0.5) / float(nx) - 0.5) + dy * ((float(j) + 0.5) / float(ny) - 0.5);\n"
    "                ivec2 b, d;\n"
    "                vec4 w;\n"
    "                bilinear_taps(clamp_limits(q), b, d, w);\n"
    "                uint t[4] = uint[4](texel_at(b), texel_at(b + ivec2(d.x, 0)), texel_at(b + ivec2(0, d.y)), texel_at(b + d));\n"
    "                for (int k = 0; k < 4; ++k) {\n"
    "                    if (t[k] == 0u || bit_of(t[k]) != bit) continue;\n"
    "                    sum += colour5(t[k]) * w[k];\n"
    "                    total += w[k];\n"
    "                }\n"
    "            }\n"
    "        c = total > 0.00001 ? sum / total : colour5(base);\n"
    "    } else\n"
    "#endif\n"
    "    {\n"
    "#ifdef TEX_UNWRAPPED\n"
    "        uint t = texture(u_vram, uv).r;\n"
    "#else\n"
    "        uint t = texel_at(ivec2(floor(uv)));\n"
    "#endif\n"
    "        if (t == 0u) discard;\n"
    "        c = colour5(t);\n"
    "        bit = bit_of(t);\n"
    "    }\n"
    "#ifndef TEX_OPAQUE_PASS\n"
    "    if (semipass() == 1 && bit != 0.0) discard;\n"
    "    if (semipass() == 2 && bit == 0.0) discard;\n"
    "#endif\n"
    // The console's modulation: min(31, (texel * colour) >> 7) per channel, so
    // the neutral colour 128 keeps a texel as it is; filtered texels keep their fraction.
    "#ifndef TEX_UNMODULATED\n"
    "    if (v_raw == 0) {\n"
    "        vec3 m = floor(v_col.rgb * 255.0 + 0.5);\n"
    "        vec3 p = c * m / 128.0;\n"
    "        c = min(vec3(31.0), exact ? floor(p) : p);\n"
    "    }\n"
    "#endif\n"
    // Single-pass semi-transparency: the program weights the texel and says
    // how much of the destination to keep (dual-source blending): one
    // multiply by the texel's weight, 1 (exact) where nothing is weighted.
    "    float dst = 0.0;\n"
    "#ifndef TEX_OPAQUE_PASS\n"
    "    bool weighted = semimode() == 4 && v_semi != 0 && bit != 0.0;\n"
    "    dst = weighted ? (v_semi == 1 ? 0.5 : 1.0) : 0.0;\n"
    "    c *= weighted ? (v_semi == 1 ? 0.5 : v_semi == 4 ? 0.25 : 1.0) : 1.0;\n"
    "#endif\n"
    "    bool mask = bit != 0.0 || maskset();\n"
    "    frag = vec4(c * (8.0 / 255.0), mask ? 1.0 : 0.0);\n"
    "    blend_factor = vec4(0.0, 0.0, 0.0, dst);\n"
    "#ifdef STENCIL_EXPORT\n"
    "    gl_FragStencilRefARB = (stencil_bit_on() && mask) ? 1 : 0;\n"
    "#endif\n"
    "}\n";

const char* const kGlslBlitVs =
    "#version 330 core\n"
    "layout(location = 0) in vec2 a_pos;\n"
    "uniform float u_shift;\n"
    "void main() {\n"
    "    gl_Position = vec4((a_pos.x + u_shift) / 512.0 - 1.0, (a_pos.y + u_shift) / 256.0 - 1.0, 0.0, 1.0);\n"
    "}\n";

const char* const kGlslBlitHiVs =
    "#version 330 core\n"
    "layout(location = 0) in vec2 a_pos;\n"
    "uniform float u_shift;\n"
    "uniform float u_xoff;\n"
    "uniform float u_xhalf;\n"
    "void main() {\n"
    "    gl_Position = vec4((a_pos.x + u_shift + u_xoff) / u_xhalf - 1.0, (a_pos.y + u_shift) / 256.0 - 1.0, 0.0, 1.0);\n"
    "}\n";

const char* const kGlslBlitFs =
    "#version 330 core\n"
    "uniform sampler2D u_src;\n"
    "uniform int u_stp_pass;\n"
    "uniform int u_maskset;\n"
    "uniform int u_src_div;\n"
    "uniform ivec2 u_src_off;\n"
    "out vec4 frag;\n"
    "void main() {\n"
    // Integer division by the divisor, done in floats: vector integer division
    // is slow on software rasterisers, and (n + 0.5) / k floors to n / k.
    "    vec4 t = texelFetch(u_src, ivec2(floor(gl_FragCoord.xy / float(u_src_div))) + u_src_off, 0);\n"
    "    bool bit = t.a >= 0.5;\n"
    "    if (u_stp_pass == 1 && bit) discard;\n"
    "    if (u_stp_pass == 2 && !bit) discard;\n"
    "    frag = vec4(t.rgb, (bit || u_maskset != 0) ? 1.0 : 0.0);\n"
    "}\n";

// The copy program's two passes of the joined rectangles (no mask bit
// forced, no offset) in one: the texel's mask bit goes into the stencil.
const char* const kGlslBlitStencilFs =
    "#version 330 core\n"
    "#extension GL_ARB_shader_stencil_export : require\n"
    "uniform sampler2D u_src;\n"
    "uniform int u_src_div;\n"
    "out vec4 frag;\n"
    "void main() {\n"
    "    vec4 t = texelFetch(u_src, ivec2(floor(gl_FragCoord.xy / float(u_src_div))), 0);\n"
    "    bool bit = t.a >= 0.5;\n"
    "    gl_FragStencilRefARB = bit ? 1 : 0;\n"
    "    frag = vec4(t.rgb, bit ? 1.0 : 0.0);\n"
    "}\n";

// The first sub-pixel of each block, each channel back to 5 bits.
const char* const kGlslPackFs =
    "#version 330 core\n"
    "uniform sampler2D u_hr;\n"
    "uniform int u_scale;\n"
    "out uint frag;\n"
    "void main() {\n"
    "    vec4 c = texelFetch(u_hr, ivec2(gl_FragCoord.xy) * u_scale, 0);\n"
    "    uvec3 b = uvec3(floor(c.rgb * 255.0 + 0.5)) >> 3u;\n"
    "    frag = b.r | (b.g << 5u) | (b.b << 10u) | (c.a >= 0.5 ? 0x8000u : 0u);\n"
    "}\n";

// An exact copy of a texture's texels at u_off into the target's origin.
const char* const kGlslGrabFs =
    "#version 330 core\n"
    "uniform sampler2D u_src;\n"
    "uniform ivec2 u_off;\n"
    "out vec4 frag;\n"
    "void main() { frag = texelFetch(u_src, ivec2(gl_FragCoord.xy) + u_off, 0); }\n";

const char* const kGlslStencilFs =
    "#version 330 core\n"
    "uniform sampler2D u_src;\n"
    "uniform ivec2 u_off;\n"
    "out vec4 frag;\n"
    "void main() {\n"
    "    vec4 t = texelFetch(u_src, ivec2(gl_FragCoord.xy) - u_off, 0);\n"
    "    if (t.a < 0.5) discard;\n"
    "    frag = vec4(0.0);\n"
    "}\n";
