// State shared by every image's dispatcher.
#include "runtime/bios_dispatch.h"

extern "C" {

// Nesting depth, the flag that unwinds mismatched returns through nested dispatch loops, and
// statistics, shared so activations can cooperate.
int32_t g_psx_dispatch_depth = 0;
int32_t g_psx_call_bail = 0;
uint64_t g_psx_bail_anomaly = 0;
uint64_t g_psx_bail_first = 0;
uint64_t g_psx_bail_resolved = 0;
uint64_t g_psx_bail_flattened = 0;
uint64_t g_dispatch_static_hits = 0;
uint32_t g_debug_current_func_addr = 0;

}
