/*
 * Turns the [[option]] entries of a TOML file into a list of GameOption records. Each entry is
 * built and checked in a local record and appended only once it is complete, so a throw hands the
 * caller no partial list.
 */
#include "config/game_options_file.h"

#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <toml.hpp>

#include "config/small_parsers.h"
#include "config/toml_values.h"

namespace QuarrinV4 {

GameOptions load_game_options(const std::filesystem::path& path)
{
    GameOptions result;
    std::error_code ec;
    // The error code overload does not throw, so a path that cannot be examined is treated like a
    // missing file and gives no options.
    if (path.empty() || !std::filesystem::exists(path, ec)) return result;
    const toml::value root = toml_values::parse_document_file(path.string());
    if (!root.contains("option")) return result;
    for (const toml::value& entry : toml::find(root, "option").as_array()) {
        GameOption opt;
        opt.name = toml::find<std::string>(entry, "name");
        opt.addr = parse_hex(toml::find<std::string>(entry, "addr"),
                             fmt::format("game_options [[option]] '{}' addr", opt.name));
        opt.size = (int32_t)toml::find<toml::integer>(entry, "size");
        if (opt.size != 1 && opt.size != 2)
            throw std::runtime_error(fmt::format("game_options [[option]] '{}' size must be 1 or 2: {}", opt.name, opt.size));
        if (entry.contains("init_store_pc"))
            opt.init_store_pc = parse_hex(toml::find<std::string>(entry, "init_store_pc"),
                                          fmt::format("game_options '{}' init_store_pc", opt.name));
        // The range hangs on max: with max = 3 alone it is 0 to 3, while min alone is ignored and
        // has_range stays false.
        if (entry.contains("max")) {
            opt.max = toml::find<toml::integer>(entry, "max");
            opt.min = entry.contains("min") ? toml::find<toml::integer>(entry, "min") : 0;
            if (opt.max < opt.min)
                throw std::runtime_error(
                    fmt::format("game_options '{}' max ({}) < min ({})", opt.name, opt.max, opt.min));
            opt.has_range = true;
        }
        result.push_back(std::move(opt));
    }
    return result;
}

}  // namespace QuarrinV4
