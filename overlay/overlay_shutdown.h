// The native-overlay services that must finish before the process ends: the
// autocompile runner with its compiler child, the automatic capture thread
// and the capture writes with their report.
#pragma once

extern "C" {

void autocompile_shutdown(void);
void overlay_autocapture_shutdown(void);
void overlay_capture_wait_pending(void);
// Writes the current capture report with the reason "shutdown-or-manual".
void overlay_capture_write_json(void);

}
