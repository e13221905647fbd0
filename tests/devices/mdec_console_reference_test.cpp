// Decodes the streams recorded on a console and compares with its output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "devices/mdec/mdec.h"
#include "tests/devices/mdec_fixture.h"
#include "tests/kit/paths.h"
#include "tests/kit/png.h"

using namespace mdec_test;

namespace {

std::vector<uint16_t> halfwords_of(const std::string& bytes)
{
    std::vector<uint16_t> h(bytes.size() / 2);
    for (size_t i = 0; i < h.size(); ++i) h[i] = (uint16_t)((uint8_t)bytes[2 * i] | (uint8_t)bytes[2 * i + 1] << 8);
    return h;
}

// The console's common set-up: reset, both quantisation tables, the IDCT matrix.
void console_setup()
{
    mdec_init();
    reset_decoder();
    const std::string quant = qtest::read_file(qtest::shared_path("testdata/mdec/quant.bin"));
    const std::string idct = qtest::read_file(qtest::shared_path("testdata/mdec/idct.bin"));
    ASSERT_EQ(quant.size(), 128u);
    ASSERT_EQ(idct.size(), 128u);
    upload_quant((const uint8_t*)quant.data(), (const uint8_t*)quant.data() + 64);
    std::vector<uint16_t> h = halfwords_of(idct);
    upload_idct((const int16_t*)h.data());
}

// The hex dump after the "8x8 block in ..." line of a console log.
std::vector<uint8_t> logged_bytes(const std::string& log)
{
    std::vector<uint8_t> out;
    size_t at = log.find("mdec_readDecodedDma");
    at = log.find('\n', at);
    while (at != std::string::npos) {
        const size_t end = log.find('\n', at + 1);
        const std::string line = log.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        const size_t colon = line.find(':');
        if (colon == std::string::npos || line.empty() || line[0] != ' ') break;
        unsigned v;
        int n;
        for (const char* p = line.c_str() + colon + 1; std::sscanf(p, " %2x%n", &v, &n) == 1; p += n)
            out.push_back((uint8_t)v);
        at = end;
    }
    return out;
}

}  // namespace

// The decoder computes its IDCT and colour conversion with its own fixed-point
// rounding, which differs from the console's by at most one step in some
// samples: every sample must be within that step, and most must be equal.

TEST(MdecConsoleReference, MonochromeBlockIsWithinOneStepOfTheConsole)
{
    QTEST_REQUIRE_SHARED();
    const std::vector<uint8_t> want8 =
        logged_bytes(qtest::read_file(qtest::shared_path("testdata/mdec/heart-8bit.log")));
    const std::vector<uint8_t> want4 =
        logged_bytes(qtest::read_file(qtest::shared_path("testdata/mdec/heart-4bit.log")));
    ASSERT_EQ(want8.size(), 64u);
    ASSERT_EQ(want4.size(), 32u);
    const std::vector<uint16_t> heart = halfwords_of(qtest::read_file(qtest::shared_path("testdata/mdec/heart.mdec")));

    console_setup();
    const std::vector<uint8_t> got8 = decode(heart, 1, false, false);
    ASSERT_EQ(got8.size(), 64u);
    int equal = 0;
    for (int i = 0; i < 64; ++i) {
        EXPECT_LE(std::abs(got8[i] - want8[i]), 1) << "sample " << i;
        equal += got8[i] == want8[i];
    }
    EXPECT_GE(equal, 48) << "samples equal to the console's";

    // Depth 0 gives the same one byte per sample as depth 1, where the console
    // packs two rounded 4-bit samples per byte (low nibble first).
    console_setup();
    const std::vector<uint8_t> got4 = decode(heart, 0, false, false);
    EXPECT_EQ(got4, got8);
    auto n4 = [](int b) { return std::min((b + 8) >> 4, 15); };
    for (int i = 0; i < 64; ++i) {
        const int console = (want4[i / 2] >> (4 * (i & 1))) & 15;
        EXPECT_LE(std::abs(n4(got4[i]) - console), 1) << "sample " << i;
    }
}

TEST(MdecConsoleReference, Picture15BitIsWithinOneStepOfTheConsoleVram)
{
    QTEST_REQUIRE_SHARED();
    const qtest::Rgba8Image vram = qtest::read_png(qtest::shared_path("testdata/mdec/vram-15bit.png"));
    ASSERT_EQ(vram.width, 1024);
    ASSERT_EQ(vram.height, 512);
    const std::vector<uint16_t> sunset =
        halfwords_of(qtest::read_file(qtest::shared_path("testdata/mdec/sunset.mdec")));
    console_setup();
    const std::vector<uint8_t> out = decode(sunset, 3, false, false);
    // 20 columns of 15 macroblocks, each column 16 pixels wide and 240 lines tall.
    ASSERT_EQ(out.size(), 320u * 240u * 2u);
    int far = 0, differing = 0;
    for (int c = 0; c < 20; ++c)
        for (int y = 0; y < 240; ++y)
            for (int x = 0; x < 16; ++x) {
                const size_t at = ((size_t)c * 16 * 240 + (size_t)y * 16 + x) * 2;
                const uint16_t px = (uint16_t)(out[at] | out[at + 1] << 8);
                const uint8_t* want = vram.at(16 * c + x, y);
                bool same = true;
                for (int ch = 0; ch < 3; ++ch) {
                    const int d = ((px >> (5 * ch)) & 31) - (want[ch] >> 3);
                    far += std::abs(d) > 1;
                    same = same && d == 0;
                }
                differing += !same;
                if (px & 0x8000) ++far;  // bit 15 was not asked for
            }
    EXPECT_EQ(far, 0) << "channels more than one 5-bit step from the console";
    EXPECT_LT(differing, 320 * 240 / 4) << "pixels that differ from the console";
}
