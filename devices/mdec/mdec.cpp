// MDEC registers, commands and the block decoder.
#include "devices/mdec/mdec.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "devices/mdec/kernels.h"
#include "devices/mdec/state.h"
#include "runtime/cycles.h"

using namespace mdec_detail;
using mdec_kernels::Block;

// Runs the decoder as a state machine over one global record. A word written to the data port, by
// register or DMA, is either a command or a parameter of the command in progress; when the last
// parameter arrives the command executes at once, inside that write. A decode expands run-length
// halfwords into blocks, transforms them and leaves the resulting bytes in the output buffer,
// which reads drain four at a time. Tables must be uploaded before the decode that uses them, and
// bulk DMA input stops while output is unread.
MdecRecord mdec;

extern "C" {
uint64_t mdec_last_color_decode_cycle = kNever;
uint32_t g_mdec_decode_count = 0;
}

namespace {

// Zig-zag position k -> storage index 8*column + row (blocks are held transposed).
constexpr std::array<uint8_t, 64> make_zigzag_to_linear()
{
    std::array<uint8_t, 64> t{};
    int r = 0, c = 0;
    for (int k = 0; k < 64; ++k) {
        // Positions 0 to 4 give 0, 8, 1, 2, 9: the first step goes right to column 1, which is
        // index 8 in transposed storage.
        t[k] = (uint8_t)(8 * c + r);
        if ((r + c) % 2 == 0) {  // moving up and to the right
            if (c == 7) ++r;
            else if (r == 0) ++c;
            else { --r; ++c; }
        } else {  // moving down and to the left
            // At row 7, column 0 both edge tests hold; testing the row first steps right instead
            // of to row 8.
            if (r == 7) ++c;
            else if (c == 0) ++r;
            else { ++r; --c; }
        }
    }
    return t;
}
constexpr std::array<uint8_t, 64> zigzag_to_linear = make_zigzag_to_linear();

enum : uint32_t {
    ST_DATA_OUT_REQUEST = 1u << 27,
    ST_DATA_IN_REQUEST = 1u << 28,
    ST_BUSY = 1u << 29,
    ST_INPUT_FULL = 1u << 30,
    ST_OUTPUT_EMPTY = 1u << 31,
};

constexpr uint16_t kEndOfBlock = 0xFE00;

inline bool output_pending() { return mdec.out_pos < mdec.out_len; }
inline bool wants_parameters() { return mdec.busy && mdec.received < mdec.expected; }

// 0x3FF gives -1 and 0x200 gives -512; higher bits are masked off, so callers pass the whole
// halfword.
inline int sext10(uint32_t h) { return (int)((h & 0x3FF) ^ 0x200) - 0x200; }

// v * scale, 8 nearer to zero (by the sign of v), clamped to the coefficient range.
inline int16_t coefficient(int v, int scaled)
{
    // The sign of v decides, not that of scaled: v = 1 with scaled = 0 gives -8.
    if (v > 0) scaled -= 8;
    else if (v < 0) scaled += 8;
    return (int16_t)std::clamp(scaled, -16384, 16383);
}

// The input position carries over from block to block, so blocks must be requested in stream
// order.
struct Decoder {
    const uint16_t* in;
    uint32_t count;
    uint32_t pos;
    mdec_kernels::IdctPlan plan;
    const mdec_kernels::Kernels* kernels;

    // One block, transformed: false when no halfword is left to start it.
    bool block(Block& b, const uint8_t* table)
    {
        bool ac = false;
        if (!rle_block(b, table, in, pos, count, ac)) return false;
        ++mdec.blocks;
        if (ac) kernels->idct(b, plan);
        else mdec_kernels::idct_dc_only(b, plan);
        return true;
    }
};

// Room for `bytes` more output; false drops them.
bool reserve_output(uint32_t bytes)
{
    // Summed in 64 bits, so a total beyond 32 bits is refused instead of wrapping to a small size.
    const uint64_t need = (uint64_t)mdec.out_len + bytes;
    return need <= 0xFFFFFFFFu && grow_output((uint32_t)need);
}

void decode()
{
    ++g_mdec_decode_count;
    // Output of an earlier decode that was not read yet is discarded here.
    mdec.out_len = mdec.out_pos = 0;
    mdec.macroblocks = mdec.blocks = mdec.stop_reason = mdec.end_position = 0;
    mdec.words_read = mdec.empty_reads = 0;
    mdec.start_halfwords = mdec.received;

    Decoder d;
    d.in = mdec.params;
    d.count = mdec.received;
    d.pos = 0;
    std::memcpy(d.plan.table, mdec.idct, sizeof d.plan.table);
    // Must follow the copy: the lanes derive from the table, and the SSE2 kernel reads only the
    // lanes.
    d.plan.prepare();
    d.kernels = &mdec_kernels::active_kernels();

    if (mdec.depth <= 1) {
        // Monochrome: one byte per sample at depth 0 as at depth 1.
        Block b;
        const int bias = mdec.is_signed ? 0 : 128;
        while (d.block(b, mdec.lum)) {
            ++mdec.macroblocks;
            // If the buffer cannot grow, decoding goes on without storing, so the counts and end
            // position still cover the whole input.
            if (!reserve_output(64)) continue;
            // Computed after reserve_output, which may move the buffer.
            uint8_t* o = mdec.out + mdec.out_len;
            for (int i = 0; i < 64; ++i) o[i] = (uint8_t)(b.v[i] + bias);
            mdec.out_len += 64;
        }
        mdec.stop_reason = 1;
    } else {
        Block b[6];  // Cr, Cb, Y1..Y4
        const mdec_kernels::RowFlags f{mdec.is_signed != 0, mdec.bit15 != 0};
        const uint32_t bytes = mdec.depth == 2 ? 768 : 512;
        for (;;) {
            int n = 0;
            while (n < 6 && d.block(b[n], n < 2 ? mdec.col : mdec.lum)) ++n;
            if (n < 6) {
                // Input that ends between macroblocks gives 1; input that ends after Cr and Cb
                // gives n = 2 and so 4. The partial macroblock yields no output, though its blocks
                // were counted.
                mdec.stop_reason = n == 0 ? 1 : (uint32_t)n + 2;  // block n + 1 could not start
                break;
            }
            ++mdec.macroblocks;
            if (!reserve_output(bytes)) continue;
            if (mdec.depth == 2) mdec_kernels::macroblock_to_rgb24(*d.kernels, b, mdec.out + mdec.out_len, f);
            else mdec_kernels::macroblock_to_rgb15(*d.kernels, b, mdec.out + mdec.out_len, f);
            mdec.out_len += bytes;
        }
        // Stamped by colour decodes only, even one that produced no macroblock; the activity
        // queries below rest on it.
        mdec_last_color_decode_cycle = psx_get_cycle_count();
    }
    mdec.end_position = d.pos;
}

void end_command()
{
    mdec.expected = mdec.received = 0;
    mdec.busy = 0;
    mdec.reserved = 0;
}

void execute_command()
{
    const uint32_t code = mdec.command >> 29;
    const uint16_t* p = mdec.params;
    // The low byte comes first: byte(3) is the high half of p[1].
    auto byte = [p](int i) { return (uint8_t)(p[i >> 1] >> (8 * (i & 1))); };
    if (code == 2) {
        for (int i = 0; i < 64; ++i) mdec.lum[i] = byte(i);
        // With bit 0 clear only 64 bytes were sent, and the luminance table also replaces the
        // chroma table.
        for (int i = 0; i < 64; ++i) mdec.col[i] = (mdec.command & 1) ? byte(64 + i) : mdec.lum[i];
    } else if (code == 3) {
        // The cast to int16_t precedes the shift so that negative entries keep their sign: 0x8000
        // becomes -4096.
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 8; ++c) mdec.idct[8 * c + r] = (int16_t)((int16_t)p[8 * r + c] >> 3);
    } else if (code == 1) {
        decode();
    }
    end_command();
}

void start_command(uint32_t word)
{
    mdec.command = word;
    // The mode bits are taken from every command word, whatever its code, and stay visible in the
    // status after the command ends.
    mdec.bit15 = (word >> 25) & 1;
    mdec.is_signed = (word >> 26) & 1;
    mdec.depth = (word >> 27) & 3;
    mdec.current_block = 4;
    mdec.received = 0;
    mdec.busy = 1;
    mdec.reserved = 0;
    mdec.expected = command_halfwords(word);
    // Once grow_params has succeeded, take_parameters can store up to the expected count without
    // further checks.
    if (mdec.expected == 0 || !grow_params(mdec.expected)) end_command();
}

// Stores parameter words until the command has them all; returns the words taken.
uint32_t take_parameters(const uint32_t* words, uint32_t n)
{
    // Callers test wants_parameters first, so left is at least 1. With left = 64 and n = 100, run
    // is 32 and the other 68 words stay with the caller.
    const uint32_t left = mdec.expected - mdec.received;
    const uint32_t run = std::min(n, (left + 1) / 2);
    uint16_t* dst = mdec.params + mdec.received;
    const uint32_t pairs = std::min(run, left / 2);
    for (uint32_t i = 0; i < pairs; ++i) {
        dst[2 * i] = (uint16_t)words[i];
        dst[2 * i + 1] = (uint16_t)(words[i] >> 16);
    }
    mdec.received += 2 * pairs;
    if (run > pairs) mdec.params[mdec.received++] = (uint16_t)words[pairs];  // odd count: low half only
    if (mdec.received == mdec.expected) execute_command();
    return run;
}

void write_data(uint32_t word)
{
    if (wants_parameters()) take_parameters(&word, 1);
    else start_command(word);
}

uint32_t read_data()
{
    ++mdec.words_read;
    if (!output_pending()) {
        ++mdec.empty_reads;
        return 0;
    }
    const uint32_t n = std::min<uint32_t>(4, mdec.out_len - mdec.out_pos);
    uint32_t w = 0;
    for (uint32_t i = 0; i < n; ++i) w |= (uint32_t)mdec.out[mdec.out_pos + i] << (8 * i);
    mdec.out_pos += n;
    // Rewinding both makes the output count as empty, which lets bulk DMA input resume.
    if (mdec.out_pos == mdec.out_len) mdec.out_pos = mdec.out_len = 0;
    return w;
}

uint32_t read_status()
{
    const bool pending = output_pending();
    // The low half holds the parameter words still missing, minus one: 64 halfwords outstanding
    // give 31, the last word gives 0, and no wait for parameters gives 0xFFFF.
    uint32_t s = wants_parameters() ? (((mdec.expected - mdec.received + 1) >> 1) - 1) & 0xFFFF : 0xFFFF;
    s |= (uint32_t)(mdec.current_block & 7) << 16;
    s |= (uint32_t)(mdec.bit15 & 1) << 23 | (uint32_t)(mdec.is_signed & 1) << 24 | (uint32_t)(mdec.depth & 3) << 25;
    if (pending && mdec.dma_out_enable) s |= ST_DATA_OUT_REQUEST;
    if (!pending && mdec.dma_in_enable && (!mdec.busy || mdec.expected > mdec.received)) s |= ST_DATA_IN_REQUEST;
    if (mdec.busy) s |= ST_BUSY;
    if (pending || (mdec.busy && mdec.expected <= mdec.received)) s |= ST_INPUT_FULL;
    if (!pending) s |= ST_OUTPUT_EMPTY;
    mdec.last_status = s;
    return s;
}

void write_control(uint32_t value)
{
    if (value & 0x80000000u) {
        // Reset: pending parameters and unread output go; tables and buffers stay.
        MdecRecord keep = mdec;
        // Clears the whole record, so the buffer pointers and their sizes have to be put back
        // together or the allocations would be lost.
        std::memset(&mdec, 0, sizeof mdec);
        mdec.params = keep.params;
        mdec.params_size = keep.params_size;
        mdec.out = keep.out;
        mdec.out_size = keep.out_size;
        std::memcpy(mdec.lum, keep.lum, sizeof mdec.lum);
        std::memcpy(mdec.col, keep.col, sizeof mdec.col);
        std::memcpy(mdec.idct, keep.idct, sizeof mdec.idct);
        mdec.depth = 3;
        mdec.current_block = 4;
    }
    // Applied after the reset, which would clear them: 0xE0000000 resets and enables both
    // directions in one write.
    mdec.dma_in_enable = (value >> 30) & 1;
    mdec.dma_out_enable = (value >> 29) & 1;
}

template <typename T>
bool grow(T*& buf, uint32_t& size, uint32_t need, uint32_t first)
{
    if (size >= need) return true;
    // Doubles in 64 bits so the loop cannot wrap; first must be nonzero or it would not end. Sizes
    // count elements: needing 4608 from 4096 allocates 8192.
    uint64_t n = size ? size : first;
    while (n < need) n *= 2;
    if (n > 0xFFFFFFFFu) n = need;
    T* p = (T*)std::realloc(buf, (size_t)n * sizeof(T));
    // A failed realloc leaves the old block valid, so buffer and size stay as they were.
    if (!p) return false;
    buf = p;
    size = (uint32_t)n;
    return true;
}

}  // namespace

namespace mdec_detail {

// Expands one block into dequantised coefficients and advances pos past it. Input that runs out
// inside the block still returns true, with the remaining coefficients zero.
bool rle_block(Block& b, const uint8_t* table, const uint16_t* in, uint32_t& pos, uint32_t count, bool& has_ac)
{
    if (pos >= count) return false;
    std::memset(b.v, 0, sizeof b.v);
    while (in[pos] == kEndOfBlock && pos + 1 < count) ++pos;  // padding between blocks
    const uint32_t dc = in[pos++];
    const int v = sext10(dc);
    const int qs = (int)(dc >> 10);
    // The DC term ignores the quantiser scale qs. A zero table entry selects the plain v * 32
    // instead.
    b.v[0] = table[0] ? coefficient(v, v * table[0] * 16) : (int16_t)std::clamp(v * 32, -16384, 16383);

    has_ac = false;
    int k = 0;
    // A block that reaches position 63 needs no end marker; one that follows is skipped as padding
    // by the next call.
    while (k < 63 && pos < count) {
        const uint32_t h = in[pos++];
        if (h == kEndOfBlock) break;
        // The top six bits count skipped zeros: 0x0C05 at k = 0 skips three and puts value 5 at
        // position 4, storage index 9. With m = 16 it is stored as 80 * 2 - 8 = 152.
        k += (int)(h >> 10) + 1;
        if (k > 63) break;  // consumed, not stored
        const int a = sext10(h);
        const int m = table[k] * qs;
        b.v[zigzag_to_linear[k]] = m ? coefficient(a, ((a * m) & ~7) * 2) : (int16_t)std::clamp(a * 32, -16384, 16383);
        has_ac = true;
    }
    return true;
}

// These counts must match what execute_command reads: 32 halfwords hold one 64-byte table, 64 hold
// two or the matrix.
uint32_t command_halfwords(uint32_t command)
{
    switch (command >> 29) {
    case 1: return (command & 0xFFFF) * 2;
    case 2: return (command & 1) ? 64 : 32;
    case 3: return 64;
    default: return 0;
    }
}

bool grow_params(uint32_t need) { return grow(mdec.params, mdec.params_size, need, 256); }
bool grow_output(uint32_t need) { return grow(mdec.out, mdec.out_size, need, 4096); }

}  // namespace mdec_detail

extern "C" {

uint32_t mdec_read(uint32_t address) { return (address & 7) == 0 ? read_data() : read_status(); }

void mdec_write(uint32_t address, uint32_t value)
{
    if ((address & 7) == 0) write_data(value);
    else write_control(value);
}

int mdec_dma_write_ready(void) { return !output_pending() && (!mdec.busy || mdec.received < mdec.expected); }

void mdec_dma_write_word(uint32_t word) { write_data(word); }

uint32_t mdec_dma_write_words(const uint32_t* words, uint32_t n)
{
    if (!words) return 0;
    uint32_t i = 0;
    // Stops as soon as a decode leaves output, so the return value can be less than n and the
    // caller keeps the rest.
    while (i < n && !output_pending()) {
        if (wants_parameters()) i += take_parameters(words + i, n - i);
        else if (!mdec.busy) start_command(words[i++]);
        else break;  // the command holds all its parameters
    }
    return i;
}

int mdec_dma_read_ready(void) { return output_pending(); }

uint32_t mdec_dma_read_word(void) { return read_data(); }

uint32_t mdec_dma_read_words(uint32_t* words, uint32_t n)
{
    if (!words) return 0;
    uint32_t i = 0;
    while (i < n && output_pending()) words[i++] = read_data();
    return i;
}

void mdec_debug_dma_in_start(uint32_t) {}
// Accumulates across decodes until a control reset or mdec_init clears the record.
void mdec_debug_dma_in_end(uint32_t, uint32_t words) { mdec.dma_in_words += words; }
void mdec_debug_dma_out_start(uint32_t) {}
void mdec_debug_dma_out_end(uint32_t, uint32_t) {}

void mdec_init(void)
{
    // Frees the buffers before the record is cleared; on the first call both pointers are null,
    // which free accepts.
    std::free(mdec.params);
    std::free(mdec.out);
    std::memset(&mdec, 0, sizeof mdec);
    mdec_last_color_decode_cycle = kNever;
    std::memset(mdec.lum, 1, sizeof mdec.lum);
    std::memset(mdec.col, 1, sizeof mdec.col);
    mdec.depth = 3;
    mdec.current_block = 4;
    // Checks the vectorised set even if the scalar one is selected, since the selection can change
    // later.
    mdec_kernels::check_or_halt(mdec_kernels::simd_kernels());
    // Until the game uploads a matrix every decode yields zero samples.
    std::memset(mdec.idct, 0, sizeof mdec.idct);
}

int mdec_recently_active(int n)
{
    const uint64_t now = psx_get_cycle_count();
    // Also keeps the unsigned subtraction below from wrapping when the cycle count is behind the
    // stamp.
    if (now < mdec_last_color_decode_cycle) return 0;
    const int64_t window = (int64_t)n * MDEC_ACTIVE_UNIT_CYCLES + MDEC_ACTIVE_SLACK_CYCLES;
    return window >= 0 && now - mdec_last_color_decode_cycle <= (uint64_t)window;
}

int64_t mdec_color_age_cycles(void)
{
    const uint64_t now = psx_get_cycle_count();
    // Returns -1 both before the first colour decode and when the cycle count is behind the stamp.
    if (mdec_last_color_decode_cycle == kNever || now < mdec_last_color_decode_cycle) return -1;
    return (int64_t)(now - mdec_last_color_decode_cycle);
}

uint32_t mdec_get_decode_count(void) { return g_mdec_decode_count; }

void mdec_debug_get_state(MdecDebugState* o)
{
    if (!o) return;
    *o = MdecDebugState{mdec.command,       mdec.expected,     mdec.received,       mdec.out_len,
                        mdec.out_pos,       mdec.depth,        mdec.is_signed,      mdec.bit15,
                        mdec.busy,          mdec.reserved,     mdec.dma_in_enable,  mdec.dma_out_enable,
                        mdec.last_status,   mdec.macroblocks,  mdec.blocks,         mdec.stop_reason,
                        mdec.end_position,  mdec.start_halfwords, mdec.dma_in_words, mdec.words_read,
                        mdec.empty_reads};
}

uint64_t mdec_debug_get_event_total(void) { return 0; }
uint32_t mdec_debug_copy_events(uint64_t, uint64_t, void*, uint32_t) { return 0; }
void mdec_debug_clear(void) {}

}  // extern "C"
