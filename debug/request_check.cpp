/*
 * Decides whether one request line is acceptable: it must be a single JSON object whose top level
 * holds exactly one "token" member, a string equal to the expected token. debug_request_check runs
 * a Reader over a copy of the line; value, object and array call one another down the nesting and
 * share the position i, which moves past whatever has been accepted. A refused value ends the
 * whole parse. The recorded token is compared only once the syntax has passed.
 */
#include "debug/request_check.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "config/small_parsers.h"

namespace {

// The outermost object is level 1, so 32 nested levels pass and a 33rd is refused, which bounds
// the recursion.
constexpr int kMaxDepth = 32;

// A recursive-descent reader that only validates, and remembers where the
// value of the top-level "token" member lies.
struct Reader {
    // Held by reference, so the text must outlive the Reader.
    const std::string& s;
    size_t i = 0;
    size_t token_at = std::string::npos, token_len = 0;
    int token_count = 0;

    explicit Reader(const std::string& text) : s(text) {}

    bool at_end() const { return i >= s.size(); }
    void ws()
    {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    }
    bool eat(char c)
    {
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    bool literal(const char* word)
    {
        const size_t n = std::strlen(word);
        // Near the end compare sees a shorter piece, so a final "tru" is refused without reading
        // past the text.
        if (s.compare(i, n, word) != 0) return false;
        i += n;
        return true;
    }
    static bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

    // A string; on success [body, body + len) is its raw text between the quotes.
    bool string(size_t* body = nullptr, size_t* len = nullptr)
    {
        if (!eat('"')) return false;
        const size_t start = i;
        while (i < s.size()) {
            const unsigned char c = (unsigned char)s[i];
            if (c == '"') {
                if (body) *body = start;
                if (len) *len = i - start;
                ++i;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                if (++i >= s.size()) return false;
                // A zero byte needs its own test below, since strchr also finds the terminator of
                // its list.
                const char e = s[i];
                if (e == 'u') {
                    // With i on the u, the four digits lie at i + 1 to i + 4, and the step of 5
                    // passes them all.
                    for (int k = 1; k <= 4; ++k)
                        if (i + k >= s.size() || !hex(s[i + k])) return false;
                    i += 5;
                } else if (std::strchr("\"\\/bfnrt", e) && e) {
                    ++i;
                } else {
                    return false;
                }
                continue;
            }
            const size_t n = QuarrinV4::utf8_sequence(s, i);
            if (n == 0) return false;
            i += n;
        }
        return false;
    }
    bool digits()
    {
        const size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i > start;
    }
    bool number()
    {
        eat('-');
        // After a leading 0 no further digit is taken: in "01" the 1 is left over, and the caller
        // refuses it because it expects a comma or a closing bracket.
        if (eat('0')) {
            // no leading zeros
        } else if (!digits()) {
            return false;
        }
        if (eat('.') && !digits()) return false;
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
            ++i;
            if (!eat('+')) eat('-');
            if (!digits()) return false;
        }
        return true;
    }
    bool value(int depth)
    {
        ws();
        if (at_end()) return false;
        switch (s[i]) {
        case '{': return object(depth + 1);
        case '[': return array(depth + 1);
        case '"': return string();
        case 't': return literal("true");
        case 'f': return literal("false");
        case 'n': return literal("null");
        // Any other character lands here and fails for lack of digits, which is also how the
        // missing value in "[1,]" is refused.
        default: return number();
        }
    }
    bool array(int depth)
    {
        if (depth > kMaxDepth || !eat('[')) return false;
        ws();
        if (eat(']')) return true;
        for (;;) {
            if (!value(depth)) return false;
            ws();
            if (eat(']')) return true;
            if (!eat(',')) return false;
        }
    }
    bool object(int depth)
    {
        if (depth > kMaxDepth || !eat('{')) return false;
        ws();
        if (eat('}')) return true;
        for (;;) {
            ws();
            size_t key = 0, key_len = 0;
            if (!string(&key, &key_len)) return false;
            ws();
            if (!eat(':')) return false;
            ws();
            // Depth 1 limits this to the outermost object; a "token" deeper down is checked as
            // ordinary data. The key's raw text is compared, with escapes left undecoded.
            const bool is_token = depth == 1 && key_len == 5 && s.compare(key, 5, "token") == 0;
            if (is_token) {
                // Counting every match lets debug_request_check refuse a repeated token instead of
                // picking one of them.
                ++token_count;
                size_t body = 0, len = 0;
                if (i < s.size() && s[i] == '"') {
                    if (!string(&body, &len)) return false;
                    token_at = body;
                    token_len = len;
                } else {
                    token_at = std::string::npos;  // present but not a string: never the token
                    if (!value(depth)) return false;
                }
            } else if (!value(depth)) {
                return false;
            }
            ws();
            if (eat('}')) return true;
            if (!eat(',')) return false;
        }
    }
};

}  // namespace

bool debug_token_equal(const char* a, size_t a_len, const char* b, size_t b_len)
{
    if (a_len != b_len) return false;  // the token's length is no secret
    unsigned char diff = 0;
    // Differences are gathered over the full length with no early exit, so the time taken does not
    // tell where the first mismatch lies.
    for (size_t k = 0; k < a_len; ++k) diff |= (unsigned char)(a[k] ^ b[k]);
    return diff == 0;
}

DebugRequestVerdict debug_request_check(const char* line, size_t len, const char* token)
{
    const std::string text(line, len);
    Reader r(text);
    r.ws();
    if (!r.object(1)) return DEBUG_REQUEST_MALFORMED;
    r.ws();
    // Anything but white space after the object, such as a second object, makes the line
    // malformed.
    if (!r.at_end()) return DEBUG_REQUEST_MALFORMED;
    // With no expected token every well-formed request is refused here, before strlen could meet
    // the null pointer.
    if (r.token_count != 1 || r.token_at == std::string::npos || !token) return DEBUG_REQUEST_BAD_TOKEN;
    return debug_token_equal(text.data() + r.token_at, r.token_len, token, std::strlen(token)) ? DEBUG_REQUEST_OK
                                                                                              : DEBUG_REQUEST_BAD_TOKEN;
}
