// Finding names, ids and arguments in a raw request line, and the shared
// reply pieces: each rule as a table of lines and what a handler receives.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "debug/request_parse.h"
#include "debug/server_internal.h"
#include "devices/sio/sio_diag.h"
#include "tests/kit/json.h"

namespace {

// Checks how raw request lines are read and how replies are put together, without opening a port.
// The first tests call the look-up and parsing functions directly, on tables of lines. The card
// transaction and escaping tests install a command hook and then pass a line to
// debug_server_execute, which returns what the hook wrote as a string. The hook must be in place,
// and the data it reads filled in, before that call.
struct StrCase {
    const char* line;
    const char* key;
    // Handed to json_get_str as the size of the buffer, so it must not exceed the 64 bytes the
    // test provides.
    uint32_t size;
    const char* want;  // null: the key is absent
};

}  // namespace

TEST(RequestParse, TextValues)
{
    // Only unquoted values made of digits alone are rewritten in hexadecimal: 2147549184 becomes
    // 0x80010000. A number too large for 64 bits comes out as the largest 64-bit value.
    const StrCase cases[] = {
        {R"({"cmd":"read_ram","addr":"0x80010000"})", "addr", 32, "0x80010000"},
        // An unquoted JSON number reaches the handler in hexadecimal.
        {R"({"addr":4096,"id":"12","cmd":"read_ram"})", "addr", 32, "0x1000"},
        {R"({"addr":2147549184})", "addr", 32, "0x80010000"},
        {R"({"addr" : : "80010000"})", "addr", 32, "80010000"},  // blanks and colons skipped
        {R"({"addr":	"x"})", "addr", 32, "\t\"x\""},           // a tab is not skipped
        {R"({"path":"abcdefghij"})", "path", 5, "abcd"},          // cut to size - 1
        {R"({"n":12345678901234567890123})", "n", 64, "0xFFFFFFFFFFFFFFFF"},
        {R"({"n":-5})", "n", 32, "-5"},                           // a sign is not digits only
        {R"({"n":,"m":1})", "n", 32, ""},                          // empty, but present
        {R"({"text":"a\"b"})", "text", 32, "a\\"},                // escapes are not interpreted
        {R"({"address":"0x1"})", "addr", 32, nullptr},            // a longer key does not match
        {R"({"label":"addr","addr":"0x2"})", "addr", 32, ""},     // the quoted word inside a value matches first
        {R"({"cmd":"frame"})", "addr", 32, nullptr},
        {R"({"n":"7)", "n", 32, "7"},                              // an unclosed quote ends at the line's end
    };
    for (const StrCase& c : cases) {
        SCOPED_TRACE(c.line);
        char out[64];
        // The filler makes a missing terminator show up as trailing # characters in the
        // comparison.
        std::memset(out, '#', sizeof out);
        const char* got = json_get_str(c.line, c.key, out, c.size);
        if (!c.want) {
            EXPECT_EQ(got, nullptr);
            continue;
        }
        ASSERT_EQ(got, out);
        EXPECT_STREQ(out, c.want);
    }
}

TEST(RequestParse, IntegerRuleAndIds)
{
    // 99 is the fallback passed below, expected when the key is absent or its value does not start
    // a number. A leading 0x means hexadecimal and a leading 0 octal, so 010 gives 8.
    const struct {
        const char* line;
        int32_t want;
    } ints[] = {
        {R"({"n":10})", 10},       {R"({"n":"0x10"})", 16},    {R"({"n":010})", 8},   {R"({"n":-3})", -3},
        {R"({"n":true})", 99},     {R"({"n":"many"})", 99},    {R"({"m":1})", 99},    {R"({"n" :: 5})", 5},
        {R"({"n":"-2"})", -2},
    };
    for (const auto& c : ints) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(json_get_int(c.line, "n", 99), c.want);
    }
    EXPECT_EQ(debug_request_id(R"({"cmd":"read_ram","id":"12"})"), 12);
    EXPECT_EQ(debug_request_id(R"({"id":0x1F})"), 31);
    EXPECT_EQ(debug_request_id(R"({"id":-3})"), -3);
    // A missing id and one that is not a number both read as 0, so a reply cannot tell them from a
    // real id of 0.
    EXPECT_EQ(debug_request_id(R"({"id":"seven"})"), 0);
    EXPECT_EQ(debug_request_id("get_registers"), 0);

    // debug_request_command is given no size and can write 63 characters and a terminator, so its
    // caller must provide 64 bytes.
    char name[64];
    debug_request_command(R"({"id":1,"cmd":"frame"})", name);
    EXPECT_STREQ(name, "frame");
    debug_request_command("dump_ram  \r", name);  // a bare line, trailing blanks dropped
    EXPECT_STREQ(name, "dump_ram");
    debug_request_command(std::string(100, 'x').c_str(), name);
    EXPECT_EQ(std::string(name), std::string(63, 'x'));
}

TEST(RequestParse, WordArraysKeepTheirReserve)
{
    const uint32_t words[] = {0x80010000u, 0xDEADBEEFu, 1u};
    char out[256];
    uint64_t pos = 0;
    // pos is both input and output: writing starts there, and it ends just past the last
    // character.
    append_word_array(out, sizeof out, &pos, words, 3);
    EXPECT_EQ(std::string(out, pos), R"(["0x80010000","0xDEADBEEF","0x00000001"])");
    pos = 0;
    append_word_array(out, sizeof out, &pos, words, 0);
    EXPECT_EQ(std::string(out, pos), "[]");
    // A buffer with room for one word before its last 16 bytes takes one word.
    pos = 2;
    out[0] = out[1] = 'x';
    append_word_array(out, 30, &pos, words, 3);
    // The opening bracket goes to position 2 and the word to 3 through 14. That leaves pos at 15,
    // beyond 30 - 16 = 14, so no second word begins and the closing bracket still fits. The two
    // leading x's show that earlier text is left alone.
    EXPECT_EQ(std::string(out, pos), R"(xx["0x80010000"])");
}

TEST(RequestParse, FunctionTraceDumpArguments)
{
    // A count is held between 1 and 2048, and one that is missing or not a number becomes 256. The
    // quoted 80020000 is read as hexadecimal even without 0x, while the unquoted 4096 is decimal
    // and arrives as 0x1000.
    const struct {
        const char* line;
        uint64_t seq_lo, seq_hi;
        uint32_t addr_lo, addr_hi;
        int32_t count;
    } cases[] = {
        {"{}", 0, 0, 0, 0xFFFFFFFFu, 256},
        {R"({"seq_lo":"0x10","seq_hi":300,"addr_lo":"0x80010000","addr_hi":"80020000","count":5})", 16, 300,
         0x80010000u, 0x80020000u, 5},
        {R"({"addr_lo":4096,"count":0})", 0, 0, 0x1000u, 0xFFFFFFFFu, 1},
        {R"({"count":100000})", 0, 0, 0, 0xFFFFFFFFu, 2048},
        {R"({"count":"lots"})", 0, 0, 0, 0xFFFFFFFFu, 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // No case expects 7, so an output the parser leaves unwritten fails the comparison.
        uint64_t lo = 7, hi = 7;
        uint32_t alo = 7, ahi = 7;
        int32_t n = 7;
        fn_dump_parse(c.line, &lo, &hi, &alo, &ahi, &n);
        EXPECT_EQ(lo, c.seq_lo);
        EXPECT_EQ(hi, c.seq_hi);
        EXPECT_EQ(alo, c.addr_lo);
        EXPECT_EQ(ahi, c.addr_hi);
        EXPECT_EQ(n, c.count);
    }
}

TEST(RequestParse, TraceRanges)
{
    PsxTraceRange r[4] = {};
    // The result is the number of ranges stored. Both ends lose their top address bit: 0x80010000
    // is stored as 0x10000.
    EXPECT_EQ(psx_debug_parse_trace_ranges("0x80010000,0x80010100; 0x2000 , 0x3000", r, 4), 2);
    EXPECT_EQ(r[0].lo, 0x10000u);
    EXPECT_EQ(r[0].hi, 0x10100u);
    EXPECT_EQ(r[1].lo, 0x2000u);
    EXPECT_EQ(r[1].hi, 0x3000u);
    PsxTraceRange one[1] = {};
    // -2 means the text holds more ranges than the array, as distinct from -1 for text that cannot
    // be read.
    EXPECT_EQ(psx_debug_parse_trace_ranges("0x80010000,0x80010100; 0x2000 , 0x3000", one, 1), -2);
    EXPECT_EQ(one[0].lo, 0x10000u);  // the range before the one that did not fit is kept

    // Blank text is no ranges rather than an error. The low end must be below the high end, so
    // "5,5" fails, and a semicolon must be followed by another range. Values wider than 32 bits
    // are refused.
    const struct {
        const char* text;
        int32_t want;
    } cases[] = {
        {"   ", 0},        {"", 0},          {"5,5", -1},        {"6,5", -1},         {"1,2;", -1},
        {"1,2; ", -1},     {"1;2", -1},      {"-1,5", -1},       {"1,-5", -1},        {"0x1FFFFFFFF,0x2", -1},
        {"1,2 x", -1},     {"a,b", -1},      {"010,011", 1},     {"\t1 ,\n2 ", 1},   {"1,2;3,4;5,6", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        PsxTraceRange buf[4] = {};
        EXPECT_EQ(psx_debug_parse_trace_ranges(c.text, buf, 4), c.want);
    }
    EXPECT_EQ(psx_debug_parse_trace_ranges(nullptr, r, 4), -1);
    // The text is valid here, so the negative capacity alone causes the refusal.
    EXPECT_EQ(psx_debug_parse_trace_ranges("1,2", r, -1), -1);
}

namespace {

// The hook has no parameter for test data, so the transaction reaches it through this global.
SioCardTxn g_txn;
int card_txn_command(int32_t, const char*)
{
    emit_card_txn_json(&g_txn, 1);
    // A result of 1 says the hook has answered, so the command table is not asked.
    return 1;
}

}  // namespace

TEST(RequestParse, CardTransactionObject)
{
    g_txn = SioCardTxn{};
    g_txn.seq = 4;
    g_txn.port = 1;
    g_txn.command = 0x52;
    g_txn.sector = 0x3F;
    // The byte count decides how many entries of sent and answered are written: two here, and none
    // once it is set to 0 below.
    g_txn.bytes = 2;
    g_txn.acks = 9;
    g_txn.first_exchange = 100;
    g_txn.last_exchange = 137;
    g_txn.func_start = 0x80012340u;
    g_txn.func_end = 0x80012380u;
    g_txn.end_state = 3;
    g_txn.end_kind = 1;
    g_txn.sent[0] = 0x81;
    g_txn.sent[1] = 0x52;
    g_txn.answered[0] = 0xFF;
    g_txn.answered[1] = 0x08;
    debug_server_set_command_hook(card_txn_command);
    const std::string text = debug_server_execute(R"({"cmd":"card_txn_dump"})", nullptr);
    qtest::Json j;
    std::string err;
    ASSERT_TRUE(qtest::json_parse(text, &j, &err)) << err << "\n" << text;
    EXPECT_EQ(j["txn_seq"].num, 4);
    EXPECT_EQ(j["cmd"].str, "0x52");
    EXPECT_EQ(j["sector"].str, "0x003F");
    EXPECT_EQ(j["end_reason"].str, "success");
    EXPECT_EQ(j["start_func"].str, "0x80012340");
    EXPECT_TRUE(j["live"].b);
    ASSERT_EQ(j["tx"].items.size(), 2u);
    EXPECT_EQ(j["tx"][0].str, "0x81");
    EXPECT_EQ(j["rx"][1].str, "0x08");

    g_txn.bytes = 0;
    // A kind without a name must still give valid JSON, with "unknown" as the reason.
    g_txn.end_kind = 9;
    const std::string empty = debug_server_execute(R"({"cmd":"card_txn_dump"})", nullptr);
    ASSERT_TRUE(qtest::json_parse(empty, &j, &err)) << err;
    EXPECT_EQ(j["end_reason"].str, "unknown");
    EXPECT_TRUE(j["tx"].items.empty() && j["rx"].items.empty());
}

namespace {

int error_with_quotes(int32_t id, const char*)
{
    // The quotes and the backslash have to be escaped, while the line feed and the 0x01 byte have
    // to vanish.
    send_error(id, "no file \"a\\b\"\n\x01" "here");
    return 1;
}

}  // namespace

// Text put into a reply is escaped once, by one escaper: a reply stays one
// valid JSON line whatever the text holds.
TEST(RequestParse, InsertedTextIsEscaped)
{
    // The capacity includes the terminator. With 4 bytes, "ab" leaves room for one more character,
    // but the escaped quote needs two, so the output stops there instead of skipping on to "c".
    // Byte 0x7F is kept, unlike the line feed and the tab.
    const struct {
        const char* text;
        size_t cap;
        const char* want;
    } cases[] = {
        {"event_ring.json", 64, "event_ring.json"},
        {"a\"b\\c", 64, "a\\\"b\\\\c"},
        {"line\nfeed\ttab\x7f", 64, "linefeedtab\x7f"},  // control characters are left out
        {"\xff\xfe ok", 64, "?? ok"},                    // bytes that are not UTF-8
        {"ab\"cd", 4, "ab"},                             // an escape is never cut in half
        {nullptr, 8, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        char out[64];
        // The result is the length written, without the terminator, and null text gives an empty
        // string.
        EXPECT_EQ(debug_json_escape(out, c.cap, c.text), std::strlen(c.want));
        EXPECT_STREQ(out, c.want);
    }
    debug_server_set_command_hook(error_with_quotes);
    const std::string reply = debug_server_execute(R"({"cmd":"frame","id":5})", nullptr);
    // The line feed inside the message is gone, so the only one left is the one that ends the
    // reply.
    EXPECT_EQ(reply, "{\"id\":5,\"ok\":false,\"error\":\"no file \\\"a\\\\b\\\"here\"}\n");
    qtest::Json j;
    std::string err;
    ASSERT_TRUE(qtest::json_parse(reply, &j, &err)) << err;
    // Parsing undoes the escapes, so the client gets the original message less its control
    // characters.
    EXPECT_EQ(j["error"].str, "no file \"a\\b\"here");
}
