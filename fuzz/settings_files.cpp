// Feeds the bytes (after one selector byte) as the text of one of the TOML
// files the runtime reads: settings.toml, game.toml, a BIOS profile, the
// [controller] line editor's game.toml, and the internal-resolution and
// aspect-ratio spellings. Checks beyond "no crash":
// - settings.toml read, written back by the writer and read again gives the
//   same settings;
// - the controller editor either leaves the file byte-for-byte as it was or
//   writes valid TOML that sets exactly the key asked for;
// - refusals are exceptions derived from std::exception.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <toml.hpp>

#include "config/bios_profile.h"
#include "config/controller_flag_update.h"
#include "config/game_config.h"
#include "config/toml_values.h"
#include "config/user_settings.h"
#include "config/video_values.h"
#include "platform/atomic_file.h"

namespace fs = std::filesystem;

namespace {

const fs::path kDir = "/tmp/fuzz-files-settings";

void check(bool ok, const char* what)
{
    if (ok) return;
    std::fprintf(stderr, "settings_files: property broken: %s\n", what);
    std::abort();
}

void put(const fs::path& p, const std::string& text)
{
    FILE* f = std::fopen(p.c_str(), "wb");
    if (!f) std::abort();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

std::string get(const fs::path& p)
{
    std::string out;
    Quarrin::read_whole_file(p.string(), out);
    return out;
}

void user_settings(const std::string& text)
{
    const fs::path p = kDir / "settings.toml", again = kDir / "settings2.toml";
    put(p, text);
    QuarrinV4::UserSettings first;
    try {
        first = QuarrinV4::load_user_settings(p);
    } catch (const std::exception&) {
        return;  // a section that is not a table
    }
    if (first.parse_error) return;
    check(QuarrinV4::save_user_settings(again, first), "settings can be written");
    QuarrinV4::UserSettings second = QuarrinV4::load_user_settings(again);
    check(!second.parse_error, "written settings parse");
    // NaN is written and read as "nan" but never compares equal. Paths are
    // written with '/' for '\\' and relative to the file's folder when inside it.
    const auto same_place = [](fs::path& p) {
        std::string s = p.string();
        for (char& c : s)
            if (c == '\\') c = '/';
        p = fs::path(s).is_relative() && !s.empty() ? kDir / s : fs::path(s);
        p = p.lexically_normal();
    };
    for (QuarrinV4::UserSettings* u : {&first, &second}) {
        for (fs::path* p : {&u->bios_path, &u->disc_path, &u->memcard_dir, &u->memcard_card1, &u->memcard_card2})
            same_place(*p);
        if (std::isnan(u->scanline_strength)) u->scanline_strength = -1;
        if (std::isnan(u->fov_scale)) u->fov_scale = -1;
    }
    check(second == first, "written settings read back the same");
}

void controller_edit(const std::string& text, uint8_t pick)
{
    static const char* const keys[] = {"lock_mode", "multitap_analog", "p1_analog", "legacy_pad_config", "a-b"};
    const char* key = keys[pick % 5];
    const bool value = (pick >> 3) & 1;
    const fs::path p = kDir / "game.toml";
    put(p, text);
    const bool ok = QuarrinV4::upsert_game_toml_controller_bool(p, key, value);
    const std::string after = get(p);
    if (!ok) {
        check(after == text, "a refused edit leaves the file as it was");
        return;
    }
    const toml::value doc = QuarrinV4::toml_values::parse_document(after, "game.toml");
    check(toml::find<bool>(doc, "controller", key) == value, "the edit sets the key");
}

template <typename Fn>
void guarded(Fn&& fn)
{
    try {
        fn();
    } catch (const std::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 64 * 1024) return -1;
    static const bool made = (fs::create_directories(kDir), std::ofstream((kDir / ".gitignore").string()), true);
    (void)made;
    const uint8_t sel = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (sel % 5) {
    case 0: user_settings(text); break;
    case 1:
        guarded([&] {
            put(kDir / "game.toml", text);
            QuarrinV4::load_game_config(kDir / "game.toml");
        });
        break;
    case 2:
        guarded([&] {
            put(kDir / "bios.toml", text);
            QuarrinV4::load_bios_config(kDir / "bios.toml");
        });
        break;
    case 3: controller_edit(text, sel / 5); break;
    case 4: {
        int32_t ir = 12345;
        if (psx_ir_parse(text.c_str(), &ir))
            check(ir == 1 || ir == -1 || (ir >= 2 && ir <= 8640), "resolution in range");
        else
            check(ir == 12345, "a refused resolution writes nothing");
        int32_t num = -7, den = -7;
        if (QuarrinV4::parse_aspect_ratio(text, &num, &den))
            check(num >= 1 && num <= 99 && den >= 1 && den <= 99 && num * 3 >= den * 4 && num * 9 <= den * 32,
                  "aspect ratio in range");
        else
            check(num == -7 && den == -7, "a refused aspect ratio writes nothing");
        break;
    }
    }
    return 0;
}
