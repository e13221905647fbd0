/*
 * Compares the project's CRC-32, FNV-1a, SHA-256 and CRC-16 routines with fixed vectors and
 * independent implementations: zlib, the system's sha256sum and a bitwise loop. Fixed seeds make
 * the random inputs repeatable. Input is also fed in uneven pieces, since the update functions
 * must give the same result however the data are cut.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "cdrom/crc32.h"
#include "cdrom/fnv1a64.h"
#include "cdrom/sha256.h"
#include "tests/kit/paths.h"

namespace {

// Writes the high four bits first and uses lower-case digits, as sha256sum does, so the strings
// can be compared directly.
std::string hex(const uint8_t* d, size_t n)
{
    static const char* k = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += k[d[i] >> 4];
        s += k[d[i] & 15];
    }
    return s;
}

std::string sha_hex(const std::string& s)
{
    uint8_t out[32];
    psx_sha256_compute(s.data(), s.size(), out);
    return hex(out, 32);
}

// The standard fixes the output of mt19937 for a given seed, so a failure can be repeated. The
// cast keeps the low 8 bits of a draw.
std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = (char)rng();
    return s;
}

TEST(Crc32, CheckValuesAndEmptyInput)
{
    EXPECT_EQ(crc32_compute("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(crc32_compute("", 0), 0u);
    // The update function works on the raw register: it neither sets the start value nor inverts
    // at the end, so an empty piece hands the register back unchanged.
    EXPECT_EQ(crc32_update(0x12345678u, "x", 0), 0x12345678u);
    EXPECT_EQ(crc32_compute("The quick brown fox jumps over the lazy dog", 43), 0x414FA339u);
}

TEST(Crc32, MatchesZlibAtEveryLengthAndAlignment)
{
    const std::string data = random_bytes(4096 + 64, 1);
    // Eight consecutive offsets meet every alignment to 8 bytes, wherever the buffer starts. The
    // furthest byte read is 7 + 299 = 306 bytes in, well inside the data.
    for (size_t off = 0; off < 8; ++off)
        for (size_t len = 0; len < 300; ++len) {
            const auto* p = reinterpret_cast<const Bytef*>(data.data() + off);
            ASSERT_EQ(crc32_compute(p, len), (uint32_t)crc32(0, p, (uInt)len)) << off << " " << len;
        }
    EXPECT_EQ(crc32_compute(data.data(), data.size()),
              (uint32_t)crc32(0, reinterpret_cast<const Bytef*>(data.data()), (uInt)data.size()));
}

TEST(Crc32, ChainedPiecesEqualOneShot)
{
    const std::string data = random_bytes(10000, 2);
    const uint32_t whole = crc32_compute(data.data(), data.size());
    std::mt19937 rng(3);
    for (int round = 0; round < 50; ++round) {
        // The caller supplies the start value here and the final inversion below, which
        // crc32_compute does by itself.
        uint32_t c = 0xFFFFFFFFu;
        size_t pos = 0;
        while (pos < data.size()) {
            // Odd rounds use pieces of 1 to 8 bytes, even rounds 0 to 299, so empty pieces occur
            // in between. The min keeps the last piece inside the data.
            size_t n = std::min<size_t>(data.size() - pos, (round % 2) ? rng() % 8 + 1 : rng() % 300);
            c = crc32_update(c, data.data() + pos, n);
            pos += n;
        }
        ASSERT_EQ(~c, whole);
    }
}

// The content hash of capture files and the key of translated strings: the
// values are those of the definition, from this runtime's own start value.
TEST(Fnv1a64, VectorsFromTheOwnStartValue)
{
    // With no bytes to mix in, the result is the start value itself.
    EXPECT_EQ(fnv1a64("", 0), 0x14650FB0739D0383ull);
    EXPECT_EQ(fnv1a64("a", 1), 0x44BD8AD473CD9906ull);
    const std::string text = "quarrin overlay capture v3";
    EXPECT_EQ(fnv1a64(text.data(), text.size()), 0x00F78C5C53A38224ull);
    // Chained pieces equal one pass.
    EXPECT_EQ(fnv1a64_update(fnv1a64(text.data(), 7), text.data() + 7, text.size() - 7),
              fnv1a64(text.data(), text.size()));
}

// The 56-byte input needs a second block, as 56 + 1 + 8 = 65 bytes exceed 64. A million bytes are
// exactly 15625 blocks, so their padding fills a block of its own.
TEST(Sha256, StandardVectors)
{
    EXPECT_EQ(sha_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(sha_hex("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu"),
              "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1");
    EXPECT_EQ(sha_hex(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Final-block boundaries (tails of 0..63 bytes, one or two padding blocks),
// checked against the system's sha256sum.
TEST(Sha256, EveryTailLengthMatchesSha256sum)
{
    qtest::TempDir tmp;
    const std::string data = random_bytes(64 * 3, 4);
    std::vector<std::string> args;
    // Lengths 64 to 191 make 128 files and meet each tail of 0 to 63 bytes twice. The tool prints
    // one line per file in argument order, which lets the loop below match lines to lengths by
    // counting.
    for (size_t len = 64; len < 64 * 3; ++len) {
        const std::string f = tmp.file("m" + std::to_string(len));
        qtest::write_file(f, data.substr(0, len));
        args.push_back(f);
    }
    const auto r = qtest::run_program("/usr/bin/sha256sum", args);
    ASSERT_EQ(r.status, 0) << r.output;
    size_t line = 0, len = 64;
    for (size_t pos = 0; pos < r.output.size(); ++len) {
        const size_t nl = r.output.find('\n', pos);
        ASSERT_EQ(r.output.substr(pos, 64), sha_hex(data.substr(0, len))) << "length " << len;
        pos = nl + 1;
        ++line;
    }
    // Output with too few lines would otherwise pass, because the loop simply ends with the text.
    EXPECT_EQ(line, 128u);
}

TEST(Sha256, ChunkedUpdatesEqualOneShot)
{
    const std::string data = random_bytes(5000, 5);
    const std::string whole = sha_hex(data);
    std::mt19937 rng(6);
    for (int round = 0; round < 50; ++round) {
        psx_sha256_ctx ctx;
        psx_sha256_init(&ctx);
        size_t pos = 0;
        while (pos < data.size()) {
            size_t n = std::min<size_t>(data.size() - pos, (round % 3 == 0) ? rng() % 8 : rng() % 200);
            psx_sha256_update(&ctx, data.data() + pos, n);
            pos += n;
        }
        uint8_t out[32];
        psx_sha256_final(&ctx, out);
        ASSERT_EQ(hex(out, 32), whole);
    }
}

// Where the processor has SHA instructions they do the rounds; the portable
// rounds must give the same digests (they are what other machines run).
TEST(Sha256, PortableRoundsAgreeWithTheProcessors)
{
    const std::string data = random_bytes(64 * 40 + 17, 7);
    std::vector<std::string> fast;
    // The longest message that fits one block with its padding has 55 bytes, and 56 is the first
    // that spills over. These digests are taken before the switch, with the rounds chosen by
    // default.
    for (size_t len : {0, 3, 55, 56, 64, 65, 640, 64 * 40 + 17}) fast.push_back(sha_hex(data.substr(0, len)));
    psx_sha256_use_portable_for_tests(1);
    size_t i = 0;
    // EXPECT and not ASSERT: a fatal failure would return before the switch is set back below,
    // leaving later tests on the portable rounds.
    for (size_t len : {0, 3, 55, 56, 64, 65, 640, 64 * 40 + 17}) EXPECT_EQ(sha_hex(data.substr(0, len)), fast[i++]) << len;
    EXPECT_EQ(sha_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    psx_sha256_use_portable_for_tests(0);
}

}  // namespace

#include "cdrom/chd.h"

namespace {

TEST(Crc16, ChdChecksumMatchesTheBitwiseDefinition)
{
    auto bitwise = [](const std::string& s) {
        uint16_t c = 0xFFFF;
        for (unsigned char b : s) {
            // The byte enters at the top, since this CRC shifts towards the high bit.
            c ^= (uint16_t)(b << 8);
            for (int i = 0; i < 8; ++i) c = (c & 0x8000) ? (uint16_t)((c << 1) ^ 0x1021) : (uint16_t)(c << 1);
        }
        return c;
    };
    EXPECT_EQ(chd_crc16("123456789", 9), 0x29B1);  // CRC-16/CCITT-FALSE check value
    const std::string data = random_bytes(300, 9);
    // The range includes 0, where both sides must give the start value 0xFFFF.
    for (size_t n = 0; n <= data.size(); ++n) ASSERT_EQ(chd_crc16(data.data(), n), bitwise(data.substr(0, n))) << n;
}

}  // namespace
