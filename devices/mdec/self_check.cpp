// Start-up proof that the vectorised kernels equal their scalar definitions.
#include <cstdio>
#include <cstring>
#include <string>

#include "devices/mdec/kernels.h"
#include "runtime/fatal.h"

namespace mdec_kernels {

namespace {

// Runs a kernel set and the scalar set over the same pseudo-random IDCT blocks and colour rows and
// compares the results byte for byte. self_check stops at the first difference and puts the inputs
// and both outputs as text in the caller's buffer; check_or_halt prints that text and ends the
// run. The generator is a xorshift with a fixed seed, so a failure repeats at the same block or
// row number. Its state must not be zero, because zero only ever yields zero.
struct Rng {
    uint32_t s;
    uint32_t next()
    {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
    int range(int lo, int hi) { return lo + (int)(next() % (uint32_t)(hi - lo + 1)); }
};

void append_block(std::string& out, const char* title, const int16_t* v)
{
    out += "  ";
    out += title;
    out += ":\n";
    char line[96];
    for (int r = 0; r < 8; ++r) {
        int n = std::snprintf(line, sizeof line, "   ");
        // Any int16_t fits in six characters, so a row takes 3 + 8 * 7 = 59 characters of the 96.
        for (int c = 0; c < 8; ++c) n += std::snprintf(line + n, sizeof line - n, " %6d", v[8 * r + c]);
        out += line;
        out += '\n';
    }
}

void append_bytes(std::string& out, const char* title, const uint8_t* b, int n)
{
    out += "  ";
    out += title;
    out += ":";
    char hex[4];
    for (int i = 0; i < n; ++i) {
        std::snprintf(hex, sizeof hex, " %02X", b[i]);
        out += hex;
    }
    out += '\n';
}

void append_samples(std::string& out, const char* title, const int16_t* v, int n)
{
    out += "  ";
    out += title;
    out += ":";
    char num[8];
    for (int i = 0; i < n; ++i) {
        std::snprintf(num, sizeof num, " %d", v[i]);
        out += num;
    }
    out += '\n';
}

void put(const std::string& text, char* report, uint32_t size)
{
    // With size 0 the subtraction below would wrap; otherwise a long text is cut to size - 1 bytes
    // so that the terminator fits.
    if (!report || size == 0) return;
    const size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(report, text.data(), n);
    report[n] = '\0';
}

// A test matrix over the whole stored range, and blocks from sparse to full,
// with the coefficient extremes the block decoder can produce.
void make_block(Rng& rng, int index, Block& b)
{
    std::memset(b.v, 0, sizeof b.v);
    // Blocks 0 to 7 hold only a DC value, 0 to 700 in steps of 100; self_check relies on this for
    // the DC-only shortcut.
    if (index < 8) {
        b.v[0] = (int16_t)(100 * index);
        return;
    }
    // Every fourth block is full. The others draw 1 to 12 positions, and a position drawn twice
    // keeps its last value, so fewer may be filled.
    const int filled = index % 4 == 0 ? 64 : rng.range(1, 12);
    for (int i = 0; i < filled; ++i) {
        const int at = filled == 64 ? i : rng.range(0, 63);
        const uint32_t kind = rng.next() % 8;
        b.v[at] = (int16_t)(kind == 0 ? -16384 : kind == 1 ? 16383 : rng.range(-16384, 16383));
    }
}

}  // namespace

int self_check(const Kernels& k, char* report, uint32_t size)
{
    const Kernels& ref = scalar_kernels();
    Rng rng{0x4D444543u};
    IdctPlan plan;
    for (int i = 0; i < 64; ++i) plan.table[i] = (int16_t)rng.range(-4096, 4095);
    // The plan is derived from the table, so the table has to be complete before this call.
    plan.prepare();

    for (int n = 0; n < 512; ++n) {
        Block in, want, got;
        make_block(rng, n, in);
        // The transforms work in place, so each gets its own copy and the input survives for the
        // report.
        want = in;
        got = in;
        ref.idct(want, plan);
        k.idct(got, plan);
        const char* which = k.name;
        bool same = std::memcmp(want.v, got.v, sizeof want.v) == 0;
        // The shortcut is tried only where all AC coefficients are zero, and only once the kernel
        // itself has matched.
        if (same && n < 8) {
            got = in;
            idct_dc_only(got, plan);
            which = "DC-only shortcut";
            same = std::memcmp(want.v, got.v, sizeof want.v) == 0;
        }
        if (!same) {
            std::string text = "IDCT block " + std::to_string(n) + " differs (" + which + " against scalar)\n";
            append_block(text, "coefficients (8*column + row)", in.v);
            append_block(text, "IDCT matrix as stored", plan.table);
            append_block(text, "scalar", want.v);
            append_block(text, which, got.v);
            put(text, report, size);
            return 0;
        }
    }

    for (int n = 0; n < 256 + 64; ++n) {
        // The first flag is off for rows 0 to 255 and on for the last 64; the second is random in
        // both groups.
        const RowFlags f{n >= 256, (rng.next() & 1) != 0};
        int16_t y[8], cr[4], cb[4];
        for (auto& v : y) v = (int16_t)rng.range(-128, 127);
        for (auto& v : cr) v = (int16_t)rng.range(-128, 127);
        for (auto& v : cb) v = (int16_t)rng.range(-128, 127);
        uint8_t want24[24], got24[24], want15[16], got15[16];
        ref.row24(y, cr, cb, want24, f);
        k.row24(y, cr, cb, got24, f);
        ref.row15(y, cr, cb, want15, f);
        k.row15(y, cr, cb, got15, f);
        const bool bad24 = std::memcmp(want24, got24, sizeof want24) != 0;
        if (bad24 || std::memcmp(want15, got15, sizeof want15) != 0) {
            std::string text = std::string(bad24 ? "24-bit" : "15-bit") + " colour row " + std::to_string(n) +
                               " differs (" + k.name + " against scalar; " + (f.is_signed ? "signed" : "unsigned") +
                               (f.bit15 ? ", bit 15" : "") + ")\n";
            append_samples(text, "Y", y, 8);
            append_samples(text, "Cr", cr, 4);
            append_samples(text, "Cb", cb, 4);
            append_bytes(text, "scalar", bad24 ? want24 : want15, bad24 ? 24 : 16);
            append_bytes(text, k.name, bad24 ? got24 : got15, bad24 ? 24 : 16);
            put(text, report, size);
            return 0;
        }
    }
    // Success leaves an empty string, so the caller's buffer is readable after either result.
    put("", report, size);
    return 1;
}

void check_or_halt(const Kernels& k)
{
    char report[4096];
    if (self_check(k, report, sizeof report)) return;
    // Every line of the report, so the block that broke is on record before the run ends.
    const char* line = report;
    // The text is split at its newlines so that each line carries the prefix; a last line cut off
    // without a newline is still printed.
    while (*line) {
        const char* end = std::strchr(line, '\n');
        const int n = end ? (int)(end - line) : (int)std::strlen(line);
        std::fprintf(stderr, "mdec: %.*s\n", n, line);
        line += n + (end ? 1 : 0);
    }
    std::fflush(stderr);
    psx_fatal_halt("MDEC self-check: the vectorised kernels differ from their scalar definition");
}

}  // namespace mdec_kernels
