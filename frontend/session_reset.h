// Per-session state: the mod-owned settings put back to known values before
// a session's plug-ins run (so that an earlier session of the process cannot
// leak into the next), what the plug-ins asked for taken over afterwards, and
// the presentation state cleared at every BIOS load.
#pragma once
#include "frontend/startup_state.h"

void session_reset_before_plugins();
// Activates the committed plug-ins and applies their pad-type overrides and
// load acceleration.
void session_activate_plugins(StartupState& st);
void session_reset_at_bios_load();
