// The built-in BIOS back ends of a build without translated BIOS images: none.
// A build (or a test) that links translated images defines this list instead.
#include "runtime/bios_registry.h"

extern "C" {

const PsxBiosBackend* const psx_bios_builtin_registry[1] = {nullptr};
const uint32_t psx_bios_builtin_registry_count = 0;

}
