// Hand-overs of queued drawing to the raster threads (see gl_handover.h).
#include "render_gl/gl_handover.h"

#include "render_gl/gl_api.h"
#include "render_gl/gl_state.h"

uint64_t s_handover_px = 0;
uint64_t s_handovers = 0;

namespace {
// Most of a 320 x 240 screen: below this the raster threads' wake-up and
// the new scene cost more than drawing beside the calling thread saves. With
// the threads on CPUs of their own each scene wakes idle CPUs and moves its
// tiles between their caches: a frame of large sprites and fills at 1x took
// 2-5 % less time handed over once than twice (half a screen; at 2x within
// 3 % either way) and 5-10 % more never handed over before its read; at the
// frames' one large batch it changes nothing. In VRAM pixels at every
// scale: a scene's own cost grows with the surface as its drawing does.
constexpr uint64_t kHandoverPx = 65536;
}  // namespace

void handover_after_flush(void)
{
    if (s_handover_px < kHandoverPx) return;
    s_handover_px = 0;
    // Only drivers that draw on raster threads of the host wait for a hand-over.
    if (!s_reads_wait_for_raster) return;
    ++s_handovers;
    glFlush();
}

bool handover_due(void) { return s_handover_px >= kHandoverPx && s_reads_wait_for_raster; }

void handover_between_passes(void)
{
    // Not counted off: the flush's own hand-over still follows for the rest.
    if (!handover_due()) return;
    ++s_handovers;
    glFlush();
}
