/*
 * Checks the CD sector code functions against fixed answers: the EDC of a known string, the
 * subchannel Q CRC against a second implementation written here, and whole encoded sectors. The
 * sector test fills user data from a formula, encodes it, looks at header, EDC and parity bytes,
 * then compares a SHA-1 of all 2352 bytes. The narrow checks show where a mismatch lies, while the
 * digest covers the bytes they skip.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cdrom/sector_codes.h"
#include "tests/kit/paths.h"

namespace {

// Writes the bytes to a temporary file and runs sha1sum on it. The tool prints 40 hex digits
// before the file name, so the first 40 characters are the digest.
std::string sha1_of(const uint8_t* data, size_t n)
{
    qtest::TempDir tmp;
    qtest::write_file(tmp.file("s"), std::string(reinterpret_cast<const char*>(data), n));
    const auto r = qtest::run_program("/usr/bin/sha1sum", {tmp.file("s")});
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output.substr(0, 40);
}

// The top byte is cast before its shift because a value of 0x80 or more shifted left by 24 does
// not fit a signed int.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

std::string bytes_at(const uint8_t* s, size_t off)
{
    char b[16];
    std::snprintf(b, sizeof b, "%02X %02X %02X %02X", s[off], s[off + 1], s[off + 2], s[off + 3]);
    return b;
}

TEST(SectorCodes, EdcCheckValue)
{
    EXPECT_EQ(PS1::cd_edc(reinterpret_cast<const uint8_t*>("123456789"), 9), 0x6EC2EDC4u);
}

TEST(SectorCodes, SubchannelQCrcMatchesTheBytewiseForm)
{
    // The shift-register formulation from the drive documentation.
    auto reference = [](const uint8_t* d) {
        uint8_t hi = 0, lo = 0;
        for (int i = 0; i < 10; ++i) {
            uint8_t x = d[i] ^ hi;
            x ^= x >> 4;
            hi = (uint8_t)(lo ^ (x >> 3) ^ (x << 4));
            lo = (uint8_t)(x ^ (x << 5));
        }
        // Both CRC bytes are inverted and the high byte goes on top, the form in which cd_subq_crc
        // returns its value.
        return (uint16_t)((hi ^ 0xFF) << 8 | (lo ^ 0xFF));
    };
    const uint8_t q1[10] = {0x41, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00};
    const uint8_t q2[10] = {0x01, 0x02, 0x01, 0x00, 0x03, 0x74, 0x00, 0x10, 0x16, 0x00};
    EXPECT_EQ(PS1::cd_subq_crc(q1), reference(q1));
    EXPECT_EQ(PS1::cd_subq_crc(q2), reference(q2));
}

// Reference sectors whose bytes were checked against mastering tools.
TEST(SectorCodes, EncodedSectorsMatchReferenceVectors)
{
    uint8_t s[2352], user[2352];
    struct Case {
        const char* name;
        int kind;  // 1 Mode 1, 2 Form 1, 3 Form 2
        uint32_t lba;
        uint8_t sub[4];
        int mul;
        uint32_t edc;
        size_t edc_at;
        const char* at81c;
        const char* at8c8;
        const char* at92c;
        const char* sha1;
    } cases[] = {
        {"mode1 zero", 1, 0, {}, 0, 0x2B6813C5, 0x810, "00 F7 00 F5", "00 41 00 00", "00 C1 00 12",
         "d9ee3c3ce5f425e5adb786706f65f363fd785695"},
        {"mode1 ramp", 1, 16, {}, 1, 0x9251935E, 0x810, "42 13 28 94", "46 E9 44 86", "89 7C 8E 23",
         "aadccaada56bb68493eb1319a30e4605f79f5e9f"},
        {"form1 ramp", 2, 16, {0, 0, 9, 0}, 1, 0x7D405DE8, 0x818, "59 FF 7F D9", "13 FD 68 AA", "61 61 D3 87",
         "cebfee1dd27e1ead3171005a06c4305fe1b24794"},
        {"form2", 3, 16, {1, 0, 0x64, 0}, 7, 0x17D164B9, 0x92C, nullptr, nullptr, "B9 64 D1 17",
         "094395112647fa2350e629eea5f55e519691e6a9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < 2352; ++i) user[i] = (uint8_t)(c.mul * i);
        // The 0xEE fill makes a byte that the encoder leaves unwritten show up in the digest
        // instead of passing as zero.
        std::memset(s, 0xEE, sizeof s);
        if (c.kind == 1) PS1::cd_encode_mode1(s, c.lba, user);
        if (c.kind == 2) PS1::cd_encode_mode2_form1(s, c.lba, c.sub, user);
        if (c.kind == 3) PS1::cd_encode_mode2_form2(s, c.lba, c.sub, user);
        EXPECT_EQ(s[12], 0x00);
        EXPECT_EQ(s[13], 0x02);
        // The header address is BCD and counts from 150 frames before LBA 0. LBA 16 is frame 166,
        // that is 2 seconds and 16 frames, stored as 0x02 and 0x16.
        EXPECT_EQ(s[14], c.lba == 0 ? 0x00 : 0x16);
        EXPECT_EQ(s[15], c.kind == 1 ? 1 : 2);
        EXPECT_EQ(le32(s + c.edc_at), c.edc);
        if (c.at81c) {
            EXPECT_EQ(bytes_at(s, 0x81C), c.at81c);
        }
        if (c.at8c8) {
            EXPECT_EQ(bytes_at(s, 0x8C8), c.at8c8);
        }
        // For the Form 2 case this is the EDC itself in little-endian order: 0x17D164B9 reads B9
        // 64 D1 17.
        EXPECT_EQ(bytes_at(s, 0x92C), c.at92c);
        EXPECT_EQ(sha1_of(s, sizeof s), c.sha1);
    }
}

TEST(SectorCodes, EccRegenerationRestoresStrippedParity)
{
    uint8_t s[2352], user[2048], copy[2352];
    for (int i = 0; i < 2048; ++i) user[i] = (uint8_t)(i * 13 + 5);
    const uint8_t sub[4] = {0, 0, 8, 0};
    for (int kind = 0; kind < 2; ++kind) {
        if (kind == 0) PS1::cd_encode_mode1(s, 1234, user);
        else PS1::cd_encode_mode2_form1(s, 1234, sub, user);
        std::memcpy(copy, s, sizeof s);
        // Clears the 172 P and 104 Q parity bytes: 0x81C is 2076, and 2076 + 276 reaches the
        // sector end at 2352.
        std::memset(s + 0x81C, 0, 276);
        PS1::cd_ecc_generate(s);
        EXPECT_EQ(std::memcmp(s, copy, sizeof s), 0) << kind;
    }
}

}  // namespace
