// overlay_fp_enabled() in line, for the dispatch route that asks it of every
// dispatch: the setting's value once read, -1 before.
#pragma once
#include <cstdint>

#include "overlay/overlay_loader.h"

extern "C" int32_t g_overlay_fp_on;

inline bool overlay_fp_on() { return g_overlay_fp_on < 0 ? overlay_fp_enabled() != 0 : g_overlay_fp_on != 0; }
