// The OpenGL back-end table: its operations against the software back end on
// the same CPU copy (dual raster: both draw, then the GL copy is compared
// with the CPU copy), the setters' stored values, read-back when GL leads,
// the batch rules through the diagnostics, and the mask-bit stencil.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "gpu/gr_backend.h"
#include "gpu/sw_backend.h"
#include "mods/texture_banks.h"
#include "render_gl/gl_coherence.h"
#include "render_gl/gl_draw.h"
#include "render_gl/gl_handover.h"
#include "render_gl/gl_parts.h"
#include "render_gl/gl_programs.h"
#include "render_gl/gl_renderer.h"
#include "render_gl/gl_state.h"
#include "tests/render_gl/gl_test_kit.h"

namespace {

using qgl::kH;
using qgl::kW;
using qgl::px;
using qgl::Renderer;

const GrBackend& gl() { return qgl::backend(); }

// The renderer started on `r.vram` with the GL table bound to it.
#define QGL_START_BACKEND(r, scale, dual)                 \
    do {                                                  \
        gl_renderer_set_cpu_auth_dual(dual);              \
        QGL_START(r, scale);                              \
        gl().init((r).vram.data());                       \
        flush_cpu_upload();                               \
    } while (0)

struct Restore {
    ~Restore() { gl_renderer_set_cpu_auth_dual(0); }
};

int vram_diff_count(std::string* where = nullptr)
{
    int count = -1, box[4], pos[16];
    uint16_t values[16];
    const int r = gl_renderer_vram_diff(&count, box, pos, values);
    EXPECT_GE(r, 1);
    if (where && r > 1) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "first at %d,%d gl %04X cpu %04X", pos[0], pos[1], values[0], values[1]);
        *where = buf;
    }
    return count;
}

struct BatchProbe {
    uint64_t d[8];
    BatchProbe() { gl_renderer_batch_diag(d); }
    uint64_t total() const { return d[0]; }
    uint64_t reason(int i) const { return d[1 + i]; }
};

// A VRAM pattern with both mask bits, uploaded through the table.
void pattern(int x, int y, int w, int h, uint16_t seed)
{
    std::vector<uint16_t> p((size_t)w * h);
    for (size_t i = 0; i < p.size(); ++i) p[i] = (uint16_t)(seed + i * 0x0421u) ^ (i % 3 == 0 ? 0x8000 : 0);
    gl().vram_transfer_in(x, y, w, h, p.data());
}

// A 64 x 16 direct page at (512, 0), every third word transparent. No texel
// carries bit 15: the software raster takes a textured pixel's bit 15 from
// the set-mask flag alone, so such texels are drawn by different rules.
void sprite_texels(void)
{
    std::vector<uint16_t> t(64 * 16);
    for (size_t i = 0; i < t.size(); ++i) t[i] = i % 3 == 0 ? 0 : (uint16_t)((0x1CE7 + i * 0x0C63u) & 0x7FFF);
    gl().vram_transfer_in(512, 0, 64, 16, t.data());
}

// Four sprites of that page over a fill, overlapping in turn.
void sprites_over_a_fill(void)
{
    gl().fill_rect(0, 0, 96, 32, px(20, 12, 28));
    for (int i = 0; i < 4; ++i) gl().draw_textured_rect(4 + 12 * i, 4 + 2 * i, 16, 16, 16 * i, 0, 0, 0, 0x108);
}

struct OpCase {
    const char* name;
    std::function<void()> run;
};

void set_mask_rect(int x, int y, int w, int h)
{
    gl().set_mask_bits(1, 0);
    gl().draw_flat_rect(x, y, w, h, px(9, 9, 9));
    gl().set_mask_bits(0, 0);
}

// A flat rectangle drawn where the mask bit is clear.
void checked_rect(int x, int y, int w, int h)
{
    gl().set_mask_bits(0, 1);
    gl().draw_flat_rect(x, y, w, h, px(3, 17, 29));
    gl().set_mask_bits(0, 0);
}

class GlDualRaster : public testing::TestWithParam<OpCase> {};

// Every operation leaves the GL copy equal to the software raster's.
TEST_P(GlDualRaster, GlCopyEqualsTheSoftwareRaster)
{
    Restore restore;
    Renderer r;
    QGL_START_BACKEND(r, 1, 1);
    GetParam().run();
    std::string where;
    EXPECT_EQ(vram_diff_count(&where), 0) << where;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GlDualRaster,
    testing::Values(
        OpCase{"FillWrapsAtTheRightEdge", [] { gl().fill_rect(1000, 10, 100, 20, px(31, 0, 7)); }},
        OpCase{"FillPastTheLastLineWraps", [] { gl().fill_rect(10, 500, 30, 30, px(3, 31, 9)); }},
        OpCase{"CopyAcrossTheRightEdge",
               [] {
                   pattern(960, 0, 64, 40, 0x1234);
                   pattern(0, 0, 64, 40, 0x4321);
                   gl().copy_rect(1000, 0, 990, 100, 60, 30);  // source and destination both wrap
               }},
        OpCase{"CopyPastTheLastLine",
               [] {
                   pattern(100, 490, 40, 22, 0x0F0F);
                   gl().copy_rect(100, 500, 300, 505, 20, 20);
               }},
        OpCase{"UploadWrappingBothEdges", [] { pattern(1020, 510, 8, 4, 0x7777); }},
        OpCase{"Poke", [] { gl().vram_write(5, 5, 0x9234); }},
        OpCase{"MaskCheckedCopy",
               [] {
                   pattern(0, 0, 32, 32, 0x2222);
                   pattern(64, 0, 32, 32, 0x5555);
                   gl().set_mask_bits(1, 1);
                   gl().copy_rect(0, 0, 64, 0, 32, 32);
                   gl().set_mask_bits(0, 0);
               }},
        OpCase{"SemiTransparentRectanglesOverAFill",
               [] {
                   gl().fill_rect(0, 0, 128, 16, px(31, 31, 31));
                   const uint16_t f[4] = {px(0, 0, 0), px(11, 20, 3), px(9, 31, 0), px(31, 8, 16)};
                   for (int m = 0; m < 4; ++m) {
                       gl().set_semi_transparency(1, m);
                       gl().draw_flat_rect(32 * m, 0, 32, 16, f[m]);
                   }
                   gl().set_semi_transparency(0, 0);
               }},
        OpCase{"MaskSetFlatTriangleUnderCheck",
               [] {
                   pattern(0, 0, 64, 64, 0x3333);
                   gl().set_mask_bits(1, 1);
                   gl().draw_flat_rect(8, 8, 40, 40, px(1, 2, 3));
                   gl().set_mask_bits(0, 0);
               }},
        // The stencil clears of fills and the stencil passes of uploads are
        // held back: each reader of the stencil after them sees them (after
        // the start's rebuild, which no later rebuild repeats).
        OpCase{"CheckedDrawOverAFillOverSetMask",
               [] {
                   qgl::checked_stencil(0, 0, 1, 1);  // the start rebuilt: none hides what is missed
                   set_mask_rect(0, 0, 64, 48);
                   gl().fill_rect(16, 8, 24, 24, px(31, 0, 31));
                   checked_rect(0, 0, 80, 56);
               }},
        OpCase{"CheckedDrawOverSetMaskOverAFillOverSetMask",
               [] {
                   qgl::checked_stencil(0, 0, 1, 1);  // the start rebuilt: none hides what is missed
                   set_mask_rect(0, 0, 64, 48);
                   gl().fill_rect(8, 8, 48, 32, px(31, 0, 31));
                   set_mask_rect(16, 16, 24, 16);
                   checked_rect(0, 0, 72, 56);
               }},
        OpCase{"CheckedDrawOverUploadsInTurn",
               [] {
                   qgl::checked_stencil(0, 0, 1, 1);  // the start rebuilt: none hides what is missed
                   gl().fill_rect(300, 200, 8, 8, px(1, 2, 3));  // nothing queued on the surface
                   for (int i = 0; i < 3; ++i) {  // the staging textures take turns
                       pattern(40 * i, 0, 32, 24, (uint16_t)(0x1111 * (i + 1)));
                       flush_cpu_upload();
                   }
                   checked_rect(0, 0, 120, 32);
               }},
        OpCase{"CheckedDrawOverTheDriversCopyOfAFillOverSetMask",
               [] {
                   qgl::checked_stencil(0, 0, 1, 1);  // the start rebuilt: none hides what is missed
                   set_mask_rect(0, 0, 64, 48);
                   gl().fill_rect(16, 8, 24, 24, px(31, 0, 31));
                   gl().copy_rect(0, 0, 200, 100, 64, 48);
                   checked_rect(190, 90, 80, 64);
               }},
        OpCase{"CheckedDrawOverTheDriversCopyOfAnUpload",
               [] {
                   qgl::checked_stencil(0, 0, 1, 1);  // the start rebuilt: none hides what is missed
                   gl().fill_rect(300, 200, 8, 8, px(1, 2, 3));
                   pattern(0, 0, 48, 32, 0x4444);
                   flush_cpu_upload();
                   gl().copy_rect(0, 0, 200, 100, 48, 32);
                   checked_rect(190, 90, 64, 48);
               }},
        OpCase{"CheckedDrawOverMaskedWordsUploadedOverAFill",
               [] {
                   qgl::checked_stencil(0, 0, 1, 1);  // the start rebuilt: none hides what is missed
                   set_mask_rect(0, 0, 64, 48);
                   gl().fill_rect(8, 8, 48, 32, px(31, 0, 31));
                   std::vector<uint16_t> words(24 * 16, 0x8421);  // the bit on every word: no stencil drawn
                   gl().vram_transfer_in(16, 16, 24, 16, words.data());
                   checked_rect(0, 0, 72, 56);
               }},
        // Textured sprites under each per-draw switch of the textured programs.
        OpCase{"TexturedSpritesWithTheMaskSet",
               [] {
                   sprite_texels();
                   gl().set_mask_bits(1, 0);
                   sprites_over_a_fill();
                   gl().set_mask_bits(0, 0);
               }},
        OpCase{"TexturedSpritesSubtractedInTwoPasses",
               [] {
                   sprite_texels();
                   gl().set_semi_transparency(1, 2);
                   sprites_over_a_fill();
                   gl().set_semi_transparency(0, 0);
               }},
        OpCase{"TexturedSpritesAveragedInOnePass",
               [] {
                   sprite_texels();
                   gl().set_semi_transparency(1, 0);
                   sprites_over_a_fill();
                   gl().set_semi_transparency(0, 0);
               }},
        OpCase{"TexturedSpritesUnderCheckMarkTheirMaskBits",
               [] {
                   sprite_texels();
                   pattern(0, 0, 96, 32, 0x0C30);
                   gl().set_mask_bits(0, 1);
                   for (int i = 0; i < 4; ++i) gl().draw_textured_rect(4 + 22 * i, 4, 16, 16, 16 * i, 0, 0, 0, 0x108);
                   gl().draw_flat_rect(0, 0, 96, 32, px(0, 31, 0));  // spares what the sprites marked
                   gl().set_mask_bits(0, 0);
               }}),
    [](const testing::TestParamInfo<OpCase>& i) { return std::string(i.param.name); });

// Textured sprites and flat triangles drawn in turn over each other share
// one textured batch, with and without the set-mask flag, drawn as two
// passes (one per program, the depth test keeping the order), and draw
// exactly what they draw each flushed on its own (the flat ones by the flat
// batch); the mask bits they leave are what a checked draw then spares. At
// both scales, and with the batch depth running out between two drawings of
// the scene over the same pixels (the depth is cleared and starts again).
TEST(GlBatches, FlatTrianglesInTheTexturedBatchDrawAsTheFlatBatch)
{
  for (const int scale : {1, 2})
    for (const bool near_limit : {false, true}) {
    SCOPED_TRACE(std::to_string(scale) + "x" + (near_limit ? ", depth near its limit" : ""));
    Renderer r;
    QGL_START_BACKEND(r, scale, 0);
    std::vector<uint16_t> tex(16 * 16);
    for (size_t i = 0; i < tex.size(); ++i) tex[i] = (uint16_t)(0x1111 + i * 0x0421u) ^ (i % 5 == 0 ? 0x8000 : 0);
    gl().vram_transfer_in(512, 0, 16, 16, tex.data());
    // The same scene at column ox, each primitive flushed alone or not.
    const auto scene = [](int ox, bool alone) {
        gl().fill_rect(ox, 0, 128, 80, px(4, 4, 4));
        for (int set = 0; set < 2; ++set) {
            gl().set_mask_bits(set, 0);
            for (int i = 0; i < 6; ++i) {
                const int x = ox + 8 + i * 14, y = 8 + set * 36;
                gl().draw_textured_rect(x, y, 16, 16, 0, 0, 0, 0, 0x108);
                if (alone) flush_tex_batch();
                gl().draw_flat_triangle(x - 4, y - 4, x + 20, y + 3, x + 2, y + 22, px(31 - i, 3 * i, 9));
                if (alone) flush_flat_batch();
            }
        }
        // A sprite over a triangle that joined the batch before it.
        gl().draw_flat_triangle(ox + 96, 20, ox + 127, 20, ox + 96, 79, px(0, 0, 31));
        if (alone) flush_flat_batch();
        gl().draw_textured_rect(ox + 104, 40, 16, 16, 0, 0, 0, 0, 0x108);
        if (alone) flush_tex_batch();
        gl().set_mask_bits(0, 1);
        gl().draw_flat_rect(ox, 0, 128, 80, px(0, 31, 0));
        gl().set_mask_bits(0, 0);
    };
    if (near_limit) {
        s_join_depth_next = GL_JOIN_DEPTH_LIMIT - 40;  // room for one drawing of the scene (39 triangles)
        scene(0, false);
        ASSERT_GT(s_join_depth_next, GL_JOIN_DEPTH_LIMIT - 36);
    }
    const uint64_t f0 = s_fb_flushes, split0 = s_join_split_draws;
    const BatchProbe b0;
    scene(0, false);
    EXPECT_EQ(s_fb_flushes, f0 + 1) << "only the checked rectangle drew through the flat batch";
    EXPECT_EQ(BatchProbe().total(), b0.total() + 2) << "one textured batch for each mask-set flag";
    EXPECT_EQ(s_join_split_draws, split0 + 2) << "each drawn in two passes";
    if (near_limit) {
        EXPECT_LT(s_join_depth_next, 100) << "the depth started again";
    }
    scene(256, true);
    const std::vector<uint16_t> shared = r.peek(0, 0, 128, 80), alone = r.peek(256, 0, 128, 80);
    int spared = 0, differ = 0;
    for (size_t i = 0; i < shared.size(); ++i) {
        spared += (shared[i] & 0x8000) != 0;
        differ += shared[i] != alone[i];
    }
    EXPECT_EQ(differ, 0);
    EXPECT_GT(spared, 6 * 16 * 16) << "the second row's sprites and triangles, and bit-15 texels of the first";
    }
}

// A fill clears the mask bit under it. Written from the CPU, it clears the
// stencil only where some write may have set it: whichever write set the bit
// (partly under the fill, or wholly, which drops its rectangle from the
// list; an upload's stencil passes held back when the fill comes, which the
// fill's clear has to follow), the stencil a mask-checked draw sees after two
// overlapping fills is every sub-pixel's mask bit (its alpha), inside the
// fills and around them, at both scales.
TEST(GlFills, LeaveTheStencilEqualToTheMaskBitAfterEachKindOfWrite)
{
    const OpCase writers[] = {
        {"mask-set rectangle",
         [] {
             gl().set_mask_bits(1, 0);
             gl().draw_flat_rect(0, 0, 64, 48, px(9, 9, 9));
             gl().set_mask_bits(0, 0);
         }},
        {"texels with the mask bit",
         [] {
             pattern(512, 0, 16, 16, 0x1357);
             for (int i = 0; i < 4; ++i) gl().draw_textured_rect(16 * i, 8 * i, 16, 16, 0, 0, 0, 0, 0x108);
         }},
        {"copy", [] { pattern(200, 0, 40, 40, 0x2468); gl().copy_rect(200, 0, 10, 4, 40, 40); }},
        {"upload", [] { pattern(4, 4, 56, 40, 0x0F1E); }},
        {"upload whose stencil passes are held when the fills come",
         [] {
             gl().fill_rect(300, 200, 8, 8, px(3, 3, 3));  // nothing queued on the surface after it
             pattern(4, 4, 56, 40, 0x0F1E);
         }},
        {"mask-set line, its ends' box apart from the fill",
         [] {
             gl().set_mask_bits(1, 0);
             gl().draw_line(5, 60, 88, 35, px(7, 7, 7));  // drawn as a quad above 1x: past (5, 60)
             gl().set_mask_bits(0, 0);
             gl().fill_rect(0, 61, 96, 3, px(1, 1, 1));
         }},
        {"set rectangles, one the fill covers whole",
         [] {
             gl().set_mask_bits(1, 0);
             gl().draw_flat_rect(20, 10, 12, 12, px(2, 4, 6));
             gl().draw_flat_rect(64, 44, 8, 12, px(2, 4, 6));
             gl().set_mask_bits(0, 0);
         }},
    };
    constexpr int kAreaW = 96, kAreaH = 64;
    for (const int k : {1, 2})
        for (const OpCase& w : writers) {
            SCOPED_TRACE(std::string(w.name) + ", " + std::to_string(k) + "x");
            Renderer r;
            QGL_START_BACKEND(r, k, 0);
            qgl::checked_stencil(0, 0, 1, 1);  // the start's upload rebuilt: no rebuild hides a missed clear
            w.run();
            gl().fill_rect(16, 8, 40, 24, px(31, 0, 31));
            gl().fill_rect(48, 28, 40, 20, px(0, 31, 31));  // over what the first left
            const qgl::MaskBitStencil ms = qgl::mask_bit_stencil(kAreaW * k, kAreaH * k);
            EXPECT_EQ(ms.wrong, 0);
            EXPECT_GT(ms.set, 0) << "the write left mask bits around the fill";
        }
}

// A plain copy between rectangles that do not overlap is left to the
// driver, which moves colour and stencil as they are; the others go through
// the shaded passes. Both leave the same destination: its colour, and a
// stencil equal to its mask bit (also where the source's stencil was stale
// when copied, after an upload written straight into the surface), whole
// and cut at the VRAM edges, with the mask bit forced or checked over a
// destination holding it, at both scales.
TEST(GlCopies, TheDriversCopyLeavesWhatThePassesLeave)
{
    struct Restore {
        ~Restore() { s_copy_image_wanted = 1; }
    } restore;
    struct Case {
        const char* name;
        int sx, sy, dx, dy, w, h;
        bool stale_source;  // the source's upload holds only words with the mask bit
        int mask_set, mask_check;
        uint64_t by_driver;  // pieces the driver copies when it can
    };
    const Case cases[] = {
        {"apart", 8, 4, 100, 40, 40, 32, false, 0, 0, 1},
        {"side by side", 8, 4, 48, 4, 40, 32, false, 0, 0, 1},
        {"overlapping", 8, 4, 28, 12, 40, 32, false, 0, 0, 0},
        {"across the right and bottom edges", 1000, 500, 200, 100, 60, 30, false, 0, 0, 4},
        {"stale source", 8, 4, 100, 40, 40, 32, true, 0, 0, 1},
        {"mask bit forced", 8, 4, 100, 40, 40, 32, false, 1, 0, 0},
        {"mask bit checked", 8, 4, 100, 40, 40, 32, false, 0, 1, 0},
    };
    for (const int k : {1, 2})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(k) + "x");
            std::vector<uint32_t> colour[2];
            std::vector<uint8_t> stencil[2];
            for (const int driver : {1, 0}) {
                s_copy_image_wanted = driver;
                Renderer r;
                QGL_START_BACKEND(r, k, 0);
                qgl::checked_stencil(0, 0, 1, 1);  // the start's upload rebuilt: the stencil follows alpha
                if (c.stale_source) {
                    std::vector<uint16_t> p((size_t)c.w * c.h);
                    for (size_t i = 0; i < p.size(); ++i) p[i] = (uint16_t)(0x8000 | (i * 0x0843u));
                    gl().vram_transfer_in(c.sx, c.sy, c.w, c.h, p.data());
                } else {
                    pattern(c.sx, c.sy, c.w, c.h, 0x1357);
                }
                if (c.mask_set || c.mask_check) pattern(c.dx, c.dy, c.w, c.h, 0x2A2A);
                gl().set_mask_bits(c.mask_set, c.mask_check);
                const uint64_t before = s_copies_by_driver;
                gl().copy_rect(c.sx, c.sy, c.dx, c.dy, c.w, c.h);
                gl().set_mask_bits(0, 0);
                EXPECT_EQ(s_copies_by_driver - before, driver && s_copy_image ? c.by_driver : 0);
                stencil[driver] = qgl::checked_stencil(c.dx * k, c.dy * k, c.w * k, c.h * k);
                colour[driver] = qgl::read_hr_rgba(c.dx * k, c.dy * k, c.w * k, c.h * k);
                int set = 0, wrong = 0;
                for (size_t i = 0; i < stencil[driver].size(); ++i) {
                    const bool bit = colour[driver][i] >> 31;
                    set += bit;
                    wrong += bit != ((stencil[driver][i] & 1) != 0);
                }
                EXPECT_EQ(wrong, 0) << (driver ? "driver" : "passes");
                EXPECT_GT(set, 0);
            }
            EXPECT_TRUE(colour[0] == colour[1]);
            EXPECT_TRUE(stencil[0] == stencil[1]);
        }
}

// A fill's colour goes into the surface through the driver's texture clear
// when the context has one, else from the conversion buffer: both leave the
// same surface and VRAM, for a fill inside, a single pixel, one wrapped over
// the right, the bottom and both edges (a clear per piece), and the whole of
// VRAM (more than one band of the buffer above 1x), over words holding both
// mask bits, at both scales.
TEST(GlFills, TheDriversClearLeavesWhatTheWriteLeaves)
{
    struct Restore {
        ~Restore() { s_clear_texture_wanted = 1; }
    } restore;
    struct Case {
        const char* name;
        int x, y, w, h;
        uint64_t pieces;
    };
    const Case cases[] = {
        {"inside", 40, 24, 48, 20, 1},
        {"one pixel", 7, 9, 1, 1, 1},
        {"across the right edge", 1000, 100, 40, 8, 2},
        {"across the bottom edge", 300, 500, 16, 20, 2},
        {"across both edges", 1010, 505, 30, 12, 4},
        {"the whole of VRAM", 0, 0, 1024, 512, 1},
    };
    for (const int k : {1, 2})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(k) + "x");
            std::vector<uint32_t> colour[2];
            std::vector<uint16_t> vram[2];
            for (const int driver : {1, 0}) {
                s_clear_texture_wanted = driver;
                Renderer r;
                QGL_START_BACKEND(r, k, 0);
                pattern(0, 0, 1024, 512, 0x1357);
                const uint64_t before = s_fills_by_driver;
                gl().fill_rect(c.x, c.y, c.w, c.h, px(21, 6, 13));
                EXPECT_EQ(s_fills_by_driver - before, driver && s_clear_texture ? c.pieces : 0);
                colour[driver] = qgl::read_hr_rgba(0, 0, 1024 * k, 512 * k);
                vram[driver].assign(1024 * 512, 0);
                gl().vram_transfer_out(0, 0, 1024, 512, vram[driver].data());
            }
            EXPECT_TRUE(colour[0] == colour[1]);
            EXPECT_TRUE(vram[0] == vram[1]);
        }
}

// An upload holding both mask bits is written into the surface's colour from
// the CPU, its stencil drawn beside (through the depth-stencil alone), when
// nothing is queued on the surface; after drawing it is copied by the passes
// behind that drawing. Either way the surface holds the words (8c per
// channel, alpha 255 with the mask bit, every sub-pixel) with a stencil equal
// to the bit: also for a second upload over the first (the staging textures
// take turns; one flush each), for two apart in one flush (their passes
// joined), and over a set-mask rectangle, at both scales.
TEST(GlUploads, BesideOrBehindTheDrawingTheSurfaceGetsTheWordsAndTheirMaskBits)
{
    enum { kOne, kOverInTurn, kApartTogether };
    struct Case {
        const char* name;
        std::function<void()> before;  // what the surface last saw
        int uploads;
        uint64_t beside;  // rectangles expected uploaded beside the drawing
    };
    const auto set_mask_rect = [] {
        gl().set_mask_bits(1, 0);
        gl().draw_flat_rect(0, 0, 64, 48, px(9, 9, 9));
        gl().set_mask_bits(0, 0);
    };
    const Case cases[] = {
        {"after a fill", [] { gl().fill_rect(300, 200, 8, 8, px(1, 2, 3)); }, kOne, 1},
        {"after a fill, twice over", [] { gl().fill_rect(300, 200, 8, 8, px(1, 2, 3)); }, kOverInTurn, 2},
        {"after a fill, two apart", [] { gl().fill_rect(300, 200, 8, 8, px(1, 2, 3)); }, kApartTogether, 2},
        {"after drawing read back",
         [] {
             gl().draw_flat_rect(300, 200, 8, 8, px(1, 2, 3));
             std::vector<uint16_t> out(64);
             gl().vram_transfer_out(300, 200, 8, 8, out.data());
         },
         kOne, 1},
        {"after drawing", [] { gl().draw_flat_rect(300, 200, 8, 8, px(1, 2, 3)); }, kOne, 0},
        {"over a set-mask rectangle",
         [&] {
             set_mask_rect();
             gl().fill_rect(300, 200, 8, 8, px(1, 2, 3));
         },
         kApartTogether, 2},
        {"over a set-mask rectangle just drawn", [&] { set_mask_rect(); }, kApartTogether, 0},
        {"over a set-mask rectangle just drawn, twice over", [&] { set_mask_rect(); }, kOverInTurn, 0},
    };
    constexpr int kUw = 40, kUh = 30;
    for (const int k : {1, 2})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(k) + "x");
            Renderer r;
            QGL_START_BACKEND(r, k, 0);
            qgl::checked_stencil(0, 0, 1, 1);  // the start's upload rebuilt: the stencil follows alpha
            c.before();
            flush_flat_batch();
            const uint64_t before = s_uploads_beside_drawing;
            // Where each upload went and its words; the last over a place is what stays.
            struct Up {
                int x, y;
                std::vector<uint16_t> words;
            };
            std::vector<Up> ups;
            for (int n = 0; n < (c.uploads == kOne ? 1 : 2); ++n) {
                Up u{4 + (c.uploads == kApartTogether ? 52 * n : 3 * n), 6 + 2 * n,
                     std::vector<uint16_t>((size_t)kUw * kUh)};
                for (size_t i = 0; i < u.words.size(); ++i)
                    u.words[i] = (uint16_t)((i + 7 * n) * 0x0843u) ^ ((i + n) % 3 == 0 ? 0x8000 : 0);
                gl().vram_transfer_in(u.x, u.y, kUw, kUh, u.words.data());
                if (c.uploads != kApartTogether) flush_cpu_upload();
                ups.push_back(u);
            }
            flush_cpu_upload();
            EXPECT_EQ(s_uploads_beside_drawing - before, c.beside);
            for (size_t n = c.uploads == kOverInTurn ? 1 : 0; n < ups.size(); ++n) {
                const Up& u = ups[n];
                const std::vector<uint8_t> stencil = qgl::checked_stencil(u.x * k, u.y * k, kUw * k, kUh * k);
                const std::vector<uint32_t> colour = qgl::read_hr_rgba(u.x * k, u.y * k, kUw * k, kUh * k);
                int wrong_colour = 0, wrong_stencil = 0;
                for (int y = 0; y < kUh * k; ++y)
                    for (int x = 0; x < kUw * k; ++x) {
                        const uint32_t w = u.words[(size_t)(y / k) * kUw + x / k];
                        const uint32_t want = (w & 31u) << 3 | ((w >> 5) & 31u) << 11 | ((w >> 10) & 31u) << 19 |
                                              (w & 0x8000u ? 0xFF000000u : 0u);
                        const size_t i = (size_t)y * kUw * k + x;
                        wrong_colour += colour[i] != want;
                        wrong_stencil += ((stencil[i] & 1) != 0) != ((w & 0x8000u) != 0);
                    }
                EXPECT_EQ(wrong_colour, 0) << "upload " << n;
                EXPECT_EQ(wrong_stencil, 0) << "upload " << n;
            }
        }
}

TEST(GlDualRaster, ModeZeroBlackOverWhiteGivesFifteen)
{
    Restore restore;
    Renderer r;
    QGL_START_BACKEND(r, 1, 1);
    gl().fill_rect(0, 0, 8, 8, px(31, 31, 31));
    gl().set_semi_transparency(1, 0);
    gl().draw_flat_rect(0, 0, 8, 8, px(0, 0, 0));
    EXPECT_EQ(r.peek1(3, 3), px(15, 15, 15));
    EXPECT_EQ(r.at(3, 3), px(15, 15, 15));
}

// Setters store what the table says.
TEST(GlBackendTable, SettersClampAndStore)
{
    gl().set_scale(0);
    EXPECT_EQ(s_req_scale, 1);
    gl().set_scale(40);
    EXPECT_EQ(s_req_scale, 32);
    gl().set_scale(1);
    gl().set_texture_filter(7);
    EXPECT_EQ(gl().texture_filter(), 0);
    EXPECT_EQ(sw_texture_filter(), 1);
    gl().set_texture_filter(0);
    gl().set_perspective_triangle(1, 0.5f, 0.0f, 1.0f);
    EXPECT_EQ(s_pq_valid, 0);
    gl().set_perspective_triangle(1, 0.5f, 0.25f, 1.0f);
    EXPECT_EQ(s_pq_valid, 1);
    gl().draw_flat_triangle(0, 0, 1, 0, 0, 1, 0);  // without a pipeline: software only, and the request ends
    EXPECT_EQ(s_pq_valid, 0);
    EXPECT_STREQ(gl().name, "opengl");
    const void* const* slot = reinterpret_cast<const void* const*>(&gl());
    for (int i = 1; i <= 39; ++i) EXPECT_NE(slot[i], nullptr) << "slot " << i;
}

// Without a pipeline the software back end draws alone into the CPU copy.
TEST(GlBackendTable, WithoutAPipelineTheSoftwareRasterDraws)
{
    std::vector<uint16_t> vram(kW * kH, 0);
    gl().init(vram.data());
    gl().fill_rect(1000, 0, 30, 2, 0x1F);
    EXPECT_EQ(vram[1010], 0x1F);
    EXPECT_EQ(vram[5], 0x1F);  // wrapped
    gl().draw_flat_rect(100, 100, 4, 4, 0x3E0);
    EXPECT_EQ(vram[101 * kW + 101], 0x3E0);
    s_vram = nullptr;
}

// When GL leads, the CPU copy is stale until read, and reads bring back what
// the software raster would have drawn there.
TEST(GlReadBackTable, TransferOutReturnsTheSoftwareRastersWords)
{
    auto script = [](const GrBackend& b) {
        b.fill_rect(0, 0, 64, 64, px(4, 8, 12));
        b.copy_rect(0, 0, 1000, 300, 64, 32);
        b.set_semi_transparency(1, 1);
        b.draw_flat_rect(4, 4, 16, 16, px(10, 10, 10));
        b.set_semi_transparency(0, 0);
        b.draw_flat_triangle(30, 30, 60, 30, 30, 60, px(31, 0, 0));
    };
    std::vector<uint16_t> gl_words(kW * kH), sw_words(kW * kH);
    {
        Renderer r;
        QGL_START_BACKEND(r, 2, 0);
        script(gl());
        EXPECT_EQ(r.at(10, 10), 0) << "the CPU copy is not written while GL leads";
        gl().vram_transfer_out(0, 0, kW, kH, gl_words.data());
    }
    std::vector<uint16_t> vram(kW * kH, 0);
    SW_BACKEND.init(vram.data());
    script(SW_BACKEND);
    SW_BACKEND.vram_transfer_out(0, 0, kW, kH, sw_words.data());
    // Fills, copies and axis-aligned rectangles are exact; the triangle's
    // interior too (its edges follow each raster's own fill rule).
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            const bool edge_zone = x + y >= 88 && x + y <= 92;
            if (!edge_zone) {
                ASSERT_EQ(gl_words[y * kW + x], sw_words[y * kW + x]) << x << "," << y;
            }
        }
    for (int y = 300; y < 332; ++y)
        for (int x = 0; x < 64; ++x) {
            const int cx = (1000 + x) & 1023;
            ASSERT_EQ(gl_words[y * kW + cx], sw_words[y * kW + cx]) << cx << "," << y;
        }
}

// The read-back reads the stale rectangles, not the box around them: a
// drawing, a fill at the far corner and a row of touching fills come back,
// and a word between them that GL never touched is left as the CPU copy has
// it (here a mark GL never got). Drawing all over one area reads its box.
TEST(GlReadBackTable, ReadsTheStaleRectanglesNotTheBoxAroundThem)
{
    for (const int k : {1, 2}) {
        SCOPED_TRACE(std::to_string(k) + "x");
        Renderer r;
        QGL_START_BACKEND(r, k, 0);
        gl().draw_flat_triangle(10, 10, 60, 12, 20, 50, px(31, 3, 3));
        gl().fill_rect(1000, 490, 24, 22, px(3, 31, 3));
        for (int i = 0; i < 16; ++i) gl().fill_rect(16 * i, 481, 16, 1, px(i, 3, 31));
        r.at(500, 250) = 0x1234;  // inside the box, in no rectangle
        std::vector<uint16_t> words(kW * kH);
        gl().vram_transfer_out(0, 0, kW, kH, words.data());
        EXPECT_EQ(words[250 * kW + 500], 0x1234);
        EXPECT_EQ(words[20 * kW + 20], px(31, 3, 3));
        EXPECT_EQ(words[500 * kW + 1010], px(3, 31, 3));
        EXPECT_EQ(words[481 * kW + 200], px(12, 3, 31));
        // Triangles all over the box, many more than the rectangles kept.
        for (int i = 0; i < 40; ++i) gl().draw_flat_triangle(37 * i % 900, 11 * i, 37 * i % 900 + 30, 11 * i, 37 * i % 900, 11 * i + 30, px(5, 5, 5));
        r.at(500, 250) = 0x4321;
        gl().vram_transfer_out(0, 0, kW, kH, words.data());
        EXPECT_EQ(words[250 * kW + 500], 0) << "read from GL with the box";
    }
}

// A drawing inside a fill: the read-back takes the drawn part from the
// surface and the fill around it, on each of its four sides, from the native
// texture.
TEST(GlReadBackTable, AFillAroundADrawingComesBackOnEverySide)
{
    for (const int k : {1, 2}) {
        SCOPED_TRACE(std::to_string(k) + "x");
        Renderer r;
        QGL_START_BACKEND(r, k, 0);
        gl().fill_rect(100, 100, 64, 48, px(3, 9, 27));
        gl().draw_flat_rect(120, 116, 20, 16, px(31, 2, 5));
        std::vector<uint16_t> words(kW * kH);
        gl().vram_transfer_out(0, 0, kW, kH, words.data());
        int wrong = 0, first = -1;
        for (int y = 100; y < 148; ++y)
            for (int x = 100; x < 164; ++x) {
                const bool drawn = x >= 120 && x < 140 && y >= 116 && y < 132;
                if (words[y * kW + x] != (drawn ? px(31, 2, 5) : px(3, 9, 27)) && wrong++ == 0) first = y * kW + x;
            }
        EXPECT_EQ(wrong, 0) << "first at " << first % kW << "," << first / kW;
    }
}

// A transfer-out of any rectangle gives every word of it: the part outside
// what the read-back rewrites, copied while the raster threads still draw,
// and the part inside, copied after the read, meet without a gap or a stale
// word on each side of a drawing, whatever the rectangle covers of it.
TEST(GlReadBackTable, TransferOutOfAnyRectangleGivesItsWordsAroundAStaleDrawing)
{
    struct Case {
        const char* name;
        int x, y, w, h;
    };
    const Case cases[] = {
        {"AllOfVram", 0, 0, kW, kH},        {"AroundTheDrawing", 150, 50, 400, 200},
        {"InsideIt", 220, 110, 20, 10},     {"OverItsTopLeftCorner", 190, 90, 40, 30},
        {"OverItsBottomRight", 250, 120, 30, 40}, {"ARowThroughIt", 0, 120, kW, 1},
        {"AColumnThroughIt", 230, 0, 1, kH}, {"BesideIt", 600, 300, 100, 100},
        {"TheFarCorner", 1000, 480, 24, 32},
    };
    const auto pattern = [](int x, int y) { return (uint16_t)((x * 7 + y * 131) & 0x7FFF); };
    const uint16_t colour = px(31, 17, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Renderer r;
        QGL_START_BACKEND(r, 1, 0);
        std::vector<uint16_t> all(kW * kH);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) all[y * kW + x] = pattern(x, y);
        gl().vram_transfer_in(0, 0, kW, kH, all.data());
        gl().draw_flat_rect(200, 100, 64, 32, colour);
        std::vector<uint16_t> words((size_t)c.w * c.h, 0xDEAD);
        gl().vram_transfer_out(c.x, c.y, c.w, c.h, words.data());
        int wrong = 0, first = -1;
        for (int j = 0; j < c.h; ++j)
            for (int i = 0; i < c.w; ++i) {
                const int x = c.x + i, y = c.y + j;
                const bool drawn = x >= 200 && x < 264 && y >= 100 && y < 132;
                if (words[(size_t)j * c.w + i] != (drawn ? colour : pattern(x, y)) && wrong++ == 0) first = j * c.w + i;
            }
        EXPECT_EQ(wrong, 0) << "first at " << c.x + first % c.w << "," << c.y + first / c.w;
    }
}

// Fills reach the native 16-bit texture queued, a run of them at once (those
// side by side on the same lines in one write): each reader of that texture
// (the read-back, an upload into it, textured draws sampling it, a pack into
// it) comes after the fills before it, and before the ones after it.
TEST(GlReadBackTable, QueuedNativeFillsComeBeforeEveryReaderOfTheNativeTexture)
{
    const auto upload = [](const GrBackend& b, int x, int y, int w, int h) {
        std::vector<uint16_t> p((size_t)w * h);
        for (size_t i = 0; i < p.size(); ++i) p[i] = (uint16_t)(0x1111 + i * 0x0421u) & 0x7FFF;
        b.vram_transfer_in(x, y, w, h, p.data());
    };
    struct Script {
        const char* name;
        std::function<void(const GrBackend&)> run;
    };
    const Script scripts[] = {
        {"FillsAloneThenTheReadBack",
         [](const GrBackend& b) {
             b.fill_rect(0, 0, 64, 32, px(4, 8, 12));
             b.fill_rect(32, 16, 64, 32, px(31, 0, 7));
             b.fill_rect(1000, 500, 40, 20, px(3, 31, 9));  // wraps at both edges
         }},
        {"AnUploadBetweenFills",
         [&](const GrBackend& b) {
             b.fill_rect(0, 0, 64, 64, px(4, 8, 12));
             upload(b, 16, 16, 32, 32);
             b.fill_rect(40, 40, 40, 40, px(31, 0, 7));
         }},
        {"ASpriteSamplesAFilledPageAndClut",
         [](const GrBackend& b) {
             for (int i = 0; i < 4; ++i) b.fill_rect(512, 16 * i, 16, 16, (uint16_t)(0x1234 * (i + 1) & 0x7FFF));
             b.fill_rect(0, 480, 8, 1, px(31, 0, 0));
             b.fill_rect(8, 480, 8, 1, px(0, 31, 5));
             b.draw_textured_rect(100, 100, 64, 64, 0, 0, 0, 480, 0x008);
             b.fill_rect(512, 0, 16, 16, px(1, 2, 3));
         }},
        {"FillsSideBySideOnTheSameLinesThenASpriteSamplingThem",
         [](const GrBackend& b) {
             for (int i = 0; i < 16; ++i) b.fill_rect(16 * i, 481, 16, 1, (uint16_t)((0x0421 * i + 0x1863) & 0x7FFF));
             b.fill_rect(8, 481, 16, 1, px(31, 31, 31));  // over two of them, after them
             b.fill_rect(600, 100, 5, 3, px(1, 2, 3));
             b.fill_rect(605, 100, 7, 2, px(4, 5, 6));  // fewer lines: apart
             b.fill_rect(612, 101, 4, 2, px(7, 8, 9));  // other lines: apart
             b.fill_rect(600, 103, 16, 1, px(10, 11, 12));
             b.draw_textured_rect(200, 200, 16, 4, 24, 100, 0, 0, 0x109);  // samples those at 15 bits
             b.fill_rect(512, 0, 16, 64, 0x7EDC);  // 4-bit texels 12, 13, 14, 7
             b.fill_rect(528, 0, 16, 64, 0x3210);
             b.draw_textured_rect(100, 100, 64, 64, 0, 0, 16, 481, 0x008);
         }},
        {"APackBetweenFills",
         [](const GrBackend& b) {
             b.fill_rect(512, 0, 64, 64, px(9, 9, 9));
             b.draw_flat_rect(512, 0, 16, 16, px(0, 0, 31));
             b.fill_rect(528, 16, 16, 16, px(31, 31, 0));
             b.draw_textured_rect(0, 100, 64, 64, 0, 0, 0, 0, 0x108);
         }},
        // Over the pack-dirty box only the parts around it reach the native
        // texture: a sprite samples the part left of it (its page apart from
        // the box), another the box itself (packed first), and the read-back
        // takes the bands around it from the native texture.
        {"FillsAroundAndInsideThePackDirtyBox",
         [](const GrBackend& b) {
             b.draw_flat_rect(560, 40, 40, 30, px(31, 0, 0));
             for (int i = 0; i < 16; ++i) b.fill_rect(i, 480, 1, 1, (uint16_t)((0x0843 * i + 0x0421) & 0x7FFF));  // the CLUT
             b.fill_rect(500, 20, 120, 70, px(2, 20, 9));  // on every side of the box
             b.draw_flat_rect(570, 50, 22, 15, px(0, 31, 31));
             b.fill_rect(565, 45, 10, 10, px(7, 7, 31));  // inside the box
             b.fill_rect(590, 60, 90, 50, px(31, 31, 4));  // over its corner
             b.draw_textured_rect(0, 100, 64, 90, 192, 0, 0, 480, 0x007);  // 4-bit texels of x 496-511
             b.draw_textured_rect(100, 100, 64, 64, 48, 40, 0, 0, 0x108);  // page 8 at 15 bits: over the box
         }},
    };
    for (const Script& script : scripts) {
        std::vector<uint16_t> sw_words(kW * kH), vram(kW * kH, 0);
        SW_BACKEND.init(vram.data());
        script.run(SW_BACKEND);
        SW_BACKEND.vram_transfer_out(0, 0, kW, kH, sw_words.data());
        for (const int scale : {1, 2}) {
            SCOPED_TRACE(std::string(script.name) + " at " + std::to_string(scale) + "x");
            std::vector<uint16_t> gl_words(kW * kH);
            Renderer r;
            QGL_START_BACKEND(r, scale, 0);
            script.run(gl());
            gl().vram_transfer_out(0, 0, kW, kH, gl_words.data());
            int differing = 0, first = -1;
            for (int i = 0; i < kW * kH; ++i)
                if (gl_words[i] != sw_words[i] && differing++ == 0) first = i;
            EXPECT_EQ(differing, 0) << "first at " << first % kW << "," << first / kW;
        }
    }
}

// Where the native texture is behind the surface, the read-back takes the
// words from the surface: at each scale they are the words a pack writes
// (first sub-pixel of each block, 5-bit channels, bit 15 from alpha), beside
// words read from the native texture (fills, uploads, a far fill widening
// the read). Each script ends with a read-back, then the same rectangle is
// packed and peeked from the native texture.
TEST(GlReadBackTable, SurfaceReadBackGivesThePackedWordsAtEveryScale)
{
    struct Script {
        const char* name;
        std::function<void(const GrBackend&)> run;
    };
    const Script scripts[] = {
        {"EdgesBlendsAndMaskBits",
         [](const GrBackend& b) {
             b.fill_rect(0, 0, 96, 64, px(3, 6, 9));
             pattern(0, 64, 32, 16, 0x1234);  // both mask bits
             b.draw_flat_triangle(1, 1, 70, 9, 13, 57, px(31, 17, 2));
             b.draw_gouraud_triangle(40, 3, px(31, 0, 0), 93, 30, px(0, 31, 0), 50, 61, px(0, 0, 31));
             b.set_semi_transparency(1, 2);
             b.draw_flat_rect(20, 20, 30, 30, px(5, 5, 5));
             b.set_semi_transparency(0, 0);
             b.set_mask_bits(1, 0);
             b.draw_flat_triangle(60, 40, 90, 44, 66, 63, px(9, 31, 31));
             b.set_mask_bits(0, 0);
             b.draw_textured_rect(0, 80, 32, 16, 0, 64, 0, 0, 0x100);  // the pattern as 15-bit texels
             b.fill_rect(1000, 500, 20, 10, px(1, 2, 3));
         }},
        {"ACopyAndLinesAcrossTheReadEdges",
         [](const GrBackend& b) {
             b.draw_line(0, 0, 99, 37, px(31, 31, 0));
             b.draw_shaded_line(5, 60, px(0, 31, 31), 88, 2, px(31, 0, 31));
             b.copy_rect(0, 0, 200, 100, 64, 48);
         }},
        {"RowsOfTheirOwnOverManyBandsOfTheRead",
         [](const GrBackend& b) {
             for (int y = 0; y < 200; ++y) b.draw_flat_rect(0, y, 700, 1, px(y % 32, y / 32 + 1, 7));
         }},
    };
    for (const Script& script : scripts)
        for (const int scale : {1, 2, 3}) {
            SCOPED_TRACE(std::string(script.name) + " at " + std::to_string(scale) + "x");
            Renderer r;
            QGL_START_BACKEND(r, scale, 0);
            script.run(gl());
            ASSERT_TRUE(s_pack_dirty.valid) << "the drawing leaves the native texture behind";
            std::vector<uint16_t> words(kW * kH);
            gl().vram_transfer_out(0, 0, kW, kH, words.data());
            ASSERT_TRUE(s_pack_dirty.valid) << "the read-back did not pack";
            const std::vector<uint16_t> packed = r.peek(0, 0, kW, kH);
            int differing = 0, first = -1, drawn = 0;
            for (int i = 0; i < kW * kH; ++i) {
                drawn += words[i] != 0;
                if (words[i] != packed[i] && differing++ == 0) first = i;
            }
            EXPECT_EQ(differing, 0) << "first at " << first % kW << "," << first / kW << ": read "
                                    << (first >= 0 ? words[first] : 0) << " packed " << (first >= 0 ? packed[first] : 0);
            EXPECT_GT(drawn, 200);
        }
}

// Every GPU reset initialises the back end on the same array again. A reset
// keeps VRAM, so what GL drew and the CPU copy has not read back yet stays;
// the reset that clears VRAM hands the zeroed array over whole.
TEST(GlReadBackTable, AResetKeepsWhatGlDrewAndAClearingResetZeroes)
{
    Renderer r;
    QGL_START_BACKEND(r, 2, 0);
    gl().fill_rect(0, 0, 32, 32, px(4, 8, 12));
    gl().draw_flat_rect(40, 0, 16, 16, px(31, 0, 0));
    ASSERT_EQ(r.at(40, 0), 0) << "GL leads: the CPU copy is behind";
    gl().init(r.vram.data());  // the reset that keeps VRAM
    std::vector<uint16_t> words(kW * kH);
    gl().vram_transfer_out(0, 0, kW, kH, words.data());
    EXPECT_EQ(words[5 * kW + 5], px(4, 8, 12));
    EXPECT_EQ(words[5 * kW + 45], px(31, 0, 0));

    gl().draw_flat_rect(40, 0, 16, 16, px(0, 31, 0));
    std::fill(r.vram.begin(), r.vram.end(), 0);  // the clearing reset
    gl().init(r.vram.data());
    gr_install_backend(&gl(), GR_BACKEND_OPENGL);
    gr_vram_replaced();
    gr_install_backend(nullptr, GR_BACKEND_SOFTWARE);
    gl().vram_transfer_out(0, 0, kW, kH, words.data());
    EXPECT_EQ(std::count(words.begin(), words.end(), 0), (long)words.size());
}

TEST(GlBatches, FlatBatchKeyAndCapacity)
{
    Renderer r;
    QGL_START_BACKEND(r, 1, 0);
    const uint64_t f0 = s_fb_flushes;
    for (int i = 0; i < 2730; ++i) gl().draw_flat_triangle(0, 0, 8, 0, 0, 8, px(i & 31, 0, 0));
    EXPECT_EQ(s_fb_flushes, f0) << "a change of colour alone does not flush";
    gl().draw_flat_triangle(0, 0, 8, 0, 0, 8, 0);  // the 2,731st
    EXPECT_EQ(s_fb_flushes, f0 + 1) << "8,190 vertices flushed before the 2,731st triangle";
    gl().set_semi_transparency(1, 1);
    gl().draw_flat_triangle(0, 0, 8, 0, 0, 8, 0);
    EXPECT_EQ(s_fb_flushes, f0 + 2) << "a change of semi-transparency flushes";
    gl().set_semi_transparency(0, 0);
    // A textured draw after a flat one flushes the flat batch; an opaque flat
    // triangle after it joins the textured batch, a semi-transparent one
    // (blended by the flat program's rules) flushes it.
    const BatchProbe before;
    gl().draw_textured_rect(0, 0, 8, 8, 0, 0, 0, 0, 0x108);
    EXPECT_EQ(s_fb_flushes, f0 + 3);
    gl().draw_flat_triangle(0, 0, 8, 0, 0, 8, 0);
    EXPECT_EQ(BatchProbe().total(), before.total()) << "the flat triangle joined the textured batch";
    EXPECT_EQ(s_tb_n, 9);
    gl().set_semi_transparency(1, 1);
    gl().draw_flat_triangle(0, 0, 8, 0, 0, 8, 0);
    EXPECT_EQ(BatchProbe().total(), before.total() + 1);
    gl().set_semi_transparency(0, 0);
}

// A flush hands the queued scene to the driver's raster threads once what was
// drawn since the last hand-over covers 65,536 VRAM pixels (bounding boxes),
// at every scale; less stays queued for the next flush or wait.
TEST(GlHandOvers, AFlushHandsTheSceneOverOnceEnoughDrawingIsQueued)
{
    for (int scale : {1, 2}) {
        Renderer r;
        QGL_START_BACKEND(r, scale, 0);
        if (!s_reads_wait_for_raster) GTEST_SKIP() << "the driver draws on no threads of its own";
        flush_tex_batch();
        flush_flat_batch();
        s_handover_px = 0;
        const uint64_t h0 = s_handovers;
        const auto triangle = [](int y) { gl().draw_flat_triangle(0, y, 255, y, 0, y + 127, 0x1F); };  // 256 x 128
        triangle(0);
        flush_flat_batch();
        EXPECT_EQ(s_handovers, h0) << "scale " << scale << ": 32,768 pixels stay queued";
        triangle(130);
        EXPECT_EQ(s_handovers, h0) << "scale " << scale << ": handed over at a flush only";
        flush_flat_batch();
        EXPECT_EQ(s_handovers, h0 + 1) << "scale " << scale << ": 65,536 pixels handed over";
        triangle(260);
        flush_flat_batch();
        EXPECT_EQ(s_handovers, h0 + 1) << "scale " << scale << ": counted again from the hand-over";
    }
}

// A batch of sprites and untextured triangles drawn in two passes hands its
// textured pass over before the untextured one when the batch will be handed
// over at the end of its flush, and then hands the rest over; a smaller batch
// hands nothing over, at every scale.
TEST(GlHandOvers, ABatchDrawnInTwoPassesHandsItsFirstPassOver)
{
    for (int scale : {1, 2})
        for (int side : {128, 192}) {
            SCOPED_TRACE(std::to_string(scale) + "x, side " + std::to_string(side));
            Renderer r;
            QGL_START_BACKEND(r, scale, 0);
            if (!s_reads_wait_for_raster) GTEST_SKIP() << "the driver draws on no threads of its own";
            std::vector<uint16_t> tex(16 * 16, 0x1234);
            gl().vram_transfer_in(512, 0, 16, 16, tex.data());
            flush_tex_batch();
            flush_flat_batch();
            s_handover_px = 0;
            const uint64_t h0 = s_handovers, split0 = s_join_split_draws;
            gl().draw_textured_rect(0, 0, side, side, 0, 0, 0, 0, 0x108);
            gl().draw_flat_triangle(0, 0, side - 1, 0, 0, side - 1, 0x1F);  // its box side x side
            flush_tex_batch();
            ASSERT_EQ(s_join_split_draws, split0 + 1) << "the batch drew in two passes";
            EXPECT_EQ(s_handovers, h0 + (side == 192 ? 2 : 0));
        }
}

TEST(GlBatches, LinesAreOwnDrawsAtOneAndBatchedQuadsAbove)
{
    for (int scale : {1, 2}) {
        Renderer r;
        QGL_START_BACKEND(r, scale, 0);
        const uint64_t f0 = s_fb_flushes;
        gl().draw_line(0, 0, 20, 5, 0x1F);
        gl().draw_line(0, 10, 20, 15, 0x1F);
        EXPECT_EQ(s_fb_flushes, f0) << "scale " << scale;
        flush_flat_batch();
        EXPECT_EQ(s_fb_flushes - f0, scale == 1 ? 0u : 1u) << "scale " << scale;
    }
}

TEST(GlBatches, TexturedKeyReasonsAndSemiTransparentDrawsAlone)
{
    Renderer r;
    QGL_START_BACKEND(r, 1, 0);
    const BatchProbe b0;
    // Opaque draws with one key share a flush, whatever their page or CLUT.
    gl().draw_textured_rect(0, 0, 8, 8, 0, 0, 0, 480, 0x108);
    gl().draw_textured_rect(8, 0, 8, 8, 0, 0, 16, 481, 0x109);
    EXPECT_EQ(BatchProbe().total(), b0.total());
    // A filter change flushes (reason 3).
    gl().set_texture_filter(1);
    gl().draw_textured_rect(16, 0, 8, 8, 0, 0, 0, 480, 0x108);
    EXPECT_EQ(BatchProbe().reason(3), b0.reason(3) + 1);
    gl().set_texture_filter(0);
    flush_tex_batch();
    // Semi-transparency mode 1 without checking: code 4 (one pass), each draw flushed by itself.
    const BatchProbe b1;
    gl().set_semi_transparency(1, 1);
    gl().draw_textured_rect(0, 0, 8, 8, 0, 0, 0, 480, 0x108);
    EXPECT_EQ(s_tb_key.semi, 4);
    EXPECT_EQ(BatchProbe().total(), b1.total() + 2);  // a rectangle is two triangles, each alone
    // With checking the code stays the mode (two passes).
    gl().set_mask_bits(0, 1);
    gl().draw_textured_rect(0, 0, 8, 8, 0, 0, 0, 480, 0x108);
    EXPECT_EQ(s_tb_key.semi, 1);
    gl().set_mask_bits(0, 0);
    gl().set_semi_transparency(0, 0);
    // The texture window is part of the key unless window batching is on.
    const BatchProbe b2;
    gl().draw_textured_rect(0, 0, 8, 8, 0, 0, 0, 480, 0x108);
    gl().set_texture_window(0x21);
    gl().draw_textured_rect(0, 0, 8, 8, 0, 0, 0, 480, 0x108);
    EXPECT_EQ(BatchProbe().reason(5), b2.reason(5) + 1);
    gl_renderer_set_texture_window_batching(1);
    gl().set_texture_window(0x42);
    gl().draw_textured_rect(0, 0, 8, 8, 0, 0, 0, 480, 0x108);
    EXPECT_EQ(BatchProbe().reason(5), b2.reason(5) + 1);
    gl_renderer_set_texture_window_batching(0);
    gl().set_texture_window(0);
}

// The 64 x 64 texels at (512, 0) and the 256-entry CLUT at (0, 480) that
// the program-variant tests draw from: every seventh texel carries bit 15,
// and with `clut_bits` every fifth entry; entry `transparent` (when not
// negative) is 0.
void upload_variant_texels(bool clut_bits, int transparent = -1)
{
    std::vector<uint16_t> tex(64 * 64), clut(256);
    for (size_t i = 0; i < tex.size(); ++i) tex[i] = (uint16_t)(0x1357 + i * 0x2653u) ^ (i % 7 == 0 ? 0x8000 : 0);
    for (size_t i = 0; i < clut.size(); ++i)
        clut[i] = (uint16_t)(i * 0x0421u + 0x0111) ^ (clut_bits && i % 5 == 0 ? 0x8000 : 0);
    if (transparent >= 0) clut[transparent] = 0;
    gl().vram_transfer_in(512, 0, 64, 64, tex.data());
    gl().vram_transfer_in(0, 480, 256, 1, clut.data());
}

// Each batch draws with the nearest-only program's variant that leaves out
// what none of its primitives uses, and draws exactly what the whole
// nearest-only program draws (mask bits included): one case for each part a
// primitive or a batch may need.
TEST(GlBatches, ProgramVariantsDrawAsTheWholeNearestProgram)
{
    constexpr int kAll = (GL_TEXV_COUNT - 1) & ~GL_TEXV_POINTS & ~GL_TEXV_UNWRAPPED &
                         ~GL_TEXV_EARLY_DEPTH;  // sprites 16 x 24 stay triangles
    struct Case {
        const char* name;
        int variant;
        std::function<void()> draw;
    };
    const auto sprites = [](uint16_t page) {
        for (int i = 0; i < 4; ++i) gl().draw_textured_rect(4 + 20 * i, 260, 16, 24, 8 * i, 4 * i, 0, 480, page);
    };
    const auto edge_columns = [] {
        std::vector<uint16_t> words(256 * 32);
        for (size_t i = 0; i < words.size(); ++i) words[i] = (uint16_t)(0x2A55 + i * 0x1F07u) | 1;
        gl().vram_transfer_in(0, 0, 256, 32, words.data());
        for (uint16_t& w : words) w ^= 0x7C1F;
        gl().vram_transfer_in(960, 0, 64, 32, words.data());
    };
    const Case cases[] = {
        {"DirectNeutral", kAll, [&] { sprites(0x108); }},
        {"FourBitPalette", kAll & ~GL_TEXV_DIRECT, [&] { sprites(0x008); }},
        {"EightBitPalette", kAll & ~GL_TEXV_DIRECT, [&] { sprites(0x088); }},
        {"Modulated", kAll & ~GL_TEXV_UNMODULATED,
         [&] {
             gl().set_color_modulation(200, 64, 128, 0);
             sprites(0x108);
         }},
        {"RawKeepsTexels", kAll,
         [&] {
             gl().set_color_modulation(200, 64, 128, 1);
             sprites(0x108);
         }},
        {"ShadedOneVertexOff", kAll & ~GL_TEXV_UNMODULATED,
         [&] {
             gl().draw_shaded_textured_triangle(4, 260, 0, 0, 0x808080, 60, 262, 40, 0, 0x808080, 10, 310, 0, 40,
                                                0x80807F, 0, 480, 0x108, 0);
         }},
        {"ShadedLastBlueOff", kAll & ~GL_TEXV_UNMODULATED,
         [&] {
             gl().draw_shaded_textured_triangle(4, 260, 0, 0, 0x808080, 60, 262, 40, 0, 0x808080, 10, 310, 0, 40,
                                                0x7F8080, 0, 480, 0x108, 0);
         }},
        {"TextureWindow", kAll & ~GL_TEXV_NO_WINDOW,
         [&] {
             gl().set_texture_window(0x3 | 0x2 << 5 | 0x1 << 10 | 0x2 << 15);
             sprites(0x108);
         }},
        {"BankSmallerThanVram", kAll & ~GL_TEXV_WHOLE_VRAM,
         [&] {
             std::vector<uint16_t> img(24 * 20);
             for (size_t i = 0; i < img.size(); ++i) img[i] = (uint16_t)(0x0C63 + i * 0x0843u) | 1;
             ASSERT_EQ(psx_mod_define_texture_bank(61, 24, 20, img.data()), 1);
             ASSERT_EQ(gl_renderer_select_texture_bank(61), 1);
             sprites(0x100);  // reads past the bank's right and bottom edges
         }},
        {"PerspectiveWithAJoinedTriangle", kAll & ~GL_TEXV_AFFINE & ~GL_TEXV_NO_FLAT,
         [&] {
             gl().set_perspective_triangle(1, 1.0f, 0.5f, 0.25f);
             gl().draw_textured_triangle(4, 260, 0, 0, 80, 262, 60, 0, 8, 316, 0, 50, 0, 480, 0x108);
             gl().draw_flat_triangle(30, 270, 90, 280, 40, 318, px(31, 2, 9));
         }},
        {"SemiTransparentOnePass", kAll & ~GL_TEXV_OPAQUE,
         [&] {
             gl().set_semi_transparency(1, 1);
             sprites(0x108);
         }},
        {"SemiTransparentTwoPasses", kAll & ~GL_TEXV_OPAQUE,
         [&] {
             gl().set_semi_transparency(1, 2);
             sprites(0x108);
         }},
        {"MaskSet", kAll & ~GL_TEXV_NO_MASK_SET,
         [&] {
             gl().set_mask_bits(1, 0);
             sprites(0x108);
         }},
        {"MaskChecked", kAll & ~GL_TEXV_OPAQUE,
         [&] {
             gl().fill_rect(0, 256, 40, 64, px(9, 9, 9, 1));
             gl().set_mask_bits(0, 1);
             sprites(0x108);
             gl().draw_flat_rect(0, 256, 96, 64, px(0, 31, 0));  // spares what the sprites marked
         }},
        // Texels and palette entries past VRAM's right edge come from its left columns.
        {"DirectPageWrapsPastTheRightEdge", kAll,
         [&] {
             edge_columns();
             for (int i = 0; i < 4; ++i) gl().draw_textured_rect(4 + 20 * i, 260, 16, 24, 52 + 8 * i, 4 * i, 0, 480, 0x10F);
         }},
        {"PaletteWrapsPastTheRightEdge", kAll & ~GL_TEXV_DIRECT,
         [&] {
             edge_columns();
             for (int i = 0; i < 4; ++i) gl().draw_textured_rect(4 + 20 * i, 260, 16, 24, 8 * i, 4 * i, 1008, 0, 0x088);
         }},
        {"JoinedBatchSplit", kAll | GL_TEXV_POINTS | GL_TEXV_UNWRAPPED | GL_TEXV_EARLY_DEPTH,
         [&] {
             gl().draw_textured_rect(4, 260, 16, 16, 0, 0, 0, 480, 0x108);
             gl().draw_flat_triangle(10, 266, 40, 270, 12, 300, px(31, 2, 9));
             gl().draw_textured_rect(24, 270, 16, 16, 8, 8, 0, 480, 0x108);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Renderer r;
        QGL_START_BACKEND(r, 1, 0);
        upload_variant_texels(true, 3);  // entry 3 transparent
        std::vector<uint16_t> drawn[2];
        for (const int wanted : {1, 0}) {
            s_tex_variants_wanted = wanted;
            gl().fill_rect(0, 256, 96, 64, px(3, 5, 7));
            s_tex_variant_last = -1;
            c.draw();
            flush_tex_batch();
            gl().set_color_modulation(128, 128, 128, 0);
            gl().set_semi_transparency(0, 0);
            gl().set_mask_bits(0, 0);
            gl().set_texture_window(0);
            gl_renderer_select_texture_bank(0);
            EXPECT_EQ(s_tex_variant_last, c.variant);
            drawn[wanted] = r.peek(0, 256, 96, 64);
        }
        s_tex_variants_wanted = 1;
        int covered = 0, differ = 0;
        for (size_t i = 0; i < drawn[0].size(); ++i) {
            covered += drawn[0][i] != px(3, 5, 7);
            differ += drawn[1][i] != drawn[0][i];
        }
        EXPECT_GT(covered, 300);
        EXPECT_EQ(differ, 0);
    }
}

// A small batch that the variant drawn just before can draw is drawn with it,
// and exactly as the whole nearest-only program draws it; a batch that needs
// what that variant leaves out, or a large one, is drawn with its own.
TEST(GlBatches, ASmallBatchDrawsWithTheVariantBeforeItWhereThatOneCoversIt)
{
    constexpr int kAll = (GL_TEXV_COUNT - 1) & ~GL_TEXV_POINTS & ~GL_TEXV_UNWRAPPED &
                         ~GL_TEXV_EARLY_DEPTH;  // sprites 16 x 24 stay triangles
    const auto windowed = [] {
        gl().set_texture_window(0x3 | 0x2 << 5 | 0x1 << 10 | 0x2 << 15);
        for (int i = 0; i < 4; ++i) gl().draw_textured_rect(4 + 20 * i, 260, 16, 24, 8 * i, 4 * i, 0, 480, 0x108);
        flush_tex_batch();
        gl().set_texture_window(0);
    };
    const auto direct = [] {
        for (int i = 0; i < 4; ++i) gl().draw_textured_rect(4 + 20 * i, 260, 16, 24, 8 * i, 4 * i, 0, 480, 0x108);
        flush_tex_batch();
    };
    struct Case {
        const char* name;
        std::function<void()> first;
        int x, y, w, h;  // the second batch's rectangle (not square: it stays triangles)
        uint16_t page;
        int drawn;  // the second batch's variant
    };
    const Case cases[] = {
        {"CoveredByTheWindowedOne", windowed, 60, 290, 16, 12, 0x108, kAll & ~GL_TEXV_NO_WINDOW},
        {"PaletteNotInTheDirectOne", direct, 60, 290, 16, 12, 0x008, kAll & ~GL_TEXV_DIRECT},
        {"TooLargeForTheWindowedOne", windowed, 0, 256, 96, 64, 0x108, kAll},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Renderer r;
        QGL_START_BACKEND(r, 1, 0);
        upload_variant_texels(true);
        std::vector<uint16_t> drawn[2];
        for (const int wanted : {1, 0}) {
            s_tex_variants_wanted = wanted;
            gl().fill_rect(0, 256, 96, 64, px(3, 5, 7));
            c.first();
            gl().draw_textured_rect(c.x, c.y, c.w, c.h, 5, 3, 0, 480, c.page);
            flush_tex_batch();
            if (wanted) {
                EXPECT_EQ(s_tex_variant_drawn, c.drawn);
            }
            drawn[wanted] = r.peek(0, 256, 96, 64);
        }
        s_tex_variants_wanted = 1;
        int differ = 0;
        for (size_t i = 0; i < drawn[0].size(); ++i) differ += drawn[1][i] != drawn[0][i];
        EXPECT_EQ(differ, 0);
    }
}

// Square sprites drawn as points draw exactly what their two triangles draw,
// alone and joined by untextured triangles, at every scale: sides odd and
// even, positions off the driver's blocks, palettes, a texture window, one
// mostly off the surface (it stays two triangles). A batch with a sprite that
// is not a square one stays triangles.
TEST(GlBatches, SquareSpritesAsPointsDrawAsTheirTriangles)
{
    for (const int scale : {1, 2, 3}) {
        SCOPED_TRACE(std::to_string(scale) + "x");
        Renderer r;
        QGL_START_BACKEND(r, scale, 0);
        upload_variant_texels(false);
        const auto scene = [](bool joined, bool odd_one) {
            // Mostly left of the surface: its centre is too (a point would be dropped whole).
            gl().draw_textured_rect(-6, 360, 7, 7, 0, 0, 0, 480, 0x108);
            flush_tex_batch();
            const int sides[] = {1, 2, 3, 7, 16, 33};
            for (int i = 0; i < 12; ++i) {
                const int s = sides[i % 6], x = 3 + (i % 4) * 37, y = 257 + (i / 4) * 35 + i % 3;
                if (i == 7) gl().set_texture_window(0x3 | 0x2 << 5 | 0x1 << 10);
                gl().draw_textured_rect(x, y, s, s, i * 3, i * 5, 0, 480, i % 3 == 0 ? 0x008 : 0x108);
                if (i == 7) gl().set_texture_window(0);
                // Reaching into the next row, whose sprites come later and cover it.
                if (joined) gl().draw_flat_triangle(x + 2, y - 3, x + 30, y + 4, x - 4, y + 48, px(31, 2, 9));
            }
            // Texels across the page's last column and row: they wrap to its first ones.
            gl().draw_textured_rect(160, 330, 16, 16, 248, 250, 0, 480, 0x108);
            if (odd_one) gl().draw_textured_rect(150, 300, 9, 10, 0, 0, 0, 480, 0x108);
        };
        for (const bool joined : {false, true})
            for (const bool odd_one : {false, true}) {
                SCOPED_TRACE(std::string(joined ? "joined" : "alone") + (odd_one ? ", one not square" : ""));
                std::vector<uint16_t> drawn[2];
                for (const int wanted : {1, 0}) {
                    s_tex_variants_wanted = wanted;
                    gl().fill_rect(0, 256, 192, 112, px(3, 5, 7));
                    const uint64_t p0 = s_point_draws, j0 = s_join_split_draws;
                    scene(joined, odd_one);
                    flush_tex_batch();
                    if (wanted) {
                        EXPECT_GT(s_point_draws, p0);
                        EXPECT_EQ(s_join_split_draws > j0, joined);
                        EXPECT_EQ((s_tex_variant_last & GL_TEXV_POINTS) != 0, !odd_one) << "the last batch";
                    } else {
                        EXPECT_EQ(s_point_draws, p0);
                    }
                    drawn[wanted] = r.peek(0, 256, 192, 112);
                }
                s_tex_variants_wanted = 1;
                int differ = 0;
                for (size_t i = 0; i < drawn[0].size(); ++i) differ += drawn[1][i] != drawn[0][i];
                EXPECT_EQ(differ, 0);
            }
    }
}

// Sprites taken as points whose direct texels wrap nowhere sample VRAM
// straight from their pixel positions; a batch with one sprite whose texels
// wrap (within its page, or past VRAM's right edge) keeps the wrapping
// program. Either way they draw what the whole nearest-only program draws
// from their triangles.
TEST(GlBatches, UnwrappedSpritesSampleVramStraight)
{
    for (const int scale : {1, 2, 3}) {
        SCOPED_TRACE(std::to_string(scale) + "x");
        Renderer r;
        QGL_START_BACKEND(r, scale, 0);
        std::vector<uint16_t> tex(1024 * 256);
        for (size_t i = 0; i < tex.size(); ++i)
            tex[i] = i % 11 == 0 ? 0 : (uint16_t)((0x1357 + i * 0x2653u) ^ (i % 7 == 0 ? 0x8000 : 0));
        gl().vram_transfer_in(0, 0, 1024, 256, tex.data());
        const auto sprites = [](bool joined) {
            const int sides[] = {1, 2, 3, 7, 16, 33};
            for (int i = 0; i < 12; ++i) {
                const int s = sides[i % 6], x = 3 + (i % 4) * 37, y = 257 + (i / 4) * 35 + i % 3;
                gl().draw_textured_rect(x, y, s, s, i * 3, i * 5, 0, 480, 0x108);
                if (joined) gl().draw_flat_triangle(x + 2, y - 3, x + 30, y + 4, x - 4, y + 48, px(31, 2, 9));
            }
            // Up to the page's last column and row, and to VRAM's last column.
            gl().draw_textured_rect(160, 330, 16, 16, 240, 240, 0, 480, 0x108);
            gl().draw_textured_rect(130, 340, 16, 16, 48, 7, 0, 480, 0x10F);
        };
        struct Case {
            const char* name;
            int u, v, page;  // a last sprite's, 16 x 16 at (100, 300); page 0: none
        };
        const Case cases[] = {
            {"NoneWraps", 0, 0, 0},
            {"PastThePagesLastColumn", 248, 3, 0x108},
            {"PastThePagesLastRow", 5, 250, 0x108},
            {"PastVramsLastColumn", 56, 3, 0x10F},
        };
        for (const Case& c : cases)
            for (const bool joined : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + (joined ? ", joined" : ", alone"));
                std::vector<uint16_t> drawn[2];
                for (const int wanted : {1, 0}) {
                    s_tex_variants_wanted = wanted;
                    gl().fill_rect(0, 256, 192, 112, px(3, 5, 7));
                    flush_tex_batch();
                    sprites(joined);
                    if (c.page) gl().draw_textured_rect(100, 300, 16, 16, c.u, c.v, 0, 480, c.page);
                    flush_tex_batch();
                    if (wanted) {
                        EXPECT_NE(s_tex_variant_last & GL_TEXV_POINTS, 0);
                        EXPECT_EQ((s_tex_variant_last & GL_TEXV_UNWRAPPED) != 0, c.page == 0);
                    }
                    drawn[wanted] = r.peek(0, 256, 192, 112);
                }
                s_tex_variants_wanted = 1;
                int differ = 0;
                for (size_t i = 0; i < drawn[0].size(); ++i) differ += drawn[1][i] != drawn[0][i];
                EXPECT_EQ(differ, 0);
            }
    }
}

TEST(GlTexturedRect, MirroredRectangleSamplesOneTexelFurther)
{
    Renderer r;
    QGL_START_BACKEND(r, 1, 0);
    flush_tex_batch();
    // u from 63 down to 0 (the scaled rectangle's mirrored form).
    gl().draw_textured_rect_scaled(0, 0, 64, 8, 63, 0, 0, 8, 0, 0, 0x108);
    ASSERT_EQ(s_tb_n, 6);
    EXPECT_EQ(s_tb[2], 64.0f);                  // first vertex u
    EXPECT_EQ(s_tb[GL_TEX_FLOATS + 2], 1.0f);   // second vertex u
    EXPECT_EQ(s_tb[14], 1.0f);                  // umin
    EXPECT_EQ(s_tb[16], 63.0f);                 // umax
    flush_tex_batch();
    // A triangle whose u range crosses a 256-texel boundary samples the whole page.
    gl().draw_textured_triangle(0, 0, 250, 0, 10, 0, 260, 0, 0, 10, 250, 10, 0, 0, 0x108);
    EXPECT_EQ(s_tb[14], 0.0f);
    EXPECT_EQ(s_tb[16], 255.0f);
    flush_tex_batch();
}

// Weights on the vertices make the texels perspective-correct: along the top
// row of a triangle whose right corner weighs a quarter, u grows slowly
// first and fast near that corner, where the same triangle without weights
// spreads u evenly. Texel u of the page holds the word u + 1.
TEST(GlTexturedTriangle, PerspectiveWeightsBendTheTexelsAcross)
{
    Renderer r;
    QGL_START_BACKEND(r, 1, 0);
    std::vector<uint16_t> tex(64 * 64);
    for (size_t i = 0; i < tex.size(); ++i) tex[i] = (uint16_t)(i % 64 + 1);
    gl().vram_transfer_in(512, 0, 64, 64, tex.data());
    for (const bool weighted : {true, false}) {
        SCOPED_TRACE(weighted ? "weighted" : "affine");
        const int y = weighted ? 100 : 200;
        if (weighted) gl().set_perspective_triangle(1, 1.0f, 0.25f, 1.0f);
        gl().draw_textured_triangle(0, y, 0, 0, 64, y, 63, 0, 0, y + 64, 0, 63, 0, 0, 0x108);
        for (const int x : {16, 32, 48}) {
            const double b1 = (x + 0.5) / 64, b2 = 0.5 / 64, b0 = 1 - b1 - b2;
            const double q1 = weighted ? 0.25 : 1.0;
            const double u = b1 * 63 * q1 / (b0 + b1 * q1 + b2);
            uint16_t w = 0;
            gl().vram_transfer_out(x, y, 1, 1, &w);
            EXPECT_NEAR(w - 1, std::floor(u), 1) << "x " << x;
        }
    }
}

// Precise positions replace a textured triangle's integer ones: three
// quarters of a pixel to the right of its integer corners, it leaves the
// centres of its integer left column out and covers the next one.
TEST(GlTexturedTriangle, PrecisePositionsPlaceIt)
{
    Renderer r;
    QGL_START_BACKEND(r, 1, 0);
    std::vector<uint16_t> tex(64 * 64, px(31, 31, 0));
    gl().vram_transfer_in(512, 0, 64, 64, tex.data());
    const int q = 3 << 14;  // 0.75 in 16.16
    gl().set_precise_triangle(1, q, 300 << 16, (32 << 16) + q, 300 << 16, q, 332 << 16);
    gl().draw_textured_triangle(0, 300, 0, 0, 32, 300, 32, 0, 0, 332, 0, 32, 0, 0, 0x108);
    uint16_t left[2] = {};
    gl().vram_transfer_out(0, 310, 2, 1, left);
    EXPECT_EQ(left[0], 0);
    EXPECT_EQ(left[1], px(31, 31, 0));
}

TEST(GlTexturedRect, StableFilterOnlyForTrianglesWithPreciseData)
{
    Renderer r;
    QGL_START_BACKEND(r, 1, 0);
    gl().set_texture_filter(2);
    gl().draw_textured_rect(0, 0, 8, 8, 0, 0, 0, 0, 0x108);
    EXPECT_EQ(s_tb_key.filter, 0);
    flush_tex_batch();
    gl().draw_textured_triangle(0, 0, 0, 0, 8, 0, 8, 0, 0, 8, 0, 8, 0, 0, 0x108);
    EXPECT_EQ(s_tb_key.filter, 0);
    flush_tex_batch();
    gl().set_precise_triangle(1, 0, 0, 8 << 16, 0, 0, 8 << 16);
    gl().draw_textured_triangle(0, 0, 0, 0, 8, 0, 8, 0, 0, 8, 0, 8, 0, 0, 0x108);
    EXPECT_EQ(s_tb_key.filter, 2);
    EXPECT_EQ(s_pc_valid, 0) << "precise positions last one triangle";
    flush_tex_batch();
    gl().set_texture_filter(0);
}

// The textured programs built without writing stencil values, as on a
// driver that cannot: their unchecked draws then leave the stencil to the
// rebuild when checking starts.
struct NoStencilExport {
    NoStencilExport() { s_stencil_export_wanted = 0; }
    ~NoStencilExport() { s_stencil_export_wanted = 1; }
};

// The mask-bit stencil: rebuilt once when checking starts after it went stale.
TEST(GlStencil, RebuildsOnlyWhenStaleAndSparesMaskedPixels)
{
    NoStencilExport no_export;
    Renderer r;
    QGL_START_BACKEND(r, 1, 0);
    // A 15-bit texture with bit 15 on its left half.
    std::vector<uint16_t> tex(16 * 16);
    for (int i = 0; i < 256; ++i) tex[i] = (i % 16) < 8 ? px(31, 0, 0, 1) : px(0, 31, 0);
    gl().vram_transfer_in(512, 0, 16, 16, tex.data());
    // Start-up's upload of the whole VRAM (all bits clear, written straight
    // into the surface while checking is off) leaves the stencil to the
    // first check, which rebuilds it.
    uint64_t n0 = s_stencil_rebuilds;
    gl().set_mask_bits(0, 1);
    EXPECT_EQ(s_stencil_rebuilds, n0 + 1);
    gl().set_mask_bits(0, 0);
    n0 = s_stencil_rebuilds;
    gl().set_mask_bits(0, 1);
    gl().set_mask_bits(0, 0);
    gl().set_mask_bits(0, 1);
    EXPECT_EQ(s_stencil_rebuilds, n0) << "the stencil is still valid";
    gl().set_mask_bits(1, 0);
    gl().draw_textured_rect(0, 0, 16, 16, 0, 0, 0, 0, 0x108);  // the set bit keeps the stencil valid
    gl().set_mask_bits(0, 1);
    EXPECT_EQ(s_stencil_rebuilds, n0);
    gl().set_mask_bits(0, 0);
    gl().draw_textured_rect(0, 0, 16, 16, 0, 0, 0, 0, 0x108);  // writes bit 15 behind the stencil's back
    flush_tex_batch();
    EXPECT_EQ(s_stencil_valid, 0);
    gl().set_mask_bits(0, 1);
    gl().set_mask_bits(0, 0);
    gl().set_mask_bits(0, 1);
    EXPECT_EQ(s_stencil_rebuilds, n0 + 1) << "two check switches rebuild once";
    // A checked fill-colour rectangle spares the pixels with bit 15.
    gl().draw_flat_rect(0, 0, 16, 16, px(0, 0, 31));
    gl().set_mask_bits(0, 0);
    EXPECT_EQ(r.peek1(2, 2), px(31, 0, 0, 1));
    EXPECT_EQ(r.peek1(12, 2), px(0, 0, 31));
}

// At 1x as above it the rebuild covers only what was drawn since the last
// one (here one sprite); elsewhere the stencil followed every write, so a
// checked draw over both spares exactly the pixels that hold bit 15.
TEST(GlStencil, RebuildCoversWhatWasDrawnAndTheRestStaysRight)
{
    NoStencilExport no_export;
    Renderer r;
    QGL_START_BACKEND(r, 1, 0);
    gl().set_mask_bits(0, 1);  // start-up's stale stencil, rebuilt
    gl().set_mask_bits(0, 0);
    pattern(0, 0, 64, 64, 0x2468);  // both mask bits: the copy passes keep the stencil right
    std::vector<uint16_t> tex(16 * 16);
    for (int i = 0; i < 256; ++i) tex[i] = (i % 16) < 8 ? px(31, 0, 0, 1) : px(0, 31, 0);
    gl().vram_transfer_in(512, 0, 16, 16, tex.data());
    gl().draw_textured_rect(200, 0, 16, 16, 0, 0, 0, 0, 0x108);  // bit 15 behind the stencil's back
    flush_tex_batch();
    ASSERT_EQ(s_stencil_valid, 0);
    ASSERT_TRUE(s_stencil_stale.valid);
    EXPECT_EQ(s_stencil_stale.x0, 200);
    EXPECT_EQ(s_stencil_stale.y0, 0);
    EXPECT_EQ(s_stencil_stale.x1, 216);
    EXPECT_EQ(s_stencil_stale.y1, 16);
    const std::vector<uint16_t> before = r.peek(0, 0, 256, 64);
    gl().set_mask_bits(1, 1);
    gl().draw_flat_rect(0, 0, 256, 64, px(0, 0, 31));
    gl().set_mask_bits(0, 0);
    const std::vector<uint16_t> after = r.peek(0, 0, 256, 64);
    int wrong = 0, spared = 0;
    for (size_t i = 0; i < after.size(); ++i) {
        const bool masked = before[i] & 0x8000;
        spared += masked;
        wrong += after[i] != (masked ? before[i] : px(0, 0, 31, 1));
    }
    EXPECT_GT(spared, 8 * 16) << "the sprite's and the pattern's masked pixels";
    EXPECT_EQ(wrong, 0);
}

// Where the textured programs write the stencil themselves, textured draws
// that write bit 15 without the set-mask flag (opaque, and semi-transparent
// in one pass) keep it right: checking starts without a rebuild, and the
// checked draw spares exactly what it spares after a rebuild.
TEST(GlStencil, TexturedDrawsKeepTheStencilSoCheckingNeedsNoRebuild)
{
    for (const int scale : {1, 2}) {
        SCOPED_TRACE(scale);
        const auto run = [scale](bool exports, uint64_t* rebuilds, std::vector<uint16_t>* out) {
            NoStencilExport restore_after;
            s_stencil_export_wanted = exports ? 1 : 0;
            Renderer r;
            QGL_START_BACKEND(r, scale, 0);
            if (exports && !s_stencil_export) GTEST_SKIP() << "the driver writes no stencil values";
            ASSERT_EQ(s_stencil_export, exports ? 1 : 0);
            gl().set_mask_bits(0, 1);  // start-up's stencil settled first
            gl().set_mask_bits(0, 0);
            std::vector<uint16_t> tex(16 * 16);
            for (int i = 0; i < 256; ++i) tex[i] = (i % 16) < 8 ? px(31, 0, 0, 1) : px(0, 31, 0);
            gl().vram_transfer_in(512, 0, 16, 16, tex.data());
            gl().draw_textured_rect(0, 0, 16, 16, 0, 0, 0, 0, 0x108);
            gl().set_semi_transparency(1, 1);
            gl().draw_textured_rect(24, 0, 16, 16, 0, 0, 0, 0, 0x108);
            gl().set_semi_transparency(0, 0);
            const uint64_t n0 = s_stencil_rebuilds;
            gl().set_mask_bits(0, 1);
            gl().draw_flat_rect(0, 0, 48, 16, px(0, 0, 31));
            gl().set_mask_bits(0, 0);
            *rebuilds = s_stencil_rebuilds - n0;
            *out = r.peek(0, 0, 48, 16);
        };
        uint64_t with = 9, without = 9;
        std::vector<uint16_t> a, b;
        run(true, &with, &a);
        if (IsSkipped() || HasFatalFailure()) return;
        run(false, &without, &b);
        EXPECT_EQ(with, 0u) << "no rebuild: the textured draws kept the stencil";
        EXPECT_EQ(without, 1u);
        ASSERT_EQ(a.size(), b.size());
        int spared = 0, differ = 0;
        for (size_t i = 0; i < a.size(); ++i) {
            spared += (a[i] & 0x8000) != 0;
            differ += a[i] != b[i];
        }
        EXPECT_EQ(spared, 2 * 8 * 16) << "both sprites' masked halves";
        EXPECT_EQ(differ, 0);
    }
}

// An unmasked flat batch writes stencil 0 wherever it draws; where the
// stencil is 0 already it draws without the stencil test. Either way the
// stencil a mask-checked draw sees afterwards is every sub-pixel's mask bit
// (its alpha): batches over mask-set rectangles (a triangle over part of
// them, a line across them, one triangle beside them and one over) and
// batches beside them (a rectangle, a line), at both scales.
TEST(GlStencil, AnUnmaskedFlatBatchLeavesTheStencilEqualToTheMaskBit)
{
    const OpCase draws[] = {
        {"triangle over part of the set rectangles", [] { gl().draw_flat_triangle(10, 10, 50, 10, 10, 50, px(1, 2, 3)); }},
        {"line across them", [] { gl().draw_line(0, 35, 90, 25, px(4, 5, 6)); }},
        {"one triangle beside them and one over",
         [] {
             gl().draw_flat_triangle(70, 2, 90, 2, 70, 12, px(7, 8, 9));
             gl().draw_flat_triangle(30, 40, 60, 40, 30, 60, px(7, 8, 9));
         }},
        {"rectangle beside them", [] { gl().draw_flat_rect(70, 2, 20, 10, px(10, 11, 12)); }},
        {"line beside them", [] { gl().draw_line(70, 60, 90, 50, px(13, 14, 15)); }},
    };
    constexpr int kAreaW = 96, kAreaH = 64;
    for (const int k : {1, 2})
        for (const OpCase& d : draws) {
            SCOPED_TRACE(std::string(d.name) + ", " + std::to_string(k) + "x");
            Renderer r;
            QGL_START_BACKEND(r, k, 0);
            qgl::checked_stencil(0, 0, 1, 1);  // the start's upload rebuilt: no rebuild hides a missed write
            set_mask_rect(20, 20, 40, 30);
            set_mask_rect(8, 44, 16, 12);
            d.run();
            checked_rect(400, 300, 2, 2);  // the batch drawn, checking started
            const qgl::MaskBitStencil ms = qgl::mask_bit_stencil(kAreaW * k, kAreaH * k);
            EXPECT_EQ(ms.wrong, 0);
            EXPECT_GT(ms.set, 0) << "the set rectangles keep mask bits around the batch";
        }
}

// A batch of sprites and untextured triangles drawn in two passes: the
// unmasked untextured pass draws without the stencil test, leaving the
// stencil stale only where it may hold ones (sprites whose texels carry bit
// 15 under the triangles); a masked one keeps the test. Either way the
// stencil a mask-checked draw sees afterwards is every sub-pixel's mask bit,
// at both scales.
TEST(GlStencil, AJoinedBatchsUntexturedPassLeavesTheStencilEqualToTheMaskBit)
{
    struct Case {
        const char* name;
        bool bit15, mask, beside;
        uint64_t rebuilds;
    };
    const Case cases[] = {
        {"over sprites whose texels carry bit 15", true, false, false, 1},
        {"over sprites whose texels carry none", false, false, false, 1},
        {"beside the sprites", true, false, true, 0},
        {"masked, over sprites whose texels carry bit 15", true, true, false, 0},
    };
    constexpr int kAreaW = 128, kAreaH = 48;
    for (const int k : {1, 2})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(k) + "x");
            Renderer r;
            QGL_START_BACKEND(r, k, 0);
            qgl::checked_stencil(0, 0, 1, 1);  // the start's upload rebuilt: no rebuild hides a missed write
            std::vector<uint16_t> t(16 * 16);
            for (int i = 0; i < 256; ++i) t[i] = (i % 16) < 8 && c.bit15 ? px(31, 0, 0, 1) : px(0, 31, 4);
            gl().vram_transfer_in(512, 0, 16, 16, t.data());
            const uint64_t splits = s_join_split_draws;
            gl().set_mask_bits(c.mask ? 1 : 0, 0);
            gl().draw_textured_rect(4, 4, 16, 16, 0, 0, 0, 0, 0x108);
            gl().draw_textured_rect(24, 8, 16, 16, 0, 0, 0, 0, 0x108);
            const int ox = c.beside ? 64 : 0;
            gl().draw_flat_triangle(ox + 10, 10, ox + 40, 12, ox + 14, 40, px(1, 2, 3));
            gl().draw_gouraud_triangle(ox + 2, 20, px(31, 0, 0), ox + 30, 2, px(0, 31, 0), ox + 20, 30, px(0, 0, 31));
            gl().set_mask_bits(0, 0);
            const uint64_t rebuilds = s_stencil_rebuilds;
            checked_rect(400, 300, 2, 2);  // the batch drawn, checking started
            EXPECT_EQ(s_join_split_draws - splits, 1u) << "drawn in two passes";
            EXPECT_EQ(s_stencil_rebuilds - rebuilds, c.rebuilds);
            const qgl::MaskBitStencil ms = qgl::mask_bit_stencil(kAreaW * k, kAreaH * k);
            EXPECT_EQ(ms.wrong, 0);
            EXPECT_EQ(ms.set > 0, c.bit15 || c.mask) << "mask bits where the sprites' texels or the flag set them";
        }
}

// A batch of sprites and untextured triangles whose untextured pass leaves
// the stencil stale draws its sprites after that pass, as points tested for
// depth before they are shaded (a batch large enough to be handed over
// hands the later half of its untextured triangles over first): each pixel
// still shows the last primitive over it that is not transparent there
// (sprites over triangles and under them, over sprites, with transparent
// texels), as the batch drawn without program variants (textured triangles
// first) shows it, and the stencil a mask-checked draw sees afterwards is
// every sub-pixel's mask bit.
TEST(GlBatches, SpritesDrawnAfterTheUntexturedPassKeepTheOrderOfSubmission)
{
    struct Case {
        const char* name;
        int w, h, covered;
        uint64_t handovers;
        std::function<void()> draw;
    };
    const Case cases[] = {
        {"small", 96, 64, 1500, 0,
         [] {
             gl().draw_textured_rect(4, 4, 16, 16, 0, 0, 0, 0, 0x108);
             gl().draw_flat_triangle(10, 8, 40, 12, 12, 40, px(31, 2, 9));
             gl().draw_textured_rect(14, 12, 16, 16, 0, 0, 0, 0, 0x108);
             gl().draw_gouraud_triangle(20, 20, px(31, 0, 0), 44, 16, px(0, 31, 0), 26, 50, px(0, 0, 31));
             gl().draw_textured_rect(50, 6, 16, 16, 0, 0, 0, 0, 0x108);
             gl().draw_textured_rect(56, 12, 16, 16, 0, 0, 0, 0, 0x108);
             gl().draw_flat_triangle(60, 30, 90, 26, 70, 60, px(4, 20, 31));
             gl().draw_textured_rect(64, 40, 16, 16, 0, 0, 0, 0, 0x108);
         }},
        {"handed over", 256, 144, 20000, 2,
         [] {
             for (int i = 0; i < 48; ++i) {
                 const int x = (i * 37) % 200, y = (i * 53) % 100;
                 gl().draw_textured_rect(x, y, 16, 16, 0, 0, 0, 0, 0x108);
                 gl().draw_flat_triangle(x, y, x + 40, y + 6, x + 8, y + 36, (uint16_t)(i * 0x0421));
                 gl().draw_gouraud_triangle(y, x % 100, px(31, 0, 0), y + 36, x % 100 + 4, px(0, 31, 0), y + 12,
                                            x % 100 + 30, px(0, 0, 31));
             }
         }},
    };
    for (const int k : {1, 2})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(k) + "x");
            Renderer r;
            QGL_START_BACKEND(r, k, 0);
            std::vector<uint16_t> t(16 * 16);
            for (int i = 0; i < 256; ++i)
                t[i] = i % 5 == 0 ? 0 : (uint16_t)(px(i % 32, 31 - i % 32, 9) | (i % 3 == 0 ? 0x8000 : 0));
            gl().vram_transfer_in(512, 0, 16, 16, t.data());
            std::vector<uint16_t> drawn[2];
            for (const int wanted : {1, 0}) {
                SCOPED_TRACE(wanted ? "variants" : "whole program");
                s_tex_variants_wanted = wanted;
                gl().fill_rect(0, 0, c.w, c.h, px(3, 5, 7));
                qgl::checked_stencil(0, 0, 1, 1);  // the fill's stencil settled first
                const uint64_t points = s_point_draws, handovers = s_handovers;
                s_handover_px = 0;
                c.draw();
                flush_tex_batch();
                const bool last = s_tex_variant_drawn > 0 && (s_tex_variant_drawn & GL_TEXV_EARLY_DEPTH) != 0;
                EXPECT_EQ(last, wanted == 1) << "the sprites after the untextured pass";
                EXPECT_EQ(s_point_draws - points, wanted ? 1u : 0u);
                if (s_reads_wait_for_raster) {
                    EXPECT_EQ(s_handovers - handovers, c.handovers);
                }
                drawn[wanted] = r.peek(0, 0, c.w, c.h);
                checked_rect(400, 300, 2, 2);  // the batch drawn, checking started
                const qgl::MaskBitStencil ms = qgl::mask_bit_stencil(c.w * k, c.h * k);
                EXPECT_EQ(ms.wrong, 0);
                EXPECT_GT(ms.set, 0);
            }
            s_tex_variants_wanted = 1;
            int covered = 0, differ = 0;
            for (size_t i = 0; i < drawn[0].size(); ++i) {
                covered += drawn[0][i] != px(3, 5, 7);
                differ += drawn[1][i] != drawn[0][i];
            }
            EXPECT_GT(covered, c.covered);
            EXPECT_EQ(differ, 0);
        }
}

// A fill writes the 16-bit texture as well, so a textured draw reading a
// freshly filled page needs no pack first, and reads what the software
// raster reads (at 2x the pack would read one sample of each 2 x 2 block).
TEST(GlDualRaster, FilledTexturePageIsReadWithoutAPack)
{
    for (const int scale : {1, 2}) {
        SCOPED_TRACE(scale);
        Restore restore;
        Renderer r;
        QGL_START_BACKEND(r, scale, 1);
        // Texels without bit 15: the two rasters write bit 15 of textured
        // pixels by different rules (the set-mask flag alone in software).
        std::vector<uint16_t> tex(32 * 32);
        for (size_t i = 0; i < tex.size(); ++i) tex[i] = (uint16_t)(0x1357 + i * 0x0421u) & 0x7FFF;
        gl().vram_transfer_in(512, 0, 32, 32, tex.data());
        gl().fill_rect(512, 8, 16, 8, px(7, 19, 30));
        gl().fill_rect(1016, 0, 16, 4, px(1, 2, 3));  // wraps to column 0
        const uint64_t from = gl_renderer_coh_total();
        gl().draw_textured_rect(0, 100, 32, 32, 0, 0, 0, 0, 0x108);
        flush_tex_batch();
        EXPECT_TRUE(qgl::coh_records(from, GL_COH_PACK).empty());
        std::string where;
        EXPECT_EQ(vram_diff_count(&where), 0) << where;
    }
}

}  // namespace

namespace {

// The HD replacement cache: 64 entries, least recently used out first, and
// nothing above 128 MiB.
TEST(GlHdCache, EvictsTheLeastRecentlyUsedAndNeverTakesHugeImages)
{
    Renderer r;
    QGL_START(r, 1);
    const std::vector<uint32_t> px4(4 * 4, 0xFF00FF00u);
    std::vector<GLuint> tex;
    for (int i = 0; i < 64; ++i) tex.push_back(gl_hd_cache_texture(1, (uint64_t)i, px4.data(), 4, 4));
    EXPECT_EQ(gl_hd_cache_count(), 64);
    EXPECT_EQ(gl_hd_cache_bytes(), 64u * 64u);
    EXPECT_EQ(gl_hd_cache_texture(1, 0, px4.data(), 4, 4), tex[0]) << "a hit takes a new stamp";
    const GLuint t65 = gl_hd_cache_texture(1, 64, px4.data(), 4, 4);
    EXPECT_NE(t65, 0u);
    EXPECT_EQ(gl_hd_cache_count(), 64);
    // Image 1 was the least recently used: it is gone, image 0 stayed.
    EXPECT_EQ(gl_hd_cache_texture(1, 0, px4.data(), 4, 4), tex[0]);
    const GLuint again = gl_hd_cache_texture(1, 1, px4.data(), 4, 4);  // made anew, evicting image 2
    EXPECT_NE(again, 0u);
    EXPECT_EQ(gl_hd_cache_texture(1, 3, px4.data(), 4, 4), tex[3]);
    // One byte over 128 MiB (4096 x 8193 x 4) is refused before any upload.
    EXPECT_EQ(gl_hd_cache_texture(2, 0, px4.data(), 4096, 8193), 0u);
    EXPECT_EQ(gl_hd_cache_count(), 64);
    gl_renderer_clear_hd_texture_cache();
    EXPECT_EQ(gl_hd_cache_count(), 0);
    EXPECT_EQ(gl_hd_cache_bytes(), 0u);
}

TEST(GlTextureBanks, BankZeroAlwaysSelectsAndOthersNeedGlToLead)
{
    Restore restore;
    EXPECT_EQ(gl_renderer_select_texture_bank(0), 1);
    EXPECT_EQ(gl_renderer_select_texture_bank(5), 0) << "no pipeline";
    Renderer r;
    QGL_START_BACKEND(r, 1, 1);
    EXPECT_EQ(gl_renderer_texture_banks_supported(), 0);
    EXPECT_EQ(gl_renderer_select_texture_bank(5), 0) << "dual raster";
    EXPECT_EQ(gl_renderer_select_texture_bank_live_clut(0x10000), 1) << "only the low 16 bits count";
    EXPECT_EQ(s_selected_bank_live_clut, 0);
}

// A projected triangle behind the w = 1 plane draws nothing; one crossing
// the drawing area's side is cut into a fan.
TEST(GlProjected, ClippedInHomogeneousSpace)
{
    Renderer r;
    QGL_START_BACKEND(r, 1, 0);
    gl().set_draw_area(0, 0, 255, 239);
    const double behind[3][8] = {{0, 0, 0.5, 0, 0, 1, 1, 1}, {50, 0, 0.5, 8, 0, 1, 1, 1}, {0, 50, 0.5, 0, 8, 1, 1, 1}};
    const uint64_t p0 = s_scene_prims_tex;
    gl_renderer_draw_projected_triangle(behind[0], behind[1], behind[2], 0x108, 0, 0, 0, -1, 0);
    EXPECT_EQ(s_scene_prims_tex, p0);
    // Crossing the left side (x/w < -1): a quadrilateral, two triangles.
    const double across[3][8] = {{-40, 10, 1, 0, 0, 1, 1, 1}, {40, 10, 1, 8, 0, 1, 1, 1}, {40, 60, 1, 8, 8, 1, 1, 1}};
    gl_renderer_draw_projected_triangle(across[0], across[1], across[2], 0x108, 0, 0, 0, -1, 1);
    EXPECT_EQ(s_scene_prims_tex, p0 + 2);
    EXPECT_EQ(s_pc_valid + s_pq_valid + s_projected_uv_valid, 0);
    flush_tex_batch();
}

// Native-wide targets: made per display start, at most four, freed when the width changes.
TEST(GlNativeWide, TargetsPerDisplayStartAndTheirClears)
{
    Renderer r;
    QGL_START_BACKEND(r, 1, 0);
    gl().wide_configure(432, 56);
    gl().wide_set_target(0);
    const GLuint first = g_wide_cur;
    ASSERT_NE(first, 0u);
    gl().wide_configure(432, 56);
    EXPECT_EQ(wide_fbo_for(0), first) << "the same width keeps the targets";
    for (int base : {320, 640, 960}) EXPECT_NE(wide_fbo_for(base), 0u);
    EXPECT_EQ(wide_fbo_for(100), 0u) << "a fifth display start gets no target";
    // A flat rectangle over the 4:3 band fills the whole target's lines, margins included.
    gl().wide_set_target(0);
    gl().draw_flat_rect(0, 10, 320, 4, px(31, 0, 0));
    std::vector<uint32_t> row = qgl::read_hr_rgba(0, 11, 432, 1, g_wide_cur);
    EXPECT_EQ(row[0] & 0xFFFFFF, 248u);
    EXPECT_EQ(row[431] & 0xFFFFFF, 248u);
    // A narrower one does not reach the margins.
    gl().draw_flat_rect(10, 20, 300, 4, px(0, 31, 0));
    row = qgl::read_hr_rgba(0, 21, 432, 1, g_wide_cur);
    EXPECT_EQ(row[0] & 0xFFFFFF, 0u);
    // Margins: nothing with an offset of 0.
    gl().wide_configure(320, 0);
    EXPECT_EQ(s_wide_fbo[1], 0u) << "a new width frees every target";
    gl().wide_set_target(0);
    const uint64_t clears = s_cw_wide_clears;
    gl().wide_clear_margins(0, 0, 240, 0x1F, 3);
    EXPECT_EQ(s_cw_wide_clears, clears);
    // Reading a display start without a target writes nothing.
    std::vector<uint32_t> out(16, 0xABCDEF01u);
    EXPECT_EQ(gl().render_wide_display(out.data(), 64, 700, 0, 1), 0);
    EXPECT_EQ(out[0], 0xABCDEF01u);
    // Dumping with no positive maximum writes nothing.
    int w = -1, h = -1;
    EXPECT_EQ(gl().wide_dump_full(out.data(), 0, &w, &h, 0), 0);
    EXPECT_EQ(out[0], 0xABCDEF01u);
    EXPECT_EQ(gl().wide_dump_full(out.data(), 16, &w, &h, 0), 0) << "fewer than one line";
    gl().wide_configure(0, 0);
    EXPECT_EQ(g_wide_cur, 0u);
}

// A batch leaves its drawing area's scissor set: the present's copy of the
// 4:3 band into the target still takes the whole band.
TEST(GlNativeWide, APresentCopiesTheWholeBandAfterABatchInASmallDrawingArea)
{
    Renderer r;
    QGL_START_BACKEND(r, 1, 0);
    const int fast = gl_renderer_get_wide_fast();
    gl_renderer_set_wide_fast(1);
    gl().wide_configure(432, 56);
    gl().wide_set_target(0);
    const std::vector<uint16_t> blue(320 * 240, px(0, 0, 31));
    gl().vram_transfer_in(0, 0, 320, 240, blue.data());
    gl().set_draw_area(0, 0, 15, 15);
    gl().draw_flat_triangle(0, 0, 8, 0, 0, 8, px(31, 0, 0));
    EXPECT_EQ(gl_renderer_present_wide_fbo(0, 0, 240, 0), 1);
    const std::vector<uint32_t> row = qgl::read_hr_rgba(56, 2, 320, 1, wide_fbo_for(0));
    const std::vector<uint32_t> low = qgl::read_hr_rgba(56, 200, 320, 1, wide_fbo_for(0));
    EXPECT_EQ(row[2] & 0xFFFFFF, 0x0000F8u) << "the triangle";
    EXPECT_EQ(row[300] & 0xFFFFFF, 0xF80000u) << "right of the drawing area";
    EXPECT_EQ(low[2] & 0xFFFFFF, 0xF80000u) << "below it";
    EXPECT_EQ(low[319] & 0xFFFFFF, 0xF80000u);
    gl_renderer_set_wide_fast(fast);
    gl().wide_configure(0, 0);
}

}  // namespace
