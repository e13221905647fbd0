/*
 * Turns JSON text into a tree of Json nodes by recursive descent and looks up object members in
 * that tree. json_parse runs one Parser over the whole text. Its value method calls itself for
 * nested arrays and objects, and all steps share one cursor into the text. A step that fails
 * records a message and returns false, which each caller passes straight up.
 */
#include "tests/kit/json.h"

#include <cstdlib>
#include <stdexcept>

namespace qtest {

namespace {

// Holds the text by reference, so the string must outlive the parser. i is the next unread byte.
struct Parser {
    const std::string& s;
    size_t i = 0;
    std::string err;

    // Keeps only the first message, and returns false so that callers can write return fail(...).
    // For "[1 2]" the message ends in "at byte 3", where the 2 stands.
    bool fail(const char* what)
    {
        if (err.empty()) err = std::string(what) + " at byte " + std::to_string(i);
        return false;
    }
    void ws()
    {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t')) i++;
    }
    bool lit(const char* w)
    {
        const std::string t(w);
        // Text cut short, such as "tru", simply compares unequal; nothing is read past the end.
        if (s.compare(i, t.size(), t) != 0) return fail("bad literal");
        i += t.size();
        return true;
    }
    // Expects the cursor on the opening quote and leaves it just past the closing one, appending
    // the decoded bytes to out.
    bool string(std::string* out)
    {
        if (i >= s.size() || s[i] != '"') return fail("expected string");
        i++;
        while (i < s.size() && s[i] != '"') {
            // Unsigned, so that UTF-8 bytes from 0x80 up don't count as negative and fail the
            // control byte test; they are copied unchanged.
            const unsigned char c = (unsigned char)s[i];
            if (c < 0x20) return fail("control byte in string");
            if (c == '\\') {
                if (++i >= s.size()) return fail("cut escape");
                const char e = s[i++];
                switch (e) {
                case '"': out->push_back('"'); break;
                case '\\': out->push_back('\\'); break;
                case '/': out->push_back('/'); break;
                case 'b': out->push_back('\b'); break;
                case 'f': out->push_back('\f'); break;
                case 'n': out->push_back('\n'); break;
                case 'r': out->push_back('\r'); break;
                case 't': out->push_back('\t'); break;
                case 'u': {
                    if (i + 4 > s.size()) return fail("cut \\u");
                    const long v = std::strtol(s.substr(i, 4).c_str(), nullptr, 16);
                    i += 4;
                    if (v < 0x80) out->push_back((char)v);
                    else out->push_back('?');
                    break;
                }
                default: return fail("bad escape");
                }
                // The escape has already moved the cursor past itself, so the shared copy and step
                // below must be skipped.
                continue;
            }
            out->push_back((char)c);
            i++;
        }
        if (i >= s.size()) return fail("unterminated string");
        i++;
        return true;
    }
    bool value(Json* v)
    {
        ws();
        if (i >= s.size()) return fail("expected value");
        const char c = s[i];
        if (c == '{') {
            v->kind = Json::Object;
            i++;
            ws();
            if (i < s.size() && s[i] == '}') {
                i++;
                return true;
            }
            // The empty object was handled above, so a member must follow here, also after a
            // comma: a trailing comma fails with "expected string".
            for (;;) {
                ws();
                std::string k;
                if (!string(&k)) return false;
                ws();
                if (i >= s.size() || s[i] != ':') return fail("expected ':'");
                i++;
                Json m;
                if (!value(&m)) return false;
                // A repeated key replaces the earlier value: {"a":1,"a":2} keeps 2.
                v->members[k] = std::move(m);
                ws();
                if (i < s.size() && s[i] == ',') {
                    i++;
                    continue;
                }
                if (i < s.size() && s[i] == '}') {
                    i++;
                    return true;
                }
                return fail("expected ',' or '}'");
            }
        }
        if (c == '[') {
            v->kind = Json::Array;
            i++;
            ws();
            if (i < s.size() && s[i] == ']') {
                i++;
                return true;
            }
            for (;;) {
                Json m;
                if (!value(&m)) return false;
                v->items.push_back(std::move(m));
                ws();
                if (i < s.size() && s[i] == ',') {
                    i++;
                    continue;
                }
                if (i < s.size() && s[i] == ']') {
                    i++;
                    return true;
                }
                return fail("expected ',' or ']'");
            }
        }
        if (c == '"') {
            v->kind = Json::String;
            return string(&v->str);
        }
        if (c == 't') {
            v->kind = Json::Bool;
            v->b = true;
            return lit("true");
        }
        if (c == 'f') {
            v->kind = Json::Bool;
            return lit("false");
        }
        // Leaves the kind untouched, so null is whatever a default-constructed Json is.
        if (c == 'n') return lit("null");
        if (c == '-' || (c >= '0' && c <= '9')) {
            const size_t start = i;
            if (s[i] == '-') i++;
            if (i >= s.size() || s[i] < '0' || s[i] > '9') return fail("bad number");
            while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.' || s[i] == 'e' || s[i] == 'E' ||
                                    s[i] == '+' || s[i] == '-'))
                i++;
            v->kind = Json::Number;
            v->num = std::strtod(s.substr(start, i - start).c_str(), nullptr);
            return true;
        }
        return fail("unexpected byte");
    }
};

}  // namespace

// Throws for an absent key, so a lookup never adds a member.
const Json& Json::operator[](const std::string& k) const
{
    auto it = members.find(k);
    if (it == members.end()) throw std::runtime_error("no member " + k);
    return it->second;
}

bool json_parse(const std::string& text, Json* out, std::string* error)
{
    Parser p{text, 0, {}};
    *out = Json();
    bool ok = p.value(out);
    if (ok) {
        // Whitespace may follow the value, but "1 x" fails at byte 2.
        p.ws();
        if (p.i != text.size()) ok = p.fail("trailing text");
    }
    // On failure out may hold a partly built tree; error may be null and is left alone on success.
    if (!ok && error) *error = p.err;
    return ok;
}

}  // namespace qtest
