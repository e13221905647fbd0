/* The routine the demo loads from its disc at run time (demo_routine.c). */
#ifndef QUARRIN_DEMO_ROUTINE_H
#define QUARRIN_DEMO_ROUTINE_H

#include "psx_hw.h"

/* Once per frame: the reads on their frames, then the routine over the
   words once one is loaded. */
void routine_frame(u32 frame, const u32* words, u32 count);

#endif
