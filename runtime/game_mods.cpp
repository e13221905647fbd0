// The game's own plug-ins, beside the game-image glue.
#include "runtime/game_mods.h"

#include "frontend/frontend_services.h"
#include "mods/guest_api.h"
#include "mods/plugin_registry.h"

#include <cstdint>
#include <cstring>

namespace {

// The game's progress word; its bits 0x100, 0x400 and 0x800 unlock content.
constexpr uint32_t k_unlock_word = 0x8009CFF4u;
constexpr uint32_t k_unlock_bits = 0xD00u;

// The option of the listing feature, or `fallback` when it cannot be read.
template <int N>
const char* option_or(const char* option, char (&buf)[N], const char* fallback)
{
    return psx_mod_current_option_value(option, buf, N) ? buf : fallback;
}

// The decimal integer the text begins with: leading blanks and one sign
// skipped, digits up to the first other character; none gives 0. A number
// past 32 bits stays too large for the setter to accept.
uint32_t leading_number(const char* s)
{
    while (*s == ' ' || *s == '\t') ++s;
    if (*s == '+' || *s == '-') ++s;
    uint64_t n = 0;
    for (; *s >= '0' && *s <= '9'; ++s) n = n > UINT32_MAX ? n : n * 10 + (uint64_t)(*s - '0');
    return n > UINT32_MAX ? UINT32_MAX : (uint32_t)n;
}

[[maybe_unused]] const bool k_registered = (register_tesk_mods(), true);

}  // namespace

extern "C" {

void tesk_widescreen_activate(void)
{
    char buf[16];
    const char* aspect = option_or("aspect", buf, "16:9");
    if (std::strcmp(aspect, "21:9") == 0) {
        psx_mod_set_fixed_display_aspect(21, 9);
        return;
    }
    psx_mod_set_fixed_display_aspect(16, 9);
    // Fit to the window with no upper bound, starting from 16:9.
    if (std::strcmp(aspect, "fit") == 0) psx_mod_set_adaptive_display_aspect(0, 0);
}

void tesk_smooth_motion_activate(void)
{
    char rate_buf[16], blend_buf[24];
    const char* rate = option_or("rate", rate_buf, "display");
    const char* blend = option_or("blend", blend_buf, "motion-adaptive");
    psx_mod_set_frame_interpolation_source(1);
    psx_mod_set_frame_interpolation_blend(std::strcmp(blend, "linear") == 0 ? 0 : 1);
    psx_mod_set_frame_interpolation(std::strcmp(rate, "display") == 0 ? 0 : leading_number(rate));
}

void tesk_unlock_all_vblank(void)
{
    if (!psx_mod_game_started()) return;
    const uint32_t w = psx_mod_read_word(k_unlock_word);
    if ((w & k_unlock_bits) != k_unlock_bits) psx_mod_write_word(k_unlock_word, w | k_unlock_bits);
}

void register_tesk_mods(void)
{
    psx_mod_register_activation_plugin("tesk.widescreen", tesk_widescreen_activate);
    psx_mod_register_activation_plugin("tesk.smooth-motion", tesk_smooth_motion_activate);
    psx_mod_register_vblank_plugin("tesk.unlock-all", tesk_unlock_all_vblank);
}

}
