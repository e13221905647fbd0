// DEFLATE decoding with canonical Huffman codes, bounded by the announced
// output length.
//
// Symbols are decoded through a small lookup table indexed by the next
// kFastBits input bits; codes longer than that, and bit patterns the table
// does not hold, fall back to walking the code one bit at a time. Both ways
// accept and refuse exactly the same inputs: a table entry is used only when
// the stream really holds all of its code's bits.
#include "mods/deflate.h"

#include <cstring>

namespace QuarrinV4 {

namespace {

constexpr uint16_t length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t distance_base[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,    65,    97,    129,
                                        193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t distance_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic block sends the code lengths of the code-length code.
constexpr uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

constexpr unsigned kMaxCodeLength = 15;
constexpr unsigned kFastBits = 10;

// Input bits, least significant first. The buffer is refilled a word at a
// time while eight bytes remain and a byte at a time after that, so nothing
// past the input is ever read. Bits above `count` are either zero or the
// true next bits of the stream.
struct BitReader {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    uint64_t buf = 0;
    unsigned count = 0;

    void refill()
    {
        if (size - pos >= 8) {
            uint64_t word = 0;
            for (int i = 7; i >= 0; --i) word = (word << 8) | data[pos + i];  // little-endian load
            buf |= word << count;
            pos += (63 - count) >> 3;
            count |= 56;
        } else {
            while (count <= 56 && pos < size) {
                buf |= (uint64_t)data[pos++] << count;
                count += 8;
            }
        }
    }
    // False when the input holds fewer than n more bits (n <= 56).
    bool need(unsigned n)
    {
        if (count < n) refill();
        return count >= n;
    }
    uint32_t peek(unsigned n) const { return (uint32_t)(buf & ((uint64_t(1) << n) - 1)); }
    void drop(unsigned n)
    {
        buf >>= n;
        count -= n;
    }
    bool bits(unsigned n, uint32_t& value)
    {
        if (!need(n)) return false;
        value = peek(n);
        drop(n);
        return true;
    }
    // Stored blocks start on a byte boundary: drop the rest of the current
    // byte and give the buffered whole bytes back to the input.
    void align_and_unbuffer()
    {
        drop(count & 7);
        pos -= count / 8;
        buf = 0;
        count = 0;
    }
};

// A code ready for decoding: the canonical table and its lookup table.
// A lookup entry is symbol << 4 | code length; 0 means "walk the code".
struct Decoder {
    DeflateHuffman table;
    uint16_t fast[1u << kFastBits];
};

bool build_decoder(const std::vector<uint8_t>& lengths, Decoder& d)
{
    if (!build_huffman(lengths, d.table)) return false;
    std::memset(d.fast, 0, sizeof d.fast);
    unsigned code = 0, index = 0;
    for (unsigned len = 1; len <= kFastBits; ++len) {
        for (unsigned i = 0; i < d.table.counts[len]; ++i, ++index, ++code) {
            // Huffman codes arrive most significant bit first, so the lookup
            // index is the code reversed, with every value of the bits after it.
            unsigned reversed = 0;
            for (unsigned b = 0; b < len; ++b) reversed |= ((code >> b) & 1u) << (len - 1 - b);
            const uint16_t entry = (uint16_t)(d.table.symbols[index] << 4 | len);
            for (unsigned k = reversed; k < (1u << kFastBits); k += 1u << len) d.fast[k] = entry;
        }
        code <<= 1;
    }
    return true;
}

// The canonical walk: one bit at a time, comparing with the first code of
// each length.
bool decode_walk(BitReader& in, const DeflateHuffman& h, unsigned& symbol)
{
    uint32_t code = 0, first = 0, index = 0;
    for (unsigned len = 1; len <= kMaxCodeLength; ++len) {
        uint32_t bit;
        if (!in.bits(1, bit)) return false;
        code = code * 2 + bit;
        const uint32_t count = h.counts[len];
        if (code < first + count) {
            const uint32_t entry = index + (code - first);
            if (entry >= h.symbols.size()) return false;
            symbol = h.symbols[entry];
            return true;
        }
        index += count;
        first = (first + count) * 2;
    }
    return false;
}

inline bool decode(BitReader& in, const Decoder& d, unsigned& symbol)
{
    if (in.count < kMaxCodeLength) in.refill();
    const uint16_t entry = d.fast[in.peek(kFastBits)];
    if (entry != 0) {
        const unsigned len = entry & 15;
        // Fewer bits left than the code needs: the walk would run out too.
        if (len > in.count) return false;
        symbol = entry >> 4;
        in.drop(len);
        return true;
    }
    return decode_walk(in, d.table, symbol);
}

bool read_dynamic_codes(BitReader& in, Decoder& literals, Decoder& distances)
{
    uint32_t hlit, hdist, hclen;
    if (!in.bits(5, hlit) || !in.bits(5, hdist) || !in.bits(4, hclen)) return false;
    hlit += 257;
    hdist += 1;
    hclen += 4;

    std::vector<uint8_t> lengths(19, 0);
    for (uint32_t i = 0; i < hclen; ++i) {
        uint32_t len;
        if (!in.bits(3, len)) return false;
        lengths[order[i]] = (uint8_t)len;
    }
    Decoder code_lengths;
    if (!build_decoder(lengths, code_lengths)) return false;

    const uint32_t total = hlit + hdist;
    lengths.assign(total, 0);
    uint32_t n = 0;
    while (n < total) {
        unsigned symbol;
        if (!decode(in, code_lengths, symbol)) return false;
        if (symbol < 16) {
            lengths[n++] = (uint8_t)symbol;
            continue;
        }
        uint8_t value = 0;
        uint32_t repeat, extra;
        if (symbol == 16) {
            if (n == 0) return false;
            value = lengths[n - 1];
            if (!in.bits(2, extra)) return false;
            repeat = 3 + extra;
        } else if (symbol == 17) {
            if (!in.bits(3, extra)) return false;
            repeat = 3 + extra;
        } else {
            if (!in.bits(7, extra)) return false;
            repeat = 11 + extra;
        }
        if (repeat > total - n) return false;
        while (repeat--) lengths[n++] = value;
    }

    const std::vector<uint8_t> literal_lengths(lengths.begin(), lengths.begin() + hlit);
    const std::vector<uint8_t> distance_lengths(lengths.begin() + hlit, lengths.end());
    return build_decoder(literal_lengths, literals) && build_decoder(distance_lengths, distances);
}

void fixed_codes(Decoder& literals, Decoder& distances)
{
    std::vector<uint8_t> lengths(288);
    for (unsigned i = 0; i < 288; ++i) lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    build_decoder(lengths, literals);
    build_decoder(std::vector<uint8_t>(32, 5), distances);
}

// A copy of `length` bytes from `distance` back, which may overlap the bytes
// it produces (distance 1 repeats the last byte).
inline void copy_back(uint8_t* out, size_t at, uint32_t distance, uint32_t length)
{
    uint8_t* dst = out + at;
    const uint8_t* src = dst - distance;
    if (distance >= length) {
        std::memcpy(dst, src, length);
    } else if (distance == 1) {
        std::memset(dst, *src, length);
    } else {
        // Period `distance`: each chunk copies bytes that are already final.
        while (length > 0) {
            const uint32_t n = length < distance ? length : distance;
            std::memcpy(dst, src, n);
            dst += n;
            src += n;
            length -= n;
        }
    }
}

// Symbols of one Huffman-coded block until its end code.
bool inflate_block(BitReader& in, const Decoder& literals, const Decoder& distances, uint8_t* out, size_t expected,
                   size_t& produced)
{
    size_t op = produced;
    for (;;) {
        unsigned symbol;
        if (!decode(in, literals, symbol)) return false;
        if (symbol < 256) {
            if (op >= expected) return false;
            out[op++] = (uint8_t)symbol;
            continue;
        }
        if (symbol == 256) break;
        if (symbol > 285) return false;
        uint32_t extra;
        if (!in.bits(length_extra[symbol - 257], extra)) return false;
        const uint32_t length = length_base[symbol - 257] + extra;
        unsigned dsym;
        if (!decode(in, distances, dsym)) return false;
        if (dsym > 29) return false;
        if (!in.bits(distance_extra[dsym], extra)) return false;
        const uint32_t distance = distance_base[dsym] + extra;
        if (distance > op) return false;
        if (length > expected - op) return false;
        copy_back(out, op, distance, length);
        op += length;
    }
    produced = op;
    return true;
}

}  // namespace

bool build_huffman(const std::vector<uint8_t>& lengths, DeflateHuffman& table)
{
    std::memset(table.counts, 0, sizeof table.counts);
    table.symbols.clear();
    for (uint8_t len : lengths) {
        if (len > kMaxCodeLength) return false;
        ++table.counts[len];
    }
    if (table.counts[0] == lengths.size()) return false;  // every length 0 (or none at all)

    int64_t free_codes = 1;
    for (unsigned len = 1; len <= kMaxCodeLength; ++len) {
        free_codes = free_codes * 2 - table.counts[len];
        if (free_codes < 0) return false;  // over-subscribed
    }

    table.symbols.reserve(lengths.size() - table.counts[0]);
    for (unsigned len = 1; len <= kMaxCodeLength; ++len)
        for (size_t symbol = 0; symbol < lengths.size(); ++symbol)
            if (lengths[symbol] == len) table.symbols.push_back((uint16_t)symbol);
    return true;
}

bool inflate_deflate(const uint8_t* data, size_t size, size_t expected, std::vector<uint8_t>& output)
{
    output.clear();
    output.resize(expected);  // the one allocation; the length is cut to what was decoded
    BitReader in{data, size};
    uint8_t* out = output.data();
    size_t produced = 0;
    Decoder literals, distances;
    auto fail = [&] {
        output.clear();
        return false;
    };

    for (;;) {
        uint32_t final_block, type;
        if (!in.bits(1, final_block) || !in.bits(2, type)) return fail();
        if (type == 0) {
            in.align_and_unbuffer();
            if (size - in.pos < 4) return fail();
            const uint32_t len = data[in.pos] | (uint32_t)data[in.pos + 1] << 8;
            const uint32_t nlen = data[in.pos + 2] | (uint32_t)data[in.pos + 3] << 8;
            in.pos += 4;
            if ((len ^ 0xFFFFu) != nlen) return fail();
            if (len > expected - produced) return fail();
            if (len > size - in.pos) return fail();
            if (len > 0) std::memcpy(out + produced, data + in.pos, len);
            in.pos += len;
            produced += len;
        } else if (type == 1) {
            fixed_codes(literals, distances);
            if (!inflate_block(in, literals, distances, out, expected, produced)) return fail();
        } else if (type == 2) {
            if (!read_dynamic_codes(in, literals, distances)) return fail();
            if (!inflate_block(in, literals, distances, out, expected, produced)) return fail();
        } else {
            return fail();
        }
        if (final_block) break;
    }
    output.resize(produced);
    return true;
}

}  // namespace QuarrinV4
