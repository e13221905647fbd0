// Placeholders for the front end's services until they are built.
#include "frontend/netplay.h"

extern "C" {

void psx_netplay_bind_cpu(CPUState*) {}
int psx_netplay_active(void) { return 0; }
void psx_netplay_poll_snap(CPUState*, uint32_t) {}

}
