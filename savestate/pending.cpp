// Placeholders for the savestate subsystem's services until it is built.
#include "savestate/selfcheck.h"

extern "C" {

void psx_selfcheck_init(CPUState*, uint32_t, uint32_t) {}

}
