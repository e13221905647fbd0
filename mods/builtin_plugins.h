// The general-purpose plug-ins built into the program, each an activation
// entry that hands a package's options to a front-end or device setting:
// "psx.fast-loading", "psx.cd-speed", "psx.pgxp", "psx.bezel",
// "psx.8mb-ram" and "psx.hd-textures". They register from static
// initialisers before main; the registration functions are idempotent.
#pragma once

extern "C" {

void psx_register_builtin_speed_plugins(void);
void psx_register_builtin_pgxp_plugin(void);
void psx_register_builtin_bezel_plugin(void);
void psx_register_builtin_ram_plugins(void);
void psx_register_builtin_hd_textures_plugin(void);

void builtin_fast_loading_activate(void);
void builtin_cd_speed_activate(void);
void builtin_pgxp_activate(void);
void builtin_bezel_activate(void);
void builtin_8mb_ram_activate(void);
void builtin_hd_textures_activate(void);

}
