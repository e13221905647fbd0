/* The demo's sound: the SPU sample voice and the CD-DA music track. */
#ifndef QUARRIN_DEMO_SOUND_H
#define QUARRIN_DEMO_SOUND_H

#include "psx_hw.h"

void sound_init(void);
/* Plays the sample once at the given pitch (0x1000 = 44.1 kHz). */
void sound_ping(u32 pitch);
void music_start(void);
u32 music_keep_playing(void);

#endif
