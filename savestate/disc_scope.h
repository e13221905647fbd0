// The disc part of savestate file names on a multi-disc set.
#pragma once

extern "C" {

// 0: no disc part; n: "_disc%d" with n.
void savestate_set_disc_scope(int n);
int savestate_disc_scope(void);

}
