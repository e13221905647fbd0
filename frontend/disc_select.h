// Choosing and checking the disc image: the image to mount for a path the
// player gave, a check before the run that it opens and carries the serial of
// the game this build serves (a wrong serial warns, it does not refuse), and
// a disc's place in the game's multi-disc roster.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

// The serial the disc must carry; empty turns the check off.
std::string expected_serial_for_disc(const std::filesystem::path& disc, const std::string& game_id);
// True when the image can be used (perhaps after a "Disc Image Warning");
// false after "Disc Image Not Found".
bool validate_disc_for_launch(const std::filesystem::path& disc, const std::string& game_id);
// The image to mount for the path (a .bin that a cue sheet names becomes the cue sheet).
std::filesystem::path normalize_disc_path_for_launch(const std::filesystem::path& disc);
// Zero-based position of the disc in the roster by file stem (any case), or -1.
int roster_index_for_disc(const std::vector<std::filesystem::path>& roster, const std::filesystem::path& disc);
// The file stem in upper case, the key of the per-disc maps.
std::string disc_stem_key(const std::filesystem::path& disc);
