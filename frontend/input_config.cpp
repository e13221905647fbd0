/*
 * Turns input.ini into a shared table that gives emulated inputs their lists of gamepad sources,
 * plus tables for particular devices. Loading begins from built-in defaults and lets the lines it
 * reads replace single rows, so a missing or partial file still gives a complete mapping; the
 * keyboard bindings are loaded at the end of each path. parse_source_list turns source text into a
 * kind and an SDL number, for defaults and file lines alike. Lookups by device GUID fall back to
 * the shared table.
 */
#include "frontend/input_config.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "frontend/frontend_state.h"
#include "frontend/keybinds.h"
#include "frontend/pad_input.h"
#include "frontend/runtime_files.h"
#include "frontend/sdl_compat.h"
#include "platform/atomic_file.h"

namespace fs = std::filesystem;

// About a tenth of the axis range of 32767. A load whose file has no deadzone line leaves the
// current value as it is.
int controller_deadzone = 3277;

// When input.ini is missing this text is written but not read back, so its rows have to agree with
// kDefaultSources.
const char* const kDefaultInputIni =
    "; Quarrin input mapping. A PSX input is pressed while any of its listed sources is.\n"
    "; List sources with commas (cross = a, rightshoulder); none or an empty value leaves\n"
    "; the input without a gamepad source. ; or # starts a comment anywhere on a line.\n"
    "; Buttons: a,b,x,y,back,guide,start,leftstick,rightstick (stick clicks -> L3/R3),\n"
    "; leftshoulder,rightshoulder,dpup,dpdown,dpleft,dpright.\n"
    "; Axes need an ASCII + or - for their direction: leftx-,leftx+,lefty-,lefty+,\n"
    "; rightx-,rightx+,righty-,righty+. lefttrigger and righttrigger press when pulled.\n"
    "; ls_* rows drive the left stick (the d-pad on a digital pad), rs_* the right stick.\n"
    "; Optional per-device maps: [mapping.<sdl-guid>], starting from the lines above it.\n"
    "\n"
    "[controller]\n"
    "enabled = true\n"
    "device = 0\n"
    "deadzone = 3277\n"
    "\n"
    "[mapping]\n"
    "up = dpup\n"
    "down = dpdown\n"
    "left = dpleft\n"
    "right = dpright\n"
    "cross = a\n"
    "circle = b\n"
    "square = x\n"
    "triangle = y\n"
    "l1 = leftshoulder\n"
    "r1 = rightshoulder\n"
    "l2 = lefttrigger\n"
    "r2 = righttrigger\n"
    "l3 = leftstick\n"
    "r3 = rightstick\n"
    "start = start\n"
    "select = back\n"
    "ls_up = lefty-\n"
    "ls_down = lefty+\n"
    "ls_left = leftx-\n"
    "ls_right = leftx+\n"
    "rs_up = righty-\n"
    "rs_down = righty+\n"
    "rs_left = rightx-\n"
    "rs_right = rightx+\n";

namespace {

// Kept in the row order of the map, because set_defaults pairs the two by index.
const char* const kDefaultSources[kPsxButtonMapRows] = {
    "dpup",      "dpdown",     "dpleft",        "dpright",       "a",      "b",
    "x",         "y",          "leftshoulder",  "rightshoulder", "lefttrigger", "righttrigger",
    "leftstick", "rightstick", "start",         "back",          "lefty-", "lefty+",
    "leftx-",    "leftx+",     "righty-",       "righty+",       "rightx-", "rightx+",
};

enum Kind { KIND_BUTTON = 1, KIND_AXIS_POS = 2, KIND_AXIS_NEG = 3 };

bool one_of(const std::string& s, std::initializer_list<const char*> names)
{
    for (const char* n : names)
        if (s == n) return true;
    return false;
}

// Relies on the row names being in the table already; just the sources are replaced.
void set_defaults(PsxButtonMapTable& map)
{
    for (PsxButtonMap& row : map) row.sources.clear();
    for (int r = 0; r < kPsxButtonMapRows; ++r) apply_sources_to_map(map, map[r].name, kDefaultSources[r]);
}

PsxButtonMap* row_named(PsxButtonMapTable& map, const std::string& name)
{
    for (PsxButtonMap& row : map)
        if (name == row.name) return &row;
    return nullptr;
}

}  // namespace

// Order is kept, and an unrecognised name is dropped without a message. SDL's own names are tried
// last, after the aliases. Empty text or "none" gives an empty list, which leaves the input
// without a gamepad source.
std::vector<ControllerSource> parse_source_list(const std::string& text)
{
    std::vector<ControllerSource> out;
    size_t at = 0;
    for (;;) {
        const size_t comma = text.find(',', at);
        std::string t = lower_copy(trim_copy(text.substr(at, comma == std::string::npos ? std::string::npos
                                                                               : comma - at)));
        // One past the end marks the last item. After a trailing comma, at equals text.size()
        // instead, and one more empty item is read and ignored.
        at = comma == std::string::npos ? text.size() + 1 : comma + 1;
        if (!(t.empty() || t == "none" || t == "disabled")) {
            int sign = 0;  // 0 none, 1 plus, -1 minus
            if (t.size() >= 2 && (t.back() == '+' || t.back() == '-')) {
                const unsigned char before = (unsigned char)t[t.size() - 2];
                // Takes the sign off if a name stands before it: "leftx-" becomes "leftx" with
                // sign -1.
                if (std::isalnum(before) || before == '_') {
                    sign = t.back() == '+' ? 1 : -1;
                    t.pop_back();
                }
            }
            // The numbers are SDL's game controller button and axis numbers. A sign after a button
            // name has no effect.
            auto button = [&](int b) { out.push_back({KIND_BUTTON, b}); };
            auto axis = [&](int a, bool negative) {
                out.push_back({negative ? KIND_AXIS_NEG : KIND_AXIS_POS, a});
            };
            if (t == "a") button(0);
            else if (t == "b") button(1);
            else if (t == "x") button(2);
            else if (t == "y") button(3);
            else if (one_of(t, {"back", "view", "select"})) button(4);
            else if (t == "guide") button(5);
            else if (one_of(t, {"start", "menu"})) button(6);
            else if (t == "leftstick") button(7);
            else if (t == "rightstick") button(8);
            else if (one_of(t, {"leftshoulder", "lb", "l1"})) button(9);
            else if (one_of(t, {"rightshoulder", "rb", "r1"})) button(10);
            else if (one_of(t, {"dpup", "dpadup"})) button(11);
            else if (one_of(t, {"dpdown", "dpaddown"})) button(12);
            else if (one_of(t, {"dpleft", "dpadleft"})) button(13);
            else if (one_of(t, {"dpright", "dpadright"})) button(14);
            else if (one_of(t, {"lefttrigger", "lt", "l2"})) axis(4, sign < 0);
            else if (one_of(t, {"righttrigger", "rt", "r2"})) axis(5, sign < 0);
            else if (one_of(t, {"leftx", "lefty", "rightx", "righty"})) {
                const int a = t == "leftx" ? 0 : t == "lefty" ? 1 : t == "rightx" ? 2 : 3;
                // A stick axis without a direction is dropped, whereas an unsigned trigger counts
                // as positive. SDL's Y axes grow downwards, so "lefty-", axis 1 negative, is up.
                if (sign != 0) axis(a, sign < 0);
            } else if (t == "lsright") axis(0, false);
            else if (t == "lsleft") axis(0, true);
            else if (t == "lsdown") axis(1, false);
            else if (t == "lsup") axis(1, true);
            else if (t == "rsright") axis(2, false);
            else if (t == "rsleft") axis(2, true);
            else if (t == "rsdown") axis(3, false);
            else if (t == "rsup") axis(3, true);
            else if (const int b = sdl3::GetGamepadButtonFromString(t.c_str()); b >= 0) button(b);
            else if (const int a = sdl3::GetGamepadAxisFromString(t.c_str()); a >= 0) axis(a, sign < 0);
        }
        if (at > text.size()) break;
    }
    return out;
}

// Replaces the row's sources rather than adding to them, and does nothing for an unknown row.
void apply_sources_to_map(PsxButtonMapTable& map, const std::string& row, const std::string& text)
{
    if (PsxButtonMap* r = row_named(map, row)) r->sources = parse_source_list(text);
}

// The loader stores the keys in lower case and they are matched exactly. A reference to a device
// map ends with the next load, which clears those maps.
const PsxButtonMapTable& controller_map_for_guid(const std::string& guid)
{
    if (guid.empty()) return controller_map;
    const auto it = controller_maps_by_guid.find(guid);
    return it == controller_maps_by_guid.end() ? controller_map : it->second;
}

const PsxButtonMapTable& controller_map_for(const PlayerInput& player)
{
    return controller_map_for_guid(player.guid);
}

void load_input_config(const char* program_path)
{
    load_input_config_file(exe_dir_from_argv(program_path) / "input.ini", program_path);
}

void load_input_config_file(const fs::path& path, const char* program_path)
{
    // Set before the file is looked at, so the early returns leave a complete map.
    set_defaults(controller_map);
    controller_maps_by_guid.clear();
    Quarrin::remove_stale_temporaries(path.string());

    std::error_code ec;
    const bool present = fs::exists(path, ec);
    if (ec || !present) {
        Quarrin::atomic_write_file(path.string(), kDefaultInputIni);
        psx_keybinds_init(program_path);
        return;
    }
    std::ifstream in(path, std::ios::binary);
    // The file exists but cannot be opened: the defaults stay in force and it is not overwritten.
    if (!in) {
        psx_keybinds_init(program_path);
        return;
    }

    bool enabled = true;
    std::string section;
    PsxButtonMapTable* device = nullptr;
    std::string line;
    while (std::getline(in, line)) {
        const size_t cut = line.find_first_of("#;");
        if (cut != std::string::npos) line.resize(cut);
        line = trim_copy(line);
        if (line.empty()) continue;
        if (line.front() == '[' && line.back() == ']') {
            section = lower_copy(trim_copy(line.substr(1, line.size() - 2)));
            // Without this, lines in an unknown section would go to the device named before it.
            device = nullptr;
            if (section.compare(0, 8, "mapping.") == 0 && section.size() > 8) {
                const std::string key = section.substr(8);
                auto it = controller_maps_by_guid.find(key);
                // A new device map copies the shared one as it stands here, so [mapping] lines
                // further down do not reach it. A repeated section goes on with the map it already
                // has.
                if (it == controller_maps_by_guid.end())
                    it = controller_maps_by_guid.emplace(key, controller_map).first;
                device = &it->second;
            }
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = lower_copy(trim_copy(line.substr(0, eq)));
        const std::string value = trim_copy(line.substr(eq + 1));
        if (section == "mapping") {
            if (PsxButtonMap* row = row_named(controller_map, key)) row->sources = parse_source_list(value);
        } else if (section == "controller") {
            if (key == "deadzone") {
                // strtol gives 0 for text without a number, and the result is clamped: 40000
                // becomes 32767.
                const long v = std::strtol(value.c_str(), nullptr, 10);
                controller_deadzone = v < 0 ? 0 : v > 32767 ? 32767 : (int)v;
            } else if (key == "enabled") {
                const std::string v = lower_copy(value);
                // Other words leave the setting as it was.
                if (one_of(v, {"1", "on", "yes", "true"})) enabled = true;
                else if (one_of(v, {"0", "no", "off", "false"})) enabled = false;
            }
        } else if (device) {
            if (PsxButtonMap* row = row_named(*device, key)) row->sources = parse_source_list(value);
        }
    }
    // Applied after the whole file, so the place of the [controller] section does not matter and
    // the device maps are emptied too. The keyboard bindings are still loaded.
    if (!enabled) {
        for (PsxButtonMap& row : controller_map) row.sources.clear();
        for (auto& [guid, map] : controller_maps_by_guid)
            for (PsxButtonMap& row : map) row.sources.clear();
    }
    psx_keybinds_init(program_path);
}
