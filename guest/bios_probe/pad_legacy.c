/* A program as older discs are written: it sets up the display itself,
   starts the pads with the old B(15h) PAD_init2 and waits for the word it
   fills at every vblank to show Cross held; then it fills the screen. */
#include "bios_calls.h"
#include "probe_display.h"

#define PAD_WORD_CROSS 0x0040u /* Cross in PAD_dr's byte-swapped halfword */

static volatile u32 s_word;

int main(void)
{
    probe_display_init();
    s_word = 0;
    bios_pad_init2(0x20000000u, (u32*)&s_word, 0, 0);
    while (s_word == 0 || (s_word & PAD_WORD_CROSS)) {
    }
    probe_display_fill(0x00C000u); /* green */
    for (;;) {
    }
    return 0;
}
