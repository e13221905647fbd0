// Process-wide front-end objects that exist before the program's entry runs:
// the pad button table, the name shown in pickers, the built-in BIOS path, the
// disc maps from the game configuration and the netplay disc records. The
// configuration merge fills them; the host frame and the dialogs read them.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "frontend/button_map.h"
#include "frontend/smooth_60_state.h"

// What an online session requires of the disc, from game.toml [netplay].
struct PsxNetplayDiscExpect {
    bool require_cue = false;
    int32_t required_tracks = 0;
    bool has_required_leadout_lba = false;
    int32_t required_leadout_lba = 0;
    std::string required_disc_fp;
};

// Nothing may be shown to the player (no dialog, no message box) while either is set.
extern uint8_t g_headless;
extern uint8_t g_hidden_window;

extern Smooth60State g_smooth_60_state;
extern std::string s_fps_base_title;
extern std::string g_bezel_path;
extern int32_t g_mod_controller_mode_override[5];  // 1 or 2 forced by a mod, -1 none
extern std::string s_picker_game_name;             // "Quarrin" until the game names itself
// Keyed by the disc file's stem in upper case.
extern std::unordered_map<std::string, std::string> g_disc_serials;
extern std::unordered_map<std::string, std::string> g_disc_netplay_fps;
extern std::string s_bundled_bios_rel;  // "bios/openbios.bin", beside the executable
extern std::string s_bios_exe_dir;
extern PsxButtonMapTable controller_map;
extern std::unordered_map<std::string, PsxButtonMapTable> controller_maps_by_guid;  // by gamepad GUID
extern PsxNetplayDiscExpect g_netplay_disc_expect;
extern std::string g_session_disc_fp;
extern std::string g_launcher_disc_path;
