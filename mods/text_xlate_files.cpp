// Translation files: the translations folder, the language, and the TOML
// files read into the translator's tables, with the one report line.
#include "mods/text_xlate.h"
#include "mods/text_xlate_state.h"
#include "mods/mod_helpers.h"

#include "config/toml_values.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <toml.hpp>

namespace fs = std::filesystem;

// Turns the TOML translation files into the tables the run-time translator works from and decides
// whether translation is armed. The two entry points settle language and folder under g_mtx and
// then call load_tables_locked, which empties the tables, feeds each readable .toml file through
// load_file and finally sets the pending counters and the armed flag. Source text is keyed by
// key_of, the same keys that index the captured strings, so a reload can mark which captures now
// have a translation. A source language (empty, "off" or "jp") still loads the entries but leaves
// applying off.
std::atomic<bool> g_text_xlate_hook_on{false};

namespace text_xlate {

std::mutex g_mtx;
std::unordered_map<uint64_t, Translation> g_table;
std::vector<GlyphLabel> g_glyph_labels;
std::vector<VramPatch> g_vram_patches;
std::vector<MsgInplace> g_msg_inplace;
std::vector<NulSep> g_msg_seps;
std::unordered_map<uint64_t, Captured> g_inv;
int g_glyph_pending = 0, g_msg_inplace_pending = 0, g_msg_sep_pending = 0;
std::atomic<int> g_vram_patch_n{0};
std::string g_dir, g_lang;
std::atomic<bool> g_apply_armed{false}, g_capture_on{false};

// Both are called with g_mtx held, so the gate never lags the other switch.
void set_apply_armed(bool on)
{
    // The switch is stored first and the gate is then worked out from the argument and the other
    // switch, so turning applying off leaves the dispatch hook running while capture is still on.
    g_apply_armed = on;
    g_text_xlate_hook_on = on || g_capture_on;
}

void set_capture_on(bool on)
{
    g_capture_on = on;
    g_text_xlate_hook_on = on || g_apply_armed;
}

uint64_t key_of(const uint8_t* bytes, size_t length)
{
    // Zero bytes return this basis unchanged. Captured strings are looked up in g_table by the
    // same key, so both sides must hash identical bytes with identical constants.
    uint64_t h = 0x14650FB0739D0383ull;
    for (size_t i = 0; i < length; ++i) {
        h ^= bytes[i];
        h *= 0x100000001B3ull;
    }
    return h;
}

std::string hex_to_bytes(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int hi = QuarrinV4::hex_digit(hex[i]), lo = QuarrinV4::hex_digit(hex[i + 1]);
        // One bad digit discards the bytes already decoded too. Callers treat an empty result as a
        // missing source and skip the item.
        if (hi < 0 || lo < 0) return {};
        out.push_back((char)(hi << 4 | lo));
    }
    return out;
}

std::vector<uint16_t> hex_to_halfwords(const std::string& hex)
{
    const std::string b = hex_to_bytes(hex);
    std::vector<uint16_t> out;
    if (b.size() % 2) return out;
    // The uint8_t casts stop a char of 0x80 or more from sign-extending into the high byte. As an
    // example, "3412" decodes to bytes 34 12 and becomes 0x1234.
    for (size_t i = 0; i < b.size(); i += 2) out.push_back((uint16_t)((uint8_t)b[i] | (uint8_t)b[i + 1] << 8));
    return out;
}

namespace {

// Files are outside input: a larger one is skipped like an unreadable one.
constexpr uintmax_t kMaxFileBytes = 16u << 20;

// For these languages load_file stops after the entries and applying stays disarmed.
bool source_language(const std::string& lang) { return lang.empty() || lang == "off" || lang == "jp"; }

// Typed members with defaults; a member of another type throws the library's
// type error, which abandons the file.
std::string str_or(const toml::value& t, const std::string& key, const std::string& def)
{
    return t.contains(key) ? toml::get<std::string>(t.at(key)) : def;
}

int64_t int_or(const toml::value& t, const char* key, int64_t def)
{
    return t.contains(key) ? (int64_t)toml::get<toml::integer>(t.at(key)) : def;
}

const std::vector<toml::value>& items(const toml::value& doc, const char* key)
{
    // A missing array yields this shared empty vector, so callers can loop without a check. A key
    // that exists but isn't an array throws and abandons the file.
    static const std::vector<toml::value> none;
    return doc.contains(key) ? doc.at(key).as_array() : none;
}

// The text in the chosen language, else the English one.
std::string text_of(const toml::value& t, const std::string& suffix = "")
{
    // English is used only when the chosen language's key is absent. A key that is present but
    // empty returns empty text, and the item is then skipped.
    if (!g_lang.empty() && t.contains(g_lang + suffix)) return str_or(t, g_lang + suffix, "");
    return str_or(t, "en" + suffix, "");
}

// Counts the bytes really read, so a file that grew after the caller's size check is still
// refused. On failure `text` may hold a partial read and must be dropped.
bool read_bounded(const fs::path& path, std::string& text)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    text.clear();
    char buf[65536];
    size_t n;
    bool ok = true;
    while (ok && (n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        text.append(buf, n);
        ok = text.size() <= kMaxFileBytes;
    }
    ok = ok && !std::ferror(f);
    std::fclose(f);
    return ok;
}

struct Counts {
    size_t entries = 0, files = 0;
};

void load_file(const toml::value& doc, bool source, Counts& counts)
{
    for (const toml::value& e : items(doc, "entry")) {
        const std::string src = hex_to_bytes(str_or(e, "src_hex", ""));
        if (src.empty()) continue;
        const std::string text = text_of(e);
        if (text.empty()) continue;
        const std::string term = str_or(e, "term", "nul");
        // Any unrecognised terminator name falls back to NUL.
        const int kind = term == "ffff" || term == "FFFF" ? kTermFFFF : term == "none" ? kTermNone : kTermNul;
        const uint32_t ram_addr = (uint32_t)int_or(e, "ram_addr", 0);
        // Address 0 stands for "not given". An entry with an address goes into both the in-place
        // list and the lookup table.
        if (ram_addr) g_msg_inplace.push_back({ram_addr, src, text, kind, false});
        // A later entry with the same source bytes replaces the earlier one, while the entry count
        // still rises, so the reported number can exceed the table's size. Directory order is
        // unspecified, so duplicates across files have no fixed winner.
        g_table[key_of((const uint8_t*)src.data(), src.size())] = {text, kind};
        counts.entries++;
    }
    if (source) return;
    for (const toml::value& g : items(doc, "glyph_label")) {
        if (!g.contains("addr") || !g.contains("src_hex")) continue;
        const std::string src = hex_to_bytes(str_or(g, "src_hex", ""));
        if (src.empty()) continue;
        const std::string text = text_of(g);
        if (text.empty()) continue;
        const uint32_t addr = (uint32_t)int_or(g, "addr", 0);
        // Width defaults to the source length, and a smaller one drops the label: 8 source bytes
        // with width 6 are refused.
        const uint32_t width = (uint32_t)int_or(g, "width", (int64_t)src.size());
        if (addr && width && src.size() <= width) g_glyph_labels.push_back({addr, width, src, text, false});
    }
    for (const toml::value& v : items(doc, "vram_patch")) {
        const int64_t x = int_or(v, "x", 0), y = int_or(v, "y", 0), w = int_or(v, "w", 0), h = int_or(v, "h", 0);
        // VRAM is 1024 by 512 halfwords and a patch must lie wholly inside it: x 960 with w 64
        // ends exactly at 1024 and passes, w 65 doesn't.
        if (x < 0 || y < 0 || w <= 0 || h <= 0 || w > 1024 || h > 512 || x + w > 1024 || y + h > 512) continue;
        VramPatch p{(int)x, (int)y, (int)w, (int)h, hex_to_halfwords(str_or(v, "src_hex", "")),
                    hex_to_halfwords(text_of(v, "_hex")), 0};
        // Both pixel lists must cover the rectangle exactly. A 16 by 16 patch needs 256 halfwords,
        // that is 1024 hex digits, in each; malformed hex decodes to nothing and fails here.
        if (p.src.size() == (size_t)(w * h) && p.repl.size() == (size_t)(w * h)) g_vram_patches.push_back(std::move(p));
    }
    for (const toml::value& s : items(doc, "msg_sep")) {
        const uint32_t addr = (uint32_t)int_or(s, "addr", 0);
        if (addr) g_msg_seps.push_back({addr, false});
    }
}

}  // namespace

void load_tables_locked()
{
    g_table.clear();
    g_glyph_labels.clear();
    g_vram_patches.clear();
    g_msg_inplace.clear();
    g_msg_seps.clear();
    g_glyph_pending = g_msg_inplace_pending = g_msg_sep_pending = 0;
    g_vram_patch_n = 0;
    // Captures survive a reload. Only their known mark is cleared, to be worked out again once the
    // new table is complete.
    for (auto& [key, c] : g_inv) c.known = false;

    if (g_dir.empty()) return;
    std::error_code ec;
    if (!fs::is_directory(g_dir, ec)) {
        // The tables were just emptied, so applying must not stay armed from an earlier load.
        set_apply_armed(false);
        return;
    }
    const bool source = source_language(g_lang);
    Counts counts;
    // The error_code forms keep directory errors from throwing. An error ends the scan, and what
    // was loaded up to then is kept.
    for (fs::directory_iterator it(g_dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec) || it->path().extension() != ".toml") continue;
        const uintmax_t size = it->file_size(type_ec);
        std::string text;
        if (type_ec || size > kMaxFileBytes || !read_bounded(it->path(), text)) continue;
        try {
            load_file(QuarrinV4::toml_values::parse_document(text, it->path().string()), source, counts);
            counts.files++;
        } catch (const std::exception&) {
            // A syntax or type error abandons the file; what it gave before stays.
        }
    }
    // Every item was just created as not yet applied, so each pending count starts at the full
    // list size.
    g_glyph_pending = (int)g_glyph_labels.size();
    g_msg_inplace_pending = (int)g_msg_inplace.size();
    g_msg_sep_pending = (int)g_msg_seps.size();
    g_vram_patch_n = (int)g_vram_patches.size();
    // Arming needs a target language and at least one non-empty table; otherwise the dispatch hook
    // would run with nothing to apply.
    set_apply_armed(!source && (!g_table.empty() || !g_glyph_labels.empty() || !g_vram_patches.empty() ||
                                !g_msg_inplace.empty() || !g_msg_seps.empty()));
    for (auto& [key, c] : g_inv) c.known = g_table.count(key) != 0;
    std::fprintf(stderr,
                 "[xlate] loaded %zu entries + %zu glyph-labels + %zu vram-patches + %zu msg-inplace from %zu file(s) "
                 "in %s (lang=%s apply=%s)\n",
                 counts.entries, g_glyph_labels.size(), g_vram_patches.size(), g_msg_inplace.size(), counts.files,
                 g_dir.c_str(), g_lang.c_str(), g_apply_armed ? "on" : "off");
}

}  // namespace text_xlate

using namespace text_xlate;

namespace {

// An empty PSX_LANG counts as unset.
const char* env_language()
{
    const char* v = std::getenv("PSX_LANG");
    return v && *v ? v : nullptr;
}

}  // namespace

extern "C" {

void text_xlate_init(const char* base_folder, const char* language)
{
    std::lock_guard<std::mutex> lock(g_mtx);
    if (const char* env = env_language()) g_lang = env;
    else if (language && *language) g_lang = language;
    if (base_folder && *base_folder) g_dir = (fs::path(base_folder) / "translations").string();
    // Only the first character is examined; any value not starting with 0 or 1 leaves capture as
    // it was.
    if (const char* cap = std::getenv("PSX_XLATE_CAPTURE")) {
        if (cap[0] == '0') set_capture_on(false);
        else if (cap[0] == '1') set_capture_on(true);
    }
    // Loading comes last because it reads the folder and language set above.
    load_tables_locked();
}

void text_xlate_set_language(const char* code)
{
    const char* env = env_language();
    // Unlike in text_xlate_init, a null code here becomes the empty language, which turns applying
    // off.
    const std::string lang = env ? env : code ? code : "";
    std::lock_guard<std::mutex> lock(g_mtx);
    // Returning early spares a rescan and keeps the progress marks of patches already applied,
    // which a reload would reset.
    if (lang == g_lang) return;
    g_lang = lang;
    load_tables_locked();
}

}
