// Choosing and checking the BIOS image: every run boots a ROM whose code was
// translated into this build (or into a back-end module built for it), since
// the translated code would otherwise run against mismatched data. Finds the
// file a BIOS name points at (also by console model, in the folders
// beside and above the executable), identifies an image by size and CRC-32
// against the registry, and refuses any other image with an explanation.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "runtime/bios_registry.h"

// The usual file name of the player's own dump, for the explanation texts.
extern const char* const psx_expected_bios_label;  // "SCPH1001.BIN"

// The BIOS file to try for a BIOS name; empty only for an empty one.
std::filesystem::path resolve_bios_path(const char* spec, const char* argv0);

// The registry back end translated from exactly this image, or null. The
// length and CRC-32 are stored when the file could be read.
const PsxBiosBackend* bios_backend_for_file(const std::filesystem::path& path, uint32_t* crc32 = nullptr,
                                            uint64_t* length = nullptr);

// The images this build accepts, for the player ("SCPH-1001 (512 KB)" ...).
std::string bios_accepted_images();

// Identifies the image and activates its back end (building a module first
// when this build can); true when it is active, false after reporting why not.
bool validate_bios_for_launch(const std::filesystem::path& path);
