// The built-in plug-ins. Options are read with the guest API; one is "set"
// only when it reads back as exactly "true". Fast loading, disc speed and
// PGXP read the options of their own enhancement packages whichever package
// listed them; the bezel and HD textures read the listing feature's
// resources. The setters validate and print; results are not checked here.
#include "mods/builtin_plugins.h"

#include "cpu/pgxp.h"
#include "frontend/frontend_services.h"
#include "mods/guest_api.h"
#include "mods/plugin_registry.h"
#include "runtime/memory.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool option_set(const char* package, const char* feature, const char* option)
{
    char v[16];
    return psx_mod_option_value(package, feature, option, v, sizeof v) && std::strcmp(v, "true") == 0;
}

// A positive base-10 integer taking the whole text, else the default. Values
// past 32 bits stay too large for any setter to accept.
uint32_t positive_option(const char* package, const char* feature, const char* option, uint32_t fallback)
{
    char v[32];
    if (!psx_mod_option_value(package, feature, option, v, sizeof v)) return fallback;
    errno = 0;
    char* end = nullptr;
    const long long n = std::strtoll(v, &end, 10);
    if (end == v || *end != 0 || n <= 0) return fallback;
    return errno == ERANGE || n > (long long)UINT32_MAX ? UINT32_MAX : (uint32_t)n;
}

const char* const k_fast_pkg = "psx.enhancement.fast-loading";
const char* const k_cd_pkg = "psx.enhancement.cd-speed";
const char* const k_pgxp_pkg = "psx.enhancement.pgxp";

[[maybe_unused]] const bool k_registered = [] {
    psx_register_builtin_speed_plugins();
    psx_register_builtin_pgxp_plugin();
    psx_register_builtin_bezel_plugin();
    psx_register_builtin_ram_plugins();
    psx_register_builtin_hd_textures_plugin();
    return true;
}();

}  // namespace

extern "C" {

void builtin_fast_loading_activate(void)
{
    if (option_set(k_fast_pkg, "fast-loading", "uncapped")) {
        psx_mod_set_load_acceleration(0, 0);
        return;
    }
    psx_mod_set_load_acceleration(positive_option(k_fast_pkg, "fast-loading", "multiplier", 4), 0);
}

void builtin_cd_speed_activate(void)
{
    if (option_set(k_cd_pkg, "cd-speed", "instant")) {
        psx_mod_set_disc_speed(0, positive_option(k_cd_pkg, "cd-speed", "instant_budget", 32));
        return;
    }
    psx_mod_set_disc_speed(positive_option(k_cd_pkg, "cd-speed", "multiplier", 4), 0);
}

void builtin_pgxp_activate(void)
{
    pgxp_mod_request(1, option_set(k_pgxp_pkg, "pgxp", "cpu_mode") ? 1 : 0,
                     option_set(k_pgxp_pkg, "pgxp", "culling") ? 1 : 0);
}

void builtin_bezel_activate(void)
{
    char path[1024];
    if (psx_mod_current_resource_path("artwork", path, sizeof path))
        psx_mod_set_bezel_artwork(path);
    else
        std::printf("quarrin: bezel artwork enabled with no image selected\n");
}

void builtin_8mb_ram_activate(void) { psx_mod_set_main_ram_8mb(1); }

void builtin_hd_textures_activate(void)
{
    char v[16];
    const bool replacements = !psx_mod_current_option_value("replacements", v, sizeof v) || std::strcmp(v, "true") == 0;
    const bool dump = psx_mod_current_option_value("dump", v, sizeof v) && std::strcmp(v, "true") == 0;
    psx_mod_set_hd_texture_pack("pack", replacements ? 1 : 0, dump ? 1 : 0);
}

void psx_register_builtin_speed_plugins(void)
{
    psx_mod_register_activation_plugin("psx.fast-loading", builtin_fast_loading_activate);
    psx_mod_register_activation_plugin("psx.cd-speed", builtin_cd_speed_activate);
}

void psx_register_builtin_pgxp_plugin(void) { psx_mod_register_activation_plugin("psx.pgxp", builtin_pgxp_activate); }

void psx_register_builtin_bezel_plugin(void) { psx_mod_register_activation_plugin("psx.bezel", builtin_bezel_activate); }

void psx_register_builtin_ram_plugins(void)
{
    psx_mod_register_activation_plugin("psx.8mb-ram", builtin_8mb_ram_activate);
}

void psx_register_builtin_hd_textures_plugin(void)
{
    psx_mod_register_activation_plugin("psx.hd-textures", builtin_hd_textures_activate);
}

}
