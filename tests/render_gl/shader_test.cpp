// What the programs compute, one quad each, read back as native pixels
// through the debug peek (the packed GL copy).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render_gl/gl_coherence.h"
#include "render_gl/gl_objects.h"
#include "render_gl/gl_programs.h"
#include "render_gl/gl_state.h"
#include "tests/render_gl/gl_test_kit.h"

namespace {

using qgl::px;
using qgl::Renderer;
using qgl::TexQuad;

// Texture page at VRAM (512, 0); pictures drawn at (0, 256) and below.
constexpr int kPageX = 512, kPageY = 0;
constexpr int kDrawX = 0, kDrawY = 256;

TexQuad one_pixel(float u, float v)
{
    TexQuad q;
    q.x = kDrawX;
    q.y = kDrawY;
    q.u = u;
    q.v = v;
    q.page_x = kPageX;
    q.page_y = kPageY;
    return q;
}

TEST(GlTextured, FourBitTexelReadsItsNibbleOfTheWord)
{
    Renderer r;
    QGL_START(r, 1);
    // Texel u = 5 lies in the page's second word, bits 4-7.
    r.at(kPageX + 1, 0) = 0x0073;
    for (int i = 0; i < 16; ++i) r.at(i, 500) = px(i, 0, 1);
    r.at(7, 500) = px(10, 20, 30);
    r.upload(kPageX, 0, 4, 1);
    r.upload(0, 500, 16, 1);
    TexQuad q = one_pixel(5, 0);
    q.depth = 0;
    q.clut_x = 0;
    q.clut_y = 500;
    qgl::draw_textured(q);
    EXPECT_EQ(r.peek1(kDrawX, kDrawY), px(10, 20, 30));
    // The 8-bit form reads bytes: u = 3 is the high byte of the page's second word.
    r.at(kPageX + 1, 0) = 0x0900;
    for (int i = 0; i < 16; ++i) r.at(i, 501) = px(0, i, 2);
    r.upload(kPageX, 0, 4, 1);
    r.upload(0, 501, 16, 1);
    q = one_pixel(3, 0);
    q.depth = 1;
    q.clut_y = 501;
    qgl::draw_textured(q);
    EXPECT_EQ(r.peek1(kDrawX, kDrawY), px(0, 9, 2));
}

TEST(GlTextured, TextureWindowUsesOnlyTheOffsetBitsUnderTheMask)
{
    Renderer r;
    QGL_START(r, 1);
    for (int u = 0; u < 128; ++u) r.at(kPageX + u, 0) = px(u & 31, u >> 5, 1);
    r.upload(kPageX, 0, 128, 1);
    struct {
        int offset, texel;
    } cases[] = {{2, 61}, {1, 45}};
    for (const auto& c : cases) {
        TexQuad q = one_pixel(45, 0);
        q.twin = 2u | (uint32_t)c.offset << 10;  // mask x 2, offset x (units of 8 texels)
        qgl::draw_textured(q);
        EXPECT_EQ(r.peek1(kDrawX, kDrawY), px(c.texel & 31, c.texel >> 5, 1)) << "offset " << c.offset;
    }
}

// Filters: 0 nearest, 1 bilinear, 2 stable.
class GlTexelZero : public testing::TestWithParam<int> {};

TEST_P(GlTexelZero, BlackWithTheMaskBitIsDrawnAndZeroIsNot)
{
    Renderer r;
    QGL_START(r, 1);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x) r.at(kPageX + x, y) = x < 4 ? 0x8000 : 0x0000;
    r.upload(kPageX, 0, 8, 4);
    r.at(kDrawX, kDrawY) = r.at(kDrawX + 1, kDrawY) = px(5, 6, 7);
    r.upload(kDrawX, kDrawY, 2, 1);
    TexQuad q = one_pixel(1, 1);
    q.filter = GetParam();
    q.limits[0] = 0, q.limits[2] = 3, q.limits[1] = 0, q.limits[3] = 3;
    qgl::draw_textured(q);
    q = one_pixel(5, 1);
    q.x = kDrawX + 1;
    q.filter = GetParam();
    q.limits[0] = 4, q.limits[2] = 7, q.limits[1] = 0, q.limits[3] = 3;
    qgl::draw_textured(q);
    EXPECT_EQ(r.peek1(kDrawX, kDrawY), 0x8000);
    EXPECT_EQ(r.peek1(kDrawX + 1, kDrawY), px(5, 6, 7));  // untouched
}

INSTANTIATE_TEST_SUITE_P(Filters, GlTexelZero, testing::Values(0, 1, 2), [](const testing::TestParamInfo<int>& i) {
    return std::string(i.param == 0 ? "Nearest" : i.param == 1 ? "Bilinear" : "Stable");
});

TEST(GlTextured, BilinearAtACutOutEdgeKeepsTheTexelsOwnColour)
{
    Renderer r;
    QGL_START(r, 1);
    r.at(kPageX + 10, 5) = px(20, 10, 4);  // alone among transparent texels
    r.upload(kPageX, 0, 32, 16);
    // The sample lies 0.3 texels right of and below the texel's centre, toward transparent neighbours.
    TexQuad q = one_pixel(10.3f, 5.3f);
    q.filter = 1;
    qgl::draw_textured(q);
    EXPECT_EQ(r.peek1(kDrawX, kDrawY), px(20, 10, 4));
}

// The console's modulation, min(31, (texel * tint) >> 7): the neutral tint
// keeps a texel exactly, which (r, g, b)/31 arithmetic stored as 8c did not.
struct TintCase {
    int texel, tint, expect;
};
class GlModulation : public testing::TestWithParam<TintCase> {};

TEST_P(GlModulation, IsTheConsolesArithmetic)
{
    const TintCase c = GetParam();
    Renderer r;
    QGL_START(r, 1);
    r.at(kPageX, 0) = px(c.texel, c.texel, c.texel);
    r.upload(kPageX, 0, 1, 1);
    TexQuad q = one_pixel(0, 0);
    q.r = q.g = q.b = c.tint;
    qgl::draw_textured(q);
    EXPECT_EQ(r.peek1(kDrawX, kDrawY), px(c.expect, c.expect, c.expect));
}

INSTANTIATE_TEST_SUITE_P(Cases, GlModulation,
                         testing::Values(TintCase{30, 0x80, 30}, TintCase{30, 0x40, 15}, TintCase{31, 0xFF, 31},
                                         TintCase{31, 0x80, 31}, TintCase{1, 0x80, 1}, TintCase{17, 0x42, 8}),
                         [](const testing::TestParamInfo<TintCase>& i) {
                             return "Texel" + std::to_string(i.param.texel) + "Tint" + std::to_string(i.param.tint);
                         });

// Single-pass semi-transparency (dual-source blending): with texels stored as
// 8c, the blend of background b and texel f is exact.
struct BlendCase {
    int code, b, f;
    int byte, expect;  // the surface's red byte, then the packed value
};
class GlPerTexelBlend : public testing::TestWithParam<BlendCase> {};

TEST_P(GlPerTexelBlend, IsExactInTheVramEncoding)
{
    const BlendCase c = GetParam();
    Renderer r;
    QGL_START(r, 1);
    r.at(kPageX, 0) = px(c.f, 0, 0, 1);  // only texels with bit 15 blend
    r.upload(kPageX, 0, 1, 1);
    r.at(kDrawX, kDrawY) = px(c.b, 0, 0);
    r.upload(kDrawX, kDrawY, 1, 1);
    TexQuad q = one_pixel(0, 0);
    q.raw = 1;
    q.semi = c.code;
    q.semimode = 4;
    q.per_texel_blend = true;
    qgl::draw_textured(q);
    EXPECT_EQ(qgl::read_hr_rgba(kDrawX, kDrawY, 1, 1)[0] & 0xFF, (uint32_t)c.byte);
    EXPECT_EQ(r.peek1(kDrawX, kDrawY), px(c.expect, 0, 0, 1));
}

INSTANTIATE_TEST_SUITE_P(Cases, GlPerTexelBlend,
                         testing::Values(BlendCase{1, 20, 11, 4 * (20 + 11), 15},  // B/2 + F/2
                                         BlendCase{1, 31, 0, 4 * 31, 15},          // black over white
                                         BlendCase{4, 20, 11, 8 * 20 + 2 * 11, 22},  // B + F/4
                                         BlendCase{2, 20, 11, 8 * 31, 31}),        // B + F
                         [](const testing::TestParamInfo<BlendCase>& i) {
                             return "Code" + std::to_string(i.param.code) + "Back" + std::to_string(i.param.b) +
                                    "Texel" + std::to_string(i.param.f);
                         });

TEST(GlTextured, HdTexelsLandOnTheVramScale)
{
    Renderer r;
    QGL_START(r, 1);
    const uint32_t white = 0xFFFFFFFFu;
    GLuint hd = gl_texture_rgba8(1, 1, &white);
    // Mode 2 (opaque where alpha >= 128), covering the page's first texels.
    float verts[6][26] = {};
    const float corner[6][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 0}, {0, 1}, {1, 1}};
    for (int i = 0; i < 6; ++i) {
        float* f = verts[i];
        f[0] = kDrawX + corner[i][0];
        f[1] = kDrawY + corner[i][1];
        f[2] = corner[i][0];
        f[3] = corner[i][1];
        f[4] = f[5] = f[6] = f[7] = 1.0f;
        f[12] = 2;  // 15-bit
        f[13] = 1;  // raw
        f[16] = f[17] = 255;
        f[21] = 0, f[22] = 0, f[23] = 16, f[24] = 16;  // HD source
        f[25] = 2;
    }
    p_glBindFramebuffer(GL_FRAMEBUFFER, s_hr_fbo);
    glViewport(0, 0, 1024, 512);
    p_glUseProgram(s_tex_prog);
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, s_raw_tex);
    p_glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, s_raw_tex);
    p_glActiveTexture(GL_TEXTURE2);
    glBindTexture(GL_TEXTURE_2D, hd);
    p_glActiveTexture(GL_TEXTURE0);
    p_glBindVertexArray(s_tex_vao);
    p_glBindBuffer(GL_ARRAY_BUFFER, s_tex_vbo);
    p_glBufferData(GL_ARRAY_BUFFER, sizeof verts, verts, GL_STREAM_DRAW);
    glDrawArrays(GL_TRIANGLES, 0, 6);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    gl_texture_delete(&hd);
    EXPECT_EQ(qgl::read_hr_rgba(kDrawX, kDrawY, 1, 1)[0] & 0xFFFFFF, 0xF8F8F8u);
    EXPECT_EQ(r.peek1(kDrawX, kDrawY), px(31, 31, 31));
}

TEST(GlPack, RoundsEachChannelAndTakesTheMaskFromAlpha)
{
    Renderer r;
    QGL_START(r, 2);
    // (1.0, 0.5, 0.0, 0.5) as the surface holds it; only the first sub-pixel of a block counts.
    const uint32_t block[4] = {0x80008000u | 0xFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, s_hr_tex);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 20, 40, 2, 2, GL_RGBA, GL_UNSIGNED_BYTE, block);
    glBindTexture(GL_TEXTURE_2D, 0);
    EXPECT_EQ(r.peek1(10, 20), 31 | 16 << 5 | 0x8000);
}

TEST(GlPresent, VramSourcesAreScaledToFullWhite)
{
    Renderer r;
    QGL_START(r, 1);
    const std::vector<uint32_t> src = {0xFFF8F8F8u};  // 31 in the VRAM encoding
    qgl::PresentQuad q;
    q.x = 0, q.y = 300, q.w = 2, q.h = 2;
    q.vram_scale = kGlVramPresentScale;
    qgl::draw_present(q, src, 1, 1);
    EXPECT_EQ(qgl::read_hr_rgba(0, 300, 1, 1)[0], 0xFFFFFFFFu);
    q.vram_scale = 1.0f;  // a CPU-side frame is shown as it is
    qgl::draw_present(q, src, 1, 1);
    EXPECT_EQ(qgl::read_hr_rgba(0, 300, 1, 1)[0], 0xFFF8F8F8u);
}

TEST(GlPresent, ScanlinesDarkenLineEdgesByHalfTheStrengthAtOneAndAHalf)
{
    Renderer r;
    QGL_START(r, 1);
    const std::vector<uint32_t> src(2, 0xFFF8F8F8u);  // one column, two lines of 31
    qgl::PresentQuad q;
    q.x = 0, q.y = 300, q.w = 1, q.h = 3;
    q.scanline = 1;
    q.strength = 1.0f;
    q.lines = 2.0f;
    q.scanline_scale = 1.5f;
    qgl::draw_present(q, src, 1, 2);
    // The middle row is where the two source lines meet.
    const std::vector<uint16_t> at15 = r.peek(0, 300, 1, 3);
    // (Presented pixels keep the source's alpha: packed, that is the mask bit.)
    EXPECT_EQ(at15[1], px(15, 15, 15, 1));
    EXPECT_GT(at15[0] & 31, 15);
    q.scanline_scale = 1.0f;  // no magnification: off
    qgl::draw_present(q, src, 1, 2);
    EXPECT_EQ(r.peek(0, 300, 1, 3), std::vector<uint16_t>(3, px(31, 31, 31, 1)));
}

TEST(GlPresent, MotionAdaptiveBlendShowsTheNearerFrameWhereMuchChanged)
{
    Renderer r;
    QGL_START(r, 1);
    qgl::PresentQuad q;
    q.x = 0, q.y = 300, q.w = 1, q.h = 1;
    q.blend = true;
    q.blend_mode = 1;
    q.alpha = 0.3f;
    // A change of 0.5 (128 of 255): the previous frame exactly.
    qgl::draw_present(q, {0xFF0808F8u}, 1, 1, {0xFF080878u});
    EXPECT_EQ(r.peek1(0, 300), px(31, 1, 1, 1));
    // A small change is cross-faded.
    qgl::draw_present(q, {0xFF0000F8u}, 1, 1, {0xFF0000E8u});
    EXPECT_EQ(r.peek1(0, 300), px((int)(0.7 * 248 + 0.3 * 232 + 0.5) >> 3, 0, 0, 1));
}

}  // namespace
