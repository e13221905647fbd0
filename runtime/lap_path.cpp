// The lap of a countdown poll, run on a copy of the registers from its guest
// words (runtime/lap_path.h). Only what such a poll is made of is followed:
// ALU words, branches, jumps through a register, and loads from memory or
// from the device registers the lap read last time; anything else ends the
// look with no laps.
#include "runtime/lap_path.h"

#include <cstring>

#include "debug/debug_server.h"
#include "runtime/gpr_changes.h"
#include "runtime/memory.h"
#include "runtime/memory_internal.h"

namespace {

constexpr uint32_t kMaxWords = 64;  // a poll's lap is a few words
constexpr uint64_t kNoLimit = ~0ull;

struct Sim {
    uint32_t r[32];
    uint32_t reg;           // the countdown register
    const PsxLapRead* reads;
    uint32_t m, next_read;
    uint32_t load_rt;       // the target of the load just made (0 none)
    uint64_t limit;         // laps the branches on reg allow
};

__attribute__((always_inline)) inline bool fetch(uint32_t pc, uint32_t* w)
{
    if ((pc & 3) || pc >= 0xC0000000u) return false;
    const uint32_t p = psx_mem_phys(pc);
    if (p <= 0x7FFFFF) {
        *w = psx_mem_rd32(psx_mem_ram + p);
        return true;
    }
    if ((p & 0x1FF80000) == 0x1FC00000) {
        *w = psx_mem_rd32(psx_mem_bios + (p - 0x1FC00000));
        return true;
    }
    return false;
}

// Laps over which a register at `a` on the first, moving by d a lap, keeps
// its sign and stays off zero (so every test of it against zero goes the same way).
uint64_t laps_keeping_sign(int64_t a, int64_t d)
{
    if (a == 0) return 0;
    if (d == 0) return kNoLimit;
    if (a > 0) return d < 0 ? (uint64_t)((a - 1) / -d) + 1 : (uint64_t)((INT32_MAX - a) / d) + 1;
    return d > 0 ? (uint64_t)((-a - 1) / d) + 1 : (uint64_t)((a - INT32_MIN) / -d) + 1;
}

enum Kind { kAlu, kLoad, kBranch, kJump, kStop };

struct Word {
    Kind kind;
    uint32_t op, rs, rt, rd, sa, fn, uimm;
    int32_t imm;
    uint32_t srcs;  // registers read (a bit each)
    uint32_t dst;   // register written (0 none)
};

__attribute__((always_inline)) inline Word decode(uint32_t w)
{
    Word d{};
    d.op = w >> 26;
    d.rs = (w >> 21) & 31;
    d.rt = (w >> 16) & 31;
    d.rd = (w >> 11) & 31;
    d.sa = (w >> 6) & 31;
    d.fn = w & 63;
    d.uimm = w & 0xFFFF;
    d.imm = (int16_t)(w & 0xFFFF);
    d.kind = kStop;
    const uint32_t s = 1u << d.rs, t = 1u << d.rt;
    switch (d.op) {
    case 0x00:
        switch (d.fn) {
        case 0x00: case 0x02: case 0x03:
            d.kind = kAlu, d.srcs = t, d.dst = d.rd;
            break;
        case 0x04: case 0x06: case 0x07: case 0x20: case 0x21: case 0x22: case 0x23:
        case 0x24: case 0x25: case 0x26: case 0x27: case 0x2A: case 0x2B:
            d.kind = kAlu, d.srcs = s | t, d.dst = d.rd;
            break;
        case 0x08: d.kind = kJump, d.srcs = s; break;
        default: break;
        }
        break;
    case 0x01:
        if (d.rt == 0 || d.rt == 1) d.kind = kBranch, d.srcs = s;
        break;
    case 0x02: d.kind = kJump; break;
    case 0x04: case 0x05: d.kind = kBranch, d.srcs = s | t; break;
    case 0x06: case 0x07: d.kind = kBranch, d.srcs = s; break;
    case 0x08: case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x0E:
        d.kind = kAlu, d.srcs = s, d.dst = d.rt;
        break;
    case 0x0F: d.kind = kAlu, d.dst = d.rt; break;
    case 0x20: case 0x21: case 0x23: case 0x24: case 0x25: d.kind = kLoad, d.srcs = s, d.dst = d.rt; break;
    default: break;
    }
    d.srcs &= ~1u;
    return d;
}

// The one use of the countdown register outside branches: reg += imm.
bool counts(const Word& d, uint32_t reg) { return d.op == 0x09 && d.rs == reg && d.rt == reg; }

// The load-delay and countdown rules every word keeps.
__attribute__((always_inline)) inline bool allowed(const Sim& s, const Word& d)
{
    if (s.load_rt && ((d.srcs >> s.load_rt) & 1 || d.dst == s.load_rt)) return false;
    const bool reads_reg = (d.srcs >> s.reg) & 1;
    if (counts(d, s.reg)) return true;
    if (d.dst == s.reg) return false;
    if (!reads_reg) return true;
    // A test of the register against zero.
    if (d.kind != kBranch) return false;
    if (d.op == 0x04 || d.op == 0x05) return (d.rs == s.reg && d.rt == 0) || (d.rt == s.reg && d.rs == 0);
    return d.rs == s.reg;
}

__attribute__((always_inline)) inline bool alu(Sim& s, const Word& d)
{
    const uint32_t a = s.r[d.rs], b = s.r[d.rt];
    uint32_t v = 0;
    if (d.op == 0) {
        switch (d.fn) {
        case 0x00: v = b << d.sa; break;
        case 0x02: v = b >> d.sa; break;
        case 0x03: v = (uint32_t)((int32_t)b >> d.sa); break;
        case 0x04: v = b << (a & 31); break;
        case 0x06: v = b >> (a & 31); break;
        case 0x07: v = (uint32_t)((int32_t)b >> (a & 31)); break;
        case 0x20: {
            int32_t o;
            if (__builtin_add_overflow((int32_t)a, (int32_t)b, &o)) return false;
            v = (uint32_t)o;
            break;
        }
        case 0x21: v = a + b; break;
        case 0x22: {
            int32_t o;
            if (__builtin_sub_overflow((int32_t)a, (int32_t)b, &o)) return false;
            v = (uint32_t)o;
            break;
        }
        case 0x23: v = a - b; break;
        case 0x24: v = a & b; break;
        case 0x25: v = a | b; break;
        case 0x26: v = a ^ b; break;
        case 0x27: v = ~(a | b); break;
        case 0x2A: v = (int32_t)a < (int32_t)b; break;
        case 0x2B: v = a < b; break;
        default: return false;
        }
    } else {
        switch (d.op) {
        case 0x08: {
            int32_t o;
            if (__builtin_add_overflow((int32_t)a, d.imm, &o)) return false;
            v = (uint32_t)o;
            break;
        }
        case 0x09: v = a + (uint32_t)d.imm; break;
        case 0x0A: v = (int32_t)a < d.imm; break;
        case 0x0B: v = a < (uint32_t)d.imm; break;
        case 0x0C: v = a & d.uimm; break;
        case 0x0D: v = a | d.uimm; break;
        case 0x0E: v = a ^ d.uimm; break;
        case 0x0F: v = d.uimm << 16; break;
        default: return false;
        }
    }
    s.r[d.dst] = v;
    return true;
}

bool load(Sim& s, const Word& d)
{
    const uint32_t w = d.op == 0x23 ? 4 : (d.op == 0x21 || d.op == 0x25) ? 2 : 1;
    const uint32_t ea = s.r[d.rs] + (uint32_t)d.imm;
    if ((ea & (w - 1)) || ea >= 0xC0000000u) return false;
    const uint32_t p = psx_mem_phys(ea);
    uint32_t v = 0;
    switch (psx_mem_region(p, w)) {
    case PSX_REGION_RAM: std::memcpy(&v, psx_mem_ram + p, w); break;
    case PSX_REGION_SCRATCH: std::memcpy(&v, psx_mem_scratchpad + (p - 0x1F800000), w); break;
    case PSX_REGION_BIOS: std::memcpy(&v, psx_mem_bios + (p - 0x1FC00000), w); break;
    case PSX_REGION_IO: {
        if (s.next_read >= s.m) return false;
        const PsxLapRead& r = s.reads[s.next_read++];
        if (r.addr != p || r.width != w) return false;
        v = r.value;
        break;
    }
    default: return false;
    }
    if (d.op == 0x20) v = (uint32_t)(int32_t)(int8_t)v;
    if (d.op == 0x21) v = (uint32_t)(int32_t)(int16_t)v;
    s.r[d.dst] = v;
    return true;
}

// A plain word: an ALU word or a load.
__attribute__((always_inline)) inline bool step(Sim& s, const Word& d)
{
    if (!allowed(s, d)) return false;
    s.load_rt = 0;
    const bool ok = d.kind == kAlu ? alu(s, d) : d.kind == kLoad && load(s, d);
    if (ok && d.kind == kLoad) s.load_rt = d.dst;
    s.r[0] = 0;
    return ok;
}

// A branch's condition, and the laps that keep it where it tests reg.
__attribute__((always_inline)) inline bool taken(Sim& s, const Word& d)
{
    const int32_t a = (int32_t)s.r[d.rs];
    bool t = false;
    switch (d.op) {
    case 0x01: t = d.rt == 1 ? a >= 0 : a < 0; break;
    case 0x04: t = s.r[d.rs] == s.r[d.rt]; break;
    case 0x05: t = s.r[d.rs] != s.r[d.rt]; break;
    case 0x06: t = a <= 0; break;
    case 0x07: t = a > 0; break;
    default: break;
    }
    return t;
}

}  // namespace

extern "C" {

uint64_t psx_lap_countdown_laps(const CPUState* ctx, uint32_t head, const uint32_t* polls, uint32_t k,
                                const PsxLapRead* reads, uint32_t m, uint32_t reg, uint32_t delta)
{
    if (reg == 0 || reg > 31 || k == 0 || polls[k - 1] != head || g_ram_read_watch_active) return 0;
    Sim s{};
    std::memcpy(s.r, ctx->gpr, sizeof s.r);
    s.r[0] = 0;
    s.reg = reg;
    s.reads = reads;
    s.m = m;
    s.limit = kNoLimit;
    uint32_t pc = head, seen = 0;
    for (uint32_t words = 0; words < kMaxWords;) {
        uint32_t w;
        if (!fetch(pc, &w)) return 0;
        const Word d = decode(w);
        words++;
        if (d.kind == kAlu || d.kind == kLoad) {
            if (!step(s, d)) return 0;
            pc += 4;
            continue;
        }
        if (d.kind == kStop || !allowed(s, d)) return 0;
        s.load_rt = 0;
        uint32_t next;
        if (d.kind == kBranch) {
            if ((d.srcs >> reg) & 1) {
                const uint64_t n = laps_keeping_sign((int32_t)s.r[reg], (int32_t)delta);
                if (n < s.limit) s.limit = n;
            }
            next = taken(s, d) ? pc + 4 + ((uint32_t)d.imm << 2) : pc + 8;
        } else {
            next = d.op == 0x02 ? ((pc + 4) & 0xF0000000u) | ((w & 0x3FFFFFF) << 2) : s.r[d.rs];
        }
        // The delay slot: a plain ALU word.
        uint32_t slot;
        if (!fetch(pc + 4, &slot)) return 0;
        const Word ds = decode(slot);
        words++;
        if (ds.kind != kAlu || !step(s, ds)) return 0;
        if (seen < k && next == polls[seen]) seen++;
        pc = next;
        if (seen == k) break;
    }
    if (seen != k || s.next_read != m || s.limit == 0) return 0;
    if (psx_gpr_changes(s.r, ctx->gpr) & ~(1u | 1u << reg)) return 0;
    if (s.r[reg] - ctx->gpr[reg] != delta) return 0;
    return s.limit;
}

}  // extern "C"
