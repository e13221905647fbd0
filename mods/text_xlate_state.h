// What the translation files' loader and the run-time translator share: the
// tables, the flags and the one mutex that guards them (the debug server's
// command reaches them too).
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace text_xlate {

// Terminator kinds: none, a NUL byte, the pair 0xFF 0xFF.
enum Term : int { kTermNone = 0, kTermNul = 1, kTermFFFF = 2 };

struct Translation {
    std::string text;  // UTF-8
    int term = kTermNul;
};

struct GlyphLabel {
    uint32_t addr = 0, width = 0;
    std::string src, text;
    bool patched = false;
};

struct VramPatch {
    int x = 0, y = 0, w = 0, h = 0;
    std::vector<uint16_t> src, repl;
    uint64_t applied = 0;
};

struct MsgInplace {
    uint32_t addr = 0;
    std::string src, text;
    int term = kTermNul;
    bool done = false;
};

struct NulSep {
    uint32_t addr = 0;
    bool done = false;
};

// A string seen at a dispatch that looked like Japanese text.
struct Captured {
    uint8_t head[96] = {};
    uint16_t stored = 0, length = 0;
    uint32_t addr = 0, func = 0, ra = 0, frame = 0;
    uint64_t count = 0;
    int term = kTermNul;
    bool known = false;
};

constexpr size_t kMaxCaptured = 60000;

extern std::mutex g_mtx;
extern std::unordered_map<uint64_t, Translation> g_table;
extern std::vector<GlyphLabel> g_glyph_labels;
extern std::vector<VramPatch> g_vram_patches;
extern std::vector<MsgInplace> g_msg_inplace;
extern std::vector<NulSep> g_msg_seps;
extern std::unordered_map<uint64_t, Captured> g_inv;
extern int g_glyph_pending, g_msg_inplace_pending, g_msg_sep_pending;
// Read by the upload hook before it takes the mutex.
extern std::atomic<int> g_vram_patch_n;
extern std::string g_dir, g_lang;
// Written only through set_apply_armed and set_capture_on, which keep the
// dispatch trace's gate (g_text_xlate_hook_on) in step with them.
extern std::atomic<bool> g_apply_armed, g_capture_on;
void set_apply_armed(bool on);
void set_capture_on(bool on);

// FNV-1a over the bytes with the translator's own offset basis.
uint64_t key_of(const uint8_t* bytes, size_t length);
// Pairs of hex digits; a trailing odd digit is ignored, any other character
// empties the result.
std::string hex_to_bytes(const std::string& hex);
// Little-endian byte pairs of hex_to_bytes; nothing for an odd byte count.
std::vector<uint16_t> hex_to_halfwords(const std::string& hex);
// Reloads every table from g_dir for g_lang; the caller holds g_mtx.
void load_tables_locked();

}  // namespace text_xlate
