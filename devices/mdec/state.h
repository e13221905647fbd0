// The decoder's one record, shared by its register, decode and savestate code.
// Internal to devices/mdec/.
#pragma once
#include <cstdint>

#include "devices/mdec/kernels.h"

struct MdecRecord {
    uint32_t command;    // last command word accepted on the data port
    uint32_t expected;   // parameter halfwords the current command takes (0 when idle)
    uint32_t received;   // parameter halfwords stored so far
    uint16_t* params;    // grows, never shrinks
    uint32_t params_size;
    uint8_t* out;        // decoded bytes; grows, never shrinks
    uint32_t out_len;    // bytes produced by the last decode
    uint32_t out_pos;    // bytes already taken
    uint32_t out_size;
    uint8_t lum[64];     // quantisation, zig-zag order
    uint8_t col[64];
    int16_t idct[64];    // entry 8*position + frequency of the uploaded matrix, >> 3
    uint8_t bit15;
    uint8_t is_signed;
    uint8_t depth;       // 0/1 monochrome, 2 = 24-bit, 3 = 15-bit
    uint8_t current_block;
    uint8_t busy;
    uint8_t reserved;
    uint8_t dma_in_enable;
    uint8_t dma_out_enable;
    uint32_t last_status;
    uint32_t macroblocks;  // of the last decode, counted even when their output was dropped
    uint32_t blocks;
    uint32_t stop_reason;
    uint32_t end_position;
    uint32_t start_halfwords;
    uint32_t dma_in_words;
    uint32_t words_read;
    uint32_t empty_reads;
};

extern MdecRecord mdec;

namespace mdec_detail {

constexpr uint64_t kNever = (uint64_t)-1000;  // mdec_last_color_decode_cycle before any colour decode
constexpr uint32_t kLargestCommandHalfwords = 0xFFFF * 2;

// The coefficients of one block from the halfwords at `pos` (advanced past
// what the block consumed). False, with nothing consumed, when pos >= count.
// has_ac tells whether any AC coefficient was stored.
bool rle_block(mdec_kernels::Block& b, const uint8_t* table, const uint16_t* in, uint32_t& pos, uint32_t count,
               bool& has_ac);

// Halfwords a command word's parameters take; 0 for a command that ends at once.
uint32_t command_halfwords(uint32_t command);

// Grow a buffer (contents kept) to at least `need` elements by doubling from
// its size, or from 256 halfwords / 4,096 bytes when empty. False when the
// memory is not available; the buffer is then unchanged.
bool grow_params(uint32_t need);
bool grow_output(uint32_t need);

}  // namespace mdec_detail
