// Placeholders for the savestate subsystem's services until it is built.
#include "savestate/disc_scope.h"
#include "savestate/host_osd.h"
#include "savestate/rewind.h"
#include "savestate/savestate.h"
#include "savestate/selfcheck.h"

extern "C" {

void psx_selfcheck_init(CPUState*, uint32_t, uint32_t) {}
int psx_selfcheck_enabled(void) { return 0; }
void psx_selfcheck_poll(CPUState*, uint32_t) {}
void savestate_poll(CPUState*, uint32_t) {}
void psx_rewind_poll(CPUState*, uint32_t) {}

static int s_disc_scope = 0;
void savestate_set_disc_scope(int n) { s_disc_scope = n > 0 ? n : 0; }
int savestate_disc_scope(void) { return s_disc_scope; }

// The master volume's start value, unchangeable until the overlay task lands.
int host_volume_get(void) { return 100; }
void host_volume_set(int) {}
int host_volume_adjust(int) { return 100; }

}
