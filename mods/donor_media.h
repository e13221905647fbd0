// Data a mod needs that cannot ship with it: what a media preparer is given
// to turn the player's inputs into files, and the loading of a verified donor
// medium (a file, a Nintendo 64 cartridge image or the data track of a
// PlayStation disc), whose bytes are handed out only after their size and
// SHA-256 matched what the package declares.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mods/mod_package.h"

namespace PS1 {
class ISOReader;
}

namespace QuarrinV4 {

// The argument of a media preparer (mods/plugin_registry.h).
struct ModPrepareContext {
    const ModPackage& package;  // the selected version, owned by the catalogue
    std::string feature;        // the enabled feature being prepared
    std::filesystem::path disc_path;
    std::filesystem::path imports_dir;  // where outputs are to be written
    std::filesystem::path base_dir;     // the folder holding the mods root
    // Input resource id -> selected path; an optional input not selected maps to an empty path.
    std::map<std::string, std::filesystem::path> inputs;
};

// Largest donor medium: 512 MiB.
constexpr uint64_t kModMaxDonorSize = 0x20000000;

// Loads the medium at `path` in `format` ("file", "n64-rom" or "psx-disc")
// and checks it against the declared size and lower-case SHA-256. Nothing is
// allocated before the declared size is known to be the medium's; on failure
// `out` is empty and `error` (when given) holds the reason.
bool load_mod_media(const std::filesystem::path& path, const std::string& format, uint64_t declared_size,
                    const std::string& declared_sha256, std::shared_ptr<const std::vector<uint8_t>>& out,
                    std::string* error = nullptr);

// The 2048 user bytes of one sector of a data track: from the raw sector by
// its mode (1, or 2 read as form 1), or the cooked sector of an image that
// stores 2048-byte sectors. Throws std::runtime_error with "donor volume
// contains a non-data sector" or "cannot read donor volume sector".
void read_disc_sector(PS1::ISOReader& reader, uint32_t sector, uint8_t* dest2048);

}  // namespace QuarrinV4
