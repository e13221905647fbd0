// The plug-ins written for the one game this program runs: "tesk.widescreen"
// and "tesk.smooth-motion" (activation entries) and "tesk.unlock-all" (a
// vblank entry). They read the options of the feature that lists them.
#pragma once

extern "C" {

// Registers the three (from a static initialiser before main; idempotent).
void register_tesk_mods(void);

void tesk_widescreen_activate(void);
void tesk_smooth_motion_activate(void);
void tesk_unlock_all_vblank(void);

}
