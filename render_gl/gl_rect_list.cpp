/*
 * Keeps a short list of inclusive rectangles that together cover everything added to it. An
 * addition scans the list in order, and the first entry that holds it, lies inside it or lines up
 * with it settles the matter. Otherwise it takes a free slot, and a full list grows an entry or
 * collapses to one box. Covered area is never lost, but merging in a full list may cover more than
 * was added.
 */
#include "render_gl/gl_rect_list.h"

#include <cstdint>

#include "render_gl/gl_coherence.h"

namespace {

int64_t area(const GlRect& r) { return (int64_t)(r.x1 - r.x0 + 1) * (r.y1 - r.y0 + 1); }

GlRect join(const GlRect& a, const GlRect& b)
{
    GlRect u = a;
    gl_rect_extend(&u, b.x0, b.y0, b.x1, b.y1);
    return u;
}

// Drops the rectangles the one at `at` holds, after it grew.
void drop_held(GlRectList* list, int at)
{
    // A copy, because compacting moves entries within the array being read.
    const GlRect r = list->r[at];
    int kept = 0;
    for (int i = 0; i < list->n; ++i) {
        const GlRect e = list->r[i];
        if (i == at || !gl_rect_holds(r, e.x0, e.y0, e.x1, e.y1)) list->r[kept++] = e;
    }
    list->n = kept;
}

}  // namespace

void gl_rect_list_add_any(GlRectList* list, int x0, int y0, int x1, int y1, bool collapse)
{
    const GlRect r{x0, y0, x1, y1, 1};
    for (int i = 0; i < list->n; ++i) {
        GlRect& o = list->r[i];
        if (gl_rect_holds(o, x0, y0, x1, y1)) return;
        if (gl_rect_holds(r, o.x0, o.y0, o.x1, o.y1)) {
            o = r;
            drop_held(list, i);
            return;
        }
        // Side by side on the same lines or columns: one rectangle.
        if ((o.y0 == y0 && o.y1 == y1 && x0 <= o.x1 + 1 && x1 + 1 >= o.x0) ||
            (o.x0 == x0 && o.x1 == x1 && y0 <= o.y1 + 1 && y1 + 1 >= o.y0)) {
            // The + 1 in the test accepts neighbours that only touch: columns 0..9 and 10..19 on
            // the same lines become 0..19.
            o = join(o, r);
            drop_held(list, i);
            return;
        }
    }
    if (list->n < GL_RECT_LIST_CAP) {
        list->r[list->n++] = r;
        return;
    }
    if (collapse) {
        GlRect all = r;
        for (int i = 0; i < list->n; ++i) all = join(all, list->r[i]);
        list->r[0] = all;
        list->n = 1;
        return;
    }
    int best = 0;
    int64_t growth = INT64_MAX;
    for (int i = 0; i < GL_RECT_LIST_CAP; ++i) {
        // The cost of a merge is the area it adds to the entry; on a tie the lowest index wins.
        const int64_t g = area(join(list->r[i], r)) - area(list->r[i]);
        if (g < growth) {
            growth = g;
            best = i;
        }
    }
    list->r[best] = join(list->r[best], r);
    drop_held(list, best);
}
