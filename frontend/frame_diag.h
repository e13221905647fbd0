// Optional diagnostics of the host frame (reports, performance record, FPS
// telemetry, the post-load probe); each is a no-op unless switched on.
#pragma once

extern "C" {

void fps_telemetry_toggle(void);  // the DisplayPerf hotkey
// End of every host frame: one step of the post-load probe.
void post_load_probe_step(int accelerated, int presented);

}
