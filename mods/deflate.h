// The DEFLATE decoder (RFC 1951, raw streams without a zlib or gzip wrapper)
// of the archive installer. It is written for bounded output: the caller
// states the exact length the archive announces, and any stream that would
// write past it is refused, as is any stream that would need input past the
// bytes given. No state is kept between calls.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace QuarrinV4 {

// One canonical Huffman code.
struct DeflateHuffman {
    // Symbols per code length 0..15; entry 0 counts the symbols without a code.
    uint16_t counts[16] = {};
    // The symbols that have a code, by code length and within a length by value.
    std::vector<uint16_t> symbols;
};

// Builds the code whose symbol i has code length lengths[i] (0: no code).
// False when a length is above 15, when every length is 0, or when the code
// is over-subscribed; an incomplete code is accepted.
bool build_huffman(const std::vector<uint8_t>& lengths, DeflateHuffman& table);

// Decodes the raw stream of `size` bytes into `output` (replaced). True when
// the final block was reached; the output then holds at most `expected` bytes
// and the caller compares its length. False on any malformed stream, on input
// exhausted before the final block ends, and on output that would pass
// `expected`. The output is allocated once, at `expected` bytes.
bool inflate_deflate(const uint8_t* data, size_t size, size_t expected, std::vector<uint8_t>& output);

}  // namespace QuarrinV4
