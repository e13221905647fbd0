// What the guest execution core asks of the mod runtime about its calls into
// guest code.
#pragma once

extern "C" {

// 1 while a mod's function-entry hook runs (no snapshot may be taken then).
int psx_mod_function_entry_active(void);

}
