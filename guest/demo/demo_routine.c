/* Code the demo loads at run time, as games load overlays: the routine of
   ROUTINE1.EXE, and some frames later ROUTINE2.EXE over it, read by CD-ROM
   DMA to ROUTINE_ADDR (the code follows each file's header sector) and called
   every frame. The reads come after the frames the demo's pictures are known
   by; the music is started again after each. A disc without the files loads
   nothing. */
#include "demo_routine.h"

#include "bios_calls.h"
#include "demo_sound.h"

#define ROUTINE_ADDR ((void*)0x80120000u)
#define FIRST_READ_FRAME 150u
#define SECOND_READ_FRAME 210u

typedef u32 (*MixFn)(const u32* words, u32 count);

static u32 s_loaded;
static volatile u32 s_mix;

void routine_frame(u32 frame, const u32* words, u32 count)
{
    if (frame == FIRST_READ_FRAME || frame == SECOND_READ_FRAME) {
        const s32 lba = bios_cd_get_lbn(frame == FIRST_READ_FRAME ? "\\ROUTINE1.EXE;1" : "\\ROUTINE2.EXE;1");
        if (lba > 0 && bios_cd_read_sector(1, (u32)lba + 1, ROUTINE_ADDR) == 1) {
            bios_flush_cache(); /* the new code, not what the cache holds */
            s_loaded = 1;
        }
        music_start();
    }
    if (s_loaded) s_mix = ((MixFn)ROUTINE_ADDR)(words, count);
}
