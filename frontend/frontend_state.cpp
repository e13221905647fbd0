#include "frontend/frontend_state.h"

// Defined in one unit so that they are constructed in this order and
// destroyed in the reverse order after the entry returns.

uint8_t g_headless = 0;
uint8_t g_hidden_window = 0;

Smooth60State g_smooth_60_state;
std::string s_fps_base_title;
std::string g_bezel_path;
int32_t g_mod_controller_mode_override[5] = {-1, -1, -1, -1, -1};
std::string s_picker_game_name = "Quarrin";
std::unordered_map<std::string, std::string> g_disc_serials;
std::unordered_map<std::string, std::string> g_disc_netplay_fps;
std::string s_bundled_bios_rel = "bios/openbios.bin";
std::string s_bios_exe_dir;
PsxButtonMapTable controller_map = psx_button_map_rows();
std::unordered_map<std::string, PsxButtonMapTable> controller_maps_by_guid;
PsxNetplayDiscExpect g_netplay_disc_expect;
std::string g_session_disc_fp;
std::string g_launcher_disc_path;
