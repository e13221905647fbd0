/*
 * Pulls command arguments out of the raw request text and builds reply pieces. The readers share
 * one search: find_key locates the quoted key, the blanks and colons after it are skipped, and the
 * value is either copied as text by json_get_str, on which the hexadecimal, path and command-name
 * readers build, or read in place as an integer. No state is kept here between calls. Replies go
 * through debug_server_send_fmt, which appends only while a command runs and ends each piece with
 * a line feed.
 */
#include "debug/request_parse.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/debug_server.h"
#include "debug/output_folder.h"
#include "devices/sio/sio_diag.h"
#include "runtime/crash_report.h"

namespace {

// The position right after the quoted key, or null. Keys longer than 127
// characters are cut, as the search key's buffer is.
const char* find_key(const char* line, const char* key)
{
    if (!line || !key) return nullptr;
    // 127 key characters, two quotes and the terminator fill it exactly.
    char quoted[130];
    const size_t n = strnlen(key, 127);
    quoted[0] = '"';
    std::memcpy(quoted + 1, key, n);
    quoted[n + 1] = '"';
    quoted[n + 2] = '\0';
    // The first occurrence in the line counts, at whatever nesting depth.
    const char* at = std::strstr(line, quoted);
    return at ? at + n + 2 : nullptr;
}

const char* skip_blanks_and_colons(const char* p)
{
    while (*p == ' ' || *p == ':') ++p;
    return p;
}

// The character an integer is read from: after the blanks and colons, and
// past one opening quote.
const char* integer_start(const char* after_key)
{
    const char* p = skip_blanks_and_colons(after_key);
    if (*p == '"') ++p;
    return p;
}

// The cast matters: isdigit is undefined for a negative char. A leading plus is not accepted here,
// so the integer readers then use their fallback.
bool starts_number(const char* p) { return *p == '-' || std::isdigit((unsigned char)*p); }

const char* skip_space(const char* p)
{
    while (std::isspace((unsigned char)*p)) ++p;
    return p;
}

// One number of a trace range: base 0, not negative, no overflow.
bool range_number(const char*& p, uint32_t* out)
{
    p = skip_space(p);
    // strtoul would accept a minus and wrap the value, so the sign is refused first; after a plus,
    // the next character must be a digit.
    if (*p == '-' || !std::isdigit((unsigned char)(*p == '+' ? p[1] : *p))) return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long v = std::strtoul(p, &end, 0);
    // ERANGE catches overflow of unsigned long itself; the explicit bound is needed where that
    // type has 64 bits.
    if (end == p || errno == ERANGE || v > 0xFFFFFFFFul) return false;
    // Trailing blanks are eaten so that the caller finds the separator at p. The mask comes after
    // the bound check: 0x80010000 is stored as 0x00010000.
    p = skip_space(end);
    *out = (uint32_t)v & 0x1FFFFFFFu;
    return true;
}

}  // namespace

extern "C" {

char* json_get_str(const char* line, const char* key, char* out, uint32_t size)
{
    const char* p = find_key(line, key);
    if (!p || !out || size == 0) return nullptr;
    p = skip_blanks_and_colons(p);
    uint32_t n = 0;
    if (*p == '"') {
        // n + 1 < size keeps one byte for the terminator; a longer value is cut, not refused.
        for (++p; *p && *p != '"' && n + 1 < size; ++p) out[n++] = *p;
        out[n] = '\0';
        return out;
    }
    for (; *p && *p != ' ' && *p != ',' && *p != '}' && n + 1 < size; ++p) out[n++] = *p;
    out[n] = '\0';
    bool digits = n > 0;
    // A minus sign, a letter or an "0x" prefix stops the conversion: 4096 becomes "0x1000", while
    // -1 and true stay as written.
    for (uint32_t i = 0; i < n && digits; ++i) digits = std::isdigit((unsigned char)out[i]) != 0;
    if (digits) {
        const unsigned long long v = std::strtoull(out, nullptr, 10);
        std::snprintf(out, size, "0x%llX", v);
    }
    return out;
}

int32_t json_get_int(const char* line, const char* key, int32_t fallback)
{
    const char* p = find_key(line, key);
    if (!p) return fallback;
    p = integer_start(p);
    // Base 0 reads 0x10 as 16 and 010 as 8.
    return starts_number(p) ? (int32_t)std::strtol(p, nullptr, 0) : fallback;
}

int json_get_hex(const char* line, const char* key, uint32_t* out)
{
    char text[32];
    // *out is untouched when the key is absent; fn_dump_parse relies on this to keep its defaults.
    // The JSON number 4096 arrives as "0x1000" and gives 4096, but the string "4096" gives 0x4096.
    if (!json_get_str(line, key, text, sizeof text)) return 0;
    const char* p = text;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
    *out = (uint32_t)std::strtoul(p, nullptr, 16);
    return 1;
}

const char* json_get_out_path(int32_t id, const char* line, const char* key, const char* fallback, char* out,
                              uint32_t size)
{
    if (!json_get_str(line, key, out, size)) std::snprintf(out, size, "%s", fallback);
    // The fallback passes the same check as a requested name. On null the error reply is already
    // written, so the caller just returns.
    if (debug_out_name_ok(out)) return out;
    send_error(id, "path must be a relative name inside the debug output folder");
    return nullptr;
}

int32_t debug_request_id(const char* line)
{
    const char* p = find_key(line, "id");
    if (!p) return 0;
    p = integer_start(p);
    return starts_number(p) ? (int32_t)std::strtol(p, nullptr, 0) : 0;
}

void debug_request_command(const char* line, char* out)
{
    // Only a missing key leads to the bare-line form: an empty "cmd" value still returns out,
    // giving an empty name.
    if (json_get_str(line, "cmd", out, 64)) return;
    std::snprintf(out, 64, "%.63s", line ? line : "");
    size_t n = std::strlen(out);
    while (n > 0 && (out[n - 1] == ' ' || out[n - 1] == '\t' || out[n - 1] == '\r')) out[--n] = '\0';
}

size_t debug_json_escape(char* out, size_t cap, const char* text)
{
    // A zero cap must stop here, since cap - 1 would wrap around.
    if (!out || cap == 0) return 0;
    return psx_crash_json_escape(out, cap, text ? text : "", cap - 1, 0);
}

void send_ok(int32_t id) { debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id); }

void send_error(int32_t id, const char* message)
{
    char text[512];
    debug_json_escape(text, sizeof text, message);
    debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":\"%s\"}", id, text);
}

void append_word_array(char* out, uint64_t size, uint64_t* pos, const uint32_t* words, uint32_t count)
{
    // Room for both brackets is required up front; otherwise neither the buffer nor *pos changes.
    if (!out || !pos || size < 2 || *pos + 2 > size) return;
    uint64_t p = *pos;
    out[p++] = '[';
    // An element takes at most 13 characters with its comma. Starting no later than size - 17, it
    // ends by size - 4, leaving room for the bracket and terminator. Testing size >= 16 first
    // keeps size - 16 from wrapping.
    for (uint32_t i = 0; i < count && size >= 16 && p < size - 16; ++i)
        p += (uint64_t)std::snprintf(out + p, (size_t)(size - p), i ? ",\"0x%08X\"" : "\"0x%08X\"", words[i]);
    out[p++] = ']';
    // An array that ends exactly at the buffer's end gets no terminator, so use *pos for the
    // length.
    if (p < size) out[p] = '\0';
    *pos = p;
}

void emit_card_txn_json(const SioCardTxn* t, int32_t live)
{
    if (!t) return;
    static const char* const reasons[] = {"open",        "success",       "abort_reselect", "abort_reset",
                                          "abort_slot", "abort_bad_cmd", "abort_other"};
    const char* reason = t->end_kind < 7 ? reasons[t->end_kind] : "unknown";
    // The line feed after each piece falls between JSON tokens, so the joined pieces still form
    // one object. A piece must not end inside a string.
    debug_server_send_fmt("{\"txn_seq\":%u,\"slot\":%u,\"cmd\":\"0x%02X\",\"sector\":\"0x%04X\",\"bytes\":%u,\"acks\":%u,"
                          "\"start_byte_seq\":%u,\"end_byte_seq\":%u,\"start_func\":\"0x%08X\",\"end_func\":\"0x%08X\","
                          "\"end_reason\":\"%s\",\"terminal_state\":%u,\"live\":%s,\"tx\":[",
                          t->seq, (unsigned)t->port, (unsigned)t->command, (unsigned)t->sector, (unsigned)t->bytes,
                          (unsigned)t->acks, t->first_exchange, t->last_exchange, t->func_start, t->func_end, reason,
                          (unsigned)t->end_state, live ? "true" : "false");
    // Each direction lists at most 256 bytes, while "bytes" above reports the full count.
    const unsigned n = t->bytes < 256 ? t->bytes : 256;
    if (n == 0) {
        debug_server_send_fmt("],\"rx\":[");
    } else {
        for (const uint8_t* bytes : {t->sent, t->answered}) {
            for (unsigned i = 0; i < n; ++i) {
                if (i) debug_server_send_fmt(",");
                debug_server_send_fmt("\"0x%02X\"", (unsigned)bytes[i]);
            }
            // Closes "tx" and opens "rx" after the sent bytes only; the final piece closes "rx".
            if (bytes == t->sent) debug_server_send_fmt("],\"rx\":[");
        }
    }
    debug_server_send_fmt("]}");
}

void fn_dump_parse(const char* line, uint64_t* seq_lo, uint64_t* seq_hi, uint32_t* addr_lo, uint32_t* addr_hi,
                   int32_t* count)
{
    // Sequence numbers are 64-bit, so they go through text and strtoull rather than json_get_int.
    // Base 0 reads the converted form back: 300 becomes "0x12C", then 300 again.
    char text[32];
    *seq_lo = json_get_str(line, "seq_lo", text, sizeof text) ? std::strtoull(text, nullptr, 0) : 0;
    *seq_hi = json_get_str(line, "seq_hi", text, sizeof text) ? std::strtoull(text, nullptr, 0) : 0;
    *addr_lo = 0;
    *addr_hi = 0xFFFFFFFFu;
    json_get_hex(line, "addr_lo", addr_lo);
    json_get_hex(line, "addr_hi", addr_hi);
    // Clamped to 1..2048, so a count of 0 or below yields 1.
    int32_t n = json_get_int(line, "count", 256);
    *count = n < 1 ? 1 : (n > 2048 ? 2048 : n);
}

int32_t psx_debug_parse_trace_ranges(const char* text, PsxTraceRange* ranges, int32_t capacity)
{
    if (!text || !ranges || capacity < 0) return -1;
    const char* p = skip_space(text);
    if (!*p) return 0;
    int32_t n = 0;
    for (;;) {
        PsxTraceRange r;
        if (!range_number(p, &r.lo) || *p++ != ',' || !range_number(p, &r.hi)) return -1;
        // Compared after masking: "0x80000000,0xA0000000" becomes 0,0 and is refused.
        if (r.lo >= r.hi) return -1;
        // Checked only once the range has proved valid, so a malformed one gives -1 even when the
        // array is full. Ranges stored before an error stay in the array.
        if (n >= capacity) return -2;
        ranges[n++] = r;
        if (!*p) return n;
        if (*p++ != ';') return -1;  // a semicolon must be followed by another range
    }
}

}
