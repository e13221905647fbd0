// The input overrides: a route of timed steps, a single override for a
// number of polls, and the axes.
#include <gtest/gtest.h>

#include "debug/debug_server.h"
#include "debug/input_override.h"

TEST(InputOverride, RouteStepsThenSingleOverride)
{
    EXPECT_EQ(debug_server_get_input_override(), -1);
    s_input_route[0] = {2, 0x0010};  // A for two polls
    s_input_route[1] = {1, 0x0020};  // B for one
    s_input_route_count = 2;
    s_input_route_index = 0;
    s_input_route_remaining = 2;
    s_input_route_active = 1;
    EXPECT_EQ(debug_server_get_input_override(), 0x0010);
    EXPECT_EQ(debug_server_get_input_override(), 0x0010);
    EXPECT_EQ(debug_server_get_input_override(), 0x0020);
    EXPECT_EQ(s_input_route_active, 0);
    EXPECT_EQ(debug_server_get_input_override(), -1);  // the route ended, no single override

    // A step of zero polls holds.
    s_input_route[0] = {0, 0x4000};
    s_input_route_count = 1;
    s_input_route_index = 0;
    s_input_route_remaining = 0;
    s_input_route_active = 1;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(debug_server_get_input_override(), 0x4000);
    s_input_route_active = 0;

    s_input_override = 0x0800;
    s_input_frames = 3;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(debug_server_get_input_override(), 0x0800);
    EXPECT_EQ(debug_server_get_input_override(), -1);
    s_input_override = 0x0001;
    s_input_frames = 0;  // no count: holds
    for (int i = 0; i < 4; ++i) EXPECT_EQ(debug_server_get_input_override(), 0x0001);
}

TEST(InputOverride, AxesAndTurbo)
{
    uint8_t axes[4] = {1, 2, 3, 4};
    EXPECT_EQ(debug_server_get_axis_override(axes), 0);
    EXPECT_EQ(axes[0], 1);
    EXPECT_EQ(axes[3], 4);
    s_axis_override = 1;
    EXPECT_EQ(debug_server_get_axis_override(axes), 1);
    for (uint8_t a : axes) EXPECT_EQ(a, 0x80);
    EXPECT_EQ(debug_server_turbo_enabled(), 0);
    s_turbo_enabled = 5;
    EXPECT_EQ(debug_server_turbo_enabled(), 1);
}
