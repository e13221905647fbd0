// What the start-up sequence carries from step to step: the command line, the
// merged configuration that does not live in front-end globals, and the
// choices made on the way (disc, BIOS, session). One record, owned by the
// entry for the length of start-up.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "config/runtime_config.h"
#include "frontend/command_line.h"
#include "frontend/netplay.h"

struct StartupPlayer {
    std::string device;  // "keyboard", "none", "gamepad", or a pad's name
    int32_t pad_type = 1;  // 1 analog, 2 digital
    int32_t deadzone = 3277;
};

struct StartupState {
    int argc = 0;
    char** argv = nullptr;
    const char* argv0 = nullptr;

    LaunchOptions opts;
    std::vector<std::string> owned;  // option values; capacity reserved to argc
    PsxNetplayConfig net{};

    std::filesystem::path game_file;  // empty without one
    bool has_game = false;

    // Identity and layout of the game.
    std::string game_id, game_name;
    int32_t pad_count = 1;
    uint32_t entry_pc = 0, load_address = 0, text_size = 0;
    std::filesystem::path exe_path;
    std::filesystem::path project_root;
    bool has_disc_crc = false;
    uint32_t disc_crc = 0;
    bool offer_vulkan = false;

    std::string window_title = "TeskVorrel Recompiled";
    std::string language = "en";

    // Memory cards.
    std::filesystem::path writable_dir;
    std::filesystem::path card1, card2;
    int32_t card1_enabled = 1, card2_enabled = 1;

    // Discs.
    std::filesystem::path configured_disc;
    std::vector<std::filesystem::path> roster;
    int32_t disc_slot = 1;

    // Load acceleration and the drive.
    std::string disc_speed;
    int32_t instant_budget = 0;
    std::vector<QuarrinV4::RuntimeConfig::WarmCdRoute> warm_routes;

    // BIOS boot.
    bool boot_skip = false, bios_hle = true, keep_intro = false;
    std::string settings_bios;  // owns the settings file's BIOS path

    // Controllers.
    StartupPlayer players[5] = {{"keyboard"}, {"none"}, {"none"}, {"none"}, {"none"}};
    int32_t global_deadzone = -1;
    bool lock_mode = false;
    int32_t game_pad_modes[2] = {1, 1};
    bool settings_multitap_set = false, settings_multitap = true;

    // The window's fullscreen mode at creation (0 windowed).
    int32_t fullscreen_at_start = 0;

    // Overlay cache.
    bool overlay_cache = false;
    uint32_t codegen_hash = 0;
    QuarrinV4::RuntimeConfig overlay_runtime;  // the [runtime] overlay keys the worker reads

    // Choices.
    std::filesystem::path chosen_disc;
    std::string mounted_disc;
    std::filesystem::path bios_file;
    int session = 0;
};
