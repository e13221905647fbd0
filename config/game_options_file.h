// game_options.toml: options that a game keeps only in guest RAM, named with
// their address, width and valid range so that start-up can keep their
// values across runs.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace QuarrinV4 {

struct GameOption {
    std::string name;
    uint32_t addr = 0;           // guest RAM address
    int32_t size = 1;            // 1 or 2 bytes
    uint32_t init_store_pc = 0;  // the instruction that initialises it; 0 when absent
    bool has_range = false;      // min and max are valid
    int64_t min = 0;
    int64_t max = 0;
};

using GameOptions = std::vector<GameOption>;

// Reads the file's [[option]] entries in order. A missing file or an empty
// path gives no options. Throws at the first bad entry (the TOML library's
// error, or std::runtime_error naming the option): one bad entry loses the
// whole file.
GameOptions load_game_options(const std::filesystem::path& path);

}  // namespace QuarrinV4
