// What the interpreter's inline RAM reads need of the load timing module:
// the extra cycles PSX_POLL_PROOF adds to every RAM read. Not for other modules.
#pragma once
#include <cstdint>

extern "C" {

// PSX_POLL_PROOF's cycle count (0 when unset); -1 until read.
extern int32_t g_psx_poll_proof;

}
