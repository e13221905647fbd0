// A few rectangles standing for an area that one bounding box would cover
// with much that is not in it (drawing at one place, a fill at another).
#pragma once
#include "render_gl/gl_state.h"

enum { GL_RECT_LIST_CAP = 8 };

struct GlRectList {
    GlRect r[GL_RECT_LIST_CAP];
    int n = 0;
};

// Whether `a` holds the inclusive rectangle (x0, y0)-(x1, y1).
inline bool gl_rect_holds(const GlRect& a, int x0, int y0, int x1, int y1)
{
    return a.x0 <= x0 && a.y0 <= y0 && a.x1 >= x1 && a.y1 >= y1;
}

// Adds an inclusive rectangle: nothing when one in the list holds it, and
// one that holds it replaces it. When the list is full, the rectangle is
// joined with the one it grows least, or (`collapse`) the list becomes the
// one box around everything, so that drawing all over an area costs one
// test per rectangle from then on. A rectangle that grew drops every other
// one it now holds (each is cleared or read once per rectangle of the list).
void gl_rect_list_add_any(GlRectList* list, int x0, int y0, int x1, int y1, bool collapse);
// The same; inline for the common case of every primitive: the first
// rectangle already holds it.
inline void gl_rect_list_add(GlRectList* list, int x0, int y0, int x1, int y1, bool collapse = false)
{
    if (list->n > 0 && gl_rect_holds(list->r[0], x0, y0, x1, y1)) return;
    gl_rect_list_add_any(list, x0, y0, x1, y1, collapse);
}
