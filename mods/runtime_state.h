// The mod runtime's one process-wide record, shared by the files of the
// runtime (session commit, netplay negotiation): the package manager opened
// on the mods folder, the committed plan with its sector indexes, and the
// session's identity. Only the mod runtime includes this header.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "mods/mod_package_manager.h"
#include "mods/mod_plan.h"

namespace QuarrinV4 {

using SectorIndex = std::map<uint32_t, std::vector<uint64_t>>;

// Sectors a plug-in appended after the disc: `sector_count` Mode 2 sectors
// of 2336 bytes (no sync, no header) inside a resource of the committed plan.
struct DiscExtent {
    uint32_t first_lba = 0;
    uint32_t sector_count = 0;
    const uint8_t* sectors = nullptr;
};

// One track of the appended CD-audio layout: raw sectors inside a resource,
// or (no data) the disc's own sectors from `stock_lba` on.
struct AudioTrack {
    uint32_t first_lba = 0;
    uint32_t sector_count = 0;
    uint32_t stock_lba = 0;
    const uint8_t* sectors = nullptr;
};

struct RuntimeMods {
    ModPackageManager manager{std::filesystem::path()};
    ModResolution plan;             // the committed plan; not ok: no mods in effect
    ModResolution last_resolution;  // kept also when it failed
    SectorIndex raw_write_index, user_write_index, raw_overlay_index, user_overlay_index;
    std::vector<DiscExtent> disc_extents;  // contiguous, in append order
    uint32_t extent_start = 0;             // the disc's sector count when the first was appended
    std::vector<AudioTrack> audio_tracks;
    std::string game_id;
    std::string last_error;
    std::string exe_sha256;
    std::string disc_sha256;
    std::filesystem::path stock_disc_path;
    std::filesystem::path effective_disc_path;
    uint32_t game_entry = 0;  // low 29 bits
    bool initialized = false;
    bool writes_applied = false;
    bool disc_patches_enabled = false;
    bool disc_patches_rejected = false;
};

RuntimeMods& runtime_mods();

// Empties the run-time hook tables (activation fills them again).
void clear_function_entry_hooks();

// Drops the committed plan and everything derived from it (hook tables,
// sector indexes, the effective disc, the applied and disc-patch flags, the
// last error): the session runs without mods. The manager is not touched.
void clear_committed_plan(RuntimeMods& s);

// Empties the appended extents and audio tracks (activation appends them
// again).
void clear_disc_appends(RuntimeMods& s);

// Forgets a netplay session: the kept choices and the session fingerprint.
void forget_netplay_session();

}  // namespace QuarrinV4
