// Where the program finds the files it keeps beside its executable (game.toml,
// the bios folder, the remembered disc.cfg and bios.cfg), also when it is
// started from another directory; the open-file dialog; and how a start-up
// problem is reported to the player. Nothing here ends the program: a file
// that cannot be found gives an empty path and the caller decides.
#pragma once
#include <filesystem>
#include <string>

// Directory of the running executable (never empty; "." as a last resort).
std::filesystem::path exe_dir_from_argv(const char* argv0);

// Empty for an empty path, else the path resolved against the executable's directory.
std::filesystem::path anchor_on_exe_dir(const char* argv0, const std::filesystem::path& p);

// The first directory, from `start` upward to the root, that contains `rel`; empty when none does.
std::filesystem::path find_upward(const std::filesystem::path& start, const std::filesystem::path& rel);

// An existing runtime file: the name as given (relative to the current
// directory) when it exists, else beside the executable, else in the nearest
// directory above it. Absolute, or empty when not found.
std::filesystem::path resolve_existing_runtime_path(const char* name, const char* argv0);

// Remembered selections (disc.cfg, bios.cfg): one path on the first line,
// stored relative to the executable's directory when it lies inside it.
std::filesystem::path sidecar_cfg_path(const char* argv0, const char* file_name);
std::filesystem::path read_cached_path(const char* argv0, const char* file_name);
// Replaces the file crash-safely; a file that cannot be written is skipped silently.
void write_cached_path(const char* argv0, const char* file_name, const std::filesystem::path& p);

// Open-file dialog. `filters`: description/pattern pairs, each ended by NUL,
// one more NUL at the end. Headless or hidden: prints how to supply the file
// with `option` instead and returns false. True when the player chose a file.
bool pick_runtime_file(const std::string& title, const char* filters, std::filesystem::path& out,
                       const char* option);
// The two uses: the game's disc image, and the player's BIOS (naming the
// images this build accepts). Titles carry s_picker_game_name.
bool pick_disc_image(std::filesystem::path& out);
bool pick_bios_image(std::filesystem::path& out, const std::string& accepted_images);

// A start-up problem: "title: message" on standard error, then a message box
// with the icon unless headless or hidden (returns when the player closes it).
enum class LauncherIcon { Error, Warning, Information };
void launcher_report(LauncherIcon icon, const char* title, const char* message);
void launcher_warning(const char* title, const char* message);

// Copy without leading and trailing white space.
std::string trim_copy(const std::string& s);
// Copy with ASCII letters lower-cased byte by byte.
std::string lower_copy(std::string s);
