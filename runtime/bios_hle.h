// BIOS call high-level emulation: what the front end asks of it.
#pragma once

extern "C" {

// 1 while the boot acceleration is on and the game has not started.
int psx_bios_hle_boot_turbo_active(void);

}
