// Globals of the translated-function contract.
#include "runtime/translated_unit.h"

extern "C" {

uint32_t g_psx_last_fn_entry = 0;
int32_t g_psx_precise_slice = 0;
uint32_t g_debug_last_store_pc = 0;
int32_t g_psx_cps_mode = 0;

}
