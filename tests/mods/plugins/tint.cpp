// The test plug-in "test.tint", linked only into the test build of the
// program: it recolours the demo's bottom text line. At its first vblank
// after the game started it rewrites the first word of gpu_text, so that
// dispatch no longer runs the translation of that function but hands it to
// the interpreter, where function-entry hooks apply; the entry hook then
// sets the colour (a2) of every call whose y (a1) is the bottom line's.
//
// The text guard keeps translated code in use while RAM holds the bytes it
// was translated from, so the word written is an equivalent one that
// differs: the stack adjustment `addiu sp, sp, -n` becomes `addi sp, sp, -n`
// (the same result, as the stack pointer never overflows).
#include "mods/guest_api.h"
#include "mods/plugin_hooks.h"
#include "runtime/cpu_state.h"
#include "tests/mods/plugins/tint_address.h"  // TINT_GPU_TEXT, from demo.elf

#include <cstdio>
#include <cstdlib>

namespace {

constexpr uint32_t k_bottom_line_y = 240 - 16;
uint32_t s_colour = 0xF04040;
bool s_rewritten = false;

void tint_activate()
{
    char value[16];
    if (psx_mod_current_option_value("colour", value, sizeof value)) s_colour = std::strtoul(value, nullptr, 16);
    std::printf("quarrin: test.tint activated with colour %06X\n", s_colour);
    s_rewritten = false;
}

void tint_vblank()
{
    if (s_rewritten || !psx_mod_game_started()) return;
    const uint32_t w = psx_mod_read_word(TINT_GPU_TEXT);
    const bool addiu = (w >> 26) == 0x09;
    psx_mod_write_code_word(TINT_GPU_TEXT, addiu ? (w & 0x03FFFFFFu) | 0x08u << 26 : w);
    s_rewritten = true;
}

void tint_entry(CPUState* c, uint32_t)
{
    if (c->gpr[5] == k_bottom_line_y) c->gpr[6] = s_colour;
}

[[maybe_unused]] const bool k_registered = psx_mod_register_activation_plugin("test.tint", tint_activate) &&
                                           psx_mod_register_vblank_plugin("test.tint", tint_vblank) &&
                                           psx_mod_register_function_entry_plugin("test.tint", TINT_GPU_TEXT, tint_entry);

}  // namespace
