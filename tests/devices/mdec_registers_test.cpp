// The MDEC's ports: status word, control, commands and the DMA entry points.
#include <gtest/gtest.h>

#include <cstring>

#include "devices/mdec/mdec.h"
#include "tests/devices/mdec_fixture.h"

using namespace mdec_test;

namespace {

// One address serves both directions: reads return the status word and writes go to the control
// register.
constexpr uint32_t kData = 0x1F801820, kStatus = 0x1F801824;

uint32_t status() { return mdec_read(kStatus); }

std::vector<uint8_t> snapshot()
{
    // The size depends on what the decoder holds at the moment, so it is asked for right before
    // each write.
    std::vector<uint8_t> b(mdec_snapshot_bytes());
    mdec_snapshot_write(b.data());
    return b;
}

// Each block is a DC halfword with scale 1 and an end marker, so one block fills exactly one word.
// The levels step by 37 (0, 37, 74 and so on), which makes neighbouring blocks differ.
std::vector<uint16_t> dc_blocks(int n)
{
    std::vector<uint16_t> s;
    for (int i = 0; i < n; ++i) {
        s.push_back((uint16_t)(0x0400 | (i * 37 & 0x3FF)));
        s.push_back(0xFE00);
    }
    return s;
}

// The decoder outlives a single test, so this starts from mdec_init. The reset also enables both
// DMA requests, which the status checks below depend on.
void ready_for_decodes()
{
    mdec_init();
    reset_decoder();
    upload_quant(kStandardQuant, kStandardQuant);
    upload_idct(kStandardIdct);
}

TEST(MdecStatus, AfterInitAndReset)
{
    mdec_init();
    // Idle, no output: no parameters (0xFFFF), block 4, 15-bit depth, output empty.
    EXPECT_EQ(status(), 0x8604FFFFu);
    // The debug state repeats the value that the status read just above returned.
    MdecDebugState d;
    mdec_debug_get_state(&d);
    EXPECT_EQ(d.last_status, 0x8604FFFFu);
    mdec_debug_get_state(nullptr);  // ignored

    // Enabling the requests: data-in request while idle, data-out only with output.
    mdec_write(kStatus, 0x60000000);
    EXPECT_EQ(status(), 0x9604FFFFu);
    // Leaving out bit 30 takes status bit 28 away again, which ties that request to bit 30. Bit 29
    // stays set, yet status bit 27 stays clear because there is no output.
    mdec_write(kStatus, 0x20000000);
    EXPECT_EQ(status(), 0x8604FFFFu);
}

TEST(MdecStatus, ThroughACommandAndItsOutput)
{
    ready_for_decodes();
    const std::vector<uint32_t> w = to_words(dc_blocks(6));  // one macroblock, 6 words
    mdec_write(kData, decode_command((uint32_t)w.size(), 2, true, false));
    // Busy, collecting: 6 words remain -> 5; signed, depth 2; data-in request.
    EXPECT_EQ(status(), 0x80000000u | 1u << 29 | 1u << 28 | 2u << 25 | 1u << 24 | 4u << 16 | 5u);
    EXPECT_EQ(mdec_dma_write_ready(), 1);
    EXPECT_EQ(mdec_dma_write_words(w.data(), 1), 1u);
    // The field holds the remaining words minus one, so with five left it reads 4. Once nothing
    // remains, 0 minus 1 shows as 0xFFFF.
    EXPECT_EQ(status() & 0xFFFF, 4u);
    EXPECT_EQ(mdec_dma_write_words(w.data() + 1, 100), 5u);  // stops at the end of the command
    // Output pending: input full, data-out request, no data-in request, not busy.
    EXPECT_EQ(status(), 1u << 30 | 1u << 27 | 2u << 25 | 1u << 24 | 4u << 16 | 0xFFFFu);
    EXPECT_EQ(mdec_dma_write_ready(), 0);
    // Pending output blocks new input, so the call takes no words. Sending the next command by DMA
    // has to wait until the output is drained.
    EXPECT_EQ(mdec_dma_write_words(w.data(), 4), 0u);
    // A null destination transfers nothing, and the full 192 words read below show that no output
    // was lost.
    EXPECT_EQ(mdec_dma_read_words(nullptr, 4), 0u);
    EXPECT_EQ(mdec_dma_read_ready(), 1);
    EXPECT_EQ(mdec_dma_read_ready(), 1);
    uint32_t out[256];
    EXPECT_EQ(mdec_dma_read_words(out, 256), 192u);  // 768 bytes
    EXPECT_EQ(mdec_dma_read_ready(), 0);
    // After the shift, 0x10 is status bit 31 and 0x02 is bit 28.
    EXPECT_EQ(status() >> 27, 0x10u | 0x02u);  // output empty, data-in request

    // A parameter count that is odd in halfwords: the last word's high half is unused.
    mdec_write(kData, 2u << 29);  // 32 halfwords = 16 words
    EXPECT_EQ(status() & 0xFFFF, 15u);
}

TEST(MdecCommands, OtherCodesEndAtOnceAndShowTheirFlags)
{
    mdec_init();
    for (uint32_t code : {0u, 4u, 5u, 6u, 7u}) {
        // Command bits 25 to 28 show up as status bits 23 to 26, so 1 << 27 reads back as depth 1
        // and 1 << 25 as the bit 15 flag. The low 0x1234 must not be taken for a parameter count.
        mdec_write(kData, code << 29 | 1u << 27 | 1u << 25 | 0x1234);
        const uint32_t s = status();
        EXPECT_EQ(s & (1u << 29), 0u) << code;
        EXPECT_EQ(s & 0xFFFF, 0xFFFFu) << code;
        EXPECT_EQ((s >> 25) & 3, 1u) << code;
        EXPECT_EQ((s >> 23) & 1, 1u) << code;
    }
}

TEST(MdecCommands, ZeroWordDecodeKeepsThePreviousOutput)
{
    ready_for_decodes();
    const std::vector<uint32_t> w = to_words(dc_blocks(2));
    mdec_write(kData, decode_command((uint32_t)w.size(), 1, false, false));
    for (uint32_t v : w) mdec_dma_write_word(v);
    const uint32_t count = g_mdec_decode_count;
    const uint32_t first = mdec_read(kData);
    // A length of zero must neither count as a decode nor discard the 31 words still waiting.
    mdec_write(kData, decode_command(0, 1, false, false));
    EXPECT_EQ(g_mdec_decode_count, count);
    EXPECT_EQ(status() & (1u << 29), 0u);
    EXPECT_EQ(mdec_dma_read_ready(), 1);
    // Starts at 1 for the word already read into first. Two monochrome blocks make 128 bytes, or
    // 32 words.
    int words = 1;
    while (mdec_dma_read_ready()) {
        mdec_dma_read_word();
        ++words;
    }
    EXPECT_EQ(words, 2 * 64 / 4);
    EXPECT_NE(first, 0u);
}

TEST(MdecCommands, TablesAreStoredAsSpecified)
{
    mdec_init();
    uint8_t lum[64], col[64];
    for (int i = 0; i < 64; ++i) {
        // The two tables share no value (1 to 64 against 137 to 200), so storing one in the
        // other's place would show.
        lum[i] = (uint8_t)(i + 1);
        col[i] = (uint8_t)(200 - i);
    }
    int16_t idct[64];
    for (int i = 0; i < 64; ++i) idct[i] = (int16_t)(i * 1000 - 32000);

    upload_quant(lum, col);
    upload_idct(idct);
    std::vector<uint8_t> s = snapshot();
    EXPECT_EQ(0, std::memcmp(s.data() + 68, lum, 64));
    EXPECT_EQ(0, std::memcmp(s.data() + 132, col, 64));
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
            // Entries are stored divided by eight with rows and columns exchanged. For r = 1, c =
            // 2 the input is 10 * 1000 - 32000 = -22000, kept as -2750 at byte 230.
            const int at = 196 + 2 * (8 * c + r);  // transposed
            EXPECT_EQ((int16_t)(s[at] | s[at + 1] << 8), idct[8 * r + c] >> 3) << r << "," << c;
        }

    // Without bit 0 the colour table becomes a copy of the luminance table.
    upload_quant(col, nullptr);
    s = snapshot();
    EXPECT_EQ(0, std::memcmp(s.data() + 68, col, 64));
    EXPECT_EQ(0, std::memcmp(s.data() + 132, col, 64));

    // A reset keeps every table.
    mdec_write(kStatus, 0x80000000u);
    const std::vector<uint8_t> after = snapshot();
    // The three tables lie back to back from byte 68 up to byte 324, so one comparison covers
    // them.
    EXPECT_EQ(0, std::memcmp(after.data() + 68, s.data() + 68, 64 + 64 + 128));
}

TEST(MdecCommands, ResetDiscardsParametersAndOutput)
{
    ready_for_decodes();
    const std::vector<uint32_t> w = to_words(dc_blocks(12));
    mdec_write(kData, decode_command((uint32_t)w.size(), 3, false, false));
    for (uint32_t v : w) mdec_dma_write_word(v);
    // One read makes words_read nonzero, so the zero expected after the reset proves something.
    mdec_read(kData);
    ASSERT_EQ(mdec_dma_read_ready(), 1);
    mdec_write(kStatus, 0x80000000u);
    EXPECT_EQ(mdec_dma_read_ready(), 0);
    EXPECT_EQ(status(), 0x8604FFFFu);
    MdecDebugState d;
    mdec_debug_get_state(&d);
    EXPECT_EQ(d.words_read, 0u);
    EXPECT_EQ(d.decode_macroblocks, 0u);

    // Mid-parameters: the next word is a new command.
    mdec_write(kData, decode_command(10, 3, false, false));
    // One of ten parameters has arrived when the reset comes. If the command survived it, the 3 <<
    // 29 below would be swallowed as another parameter instead of showing 32 - 1 = 31.
    mdec_write(kData, w[0]);
    mdec_write(kStatus, 0x80000000u);
    EXPECT_EQ(status() & (1u << 29), 0u);
    mdec_write(kData, 3u << 29);
    EXPECT_EQ(status() & 0xFFFF, 31u);
}

TEST(MdecDataPort, ReadsCountAndEmptyReadsReturnZero)
{
    ready_for_decodes();
    EXPECT_EQ(mdec_read(kData), 0u);
    EXPECT_EQ(mdec_dma_read_word(), 0u);
    const std::vector<uint32_t> w = to_words(dc_blocks(1));
    mdec_write(kData, decode_command((uint32_t)w.size(), 1, false, false));
    EXPECT_EQ(mdec_dma_write_words(w.data(), (uint32_t)w.size()), (uint32_t)w.size());
    for (int i = 0; i < 16; ++i) mdec_read(kData);
    // One monochrome block holds 16 words, so this 17th read finds nothing. It counts in both
    // words_read and empty_reads, while the two empty reads before the decode have dropped out of
    // the counters.
    EXPECT_EQ(mdec_read(kData), 0u);
    MdecDebugState d;
    mdec_debug_get_state(&d);
    EXPECT_EQ(d.words_read, 17u);  // counted since the decode began
    EXPECT_EQ(d.empty_reads, 1u);
    EXPECT_EQ(d.output_length, 0u);
    EXPECT_EQ(d.output_position, 0u);
    mdec_debug_dma_in_end(0x80010000, 5);
    mdec_debug_dma_in_end(0x80010000, 7);
    mdec_debug_get_state(&d);
    // The two transfer reports add up, 5 + 7, although they name the same address.
    EXPECT_EQ(d.dma_in_words, 12u);
    EXPECT_EQ(mdec_debug_get_event_total(), 0u);
    EXPECT_EQ(mdec_debug_copy_events(0, ~0ull, nullptr, 16), 0u);
}

TEST(MdecDma, ChunkedDeliveryEqualsWordByWord)
{
    const std::vector<uint16_t> s = random_stream(77, 6 * 9, 30);
    const std::vector<uint32_t> w = to_words(s);
    // Each run sets the decoder up afresh, so the outputs differ only if the chunk size matters.
    // Size 1 uses the single-word entry point and checks readiness before each word; other sizes
    // advance by the count accepted.
    auto run = [&](uint32_t chunk) {
        ready_for_decodes();
        mdec_write(kData, decode_command((uint32_t)w.size(), 2, false, false));
        size_t i = 0;
        while (i < w.size()) {
            if (chunk == 1) {
                EXPECT_EQ(mdec_dma_write_ready(), 1);
                mdec_dma_write_word(w[i++]);
            } else {
                i += mdec_dma_write_words(w.data() + i, (uint32_t)std::min<size_t>(chunk, w.size() - i));
            }
        }
        std::vector<uint32_t> out;
        while (mdec_dma_read_ready()) out.push_back(mdec_dma_read_word());
        return out;
    };
    const std::vector<uint32_t> one = run(1);
    EXPECT_EQ(one.size(), 9u * 768u / 4u);
    EXPECT_EQ(run(7), one);
    EXPECT_EQ(run(32), one);
    // Larger than the whole stream, so everything is offered in one call.
    EXPECT_EQ(run(100000), one);
}

TEST(MdecDma, WordsAfterAShortCommandStartTheNext)
{
    mdec_init();
    // An IDCT upload followed by a quantisation command in one block of words.
    std::vector<uint32_t> w{3u << 29};
    // These 32 words complete the matrix, so the call has to recognise the next word as a command
    // while still inside the same block. All 35 words are then consumed, leaving 15 parameters
    // due, which reads as 14.
    w.insert(w.end(), 32, 0x00080008u);
    w.push_back(2u << 29);
    w.push_back(0x01010101u);
    EXPECT_EQ(mdec_dma_write_words(w.data(), (uint32_t)w.size()), (uint32_t)w.size());
    EXPECT_EQ(status() & 0xFFFF, 14u);  // the quantisation command took one of its 16 words
}

}  // namespace
