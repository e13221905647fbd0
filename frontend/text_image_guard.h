// The pristine copy of the game executable's text that the dirty-RAM text
// guard compares guest RAM against before it lets translated game code run:
// read once at start-up from the local PS-X EXE, else from the boot
// executable on the mounted disc.
#pragma once
#include <cstdint>

// At most one registration and one line on standard output; never fails.
void arm_text_image_guard(const char* local_exe, uint32_t text_addr, const char* disc_path);
