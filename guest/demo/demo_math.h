/* Fixed-point helpers: angles in 1/4096 turns, results in 4.12 (4096 = 1). */
#ifndef QUARRIN_DEMO_MATH_H
#define QUARRIN_DEMO_MATH_H

#include "psx_hw.h"

s32 isin(s32 angle);
s32 icos(s32 angle);

#endif
