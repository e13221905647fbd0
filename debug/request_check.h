// What the io thread demands of a request line before anything else sees
// it: one strict JSON object (RFC 8259, UTF-8, nesting bounded) whose
// top-level "token" member is the run's access token.
#pragma once
#include <cstddef>

enum DebugRequestVerdict {
    DEBUG_REQUEST_OK = 0,
    DEBUG_REQUEST_MALFORMED = 1,  // not exactly one JSON object
    DEBUG_REQUEST_BAD_TOKEN = 2,  // no top-level "token", or not the run's
};

// `token` is the run's token text; the comparison takes the same time
// wherever the texts differ.
DebugRequestVerdict debug_request_check(const char* line, size_t len, const char* token);

// Equal texts of equal length, compared in time independent of their contents.
bool debug_token_equal(const char* a, size_t a_len, const char* b, size_t b_len);
