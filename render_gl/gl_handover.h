// Handing queued drawing to the driver's raster threads during a frame.
//
// A software driver bins each draw into a scene on the calling thread; its
// raster threads draw the scene only once it is handed over (a flush, a
// switch of framebuffers, or a wait for the drawing). Left to the first wait
// (a copy or a read of the surface), the threads idle while the frame is
// built and the calling thread idles while they draw. Handed over once
// enough drawing is queued, they draw it beside the rest of the frame. A
// hand-over costs both sides (the threads' wake-up, a new scene and its bins),
// so only a large queued area pays for one.
#pragma once
#include <cstdint>

// VRAM pixels drawn since the last hand-over (bounding boxes; an estimate).
extern uint64_t s_handover_px;
// Drawing of w x h VRAM pixels was queued.
inline void handover_note(int w, int h) { s_handover_px += (uint64_t)w * (uint64_t)h; }
// After a batch flush: hands the scene over once enough is queued.
void handover_after_flush(void);
// Within a flush drawn in passes, after one of them: hands what is drawn so
// far over when the flush will hand its scene over at its end anyway, so the
// threads draw the first passes while the calling thread sets up the rest.
void handover_between_passes(void);
// Whether handover_between_passes would hand the scene over now.
bool handover_due(void);
// Scenes handed over by handover_after_flush and handover_between_passes
// (for tests and the bench).
extern uint64_t s_handovers;
