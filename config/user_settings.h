// The player's settings.toml: preferences written by the launcher and read
// once at start-up, where they override game.toml. Every setting is a pair:
// `<field>_set` says the file supplied a valid value; the value holds its
// default while the flag is false. The reader is lenient: a bad key leaves
// only that setting unset.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

namespace QuarrinV4 {

constexpr int kSettingsPlayers = 5;

// Per-player key names, index 0 for player 1.
extern const char* const kDevKeys[kSettingsPlayers];     // "p1_device" ...
extern const char* const kModeKeys[kSettingsPlayers];    // "p1_mode" ...
extern const char* const kDzKeys[kSettingsPlayers];      // "p1_deadzone" ...
extern const char* const kAnalogKeys[kSettingsPlayers];  // "p1_analog" ... (read only)

struct UserSettings {
    bool parse_error = false;  // the file existed but was not valid TOML

    // [video]
    bool renderer_set = false;
    int32_t renderer = 1;  // 0 software, 1 opengl, 2 vulkan
    bool supersampling_set = false;
    int32_t supersampling = 1;
    bool internal_resolution_set = false;
    int32_t internal_resolution = 0;  // 1 native, -1 display, 2..8640 lines
    bool window_width_set = false;
    int32_t window_width = 1280;
    bool antialiasing_set = false;
    bool antialiasing = true;
    bool texture_filtering_set = false;
    int32_t texture_filtering = 0;
    bool fmv_filter_set = false;
    int32_t fmv_filter = 0;
    bool geometry_correction_set = false;
    bool geometry_correction = false;
    bool perspective_texturing_set = false;
    bool perspective_texturing = false;
    bool crt_filter_set = false;
    int32_t crt_filter = 0;
    bool scanlines_set = false;
    bool scanlines = false;
    bool scanline_strength_set = false;
    double scanline_strength = 0.5;
    bool fov_scale_set = false;
    double fov_scale = 1.0;
    bool auto_skip_fmv_set = false;
    bool auto_skip_fmv = false;
    bool turbo_loads_set = false;  // obsolete: never written back
    bool turbo_loads = false;
    bool fast_boot_set = false;
    bool fast_boot = false;
    bool bios_hle_set = false;
    bool bios_hle = false;
    bool fullscreen_set = false;
    int32_t fullscreen = 0;  // 0 windowed, 1 borderless, 2 exclusive
    bool low_latency_input_set = false;
    bool low_latency_input = true;
    bool vsync_set = false;
    int32_t vsync = 1;  // 1 on, 0 immediate, -1 adaptive
    bool frame_interpolation_set = false;
    bool frame_interpolation = false;
    bool frame_interpolation_fps_set = false;
    int32_t frame_interpolation_fps = 0;
    // [launcher], [netplay]
    bool skip_launcher_set = false;
    bool skip_launcher = false;
    bool player_name_set = false;
    std::string player_name;
    bool lobby_url_set = false;
    std::string lobby_url;
    // [video] again
    bool aspect_ratio_set = false;
    int32_t aspect_num = 4;
    int32_t aspect_den = 3;
    bool adaptive_view_set = false;
    bool adaptive_view = false;
    bool rewind_set = false;
    bool rewind = false;
    bool rewind_depth_set = false;
    int32_t rewind_depth = 50;  // 50, 100, 150 or 200
    bool rewind_interval_set = false;
    int32_t rewind_interval = 15;  // 1, 4, 8, 12 or 15
    // [hotkeys]: pad hotkey codes
    bool rewind_pad_set = false;
    int32_t rewind_pad = 1272;
    bool save_state_menu_pad_set = false;
    int32_t save_state_menu_pad = 2040;
    bool fast_forward_pad_set = false;
    int32_t fast_forward_pad = 1528;
    bool fast_forward_toggle_pad_set = false;
    int32_t fast_forward_toggle_pad = 0;
    // [audio]
    bool spu_hq_set = false;
    bool spu_hq = false;
    bool frequency_set = false;
    int32_t frequency = 44100;
    // [bios], [disc], [memcard]
    bool bios_path_set = false;
    std::filesystem::path bios_path;
    bool disc_path_set = false;
    std::filesystem::path disc_path;
    bool disc_selected_set = false;
    int32_t disc_selected = 1;  // 1-based
    bool memcard_dir_set = false;
    std::filesystem::path memcard_dir;
    bool memcard_card1_set = false;
    std::filesystem::path memcard_card1;
    bool memcard_card2_set = false;
    std::filesystem::path memcard_card2;
    bool memcard_enable1_set = false;
    bool memcard_enable1 = true;
    bool memcard_enable2_set = false;
    bool memcard_enable2 = true;
    // [controller], index 0 for player 1
    bool pad_device_set[kSettingsPlayers] = {};
    std::string pad_device[kSettingsPlayers] = {"keyboard", "none", "none", "none", "none"};
    bool pad_mode_set[kSettingsPlayers] = {};
    int32_t pad_mode[kSettingsPlayers] = {1, 1, 1, 1, 1};  // 1 analog, 2 digital
    bool pad_deadzone_set[kSettingsPlayers] = {};
    int32_t pad_deadzone[kSettingsPlayers] = {3277, 3277, 3277, 3277, 3277};
    bool deadzone_set = false;
    int32_t deadzone = 3277;
    bool multitap_set = false;
    bool multitap = true;
    bool multitap_analog_set = false;
    bool multitap_analog = true;
    // [localization], [gorvane_timing]
    bool language_set = false;
    std::string language = "en";
    bool gorvane_timing_mode_set = false;
    std::string gorvane_timing_mode = "stock";
    bool gorvane_extra_early_set = false;
    int32_t gorvane_extra_early = 0;
    bool gorvane_extra_late_set = false;
    int32_t gorvane_extra_late = 0;

    bool operator==(const UserSettings&) const = default;
};

// Reads settings.toml. A missing file or an empty path gives the defaults; a
// syntax error gives the defaults with `parse_error`; a bad key leaves that
// setting unset. Throws the TOML library's type error only for a section name
// that holds something other than a table.
UserSettings load_user_settings(const std::filesystem::path& path);

// Writes the settings in the launcher's layout, only the settings whose flag
// is set; paths inside the file's folder are written relative to it. The file
// is replaced atomically. Returns false when it cannot be written (the old
// file then stays as it was).
bool save_user_settings(const std::filesystem::path& path, const UserSettings& settings);

}  // namespace QuarrinV4
