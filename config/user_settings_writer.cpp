// settings.toml writer, in the launcher's layout. Only set values are
// written, and what is written reads back to the same settings: text is
// escaped for TOML, doubles keep their value and their float form.
#include "config/user_settings.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "config/host_path.h"
#include "config/small_parsers.h"
#include "config/video_values.h"
#include "platform/atomic_file.h"

namespace QuarrinV4 {
namespace {

// Collects the whole file as text in out, one helper call per line. A text that cannot be written
// only clears ok and nothing here sets it back, so callers need not test each line:
// save_user_settings looks at ok once, after the last section and before the file is written.
class Writer {
public:
    std::string out;
    bool ok = true;  // false once a text cannot be written as TOML

    // The prefix goes out as it stands, so it has to carry the key, its padding and the equals
    // sign, and the value must already be in TOML form. Only text() quotes and escapes.
    void line(const char* prefix, const std::string& value) { out.append(prefix).append(value).append("\n"); }
    void integer(const char* prefix, int64_t v) { line(prefix, std::to_string(v)); }
    void boolean(const char* prefix, bool v) { line(prefix, v ? "true" : "false"); }
    void number(const char* prefix, double v) { line(prefix, format_double(v)); }
    void text(const char* prefix, const std::string& v) { line(prefix, quote(v)); }

    // A TOML basic string. TOML text must be UTF-8: a text that is not cannot
    // be written without losing it, so the whole save is refused.
    std::string quote(const std::string& s)
    {
        std::string q = "\"";
        for (size_t i = 0; i < s.size();) {
            // A length of 0 means no valid sequence starts at i; otherwise i moves on by the full
            // length, so the tests below see the first byte of a sequence and never a byte from
            // its middle.
            const size_t n = utf8_sequence(s, i);
            if (n == 0) {
                ok = false;
                // The empty string only completes the line. It cannot reach the file, because the
                // cleared ok makes save_user_settings return before it writes.
                return "\"\"";
            }
            const unsigned char c = (unsigned char)s[i];
            // A multi-byte sequence is copied whole, since a TOML basic string takes non-ASCII
            // characters unescaped.
            if (n > 1) {
                q.append(s, i, n);
            } else if (c == '"') {
                q += "\\\"";
            } else if (c == '\\') {
                q += "\\\\";
            } else if (c == '\n') {
                q += "\\n";
            } else if (c == '\t') {
                q += "\\t";
            } else if (c == '\r') {
                q += "\\r";
            } else if (c < 0x20 || c == 0x7F) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04X", c);
                q += esc;
            } else {
                q += (char)c;
            }
            i += n;
        }
        return q + "\"";
    }

    // Six significant digits when they keep the value, else the shortest
    // form that does; always in float form, since a plain "1" reads back as
    // an integer.
    static std::string format_double(double v)
    {
        // NaN and the infinities are spelled out first, in TOML's own words. NaN would also fail
        // the comparison below, as it is not equal even to itself.
        if (std::isnan(v)) return "nan";
        if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
        char buf[64];
        // to_chars and from_chars ignore the locale, so the decimal separator is a point on any
        // system.
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 6);
        double back = 0;
        std::from_chars(buf, r.ptr, back);
        // 0.35 survives six digits and stays "0.35". 0.123456789 comes out as "0.123457", which
        // reads back as another value, so it is printed again in the shortest form that gives the
        // same double.
        if (back != v) r = std::to_chars(buf, buf + sizeof buf, v);
        std::string s(buf, r.ptr);
        // "1" becomes "1.0", while "1e+20" is left alone because an exponent already makes it a
        // float in TOML.
        if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
        return s;
    }
};

// The [video] header is written even when no key follows it. Each key depends on its own _set
// flag, so an unset value leaves no line behind.
void write_video(Writer& w, const UserSettings& u)
{
    w.out += "[video]\n";
    // Only 2 and 1 have names of their own; any other number is written as "software".
    if (u.renderer_set)
        w.text("renderer          = ", u.renderer == 2 ? "vulkan" : u.renderer == 1 ? "opengl" : "software");
    if (u.supersampling_set) w.integer("supersampling     = ", u.supersampling);
    if (u.internal_resolution_set) {
        // A preset by its key, other line counts as a number; nothing else.
        const int32_t ir = u.internal_resolution;
        // 2160 is written as "4k", 1 as "native" and -1 as "display", while 900 goes out as a bare
        // integer. A value such as 0 or 9000 leaves the key out although its flag is set.
        if (const PsxIrPreset* p = psx_ir_preset_for_lines(ir)) w.text("internal_resolution = ", p->key);
        else if (ir >= 2 && ir <= 8640) w.integer("internal_resolution = ", ir);
    }
    if (u.window_width_set) w.integer("window_width      = ", u.window_width);
    if (u.antialiasing_set) w.boolean("antialiasing      = ", u.antialiasing);
    if (u.texture_filtering_set) w.text("texture_filtering = ", u.texture_filtering == 0 ? "nearest" : "bilinear");
    if (u.fmv_filter_set) {
        static const char* const names[] = {"nearest", "bilinear", "sharp"};
        // The range test keeps the index inside the three names; 3 and anything else outside them
        // becomes "bicubic".
        w.text("fmv_filter        = ", u.fmv_filter >= 0 && u.fmv_filter < 3 ? names[u.fmv_filter] : "bicubic");
    }
    if (u.geometry_correction_set) w.boolean("geometry_correction   = ", u.geometry_correction);
    if (u.perspective_texturing_set) w.boolean("perspective_texturing = ", u.perspective_texturing);
    if (u.crt_filter_set) {
        static const char* const names[] = {"raw", "crt", "composite", "trinitron"};
        // 0 and values outside 1..3 both end as "raw".
        w.text("crt_filter        = ", u.crt_filter >= 1 && u.crt_filter <= 3 ? names[u.crt_filter] : "raw");
    }
    if (u.scanlines_set) w.boolean("scanlines         = ", u.scanlines);
    if (u.scanline_strength_set) w.number("scanline_strength = ", u.scanline_strength);
    if (u.fov_scale_set) w.number("fov_scale         = ", u.fov_scale);
    if (u.auto_skip_fmv_set) w.boolean("auto_skip_fmv     = ", u.auto_skip_fmv);
    // turbo_loads is obsolete and dropped on save.
    if (u.fast_boot_set) w.boolean("fast_boot         = ", u.fast_boot);
    if (u.bios_hle_set) w.boolean("bios_hle          = ", u.bios_hle);
    if (u.fullscreen_set) w.integer("fullscreen        = ", u.fullscreen);
    if (u.low_latency_input_set) w.boolean("low_latency_input = ", u.low_latency_input);
    // The sign decides: 0 is "immediate", any negative value "adaptive" and any positive one "on".
    if (u.vsync_set) w.text("vsync             = ", u.vsync == 0 ? "immediate" : u.vsync < 0 ? "adaptive" : "on");
    if (u.frame_interpolation_set) w.boolean("frame_interpolation = ", u.frame_interpolation);
    if (u.frame_interpolation_fps_set) w.integer("frame_interpolation_fps = ", u.frame_interpolation_fps);
    // Written as one quoted W:H text such as "16:9", the spelling parse_aspect_ratio takes.
    if (u.aspect_ratio_set)
        w.text("aspect_ratio      = ", std::to_string(u.aspect_num) + ":" + std::to_string(u.aspect_den));
    if (u.adaptive_view_set) w.boolean("adaptive_view     = ", u.adaptive_view);
    if (u.rewind_set) w.boolean("rewind            = ", u.rewind);
    if (u.rewind_depth_set) w.integer("rewind_depth      = ", u.rewind_depth);
    if (u.rewind_interval_set) w.integer("rewind_interval   = ", u.rewind_interval);
}

// Unlike [video], this section is left out entirely when none of its values is set. A new key must
// also be added to the test at the top, or it is lost whenever it is the only one set.
void write_controller(Writer& w, const UserSettings& u)
{
    bool any = u.deadzone_set || u.multitap_set || u.multitap_analog_set;
    for (int i = 0; i < kSettingsPlayers; i++) any = any || u.pad_device_set[i] || u.pad_mode_set[i] || u.pad_deadzone_set[i];
    if (!any) return;
    w.out += "\n[controller]\n";
    for (int i = 0; i < kSettingsPlayers; i++) {
        // The joined key is a temporary that lives until the end of the full statement, so the
        // pointer from c_str() stays valid throughout the call.
        if (u.pad_device_set[i]) w.text((std::string(kDevKeys[i]) + " = ").c_str(), u.pad_device[i]);
        if (u.pad_mode_set[i]) w.text((std::string(kModeKeys[i]) + "   = ").c_str(), pad_mode_to_string(u.pad_mode[i]));
        if (u.pad_deadzone_set[i]) w.integer((std::string(kDzKeys[i]) + " = ").c_str(), u.pad_deadzone[i]);
    }
    if (u.multitap_set) w.boolean("multitap  = ", u.multitap);
    if (u.multitap_analog_set) w.boolean("multitap_analog = ", u.multitap_analog);
    // The global dead zone is written as held: it stands in for every player
    // without a value of their own when the file is read back.
    if (u.deadzone_set) w.integer("deadzone  = ", u.deadzone);
}

}  // namespace

// Builds the complete text in memory and writes it in a single call at the end. A TOML key belongs
// to the last header before it, so each section's keys must directly follow its header. Returns
// false when a text is not valid UTF-8 or when the write fails.
bool save_user_settings(const std::filesystem::path& path, const UserSettings& u)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    // The folder is made absolute because it is the base that stored paths are made relative to.
    // The error_code overloads report through ec instead of throwing, and a folder that cannot be
    // created does not end the save here: the result comes from the write.
    const fs::path folder = fs::absolute(path, ec).parent_path();
    if (!ec && !folder.empty()) fs::create_directories(folder, ec);

    Writer w;
    // Stored paths go through relative_to_folder against the settings folder and then get forward
    // slashes, so cards\one.mcr is written as cards/one.mcr and needs no escaping for its
    // separators.
    auto path_text = [&](const fs::path& p) {
        std::string s = relative_to_folder(p, folder).string();
        for (char& c : s)
            if (c == '\\') c = '/';
        return s;
    };

    w.out += "# quarrin user settings - written by the launcher. Safe to hand-edit.\n";
    w.out += "# Overrides the bundled game.toml; the command line overrides this file.\n\n";
    write_video(w, u);

    // Written even when empty, like [video]; the sections after it appear only when they have a
    // key to hold.
    w.out += "\n[audio]\n";
    if (u.frequency_set) w.integer("frequency = ", u.frequency);
    if (u.spu_hq_set) w.boolean("spu_hq = ", u.spu_hq);

    if (u.rewind_pad_set || u.save_state_menu_pad_set || u.fast_forward_pad_set || u.fast_forward_toggle_pad_set) {
        w.out += "\n[hotkeys]\n";
        if (u.rewind_pad_set) w.integer("rewind_pad = ", u.rewind_pad);
        if (u.save_state_menu_pad_set) w.integer("save_state_menu_pad = ", u.save_state_menu_pad);
        if (u.fast_forward_pad_set) w.integer("fast_forward_pad = ", u.fast_forward_pad);
        if (u.fast_forward_toggle_pad_set) w.integer("fast_forward_toggle_pad = ", u.fast_forward_toggle_pad);
    }
    if (u.skip_launcher_set) {
        w.out += "\n[launcher]\n";
        w.boolean("skip_launcher = ", u.skip_launcher);
    }
    // An empty name or address counts as not set. Both are decided before the header, so [netplay]
    // is never written without a key.
    const bool name = u.player_name_set && !u.player_name.empty();
    const bool lobby = u.lobby_url_set && !u.lobby_url.empty();
    if (name || lobby) {
        w.out += "\n[netplay]\n";
        if (name) w.text("player_name = ", u.player_name);
        if (lobby) w.text("lobby_url = ", u.lobby_url);
    }
    if (u.bios_path_set) {
        w.out += "\n[bios]\n";
        w.text("path = ", path_text(u.bios_path));
    }
    if (u.disc_path_set || u.disc_selected_set) {
        w.out += "\n[disc]\n";
        if (u.disc_path_set) w.text("path = ", path_text(u.disc_path));
        if (u.disc_selected_set) w.integer("selected = ", u.disc_selected);
    }
    // This condition has to name the flag of each key in the block, since a key missing from it
    // would be dropped when set alone.
    if (u.memcard_dir_set || u.memcard_card1_set || u.memcard_card2_set || u.memcard_enable1_set ||
        u.memcard_enable2_set) {
        w.out += "\n[memcard]\n";
        if (u.memcard_dir_set) w.text("dir     = ", path_text(u.memcard_dir));
        if (u.memcard_card1_set) w.text("card1   = ", path_text(u.memcard_card1));
        if (u.memcard_card2_set) w.text("card2   = ", path_text(u.memcard_card2));
        if (u.memcard_enable1_set) w.boolean("enable1 = ", u.memcard_enable1);
        if (u.memcard_enable2_set) w.boolean("enable2 = ", u.memcard_enable2);
    }
    write_controller(w, u);
    if (u.language_set) {
        w.out += "\n[localization]\n";
        w.text("language = ", u.language);
    }
    if (u.gorvane_timing_mode_set || u.gorvane_extra_early_set || u.gorvane_extra_late_set) {
        w.out += "\n[gorvane_timing]\n";
        if (u.gorvane_timing_mode_set) w.text("mode = ", u.gorvane_timing_mode);
        if (u.gorvane_extra_early_set) w.integer("extra_early = ", u.gorvane_extra_early);
        if (u.gorvane_extra_late_set) w.integer("extra_late = ", u.gorvane_extra_late);
    }
    // One unwritable text in any section refuses the whole save, and atomic_write_file is then not
    // called.
    if (!w.ok) return false;
    return Quarrin::atomic_write_file(path.string(), w.out);
}

}  // namespace QuarrinV4
