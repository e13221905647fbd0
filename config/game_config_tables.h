// The game.toml reader's table readers, split across files by table family.
// Internal to config/: each takes the parsed document and the file's path (for
// messages) and fills its fields of the record, throwing at the first fault.
#pragma once
#include <string>

#include "config/game_config.h"
#include "config/toml_fwd.h"

namespace QuarrinV4::game_tables {

// [widescreen] main keys, [[widescreen.signed_x_bound]], [widescreen.cull]
// with its site tables and aspect cone, then bg2d, backdrop and dome.
void read_widescreen(const toml::value& doc, const std::string& path, GameConfig& cfg);

} // namespace QuarrinV4::game_tables
