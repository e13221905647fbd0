// The DEFLATE decoder: byte-identical to zlib on what zlib writes, every
// refusal on a hand-made stream, and the same accept/refuse decisions as a
// plain bit-at-a-time decoder on damaged streams.
#include "mods/deflate.h"

#include "tests/kit/zip_kit.h"

#include <array>
#include <random>

#include <gtest/gtest.h>

using namespace QuarrinV4;

namespace {

// Decodes through an input buffer of exactly the stream's size, so that the
// sanitizers catch any read past it.
bool inflate(const std::string& stream, size_t expected, std::string* out = nullptr)
{
    const std::vector<uint8_t> in(stream.begin(), stream.end());
    std::vector<uint8_t> decoded;
    const bool ok = inflate_deflate(in.data(), in.size(), expected, decoded);
    // The bound must hold for refused streams too, where part of the output may already have been
    // written.
    EXPECT_LE(decoded.size(), expected);
    if (out) out->assign(decoded.begin(), decoded.end());
    return ok;
}

// Bits as DEFLATE sends them: fields least significant bit first, Huffman
// codes most significant bit first.
struct Bits {
    std::string bytes;
    // Counts the bits taken in the last byte. 0 means that the next bit opens a new byte, both at
    // the start and after a full one.
    unsigned used = 0;
    Bits& bit(unsigned b)
    {
        if (used == 0) bytes += '\0';
        // Only the lowest bit of b counts, which lets put() and code() pass a shifted value
        // without masking it.
        bytes.back() = (char)(bytes.back() | (b & 1) << used);
        used = (used + 1) & 7;
        return *this;
    }
    Bits& put(uint32_t v, unsigned n)
    {
        // Lowest bit first: put(2, 2) sends 0 and then 1.
        for (unsigned i = 0; i < n; ++i) bit(v >> i);
        return *this;
    }
    Bits& code(uint32_t c, unsigned len)
    {
        // Highest bit first: code(3, 5) sends 0, 0, 0, 1, 1. The test i-- > 0 lets the unsigned
        // counter reach 0 without wrapping inside the loop, and a length of 0 sends nothing.
        for (unsigned i = len; i-- > 0;) bit(c >> i);
        return *this;
    }
    Bits& align()
    {
        // No padding has to be written: each byte starts as zero, so its unused bits are zero
        // already.
        used = 0;
        return *this;
    }
    Bits& raw(const std::string& s)
    {
        align();
        bytes += s;
        return *this;
    }
};

// The canonical code of a set of lengths (RFC 1951, 3.2.2).
struct Code {
    std::vector<uint8_t> len;
    std::vector<uint32_t> code;
    // len must be declared before code, because code takes its size from the member len after the
    // argument has been moved into it.
    explicit Code(std::vector<uint8_t> lengths) : len(std::move(lengths)), code(len.size())
    {
        unsigned count[16] = {}, next[16] = {};
        for (uint8_t l : len) ++count[l];
        // Symbols of length 0 have no code; counting them would shift the first code of every
        // length.
        count[0] = 0;
        // next[bits] becomes the first code of each length. For lengths {2, 1, 2} there is one
        // code of length 1 and there are two of length 2, so next[1] = 0 and next[2] = (0 + 1) <<
        // 1 = 2.
        for (unsigned bits = 1, c = 0; bits < 16; ++bits) next[bits] = c = (c + count[bits - 1]) << 1;
        // Symbols of equal length take consecutive codes in symbol order. In the example symbol 1
        // gets 0, symbol 0 gets 10 and symbol 2 gets 11.
        for (size_t s = 0; s < len.size(); ++s)
            if (len[s]) code[s] = next[len[s]]++;
    }
    void send(Bits& b, unsigned symbol) const { b.code(code[symbol], len[symbol]); }
};

Code fixed_literals()
{
    std::vector<uint8_t> l(288);
    // Symbols 286 and 287 get codes although they stand for no length. That completes the code,
    // and it lets the tests send both and expect a refusal.
    for (unsigned i = 0; i < 288; ++i) l[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    return Code(l);
}

// One code-length symbol of a dynamic header, with its extra bits.
struct LengthItem {
    // 0 to 15 is a code length itself; 16, 17 and 18 are the repeat codes, and only they use
    // extra.
    unsigned symbol;
    unsigned extra = 0;
};

// A dynamic block header whose code-length code gives all 19 symbols length
// 5 (symbol s is then the 5-bit code s), followed by the items.
void dynamic_header(Bits& b, bool final, unsigned hlit, unsigned hdist, const std::vector<LengthItem>& items)
{
    // The fields are final, type 2, HLIT less 257, HDIST less 1 and HCLEN less 4. The subtractions
    // are unsigned, so hlit must be at least 257 and hdist at least 1.
    b.put(final, 1).put(2, 2).put(hlit - 257, 5).put(hdist - 1, 5).put(19 - 4, 4);
    for (int i = 0; i < 19; ++i) b.put(5, 3);
    for (const LengthItem& it : items) {
        b.code(it.symbol, 5);
        // The extra field is 2, 3 or 7 bits wide depending on the symbol; a plain length has none.
        if (it.symbol == 16) b.put(it.extra, 2);
        if (it.symbol == 17) b.put(it.extra, 3);
        if (it.symbol == 18) b.put(it.extra, 7);
    }
}

// The items that send these lengths one by one.
std::vector<LengthItem> plain_items(const std::vector<uint8_t>& lit, const std::vector<uint8_t>& dist)
{
    std::vector<LengthItem> items;
    // Literal and distance lengths form a single sequence in the stream, so the literal part must
    // come first and complete.
    for (uint8_t l : lit) items.push_back({l});
    for (uint8_t l : dist) items.push_back({l});
    return items;
}

std::vector<uint8_t> lengths_with(size_t n, std::initializer_list<std::pair<unsigned, uint8_t>> set)
{
    std::vector<uint8_t> l(n, 0);
    // Symbols not named keep length 0 and have no code; each symbol given must be below n.
    for (auto [s, v] : set) l[s] = v;
    return l;
}

}  // namespace

TEST(BuildHuffman, AcceptsIncompleteCodesAndRefusesTheRest)
{
    // A code is over-subscribed when the sum of 2^-length over its symbols exceeds 1. {2, 1, 2, 3}
    // gives 1/4 + 1/2 + 1/4 + 1/8 = 9/8 and is refused, {2, 2, 2} gives 3/4 and is accepted as
    // incomplete, and {3, 3, 2, 0, 2, 3, 3} gives exactly 1.
    const struct {
        std::vector<uint8_t> lengths;
        bool ok;
    } cases[] = {
        {{}, false},                        // no symbols at all
        {{0, 0, 0}, false},                 // every length 0
        {{16, 1}, false},                   // a length above 15
        {{1, 1, 1}, false},                 // over-subscribed
        {{2, 1, 2, 3}, false},              // over-subscribed one level down
        {{0, 1}, true},                     // a single length-1 code
        {{2, 2, 2}, true},                  // incomplete
        {{3, 3, 2, 0, 2, 3, 3}, true},      // complete, with a gap
        {std::vector<uint8_t>(1, 15), true},
    };
    for (const auto& c : cases) {
        DeflateHuffman h;
        EXPECT_EQ(build_huffman(c.lengths, h), c.ok) << ::testing::PrintToString(c.lengths);
    }
    DeflateHuffman h;
    ASSERT_TRUE(build_huffman({3, 3, 2, 0, 2, 3, 3}, h));
    // counts[0] holds the one symbol without a code, symbol 3.
    EXPECT_EQ(h.counts[0], 1);
    EXPECT_EQ(h.counts[2], 2);
    EXPECT_EQ(h.counts[3], 4);
    // Symbols are ordered by length and then by number: 2 and 4 have length 2, while 0, 1, 5 and 6
    // have length 3. Symbol 3 is left out.
    EXPECT_EQ(h.symbols, (std::vector<uint16_t>{2, 4, 0, 1, 5, 6}));
}

// zlib's encoder at every level and strategy; sizes from nothing to 4 MiB.
// One test per kind of data and level, so that each stays short.
class InflateAgainstZlib : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(InflateAgainstZlib, IdenticalBytes)
{
    const auto [kind, level] = GetParam();
    // 259 is one literal plus the longest copy of 258. 70001 exceeds both the 65535 bytes that one
    // stored block can hold and the 32 KiB window that distances reach back over.
    for (size_t size : {size_t(0), size_t(1), size_t(259), size_t(70001), size_t(4) << 20}) {
        // The seed follows from size and kind, so a failing case can be repeated with the same
        // data.
        const uint32_t seed = (uint32_t)(size * 31 + kind);
        const std::string data =
            kind == 0 ? qtest::random_data(size, seed) : kind == 1 ? qtest::repetitive_data(size, seed) : qtest::text_data(size, seed);
        // The strategies steer the encoder towards different streams: Z_HUFFMAN_ONLY writes no
        // copies, Z_RLE only copies at distance 1, and Z_FIXED uses no dynamic codes.
        for (int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED}) {
            const std::string stream = qtest::raw_deflate(data, level, strategy);
            std::string out;
            ASSERT_TRUE(inflate(stream, data.size(), &out)) << "size " << size << " strategy " << strategy;
            // Compared inside ASSERT_TRUE and not with ASSERT_EQ, which would print both strings,
            // up to 4 MiB each, on a mismatch.
            ASSERT_TRUE(out == data) << "size " << size << " strategy " << strategy;
        }
    }
}

std::string kind_and_level(const ::testing::TestParamInfo<std::tuple<int, int>>& info)
{
    // The order must match the kind numbers tested in IdenticalBytes. The pair (1, 6) is named
    // RepetitiveLevel6.
    static const char* kinds[] = {"Random", "Repetitive", "Text"};
    return std::string(kinds[std::get<0>(info.param)]) + "Level" + std::to_string(std::get<1>(info.param));
}

// Range leaves out its end, so the levels are 0 to 9; with three kinds of data that makes 30
// tests.
INSTANTIATE_TEST_SUITE_P(KindsAndLevels, InflateAgainstZlib,
                         ::testing::Combine(::testing::Values(0, 1, 2), ::testing::Range(0, 10)), kind_and_level);

TEST(Inflate, OutputIsBoundedByTheExpectedLength)
{
    const std::string data = qtest::text_data(100000, 7);
    // Level 0 makes zlib store the data, while 1 and 9 compress it, so the limit is tried on
    // literal and copy output as well as on stored blocks.
    for (int level : {0, 1, 9}) {
        const std::string stream = qtest::raw_deflate(data, level);
        std::string out;
        EXPECT_FALSE(inflate(stream, data.size() - 1)) << level;
        EXPECT_FALSE(inflate(stream, 0)) << level;
        ASSERT_TRUE(inflate(stream, data.size() + 1, &out)) << level;  // short output is the caller's to judge
        EXPECT_TRUE(out == data) << level;
    }
}

TEST(Inflate, EveryTruncationIsRefused)
{
    const std::string data = qtest::repetitive_data(3000, 3) + qtest::text_data(3000, 4);
    // Level 0 gives stored blocks and level 6 compressed ones, with fixed codes under Z_FIXED, so
    // the cuts fall into differing kinds of block.
    for (int level : {0, 6}) {
        for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED}) {
            const std::string stream = qtest::raw_deflate(data, level, strategy);
            // cut stops short of the full size, which would be valid. Even the longest prefix must
            // fail, because the last byte still holds bits that the final block needs.
            for (size_t cut = 0; cut < stream.size(); ++cut)
                ASSERT_FALSE(inflate(stream.substr(0, cut), data.size())) << level << "/" << strategy << " cut " << cut;
        }
    }
}

TEST(Inflate, HandMadeStreams)
{
    const Code fixed = fixed_literals();
    // All 32 distance symbols have codes, including 30 and 31, which stand for no distance and
    // must be refused after decoding.
    const Code fixed_distance(std::vector<uint8_t>(32, 5));
    // A fixed block: literal 'a', then each (length symbol, extra, distance symbol, extra), then the end code.
    auto fixed_block = [&](std::vector<std::array<unsigned, 4>> copies, unsigned literals = 1, bool end = true) {
        Bits b;
        b.put(1, 1).put(1, 2);
        for (unsigned i = 0; i < literals; ++i) fixed.send(b, 'a');
        for (const auto& c : copies) {
            fixed.send(b, c[0]);
            // Length symbols 265 to 284 carry (symbol - 261) / 4 extra bits: 1 for 265 and 5 for
            // 284. Symbol 285 has none.
            if (c[0] >= 265 && c[0] < 285) b.put(c[1], (c[0] - 261) / 4);
            fixed_distance.send(b, c[2]);
            // Distance symbols from 4 on carry (symbol - 2) / 2 extra bits: 1 for symbol 4 and 13
            // for symbol 29.
            if (c[2] >= 4) b.put(c[3], (c[2] - 2) / 2);
        }
        if (end) fixed.send(b, 256);
        return b.bytes;
    };
    // The default mask gives NLEN as the complement of LEN; 0xFFFE leaves the lowest bit wrong.
    // The three header bits fill one byte after align(), so the data starts at byte 5, and a
    // stream cut to 7 bytes keeps two of its data bytes.
    auto stored = [](bool final, const std::string& data, uint16_t nlen_xor = 0xFFFF) {
        Bits b;
        b.put(final, 1).put(0, 2).align();
        const uint16_t len = (uint16_t)data.size(), nlen = (uint16_t)(len ^ nlen_xor);
        return b.bytes + std::string{(char)(len & 0xFF), (char)(len >> 8), (char)(nlen & 0xFF), (char)(nlen >> 8)} + data;
    };

    // Dynamic blocks: 'a' and the end code with 1-bit codes; distance lengths as given.
    const std::vector<uint8_t> lit_a_end = lengths_with(257, {{'a', 1}, {256, 1}});
    auto dynamic = [&](const std::vector<uint8_t>& lit, const std::vector<uint8_t>& dist, const std::string& body) {
        Bits b;
        dynamic_header(b, true, (unsigned)lit.size(), (unsigned)dist.size(), plain_items(lit, dist));
        // Built from the same lengths that the header has just sent, so the body uses the codes
        // that the decoder will derive.
        const Code l(lit), d(dist);
        // The body is a small script with one letter for each code. A copy takes two letters, C
        // for its length and then a distance.
        for (char c : body) {
            if (c == 'a') l.send(b, 'a');
            else if (c == 'E') l.send(b, 256);
            else if (c == 'C') l.send(b, 257);  // a copy of length 3 ...
            else if (c == '0') d.send(b, 0);    // ... at distance symbol 0
            else if (c == 'X') b.code(3, 2);    // the 2-bit pattern without a code
            else if (c == 'x') b.code(1, 1);    // the 1-bit pattern without a code
            else if (c == 'D') d.send(b, 30);
        }
        return b.bytes;
    };
    // 'a', a copy of 3 (symbol 257) and the end code with 2-bit codes: one pattern is left over.
    const std::vector<uint8_t> lit_incomplete = lengths_with(258, {{'a', 2}, {256, 2}, {257, 2}});

    // Repeat codes: HLIT 260 and HDIST 3; 'a' and the end code of length 1,
    // distance symbol 2 of length 1. The zeros after the end code's length
    // run from the literal part into the distance part.
    auto repeats = [](std::vector<LengthItem> tail) {
        // The items give 97 zeros for symbols 0 to 96, length 1 for 'a' at 97, 138 + 20 zeros for
        // 98 to 255, and length 1 for 256. That is 257 of 263 lengths, so the tail must supply
        // exactly 6: {17, 2} gives 5 zeros and {1} the sixth, while {17, 4} gives 7 and runs over.
        std::vector<LengthItem> items = {{18, 97 - 11}, {1}, {18, 127}, {18, 9}, {1}};
        items.insert(items.end(), tail.begin(), tail.end());
        Bits b;
        dynamic_header(b, true, 260, 3, items);
        b.code(0, 1).code(0, 1).code(1, 1);  // 'a', 'a', end
        return b.bytes;
    };

    // In "distance with extra bits", symbol 4 has base 5 and extra 1, so the distance is 6: it
    // reaches the first of six literals, and 6 + 3 bytes make 9. The limit of 300 in the
    // bad-symbol cases leaves ample room, so the output bound cannot be what refuses them. A block
    // whose distance lengths are all zero is refused even if it makes no copy.
    const struct {
        const char* name;
        std::string stream;
        size_t expected;
        bool ok;
        std::string output;
    } cases[] = {
        {"stored, LEN 0, final", stored(true, ""), 0, true, ""},
        {"stored bytes", stored(true, "abc"), 3, true, "abc"},
        {"stored, then bytes after the final block", stored(true, "ab") + "\xff\xff\xff", 2, true, "ab"},
        {"fewer bytes than expected", stored(true, "ab"), 5, true, "ab"},
        {"input ends before a final block", stored(false, "ab"), 4, false, ""},
        {"input ends inside a stored block", stored(true, "abcde").substr(0, 7), 5, false, ""},
        {"NLEN is not the complement of LEN", stored(true, "abc", 0xFFFE), 3, false, ""},
        {"stored block past the expected length", stored(true, "abcd"), 3, false, ""},
        {"block type 3", Bits().put(1, 1).put(3, 2).bytes, 0, false, ""},
        {"empty input", "", 0, false, ""},
        {"distance 1, length 258", fixed_block({{285, 0, 0, 0}}), 259, true, std::string(259, 'a')},
        {"distance with extra bits", fixed_block({{257, 0, 4, 1}}, 6), 9, true, std::string(9, 'a')},
        {"fixed block without its end code", fixed_block({}, 1, false), 1, false, ""},
        {"length symbol 286", fixed_block({{286, 0, 0, 0}}), 300, false, ""},
        {"length symbol 287", fixed_block({{287, 0, 0, 0}}), 300, false, ""},
        {"distance symbol 30", fixed_block({{257, 0, 30, 0}}), 300, false, ""},
        {"distance symbol 31", fixed_block({{257, 0, 31, 0}}), 300, false, ""},
        {"distance beyond the output", fixed_block({{257, 0, 1, 0}}), 300, false, ""},
        {"literal past the expected length", fixed_block({}, 2), 1, false, ""},
        {"copy past the expected length", fixed_block({{285, 0, 0, 0}}), 258, false, ""},
        {"dynamic, literals only, all distance lengths zero", dynamic(lit_a_end, {0}, "aaE"), 2, false, ""},
        {"dynamic, literals only, one distance code", dynamic(lit_a_end, {1}, "aaE"), 2, true, "aa"},
        {"dynamic, HDIST 32 without symbols 30 and 31",
         dynamic(lengths_with(258, {{'a', 2}, {256, 2}, {257, 1}}), std::vector<uint8_t>(32, 5), "aC0E"), 4, true,
         "aaaa"},
        {"dynamic, HDIST 32 with symbol 30",
         dynamic(lengths_with(258, {{'a', 2}, {256, 2}, {257, 1}}), std::vector<uint8_t>(32, 5), "aCDE"), 4, false,
         ""},
        {"single length-1 distance code", dynamic(lit_incomplete, {1}, "aC0E"), 4, true, "aaaa"},
        {"the distance pattern without a code", dynamic(lit_incomplete, {1}, "aCxE"), 4, false, ""},
        {"the literal pattern without a code", dynamic(lit_incomplete, {1}, "aXE"), 4, false, ""},
        {"over-subscribed literal code", dynamic(lengths_with(257, {{'a', 1}, {'b', 1}, {256, 1}}), {1}, "aE"), 1,
         false, ""},
        {"repeat crossing into the distance part", repeats({{17, 2}, {1}}), 2, true, "aa"},
        {"repeat past the declared lengths", repeats({{17, 4}}), 2, false, ""},
        {"zero run past the declared lengths", repeats({{18, 0}}), 2, false, ""},
        {"repeat of the previous length past the declared lengths", repeats({{0}, {16, 3}}), 2, false, ""},
        {"repeat 16 first", [] {
             Bits b;
             // Code 16 repeats the length before it, and at the start of the sequence there is
             // none.
             dynamic_header(b, true, 257, 1, {{16, 0}});
             return b.bytes;
         }(), 0, false, ""},
        {"code-length code all zero", Bits().put(1, 1).put(2, 2).put(0, 5).put(0, 5).put(0, 4).put(0, 12).bytes, 0,
         false, ""},
        {"code-length code over-subscribed",
         Bits().put(1, 1).put(2, 2).put(0, 5).put(0, 5).put(0, 4).put(1, 3).put(1, 3).put(1, 3).put(0, 3).bytes, 0,
         false, ""},
        {"code-length pattern without a code", [] {
             // HCLEN 4: symbols 16 and 18 get 2-bit codes 00 and 01; 11 has none.
             Bits b;
             b.put(1, 1).put(2, 2).put(0, 5).put(0, 5).put(0, 4).put(2, 3).put(0, 3).put(2, 3).put(0, 3);
             // Sends 11 as the first code-length symbol, so the refusal must come while the
             // lengths are being read.
             b.code(3, 2);
             return b.bytes;
         }(), 0, false, ""},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(inflate(c.stream, c.expected, &out), c.ok) << c.name;
        if (c.ok) {
            // The output is compared only for accepted streams; what a refused one leaves in out
            // does not matter here.
            EXPECT_EQ(out, c.output) << c.name;
        }
    }
}

// The decoder's lookup tables decide exactly as a walk of the canonical code
// one bit at a time would. The reference below is that walk, written plainly;
// damaged zlib streams and random headers go through both.
namespace {

struct RefIn {
    // A reference, so the stream must outlive the reader; bit is an absolute position in it and
    // not an offset within a byte.
    const std::string& s;
    size_t bit = 0;
    // Reads n bits, lowest first. With n = 0 it succeeds with v = 0 even at the end of the input,
    // which the symbols without extra bits rely on.
    bool get(unsigned n, uint32_t& v)
    {
        v = 0;
        for (unsigned i = 0; i < n; ++i, ++bit) {
            if (bit / 8 >= s.size()) return false;
            v |= (uint32_t)((uint8_t)s[bit / 8] >> (bit % 8) & 1) << i;
        }
        return true;
    }
};

bool ref_symbol(RefIn& in, const DeflateHuffman& h, unsigned& sym)
{
    // On entering each length, first is the lowest code of that length and index is the position
    // of its symbol in h.symbols.
    uint32_t code = 0, first = 0, index = 0, b;
    for (unsigned len = 1; len <= 15; ++len) {
        if (!in.get(1, b)) return false;
        code = code * 2 + b;
        // With lengths {3, 3, 2, 0, 2, 3, 3}, the bits 1, 0, 1 reach length 3 with code 5, first 4
        // and index 2. 5 is below 4 + 4, so the result is symbols[2 + 5 - 4], which is symbol 1.
        if (code < first + h.counts[len]) {
            if (index + code - first >= h.symbols.size()) return false;
            sym = h.symbols[index + code - first];
            return true;
        }
        index += h.counts[len];
        first = (first + h.counts[len]) * 2;
    }
    // Fifteen bits without a match: the code is incomplete and this pattern belongs to no symbol.
    return false;
}

bool ref_inflate(const std::string& s, size_t expected, std::string& out)
{
    // Entry i of the length tables belongs to symbol 257 + i: symbol 265 has base 11 and one extra
    // bit, so it covers 11 and 12.
    static const uint16_t lbase[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                     31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const uint8_t lextra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    static const uint16_t dbase[] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,    65,    97,    129,
                                     193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    static const uint8_t dextra[] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
    // Code-length lengths arrive in this order, so a header can leave out those at its end; the
    // ones left out stay 0.
    static const uint8_t order[] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    RefIn in{s};
    out.clear();
    for (;;) {
        uint32_t final, type, v;
        if (!in.get(1, final) || !in.get(2, type)) return false;
        // The codes come from the decoder's own build_huffman. The comparison therefore covers the
        // walk through the codes and the block logic, while the code construction is tested by
        // BuildHuffman.
        DeflateHuffman lit, dist;
        if (type == 0) {
            // Rounds up to the next byte boundary: position 3 becomes 8, and 8 stays 8.
            in.bit = (in.bit + 7) / 8 * 8;
            uint32_t len, nlen;
            // The declared length is checked against the output limit before any byte is taken, so
            // an oversized block adds nothing.
            if (!in.get(16, len) || !in.get(16, nlen) || (len ^ 0xFFFF) != nlen || out.size() + len > expected)
                return false;
            for (uint32_t i = 0; i < len; ++i) {
                if (!in.get(8, v)) return false;
                out += (char)v;
            }
        } else if (type == 1) {
            std::vector<uint8_t> l(288);
            for (unsigned i = 0; i < 288; ++i) l[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
            build_huffman(l, lit);
            build_huffman(std::vector<uint8_t>(32, 5), dist);
        } else if (type == 2) {
            uint32_t hlit, hdist, hclen;
            if (!in.get(5, hlit) || !in.get(5, hdist) || !in.get(4, hclen)) return false;
            hlit += 257, hdist += 1, hclen += 4;
            std::vector<uint8_t> cl(19, 0);
            for (uint32_t i = 0; i < hclen; ++i) {
                if (!in.get(3, v)) return false;
                cl[order[i]] = (uint8_t)v;
            }
            DeflateHuffman clc;
            if (!build_huffman(cl, clc)) return false;
            std::vector<uint8_t> lengths;
            // Literal and distance lengths are read as one sequence, so a repeat may cross from
            // the first part into the second.
            while (lengths.size() < hlit + hdist) {
                unsigned sym;
                if (!ref_symbol(in, clc, sym)) return false;
                if (sym < 16) {
                    lengths.push_back((uint8_t)sym);
                    continue;
                }
                uint32_t n;
                uint8_t value = 0;
                if (sym == 16) {
                    // The emptiness test must come first, because back() on an empty vector is
                    // undefined. The two extra bits give 3 to 6 repeats.
                    if (lengths.empty() || !in.get(2, n)) return false;
                    value = lengths.back(), n += 3;
                } else if (sym == 17) {
                    if (!in.get(3, n)) return false;
                    n += 3;
                } else {
                    if (!in.get(7, n)) return false;
                    n += 11;
                }
                // With this check the loop can end only at exactly hlit + hdist lengths, which the
                // split into two codes below depends on.
                if (lengths.size() + n > hlit + hdist) return false;
                lengths.insert(lengths.end(), n, value);
            }
            if (!build_huffman(std::vector<uint8_t>(lengths.begin(), lengths.begin() + hlit), lit) ||
                !build_huffman(std::vector<uint8_t>(lengths.begin() + hlit, lengths.end()), dist))
                return false;
        } else {
            return false;
        }
        // A stored block is already finished at this point, so the loop is skipped for type 0.
        while (type != 0) {
            unsigned sym, dsym;
            if (!ref_symbol(in, lit, sym)) return false;
            if (sym < 256) {
                if (out.size() >= expected) return false;
                out += (char)sym;
            } else if (sym == 256) {
                break;
            } else {
                // The range test must stay in front of the table access: the tables end at symbol
                // 285, while the code may also yield 286 or 287. The distance check below is
                // ordered in the same way.
                if (sym > 285 || !in.get(lextra[sym - 257], v)) return false;
                const uint32_t len = lbase[sym - 257] + v;
                if (!ref_symbol(in, dist, dsym) || dsym > 29 || !in.get(dextra[dsym], v)) return false;
                const uint32_t d = dbase[dsym] + v;
                // A distance may reach back to the first byte written but not before it, so the
                // first copy needs at least one literal or stored byte ahead of it.
                if (d > out.size() || out.size() + len > expected) return false;
                // Must go byte by byte, since a copy may read what it has just written: after "a",
                // length 3 at distance 1 gives "aaaa". out.size() grows with each step, so the
                // source moves along.
                for (uint32_t i = 0; i < len; ++i) out += out[out.size() - d];
            }
        }
        // Whatever follows the final block is not looked at, so trailing bytes do not cause a
        // refusal.
        if (final) return true;
    }
}

}  // namespace

TEST(Inflate, DecidesAsTheBitAtATimeWalkOnDamagedStreams)
{
    std::mt19937 rng(45);
    const std::string sources[] = {qtest::text_data(20000, 1), qtest::repetitive_data(20000, 2), qtest::random_data(3000, 3)};
    int accepted = 0, refused = 0;
    for (int round = 0; round < 3000; ++round) {
        const std::string& data = sources[round % 3];
        std::string stream;
        if (round % 10 == 9) {
            // A random header and body: mostly refused early, in every way.
            stream = qtest::random_data(64 + rng() % 512, rng());
            // Clears the two type bits and sets type 0, 1 or 2, because type 3 would be refused at
            // once. The final bit stays random.
            stream[0] = (char)((stream[0] & ~6) | (rng() % 3) << 1);
        } else {
            static const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY, Z_RLE};
            // Only a prefix of the data is compressed while the limit below is the full size, so a
            // damaged stream can produce somewhat more than was encoded and still be accepted.
            stream = qtest::raw_deflate(data.substr(0, 1 + rng() % data.size()), 1 + rng() % 9, strategies[rng() % 4]);
            // Flips one to three bits. Two flips can hit the same bit and cancel out, which leaves
            // an undamaged stream, also a valid case.
            for (unsigned flips = 1 + rng() % 3; flips > 0; --flips) stream[rng() % stream.size()] ^= (char)(1u << rng() % 8);
        }
        const size_t expected = data.size();
        std::string ours, reference;
        const bool ok = inflate(stream, expected, &ours);
        // Both decoders must agree on every stream, whether damage made it invalid or merely
        // changed its content. Bytes are compared only when both accept.
        ASSERT_EQ(ok, ref_inflate(stream, expected, reference)) << "round " << round;
        if (ok) {
            ASSERT_TRUE(ours == reference) << "round " << round;
        }
        (ok ? accepted : refused)++;
    }
    // Both outcomes were met many times.
    EXPECT_GT(accepted, 100);
    // Together with the check above, this keeps the test from passing on streams that all end the
    // same way.
    EXPECT_GT(refused, 100);
}
