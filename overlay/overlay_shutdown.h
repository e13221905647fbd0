// The autocompile runner's part of the shutdown: its compiler child must end
// before the process does. (The capture writers' part is in overlay_capture.h.)
#pragma once

extern "C" {

void autocompile_shutdown(void);

}
