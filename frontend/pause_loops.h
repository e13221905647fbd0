// The host's modal loops for the save-state menu and the rewind browser; the
// guest is frozen while they run.
#pragma once

extern "C" {

void savestate_menu_host_pause_loop(void);  // runs while the menu is open
void rewind_host_pause_loop(void);          // runs while the browser is open
// Game input is still held back after a menu, a rewind or a load request.
int savestate_input_guard_active(void);

}
