// The runtime preferences of game.toml: [localization], [runtime],
// [gorvane_timing], [video], [audio] and [controller], read into one record
// that start-up copies into its settings before settings.toml and the command
// line override them.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "config/toml_fwd.h"

namespace QuarrinV4 {

struct RuntimeConfig {
    struct LanguageOption {
        std::string code;
        std::string label;
    };
    // A route of known seek targets served at a sector budget once armed.
    struct WarmCdRoute {
        int32_t arm_lba = 0;              // 0..0x7FFFFFFF
        std::vector<int32_t> lbas;        // 1..64 entries, each 0..0x7FFFFFFF
        int32_t instant_max_per_frame = 32;  // 1..4096
    };

    // [localization], [runtime], [gorvane_timing]
    bool debug_port_set = false;
    uint16_t debug_port = 0;
    std::string language = "en";
    std::vector<LanguageOption> languages;
    bool window_title_set = false;
    std::string window_title;
    bool controller_set = false;
    std::string controller;  // "digital" or "dualshock"
    bool memcard_dir_set = false;
    std::filesystem::path memcard_dir;  // resolved against the project root
    bool disc_speed_set = false;
    std::string disc_speed;
    bool instant_max_per_frame_set = false;
    int32_t instant_max_per_frame = 0;
    std::vector<WarmCdRoute> warm_cd_routes;
    bool fast_boot = false;
    bool openbios = true;
    bool bios_hle = true;
    bool bios_hle_keep_intro = false;
    bool hide_hidden_mod_features = false;
    bool hle_scheduler = true;
    bool overlay_cache = false;
    bool overlay_capture_history = false;
    std::string overlay_capture_persist_dir;  // project-relative
    bool turbo_loads = false;  // obsolete: only the presence flags are used
    bool turbo_loads_set = false;
    bool offer_turbo_loads = false;
    bool offer_turbo_loads_set = false;
    bool turbo_audio_sink = false;
    bool idle_skip = false;
    bool overlay_autocompile_cmd_set = false;  // text not empty
    std::string overlay_autocompile_cmd;
    bool overlay_autocompile_cmd_tcc_set = false;  // text not empty
    std::string overlay_autocompile_cmd_tcc;
    std::string overlay_backend;
    bool overlay_region_floor_set = false;
    uint32_t overlay_region_floor = 0;  // kept unmasked
    std::vector<uint32_t> overlay_native_block;
    bool gorvane_timing_set = false;
    std::string gorvane_timing_mode = "stock";
    int32_t gorvane_extra_early = 0;
    int32_t gorvane_extra_late = 0;

    // [video]
    int32_t supersampling = 1;
    int32_t depth24_trailing_margin = 8;
    int32_t internal_resolution = 0;  // 0 not set, 1 native, -1 display, 2..8640 lines
    int32_t resolution_reference_lines = 240;
    int32_t window_width = 0;  // 0 not set
    bool antialiasing = true;
    int32_t texture_filtering = 0;  // 0 nearest, 1 bilinear
    int32_t fmv_filter = 0;         // 0 nearest, 1 bilinear, 2 sharp, 3 bicubic
    int32_t renderer = 1;           // 0 software, 1 opengl, 2 vulkan
    bool geometry_correction = false;
    bool perspective_texturing = false;
    bool pgxp_cpu_mode = false;
    double pgxp_tolerance = 0.5;
    bool pgxp_position_fallback = true;
    bool pgxp_preserve_projection = false;
    bool pgxp_mod_only = false;
    bool offer_vulkan = false;
    bool texture_window_batching = false;
    bool low_latency_input = true;
    int32_t vsync = 1;  // 1 on, 0 immediate, -1 adaptive
    bool frame_interpolation = false;
    int32_t frame_interpolation_fps = 0;  // 0 the display's rate, else >= 90
    bool offer_frame_interpolation = true;
    int32_t crt_filter = 0;  // 0 raw, 1 crt, 2 composite, 3 trinitron
    bool scanlines = false;
    double scanline_strength = 0.5;  // 0..1
    bool auto_skip_fmv = false;
    bool offer_skip_fmv = true;
    int32_t fmv_skip_total_table = 0;
    int32_t fmv_skip_movie_id = 0;
    int32_t fmv_skip_end_total = 0;
    bool fmv_skip_no_xa = false;
    int32_t fmv_skip_no_xa_hold = 4;  // vblanks, 4..3600
    int32_t aspect_num = 4;
    int32_t aspect_den = 3;

    // [audio]
    int32_t buffer_ms = 180;
    bool spu_hq = false;

    // [controller]
    bool pad_modes_set = false;
    int32_t p1_mode = 1;  // 1 analog, 2 digital
    int32_t p2_mode = 1;
    bool p1_device_set = false;  // text not empty
    bool p2_device_set = false;
    std::string p1_device;
    std::string p2_device;
    bool lock_mode = false;
    bool lock_device = false;
    bool deadzone_set = false;
    int32_t deadzone = 0;
    bool multitap_port_set = false;
    int32_t multitap_port = 1;
    bool multitap_analog_set = false;
    bool multitap_analog = true;
    bool legacy_pad_config = false;
    bool anti_deadzone_set = false;
    int32_t anti_deadzone = 0;
};

// Reads the runtime tables of a parsed game.toml document. Throws
// std::runtime_error naming the table and the value at the first bad value;
// a value of the wrong TOML type is the TOML library's own type error.
RuntimeConfig parse_runtime_block(const toml::value& root, const std::filesystem::path& project_root);

}  // namespace QuarrinV4
