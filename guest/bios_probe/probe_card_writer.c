/* Writes a card file through "bu00:" for ever: QRINCRASH (made when it is
   not there), one block, rewritten again and again; in version v every
   byte of the file's frame f is (v + f) mod 128 (never 0xFF, which a blank
   card holds). Each run goes on from the version the file holds. The card
   test kills the run at random moments and checks the card file each time. */
#include "bios_calls.h"
#include "probe_slots.h"

#define R ((volatile u32*)PROBE_RESULTS)
#define BLOCK 0x2000

static u8 s_block[BLOCK];

int main(void)
{
    s32 fd = bios_open("bu00:QRINCRASH", 3);
    if (fd < 0) fd = bios_open("bu00:QRINCRASH", 0x200 | (1u << 16) | 3);
    R[PROBE_DONE] = fd >= 0 ? PROBE_DONE_MAGIC : 0;
    u32 v = 0;
    if (bios_read(fd, s_block, 128) == 128 && s_block[0] != 0xFF) v = s_block[0];
    for (;;) {
        v++;
        for (u32 i = 0; i < BLOCK; i++) s_block[i] = (u8)((v + i / 128) & 0x7F);
        bios_lseek(fd, 0, 0);
        bios_write(fd, s_block, BLOCK);
        R[1] = v;
    }
    return 0;
}
