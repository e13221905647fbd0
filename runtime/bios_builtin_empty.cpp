// The built-in BIOS back ends of a build without translated BIOS images: none.
// A build (or a test) that links translated images defines this list instead;
// weak for the same reason as the empty game image (game_image_empty.cpp).
#include "runtime/bios_registry.h"

extern "C" {

extern __attribute__((weak)) const PsxBiosBackend* const psx_bios_builtin_registry[1] = {nullptr};
extern __attribute__((weak)) const uint32_t psx_bios_builtin_registry_count = 0;

}
