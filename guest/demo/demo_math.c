/*
 * Fixed-point sine from a quarter-wave table: the top eight bits of the 12-bit angle pick a step,
 * mirrored or negated by quadrant, and the low four blend towards the next step. Cosine is the
 * same lookup a quarter turn ahead.
 */
#include "demo_math.h"

/* sin(i / 256 turn) * 4096 for the first quarter turn. */
static const s16 s_quarter_sine[65] = {
    0,    101,  201,  301,  401,  501,  601,  700,  799,  897,  995,  1092, 1189, 1285, 1380, 1474, 1567,
    1660, 1751, 1842, 1931, 2019, 2106, 2191, 2276, 2359, 2440, 2520, 2598, 2675, 2751, 2824, 2896, 2967,
    3035, 3102, 3166, 3229, 3290, 3349, 3406, 3461, 3513, 3564, 3612, 3659, 3703, 3745, 3784, 3822, 3857,
    3889, 3920, 3948, 3973, 3996, 4017, 4036, 4052, 4065, 4076, 4085, 4091, 4095, 4096,
};

static s32 sine_step(u32 a)
{
    /* Step 256, asked for by isin at the end of a turn, wraps to 0 here. */
    a &= 0xFF;
    const u32 q = a & 0x3F;
    switch (a >> 6) {
    case 0: return s_quarter_sine[q];
    case 1: return s_quarter_sine[64 - q];
    case 2: return -s_quarter_sine[q];
    default: return -s_quarter_sine[64 - q];
    }
}

/* Between the table's steps the value is interpolated linearly. */
s32 isin(s32 angle)
{
    const u32 a = (u32)angle & 0xFFF;
    /* Angle 8 lies midway between steps 0 and 101: 0 + (101 * 8 >> 4) = 50. */
    const s32 s0 = sine_step(a >> 4), s1 = sine_step((a >> 4) + 1);
    return s0 + (((s1 - s0) * (s32)(a & 15)) >> 4);
}

s32 icos(s32 angle) { return isin(angle + 1024); }
