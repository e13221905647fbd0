// The compressed hunk map: a 16-symbol Huffman code for the hunk types with
// run-length pseudo-types, followed by per-hunk lengths, CRCs and references.
#include <array>
#include <cstring>

#include "cdrom/chd_internal.h"

namespace PS1::chd {
namespace {

enum StreamType : uint8_t {
    kRleSmall = 7,
    kRleLarge = 8,
    kSelf0 = 9,       // same hunk as the last self reference
    kSelf1 = 10,      // the hunk after the last self reference
    kParentSelf = 11,
    kParent0 = 12,
    kParent1 = 13,
};

class BitReader {
public:
    BitReader(const uint8_t* p, size_t n) : p_(p), n_(n) {}

    // Reads `bits` (0..32) MSB first; bits past the end read as zero and set overflow.
    uint32_t get(int bits)
    {
        uint32_t v = 0;
        for (int i = 0; i < bits; ++i) v = v << 1 | bit();
        return v;
    }
    uint32_t peek8() const
    {
        uint32_t v = 0;
        for (int i = 0; i < 8; ++i) {
            const size_t b = pos_ + i;
            v = v << 1 | (b / 8 < n_ ? (p_[b / 8] >> (7 - b % 8)) & 1 : 0);
        }
        return v;
    }
    void skip(int bits) { pos_ += bits; }
    bool overflow() const { return pos_ > n_ * 8; }
    uint64_t bits_left() const { return overflow() ? 0 : n_ * 8 - pos_; }

private:
    uint32_t bit()
    {
        const size_t b = pos_++;
        return b / 8 < n_ ? (p_[b / 8] >> (7 - b % 8)) & 1 : 0;
    }
    const uint8_t* p_;
    size_t n_;
    size_t pos_ = 0;
};

constexpr int kSymbols = 16;
constexpr int kMaxBits = 8;

// Canonical code assigned from the longest lengths down; decoded through a
// 256-entry table indexed by the next eight bits.
class Huffman {
public:
    bool import(BitReader& br)
    {
        int len[kSymbols] = {};
        for (int i = 0; i < kSymbols;) {
            int v = (int)br.get(4);
            if (v != 1) {
                len[i++] = v;
                continue;
            }
            v = (int)br.get(4);
            if (v == 1) {
                len[i++] = 1;
                continue;
            }
            int rep = (int)br.get(4) + 3;
            if (i + rep > kSymbols) return false;
            while (rep--) len[i++] = v;
        }
        for (int l : len)
            if (l > kMaxBits) return false;

        int count[kMaxBits + 1] = {};
        for (int l : len) count[l]++;
        count[0] = 0;
        uint32_t start[kMaxBits + 2] = {};
        uint32_t code = 0;
        for (int l = kMaxBits; l >= 1; --l) {
            start[l] = code;
            code = (code + count[l]) >> 1;
        }
        if (code > 1) return false;  // over-subscribed

        table_.fill(0);
        bool any = false;
        for (int s = 0; s < kSymbols; ++s) {
            const int l = len[s];
            if (!l) continue;
            const uint32_t c = start[l]++;
            if (c >= (1u << l)) return false;
            const uint32_t lo = c << (kMaxBits - l), hi = (c + 1) << (kMaxBits - l);
            for (uint32_t k = lo; k < hi; ++k) table_[k] = (uint16_t)(s << 4 | l);
            any = true;
        }
        return any;
    }

    // Returns -1 for a bit pattern that no code covers.
    int decode(BitReader& br) const
    {
        const uint16_t e = table_[br.peek8()];
        if (!e) return -1;
        br.skip(e & 0xF);
        return e >> 4;
    }

private:
    std::array<uint16_t, 1 << kMaxBits> table_{};
};

uint64_t be(const uint8_t* p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

void put_be(uint8_t* p, uint64_t v, int n)
{
    for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = (uint8_t)v;
}

}  // namespace

chd_error decode_compressed_map(const uint8_t* map, size_t map_size, const chd_header& h, std::vector<MapEntry>& out)
{
    if (map_size < 16) return CHDERR_INVALID_FILE;
    const uint32_t stream_bytes = (uint32_t)be(map, 4);
    uint64_t cursor = be(map + 4, 6);
    const uint16_t want_crc = (uint16_t)be(map + 10, 2);
    const int length_bits = map[12], self_bits = map[13], parent_bits = map[14];
    if (length_bits > 32 || self_bits > 32 || parent_bits > 32) return CHDERR_INVALID_FILE;
    if (stream_bytes > map_size - 16) return CHDERR_INVALID_FILE;
    // Each code of at least one bit stands for at most 274 hunks (the longest
    // run); a header claiming more hunks than that is not this map's.
    if ((uint64_t)h.hunk_count > (uint64_t)stream_bytes * 8 * 274) return CHDERR_INVALID_FILE;

    BitReader br(map + 16, stream_bytes);
    Huffman huff;
    if (!huff.import(br)) return CHDERR_DECOMPRESSION_ERROR;

    const uint32_t n = h.hunk_count;
    std::vector<uint8_t> types(n);
    uint8_t last = 0;
    for (uint32_t i = 0, rep = 0; i < n; ++i) {
        if (rep) {
            types[i] = last;
            --rep;
            continue;
        }
        // Codes past the end of the stream are not the map's: stop before
        // a short stream spins through a header's worth of hunks.
        const int v = br.overflow() ? -1 : huff.decode(br);
        if (v < 0) return CHDERR_DECOMPRESSION_ERROR;
        if (v == kRleSmall) {
            const int a = huff.decode(br);
            if (a < 0) return CHDERR_DECOMPRESSION_ERROR;
            types[i] = last;
            rep = 2 + (uint32_t)a;
        } else if (v == kRleLarge) {
            const int a = huff.decode(br), b = huff.decode(br);
            if (a < 0 || b < 0) return CHDERR_DECOMPRESSION_ERROR;
            types[i] = last;
            rep = ((uint32_t)a << 4) + (uint32_t)b + 18;
        } else {
            types[i] = last = (uint8_t)v;
        }
    }

    if (br.overflow()) return CHDERR_DECOMPRESSION_ERROR;
    // The fields that follow must fit the rest of the stream: refuse a map
    // that cannot hold them before allocating its entries.
    uint64_t field_bits = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t t = types[i];
        field_bits += t < kUncompressed ? (uint64_t)length_bits + 16
                      : t == kUncompressed ? 16
                      : t == kSelf ? (uint64_t)self_bits
                      : t == kParent ? (uint64_t)parent_bits : 0;
    }
    if (field_bits > br.bits_left()) return CHDERR_DECOMPRESSION_ERROR;

    const uint64_t units_per_hunk = h.unit_bytes ? h.hunk_bytes / h.unit_bytes : 0;
    uint64_t last_self = 0, last_parent = 0;
    out.assign(n, MapEntry{});
    // The CRC covers every entry in its 12-byte stored form, folded in
    // blocks rather than from one copy of the whole map.
    constexpr uint32_t kCrcBlock = 1024;
    uint8_t raw[kCrcBlock * 12];
    uint16_t crc = 0xFFFF;
    for (uint32_t i = 0; i < n; ++i) {
        MapEntry& e = out[i];
        switch (types[i]) {
        case 0: case 1: case 2: case 3:
            e.type = types[i];
            e.length = br.get(length_bits);
            e.crc = (uint16_t)br.get(16);
            e.has_crc = true;
            e.offset = cursor;
            cursor += e.length;
            break;
        case kUncompressed:
            e.type = kUncompressed;
            e.length = h.hunk_bytes;
            e.crc = (uint16_t)br.get(16);
            e.has_crc = true;
            e.offset = cursor;
            cursor += e.length;
            break;
        case kSelf:
            e.type = kSelf;
            e.offset = last_self = br.get(self_bits);
            break;
        case kParent:
            e.type = kParent;
            e.offset = last_parent = br.get(parent_bits);
            break;
        case kSelf0:
            e.type = kSelf;
            e.offset = last_self;
            break;
        case kSelf1:
            e.type = kSelf;
            e.offset = ++last_self;
            break;
        case kParentSelf:
            e.type = kParent;
            e.offset = last_parent = (uint64_t)i * units_per_hunk;
            break;
        case kParent0:
            e.type = kParent;
            e.offset = last_parent;
            break;
        case kParent1:
            e.type = kParent;
            e.offset = last_parent += units_per_hunk;
            break;
        default:
            return CHDERR_DECOMPRESSION_ERROR;
        }
        uint8_t* r = &raw[(size_t)(i % kCrcBlock) * 12];
        r[0] = e.type;
        put_be(r + 1, e.length, 3);
        put_be(r + 4, e.offset, 6);
        put_be(r + 10, e.crc, 2);
        if (i % kCrcBlock == kCrcBlock - 1 || i == n - 1)
            crc = crc16_update(crc, raw, (size_t)(i % kCrcBlock + 1) * 12);
    }
    if (br.overflow()) return CHDERR_DECOMPRESSION_ERROR;
    if (crc != want_crc) return CHDERR_DECOMPRESSION_ERROR;
    return CHDERR_NONE;
}

}  // namespace PS1::chd
