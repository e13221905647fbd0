/*
 * Keeps two input codes for each pad row of each player and turns the host's key array and mouse
 * state into pad words, stick bytes and a d-pad test. Start-up settles the file path, then either
 * writes the current tables to a new file or reads the existing one over them; the setters change
 * only memory until a save. The pad, stick and d-pad queries go through one row test, which also
 * ends suppression once it sees a control up, so asking is not free of side effects. Bindings,
 * suppression flags and path are plain globals without a lock.
 */
#include "frontend/keybinds.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "frontend/runtime_files.h"
#include "frontend/sdl_compat.h"
#include "platform/atomic_file.h"
#include "platform/exe_path.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRows = PSX_KEYBINDS_ROWS;
constexpr int kPlayers = PSX_KEYBINDS_PLAYERS;
// Last mouse code: 513 + 4 for button 5. Code 512 passes the range check but belongs to neither
// keys nor mouse, so it reads as not pressed.
constexpr int kMaxCode = 517;
constexpr size_t kPathMax = 1023;

struct ButtonRow {
    const char* name;
    const char* label;
    uint16_t bit;  // pad bit pressed; 0 for the stick rows
};

// The position in this table is the row number used by the bindings, the Row values and the public
// calls. Rows 0..3 must stay the d-pad and 0..15 the rows with a pad bit, because the queries loop
// over just those ranges.
const ButtonRow s_buttons[kRows] = {
    {"up", "Up", 0x0010},           {"down", "Down", 0x0040},
    {"left", "Left", 0x0080},       {"right", "Right", 0x0020},
    {"cross", "Cross (X)", 0x4000}, {"circle", "Circle (O)", 0x2000},
    {"square", "Square", 0x8000},   {"triangle", "Triangle", 0x1000},
    {"l1", "L1", 0x0400},           {"r1", "R1", 0x0800},
    {"l2", "L2", 0x0100},           {"r2", "R2", 0x0200},
    {"l3", "L3 (stick)", 0x0002},   {"r3", "R3 (stick)", 0x0004},
    {"start", "Start", 0x0008},     {"select", "Select", 0x0001},
    {"ls_up", "L-Stick Up", 0},     {"ls_down", "L-Stick Down", 0},
    {"ls_left", "L-Stick Left", 0}, {"ls_right", "L-Stick Right", 0},
    {"rs_up", "R-Stick Up", 0},     {"rs_down", "R-Stick Down", 0},
    {"rs_left", "R-Stick Left", 0}, {"rs_right", "R-Stick Right", 0},
};

// Starts at 16 so that each value equals the position of its ls_ or rs_ entry in s_buttons; moving
// a row there means moving it here.
enum Row { LS_UP = 16, LS_DOWN, LS_LEFT, LS_RIGHT, RS_UP, RS_DOWN, RS_LEFT, RS_RIGHT };

// Arrows, X S Z A, Q W E R, T Y, Return, Right Shift; the left stick shares the arrows.
const int s_default_binds[kRows] = {82, 81, 80, 79, 27, 22, 29, 4,  20, 26, 8, 21,
                                    23, 28, 40, 229, 82, 81, 80, 79, 0,  0,  0, 0};

// Filled by its constructor before any file is read, so a first run writes the defaults and rows a
// file leaves out still have a key.
struct Tables {
    int binds[kPlayers][kRows];
    int alt[kPlayers][kRows];
    Tables()
    {
        for (auto& p : binds) std::memcpy(p, s_default_binds, sizeof p);
        std::memset(alt, 0, sizeof alt);
    }
};
Tables s_tables;
// Indexed by player - 1 and by the code itself, hence the extra element; check both with player_ok
// and code_ok before indexing.
uint8_t s_suppressed[kPlayers][kMaxCode + 1];
std::string s_ini_path;

bool player_ok(int player) { return player >= 1 && player <= kPlayers; }
bool code_ok(int code) { return code >= 1 && code <= kMaxCode; }

bool code_pressed(const uint8_t* keys, int code)
{
    if (code >= 1 && code <= 511) return keys[code] != 0;
    // SDL reports mouse buttons as a mask with button 1 in bit 0, so code 515 shifts by 2 and
    // tests the right button.
    if (code >= PSX_KEYBINDS_MOUSE_FIRST && code <= kMaxCode)
        return (sdl3::GetMouseButtonFlags() >> (code - PSX_KEYBINDS_MOUSE_FIRST)) & 1;
    return false;
}

// One binding of a row: a suppressed control counts only after it was seen released.
bool binding_held(const uint8_t* keys, int player, int code)
{
    const bool pressed = code_pressed(keys, code);
    // The range check comes first because the setters store codes unchecked, and one outside
    // 1..517 would index past the flags. The call that sees the control up drops the flag and
    // still answers false; the next press counts.
    if (code_ok(code) && s_suppressed[player - 1][code]) {
        if (!pressed) s_suppressed[player - 1][code] = 0;
        return false;
    }
    return pressed;
}

bool row_held(const uint8_t* keys, int player, int row)
{
    // Both bindings are evaluated before they are combined. With a short-circuiting test, a held
    // primary would hide the release of a suppressed second binding.
    const bool primary = binding_held(keys, player, s_tables.binds[player - 1][row]);
    const bool second = binding_held(keys, player, s_tables.alt[player - 1][row]);
    return primary || second;
}

// Gives names that name_to_scancode reads back: 514 becomes "Mouse2", and 0 or a code SDL has no
// name for becomes "None".
std::string code_name(int code)
{
    if (code == 0) return "None";
    if (code >= PSX_KEYBINDS_MOUSE_FIRST && code <= kMaxCode)
        return "Mouse" + std::to_string(code - PSX_KEYBINDS_MOUSE_FIRST + 1);
    const char* n = code > 0 && code < SDL_NUM_SCANCODES ? SDL_GetScancodeName((SDL_Scancode)code) : "";
    return n && *n ? n : "None";
}

const char* const kHeader[] = {
    "# Quarrin Keyboard Keybinds (keyboard -> DualShock).",
    "# Edit values and restart, or rebind live in the launcher's Controls page.",
    "# Use SDL key names. Common: A B C ... Z, 0-9, F1-F12, Up Down Left Right,",
    "# Return, Tab, Space, Left Shift, Right Shift, Left Ctrl, Right Ctrl,",
    "# Backspace, Escape, Backslash. Use \"None\" to leave an input unbound.",
    "# Mouse buttons also bind: Mouse1 (left), Mouse2 (middle), Mouse3 (right),",
    "# Mouse4/Mouse5 (side); aliases LMB, MMB, RMB.",
    "# Each input accepts an optional SECOND binding after a comma - both",
    "# assert the input:  cross = X, Mouse1",
    "#",
    "# Buttons: up/down/left/right, cross/circle/square/triangle, l1/r1/l2/r2,",
    "# l3/r3 (stick clicks), start/select. ls_* / rs_* are the left/right",
    "# analog-stick DIRECTIONS driven from the keyboard (analog pad modes).",
    "#",
    "# Every player slot defaults to the same keyboard map. Rebind per slot",
    "# for simultaneous multi-keyboard play (route a port to \"Keyboard\").",
    "",
};

// Builds the complete text in memory and hands it over in one atomic write, so a failure does not
// leave a half-written file in place of the old one.
void write_ini(const std::string& path)
{
    std::string text;
    for (const char* line : kHeader) {
        text += line;
        text += '\n';
    }
    text += '\n';
    char line[160];
    for (int p = 0; p < kPlayers; ++p) {
        std::snprintf(line, sizeof line, "[player%d]\n", p + 1);
        text += line;
        for (int r = 0; r < kRows; ++r) {
            const int alt = s_tables.alt[p][r];
            // The comma appears only with a second binding, since the reader takes its absence to
            // mean none. Names are padded to 9, so row 4 with code 27 gives "cross", four spaces,
            // then " = X".
            if (alt)
                std::snprintf(line, sizeof line, "%-9s = %s, %s\n", s_buttons[r].name,
                              code_name(s_tables.binds[p][r]).c_str(), code_name(alt).c_str());
            else
                std::snprintf(line, sizeof line, "%-9s = %s\n", s_buttons[r].name,
                              code_name(s_tables.binds[p][r]).c_str());
            text += line;
        }
        text += '\n';
    }
    if (!Quarrin::atomic_write_file(path, text)) return;
    std::printf("[Keybinds] Wrote %s\n", path.c_str());
}

// An unknown name binds nothing; say so, so that a typo does not pass unnoticed.
int bind_code(const std::string& name, int player, int row)
{
    const int code = name_to_scancode(name.c_str());
    // Zero is also the proper result for "None" and for an empty value, so only other names are
    // reported.
    if (code == 0 && !name.empty() && lower_copy(name) != "none")
        std::fprintf(stderr, "[Keybinds] WARNING: unknown key name '%s' for %s of player %d in %s\n",
                     name.c_str(), s_buttons[row].name, player, s_ini_path.c_str());
    return code;
}

// Lays the file over the present tables: rows it does not mention keep their codes, and a row
// given twice takes the later line.
void read_ini(FILE* f)
{
    int player = 0;  // 0: no player section
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) {
        const std::string line = trim_copy(buf);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            std::string head = line.substr(1);
            const size_t close = head.find(']');
            if (close != std::string::npos) head.resize(close);
            // Cleared before the header is examined, so lines under an unknown section are skipped
            // instead of landing on the previous player. "[player2]" selects 2; "[player9]" leaves
            // 0. The prefix must be lower case.
            player = 0;
            if (head.compare(0, 6, "player") == 0) {
                const long n = std::strtol(head.c_str() + 6, nullptr, 10);
                if (n >= 1 && n <= kPlayers) player = (int)n;
            }
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos || player == 0) continue;
        const std::string key = lower_copy(trim_copy(line.substr(0, eq)));
        const std::string value = trim_copy(line.substr(eq + 1));
        // For "X, Mouse1" the two parts give 27 and 513. Without a comma, find returns npos and
        // substr takes the whole value as the first part.
        const size_t comma = value.find(',');
        const std::string first = trim_copy(value.substr(0, comma));
        const std::string second = comma == std::string::npos ? "" : trim_copy(value.substr(comma + 1));
        for (int r = 0; r < kRows; ++r) {
            if (key != s_buttons[r].name) continue;
            s_tables.binds[player - 1][r] = bind_code(first, player, r);
            // A line with a single name clears the second binding rather than keeping an earlier
            // one.
            s_tables.alt[player - 1][r] = comma == std::string::npos ? 0 : bind_code(second, player, r);
            break;
        }
    }
    // A player whose primaries all ended up 0 gets the default primaries back; second bindings are
    // not considered and stay as read.
    for (auto& p : s_tables.binds) {
        bool any = false;
        for (int c : p) any |= c != 0;
        if (!any) std::memcpy(p, s_default_binds, sizeof p);
    }
}

}  // namespace

int name_to_scancode(const char* name)
{
    if (!name || !*name) return 0;
    const SDL_Scancode sc = SDL_GetScancodeFromName(name);
    if (sc != SDL_SCANCODE_UNKNOWN) return (int)sc;
    // SDL's own names have been tried by now, so an alias cannot override one. Lower-casing makes
    // "LMB" match "lmb"; longer names are cut to 31 characters before the comparison.
    const std::string n = lower_copy(std::string(name).substr(0, 31));
    static const struct {
        const char* alias;
        int code;
    } kAliases[] = {
        {"enter", 40},       {"return", 40},      {"tab", 43},          {"space", 44},
        {"lshift", 225},     {"rshift", 229},     {"lctrl", 224},       {"rctrl", 228},
        {"lalt", 226},       {"ralt", 230},       {"backslash", 49},    {"esc", 41},
        {"escape", 41},      {"backspace", 42},   {"none", 0},          {"mouse1", 513},
        {"mouse2", 514},     {"mouse3", 515},     {"mouse4", 516},      {"mouse5", 517},
        {"lmb", 513},        {"mouse left", 513}, {"mmb", 514},         {"mouse middle", 514},
        {"rmb", 515},        {"mouse right", 515}, {"mouse x1", 516},   {"mouse x2", 517},
    };
    for (const auto& a : kAliases)
        if (n == a.alias) return a.code;
    return 0;
}

std::string psx_keybinds_path(const char* program_path)
{
    static const char kFile[] = "keybinds.ini";
    if (!program_path || !*program_path) return kFile;
    const std::string p = program_path;
    const size_t sep = p.find_last_of("/\\");
    // Keeps its trailing separator, so the file name can be appended directly; it is empty for a
    // bare program name.
    const std::string dir_part = sep == std::string::npos ? "" : p.substr(0, sep + 1);
    if (p.back() == '/' || p.back() == '\\') return p + kFile;

    std::error_code ec;
    // Must precede the existence test below, because a directory exists too and would be mistaken
    // for a file lying in its parent.
    if (fs::is_directory(p, ec)) return p + "/" + kFile;
    // Programs here carry no extension: a path naming a file, or the running
    // program itself, is the folder it lies in.
    bool beside = fs::exists(p, ec) && !ec;
    const std::string leaf = p.substr(sep == std::string::npos ? 0 : sep + 1);
    // A program started by bare name through the search path need not exist relative to the
    // working directory, so its name is compared with the running executable's. With no folder in
    // the given path, the executable's own folder is used.
    if (!beside) {
        const std::string self = Quarrin::platform_executable_path();
        if (!self.empty() && fs::path(self).filename() == leaf) {
            if (dir_part.empty()) {
                const std::string self_dir = fs::path(self).parent_path().string();
                return self_dir.empty() ? kFile : self_dir + "/" + kFile;
            }
            beside = true;
        }
    }
    // Only the last component is searched for a dot, so dots in folder names do not matter. With
    // neither path existing nor naming the running program, "out/game.exe" gives
    // "out/keybinds.ini" and "out/game" gives "out/game/keybinds.ini".
    if (beside || leaf.find('.') != std::string::npos)
        return dir_part.substr(0, kPathMax) + kFile;
    return p + "/" + kFile;
}

extern "C" {

void psx_keybinds_init(const char* program_path)
{
    s_ini_path = psx_keybinds_path(program_path);
    if (s_ini_path.size() > kPathMax) s_ini_path.resize(kPathMax);
    Quarrin::remove_stale_temporaries(s_ini_path);
    std::error_code ec;
    // An error during the check does not count as a missing file, so nothing is written then; the
    // open below is tried instead, and if that fails the tables stay as they are.
    if (!fs::exists(s_ini_path, ec) && !ec) {
        write_ini(s_ini_path);
        return;
    }
    FILE* f = std::fopen(s_ini_path.c_str(), "r");
    if (!f) return;
    read_ini(f);
    std::fclose(f);
    std::printf("[Keybinds] Loaded %s\n", s_ini_path.c_str());
}

void psx_keybinds_save(void) { write_ini(s_ini_path.empty() ? "keybinds.ini" : s_ini_path); }

uint16_t psx_keybinds_pad_word(const uint8_t* keys, int player)
{
    if (!keys || !player_ok(player)) return 0xFFFF;
    // Bits are active low: starting from all ones, a held cross clears 0x4000 and gives 0xBFFF.
    uint16_t word = 0xFFFF;
    for (int r = 0; r < 16; ++r)
        if (row_held(keys, player, r)) word &= (uint16_t)~s_buttons[r].bit;
    return word;
}

void psx_keybinds_sticks(const uint8_t* keys, int player, uint8_t* lx, uint8_t* ly, uint8_t* rx,
                         uint8_t* ry)
{
    if (!keys || !player_ok(player)) return;
    struct Axis {
        uint8_t* out;
        int low, high;
    } axes[] = {{lx, LS_LEFT, LS_RIGHT}, {ly, LS_UP, LS_DOWN}, {rx, RS_LEFT, RS_RIGHT},
                {ry, RS_UP, RS_DOWN}};
    // Bytes whose directions are not held are left alone, so the caller must fill them beforehand.
    // Both rows are queried even when the output pointer is null, because the query also notices
    // releases.
    for (const Axis& a : axes) {
        const bool low = row_held(keys, player, a.low);
        const bool high = row_held(keys, player, a.high);
        if (!a.out) continue;
        if (low) *a.out = 0;
        if (high) *a.out = 255;
    }
}

int psx_keybinds_dpad_active(const uint8_t* keys, int player)
{
    if (!keys || !player_ok(player)) return 0;
    bool any = false;
    // Uses |= so that all four rows are polled even after one is found held.
    for (int r = 0; r < 4; ++r) any |= row_held(keys, player, r);
    return any ? 1 : 0;
}

void psx_keybinds_host_keys(const uint8_t* src, uint8_t* dst)
{
    if (!dst) return;
    if (!src) {
        std::memset(dst, 0, 512);
        return;
    }
    // The buffers must not overlap. Pass the pad queries the original state, not this copy: a
    // suppressed key reads as up here, which would end its suppression while it is still held
    // down.
    std::memcpy(dst, src, 512);
    for (int c = 1; c <= 511; ++c)
        if (s_suppressed[0][c]) dst[c] = 0;
}

void psx_keybinds_suppress_control(int player, int code)
{
    // Does not look at whether the control is down; if it is up, the first query of a row bound to
    // it lifts the flag again.
    if (player_ok(player) && code_ok(code)) s_suppressed[player - 1][code] = 1;
}

void psx_keybinds_release_control(int player, int code)
{
    if (player_ok(player) && code_ok(code)) s_suppressed[player - 1][code] = 0;
}

int psx_keybinds_control_suppressed(int player, int code)
{
    return player_ok(player) && code_ok(code) && s_suppressed[player - 1][code] ? 1 : 0;
}

int psx_keybinds_button_count(void) { return kRows; }

const char* psx_keybinds_button_name(int row)
{
    return row >= 0 && row < kRows ? s_buttons[row].name : "?";
}

const char* psx_keybinds_button_label(int row)
{
    return row >= 0 && row < kRows ? s_buttons[row].label : "?";
}

int psx_keybinds_get_button(int player, int row)
{
    return player_ok(player) && row >= 0 && row < kRows ? s_tables.binds[player - 1][row] : 0;
}

void psx_keybinds_set_button(int player, int row, int code)
{
    if (!player_ok(player) || row < 0 || row >= kRows) return;
    int* binds = s_tables.binds[player - 1];
    int* alt = s_tables.alt[player - 1];
    // The row's own second binding is cleared too when it holds this code. By default Up (82)
    // serves both the d-pad and the left stick, so setting row 0 to 82 unbinds row 16. Other
    // players are untouched and may share the key.
    if (code != 0)
        for (int r = 0; r < kRows; ++r) {
            if (r != row && binds[r] == code) binds[r] = 0;
            if (alt[r] == code) alt[r] = 0;
        }
    binds[row] = code;
}

int psx_keybinds_get_button_alt(int player, int row)
{
    if (row < 0 || row >= kRows) return 0;
    return s_tables.alt[player_ok(player) ? player - 1 : 0][row];
}

void psx_keybinds_set_button_alt(int player, int row, int code)
{
    if (row < 0 || row >= kRows) return;
    if (!player_ok(player)) {
        s_tables.alt[0][row] = code;
        return;
    }
    int* binds = s_tables.binds[player - 1];
    int* alt = s_tables.alt[player - 1];
    // Here the row's own primary is not spared: giving a row its primary code as second binding
    // moves the code and leaves the primary 0.
    if (code != 0)
        for (int r = 0; r < kRows; ++r) {
            if (binds[r] == code) binds[r] = 0;
            if (r != row && alt[r] == code) alt[r] = 0;
        }
    alt[row] = code;
}

// Changes the bindings in memory only; suppression flags stay, and the file keeps the old keys
// until psx_keybinds_save.
void psx_keybinds_reset_player(int player)
{
    if (!player_ok(player)) return;
    std::memcpy(s_tables.binds[player - 1], s_default_binds, sizeof s_default_binds);
    std::memset(s_tables.alt[player - 1], 0, sizeof s_tables.alt[player - 1]);
}

// Points into the live table, so later changes show through it. Row r of player p is element (p -
// 1) * 24 + r: cross of player 2 is 28.
const int* psx_keybinds_get(void) { return &s_tables.binds[0][0]; }

}  // extern "C"
