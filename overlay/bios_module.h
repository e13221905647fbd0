// BIOS back-end modules built at run time: a console BIOS image this build
// has no translation of can get one compiled on first use with the overlay
// toolchain beside the executable, cached, loaded and registered.
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/bios_registry.h"

extern "C" {

// True when a module can be built from that directory (toolchain and compiler usable).
bool psx_bios_module_supported(const char* exe_dir);
// True when the module for that image already lies in the cache below exe_dir.
bool psx_bios_module_is_cached(const char* image_path, const char* exe_dir);
// "SCPH-1001", "SCPH-5500", "SCPH-5501" or "SCPH-5552" for a known 524,288-byte image; else null.
const char* psx_bios_module_known_id(uint32_t crc32, uint64_t size);
// A back end for the image (registered, cached or freshly built and loaded);
// null with a short reason in `error` when none can be had. Blocks while building.
const PsxBiosBackend* psx_bios_module_acquire(const char* image_path, const char* exe_dir, int build_if_missing,
                                              char* error, size_t error_size);

}
