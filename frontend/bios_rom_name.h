// Finding a BIOS image by its console model: "bios/SCPH-1001.bin" is also
// satisfied by bios/scph-1001.BIN, bios/PSX-1001.rom or bios/bios/SCPH-1001.bin.
#pragma once
#include <filesystem>
#include <string>

namespace QuarrinV4 {

// The file stem after its last hyphen, in upper case ("SCPH-1001.bin" -> "1001",
// "scph1001.bin" -> "SCPH1001"); empty for a stem ending in a hyphen.
std::string bios_model_token(const std::filesystem::path& p);

// True when the entry is a ".bin" or ".rom" file (any case) whose model token is `token`.
bool bios_name_matches(const std::filesystem::path& entry, const std::string& token);

// The path itself when it names an existing file (or is empty); otherwise the
// first image of the same model in its folder, then in that folder's "bios"
// subfolder; otherwise the path unchanged.
std::filesystem::path resolve_bios_rom(const std::filesystem::path& p);

} // namespace QuarrinV4
