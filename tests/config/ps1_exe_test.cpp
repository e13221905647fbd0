/*
 * Checks the PS-X EXE parser against a real guest program and against images built in memory with
 * chosen header words. A file is a 2048-byte header followed by the payload, and the tests alter
 * one part at a time to learn which check answers. Parsing reports through two channels, a result
 * and a message, and an accepted image may still carry a warning. The last tests cover the guard
 * count stored near the end of the header and the bound that shortens a parsed payload, where
 * header, payload and guard count have to stay in step.
 */
#include "config/ps1_exe.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/kit/paths.h"

using Quarrin::PS1Executable;
using Quarrin::PS1ExeHeader;
using Quarrin::PS1ExeParser;

namespace {

// Stores the value lowest byte first, as the header words are laid out: 0x80010000 becomes 00 00
// 01 80. The caller must leave four bytes of room at the offset.
void put32(std::vector<uint8_t>& b, size_t o, uint32_t v)
{
    for (int i = 0; i < 4; i++) b[o + i] = (uint8_t)(v >> (8 * i));
}

// Describes an image by its header words. The defaults give the smallest one the parser accepts, a
// single zero word at 0x80010000, so a test names only the fields it changes.
struct Image {
    uint32_t entry = 0x80010000, load = 0x80010000, size = 4;
    uint32_t bss = 0, bss_size = 0;
    std::vector<uint8_t> bytes() const
    {
        // The payload is all zero, which matters for BSS tests because only non-zero bytes under
        // the BSS are refused.
        std::vector<uint8_t> b(2048 + (size_t)size, 0);
        std::memcpy(b.data(), "PS-X EXE", 8);
        put32(b, 0x10, entry);
        put32(b, 0x18, load);
        put32(b, 0x1C, size);
        put32(b, 0x28, bss);
        put32(b, 0x2C, bss_size);
        return b;
    }
};

// The parser's message for an image ("" when it was accepted without one).
std::string parse_error(const std::vector<uint8_t>& b, bool* ok = nullptr)
{
    std::string err;
    // The result is kept apart from the message, since a warning fills the message for an image
    // that was still accepted.
    const bool parsed = PS1ExeParser::parse_buffer(b, err).has_value();
    if (ok) *ok = parsed;
    return err;
}

std::string probe_exe()
{
    return qtest::guest_path("probe_sum.exe");
}

}  // namespace

TEST(PS1Exe, ParsesTheProjectsGuestProgram)
{
    const std::string bytes = qtest::read_file(probe_exe());
    std::string err;
    const auto exe = PS1ExeParser::parse_file(probe_exe(), err);
    ASSERT_TRUE(exe) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(exe->header.load_address(), 0x80010000u);
    EXPECT_EQ(exe->header.entry_pc(), 0x80010000u);
    // The payload holds everything after the 2048-byte header, and the two comparisons below show
    // that both parts are copied unchanged.
    EXPECT_EQ(exe->payload.size() + 2048, bytes.size());
    EXPECT_EQ(std::memcmp(exe->payload.data(), bytes.data() + 2048, exe->payload.size()), 0);
    EXPECT_EQ(std::memcmp(exe->header.bytes.data(), bytes.data(), 2048), 0);
    EXPECT_EQ(exe->analysis_guard_bytes, 0u);
}

TEST(PS1Exe, DamagedCopiesOfTheGuestProgram)
{
    const std::string good = qtest::read_file(probe_exe());
    qtest::TempDir dir;
    // Rewrites the same file for each damaged copy, expects a refusal and hands back the message.
    // The error string is new on every call, so no text carries over from an earlier case.
    auto try_file = [&](const std::string& bytes) {
        qtest::write_file(dir.file("x.exe"), bytes);
        std::string err;
        EXPECT_FALSE(PS1ExeParser::parse_file(dir.file("x.exe"), err));
        return err;
    };
    // The minimum is the header plus one instruction word, 2048 + 4 = 2052, so 2051 is the largest
    // length refused for being too small.
    EXPECT_EQ(try_file(good.substr(0, 2051)), "File too small: 2051 bytes (minimum 2052 bytes)");
    const size_t size = good.size() - 2048;
    // The length must match the header exactly; one byte too many is refused just like one too
    // few.
    EXPECT_EQ(try_file(good + '\0'), "File size mismatch: header specifies " + std::to_string(good.size()) +
                                         " bytes total (2048 + " + std::to_string(size) + "), got " +
                                         std::to_string(good.size() + 1));
    EXPECT_EQ(try_file(good.substr(0, good.size() - 1)),
              "File size mismatch: header specifies " + std::to_string(good.size()) + " bytes total (2048 + " +
                  std::to_string(size) + "), got " + std::to_string(good.size() - 1));
    std::string bad = good;
    bad[3] = 'Y';
    EXPECT_EQ(try_file(bad), "Invalid magic identifier. Expected 'PS-X EXE', got 'PS-Y EXE'");
    bad = good;
    // The message prints the identifier as text, so a zero byte in third place ends it after 'PS'.
    bad[2] = '\0';
    EXPECT_EQ(try_file(bad), "Invalid magic identifier. Expected 'PS-X EXE', got 'PS'");
    bad = good;
    // Offset 0x13 is the top byte of the little-endian entry word at 0x10, so 0x80010000 turns
    // into 0xA0010000 while the load address stays in KSEG0.
    bad[0x13] = (char)0xA0;  // entry point into KSEG1
    EXPECT_EQ(try_file(bad), "Entry point 0xA0010000 (KSEG1) and load address 0x80010000 (KSEG0) are in different "
                             "segments; an image has one link segment");

    std::string err;
    EXPECT_FALSE(PS1ExeParser::parse_file(dir.file("missing.exe"), err));
    EXPECT_EQ(err, "Failed to open file: " + dir.file("missing.exe"));
    // A directory gets past opening and fails at reading, hence a different message from the
    // missing file above.
    EXPECT_FALSE(PS1ExeParser::parse_file(dir.path(), err));
    EXPECT_EQ(err, "Failed to read file");
}

TEST(PS1Exe, OversizedFileIsJudgedByItsHeader)
{
    Image img;
    std::vector<uint8_t> b = img.bytes();
    // One byte more than a header and 8 MiB of payload: 2048 + 8388608 + 1 = 8390657. The header
    // still claims 4 bytes, and that disagreement is what gets reported.
    b.resize(2048 + 0x800000 + 1);
    qtest::TempDir dir;
    qtest::write_file(dir.file("big.exe"), std::string(b.begin(), b.end()));
    std::string err;
    EXPECT_FALSE(PS1ExeParser::parse_file(dir.file("big.exe"), err));
    EXPECT_EQ(err, "File size mismatch: header specifies 2052 bytes total (2048 + 4), got 8390657");
    // With both the identifier and the length wrong, the identifier is reported, so it is checked
    // first.
    b[0] = 'X';
    qtest::write_file(dir.file("big.exe"), std::string(b.begin(), b.end()));
    EXPECT_FALSE(PS1ExeParser::parse_file(dir.file("big.exe"), err));
    EXPECT_EQ(err, "Invalid magic identifier. Expected 'PS-X EXE', got 'XS-X EXE'");
}

TEST(PS1Exe, HeaderChecks)
{
    const std::string load_msg = ". Must be in main RAM: KUSEG 0x00000000-0x007FFFFF, KSEG0 0x80000000-0x807FFFFF or "
                                 "KSEG1 0xA0000000-0xA07FFFFF";
    // Fields not named keep the defaults of the valid image. With load at 0x00800000 the entry
    // stays in KSEG0, yet the load address is reported, so its range is checked before the
    // segments are compared. The loaded range excludes its end: an entry at 0x80010004 after 4
    // bytes of code draws the warning. A BSS may touch or overlap zero code, but one starting
    // below the code is refused even if it ends before it.
    struct Case {
        Image img;
        bool ok;
        std::string message;
    } cases[] = {
        {{}, true, ""},
        {{.entry = 0x00010000, .load = 0x00010000}, true, ""},
        {{.entry = 0xA0010000, .load = 0xA0010000}, true, ""},
        {{.load = 0x00800000}, false, "Invalid load address 0x00800000" + load_msg},
        {{.load = 0x20000000}, false, "Invalid load address 0x20000000" + load_msg},
        {{.load = 0xC0000000}, false, "Invalid load address 0xC0000000" + load_msg},
        {{.entry = 0x807FFFFC, .load = 0x807FFFFC, .size = 8}, false,
         "Load region overflows RAM: 0x807FFFFC-0x80800004 (beyond 0x80800000)"},
        {{.entry = 0xA07FFFFC, .load = 0xA07FFFFC, .size = 8}, false,
         "Load region overflows RAM: 0xA07FFFFC-0xA0800004 (beyond 0xA0800000)"},
        {{.entry = 0x80800000}, false, "Invalid entry point 0x80800000. Must be in main RAM (KUSEG, KSEG0 or KSEG1)"},
        {{.entry = 0x00010000}, false,
         "Entry point 0x00010000 (KUSEG) and load address 0x80010000 (KSEG0) are in different segments; an image has "
         "one link segment"},
        {{.entry = 0x80000100}, true,
         "Warning: Entry point 0x80000100 is outside loaded range [0x80010000, 0x80010004). This may indicate "
         "overlay-based loading."},
        {{.entry = 0x80010004}, true,
         "Warning: Entry point 0x80010004 is outside loaded range [0x80010000, 0x80010004). This may indicate "
         "overlay-based loading."},
        // BSS placement
        {{.bss = 0x80010004, .bss_size = 16}, true, ""},
        {{.size = 8, .bss = 0x80010004, .bss_size = 16}, true, ""},
        {{.bss = 0x8000FF00, .bss_size = 16}, false,
         "BSS section [0x8000FF00, 0x8000FF10) begins before code [0x80010000, 0x80010004)"},
    };
    for (const Case& c : cases) {
        bool ok = false;
        // This call must come before the check of ok below, because it is what fills ok in.
        EXPECT_EQ(parse_error(c.img.bytes(), &ok), c.message) << std::hex << c.img.entry << " " << c.img.load;
        EXPECT_EQ(ok, c.ok) << c.message;
    }

    // Sizes: zero, beyond 8 MiB, and a buffer below a header and one word.
    Image zero{.size = 0};
    std::vector<uint8_t> b = zero.bytes();
    // Grows the buffer to the minimum length; otherwise the length check would answer before the
    // zero size is looked at.
    b.resize(2052);
    EXPECT_EQ(parse_error(b), "Invalid file size: 0 bytes");
    Image big{.size = 0x800004};
    b.resize(2048);
    b = Image{}.bytes();
    // Only the header word is changed and the buffer stays at 2052 bytes, so the 8 MiB limit has
    // to be tested before the length is compared with the header.
    put32(b, 0x1C, big.size);
    EXPECT_EQ(parse_error(b), "Suspicious file size: 8388612 bytes (> 8 MiB main-RAM window)");
    // The header still holds the excessive size, but the buffer length is judged first.
    b.resize(2051);
    EXPECT_EQ(parse_error(b), "Buffer too small: 2051 bytes (minimum 2052 bytes)");
}

TEST(PS1Exe, BssOverNonZeroCode)
{
    // Code covers 0x80010000 to 0x80010008 and the BSS starts at 0x80010004, so payload bytes 4 to
    // 7 lie under both.
    Image img{.size = 8, .bss = 0x80010004, .bss_size = 8};
    std::vector<uint8_t> b = img.bytes();
    b[2048 + 3] = 0x11;  // before the BSS: fine
    EXPECT_EQ(parse_error(b), "");
    // Byte 6 falls in the shared part. Clearing the BSS would wipe it, so the image is refused.
    b[2048 + 6] = 0x22;
    EXPECT_EQ(parse_error(b), "BSS section [0x80010004, 0x8001000C) overlaps non-zero code/data [0x80010000, 0x80010008)");
}

TEST(PS1Exe, ValidateChecksThePayloadLength)
{
    std::string err;
    auto exe = PS1ExeParser::parse_buffer(Image{.size = 8}.bytes(), err);
    ASSERT_TRUE(exe);
    // Validation can be repeated after parsing, and it notices that the payload no longer has the
    // length given in the header.
    exe->payload.pop_back();
    EXPECT_FALSE(exe->validate(err));
    EXPECT_EQ(err, "Code data size mismatch: header specifies 8 bytes, got 7");
}

TEST(PS1Exe, AnalysisGuardTrailer)
{
    // Builds a bare header with an 8-byte tag at 0x7E0 and the guard count at 0x7E8. The payload
    // size is passed separately, so no payload is needed.
    auto guard = [](const char* tag, uint32_t g, uint32_t payload) {
        PS1ExeHeader h;
        std::memcpy(&h.bytes[0x7E0], tag, 8);
        h.set_word(0x7E8, g);
        return Quarrin::decode_analysis_guard_bytes(h, payload);
    };
    // The largest accepted count here: 4096 guard bytes out of 4100 leave one instruction word of
    // real code.
    EXPECT_EQ(guard("QUARGRD1", 4096, 4100), 4096u);
    EXPECT_EQ(guard("QUARGRD1", 4, 8), 4u);
    // A count that cannot be used yields 0 rather than an error: 6 is not a multiple of 4, 4100 is
    // more than 4096, and 4096 out of 4099 leaves only 3 bytes. An unknown tag has the same
    // result.
    EXPECT_EQ(guard("QUARGRD1", 6, 4100), 0u);
    EXPECT_EQ(guard("QUARGRD1", 0, 4100), 0u);
    EXPECT_EQ(guard("QUARGRD1", 4100, 8192), 0u);
    EXPECT_EQ(guard("QUARGRD1", 4096, 4099), 0u);
    EXPECT_EQ(guard("QUARGRD2", 4096, 4100), 0u);

    // parse_buffer decodes it against the payload size.
    std::vector<uint8_t> b = Image{.size = 12}.bytes();
    std::memcpy(&b[0x7E0], "QUARGRD1", 8);
    // A guard of 8 bytes in a 12-byte payload leaves one word, so the count is kept.
    put32(b, 0x7E8, 8);
    std::string err;
    auto exe = PS1ExeParser::parse_buffer(b, err);
    ASSERT_TRUE(exe) << err;
    EXPECT_EQ(exe->analysis_guard_bytes, 8u);
}

TEST(PS1Exe, StaticAnalysisBound)
{
    // The size 0x1F800 is word-aligned but not page-aligned; rounded up to 4 KiB pages it is
    // 0x20000. The accepted and refused bounds below depend on that gap.
    std::vector<uint8_t> b = Image{.size = 0x1F800}.bytes();
    std::memcpy(&b[0x7E0], "QUARGRD1", 8);
    put32(b, 0x7E8, 16);
    b.back() = 0x5A;
    std::string err;
    const auto parsed = PS1ExeParser::parse_buffer(b, err);
    ASSERT_TRUE(parsed) << err;
    ASSERT_EQ(parsed->analysis_guard_bytes, 16u);

    // Bounds that cut nothing are accepted in two forms: the exact size 0x1F800 and its
    // page-rounded 0x20000. One page further, 0x21000, is refused. From the load address at offset
    // 0x10000 in RAM, 0x7F0004 bytes would end at 0x800004, past the 8 MiB window. A bound below
    // the size must fall on a page, which 0x1F004 does not.
    struct Case {
        uint32_t n;
        bool ok;
        std::string message;
    } cases[] = {
        {0, false, "game.text_size must be nonzero"},
        {0x1F002, false, "game.text_size 0x1F002 is not instruction-aligned"},
        {0x7F0004, false, "game.text_size 0x7F0004 extends past PS1 RAM"},
        {0x1F004, false, "truncated game.text_size 0x1F004 must be 4 KiB page-aligned"},
        {0x21000, false,
         "game.text_size 0x21000 exceeds PS-X EXE size 0x1F800 and is not its canonical page-rounded reservation"},
        {0x20000, true, ""},
        {0x1F800, true, ""},
    };
    for (const Case& c : cases) {
        // Every case works on its own copy, so a change made by one bound could not affect the
        // next.
        PS1Executable exe = *parsed;
        std::string e;
        EXPECT_EQ(Quarrin::apply_static_analysis_bound(exe, c.n, e), c.ok) << std::hex << c.n;
        EXPECT_EQ(e, c.message);
        EXPECT_EQ(exe.payload.size(), 0x1F800u);  // nothing changes
        EXPECT_EQ(exe.analysis_guard_bytes, 16u);
    }

    PS1Executable exe = *parsed;
    // A real cut drops the last 0x800 bytes. The header size is rewritten to match the payload,
    // and the guard count goes to 0 instead of keeping its old 16.
    ASSERT_TRUE(Quarrin::apply_static_analysis_bound(exe, 0x1F000, err));
    EXPECT_EQ(exe.payload.size(), 0x1F000u);
    EXPECT_EQ(exe.header.text_size(), 0x1F000u);
    EXPECT_EQ(exe.analysis_guard_bytes, 0u);

    // The bound must keep the entry point.
    exe = *parsed;
    // The end of the kept range is exclusive: 0x80010000 + 0x1F000 = 0x8002F000 is the first
    // address outside it.
    exe.header.set_word(0x10, 0x80010000 + 0x1F000);
    EXPECT_FALSE(Quarrin::apply_static_analysis_bound(exe, 0x1F000, err));
    EXPECT_EQ(err, "game.text_size 0x1F000 excludes entry_pc 0x8002F000");
    // An entry just below the load address is refused too, even with the full-size bound that
    // removes nothing.
    exe.header.set_word(0x10, 0x8000FFFC);
    EXPECT_FALSE(Quarrin::apply_static_analysis_bound(exe, 0x1F800, err));
    EXPECT_EQ(err, "game.text_size 0x1F800 excludes entry_pc 0x8000FFFC");

    exe = *parsed;
    // The header still says 0x1F800, which is 129024 bytes. A payload that disagrees with it is
    // refused before any cutting.
    exe.payload.resize(100);
    EXPECT_FALSE(Quarrin::apply_static_analysis_bound(exe, 0x1F000, err));
    EXPECT_EQ(err, "cannot apply analysis bound: EXE payload is 100 bytes, header is 129024");
}
