/*
 * Carries option values from one run to the next in a text file of name=value lines.
 * game_options_configure takes the option table and reads the file, psx_game_option_store
 * substitutes a loaded value for the one being stored, and game_options_save_now reads the options
 * from guest RAM and rewrites the file. They share the parallel arrays, valid for indexes below
 * g_count, so configure has to come first. No lock guards this state.
 */
#include "config/game_options_persist.h"

#include "platform/atomic_file.h"
#include "runtime/memory.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Size of every array below; configure ignores options past this number.
constexpr int kMaxOptions = 32;
constexpr int kFormatVersion = 1;

int g_count = 0;
char g_path[1024];
uint32_t g_addr[kMaxOptions];
uint8_t g_size[kMaxOptions];
char g_name[kMaxOptions][32];
int32_t g_vmin[kMaxOptions];
int32_t g_vmax[kMaxOptions];
// Meaningful only where g_loaded_valid is set, since configure does not clear it.
uint32_t g_loaded[kMaxOptions];
uint8_t g_loaded_valid[kMaxOptions];
uint8_t g_stored[kMaxOptions];  // the guest stored to the option's address this run
// Set when at least one value was accepted, not merely when the file opened; g_dbg_fopen records
// that.
uint8_t g_have_file = 0;
uint8_t g_dbg_fopen = 0;
int32_t g_dbg_matched = 0;
int32_t g_dbg_rejected = 0;
uint8_t g_dbg_ver_bad = 0;

// Needs a cap of at least 1 and always ends the copy with a null. An option name keeps 31
// characters, and since the cut name is also the one saved, it still matches when read back.
void copy_cut(char* dst, size_t cap, const char* src)
{
    const size_t n = strnlen(src, cap - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// The signed 32-bit value of the text in base 0, as a 32-bit strtol reads it
// (out-of-range values saturate; no digits read as 0).
int32_t parse_value(const char* text)
{
    errno = 0;
    const long long v = std::strtoll(text, nullptr, 0);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return (int32_t)v;
}

// Joins the bytes lowest address first, so 0x34 followed by 0x12 gives 0x1234. The result is not
// sign-extended: a single byte 0xFF reads as 255.
uint32_t current_value(int i)
{
    uint32_t v = 0;
    for (uint32_t b = 0; b < g_size[i]; ++b) v |= (psx_read_byte(g_addr[i] + b) & 0xFFu) << (8 * b);
    return v;
}

// Names must match exactly, with no space before the equals sign. If a name occurs twice in the
// file, the later accepted value wins.
void read_file()
{
    FILE* f = std::fopen(g_path, "r");
    if (!f) return;
    g_dbg_fopen = 1;
    int accepted = 0;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        if (line[0] == '#' || line[0] == '\r' || line[0] == '\n') continue;
        char* eq = std::strchr(line, '=');
        if (!eq) continue;
        *eq = '\0';
        const int32_t value = parse_value(eq + 1);
        if (std::strcmp(line, "format_version") == 0) {
            // Returning here leaves g_have_file at 0, so values accepted from earlier lines are
            // not used either.
            if (value >= 2) {
                g_dbg_ver_bad = 1;
                std::fclose(f);
                return;
            }
            continue;
        }
        for (int i = 0; i < g_count; ++i) {
            if (std::strcmp(line, g_name[i]) != 0) continue;
            // Both limits are inclusive. A rejected value is counted and the option stays as it
            // was.
            if (value < g_vmin[i] || value > g_vmax[i]) {
                ++g_dbg_rejected;
            } else {
                g_loaded[i] = (uint32_t)value;
                g_loaded_valid[i] = 1;
                ++accepted;
            }
            break;
        }
    }
    std::fclose(f);
    g_dbg_matched = accepted;
    g_have_file = accepted > 0;
}

// JSON string contents: quotes, backslashes and control characters escaped.
std::string json_text(const char* s)
{
    std::string out;
    for (const char* p = s; *p; ++p) {
        const unsigned char c = (unsigned char)*p;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += (char)c;
        }
    }
    return out;
}

// Appends formatted text to a fixed buffer in the manner of snprintf: total counts the characters
// asked for, even those that did not fit.
struct JsonOut {
    char* buf;
    size_t cap;
    int total = 0;

    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        // Once the buffer is full, pos stays on its last byte and only a null is written there.
        // With cap 8 and total 5, adding six characters writes two and a null, and total becomes
        // 11.
        const size_t pos = (size_t)total < cap ? (size_t)total : (cap ? cap - 1 : 0);
        va_list ap;
        va_start(ap, fmt);
        const int n = std::vsnprintf(cap ? buf + pos : nullptr, cap > pos ? cap - pos : 0, fmt, ap);
        va_end(ap);
        if (n > 0) total += n;
    }
    bool room() const { return (size_t)total < cap; }
};

} // namespace

extern "C" {

void game_options_configure(const char* path, const uint32_t* addrs, const uint8_t* sizes, const char* const* names,
                            const int32_t* mins, const int32_t* maxs, int count)
{
    // Cleared first, so a refused call leaves persistence off: stores pass through unchanged and
    // nothing is saved.
    g_count = 0;
    if (!path || count <= 0) return;
    // A cut path names another file, which would then be read and replaced.
    if (std::strlen(path) >= sizeof g_path) return;
    const int n = count < kMaxOptions ? count : kMaxOptions;
    copy_cut(g_path, sizeof g_path, path);
    for (int i = 0; i < n; ++i) {
        // A null array gives defaults: address 0, one byte, the name "f" and the full 32-bit
        // range.
        g_addr[i] = addrs ? addrs[i] : 0;
        g_size[i] = sizes && sizes[i] == 2 ? 2 : 1;
        copy_cut(g_name[i], sizeof g_name[i], names && names[i] ? names[i] : "f");
        g_vmin[i] = mins ? mins[i] : INT32_MIN;
        g_vmax[i] = maxs ? maxs[i] : INT32_MAX;
        g_loaded_valid[i] = 0;
        g_stored[i] = 0;
    }
    // Must be set before read_file, which searches only the first g_count names. The flags below
    // are cleared before it for the same reason: it sets them.
    g_count = n;
    g_have_file = g_dbg_fopen = g_dbg_ver_bad = 0;
    g_dbg_matched = g_dbg_rejected = 0;
    Quarrin::remove_stale_temporaries(g_path);
    read_file();
}

// Returns the loaded value if there is one, otherwise the value passed in. Addresses are compared
// without their segment bits, so 0x80012340 matches 0x00012340. If options share an address, all
// are marked as stored but the first decides the result.
uint32_t psx_game_option_store(uint32_t addr, uint32_t value)
{
    int first = -1;
    for (int i = 0; i < g_count; ++i) {
        if ((g_addr[i] & 0x1FFFFFFFu) != (addr & 0x1FFFFFFFu)) continue;
        g_stored[i] = 1;
        if (first < 0) first = i;
    }
    if (first >= 0 && g_have_file && g_loaded_valid[first]) return g_loaded[first];
    return value;
}

// Reads the current values from guest RAM, so it must run while that memory still holds them.
void game_options_save_now(void)
{
    if (g_count == 0) return;
    // A file of a newer format is left for the program that wrote it.
    if (g_dbg_ver_bad) return;
    uint32_t values[kMaxOptions];
    bool any = false;
    for (int i = 0; i < g_count; ++i) {
        values[i] = current_value(i);
        // RAM starts zeroed: a zero the guest never stored means the run ended
        // before the game set the option (a start-up failure, quitting during
        // the intro), and the saved value still stands.
        if (g_have_file && g_loaded_valid[i] && !g_stored[i] && values[i] == 0) values[i] = g_loaded[i];
        any = any || values[i] != 0;
    }
    // With all values zero and nothing loaded there is nothing worth keeping, so no file is
    // written.
    if (!any && !g_have_file) return;
    std::string text = "# Persistent game options (issue #5). Written by the runtime on exit.\n";
    text += "format_version=" + std::to_string(kFormatVersion) + "\n";
    for (int i = 0; i < g_count; ++i) text += std::string(g_name[i]) + "=" + std::to_string(values[i]) + "\n";
    Quarrin::atomic_write_file(g_path, text);
}

// The text is complete only if the return value is below cap. The loop stops once the buffer is
// full, so a larger result does not tell the size needed.
int game_options_debug_json(char* buf, size_t cap)
{
    char path[1024];
    copy_cut(path, sizeof path, g_path);
    for (char* p = path; *p; ++p)
        if (*p == '\\') *p = '/';
    JsonOut out{buf, cap};
    out.add("{\"count\":%d,\"have_file\":%d,\"fopen\":%d,\"matched\":%d,\"rejected\":%d,\"version_rejected\":%d,"
            "\"format_version\":%d,\"path\":\"%s\",\"fields\":[",
            g_count, g_have_file, g_dbg_fopen, g_dbg_matched, g_dbg_rejected, g_dbg_ver_bad, kFormatVersion,
            json_text(path).c_str());
    for (int i = 0; i < g_count && out.room(); ++i)
        out.add("%s{\"name\":\"%s\",\"addr\":\"0x%08X\",\"size\":%d,\"min\":%d,\"max\":%d,\"loaded\":%u,\"valid\":%d,"
                "\"cur\":%u}",
                i ? "," : "", json_text(g_name[i]).c_str(), g_addr[i], g_size[i], g_vmin[i], g_vmax[i], g_loaded[i],
                g_loaded_valid[i], current_value(i));
    if (out.room()) out.add("]}");
    if (cap && buf && (size_t)out.total < cap) buf[out.total] = '\0';
    return out.total;
}

}
