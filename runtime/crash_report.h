// Pieces of the crash report that the fatal paths and the tests use besides
// psx_crash_trace_dump (runtime/fatal.h).
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {

// Creates or truncates `name` in the working directory and writes the bytes,
// then `tail` when not null (async-signal-safe). 0 when it cannot be opened.
int psx_crash_write_file(const char* name, const char* bytes, size_t len, const char* tail);

// The "native_stack" member's object for the 8-byte words [lo, hi) taken as a
// stack, into out (at most cap bytes with the terminator); returns its length,
// 0 when it does not fit.
size_t psx_crash_native_stack_text(char* out, size_t cap, const uint64_t* lo, const uint64_t* hi);

// JSON string body of src: backslash and double quote escaped, control bytes
// dropped (or, with spaces set, every byte up to 0x20 made a space), bytes
// that are not UTF-8 made '?', cut to at most max_out bytes without splitting
// a character or an escape. Returns the length written (out is terminated).
size_t psx_crash_json_escape(char* out, size_t cap, const char* src, size_t max_out, int spaces);

}
