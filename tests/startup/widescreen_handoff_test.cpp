// The widescreen tables as their receivers get them: the clip edge width,
// the aspect cone's registers, the mirror switch and the optional calls.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "config/game_config.h"
#include "frontend/config_handoff.h"

namespace {

struct Seen {
    int clip_width = -1;
    std::vector<int32_t> cone_x, cone_object;
    int wide_fast = -1;
    int imms_calls = 0, backdrop_calls = 0;
} g_seen;

}  // namespace

// The receivers, wrapped at link time (tests/CMakeLists.txt).
extern "C" {
int __wrap_gpu_ws_set_clip_edge_x_load_sites(const uint32_t*, int, int width)
{
    g_seen.clip_width = width;
    return 0;
}
int __wrap_gpu_ws_set_aspect_cone(const uint32_t*, const uint32_t*, const int32_t*, const int32_t* object_reg,
                                  const int32_t* x_reg, const int32_t*, const int32_t*, const int32_t*, int count,
                                  uint32_t, int32_t, int32_t, int32_t, const uint32_t*, const int32_t*, const uint32_t*)
{
    g_seen.cone_x.assign(x_reg, x_reg + count);
    g_seen.cone_object.assign(object_reg, object_reg + count);
    return 0;
}
void __wrap_gl_renderer_set_wide_fast(int on) { g_seen.wide_fast = on; }
int __wrap_gpu_ws_set_cull_imms(const uint32_t*, int, const uint32_t*, int)
{
    ++g_seen.imms_calls;
    return 0;
}
int __wrap_psx_ws_set_backdrop_sites(const uint32_t*, int)
{
    ++g_seen.backdrop_calls;
    return 0;
}
}

TEST(WidescreenHandoff, DefaultsStillReachEveryReceiver)
{
    g_seen = {};
    handoff_widescreen_tables(QuarrinV4::GameConfig{});
    EXPECT_EQ(g_seen.clip_width, 0x140);  // the first default screen-width immediate
    EXPECT_EQ(g_seen.wide_fast, 1);
    EXPECT_EQ(g_seen.imms_calls, 1);      // the default immediates are not empty
    EXPECT_EQ(g_seen.backdrop_calls, 0);  // the default backdrop list is
    EXPECT_TRUE(g_seen.cone_x.empty());
}

TEST(WidescreenHandoff, ClipWidthConeRegistersAndTheOptionalCalls)
{
    QuarrinV4::GameConfig c;
    c.cull_screen_w_imms = {0x100, 0x140};
    c.nw_full_mirror = true;
    c.backdrop_x_sites = {0x80012340};
    c.aspect_cone.x_reg = 8;
    c.aspect_cone.object_reg = 4;
    QuarrinV4::WidescreenAspectConeSite inherits, own;
    inherits.x_reg = -1;
    inherits.object_reg = -1;
    own.x_reg = 5;
    own.object_reg = 6;
    c.aspect_cone_sites = {inherits, own};
    g_seen = {};
    handoff_widescreen_tables(c);
    EXPECT_EQ(g_seen.clip_width, 256);
    EXPECT_EQ(g_seen.cone_x, (std::vector<int32_t>{8, 5}));
    EXPECT_EQ(g_seen.cone_object, (std::vector<int32_t>{4, 6}));
    EXPECT_EQ(g_seen.wide_fast, 0);
    EXPECT_EQ(g_seen.backdrop_calls, 1);

    // An explicit width wins; with both immediate lists empty the engine keeps its own.
    c.cull_clip_edge_width = 384;
    c.cull_screen_w_imms.clear();
    c.cull_screen_h_imms.clear();
    g_seen = {};
    handoff_widescreen_tables(c);
    EXPECT_EQ(g_seen.clip_width, 384);
    EXPECT_EQ(g_seen.imms_calls, 0);
    c.cull_clip_edge_width = 0;
    handoff_widescreen_tables(c);
    EXPECT_EQ(g_seen.clip_width, 320);
}
