// The rectangle list standing for an area: what adding a rectangle keeps
// (a rectangle held by another is cleared or read twice).
#include <gtest/gtest.h>

#include <vector>

#include "render_gl/gl_rect_list.h"

namespace {

// Adds rectangles to a GlRectList and compares what is left, entry by entry and in order, with a
// table. Each case builds its starting list, checks that no entry merged on the way, then adds one
// more rectangle. boxes() copies the live entries into Box values so that both sides have one
// type. Edges count as inside the rectangle: x 0..4 and x 5..9 touch and join to 0..9.
struct Box {
    int x0, y0, x1, y1;
};

std::vector<Box> boxes(const GlRectList& l)
{
    std::vector<Box> out;
    for (int i = 0; i < l.n; ++i) out.push_back(Box{l.r[i].x0, l.r[i].y0, l.r[i].x1, l.r[i].y1});
    return out;
}

TEST(GlRectList, ARectangleThatGrewDropsEveryOneItHoldsAndKeepsTheRest)
{
    struct Case {
        const char* what;
        std::vector<Box> before;
        Box added;
        std::vector<Box> after;
    };
    // The surviving rectangle takes the slot of the first entry it absorbs. In the full list,
    // {10,130,90,180} joins {10,80,26,96} into {10,80,90,180}, which then holds two more entries,
    // so 8 become 6.
    const Case cases[] = {
        {"held by one", {{0, 0, 9, 9}}, {2, 2, 5, 5}, {{0, 0, 9, 9}}},
        {"holds the first and the last",
         {{30, 80, 46, 96}, {200, 0, 210, 10}, {50, 80, 66, 96}},
         {10, 80, 90, 180},
         {{10, 80, 90, 180}, {200, 0, 210, 10}}},
        {"holds the later two only",
         {{200, 0, 210, 10}, {30, 80, 46, 96}, {50, 80, 66, 96}},
         {10, 80, 90, 180},
         {{200, 0, 210, 10}, {10, 80, 90, 180}}},
        {"holds all", {{1, 1, 2, 2}, {4, 4, 5, 5}, {7, 7, 8, 8}}, {0, 0, 9, 9}, {{0, 0, 9, 9}}},
        {"overlaps without holding", {{0, 0, 9, 9}}, {5, 5, 14, 14}, {{0, 0, 9, 9}, {5, 5, 14, 14}}},
        {"joined side by side, then holds one", {{0, 0, 4, 4}, {6, 1, 7, 2}}, {5, 0, 9, 4}, {{0, 0, 9, 4}}},
        {"joined in a full list, then holds two",
         {{0, 480, 15, 480},
          {640, 0, 643, 15},
          {704, 0, 711, 15},
          {768, 0, 783, 15},
          {10, 80, 26, 96},
          {30, 80, 46, 96},
          {50, 80, 66, 96},
          {70, 80, 315, 145}},
         {10, 130, 90, 180},
         {{0, 480, 15, 480}, {640, 0, 643, 15}, {704, 0, 711, 15}, {768, 0, 783, 15}, {10, 80, 90, 180},
          {70, 80, 315, 145}}},
    };
    for (const Case& c : cases) {
        GlRectList l;
        for (const Box& b : c.before) gl_rect_list_add(&l, b.x0, b.y0, b.x1, b.y1);
        // If the starting rectangles joined among themselves, the last add would no longer test
        // the situation the case names.
        ASSERT_EQ(l.n, (int)c.before.size()) << c.what;
        gl_rect_list_add(&l, c.added.x0, c.added.y0, c.added.x1, c.added.y1);
        const std::vector<Box> got = boxes(l);
        // This must stop the test on a mismatch, because the loop indexes c.after by the size of
        // got.
        ASSERT_EQ(got.size(), c.after.size()) << c.what;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].x0, c.after[i].x0) << c.what << " #" << i;
            EXPECT_EQ(got[i].y0, c.after[i].y0) << c.what << " #" << i;
            EXPECT_EQ(got[i].x1, c.after[i].x1) << c.what << " #" << i;
            EXPECT_EQ(got[i].y1, c.after[i].y1) << c.what << " #" << i;
        }
    }
}

}  // namespace
