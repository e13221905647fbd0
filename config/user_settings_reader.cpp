// settings.toml reader. Lenient by design: the launcher or a hand edit may
// leave a bad value, which must cost only that one setting.
#include "config/user_settings.h"

#include <cstdlib>
#include <initializer_list>
#include <system_error>

#include <toml.hpp>

#include "config/small_parsers.h"
#include "config/toml_values.h"
#include "config/video_values.h"

namespace QuarrinV4 {

// The position in each of these four tables is also the index into the per-player arrays of
// UserSettings, so the order must stay the same in all of them. The extern declarations in the
// header give the tables external linkage, which const arrays would not have by themselves.
const char* const kDevKeys[kSettingsPlayers] = {"p1_device", "p2_device", "p3_device", "p4_device", "p5_device"};
const char* const kModeKeys[kSettingsPlayers] = {"p1_mode", "p2_mode", "p3_mode", "p4_mode", "p5_mode"};
const char* const kDzKeys[kSettingsPlayers] = {"p1_deadzone", "p2_deadzone", "p3_deadzone", "p4_deadzone",
                                               "p5_deadzone"};
const char* const kAnalogKeys[kSettingsPlayers] = {"p1_analog", "p2_analog", "p3_analog", "p4_analog", "p5_analog"};

namespace {

using Section = toml::value;

// Fetches the key as T. The containment test is outside the guard, so a
// section that is not a table throws; a value of another type counts as absent.
template <typename T>
bool fetch(const Section& s, const char* key, T& out)
{
    if (!s.contains(key)) return false;
    try {
        // The assignment happens only after the lookup has succeeded, so a value of the wrong type
        // leaves `out` as the caller had it.
        out = toml::find<T>(s, key);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Value and flag change together or not at all, so a missing or mistyped key keeps the default
// from UserSettings. The other helpers that take a `set` flag keep the same rule.
void read_bool(const Section& s, const char* key, bool& set, bool& value)
{
    bool v = false;
    if (fetch(s, key, v)) {
        value = v;
        set = true;
    }
}

// An integer within lo..hi on its full 64-bit value.
void read_ranged(const Section& s, const char* key, int64_t lo, int64_t hi, bool& set, int32_t& value)
{
    int64_t v = 0;
    // The test comes before the narrowing. 4294967297 would become 1 as 32 bits and pass for a
    // supersampling of 1, but here it is above 32 and is dropped.
    if (fetch(s, key, v) && v >= lo && v <= hi) {
        value = (int32_t)v;
        set = true;
    }
}

// Low 32 bits of a TOML integer.
bool read_low32(const Section& s, const char* key, int32_t& out)
{
    int64_t v = 0;
    if (!fetch(s, key, v)) return false;
    // Nothing is rejected for size: 4294967416 comes out as 120. Callers therefore apply their own
    // test or correction to the narrowed number.
    out = (int32_t)v;
    return true;
}

void read_word(const Section& s, const char* key, std::initializer_list<std::pair<const char*, int32_t>> words,
               bool& set, int32_t& value)
{
    std::string text;
    if (!fetch(s, key, text)) return;
    for (const auto& [word, code] : words) {
        // The match is exact, including case, so "OpenGL" leaves the renderer unset. Several words
        // may share one code, as "on" and "vsync" do.
        if (text == word) {
            value = code;
            set = true;
            return;
        }
    }
}

void read_text(const Section& s, const char* key, bool& set, std::string& value)
{
    std::string text;
    // Empty text counts as no value, so a key left blank does not override anything.
    if (fetch(s, key, text) && !text.empty()) {
        value = std::move(text);
        set = true;
    }
}

void read_path(const Section& s, const char* key, bool& set, std::filesystem::path& value)
{
    std::string text;
    if (fetch(s, key, text) && !text.empty()) {
        // The path is kept as written. A relative one is not resolved against any folder here.
        value = std::filesystem::path(text);
        set = true;
    }
}

// The nearest candidate; the smaller one on a tie.
int32_t snap(int32_t v, std::initializer_list<int32_t> candidates)
{
    int32_t best = *candidates.begin();
    int64_t best_diff = INT64_MAX;
    for (int32_t c : candidates) {
        // The subtraction is done in 64 bits because a value near the lower 32-bit limit minus a
        // candidate would overflow an int.
        const int64_t d = std::llabs((int64_t)v - c);
        // The strict comparison keeps the earlier candidate on a tie, so the lists must be in
        // ascending order for the smaller one to win. For 75 against 50 and 100 both distances are
        // 25 and 50 stays.
        if (d < best_diff) {
            best = c;
            best_diff = d;
        }
    }
    return best;
}

void read_video(const Section& s, UserSettings& u)
{
    read_word(s, "renderer", {{"software", 0}, {"opengl", 1}, {"vulkan", 2}}, u.renderer_set, u.renderer);
    read_ranged(s, "supersampling", 1, 32, u.supersampling_set, u.supersampling);
    if (s.contains("internal_resolution")) {
        const toml::value& v = toml::find(s, "internal_resolution");
        int32_t ir = 0;
        // An integer counts only as a number of lines, so a plain 1 or -1 leaves the setting unset
        // even though the field uses those codes. Text goes to psx_ir_parse, which writes to a
        // local so that a refusal cannot disturb the field.
        if (v.is_integer() && v.as_integer() >= 2 && v.as_integer() <= 8640) {
            u.internal_resolution = (int32_t)v.as_integer();
            u.internal_resolution_set = true;
        } else if (v.is_string() && psx_ir_parse(v.as_string().str.c_str(), &ir)) {
            u.internal_resolution = ir;
            u.internal_resolution_set = true;
        }
    }
    read_ranged(s, "window_width", 640, 7680, u.window_width_set, u.window_width);
    read_bool(s, "antialiasing", u.antialiasing_set, u.antialiasing);
    read_word(s, "texture_filtering", {{"nearest", 0}, {"bilinear", 1}}, u.texture_filtering_set, u.texture_filtering);
    read_word(s, "fmv_filter", {{"nearest", 0}, {"bilinear", 1}, {"sharp", 2}, {"bicubic", 3}}, u.fmv_filter_set,
              u.fmv_filter);
    read_bool(s, "geometry_correction", u.geometry_correction_set, u.geometry_correction);
    read_bool(s, "perspective_texturing", u.perspective_texturing_set, u.perspective_texturing);
    read_word(s, "crt_filter", {{"raw", 0}, {"crt", 1}, {"composite", 2}, {"trinitron", 3}}, u.crt_filter_set,
              u.crt_filter);
    read_bool(s, "scanlines", u.scanlines_set, u.scanlines);
    double d = 0;
    if (fetch(s, "scanline_strength", d)) {
        // A number of any size counts as supplied, because it goes through clamp_strength instead
        // of being dropped for its range as read_ranged would do.
        u.scanline_strength = clamp_strength(d);
        u.scanline_strength_set = true;
    }
    if (s.contains("fov_scale")) {
        const toml::value& v = toml::find(s, "fov_scale");
        // Both number types are accepted because a scale written as 1 is a TOML integer, which a
        // lookup as double would refuse.
        if (v.is_floating() || v.is_integer()) {
            u.fov_scale = v.is_floating() ? v.as_floating() : (double)v.as_integer();
            u.fov_scale_set = true;
        }
    }
    read_bool(s, "auto_skip_fmv", u.auto_skip_fmv_set, u.auto_skip_fmv);
    read_bool(s, "turbo_loads", u.turbo_loads_set, u.turbo_loads);
    read_bool(s, "fast_boot", u.fast_boot_set, u.fast_boot);
    read_bool(s, "bios_hle", u.bios_hle_set, u.bios_hle);
    if (read_low32(s, "fullscreen", u.fullscreen)) {
        // The unsigned comparison catches negative numbers too: -1 becomes 0xFFFFFFFF. Such a
        // value becomes 0 and still counts as supplied, so it overrides with windowed mode instead
        // of leaving the setting unset.
        if ((uint32_t)u.fullscreen > 2) u.fullscreen = 0;
        u.fullscreen_set = true;
    }
    read_bool(s, "low_latency_input", u.low_latency_input_set, u.low_latency_input);
    read_word(s, "vsync", {{"on", 1}, {"vsync", 1}, {"off", 0}, {"immediate", 0}, {"adaptive", -1}}, u.vsync_set,
              u.vsync);
    read_bool(s, "frame_interpolation", u.frame_interpolation_set, u.frame_interpolation);
    int32_t n = 0;
    // 60 is dropped, since only 0 and rates from 90 up are accepted. The scratch variable n is
    // reused below, but each use depends on a successful read that has just overwritten it.
    if (read_low32(s, "frame_interpolation_fps", n) && (n == 0 || n >= 90)) {
        u.frame_interpolation_fps = n;
        u.frame_interpolation_fps_set = true;
    }
    std::string text;
    if (fetch(s, "aspect_ratio", text) && parse_aspect_ratio(text, &u.aspect_num, &u.aspect_den))
        u.aspect_ratio_set = true;
    read_bool(s, "adaptive_view", u.adaptive_view_set, u.adaptive_view);
    read_bool(s, "rewind", u.rewind_set, u.rewind);
    if (read_low32(s, "rewind_depth", n)) {
        // Unlike the frame rate above, an odd number is moved to the nearest step and counts as
        // supplied: 120 becomes 100, 20 away rather than 30.
        u.rewind_depth = snap(n, {50, 100, 150, 200});
        u.rewind_depth_set = true;
    }
    if (read_low32(s, "rewind_interval", n)) {
        // 10 is two away from both 8 and 12 and becomes 8.
        u.rewind_interval = snap(n, {1, 4, 8, 12, 15});
        u.rewind_interval_set = true;
    }
}

void read_audio(const Section& s, UserSettings& u)
{
    int32_t f = 0;
    // An unlisted rate is dropped, not moved to the nearest one, so 22050 leaves the default 44100
    // and its flag down.
    if (read_low32(s, "frequency", f) && (f == 32000 || f == 32040 || f == 44100 || f == 48000)) {
        u.frequency = f;
        u.frequency_set = true;
    }
    read_bool(s, "spu_hq", u.spu_hq_set, u.spu_hq);
}

void read_hotkeys(const Section& s, UserSettings& u)
{
    constexpr int64_t kMaxCode = 2098151;
    // 0 is within the range, so it is stored and raises the flag like any other code. A code above
    // the limit leaves the default binding.
    read_ranged(s, "rewind_pad", 0, kMaxCode, u.rewind_pad_set, u.rewind_pad);
    read_ranged(s, "save_state_menu_pad", 0, kMaxCode, u.save_state_menu_pad_set, u.save_state_menu_pad);
    read_ranged(s, "fast_forward_pad", 0, kMaxCode, u.fast_forward_pad_set, u.fast_forward_pad);
    read_ranged(s, "fast_forward_toggle_pad", 0, kMaxCode, u.fast_forward_toggle_pad_set, u.fast_forward_toggle_pad);
}

void read_disc(const Section& s, UserSettings& u)
{
    read_path(s, "path", u.disc_path_set, u.disc_path);
    if (read_low32(s, "selected", u.disc_selected)) {
        // Discs are counted from 1, so 0 and negative numbers select the first disc and still
        // count as supplied. No upper limit is applied here.
        if (u.disc_selected < 2) u.disc_selected = 1;
        u.disc_selected_set = true;
    }
}

void read_memcard(const Section& s, UserSettings& u)
{
    read_path(s, "dir", u.memcard_dir_set, u.memcard_dir);
    read_path(s, "card1", u.memcard_card1_set, u.memcard_card1);
    read_path(s, "card2", u.memcard_card2_set, u.memcard_card2);
    read_bool(s, "enable1", u.memcard_enable1_set, u.memcard_enable1);
    read_bool(s, "enable2", u.memcard_enable2_set, u.memcard_enable2);
}

void read_gorvane(const Section& s, UserSettings& u)
{
    std::string mode;
    if (fetch(s, "mode", mode)) {
        // Lower-casing first lets "Easy" match, and the lower-case form is what gets stored. An
        // unknown mode leaves the mode unset but does not stop the two extra values below from
        // being read.
        mode = toml_values::lowercase(mode);
        for (const char* m : {"off", "easy", "stock", "medium", "custom", "permissive"}) {
            if (mode == m) {
                u.gorvane_timing_mode = mode;
                u.gorvane_timing_mode_set = true;
            }
        }
    }
    read_ranged(s, "extra_early", 0, 60, u.gorvane_extra_early_set, u.gorvane_extra_early);
    read_ranged(s, "extra_late", 0, 60, u.gorvane_extra_late_set, u.gorvane_extra_late);
}

void read_controller(const Section& s, UserSettings& u)
{
    for (int i = 0; i < kSettingsPlayers; i++) {
        read_text(s, kDevKeys[i], u.pad_device_set[i], u.pad_device[i]);
        bool analog = false;
        // The boolean key is read before the mode key so that the mode wins when both are present.
        // With p1_analog = false and p1_mode = "analog", player 1 ends up analog.
        if (fetch(s, kAnalogKeys[i], analog)) {
            u.pad_mode[i] = analog ? kPadModeAnalog : kPadModeDigital;
            u.pad_mode_set[i] = true;
        }
        std::string mode;
        if (fetch(s, kModeKeys[i], mode)) {
            // Unknown text falls back to analog and still raises the flag, so a misspelt mode also
            // replaces what the boolean key had set.
            u.pad_mode[i] = pad_mode_from_settings_string(mode, kPadModeAnalog);
            u.pad_mode_set[i] = true;
        }
        read_ranged(s, kDzKeys[i], 0, 32767, u.pad_deadzone_set[i], u.pad_deadzone[i]);
    }
    read_bool(s, "multitap", u.multitap_set, u.multitap);
    read_bool(s, "multitap_analog", u.multitap_analog_set, u.multitap_analog);
    read_ranged(s, "deadzone", 0, 32767, u.deadzone_set, u.deadzone);
    if (!u.deadzone_set) return;
    // The global dead zone stands in for every player without one of their own.
    for (int i = 0; i < kSettingsPlayers; i++) {
        // This has to run after all the players' own keys are read. With deadzone = 5000 and
        // p2_deadzone = 0, player 2 keeps 0 and the others get 5000. An own value outside 0..32767
        // never raised its flag, so that player gets the global one too.
        if (!u.pad_deadzone_set[i]) {
            u.pad_deadzone[i] = u.deadzone;
            u.pad_deadzone_set[i] = true;
        }
    }
}

}  // namespace

UserSettings load_user_settings(const std::filesystem::path& path)
{
    UserSettings u;
    if (path.empty()) return u;
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(path, ec);
    // A status that cannot be read is treated like a missing file: defaults, with parse_error left
    // false.
    if (ec || !std::filesystem::exists(st)) return u;
    toml::value root;
    try {
        root = toml_values::parse_document_file(path.string());
    } catch (const std::exception&) {
        u.parse_error = true;
        return u;
    }
    // The sections are read outside the guard above, which is how a section name holding a plain
    // value gets its type error out to the caller. Each reader fills its own fields, so the order
    // of the calls below does not matter.
    auto visit = [&](const char* name, auto&& read) {
        if (root.contains(name)) read(toml::find(root, name), u);
    };
    visit("video", read_video);
    visit("audio", read_audio);
    visit("hotkeys", read_hotkeys);
    visit("launcher", [](const Section& s, UserSettings& u) { read_bool(s, "skip_launcher", u.skip_launcher_set, u.skip_launcher); });
    visit("netplay", [](const Section& s, UserSettings& u) {
        read_text(s, "player_name", u.player_name_set, u.player_name);
        read_text(s, "lobby_url", u.lobby_url_set, u.lobby_url);
    });
    visit("bios", [](const Section& s, UserSettings& u) { read_path(s, "path", u.bios_path_set, u.bios_path); });
    visit("disc", read_disc);
    visit("memcard", read_memcard);
    visit("localization", [](const Section& s, UserSettings& u) { read_text(s, "language", u.language_set, u.language); });
    visit("gorvane_timing", read_gorvane);
    visit("controller", read_controller);
    return u;
}

}  // namespace QuarrinV4
