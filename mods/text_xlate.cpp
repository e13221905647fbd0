// Text translation at run time: the dispatch hook that redirects string
// arguments to translations written below the guest stack and captures text
// that has none yet, the in-place passes over labels, messages and
// separators in RAM, glyph patches over VRAM uploads, and the debug report.
#include "mods/text_xlate.h"
#include "mods/text_xlate_state.h"

#include "debug/debug_server.h"
#include "gpu/gr_backend.h"
#include "mods/dispatch_hooks.h"
#include "mods/gpu_hooks.h"
#include "runtime/cpu_state.h"
#include "runtime/dirty_ram.h"
#include "runtime/memory.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace text_xlate;

namespace {

std::atomic<uint64_t> g_calls{0}, g_hits{0};
constexpr uint32_t kScratchRing = 32;
// Covers the longest redirected string: 512 bytes of text plus a two-byte terminator.
constexpr uint32_t kScratchWindow = 516;
// Physical addresses plus one of the latest scratch buffers (0: none yet).
std::atomic<uint32_t> g_scratch_ring[kScratchRing] = {};
std::atomic<uint32_t> g_scratch_pos{0};

// The size of Scanned::bytes, and also the most text bytes a redirect may write.
constexpr uint32_t kMaxString = 512;

// Switches read once, at first use.
bool env_is_one(const char* name)
{
    // Only the exact text "1" switches on. The callers keep the answer in a static, so a later
    // change of the environment has no effect.
    const char* v = std::getenv(name);
    return v && std::strcmp(v, "1") == 0;
}
bool allow_nul()
{
    static const bool on = env_is_one("PSX_XLATE_ALLOW_NUL");
    return on;
}
bool little_endian_codes()
{
    static const bool on = env_is_one("PSX_XLATE_LE");
    return on;
}

// Main RAM as the translator sees it: guest addresses whose physical part
// lies below the RAM size.
struct Ram {
    uint8_t* base;
    uint32_t size;
    // The mask drops the top three address bits: 0x00012340, 0x80012340 and 0xA0012340 name the
    // same byte.
    bool has(uint32_t addr) const { return (addr & 0x1FFFFFFFu) < size; }
    bool has_range(uint32_t addr, uint64_t length) const
    {
        const uint64_t phys = addr & 0x1FFFFFFFu;
        // The start is tested before the subtraction, so that neither side can wrap. With 16 bytes
        // left in RAM, a length of 16 passes and 17 fails.
        return phys < size && length <= size - phys;
    }
    // Makes no bounds check; callers use `has` or `has_range` first.
    uint8_t& at(uint32_t addr) const { return base[addr & 0x1FFFFFFFu]; }
};

Ram ram_now() { return {memory_get_ram_ptr(), memory_get_ram_bytes()}; }

// Shift-JIS byte classes. Trail bytes overlap the ASCII, kana and lead ranges, so text can be told
// apart only when read from its start with pairs taken whole.
bool is_lead(uint8_t b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }
bool is_trail(uint8_t b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC); }
bool is_kana(uint8_t b) { return b >= 0xA1 && b <= 0xDF; }
bool is_ascii(uint8_t b) { return b >= 0x20 && b <= 0x7E; }

// Gives the full-width Shift-JIS code of an ASCII character. Digits and letters lie in unbroken
// runs: `B` (0x42) is 0x8260 + 1 = 0x8261. A character without a case here, such as `#`, becomes
// the full-width space 0x8140.
uint16_t fw_sjis_for_ascii(uint32_t cp)
{
    if (cp >= 0x30 && cp <= 0x39) return (uint16_t)(0x824F + cp - 0x30);
    if (cp >= 0x41 && cp <= 0x5A) return (uint16_t)(0x8260 + cp - 0x41);
    if (cp >= 0x61 && cp <= 0x7A) return (uint16_t)(0x8281 + cp - 0x61);
    switch (cp) {
    case 0x21: return 0x8149;
    case 0x22: return 0x8168;
    case 0x24: return 0x8190;
    case 0x25: return 0x8193;
    case 0x26: return 0x8195;
    case 0x27: return 0x8166;
    case 0x28: return 0x8169;
    case 0x29: return 0x816A;
    case 0x2A: return 0x8196;
    case 0x2B: return 0x817B;
    case 0x2C: return 0x8143;
    case 0x2D: return 0x817C;
    case 0x2E: return 0x8144;
    case 0x2F: return 0x815E;
    case 0x3A: return 0x8146;
    case 0x3B: return 0x8147;
    case 0x3C: return 0x8183;
    case 0x3D: return 0x8181;
    case 0x3E: return 0x8184;
    case 0x3F: return 0x8148;
    case 0x40: return 0x8197;
    case 0x5B: return 0x816D;
    case 0x5D: return 0x816E;
    case 0x5F: return 0x8151;
    default: return 0x8140;
    }
}

// Code points of a translation text; bytes that do not start a one- to
// three-byte form (or are cut off) read as a blank.
std::vector<uint32_t> utf8_code_points(const std::string& text)
{
    std::vector<uint32_t> out;
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const uint8_t b = (uint8_t)text[i];
        if (b < 0x80) {
            out.push_back(b);
            i += 1;
        } else if (b >= 0xC0 && b <= 0xDF && i + 1 < n) {
            // Five bits, then six: C3 A9 gives 3 << 6 | 0x29 = 0xE9.
            out.push_back((uint32_t)(b & 0x1F) << 6 | ((uint8_t)text[i + 1] & 0x3F));
            i += 2;
        } else if (b >= 0xE0 && b <= 0xEF && i + 2 < n) {
            out.push_back((uint32_t)(b & 0x0F) << 12 | (uint32_t)((uint8_t)text[i + 1] & 0x3F) << 6 |
                          ((uint8_t)text[i + 2] & 0x3F));
            i += 3;
        } else {
            // Moves on by a single byte, so a four-byte character turns into four blanks.
            out.push_back(0x20);
            i += 1;
        }
    }
    return out;
}

// Code 0x8260 is written as 60 82 with `low_first`, else as 82 60.
void put_code(std::string& out, uint16_t code, bool low_first)
{
    const char hi = (char)(code >> 8), lo = (char)(code & 0xFF);
    out.push_back(low_first ? lo : hi);
    out.push_back(low_first ? hi : lo);
}

// A string an argument register points at, as far as it reads like text.
struct Scanned {
    uint8_t bytes[kMaxString];
    // `length` counts bytes and `pairs` two-byte codes; `chars` counts pairs plus single ASCII or
    // kana bytes. Other single bytes show up only in `length`.
    uint32_t length = 0, chars = 0, pairs = 0;
    int term = kTermNul;
};

// Copies from `g` up to a NUL, FF FF or the end of RAM, the last of which leaves the default NUL
// kind. Pairs are stepped over whole, so a trail byte is not read as the start of a character.
// False means too long, and the caller then skips the argument.
bool scan_string(const Ram& ram, uint32_t g, Scanned& s)
{
    uint32_t n = 0;
    for (uint32_t a = g;;) {
        if (!ram.has(a)) break;  // leaving RAM ends the string
        const uint8_t b = ram.at(a);
        if (b == 0) break;
        const bool next_in = ram.has(a + 1);
        const uint8_t next = next_in ? ram.at(a + 1) : 0;
        if (b == 0xFF && next_in && next == 0xFF) {
            s.term = kTermFFFF;
            break;
        }
        // A pair adds two bytes, so the test must leave room for both: from 510 a pair fills the
        // buffer to exactly 512.
        if (n >= kMaxString - 1) return false;  // 511 bytes without an end
        if (is_lead(b) && next_in && is_trail(next)) {
            s.bytes[n++] = b;
            s.bytes[n++] = next;
            s.chars++;
            s.pairs++;
            a += 2;
        } else {
            s.bytes[n++] = b;
            if (is_ascii(b) || is_kana(b)) s.chars++;
            a += 1;
        }
    }
    s.length = n;
    return true;
}

// Whether the string looks like Japanese text that starts right after a
// terminator: worth showing to a translator.
bool capturable(const Ram& ram, uint32_t g, const Scanned& s)
{
    if (s.length < 4) return false;
    // Without this test, pointers into the middle of a string would be captured as strings of
    // their own. The first byte of RAM passes, as nothing lies before it.
    const bool after_nul = !ram.has(g - 1) || ram.at(g - 1) == 0;
    const bool after_ffff = ram.has(g - 2) && ram.has(g - 1) && ram.at(g - 2) == 0xFF && ram.at(g - 1) == 0xFF;
    if (!after_nul && !after_ffff) return false;
    uint32_t pairs = 0, jp_pairs = 0, kana_pairs = 0;
    for (uint32_t i = 0; i < s.length;) {
        const uint8_t b = s.bytes[i];
        if (i + 1 < s.length && is_lead(b) && is_trail(s.bytes[i + 1])) {
            const uint8_t t = s.bytes[i + 1];
            pairs++;
            if ((b >= 0x81 && b <= 0x83) || (b >= 0x88 && b <= 0x9F) || (b >= 0xE0 && b <= 0xEA)) jp_pairs++;
            if ((b == 0x82 && t >= 0x4F) || b == 0x83) kana_pairs++;
            i += 2;
        } else {
            i += 1;
        }
    }
    // Asks for two kana pairs, for 80% of the pairs to be counted in `jp_pairs`, and for those to
    // make up half of the bytes. Of 8 pairs in 20 bytes, 7 are enough (35 >= 32, 28 >= 20), but 6
    // are not (30 < 32).
    return kana_pairs >= 2 && pairs >= 1 && 5 * jp_pairs >= 4 * pairs && 2 * (2 * jp_pairs) >= s.length;
}

// The key comes from the bytes alone, so equal texts at different addresses share a record. The
// count grows and the address, function and return address follow the latest sighting, while the
// bytes and the frame stay those of the first.
void capture(const CPUState* c, uint32_t func, uint32_t g, const Scanned& s, uint64_t key)
{
    std::lock_guard<std::mutex> lock(g_mtx);
    auto it = g_inv.find(key);
    if (it != g_inv.end()) {
        it->second.count++;
        it->second.addr = g;
        it->second.func = func;
        it->second.ra = c->gpr[31];
        return;
    }
    // Tested only for new keys: with the inventory full, texts already in it are still counted.
    if (g_inv.size() >= kMaxCaptured) return;
    Captured& r = g_inv[key];
    // Stores as much of the text as `head` holds; `length` still gives the full byte count.
    r.stored = (uint16_t)(s.length < sizeof r.head ? s.length : sizeof r.head);
    std::memcpy(r.head, s.bytes, r.stored);
    r.length = (uint16_t)s.length;
    r.addr = g;
    r.func = func;
    r.ra = c->gpr[31];
    r.frame = (uint32_t)s_frame_count;
    r.count = 1;
    r.term = s.term;
    r.known = g_table.count(key) != 0;
}

// A control byte other than a line break or the game's 0x10 code among the
// single bytes of a NUL-terminated string: binary data, not text.
bool has_control_byte(const Scanned& s)
{
    for (uint32_t i = 0; i < s.length;) {
        const uint8_t b = s.bytes[i];
        if (i + 1 < s.length && is_lead(b) && is_trail(s.bytes[i + 1])) {
            i += 2;
            continue;
        }
        if (b < 0x20 && b != 0x0A && b != 0x10) return true;
        i += 1;
    }
    return false;
}

// The Shift-JIS bytes a redirect writes for a translation text, line codes
// already in the form of the terminator kind; false for a text that renders
// nothing at all (a text of dropped line breaks renders as an empty string).
bool redirect_bytes(const std::string& text, int term, std::string& out)
{
    const bool le = little_endian_codes();
    const std::vector<uint32_t> cps = utf8_code_points(text);
    for (uint32_t cp : cps) {
        if (cp == 10) {
            // A line feed has a code only in FFFF-terminated strings and is dropped otherwise,
            // while 13 and 12 give their codes for both kinds.
            if (term == kTermFFFF) out += "\xFE\xFF";
            continue;
        }
        if (cp == 13) {
            out += "\x10\xFC";
            continue;
        }
        if (cp == 12) {
            out += "\x30\xFC";
            continue;
        }
        // Full-width forms are folded to ASCII and then widened again by the table: U+FF21 becomes
        // 0x41, then 0x8260. Whatever else lies outside ASCII becomes a blank.
        if (cp >= 0xFF01 && cp <= 0xFF5E) cp -= 0xFEE0;
        else if (cp == 0x3000) cp = 0x20;
        else if (cp >= 127) cp = 0x20;
        put_code(out, fw_sjis_for_ascii(cp), le);
    }
    return !cps.empty();
}

// Copies the translation under the lock and lets go of it before writing guest memory. On each
// early return the register still points at the guest's own text.
void apply(CPUState* c, int reg, const Ram& ram, const Scanned& s, uint64_t key)
{
    Translation t;
    {
        std::lock_guard<std::mutex> lock(g_mtx);
        auto it = g_table.find(key);
        if (it == g_table.end()) return;
        t = it->second;
    }
    // A NUL string must pass the control byte test unless PSX_XLATE_ALLOW_NUL waives it; an FFFF
    // string is not tested.
    if (s.term != kTermFFFF && !allow_nul() && has_control_byte(s)) return;
    // A table entry can force the FFFF form; kTermNul in it means that the kind found in RAM is
    // kept.
    const int term = t.term == kTermNul ? s.term : t.term;
    std::string bytes;
    if (!redirect_bytes(t.text, term, bytes)) return;
    const uint32_t sp = c->gpr[29];
    // Rounds down to eight bytes and goes 0x900 lower: a stack pointer of 0x801FFF04 gives
    // 0x801FF600. The stack pointer itself is not moved, so nothing reserves these bytes and
    // deeper guest calls may write over them.
    const uint32_t d = (sp & ~7u) - 0x900u;
    // Room for two terminator bytes is asked for even when a single NUL is written.
    if ((d & 0x1F800000u) || sp < 0x80001000u || bytes.size() > kMaxString || !ram.has_range(d, bytes.size() + 2))
        return;
    std::memcpy(&ram.at(d), bytes.data(), bytes.size());
    const uint32_t end = d + (uint32_t)bytes.size();
    if (term == kTermFFFF) {
        ram.at(end) = 0xFF;
        ram.at(end + 1) = 0xFF;
    } else {
        ram.at(end) = 0;
    }
    // Lets in_scratch recognise the buffer when the guest hands the pointer on to another
    // function. The position wraps, so the newest address takes the oldest of the 32 slots.
    g_scratch_ring[g_scratch_pos.fetch_add(1, std::memory_order_relaxed) % kScratchRing].store(
        (d & 0x1FFFFFFFu) + 1, std::memory_order_relaxed);
    c->gpr[reg] = d;
    g_hits.fetch_add(1, std::memory_order_relaxed);
}

bool in_scratch(uint32_t g)
{
    const uint32_t phys = g & 0x1FFFFFFFu;
    for (const auto& e : g_scratch_ring) {
        const uint32_t v = e.load(std::memory_order_relaxed);
        // The subtraction is unsigned: an address below the buffer wraps to a huge value and
        // fails, so one comparison checks both ends.
        if (v && phys - (v - 1) < kScratchWindow) return true;
    }
    return false;
}

// The bytes of `text` for a fixed place in RAM, low byte of each code first.
std::string inplace_codes(const std::string& text, bool line_codes)
{
    std::string out;
    for (uint32_t cp : utf8_code_points(text)) {
        if (line_codes && cp == 13) out += "\x10\xFC";
        else if (line_codes && cp == 12) out += "\x30\xFC";
        else if (line_codes && cp == 10) out += "\xFE\xFF";
        else put_code(out, fw_sjis_for_ascii(cp), true);
    }
    return out;
}

// Also false when the range leaves RAM. The passes use it to hold back until the expected source
// bytes are in place.
bool ram_equals(const Ram& ram, uint32_t addr, const std::string& bytes)
{
    return ram.has_range(addr, bytes.size()) && std::memcmp(&ram.at(addr), bytes.data(), bytes.size()) == 0;
}

// Callers must have checked the range of `bytes`; only `bless_length` is clamped to the end of RAM
// here. The copy comes first, so that dirty_ram_text_bless is given the new bytes.
void write_ram(const Ram& ram, uint32_t addr, const std::string& bytes, uint32_t bless_length)
{
    std::memcpy(&ram.at(addr), bytes.data(), bytes.size());
    const uint32_t phys = addr & 0x1FFFFFFFu;
    if (phys + (uint64_t)bless_length > ram.size) bless_length = ram.size - phys;
    dirty_ram_text_bless(phys, &ram.at(addr), bless_length);
}

// Needs g_mtx held, as do the other `_locked` passes. Labels whose source is not in RAM yet are
// counted as pending, and the dispatch hook runs the pass again while that count is above zero.
void glyph_pass_locked(const Ram& ram)
{
    int pending = 0;
    for (GlyphLabel& l : g_glyph_labels) {
        if (l.patched || l.text.empty() || l.width == 0) continue;
        if (!ram.has_range(l.addr, l.width) || l.width < l.src.size() || !ram_equals(ram, l.addr, l.src)) {
            pending++;
            continue;
        }
        // Only whole codes are written: a width of 7 gives 6 bytes, or three characters. A longer
        // text is cut, and a shorter one is padded with full-width spaces to cover the old label.
        const uint32_t room = l.width & ~1u;
        std::string out;
        for (uint32_t cp : utf8_code_points(l.text)) {
            if (out.size() + 2 > room) break;
            put_code(out, fw_sjis_for_ascii(cp), true);
        }
        while (out.size() + 2 <= room) out += "\x40\x81";
        write_ram(ram, l.addr, out, (uint32_t)out.size());
        l.patched = true;
    }
    g_glyph_pending = pending;
}

void msg_inplace_pass_locked(const Ram& ram)
{
    int pending = 0;
    for (MsgInplace& m : g_msg_inplace) {
        if (m.done || m.text.empty() || m.src.empty()) continue;
        // Bytes the terminator takes up after the source text. With kTermNone there is no
        // terminator and no padding, so source bytes past a shorter translation stay.
        const uint32_t term_bytes = m.term == kTermFFFF ? 2 : m.term == kTermNul ? 1 : 0;
        if (!ram_equals(ram, m.addr, m.src) || !ram.has_range(m.addr, m.src.size() + term_bytes)) {
            pending++;
            continue;
        }
        // Each code is two bytes long, so trimming in twos never splits one. An 11-byte source
        // takes five codes, and the terminator then follows at offset 10.
        std::string out = inplace_codes(m.text, true);
        while (out.size() > m.src.size()) out.resize(out.size() >= 2 ? out.size() - 2 : 0);
        if (out.empty()) {
            // The source has no room for even one code; marking it done keeps it from being tried
            // again.
            m.done = true;
            continue;
        }
        if (m.term != kTermNone)
            while (out.size() + 2 <= m.src.size()) out += "\x40\x81";
        if (m.term == kTermNul) out.push_back('\0');
        else if (m.term == kTermFFFF) out += "\xFF\xFF";
        write_ram(ram, m.addr, out, (uint32_t)(out.size() - term_bytes + 2));
        m.done = true;
    }
    g_msg_inplace_pending = pending;
}

void msg_seps_patch_locked(const Ram& ram)
{
    int pending = 0;
    for (NulSep& s : g_msg_seps) {
        if (s.done) continue;
        // Waits for a full-width space (0x8140, low byte first) and turns it into FF FF, so that a
        // reader that ends at that terminator stops here.
        if (!ram_equals(ram, s.addr, "\x40\x81")) {
            pending++;
            continue;
        }
        write_ram(ram, s.addr, "\xFF\xFF", 2);
        s.done = true;
    }
    g_msg_sep_pending = pending;
}

// VRAM patches inside the rectangle (all of them when `all`): applied where
// VRAM still holds the source pixels. The count applied now.
int vram_pass_locked(int x, int y, int w, int h, bool all)
{
    int applied = 0;
    for (VramPatch& p : g_vram_patches) {
        // A patch must lie wholly inside the rectangle; a partial overlap is skipped.
        if (!all && (p.x < x || p.y < y || p.x + p.w > x + w || p.y + p.h > y + h)) continue;
        bool same = true;
        // Pixels are stored row by row: in a patch 4 wide, row 1, column 2 is index 6. All are
        // compared before one is written, so a patch goes in whole or not at all.
        for (int r = 0; r < p.h && same; ++r)
            for (int c = 0; c < p.w && same; ++c) same = gr_vram_read(p.x + c, p.y + r) == p.src[(size_t)(r * p.w + c)];
        if (!same) continue;
        for (int r = 0; r < p.h; ++r)
            for (int c = 0; c < p.w; ++c) gr_vram_write(p.x + c, p.y + r, p.repl[(size_t)(r * p.w + c)]);
        // A counter rather than a done flag, because a fresh upload of the source pixels needs the
        // patch again.
        p.applied++;
        applied++;
    }
    return applied;
}

// JSON text in a bounded buffer. A container opens only with room for its
// closing text, which stays reserved while records are added whole or not at
// all, so that a full buffer still holds valid JSON.
struct JsonOut {
    char* out;
    size_t size, pos = 0;
    std::string tail;
    // Keeps back one byte for the NUL and the length of the closing text. With a size of 10,
    // opening "[" with "]" leaves 10 - 1 - 1 - 1 = 7. The size must be at least 1, or the
    // subtraction wraps.
    size_t left() const { return size - 1 - pos - tail.size(); }
    bool add(const std::string& s)
    {
        if (s.size() > left()) return false;
        std::memcpy(out + pos, s.data(), s.size());
        pos += s.size();
        out[pos] = 0;
        return true;
    }
    // Holds one container at a time: a second `open` before `close` would overwrite `tail`.
    bool open(const std::string& head, const std::string& close)
    {
        if (head.size() + close.size() > left()) return false;
        add(head);
        tail = close;
        return true;
    }
    void close()
    {
        // The tail is emptied before the add, so that its reserved room counts as free and the
        // closing text fits.
        const std::string t = std::move(tail);
        tail.clear();
        add(t);
    }
};

std::string json_escape(const std::string& text)
{
    std::string out;
    for (unsigned char ch : text) {
        if (ch == '"' || ch == '\\') {
            out.push_back('\\');
            out.push_back((char)ch);
        } else if (ch < 0x20) {
            char u[8];
            std::snprintf(u, sizeof u, "\\u%04x", ch);
            out += u;
        } else {
            out.push_back((char)ch);
        }
    }
    return out;
}

std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* format, ...)
{
    // Output beyond 511 characters is cut, so callers append text of open length, such as labels
    // and hex dumps, outside this call.
    char buf[512];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return std::string(buf, n < 0 ? 0 : (size_t)n < sizeof buf ? (size_t)n : sizeof buf - 1);
}

const char* yes(bool b) { return b ? "true" : "false"; }

// Reads the shared lists and tables, so the caller must hold g_mtx.
std::string stats_json()
{
    size_t glyph_patched = 0, msg_done = 0;
    uint64_t vram_applied = 0;
    for (const GlyphLabel& l : g_glyph_labels) glyph_patched += l.patched;
    for (const MsgInplace& m : g_msg_inplace) msg_done += m.done;
    for (const VramPatch& p : g_vram_patches) vram_applied += p.applied;
    return "{\"lang\":\"" + json_escape(g_lang) + "\"" +
           fmt(",\"apply\":%s,\"capture\":%s,\"table_entries\":%zu,\"distinct_captured\":%zu,\"calls\":%" PRIu64
               ",\"hits\":%" PRIu64 ",\"glyph_labels\":%zu,\"glyph_patched\":%zu,\"glyph_pending\":%d,"
               "\"vram_patches\":%zu,\"vram_applied\":%" PRIu64
               ",\"msg_inplace\":%zu,\"msg_inplace_patched\":%zu,\"msg_inplace_pending\":%d}",
               yes(g_apply_armed), yes(g_capture_on), g_table.size(), g_inv.size(), g_calls.load(), g_hits.load(),
               g_glyph_labels.size(), glyph_patched, g_glyph_pending, g_vram_patches.size(), vram_applied,
               g_msg_inplace.size(), msg_done, g_msg_inplace_pending);
}

void glyph_json(JsonOut& o)
{
    if (!o.open("[", "]")) return;
    const char* sep = "";
    for (const GlyphLabel& l : g_glyph_labels) {
        if (o.left() < 256) break;
        // Label text has no fixed length, so a record can fail to fit in spite of the test above;
        // the list then ends there.
        if (!o.add(sep + fmt("{\"addr\":\"%08x\",\"width\":%u,\"patched\":%s,\"en\":\"", l.addr, l.width,
                             yes(l.patched)) +
                   json_escape(l.text) + "\"}"))
            break;
        sep = ",";
    }
    o.close();
}

void vpatch_json(JsonOut& o, int applied_now)
{
    if (!o.open(fmt("{\"applied_now\":%d,\"patches\":[", applied_now), "]}")) return;
    const char* sep = "";
    for (const VramPatch& p : g_vram_patches) {
        if (o.left() < 160) break;
        o.add(fmt("%s{\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"applied\":%" PRIu64 "}", sep, p.x, p.y, p.w, p.h,
                  p.applied));
        sep = ",";
    }
    o.close();
}

void captured_json(JsonOut& o, bool todo_only)
{
    if (!o.open("[", "]")) return;
    const char* sep = "";
    for (const auto& [key, r] : g_inv) {
        if (todo_only && r.known) continue;
        if (o.left() < 512) break;
        std::string rec = fmt("%s{\"hash\":\"%016" PRIx64 "\",\"addr\":\"%08x\",\"pc\":\"%08x\",\"ra\":\"%08x\","
                              "\"len\":%u,\"count\":%" PRIu64 ",\"term\":\"%s\",\"xl\":%s,\"hex\":\"",
                              sep, key, r.addr, r.func, r.ra, (unsigned)r.length, r.count,
                              r.term == kTermFFFF ? "ffff" : "nul", yes(r.known));
        for (uint16_t i = 0; i < r.stored; ++i) rec += fmt("%02x", r.head[i]);
        o.add(rec + "\"}");
        sep = ",";
    }
    o.close();
}

}  // namespace

extern "C" {

// Examines the four argument registers of the MIPS calling convention, cheapest tests first. Only
// a string that passes them all is hashed, then captured, redirected or both.
void text_xlate_on_dispatch(CPUState* c, uint32_t func)
{
    const bool applying = g_apply_armed.load(std::memory_order_relaxed);
    const bool capturing = g_capture_on.load(std::memory_order_relaxed);
    if (!applying && !capturing) return;
    const Ram ram = ram_now();
    if (!ram.base) return;
    const uint64_t n = g_calls.fetch_add(1, std::memory_order_relaxed);
    // The passes run on the first counted call and on every 512th after it, so the lock and the
    // RAM comparisons do not burden each dispatch.
    if (applying && n % 512 == 0) {
        std::lock_guard<std::mutex> lock(g_mtx);
        if (g_glyph_pending > 0) glyph_pass_locked(ram);
        if (g_msg_inplace_pending > 0) msg_inplace_pass_locked(ram);
        if (g_msg_sep_pending > 0) msg_seps_patch_locked(ram);
    }
    for (int reg = 4; reg <= 7; ++reg) {
        const uint32_t g = c->gpr[reg];
        // The mask turns away physical addresses from 8 MB up: 0x80012340 passes, 0x1F800010 does
        // not.
        if ((g & 0x1F800000u) || !ram.has(g)) continue;
        const uint8_t first = ram.at(g);
        if (!is_ascii(first) && !is_kana(first) && !is_lead(first)) continue;
        // Otherwise a translation written earlier would be scanned again as if it were the game's
        // own text.
        if (in_scratch(g)) continue;
        Scanned s;
        if (!scan_string(ram, g, s)) continue;
        if (s.pairs < 2 && s.chars < 3) continue;
        const uint64_t key = key_of(s.bytes, s.length);
        if (capturing && capturable(ram, g, s)) capture(c, func, g, s, key);
        if (applying) apply(c, reg, ram, s, key);
    }
}

void text_xlate_vram_upload(int x, int y, int w, int h)
{
    // Tested before the lock is taken, so that uploads cost little when there is nothing to patch.
    if (g_vram_patch_n <= 0 || !g_apply_armed.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> lock(g_mtx);
    vram_pass_locked(x, y, w, h, false);
}

int text_xlate_debug_json(const char* command, char* out, int size)
{
    // Even an empty answer needs a byte for its NUL. The result is the text length without that
    // NUL, and 0 when nothing fitted.
    if (!out || size < 1) return 0;
    out[0] = 0;
    JsonOut o{out, (size_t)size, 0, {}};
    const std::string cmd = command ? command : "stats";
    std::lock_guard<std::mutex> lock(g_mtx);
    if (cmd == "stats") {
        o.add(stats_json());  // whole or not at all
    } else if (cmd == "glyph") {
        glyph_json(o);
    } else if (cmd == "reload") {
        load_tables_locked();
        o.add(fmt("{\"reloaded\":true,\"entries\":%zu}", g_table.size()));
    } else if (cmd == "vpatch") {
        // With `all` set the rectangle is ignored. Unless applying is armed, VRAM is left alone
        // and the count is 0.
        const int now = g_apply_armed ? vram_pass_locked(0, 0, 0, 0, true) : 0;
        vpatch_json(o, now);
    } else {
        captured_json(o, cmd == "todo");
    }
    return (int)o.pos;
}

}
