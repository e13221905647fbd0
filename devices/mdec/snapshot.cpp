// The MDEC savestate section: a 340-byte head, the parameter halfwords
// received so far, then the whole output of the last decode. Version 2 is
// written; versions 1 and 2 are read (they differ only in how "never" was
// stored for the last colour decode).
#include <cstring>

#include "devices/mdec/mdec.h"
#include "devices/mdec/state.h"
#include "runtime/cycles.h"

using namespace mdec_detail;

namespace {

constexpr uint32_t kVersion = 2;
constexpr uint32_t kHeadBytes = 340;
constexpr uint32_t kMaxReceived = 0x400000;
constexpr uint32_t kMaxOutput = 0x800000;

enum Offset : uint32_t {
    O_VERSION = 0,
    O_COMMAND = 4,
    O_EXPECTED = 8,
    O_LAST_STATUS = 12,
    O_MACROBLOCKS = 16,
    O_BLOCKS = 20,
    O_STOP_REASON = 24,
    O_END_POSITION = 28,
    O_START_HALFWORDS = 32,
    O_DMA_IN_WORDS = 36,
    O_WORDS_READ = 40,
    O_EMPTY_READS = 44,
    O_OUT_POS = 48,
    O_RESERVED = 52,  // 8 bytes of zero
    O_FLAGS = 60,     // bit15, signed, depth, current block, busy, reserved, DMA in, DMA out
    O_LUM = 68,
    O_COL = 132,
    O_IDCT = 196,
    O_RECEIVED = 324,
    O_OUT_LEN = 328,
    O_COLOR_AGE = 332,
};

void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i) p[i] = (uint8_t)(v >> (8 * i));
}
uint32_t get32(const uint8_t* p)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= (uint32_t)p[i] << (8 * i);
    return v;
}
uint64_t get64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= (uint64_t)p[i] << (8 * i);
    return v;
}
int16_t get16s(const uint8_t* p) { return (int16_t)(p[0] | p[1] << 8); }

uint64_t section_bytes(uint32_t received, uint32_t out_len)
{
    return (uint64_t)kHeadBytes + 2ull * received + out_len;
}

// Every count, flag and table entry a restored decoder relies on. A state that
// this decoder could not have written is refused whole.
bool valid(const uint8_t* b, uint32_t size)
{
    if (!b || size < kHeadBytes) return false;
    const uint32_t version = get32(b + O_VERSION);
    if (version != 1 && version != 2) return false;
    const uint32_t command = get32(b + O_COMMAND);
    const uint32_t expected = get32(b + O_EXPECTED);
    const uint32_t received = get32(b + O_RECEIVED);
    const uint32_t out_len = get32(b + O_OUT_LEN);
    const uint32_t out_pos = get32(b + O_OUT_POS);
    if (received > kMaxReceived || out_len > kMaxOutput || out_pos > out_len) return false;
    if (size - kHeadBytes < 2ull * received + out_len) return false;

    // A command collecting parameters expects exactly what its word asks for,
    // never more than the largest command, and has not received more.
    const uint8_t* f = b + O_FLAGS;
    const uint8_t busy = f[4];
    if (expected > kLargestCommandHalfwords || received > expected) return false;
    if (busy > 1 || busy != (expected != 0)) return false;
    if (busy && command_halfwords(command) != expected) return false;

    // Flags land in status bits; the stored matrix is an uploaded one divided by 8.
    if (f[0] > 1 || f[1] > 1 || f[2] > 3 || f[3] > 7 || f[6] > 1 || f[7] > 1) return false;
    for (int i = 0; i < 64; ++i) {
        const int16_t t = get16s(b + O_IDCT + 2 * i);
        if (t < -4096 || t > 4095) return false;
    }
    return true;
}

}  // namespace

extern "C" {

uint32_t mdec_snapshot_bytes(void)
{
    const uint64_t n = section_bytes(mdec.received, mdec.out_len);
    return n > 0xFFFFFFFFu ? 0 : (uint32_t)n;
}

void mdec_snapshot_write(uint8_t* b)
{
    if (!b || mdec_snapshot_bytes() == 0) return;
    std::memset(b, 0, kHeadBytes);
    put32(b + O_VERSION, kVersion);
    put32(b + O_COMMAND, mdec.command);
    put32(b + O_EXPECTED, mdec.expected);
    put32(b + O_LAST_STATUS, mdec.last_status);
    put32(b + O_MACROBLOCKS, mdec.macroblocks);
    put32(b + O_BLOCKS, mdec.blocks);
    put32(b + O_STOP_REASON, mdec.stop_reason);
    put32(b + O_END_POSITION, mdec.end_position);
    put32(b + O_START_HALFWORDS, mdec.start_halfwords);
    put32(b + O_DMA_IN_WORDS, mdec.dma_in_words);
    put32(b + O_WORDS_READ, mdec.words_read);
    put32(b + O_EMPTY_READS, mdec.empty_reads);
    put32(b + O_OUT_POS, mdec.out_pos);
    uint8_t* f = b + O_FLAGS;
    f[0] = mdec.bit15;
    f[1] = mdec.is_signed;
    f[2] = mdec.depth;
    f[3] = mdec.current_block;
    f[4] = mdec.busy;
    f[5] = mdec.reserved;
    f[6] = mdec.dma_in_enable;
    f[7] = mdec.dma_out_enable;
    std::memcpy(b + O_LUM, mdec.lum, 64);
    std::memcpy(b + O_COL, mdec.col, 64);
    for (int i = 0; i < 64; ++i) {
        b[O_IDCT + 2 * i] = (uint8_t)mdec.idct[i];
        b[O_IDCT + 2 * i + 1] = (uint8_t)((uint16_t)mdec.idct[i] >> 8);
    }
    put32(b + O_RECEIVED, mdec.received);
    put32(b + O_OUT_LEN, mdec.out_len);
    put64(b + O_COLOR_AGE, (uint64_t)mdec_color_age_cycles());
    uint8_t* p = b + kHeadBytes;
    for (uint32_t i = 0; i < mdec.received; ++i) {
        p[2 * i] = (uint8_t)mdec.params[i];
        p[2 * i + 1] = (uint8_t)(mdec.params[i] >> 8);
    }
    if (mdec.out_len) std::memcpy(p + 2 * mdec.received, mdec.out, mdec.out_len);
}

int mdec_snapshot_validate(const uint8_t* b, uint32_t size) { return valid(b, size) ? 1 : 0; }

int mdec_snapshot_read(const uint8_t* b, uint32_t size)
{
    if (!valid(b, size)) return 0;
    const uint32_t expected = get32(b + O_EXPECTED);
    const uint32_t received = get32(b + O_RECEIVED);
    const uint32_t out_len = get32(b + O_OUT_LEN);
    // Room first, so that a refusal leaves everything as it was. The parameter
    // buffer must hold every halfword the command still expects: further
    // parameter writes store into it without growing it.
    if (!grow_params(expected > 1 ? expected : 1) || !grow_output(out_len > 1 ? out_len : 1)) return 0;

    mdec.command = get32(b + O_COMMAND);
    mdec.expected = expected;
    mdec.received = received;
    mdec.last_status = get32(b + O_LAST_STATUS);
    mdec.macroblocks = get32(b + O_MACROBLOCKS);
    mdec.blocks = get32(b + O_BLOCKS);
    mdec.stop_reason = get32(b + O_STOP_REASON);
    mdec.end_position = get32(b + O_END_POSITION);
    mdec.start_halfwords = get32(b + O_START_HALFWORDS);
    mdec.dma_in_words = get32(b + O_DMA_IN_WORDS);
    mdec.words_read = get32(b + O_WORDS_READ);
    mdec.empty_reads = get32(b + O_EMPTY_READS);
    mdec.out_pos = get32(b + O_OUT_POS);
    mdec.out_len = out_len;
    const uint8_t* f = b + O_FLAGS;
    mdec.bit15 = f[0];
    mdec.is_signed = f[1];
    mdec.depth = f[2];
    mdec.current_block = f[3];
    mdec.busy = f[4];
    mdec.reserved = f[5];
    mdec.dma_in_enable = f[6];
    mdec.dma_out_enable = f[7];
    std::memcpy(mdec.lum, b + O_LUM, 64);
    std::memcpy(mdec.col, b + O_COL, 64);
    for (int i = 0; i < 64; ++i) mdec.idct[i] = get16s(b + O_IDCT + 2 * i);
    const uint8_t* p = b + kHeadBytes;
    for (uint32_t i = 0; i < received; ++i) mdec.params[i] = (uint16_t)(p[2 * i] | p[2 * i + 1] << 8);
    if (out_len) std::memcpy(mdec.out, p + 2 * received, out_len);

    // The age of the last colour decode, re-anchored to the current cycle.
    const int64_t age = (int64_t)get64(b + O_COLOR_AGE);
    const uint64_t now = psx_get_cycle_count();
    const bool never = age < 0 || (uint64_t)age > now || (get32(b + O_VERSION) == 1 && age == 1000);
    mdec_last_color_decode_cycle = never ? kNever : now - (uint64_t)age;
    return 1;
}

}  // extern "C"
