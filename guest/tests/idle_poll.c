/* Waits N times for its own root-counter interrupt in a pure polling loop: a
   RAM word that the handler sets, read until it changes. Results at
   0x800F0000: +0 interrupts handled, +4 waits done, +8 a checksum of where
   each wait ended, +12.. root counter 2 read after each wait. */
#include "psx_hw.h"

#define OUT ((volatile u32*)0x800F0000u)
#define WAITS 24

extern volatile u32 idle_irq_flag, idle_irq_count;
void idle_install_vector(void);

int main(void)
{
    idle_install_vector();
    TIMER_MODE(2) = 0x0258; /* sysclk/8, repeated pulse at the target, restart there */
    TIMER_TARGET(2) = 0x4000;
    I_STAT = 0;
    I_MASK = IRQ_TIMER2;
    cop0_set_sr(0x401); /* IEc and IM2 */

    u32 sum = 0;
    for (u32 i = 0; i < WAITS; i++) {
        idle_irq_flag = 0;
        while (idle_irq_flag == 0) {
        }
        const u32 t = TIMER_COUNT(2) & 0xFFFFu;
        OUT[3 + i] = t;
        sum = sum * 31u + t;
        OUT[1] = i + 1;
    }
    cop0_set_sr(0);
    I_MASK = 0;
    OUT[0] = idle_irq_count;
    OUT[2] = sum;
    return (int)sum;
}
