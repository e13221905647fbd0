// Shared helpers of the MDEC tests: the standard tables from public hardware
// documentation, the guest-side protocol, and an independent reference
// decoder written straight from the decoder's formulas.
#pragma once
#include <cstdint>
#include <vector>

namespace mdec_test {

// The scale (IDCT) matrix games upload with command 3, row-major
// (row = frequency, column = position).
extern const int16_t kStandardIdct[64];
// The common picture decoder's quantisation table (zig-zag order).
extern const uint8_t kStandardQuant[64];
// Zig-zag index -> raster position x + 8y (the JPEG scan).
extern const uint8_t kZagZig[64];

// Guest-side protocol over the registers and DMA entry points.
void reset_decoder();                     // control bit 31, then both DMA requests enabled
void upload_quant(const uint8_t* lum, const uint8_t* col);  // col null: command 2 with bit 0 clear
void upload_idct(const int16_t* table);   // command 3
// Sends a decode command for the halfwords through DMA channel 0 (padded with
// 0xFE00 to whole words) and reads the whole output through DMA channel 1.
std::vector<uint8_t> decode(const std::vector<uint16_t>& stream, int depth, bool is_signed, bool bit15);
uint32_t decode_command(uint32_t words, int depth, bool is_signed, bool bit15);
std::vector<uint32_t> to_words(const std::vector<uint16_t>& halfwords);
// The halfwords as the decoder receives them (an odd count padded with 0xFE00).
std::vector<uint16_t> padded(std::vector<uint16_t> halfwords);

// Reference decoder (independent of the decoder's own code).
struct RefTables {
    uint8_t lum[64];
    uint8_t col[64];
    int16_t idct[64];  // as uploaded, row-major
};
std::vector<uint8_t> reference_decode(const std::vector<uint16_t>& stream, int depth, bool is_signed, bool bit15,
                                      const RefTables& t);

// Random test streams: each block gets a DC word and up to `max_ac` AC words
// (0 gives DC-only blocks), an end-of-block word or a run to 63, and some
// padding between blocks.
std::vector<uint16_t> random_stream(uint32_t seed, int blocks, int max_ac);

}  // namespace mdec_test
