// The MDEC savestate section: exact round trips mid-command and mid-output,
// and refusal of any damaged section without touching the decoder.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "devices/mdec/mdec.h"
#include "devices/mdec/state.h"
#include "runtime/cycles.h"
#include "tests/devices/mdec_fixture.h"

using namespace mdec_test;

namespace {

constexpr uint32_t kData = 0x1F801820;

std::vector<uint8_t> snapshot()
{
    // The section grows with the parameters or output it carries, so a size from an earlier moment
    // may not fit.
    std::vector<uint8_t> b(mdec_snapshot_bytes());
    mdec_snapshot_write(b.data());
    return b;
}

// Overwrites four bytes in place, lowest first. The buffer must already reach that far, which is
// why tests resize before patching new space.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + i] = (uint8_t)(v >> (8 * i));
}
void put64(std::vector<uint8_t>& b, size_t at, uint64_t v)
{
    for (int i = 0; i < 8; ++i) b[at + i] = (uint8_t)(v >> (8 * i));
}
uint32_t get32(const std::vector<uint8_t>& b, size_t at)
{
    // Each byte is widened before the shift, so a top byte of 0x80 or more does not land in the
    // sign bit of an int.
    return (uint32_t)b[at] | (uint32_t)b[at + 1] << 8 | (uint32_t)b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}

void ready_for_decodes()
{
    mdec_init();
    reset_decoder();
    upload_quant(kStandardQuant, kStandardQuant);
    upload_idct(kStandardIdct);
}

// Draining empties the decoder, so a snapshot of pending output has to be taken before this.
std::vector<uint32_t> read_all()
{
    std::vector<uint32_t> out;
    while (mdec_dma_read_ready()) out.push_back(mdec_dma_read_word());
    return out;
}

void deliver(const std::vector<uint32_t>& w, size_t from)
{
    while (from < w.size()) {
        const uint32_t n = mdec_dma_write_words(w.data() + from, (uint32_t)(w.size() - from));
        // Guards against an endless loop when the decoder refuses input. A failure returns from
        // this helper alone, and the calling test carries on.
        ASSERT_GT(n, 0u);
        from += n;
    }
}

// A long colour stream stopped after a few of its words.
struct MidDecode {
    std::vector<uint32_t> words;
    // Words already delivered when state was taken; continuing a restored decode has to start at
    // this index.
    size_t sent = 10;
    std::vector<uint8_t> state;
};

// Returns with the decoder still waiting for the rest, so a caller can finish the command or
// replace it with the saved state. The check inside is an EXPECT because ASSERT cannot be used in
// a function that returns a value.
MidDecode start_mid_decode()
{
    MidDecode m;
    m.words = to_words(random_stream(5, 6 * 40, 40));
    EXPECT_GT(m.words.size(), 400u);  // expects far more halfwords than the first buffer holds
    ready_for_decodes();
    mdec_write(kData, decode_command((uint32_t)m.words.size(), 3, false, true));
    for (size_t i = 0; i < m.sent; ++i) mdec_dma_write_word(m.words[i]);
    m.state = snapshot();
    return m;
}

TEST(MdecSnapshot, MidDecodeRoundTripsExactly)
{
    psx_cycle_count = 1000;
    MidDecode m = start_mid_decode();
    // The fixed part takes 340 bytes and each word sent adds two halfwords of two bytes: 340 + 40
    // = 380.
    EXPECT_EQ(m.state.size(), 340u + 2u * 2u * m.sent);
    // The uninterrupted decode runs first and gives the output that the restored one must match.
    deliver(m.words, m.sent);
    const std::vector<uint32_t> want = read_all();
    ASSERT_FALSE(want.empty());

    // Clears the decoder without uploading the tables again, so the matching output below depends
    // on the snapshot bringing them back.
    mdec_init();
    ASSERT_EQ(mdec_snapshot_validate(m.state.data(), (uint32_t)m.state.size()), 1);
    ASSERT_EQ(mdec_snapshot_read(m.state.data(), (uint32_t)m.state.size()), 1);
    EXPECT_EQ(snapshot(), m.state);
    // The restored command still has room for every halfword it expects.
    EXPECT_GE(mdec.params_size, mdec.expected);
    deliver(m.words, m.sent);
    EXPECT_EQ(read_all(), want);
}

TEST(MdecSnapshot, MidOutputRoundTripsExactly)
{
    ready_for_decodes();
    psx_cycle_count = 50'000;
    const std::vector<uint32_t> w = to_words(random_stream(6, 6 * 5, 20));
    mdec_write(kData, decode_command((uint32_t)w.size(), 2, true, false));
    deliver(w, 0);
    for (int i = 0; i < 10; ++i) mdec_dma_read_word();
    const std::vector<uint8_t> state = snapshot();
    // Ten words were read, yet all five macroblocks of 768 bytes are saved: consumed output stays
    // in the section, and a read position marks where to resume.
    EXPECT_EQ(state.size(), 340u + 5u * 768u);
    psx_cycle_count = 80'000;
    const std::vector<uint32_t> rest = read_all();

    mdec_init();
    psx_cycle_count = 2'000'000;
    ASSERT_EQ(mdec_snapshot_read(state.data(), (uint32_t)state.size()), 1);
    // The colour decode's age carries over; the cycle is re-anchored to now.
    EXPECT_EQ(mdec_color_age_cycles(), 0);
    // The snapshot was taken at cycle 50,000, the cycle of the decode, so the saved age is 0 and
    // the restored cycle is 2,000,000 - 0. The later step to 80,000 plays no part.
    EXPECT_EQ(mdec_last_color_decode_cycle, 2'000'000u);
    EXPECT_EQ(read_all(), rest);
}

TEST(MdecSnapshot, TwoBytesLeftReadAsTheLowHalf)
{
    mdec_init();
    std::vector<uint8_t> s = snapshot();
    s.resize(340 + 6);
    // Turns an idle section into one with six bytes of output, starting at byte 340. They read as
    // one full word, then 0x0605 with its upper half zero.
    put32(s, 328, 6);  // output length
    for (int i = 0; i < 6; ++i) s[340 + i] = (uint8_t)(i + 1);
    ASSERT_EQ(mdec_snapshot_read(s.data(), (uint32_t)s.size()), 1);
    EXPECT_EQ(mdec_read(kData), 0x04030201u);
    EXPECT_EQ(mdec_read(kData), 0x0605u);
    EXPECT_EQ(mdec_dma_read_ready(), 0);
    MdecDebugState d;
    mdec_debug_get_state(&d);
    // Reading the last bytes returns length and position to zero instead of leaving them at the
    // end.
    EXPECT_EQ(d.output_length, 0u);
    EXPECT_EQ(d.output_position, 0u);
}

TEST(MdecSnapshot, AgeOfTheLastColourDecode)
{
    mdec_init();
    psx_cycle_count = 10'000;
    std::vector<uint8_t> s = snapshot();
    EXPECT_EQ((int64_t)(get32(s, 332) | (uint64_t)get32(s, 336) << 32), -1);  // never

    struct AgeCase {
        uint32_t version;
        int64_t age;
        bool never;
    };
    // In version 1 an age of 1000 stands for never, while 999 is a real age; version 2 takes 1000
    // literally. Negative ages mean never, and so does 10,001, which would place the decode before
    // cycle 0 at the current cycle of 10,000. An age of exactly 10,000 is still accepted.
    for (const AgeCase& c : {AgeCase{2, 1000, false}, AgeCase{1, 1000, true}, AgeCase{1, 999, false},
                             AgeCase{2, -1, true}, AgeCase{2, -7, true}, AgeCase{2, 10'001, true},
                             AgeCase{2, 10'000, false}}) {
        // Both fields are rewritten for each case, so the shared buffer carries nothing over.
        put32(s, 0, c.version);
        put64(s, 332, (uint64_t)c.age);
        ASSERT_EQ(mdec_snapshot_read(s.data(), (uint32_t)s.size()), 1);
        if (c.never) {
            EXPECT_EQ(mdec_color_age_cycles(), -1) << c.version << " " << c.age;
            EXPECT_EQ(mdec_recently_active(1000), 0);
        } else {
            EXPECT_EQ(mdec_color_age_cycles(), c.age) << c.version << " " << c.age;
        }
    }
}

struct Damage {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> apply;
};

TEST(MdecSnapshot, DamagedSectionsAreRefusedWhole)
{
    const MidDecode m = start_mid_decode();
    // Byte 8 holds the number of halfwords the command expects, and several cases below are built
    // around it.
    const uint32_t expected = get32(m.state, 8);
    const std::vector<Damage> cases = {
        {"version 3", [](auto& s) { put32(s, 0, 3); }},
        {"version 0", [](auto& s) { put32(s, 0, 0); }},
        {"shorter than the head", [](auto& s) { s.resize(339); }},
        {"shorter than its buffers", [](auto& s) { s.pop_back(); }},
        {"read position past the end", [](auto& s) { put32(s, 48, 1); }},
        {"more received than expected", [expected](auto& s) {
             // The section grows along with the count, so its length is consistent and the excess
             // over the expected number is what remains to refuse it.
             put32(s, 324, expected + 2);
             s.resize(340 + 2 * (expected + 2));
         }},
        {"expected beyond the largest command", [](auto& s) {
             // The largest command asks for 0xFFFF words, which is 0x1FFFE halfwords, so 0x20000
             // is just beyond it.
             put32(s, 4, 1u << 29 | 0xFFFF);
             put32(s, 8, 0x20000);
         }},
        {"expected not what the command asks", [expected](auto& s) { put32(s, 8, expected - 2); }},
        {"busy without a command", [](auto& s) {
             // Nothing expected, nothing received and a matching length leave the busy flag as the
             // contradiction.
             put32(s, 8, 0);
             put32(s, 324, 0);
             s.resize(340);
         }},
        {"idle while expecting", [](auto& s) { s[64] = 0; }},
        {"busy flag not a flag", [](auto& s) { s[64] = 2; }},
        {"busy with a command that takes nothing", [](auto& s) { put32(s, 4, 0); }},
        {"output depth", [](auto& s) { s[62] = 4; }},
        {"signed flag", [](auto& s) { s[61] = 2; }},
        {"IDCT entry out of range", [](auto& s) {
             // Stored entries are 16-bit values divided by eight, so they end at 4095.
             s[196] = 0x00;
             s[197] = 0x20;  // 8192
         }},
        {"received beyond the limit", [](auto& s) { put32(s, 324, 0x400001); }},
        {"output beyond the limit", [](auto& s) { put32(s, 328, 0x800001); }},
    };

    for (const Damage& d : cases) {
        // Each case damages its own copy, so a refusal cannot come from an earlier case.
        std::vector<uint8_t> bad = m.state;
        d.apply(bad);
        EXPECT_EQ(mdec_snapshot_validate(bad.data(), (uint32_t)bad.size()), 0) << d.what;
        // The decoder is still in the middle of the command begun above, so a partly applied
        // section would change its parameters or tables and show up in the second snapshot.
        const std::vector<uint8_t> before = snapshot();
        EXPECT_EQ(mdec_snapshot_read(bad.data(), (uint32_t)bad.size()), 0) << d.what;
        EXPECT_EQ(snapshot(), before) << d.what;
    }
    EXPECT_EQ(mdec_snapshot_validate(nullptr, 400), 0);
    EXPECT_EQ(mdec_snapshot_read(nullptr, 400), 0);
    // The untouched section is still good, and larger buffers are accepted.
    std::vector<uint8_t> roomy = m.state;
    // Bytes after the end of the section are tolerated, unlike a single missing one.
    roomy.resize(roomy.size() + 16);
    EXPECT_EQ(mdec_snapshot_validate(roomy.data(), (uint32_t)roomy.size()), 1);
}

}  // namespace
