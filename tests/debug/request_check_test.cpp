// The io thread's demands on a request line: one strict JSON object with the
// run's token as its top-level "token" member.
#include <gtest/gtest.h>

#include <string>

#include "debug/request_check.h"

namespace {

// Runs request lines through debug_request_check and compares the verdicts with two tables, the
// first about JSON syntax and the second about the token. Every call made through check expects
// this token of 64 letters, so a line passes only if it carries the same text. Lines with neither
// valid syntax nor a token are expected to be malformed, so the syntax verdict comes before the
// token verdict.
const std::string kToken(64, 'a');

// The length is passed on its own, so a zero byte inside the line reaches the checker instead of
// ending the text early.
DebugRequestVerdict check(const std::string& line) { return debug_request_check(line.data(), line.size(), kToken.c_str()); }

// The rest lands between the token member and the closing brace, so it must bring its own leading
// comma. A lone "," therefore makes a trailing comma.
std::string with_token(const std::string& rest) { return "{\"token\":\"" + kToken + "\"" + rest + "}"; }

}  // namespace

TEST(RequestCheck, OnlyOneStrictJsonObjectPasses)
{
    const struct {
        std::string line;
        DebugRequestVerdict want;
    } cases[] = {
        {with_token(""), DEBUG_REQUEST_OK},
        {with_token(R"(,"cmd":"read_ram","addr":4096,"len":-1.5e3,"x":[true,false,null,{"a":[]}],"s":"\u00e9\n\"")"),
         DEBUG_REQUEST_OK},
        {" \t" + with_token(",\"cmd\":\"caf\xC3\xA9\"") + " ", DEBUG_REQUEST_OK},  // white space around; UTF-8 inside
        {"", DEBUG_REQUEST_MALFORMED},
        {"   ", DEBUG_REQUEST_MALFORMED},
        {"get_registers", DEBUG_REQUEST_MALFORMED},
        {"[1,2]", DEBUG_REQUEST_MALFORMED},
        {"\"" + kToken + "\"", DEBUG_REQUEST_MALFORMED},
        {with_token("") + with_token(""), DEBUG_REQUEST_MALFORMED},  // two objects on one line
        {with_token(",") , DEBUG_REQUEST_MALFORMED},                   // trailing comma
        {with_token(R"(,"n":01)"), DEBUG_REQUEST_MALFORMED},
        {with_token(R"(,"n":1.)"), DEBUG_REQUEST_MALFORMED},
        {with_token(R"(,"n":+1)"), DEBUG_REQUEST_MALFORMED},
        {with_token(R"(,"s":"\x")"), DEBUG_REQUEST_MALFORMED},
        {with_token(R"(,"s":"\u12G4")"), DEBUG_REQUEST_MALFORMED},
        {with_token(",\"s\":\"a\tb\""), DEBUG_REQUEST_MALFORMED},     // a control byte inside a string
        {with_token(",\"s\":\"\xC3\""), DEBUG_REQUEST_MALFORMED},     // cut-short UTF-8
        {with_token(",\"s\":\"\xED\xA0\x80\""), DEBUG_REQUEST_MALFORMED},  // a surrogate
        {with_token(R"(,"n":tru)"), DEBUG_REQUEST_MALFORMED},
        {with_token(R"(,cmd:"frame")"), DEBUG_REQUEST_MALFORMED},
        {with_token(R"(,"a":[1,])"), DEBUG_REQUEST_MALFORMED},
        {with_token(",\"a\":" + std::string(40, '[') + std::string(40, ']')), DEBUG_REQUEST_MALFORMED},  // too deep
        {with_token(",\"a\":" + std::string(20, '[') + std::string(20, ']')), DEBUG_REQUEST_OK},
        {with_token("").insert(with_token("").size() - 1, 1, '\0'), DEBUG_REQUEST_MALFORMED},  // a zero byte
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(check(c.line), c.want);
    }
}

TEST(RequestCheck, TheTokenMustBeTheTopLevelMember)
{
    const struct {
        std::string line;
        DebugRequestVerdict want;
    } cases[] = {
        {R"({"cmd":"frame"})", DEBUG_REQUEST_BAD_TOKEN},
        {R"({"cmd":"frame","token":""})", DEBUG_REQUEST_BAD_TOKEN},
        {"{\"token\":\"" + std::string(63, 'a') + "\"}", DEBUG_REQUEST_BAD_TOKEN},
        {"{\"token\":\"" + std::string(65, 'a') + "\"}", DEBUG_REQUEST_BAD_TOKEN},
        {"{\"token\":\"" + std::string(63, 'a') + "b\"}", DEBUG_REQUEST_BAD_TOKEN},
        {"{\"token\":\"" + std::string(63, 'a') + "A\"}", DEBUG_REQUEST_BAD_TOKEN},
        {"{\"x\":{\"token\":\"" + kToken + "\"}}", DEBUG_REQUEST_BAD_TOKEN},  // nested is not top level
        {"{\"token\":[\"" + kToken + "\"]}", DEBUG_REQUEST_BAD_TOKEN},
        {"{\"token\":\"\\u0061" + std::string(63, 'a') + "\"}", DEBUG_REQUEST_BAD_TOKEN},  // escapes never match
        {with_token(",\"token\":\"" + kToken + "\""), DEBUG_REQUEST_BAD_TOKEN},               // twice
        {R"({"cmd":"frame","note":"token"})", DEBUG_REQUEST_BAD_TOKEN},
        {"{\"cmd\":\"frame\",\"token\":\"" + kToken + "\"}", DEBUG_REQUEST_OK},              // any member order
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(check(c.line), c.want);
    }
    EXPECT_TRUE(debug_token_equal("abc", 3, "abc", 3));
    EXPECT_FALSE(debug_token_equal("abc", 3, "abd", 3));
    // The first three bytes agree, so only the lengths tell these two apart.
    EXPECT_FALSE(debug_token_equal("abc", 3, "abcd", 4));
}
