// Persisted game options: guest variables (player options the game keeps
// only in RAM) remembered across runs in a small text file. Armed at start-up
// with the declared options and the values saved last time; a store hook can
// hand the saved value to the game when it initialises the variable; the
// current values are written back at process exit. Every failure is silent.
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {

// Arms up to 32 options (addresses, widths 1 or 2 bytes, names, inclusive
// ranges; absent ranges are the whole signed 32-bit range) and reads the file
// at `path`. A count of 0 or less disarms.
void game_options_configure(const char* path, const uint32_t* addrs, const uint8_t* sizes, const char* const* names,
                            const int32_t* mins, const int32_t* maxs, int count);

// Called for a guest store of `value` to `addr`: the value the store should
// write (the saved one for an option the file supplied, else `value`).
uint32_t psx_game_option_store(uint32_t addr, uint32_t value);

// Writes the file from the current guest values (the exit handler). An option
// the guest never stored keeps the value loaded from the file.
void game_options_save_now(void);

// The module's state as one JSON object; returns the full length, which
// exceeds `cap` when the text was cut (always terminated within `cap`).
int game_options_debug_json(char* buf, size_t cap);

}
