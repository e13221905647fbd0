/* A 320x240 display at VRAM 0,0, cleared, for the probes that draw. */
#ifndef QUARRIN_PROBE_DISPLAY_H
#define QUARRIN_PROBE_DISPLAY_H

#include "psx_hw.h"

void probe_display_init(void);
/* The whole screen in one colour (0xBBGGRR). */
void probe_display_fill(u32 bgr);

#endif
