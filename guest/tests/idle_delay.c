/* Countdown delay loops of several lengths, with root counter 2 read after
   each. Results at 0x800F0000: +0 0, +4 delays done, +8 a checksum of the
   counter readings, +12.. the readings. */
#include "psx_hw.h"

#define OUT ((volatile u32*)0x800F0000u)

void idle_delay(u32 n);

static const u32 k_lengths[] = {1, 6, 7, 8, 1000, 50000, 123457, 300000, 33, 250000};
#define DELAYS (sizeof k_lengths / sizeof k_lengths[0])

int main(void)
{
    TIMER_MODE(2) = 0x0200; /* free-running at sysclk/8 */
    I_MASK = 0;
    u32 sum = 0;
    for (u32 i = 0; i < DELAYS; i++) {
        idle_delay(k_lengths[i]);
        const u32 t = TIMER_COUNT(2) & 0xFFFFu;
        OUT[3 + i] = t;
        sum = sum * 31u + t;
        OUT[1] = i + 1;
    }
    OUT[0] = 0;
    OUT[2] = sum;
    return (int)sum;
}
