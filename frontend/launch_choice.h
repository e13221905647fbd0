// Which disc image to mount and which BIOS image to boot: an explicit choice
// (command line or settings), then the configured or remembered choice, then
// a file dialog that repeats until the player picks a usable file or cancels.
#pragma once
#include <filesystem>

#include "config/user_settings.h"
#include "frontend/startup_state.h"

// The settings file's disc and disc number (part of the settings merge):
// the configured disc, the disc slot and the roster entry they select.
void apply_settings_disc(const QuarrinV4::UserSettings& s, StartupState& st);

// The disc to mount, or empty when none was chosen.
std::filesystem::path choose_disc(StartupState& st);
// The BIOS to boot (its back end accepted), or empty when none was chosen.
std::filesystem::path choose_bios(StartupState& st);
