// Sets one boolean key of game.toml's [controller] table by editing the text
// line by line, so comments, order, spacing and every other table stay as
// they were.
#pragma once
#include <filesystem>

namespace QuarrinV4 {

// Replaces the table's first `key = ...` line, or inserts one after the
// table's last non-blank line, or appends the table when there is none (a
// missing file becomes a new one). Returns false, leaving the file as it was,
// for a missing, empty or non-bare key name, a file that exists but cannot
// be read or is not valid TOML, an edit that would not set the key, or a
// failed write. The file is replaced atomically.
bool upsert_game_toml_controller_bool(const std::filesystem::path& path, const char* key, bool value);

}  // namespace QuarrinV4
