// The runtime tables of game.toml. Each table is read key by key in a fixed
// order, so the first bad value in that order is the one reported.
#include "config/runtime_config.h"

#include <cstdio>
#include <initializer_list>
#include <stdexcept>

#include <fmt/format.h>
#include <toml.hpp>

#include "config/host_path.h"
#include "config/small_parsers.h"
#include "config/toml_values.h"
#include "config/video_values.h"

namespace QuarrinV4 {
namespace {

using Table = toml::value;

// Throws std::runtime_error and never returns, so code after a failed test can rely on the value.
// Readers that receive their message as a parameter throw directly through fmt::runtime instead.
template <typename... Args>
[[noreturn]] void fail(fmt::format_string<Args...> f, Args&&... args)
{
    throw std::runtime_error(fmt::format(f, std::forward<Args>(args)...));
}

// Calls `fn` with the key's value when the table holds it; a section that is
// not a table throws the library's type error here.
template <typename Fn>
void with(const Table& t, const char* key, Fn&& fn)
{
    // For a missing key nothing is called, so the destination keeps the default or the value an
    // earlier key gave it.
    if (t.contains(key)) fn(toml::find(t, key));
}

void read_bool(const Table& t, const char* key, bool& out)
{
    // The library does not convert between types: a quoted "true" throws its type error rather
    // than counting as a boolean.
    with(t, key, [&](const toml::value& v) { out = toml::get<bool>(v); });
}

void read_string(const Table& t, const char* key, std::string& out)
{
    with(t, key, [&](const toml::value& v) { out = toml::get<std::string>(v); });
}

// Index of `text` among `words` (exact comparison), or -1.
int word_index(const std::string& text, std::initializer_list<const char*> words)
{
    // The position in the list is the value callers store, so inserting or reordering words
    // changes the meaning of the setting.
    int i = 0;
    for (const char* w : words) {
        if (text == w) return i;
        i++;
    }
    return -1;
}

// An integer tested on the full 64-bit value. `message` carries one {} for it.
bool read_ranged(const Table& t, const char* key, int64_t lo, int64_t hi, const char* message, int64_t& out)
{
    // The result says whether the key was present, not whether it was valid, and callers store it
    // in their _set flags. An out-of-range value throws before out is written.
    if (!t.contains(key)) return false;
    // Testing before narrowing matters: 4294967376 cut to 32 bits would be 80 and could pass as a
    // port number.
    const int64_t v = toml::find<toml::integer>(t, key);
    if (v < lo || v > hi) throw std::runtime_error(fmt::format(fmt::runtime(message), v));
    out = v;
    return true;
}

template <typename T>
bool read_ranged_to(const Table& t, const char* key, int64_t lo, int64_t hi, const char* message, T& out)
{
    int64_t v = 0;
    if (!read_ranged(t, key, lo, hi, message, v)) return false;
    // The cast has no check of its own, so lo and hi must both fit in T.
    out = (T)v;
    return true;
}

// ---- [localization] ----------------------------------------------------

void read_localization(const Table& t, RuntimeConfig& rc)
{
    read_string(t, "language", rc.language);
    // Read second, so "default" wins over "language" when both are given. A language in [runtime]
    // is read later still and replaces either one.
    read_string(t, "default", rc.language);
    if (!t.contains("languages")) return;
    const toml::value& list = toml::find(t, "languages");
    // A languages value that is not an array is ignored, whereas a key of the wrong type inside an
    // entry throws.
    if (!list.is_array()) return;
    for (const toml::value& entry : list.as_array()) {
        if (!entry.contains("code")) continue;
        RuntimeConfig::LanguageOption opt;
        opt.code = toml::find<std::string>(entry, "code");
        // The code doubles as the label when none is given. An entry whose code is missing or
        // empty is dropped without an error.
        opt.label = entry.contains("label") ? toml::find<std::string>(entry, "label") : opt.code;
        if (!opt.code.empty()) rc.languages.push_back(std::move(opt));
    }
}

// ---- [runtime] -----------------------------------------------------------

constexpr int64_t kMaxLba = 0x7FFFFFFF;

// Builds the route in a local and appends it only after every check, so rc never holds a partly
// read route. The label names the table in each message, which lets the single-table form and the
// list share this code.
void read_warm_route(const toml::value& route, const std::string& label, RuntimeConfig& rc)
{
    if (!route.contains("arm_lba") || !route.contains("lbas")) fail("{} arm_lba and lbas are required", label);
    RuntimeConfig::WarmCdRoute r;
    const int64_t arm = toml::find<toml::integer>(route, "arm_lba");
    if (arm < 0 || arm > kMaxLba) fail("{} arm_lba out of range: {}", label, arm);
    r.arm_lba = (int32_t)arm;
    const toml::array& lbas = toml::find(route, "lbas").as_array();
    // The lower limit also protects the duplicate test below, which calls front() on every stored
    // route.
    if (lbas.empty() || lbas.size() > 64) fail("{} lbas must contain 1..64 entries", label);
    for (const toml::value& e : lbas) {
        const int64_t lba = toml::get<toml::integer>(e);
        if (lba < 0 || lba > kMaxLba) fail("{} LBA out of range: {}", label, lba);
        r.lbas.push_back((int32_t)lba);
    }
    if (route.contains("instant_max_per_frame")) {
        const int64_t n = toml::find<toml::integer>(route, "instant_max_per_frame");
        if (n < 1 || n > 4096) fail("{} instant_max_per_frame out of range (1..4096): {}", label, n);
        r.instant_max_per_frame = (int32_t)n;
    }
    // Two routes clash when both the arm LBA and the first listed LBA agree. Arm 100 with [200,
    // 201] clashes with arm 100 and [200, 300], but not with arm 100 and [201].
    for (const RuntimeConfig::WarmCdRoute& old : rc.warm_cd_routes)
        if (old.arm_lba == r.arm_lba && old.lbas.front() == r.lbas.front())
            fail("{} duplicates route arm {} / first LBA {}", label, r.arm_lba, r.lbas.front());
    rc.warm_cd_routes.push_back(std::move(r));
}

void read_warm_routes(const Table& t, RuntimeConfig& rc)
{
    // The deprecated single table is still honoured and read first, so it heads the list and a
    // later entry that repeats it fails as the duplicate. It is not counted in the limit of 16
    // below.
    if (t.contains("warm_cd_route")) {
        std::fputs("quarrin: warning: [runtime.warm_cd_route] is deprecated; use [[runtime.warm_cd_routes]]\n",
                   stderr);
        read_warm_route(toml::find(t, "warm_cd_route"), "[runtime.warm_cd_route]", rc);
    }
    if (!t.contains("warm_cd_routes")) return;
    const toml::value& list = toml::find(t, "warm_cd_routes");
    if (!list.is_array() || list.as_array().empty() || list.as_array().size() > 16)
        fail("[[runtime.warm_cd_routes]] must contain 1..16 routes");
    size_t i = 0;
    for (const toml::value& route : list.as_array()) {
        if (!route.is_table()) fail("[[runtime.warm_cd_routes]] entries must be tables");
        // Entries are numbered from zero in messages, so the second route is reported as entry 1.
        read_warm_route(route, fmt::format("[[runtime.warm_cd_routes]] entry {}", i++), rc);
    }
}

// A folder inside the project, written relative to it.
void check_project_relative(const std::string& text, const char* name)
{
    // A TOML escape can put a NUL inside the string, and a C path call would stop reading there,
    // using a different path from the one checked.
    if (text.find('\0') != std::string::npos) fail("{} must not contain a NUL byte", name);
    // Stricter than host_path_is_absolute: a drive letter and colon are refused even without a
    // separator, so "C:name" fails here though that function calls it relative.
    const bool letter = !text.empty() && ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
    if ((!text.empty() && (text[0] == '/' || text[0] == '\\')) || (letter && text.size() > 1 && text[1] == ':'))
        fail("{} must be project-relative", name);
    // Tests each component whole, splitting at both kinds of separator. "a/../b" and "a\..\b" are
    // refused, while "a..b" passes. Even a ".." that would not leave the folder is refused.
    size_t start = 0;
    // The bound includes the text's end, so an empty string or a trailing separator yields one
    // last empty component, which passes. The step past the end then stops the loop.
    while (start <= text.size()) {
        size_t end = text.find_first_of("/\\", start);
        if (end == std::string::npos) end = text.size();
        if (text.compare(start, end - start, "..") == 0) fail("{} must stay inside the project", name);
        start = end + 1;
    }
}

void read_region_floor(const Table& t, RuntimeConfig& rc)
{
    if (!t.contains("overlay_region_floor")) return;
    const toml::value& v = toml::find(t, "overlay_region_floor");
    uint32_t floor = 0;
    // The floor may be a hex string or a TOML integer; both forms meet in the same physical range
    // test below.
    if (v.is_string()) {
        floor = parse_hex(v.as_string().str, "runtime.overlay_region_floor");
    } else {
        const int64_t n = toml::get<toml::integer>(v);
        // Checked before the cast, since 0x100010000 would otherwise shrink to 0x10000 and be
        // accepted.
        if (n < 0 || n > 0xFFFFFFFFll)
            fail("[runtime] overlay_region_floor out of range (0x10000..0x7FFFFF physical, KSEG0/KSEG1 prefix "
                 "allowed): {}",
                 n);
        floor = (uint32_t)n;
    }
    // The range applies to the address without its segment bits: 0x80010000 is tested as 0x10000
    // and passes, while 0x80800000 becomes 0x800000 and fails.
    const uint32_t phys = floor & 0x1FFFFFFFu;
    if (phys < 0x10000 || phys > 0x7FFFFF)
        fail("[runtime] overlay_region_floor out of range (0x10000..0x7FFFFF physical, KSEG0/KSEG1 prefix allowed): "
             "0x{:08X}",
             floor);
    // The value is stored as written, with any segment prefix, so code that needs a physical
    // address must mask it.
    rc.overlay_region_floor = floor;
    rc.overlay_region_floor_set = true;
}

// The _set flags let later code tell a configured value from a default that happens to be equal.
// Keys read without a flag simply overwrite the default, so their absence cannot be seen
// afterwards.
void read_runtime(const Table& t, const std::filesystem::path& project_root, RuntimeConfig& rc)
{
    read_string(t, "language", rc.language);
    rc.debug_port_set = read_ranged_to(t, "debug_port", 0, 65535, "[runtime] debug_port out of range (0..65535): {}",
                                       rc.debug_port);
    if (t.contains("window_title")) {
        rc.window_title = toml::find<std::string>(t, "window_title");
        rc.window_title_set = true;
    }
    if (t.contains("controller")) {
        // Lowercased before the test and stored that way, so "DualShock" is accepted and readers
        // only meet the two lowercase spellings.
        const std::string c = toml_values::lowercase(toml::find<std::string>(t, "controller"));
        if (c != "digital" && c != "dualshock") fail("[runtime] controller must be 'digital' or 'dualshock', got '{}'", c);
        rc.controller = c;
        rc.controller_set = true;
    }
    if (t.contains("memcard_dir")) {
        // A relative folder is taken from the project root, not from the directory the program was
        // started in, as long as the root is absolute.
        rc.memcard_dir = host_resolve(project_root, std::filesystem::path(toml::find<std::string>(t, "memcard_dir")));
        rc.memcard_dir_set = true;
    }
    if (t.contains("disc_speed")) {
        // Any string is accepted at this point; the text is kept as written and its meaning is not
        // checked here.
        rc.disc_speed = toml::find<std::string>(t, "disc_speed");
        rc.disc_speed_set = true;
    }
    rc.instant_max_per_frame_set =
        read_ranged_to(t, "instant_max_per_frame", 1, 4096, "[runtime] instant_max_per_frame out of range (1..4096): {}",
                       rc.instant_max_per_frame);
    // Runs after the table's own instant_max_per_frame, which is separate from the limit of the
    // same name inside each route.
    read_warm_routes(t, rc);
    read_bool(t, "fast_boot", rc.fast_boot);
    read_bool(t, "openbios", rc.openbios);
    read_bool(t, "bios_hle", rc.bios_hle);
    read_bool(t, "bios_hle_keep_intro", rc.bios_hle_keep_intro);
    read_bool(t, "hide_hidden_mod_features", rc.hide_hidden_mod_features);
    read_bool(t, "hle_scheduler", rc.hle_scheduler);
    read_bool(t, "overlay_cache", rc.overlay_cache);
    read_bool(t, "overlay_capture_history", rc.overlay_capture_history);
    if (t.contains("overlay_capture_persist_dir")) {
        std::string dir = toml::find<std::string>(t, "overlay_capture_persist_dir");
        // The check comes before the assignment, and the text is stored still relative; joining it
        // to the project root is left to whoever uses it.
        check_project_relative(dir, "runtime.overlay_capture_persist_dir");
        rc.overlay_capture_persist_dir = std::move(dir);
    }
    if (t.contains("turbo_loads")) {
        rc.turbo_loads = toml::find<bool>(t, "turbo_loads");
        rc.turbo_loads_set = true;
    }
    if (t.contains("offer_turbo_loads")) {
        rc.offer_turbo_loads = toml::find<bool>(t, "offer_turbo_loads");
        rc.offer_turbo_loads_set = true;
    }
    read_bool(t, "turbo_audio_sink", rc.turbo_audio_sink);
    read_bool(t, "idle_skip", rc.idle_skip);
    read_string(t, "overlay_autocompile_cmd", rc.overlay_autocompile_cmd);
    // This flag follows the text rather than the key, so an empty command in the file counts as
    // not configured. The second command below works the same way.
    rc.overlay_autocompile_cmd_set = !rc.overlay_autocompile_cmd.empty();
    read_string(t, "overlay_autocompile_cmd_tcc", rc.overlay_autocompile_cmd_tcc);
    rc.overlay_autocompile_cmd_tcc_set = !rc.overlay_autocompile_cmd_tcc.empty();
    read_string(t, "overlay_backend", rc.overlay_backend);
    read_region_floor(t, rc);
    if (t.contains("overlay_native_block"))
        for (const std::string& s : toml::find<std::vector<std::string>>(t, "overlay_native_block"))
            rc.overlay_native_block.push_back(parse_hex(s, "runtime.overlay_native_block"));
}

// ---- [gorvane_timing] ----------------------------------------------------

void read_gorvane(const Table& t, RuntimeConfig& rc)
{
    // Set by the mere presence of the table, so an empty [gorvane_timing] still counts as
    // configured and leaves the defaults in place.
    rc.gorvane_timing_set = true;
    // Only the letter case is normalised; an unknown mode raises no error here.
    if (t.contains("mode")) rc.gorvane_timing_mode = toml_values::lowercase(toml::find<std::string>(t, "mode"));
    read_ranged_to(t, "extra_early", 0, 60, "[gorvane_timing] extra_early out of range (0..60): {}",
                   rc.gorvane_extra_early);
    read_ranged_to(t, "extra_late", 0, 60, "[gorvane_timing] extra_late out of range (0..60): {}",
                   rc.gorvane_extra_late);
}

// ---- [video] -------------------------------------------------------------

// A string key that must be one of `words`; stores its index.
void read_word(const Table& t, const char* key, std::initializer_list<const char*> words, const char* message,
               int32_t& out)
{
    if (!t.contains(key)) return;
    const std::string s = toml::find<std::string>(t, key);
    // The comparison is exact, so "Nearest" is refused. For texture_filtering, "nearest" stores 0
    // and "bilinear" stores 1.
    const int i = word_index(s, words);
    if (i < 0) throw std::runtime_error(fmt::format(fmt::runtime(message), s));
    out = i;
}

// Low 32 bits of any TOML integer.
void read_low32(const Table& t, const char* key, int32_t& out)
{
    // Keeps the bit pattern instead of checking a range, so a full 32-bit value can be written as
    // a positive number: 0xFFFFFFFF is stored as -1.
    if (t.contains(key)) out = (int32_t)toml::find<toml::integer>(t, key);
}

void read_video(const Table& t, RuntimeConfig& rc)
{
    read_ranged_to(t, "supersampling", 1, 32, "[video] supersampling out of range (1..32): {}", rc.supersampling);
    read_ranged_to(t, "depth24_trailing_margin", 0, 64, "[video] depth24_trailing_margin out of range (0..64): {}",
                   rc.depth24_trailing_margin);
    if (t.contains("internal_resolution")) {
        const toml::value& v = toml::find(t, "internal_resolution");
        int32_t ir = 0;
        bool ok = false;
        // An integer is a line count limited to 2..8640, while a string is left to psx_ir_parse,
        // whose zero result means failure. A value of another type leaves ok false and ends in the
        // same message.
        if (v.is_integer()) {
            ok = v.as_integer() >= 2 && v.as_integer() <= 8640;
            // The cast runs even for a number out of range, but ir is used only when ok is true.
            ir = (int32_t)v.as_integer();
        } else if (v.is_string()) {
            ok = psx_ir_parse(v.as_string().str.c_str(), &ir) != 0;
        }
        if (!ok)
            fail("[video] internal_resolution must be native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, or a number of "
                 "lines");
        // Assigned only after the test, so a failed parse cannot leave its output in rc.
        rc.internal_resolution = ir;
    }
    read_ranged_to(t, "resolution_reference_lines", 120, 1024,
                   "[video] resolution_reference_lines out of range (120..1024): {}", rc.resolution_reference_lines);
    read_ranged_to(t, "window_width", 640, 7680, "[video] window_width out of range (640..7680): {}", rc.window_width);
    read_bool(t, "antialiasing", rc.antialiasing);
    read_word(t, "texture_filtering", {"nearest", "bilinear"},
              "[video] texture_filtering must be \"nearest\" or \"bilinear\": {}", rc.texture_filtering);
    read_word(t, "fmv_filter", {"nearest", "bilinear", "sharp", "bicubic"},
              "[video] fmv_filter must be \"nearest\", \"bilinear\", \"sharp\" or \"bicubic\": {}", rc.fmv_filter);
    // The list order fixes the stored numbers: software 0, opengl 1, vulkan 2.
    read_word(t, "renderer", {"software", "opengl", "vulkan"},
              "[video] renderer must be \"software\", \"opengl\" or \"vulkan\": {}", rc.renderer);
    read_bool(t, "offer_vulkan", rc.offer_vulkan);
    read_bool(t, "geometry_correction", rc.geometry_correction);
    read_bool(t, "perspective_texturing", rc.perspective_texturing);
    read_bool(t, "pgxp_cpu_mode", rc.pgxp_cpu_mode);
    // Needs a TOML float: a plain 1 is an integer and throws the library's type error, so it must
    // be written 1.0.
    if (t.contains("pgxp_tolerance")) rc.pgxp_tolerance = toml::find<toml::floating>(t, "pgxp_tolerance");
    read_bool(t, "pgxp_position_fallback", rc.pgxp_position_fallback);
    read_bool(t, "pgxp_preserve_projection", rc.pgxp_preserve_projection);
    read_bool(t, "pgxp_mod_only", rc.pgxp_mod_only);
    read_word(t, "crt_filter", {"raw", "crt", "composite", "trinitron"},
              "[video] crt_filter must be \"raw\"|\"crt\"|\"composite\"|\"trinitron\": {}", rc.crt_filter);
    read_bool(t, "scanlines", rc.scanlines);
    if (t.contains("scanline_strength"))
        rc.scanline_strength = clamp_strength(toml::find<toml::floating>(t, "scanline_strength"));
    read_bool(t, "auto_skip_fmv", rc.auto_skip_fmv);
    read_bool(t, "offer_skip_fmv", rc.offer_skip_fmv);
    read_low32(t, "fmv_skip_total_table", rc.fmv_skip_total_table);
    read_low32(t, "fmv_skip_movie_id", rc.fmv_skip_movie_id);
    read_low32(t, "fmv_skip_end_total", rc.fmv_skip_end_total);
    read_bool(t, "fmv_skip_no_xa", rc.fmv_skip_no_xa);
    if (t.contains("fmv_skip_no_xa_hold")) {
        const int32_t hold = (int32_t)toml::find<toml::integer>(t, "fmv_skip_no_xa_hold");
        // Both ends are accepted, so 4 and 3600 are valid. The field is written only after the
        // test.
        if (hold < 4 || hold > 3600) fail("[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks");
        rc.fmv_skip_no_xa_hold = hold;
    }
    read_bool(t, "low_latency_input", rc.low_latency_input);
    read_bool(t, "texture_window_batching", rc.texture_window_batching);
    if (t.contains("vsync")) {
        const std::string s = toml::find<std::string>(t, "vsync");
        const int i = word_index(s, {"on", "vsync", "off", "immediate", "adaptive"});
        if (i < 0) fail("[video] vsync must be \"on\"|\"off\"|\"immediate\"|\"adaptive\": {}", s);
        // Folds five words into three values: "on" and "vsync" (0, 1) give 1, "off" and
        // "immediate" (2, 3) give 0, and "adaptive" (4) gives -1. Changing the word list means
        // changing these limits too.
        rc.vsync = i < 2 ? 1 : i < 4 ? 0 : -1;
    }
    read_bool(t, "frame_interpolation", rc.frame_interpolation);
    if (t.contains("frame_interpolation_fps")) {
        const int32_t fps = (int32_t)toml::find<toml::integer>(t, "frame_interpolation_fps");
        // Zero is the special display setting, so it bypasses the minimum. A value of 60 is
        // refused, and so are negative numbers.
        if (fps != 0 && fps < 90) fail("[video] frame_interpolation_fps must be 0 (display) or >= 90");
        rc.frame_interpolation_fps = fps;
    }
    read_bool(t, "offer_frame_interpolation", rc.offer_frame_interpolation);
    if (t.contains("aspect_ratio")) {
        const std::string s = toml::find<std::string>(t, "aspect_ratio");
        // Numerator and denominator are filled by one call, so both come from the same text.
        if (!parse_aspect_ratio(s, &rc.aspect_num, &rc.aspect_den))
            fail("[video] aspect_ratio must be \"W:H\", no narrower than 4:3 and no wider than 32:9 (e.g. \"4:3\", "
                 "\"16:9\"): {}",
                 s);
    }
}

// ---- [audio], [controller] -----------------------------------------------

void read_audio(const Table& t, RuntimeConfig& rc)
{
    read_ranged_to(t, "buffer_ms", 30, 500, "[audio] buffer_ms out of range (30..500): {}", rc.buffer_ms);
    read_bool(t, "spu_hq", rc.spu_hq);
}

void read_controller(const Table& t, RuntimeConfig& rc)
{
    // A null b marks a key for a single player; the default_ keys pass both modes. A missing key
    // leaves the modes and the flag alone, so pad_modes_set means that at least one mode key was
    // present.
    auto analog = [&](const char* key, int32_t* a, int32_t* b) {
        if (!t.contains(key)) return;
        const int32_t mode = toml::find<bool>(t, key) ? kPadModeAnalog : kPadModeDigital;
        *a = mode;
        if (b) *b = mode;
        rc.pad_modes_set = true;
    };
    // Same scheme for modes given as words. It shares the targets with the boolean form, so
    // whichever key is read last decides.
    auto named = [&](const char* key, int32_t* a, int32_t* b) {
        if (!t.contains(key)) return;
        const int32_t mode = pad_mode_from_string(toml::find<std::string>(t, key), kPadModeAnalog);
        *a = mode;
        if (b) *b = mode;
        rc.pad_modes_set = true;
    };
    // The order is the precedence. With default_analog = true and p1_analog = false, player 1 ends
    // digital and player 2 analog. The word keys come after all boolean ones, so default_mode
    // replaces even a p1_analog setting.
    analog("default_analog", &rc.p1_mode, &rc.p2_mode);
    analog("p1_analog", &rc.p1_mode, nullptr);
    analog("p2_analog", &rc.p2_mode, nullptr);
    named("default_mode", &rc.p1_mode, &rc.p2_mode);
    named("p1_mode", &rc.p1_mode, nullptr);
    named("p2_mode", &rc.p2_mode, nullptr);
    read_string(t, "p1_device", rc.p1_device);
    // An empty device name counts as not set, as if the key were missing.
    rc.p1_device_set = !rc.p1_device.empty();
    read_string(t, "p2_device", rc.p2_device);
    rc.p2_device_set = !rc.p2_device.empty();
    read_bool(t, "lock_mode", rc.lock_mode);
    read_bool(t, "lock_device", rc.lock_device);
    // The flag separates an explicit 0, which is valid, from a missing key that leaves the
    // default.
    rc.deadzone_set =
        read_ranged_to(t, "deadzone", 0, 32767, "[controller] deadzone out of range (0..32767): {}", rc.deadzone);
    rc.multitap_port_set = read_ranged_to(t, "multitap_port", 1, 2, "[controller] multitap_port must be 1 or 2, got {}",
                                          rc.multitap_port);
    if (t.contains("multitap_analog")) {
        rc.multitap_analog = toml::find<bool>(t, "multitap_analog");
        rc.multitap_analog_set = true;
    }
    read_bool(t, "legacy_pad_config", rc.legacy_pad_config);
    // Has the same limits as deadzone, but the two are checked independently and no relation
    // between them is enforced.
    rc.anti_deadzone_set = read_ranged_to(t, "anti_deadzone", 0, 32767,
                                          "[controller] anti_deadzone out of range (0..32767): {}", rc.anti_deadzone);
}

}  // namespace

// Starts from the defaults and overlays the tables that are present. Localization must precede
// runtime, because both write rc.language and the later one wins. The first error leaves by
// exception, so the caller gets a complete configuration or none. Keys that no reader asks for are
// ignored.
RuntimeConfig parse_runtime_block(const toml::value& root, const std::filesystem::path& project_root)
{
    RuntimeConfig rc;
    with(root, "localization", [&](const toml::value& t) { read_localization(t, rc); });
    with(root, "runtime", [&](const toml::value& t) { read_runtime(t, project_root, rc); });
    with(root, "gorvane_timing", [&](const toml::value& t) { read_gorvane(t, rc); });
    with(root, "video", [&](const toml::value& t) { read_video(t, rc); });
    with(root, "audio", [&](const toml::value& t) { read_audio(t, rc); });
    with(root, "controller", [&](const toml::value& t) { read_controller(t, rc); });
    return rc;
}

}  // namespace QuarrinV4
