// input.ini beside the program: which host gamepad controls press which pad
// input. One default map, per-device maps keyed by SDL's GUID text, an on/off
// switch and a dead zone. Read once at start-up; missing, it is written with
// the defaults. The maps live in frontend_state (controller_map,
// controller_maps_by_guid) and are read every frame by the pad capture.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "frontend/button_map.h"

struct PlayerInput;

// Gamepad dead zone of the maps, 0..32767. Start-up overwrites it with player
// 1's setting right after load_input_config.
extern int controller_deadzone;

// The text written into a missing input.ini.
extern const char* const kDefaultInputIni;

// Rebuilds the maps from the defaults and the file, then loads the keyboard
// bindings (psx_keybinds_init) with the same program path, on every path.
void load_input_config(const char* program_path);
// The same with the file named directly.
void load_input_config_file(const std::filesystem::path& ini, const char* program_path);
// The sources a value names ("a, rightshoulder", "lefty-", "none" ...), in order.
std::vector<ControllerSource> parse_source_list(const std::string& text);
// Replaces the sources of the row named `row` (exact); other names change nothing.
void apply_sources_to_map(PsxButtonMapTable& map, const std::string& row, const std::string& text);
// The player's map: the map for its GUID text when one was read, else the default map.
const PsxButtonMapTable& controller_map_for(const PlayerInput& player);
const PsxButtonMapTable& controller_map_for_guid(const std::string& guid);
