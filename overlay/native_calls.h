// overlay_loader_native_calls_on() as a flag, for the interpreter's in-place
// calls to test in line. The loader keeps it with every change of its
// activity and of its native-execution switch.
#pragma once
#include <cstdint>

extern "C" int32_t g_overlay_native_calls_on;
