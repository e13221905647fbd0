/*
 * Turns a text file of key names into a table of up to four bindings per hotkey action, then
 * answers questions about that table. Loading clears the table, fills it from the [KeyMap] section
 * and gives built-in keys to actions the section did not name, so it has to run before matching:
 * an empty table matches nothing. Event matching, held-key polling and labels then read the same
 * static table without changing it.
 */
#include "frontend/host_keymap.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "frontend/sdl_compat.h"

namespace {

constexpr uint32_t kShift = 0x0003, kCtrl = 0x00C0, kAlt = 0x0300;

struct Binding {
    int32_t key, scancode;
    uint32_t mod;
};
struct Action {
    Binding b[4];
    int32_t count;
    int32_t unbound;  // named in the file without a valid key: no defaults
};
Action s_actions[HOST_KEY_ACTION_COUNT];

// Indexed by HostKeyAction, as is kDefaults below: a new action needs its entry at the same
// position in both tables.
const char* const kFileKeys[HOST_KEY_ACTION_COUNT] = {
    "Fullscreen", "Turbo",   "VolumeUp",  "VolumeDown",  "DisplayPerf",
    "Rewind",     "SaveStateMenu", "Scanlines", "TurboToggle", "CaptureMark",
};

struct Default {
    int count;
    Binding b[2];
};
// Key, scancode, modifiers. SDL builds the keycode of a key without a character as 0x40000000 plus
// its scancode, so scancode 87 (0x57) gives 0x40000057. F serves two actions, told apart by Ctrl
// alone.
const Default kDefaults[HOST_KEY_ACTION_COUNT] = {
    {2, {{0x0D, 40, kAlt}, {0x66, 9, kCtrl}}},
    {1, {{0x09, 43, 0}}},
    {1, {{0x40000057, 87, 0}}},
    {1, {{0x40000056, 86, 0}}},
    {1, {{0x66, 9, 0}}},
    {1, {{0x40000041, 65, 0}}},
    {1, {{0x40000040, 64, 0}}},
    {1, {{0x4000003F, 63, 0}}},
    {1, {{0x40000042, 66, 0}}},
    {1, {{0x6D, 16, kCtrl}}},
};

// Widens either key of a left/right pair to the full pair and drops the other bits, so Num Lock
// does not stop a match: left Ctrl with Num Lock, 0x1040, becomes 0x00C0.
uint32_t mod_groups(uint32_t m)
{
    return (m & kCtrl ? kCtrl : 0) | (m & kAlt ? kAlt : 0) | (m & kShift ? kShift : 0);
}

std::string trim(const std::string& s, const char* ws)
{
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool starts_ieq(const std::string& s, const char* prefix)
{
    const size_t n = std::strlen(prefix);
    return s.size() >= n && ieq(s.substr(0, n).c_str(), prefix);
}

void apply_defaults()
{
    for (int a = 0; a < HOST_KEY_ACTION_COUNT; ++a) {
        Action& act = s_actions[a];
        if (act.count != 0 || act.unbound) continue;
        act.count = kDefaults[a].count;
        for (int i = 0; i < act.count; ++i) act.b[i] = kDefaults[a].b[i];
    }
}

// Appends to the bindings, so the caller resets the count first. An unknown name is reported and
// passed over while the rest of the list still counts; names beyond the fourth binding are
// dropped.
void parse_value(Action& act, const std::string& value)
{
    size_t at = 0;
    for (;;) {
        const size_t comma = value.find(',', at);
        std::string item = trim(value.substr(at, comma == std::string::npos ? std::string::npos : comma - at),
                                " \t\r\n");
        at = comma == std::string::npos ? std::string::npos : comma + 1;
        if (!item.empty() && !ieq(item.c_str(), "(unbound)") && !ieq(item.c_str(), "None")) {
            uint32_t mod = 0;
            // Repeats until a pass strips nothing, so prefixes may come in any order:
            // "Ctrl+Shift+M" loses Ctrl+ in the first pass and Shift+ in the second, leaving M
            // with mod 0x00C3.
            for (bool more = true; more;) {
                more = false;
                for (auto [prefix, bits] : {std::pair{"Shift+", kShift}, std::pair{"Ctrl+", kCtrl},
                                            std::pair{"Alt+", kAlt}})
                    if (starts_ieq(item, prefix)) {
                        mod |= bits;
                        item.erase(0, std::strlen(prefix));
                        more = true;
                    }
            }
            const std::string name = trim(item, " \t\r\n");
            const SDL_Keycode key = SDL_GetKeyFromName(name.c_str());
            if (key == SDLK_UNKNOWN) {
                std::fprintf(stderr, "host_keymap: unknown key '%s'\n", name.c_str());
            } else if (act.count < 4) {
                act.b[act.count++] = {key, (int32_t)SDL_GetScancodeFromName(name.c_str()), mod};
            }
        }
        if (at == std::string::npos) break;
    }
}

}  // namespace

extern "C" {

// The loop stops at the end of the shorter string, so the last test is true only when both ended
// together: "F1" and "F10" differ. Two null pointers are unequal as well.
int ieq(const char* a, const char* b)
{
    if (!a || !b) return 0;
    for (; *a && *b; ++a, ++b)
        if (std::tolower((unsigned char)*a) != std::tolower((unsigned char)*b)) return 0;
    return *a == *b;
}

void host_keymap_load(const char* path)
{
    std::memset(s_actions, 0, sizeof s_actions);
    FILE* f = path ? std::fopen(path, "rb") : nullptr;
    if (f) {
        bool active = false;
        char buf[512];
        while (std::fgets(buf, sizeof buf, f)) {
            std::string line = buf;
            line.erase(0, line.find_first_not_of(" \t"));
            if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '\n' || line[0] == '\r')
                continue;
            if (line[0] == '[') {
                std::string head = line.substr(1);
                const size_t close = head.find(']');
                active = close != std::string::npos && ieq(head.substr(0, close).c_str(), "KeyMap");
                continue;
            }
            const size_t eq = line.find('=');
            if (!active || eq == std::string::npos) continue;
            const std::string key = trim(line.substr(0, eq), " \t\r\n");
            const std::string value = trim(line.substr(eq + 1), " \t\r\n").substr(0, 255);
            for (int a = 0; a < HOST_KEY_ACTION_COUNT; ++a) {
                if (!ieq(key.c_str(), kFileKeys[a])) continue;
                Action& act = s_actions[a];
                // A later line for the same action replaces the earlier one.
                act.count = 0;
                act.unbound = 0;
                parse_value(act, value);
                // Naming an action with no usable key switches it off: apply_defaults passes over
                // it.
                if (act.count == 0) act.unbound = 1;
                break;
            }
        }
        std::fclose(f);
    }
    // Outside the branch, so an absent file yields the full set of defaults.
    apply_defaults();
}

int host_keymap_match_event(int action, int32_t key, int32_t scancode, uint32_t mod)
{
    if (action < 0 || action >= HOST_KEY_ACTION_COUNT) return 0;
    const Action& act = s_actions[action];
    for (int i = 0; i < act.count; ++i) {
        const Binding& b = act.b[i];
        // Scancode 0 means not supplied, as from host_keymap_match. Without the test it would
        // equal the 0 that SDL gives for a name without a scancode.
        const bool hit = b.key == key || (scancode > 0 && b.scancode == scancode);
        if (hit && mod_groups(b.mod) == mod_groups(mod)) return 1;
    }
    return 0;
}

int host_keymap_match(int action, int32_t key, uint32_t mod)
{
    return host_keymap_match_event(action, key, 0, mod);
}

int host_keymap_down(int action, const uint8_t* keys, uint32_t mod)
{
    if (action < 0 || action >= HOST_KEY_ACTION_COUNT || !keys) return 0;
    const Action& act = s_actions[action];
    for (int i = 0; i < act.count; ++i) {
        const Binding& b = act.b[i];
        // SDL's key state has 512 entries, indexed by scancode; 0 is the unknown key.
        if (b.scancode >= 1 && b.scancode <= 511 && keys[b.scancode] &&
            mod_groups(b.mod) == mod_groups(mod))
            return 1;
    }
    return 0;
}

const char* host_keymap_label(int action, char* buffer, size_t size)
{
    if (!buffer || size == 0) return "";
    buffer[0] = '\0';
    if (action < 0 || action >= HOST_KEY_ACTION_COUNT) return buffer;
    const Action& act = s_actions[action];
    std::string label;
    if (act.count == 0) {
        // No binding and not switched off means the table has not been loaded yet.
        if (!act.unbound) label = action == HOST_KEY_SAVESTATE_MENU ? "F7" : action == HOST_KEY_REWIND ? "F8" : "";
    } else {
        const Binding& b = act.b[0];
        const uint32_t g = mod_groups(b.mod);
        if (g & kCtrl) label += "Ctrl+";
        if (g & kAlt) label += "Alt+";
        if (g & kShift) label += "Shift+";
        const char* n = SDL_GetKeyName(b.key);
        std::string name = n && *n ? n : "?";
        // The brackets, backslash and backquote lie above 'Z' and would end as '?' in the copy
        // below, so they need words.
        if (name.size() == 1) {
            static const struct {
                const char* chars;
                const char* word;
            } kWords[] = {{"\"'", "APOS"}, {"+", "PLUS"},  {",<", "COMMA"}, {"-_", "MINUS"},
                          {".>", "DOT"},   {"/?", "SLASH"}, {":;", "SEMI"}, {"=", "EQUAL"},
                          {"[{", "LBRK"},  {"\\|", "BSLH"}, {"]}", "RBRK"}, {"`~", "GRAVE"}};
            for (const auto& w : kWords)
                if (std::strchr(w.chars, name[0])) {
                    name = w.word;
                    break;
                }
        }
        label += name;
    }
    size_t i = 0;
    // Leaves room for the terminator, so a long label is cut: a size of 4 turns "CTRL+M" into
    // "CTR".
    for (; i < label.size() && i + 1 < size; ++i) {
        const char c = (char)std::toupper((unsigned char)label[i]);
        buffer[i] = c >= ' ' && c <= 'Z' ? c : '?';
    }
    buffer[i] = '\0';
    return buffer;
}

}  // extern "C"
