// Placeholders for the front end's services until they are built.
#include "frontend/netplay.h"

extern "C" {

void psx_netplay_bind_cpu(CPUState*) {}
int psx_netplay_active(void) { return 0; }
void psx_netplay_poll_snap(CPUState*, uint32_t) {}
int psx_netplay_is_resimulating(void) { return 0; }
int psx_netplay_cd_bisect_active(void) { return 0; }
uint32_t psx_netplay_sim_tick(void) { return 0; }

}
