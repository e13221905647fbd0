/* The geometry coprocessor (COP2): register moves and the commands the demo
   uses. Data registers are read with mfc2, control registers set with ctc2. */
#ifndef QUARRIN_DEMO_GTE_H
#define QUARRIN_DEMO_GTE_H

#include "psx_hw.h"

#define GTE_STR(x) #x
#define GTE_XSTR(x) GTE_STR(x)
#define gte_set_data(reg, v) __asm__ volatile("mtc2 %0, $" GTE_XSTR(reg) : : "r"((u32)(v)))
#define gte_set_ctrl(reg, v) __asm__ volatile("ctc2 %0, $" GTE_XSTR(reg) : : "r"((u32)(v)))
#define gte_get_data(reg)                                                  \
    ({                                                                     \
        u32 gte_v_;                                                        \
        __asm__ volatile("mfc2 %0, $" GTE_XSTR(reg) "\n\tnop" : "=r"(gte_v_)); \
        gte_v_;                                                            \
    })
/* Two instructions between the last move and a command. */
#define gte_command(op) __asm__ volatile("nop\n\tnop\n\tcop2 " GTE_STR(op))

#define GTE_RTPS 0x0180001
#define GTE_RTPT 0x0280030
#define GTE_NCLIP 0x1400006
#define GTE_AVSZ4 0x168002E
#define GTE_NCCS 0x108041B

#define gte_rtps() gte_command(0x0180001)
#define gte_rtpt() gte_command(0x0280030)
#define gte_nclip() gte_command(0x1400006)
#define gte_avsz4() gte_command(0x168002E)
#define gte_nccs() gte_command(0x108041B)

/* Data registers */
#define GTE_VXY0 0
#define GTE_VZ0 1
#define GTE_VXY1 2
#define GTE_VZ1 3
#define GTE_VXY2 4
#define GTE_VZ2 5
#define GTE_RGBC 6
#define GTE_OTZ 7
#define GTE_SXY0 12
#define GTE_SXY1 13
#define GTE_SXY2 14
#define GTE_RGB2 22
#define GTE_MAC0 24

static inline u32 gte_pack_xy(s32 x, s32 y) { return ((u32)(y & 0xFFFF) << 16) | (u32)(x & 0xFFFF); }

#endif
