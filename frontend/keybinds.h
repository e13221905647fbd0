// Keyboard (and mouse-button) bindings of the five emulated pads, their file
// keybinds.ini, and the queries that turn the host keyboard state into a pad
// word, stick bytes or a d-pad test. Players are 1..5; a player outside that
// range makes a call a no-op with a neutral result unless noted.
//
// Input codes: 0 unbound; 1..511 an SDL scancode (index into SDL's keyboard
// state); 513..517 mouse buttons 1..5 (left, middle, right, side 1, side 2).
// Keyboard states are SDL's array of one byte per scancode (512 read).
#pragma once
#include <cstdint>
#include <string>

extern "C" {

enum { PSX_KEYBINDS_ROWS = 24, PSX_KEYBINDS_PLAYERS = 5, PSX_KEYBINDS_MOUSE_FIRST = 513 };

// Finds keybinds.ini from the program path (see psx_keybinds_path), reads it
// or creates it with the current tables; "[Keybinds] Loaded %s" after a read.
void psx_keybinds_init(const char* program_path);
// Writes the tables to the file ("keybinds.ini" when no path was set).
void psx_keybinds_save(void);
// Active-low word from the button rows (0..15); 0xFFFF for a missing state.
uint16_t psx_keybinds_pad_word(const uint8_t* keys, int player);
// Overwrites the stick bytes (left X, left Y, right X, right Y) whose direction
// rows are held: left/up 0, right/down 255 (right and down win).
void psx_keybinds_sticks(const uint8_t* keys, int player, uint8_t* lx, uint8_t* ly, uint8_t* rx,
                         uint8_t* ry);
// 1 while any d-pad row (0..3) is held.
int psx_keybinds_dpad_active(const uint8_t* keys, int player);
// Copies 512 bytes of state, clearing the scancodes suppressed for player 1.
// A missing source clears the destination; a missing destination does nothing.
void psx_keybinds_host_keys(const uint8_t* src, uint8_t* dst);
// A suppressed control is ignored for that player until it is seen released.
void psx_keybinds_suppress_control(int player, int code);
void psx_keybinds_release_control(int player, int code);
int psx_keybinds_control_suppressed(int player, int code);

int psx_keybinds_button_count(void);             // 24
const char* psx_keybinds_button_name(int row);   // "?" beyond the table
const char* psx_keybinds_button_label(int row);
int psx_keybinds_get_button(int player, int row);
// A non-zero code is first taken away from every other binding of the player.
void psx_keybinds_set_button(int player, int row, int code);
// Second bindings: a player outside 1..5 means player 1 (the setter then skips
// the uniqueness pass).
int psx_keybinds_get_button_alt(int player, int row);
void psx_keybinds_set_button_alt(int player, int row, int code);
void psx_keybinds_reset_player(int player);
// The primary table, 5 players x 24 codes.
const int* psx_keybinds_get(void);

}  // extern "C"

// Input code for a key name (SDL's names, then the aliases "enter", "space",
// "lshift", "mouse1", "lmb" ...); 0 for an empty or unknown name.
int name_to_scancode(const char* name);
// Where psx_keybinds_init looks: beside the program. A program path that names
// an existing directory, or ends in a separator, is that directory; one that
// names an existing file, the running program or a name with an extension is
// the folder it lies in; any other path is taken as a directory.
std::string psx_keybinds_path(const char* program_path);
