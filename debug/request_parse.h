// How a command finds its name, its id and its arguments in the raw request
// line, and the reply pieces that every command family shares.
//
// The emulation side never parses the line as JSON: each value is found by
// searching the text for the member's quoted key, so a command name typed
// bare reaches its command too. The io thread has already refused anything
// that is not one JSON object carrying the run's token.
#pragma once
#include <cstddef>
#include <cstdint>

struct SioCardTxn;

extern "C" {

// The value of member "key" as text (at most size - 1 characters), or null
// when the quoted key does not occur. A quoted value is copied up to its
// closing quote, escapes uninterpreted; an unquoted one up to a blank, a
// comma, a closing brace or the end, and a value of decimal digits only is
// handed out in hexadecimal ("0x" and upper-case digits), so that handlers
// reading hexadecimal text read JSON numbers and "0x" strings alike.
char* json_get_str(const char* line, const char* key, char* out, uint32_t size);
// The integer rule of every count, flag and window: the number after the key
// (optionally quoted) read with strtol base 0, or `fallback` when the key is
// absent or its value does not begin with a digit or a minus sign.
int32_t json_get_int(const char* line, const char* key, int32_t fallback);
// A hexadecimal address argument: json_get_str with 32 bytes, an optional
// "0x" or "0X" removed, strtoul base 16. 0 when the key is absent.
int json_get_hex(const char* line, const char* key, uint32_t* out);

// A file name argument (at most size - 1 characters, `fallback` when absent)
// for a file in the debug output folder. A name that is not relative
// components of [A-Za-z0-9._-] (no "." or "..", at most four levels) gets the
// error reply and null.
const char* json_get_out_path(int32_t id, const char* line, const char* key, const char* fallback, char* out,
                              uint32_t size);

// The request id: the number after "id" (quoted or not), base 0; 0 when absent.
int32_t debug_request_id(const char* line);
// The command name: the "cmd" member, or else the line's first 63 characters
// without trailing blanks and carriage returns. `out` holds 64 bytes.
void debug_request_command(const char* line, char* out);

// Replies {"id":%d,"ok":true}.
void send_ok(int32_t id);
// Replies {"id":%d,"ok":false,"error":"..."} with the text escaped.
void send_error(int32_t id, const char* message);
// The JSON string body of a text (quotes and backslashes escaped, control
// bytes dropped), at most cap - 1 bytes: every text a reply inserts passes here.
size_t debug_json_escape(char* out, size_t cap, const char* text);

// A JSON array of words as "0x%08X" strings at out[*pos], advancing *pos.
// Words that would reach the last 16 bytes of the buffer are left out.
void append_word_array(char* out, uint64_t size, uint64_t* pos, const uint32_t* words, uint32_t count);
// One memory-card transaction as a JSON object, in several reply pieces.
void emit_card_txn_json(const SioCardTxn* txn, int32_t live);
// The common arguments of the function-trace dump commands.
void fn_dump_parse(const char* line, uint64_t* seq_lo, uint64_t* seq_hi, uint32_t* addr_lo, uint32_t* addr_hi,
                   int32_t* count);

// Address ranges "lo,hi;lo,hi" (base 0, blanks allowed), masked to 29 bits.
// Returns the ranges stored, 0 for blank text, -1 for a syntax error or a
// range whose low is not below its high, -2 when the capacity runs out.
typedef struct PsxTraceRange {
    uint32_t lo, hi;
} PsxTraceRange;
int32_t psx_debug_parse_trace_ranges(const char* text, PsxTraceRange* ranges, int32_t capacity);

}
