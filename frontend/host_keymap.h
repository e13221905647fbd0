// Host hotkeys: ten keyboard actions of the front end, their keys from the
// [KeyMap] section of config.ini, with built-in defaults for every action the
// file does not name. Main thread only.
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {

enum HostKeyAction {
    HOST_KEY_FULLSCREEN = 0,    // Alt+Return; Ctrl+F
    HOST_KEY_TURBO = 1,         // Tab, held
    HOST_KEY_VOLUME_UP = 2,     // Keypad +
    HOST_KEY_VOLUME_DOWN = 3,   // Keypad -
    HOST_KEY_DISPLAY_PERF = 4,  // F
    HOST_KEY_REWIND = 5,        // F8
    HOST_KEY_SAVESTATE_MENU = 6,  // F7
    HOST_KEY_SCANLINES = 7,     // F6
    HOST_KEY_TURBO_TOGGLE = 8,  // F9
    HOST_KEY_CAPTURE_MARK = 9,  // Ctrl+M
    HOST_KEY_ACTION_COUNT = 10,
};

// Clears the table, reads the file when a path is given and opens, then
// gives every action the file did not name its defaults. Unknown key names
// are reported on standard error.
void host_keymap_load(const char* path);
// A key event (keycode, scancode, SDL modifier state) matches one of the
// action's bindings: by key or scancode, with the same Ctrl/Alt/Shift groups.
int host_keymap_match_event(int action, int32_t key, int32_t scancode, uint32_t mod);
// The same test by keycode only.
int host_keymap_match(int action, int32_t key, uint32_t mod);
// One of the action's bindings is held in SDL's keyboard state.
int host_keymap_down(int action, const uint8_t* keys, uint32_t mod);
// The short label of the action's first key ("CTRL+M", "F7", "COMMA"...).
const char* host_keymap_label(int action, char* buffer, size_t size);
// ASCII case-insensitive equality; a missing b is unequal.
int ieq(const char* a, const char* b);

}
