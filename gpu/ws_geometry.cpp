// Geometry helpers of the widescreen engine that depend on nothing but their
// arguments, and the ordering-table rank kept across a linked-list walk.
#include <algorithm>

#include "gpu/gpu_state.h"
#include "gpu/widescreen.h"
#include "gpu/ws_engine.h"

namespace gpu {

int ws_axis_aligned_quad(const int* x, const int* y)
{
    const auto [xmin, xmax] = std::minmax_element(x, x + 4);
    const auto [ymin, ymax] = std::minmax_element(y, y + 4);
    if (*xmin == *xmax || *ymin == *ymax) return 0;
    unsigned corners = 0;
    for (int k = 0; k < 4; ++k) {
        const bool left = x[k] == *xmin, right = x[k] == *xmax;
        const bool top = y[k] == *ymin, bottom = y[k] == *ymax;
        if (!(left || right) || !(top || bottom)) return 0;
        corners |= 1u << ((right ? 1 : 0) + (bottom ? 2 : 0));
    }
    return corners == 15;
}

int ws_thirds(int x, int w, int b, int g)
{
    const int d = 6 * x + 3 * w - 6 * b;
    if (d < 2 * g) return 0;
    return d <= 4 * g ? 1 : 2;
}

int ws_squash_about(int x, int a)
{
    const int d = x - a;
    const int half = ws_xden / 2;
    return a + (d >= 0 ? d * ws_xnum + half : d * ws_xnum - half) / ws_xden;
}

}  // namespace gpu

extern "C" {

void gpu_ws_begin_linked_list(void) { gpu::gp0_ot_rank = 0xFFFF; }
void gpu_ws_end_linked_list(void) { gpu::gp0_ot_rank = 0xFFFF; }

}
