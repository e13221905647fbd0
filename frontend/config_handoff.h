// How the configuration reaches the rest of the program: the game file's
// record, then the player's settings, then the game's locks, the mod-owned
// clamps and the environment, each written into front-end globals, into the
// start-up state or through a subsystem's setter, once, during start-up.
#pragma once
#include "config/game_config.h"
#include "config/user_settings.h"
#include "frontend/startup_state.h"

// game.toml, in the order the subsystems expect it (widescreen tables included).
void handoff_game_config(const QuarrinV4::GameConfig& cfg, StartupState& st);
// settings.toml: only the keys the file set.
void handoff_user_settings(const QuarrinV4::UserSettings& s, StartupState& st);
// The pad count, the game's pad-type lock, the mod-owned clamps and the
// PSX_ environment overrides, in that order, after the settings.
void handoff_locks_clamps_env(const QuarrinV4::UserSettings& s, StartupState& st);

// The game's widescreen and draw-distance site tables to their receivers.
void handoff_widescreen_tables(const QuarrinV4::GameConfig& cfg);
// The guest range where overlays load (from the executable's layout, the
// game file and PSX_OVERLAY_REGION_FLOOR), with its report line.
void handoff_overlay_region(const QuarrinV4::GameConfig& cfg);
// A pad hotkey code as stored: 1..26, 100..111, above 1,000 or 0; otherwise `fallback`.
int sanitize_pad_hotkey(int code, int fallback);
// A whole text (trailing blanks allowed) read as a number in (0, 8]; false otherwise.
bool parse_fov_scale(const char* text, double* out);
