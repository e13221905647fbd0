// COP2 register moves: on CPUState for the guest's MFC2/CFC2/MTC2/CTC2, and on
// the unpacked record for the commands.
#include <bit>
#include <cstring>

#include "cpu/gte.h"
#include "cpu/gte_enhance.h"
#include "cpu/gte_state.h"
#include "cpu/pgxp.h"
#include "runtime/cpu_state.h"

namespace Quarrin::GTE {
namespace {

static_assert(std::endian::native == std::endian::little, "the register halves are copied as bytes");

// Registers narrower than a word are kept widened in the 32-bit block: signed ones through here
// (0x8000 becomes 0xFFFF8000), unsigned ones such as OTZ and SZ through zext16.
inline uint32_t sext16(uint32_t v) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v))); }
inline uint32_t zext16(uint32_t v) { return v & 0xFFFFu; }
inline int16_t lo16(uint32_t v) { return static_cast<int16_t>(v); }
inline int16_t hi16(uint32_t v) { return static_cast<int16_t>(v >> 16); }
inline uint32_t pair16(int16_t lo, int16_t hi)
{
    // Both halves pass through uint16_t first, or a negative lo would sign-extend over hi: lo =
    // -1, hi = 2 must give 0x0002FFFF.
    return static_cast<uint16_t>(lo) | (static_cast<uint32_t>(static_cast<uint16_t>(hi)) << 16);
}
inline GTEScreenXY xy_of(uint32_t v) { return {lo16(v), hi16(v)}; }
inline uint32_t word_of(GTEScreenXY p) { return pair16(p.x, p.y); }

// FLAG's bit is clear in the mask, so callers handle its masking and summary bit themselves.
inline bool ctrl_is_half(uint32_t reg) { return (GTE_CTRL_HALF_MASK >> reg) & 1u; }

// A 16-bit matrix of the control block: eight elements in four words, the
// ninth alone in the fifth.
void unpack_matrix(const uint32_t* c, int16_t* m)
{
    // Sixteen bytes cover c[0] to c[3], each word holding the earlier element in its low half; of
    // c[4] only the low half counts.
    std::memcpy(m, c, 16);
    m[8] = lo16(c[4]);
}
void pack_matrix(const int16_t* m, uint32_t* c)
{
    std::memcpy(c, m, 16);
    // The ninth element has a word of its own, which must be sign-extended to match what
    // gte_read_ctrl returns: -1 is stored as 0xFFFFFFFF.
    c[4] = sext16(static_cast<uint16_t>(m[8]));
}

// Brings every derived or narrowed register of the block to canonical form.
// FLAG is left as it is.
void gte_cpu_canonicalize_backing(CPUState& ctx)
{
    // The copies (SXYP, IRGB, ORGB, LZCR) are rebuilt from their sources SXY2, IR1 to IR3 and
    // LZCS, so whatever the block held in them is lost. Running it twice changes nothing more.
    uint32_t* d = ctx.cop2_data;
    uint32_t* c = ctx.cop2_ctrl;
    d[GTE_VZ0] = sext16(d[GTE_VZ0]);
    d[GTE_VZ1] = sext16(d[GTE_VZ1]);
    d[GTE_VZ2] = sext16(d[GTE_VZ2]);
    d[GTE_OTZ] = zext16(d[GTE_OTZ]);
    for (unsigned r = GTE_IR0; r <= GTE_IR3; ++r) d[r] = sext16(d[r]);
    d[GTE_SXYP] = d[GTE_SXY2];
    for (unsigned r = GTE_SZ0; r <= GTE_SZ3; ++r) d[r] = zext16(d[r]);
    d[GTE_IRGB] = d[GTE_ORGB] = gte_orgb(lo16(d[GTE_IR1]), lo16(d[GTE_IR2]), lo16(d[GTE_IR3]));
    d[GTE_LZCR] = gte_leading_count(d[GTE_LZCS]);
    for (unsigned r = 0; r < 31; ++r)
        if (ctrl_is_half(r)) c[r] = sext16(c[r]);
}

}  // namespace

// --- Moves on the unpacked record ---

void gte_mtc2(GTEState& s, uint32_t reg, uint32_t v)
{
    // The V registers alternate between an xy word and a z word, so reg / 2 picks the vector: 2
    // (VXY1) and 3 (VZ1) both give V[1].
    switch (reg) {
    case GTE_VXY0: case GTE_VXY1: case GTE_VXY2:
        s.V[reg / 2].x = lo16(v);
        s.V[reg / 2].y = hi16(v);
        break;
    case GTE_VZ0: case GTE_VZ1: case GTE_VZ2: s.V[reg / 2].z = lo16(v); break;
    case GTE_RGBC:
        for (int i = 0; i < 4; ++i) s.RGBC[i] = static_cast<uint8_t>(v >> (8 * i));
        break;
    case GTE_OTZ: s.OTZ = static_cast<uint16_t>(v); break;
    case GTE_IR0: case GTE_IR1: case GTE_IR2: case GTE_IR3: s.IR[reg - GTE_IR0] = lo16(v); break;
    case GTE_SXY0: case GTE_SXY1: s.SXY[reg - GTE_SXY0] = xy_of(v); break;
    // SXY[3] mirrors SXY[2]; each write to one must set both, because a push through SXYP shifts
    // from SXY[2] while other code may read either.
    case GTE_SXY2: s.SXY[2] = s.SXY[3] = xy_of(v); break;
    case GTE_SXYP:
        // A write to SXYP pushes the screen FIFO: the oldest point drops out. The shifts must run
        // from oldest to newest, or the new point would overwrite entries not yet moved.
        s.SXY[0] = s.SXY[1];
        s.SXY[1] = s.SXY[2];
        s.SXY[2] = s.SXY[3] = xy_of(v);
        break;
    case GTE_SZ0: case GTE_SZ1: case GTE_SZ2: case GTE_SZ3: s.SZ[reg - GTE_SZ0] = static_cast<uint16_t>(v); break;
    case GTE_RGB0: case GTE_RGB1: case GTE_RGB2: s.RGB[reg - GTE_RGB0] = v; break;
    case GTE_RES1: s.RES1 = v; break;
    case GTE_MAC0: case GTE_MAC1: case GTE_MAC2: case GTE_MAC3: s.MAC[reg - GTE_MAC0] = static_cast<int32_t>(v); break;
    case GTE_IRGB:
        // Each five-bit component becomes IR = component * 128, so 0x1F gives 0xF80. gte_orgb
        // divides by 128 again, so a read of IRGB returns the 15 bits written.
        s.IR[1] = static_cast<int16_t>((v & 0x1F) << 7);
        s.IR[2] = static_cast<int16_t>(((v >> 5) & 0x1F) << 7);
        s.IR[3] = static_cast<int16_t>(((v >> 10) & 0x1F) << 7);
        break;
    case GTE_LZCS:
        s.LZCS = v;
        // The count is derived at the write, so gte_mfc2 can return LZCR without working it out;
        // code that sets LZCS directly must update LZCR too.
        s.LZCR = gte_leading_count(v);
        break;
    default: break;  // ORGB and LZCR are read-only; larger indices do not exist
    }
}

uint32_t gte_mfc2(const GTEState& s, uint32_t reg)
{
    switch (reg) {
    case GTE_VXY0: case GTE_VXY1: case GTE_VXY2: return pair16(s.V[reg / 2].x, s.V[reg / 2].y);
    case GTE_VZ0: case GTE_VZ1: case GTE_VZ2: return sext16(static_cast<uint16_t>(s.V[reg / 2].z));
    case GTE_RGBC:
        // The top byte is cast before its shift because a value of 0x80 or more, promoted to int,
        // would move into the sign bit.
        return s.RGBC[0] | (s.RGBC[1] << 8) | (s.RGBC[2] << 16) | (static_cast<uint32_t>(s.RGBC[3]) << 24);
    case GTE_OTZ: return s.OTZ;
    case GTE_IR0: case GTE_IR1: case GTE_IR2: case GTE_IR3:
        return static_cast<uint32_t>(static_cast<int32_t>(s.IR[reg - GTE_IR0]));
    case GTE_SXY0: case GTE_SXY1: case GTE_SXY2: return word_of(s.SXY[reg - GTE_SXY0]);
    // Reading SXYP gives the newest point and moves nothing; only writes shift the FIFO.
    case GTE_SXYP: return word_of(s.SXY[2]);
    case GTE_SZ0: case GTE_SZ1: case GTE_SZ2: case GTE_SZ3: return s.SZ[reg - GTE_SZ0];
    case GTE_RGB0: case GTE_RGB1: case GTE_RGB2: return s.RGB[reg - GTE_RGB0];
    case GTE_RES1: return s.RES1;
    case GTE_MAC0: case GTE_MAC1: case GTE_MAC2: case GTE_MAC3: return static_cast<uint32_t>(s.MAC[reg - GTE_MAC0]);
    // IRGB is not stored in the record: both numbers read back the present IR1 to IR3, with
    // negatives as 0 and large values limited, so IR1 = 0x1000 gives 31, not 32.
    case GTE_IRGB: case GTE_ORGB: return gte_orgb(s.IR[1], s.IR[2], s.IR[3]);
    case GTE_LZCS: return s.LZCS;
    case GTE_LZCR: return s.LZCR;
    default: return 0;
    }
}

void gte_ctc2(GTEState& s, uint32_t reg, uint32_t v)
{
    switch (reg) {
    case 0: case 1: case 2: case 3:
        // Matrix elements run on across words in row order, low half first: reg 1 fills RT[2] and
        // RT[3], the end of row one and the start of row two.
        s.RT[2 * reg] = lo16(v);
        s.RT[2 * reg + 1] = hi16(v);
        break;
    case GTE_C_R33: s.RT[8] = lo16(v); break;
    case 5: case 6: case 7: s.TR[reg - GTE_C_TRX] = static_cast<int32_t>(v); break;
    case 8: case 9: case 10: case 11:
        s.LLM[2 * (reg - 8)] = lo16(v);
        s.LLM[2 * (reg - 8) + 1] = hi16(v);
        break;
    case GTE_C_L33: s.LLM[8] = lo16(v); break;
    case 13: case 14: case 15: s.BK[reg - GTE_C_RBK] = static_cast<int32_t>(v); break;
    // These data register names serve only as the numbers 16 to 19, which as control registers
    // hold the first eight elements of LCM. The depths in SZ are not touched.
    case GTE_SZ0: case GTE_SZ1: case GTE_SZ2: case GTE_SZ3:
        s.LCM[2 * (reg - 16)] = lo16(v);
        s.LCM[2 * (reg - 16) + 1] = hi16(v);
        break;
    case GTE_C_LB3: s.LCM[8] = lo16(v); break;
    case 21: case 22: case 23: s.FC[reg - GTE_C_RFC] = static_cast<int32_t>(v); break;
    case GTE_C_OFX: s.OFX = static_cast<int32_t>(v); break;
    case GTE_C_OFY: s.OFY = static_cast<int32_t>(v); break;
    case GTE_C_H: s.H = static_cast<uint16_t>(v); break;
    case GTE_C_DQA: s.DQA = lo16(v); break;
    case GTE_C_DQB: s.DQB = static_cast<int32_t>(v); break;
    case GTE_C_ZSF3: s.ZSF3 = lo16(v); break;
    case GTE_C_ZSF4: s.ZSF4 = lo16(v); break;
    // Bit 31 cannot be written directly: 0x80000000 stores 0, while 0xFFFFFFFF stores 0xFFFFF000,
    // its summary bit set from the error bits.
    case GTE_C_FLAG: s.FLAG = gte_flag_store(v); break;
    default: break;
    }
}

uint32_t gte_cfc2(const GTEState& s, uint32_t reg)
{
    auto half = [](int16_t v) { return static_cast<uint32_t>(static_cast<int32_t>(v)); };
    switch (reg) {
    case 0: case 1: case 2: case 3: return pair16(s.RT[2 * reg], s.RT[2 * reg + 1]);
    case GTE_C_R33: return half(s.RT[8]);
    case 5: case 6: case 7: return static_cast<uint32_t>(s.TR[reg - GTE_C_TRX]);
    case 8: case 9: case 10: case 11: return pair16(s.LLM[2 * (reg - 8)], s.LLM[2 * (reg - 8) + 1]);
    case GTE_C_L33: return half(s.LLM[8]);
    case 13: case 14: case 15: return static_cast<uint32_t>(s.BK[reg - GTE_C_RBK]);
    case GTE_SZ0: case GTE_SZ1: case GTE_SZ2: case GTE_SZ3: return pair16(s.LCM[2 * (reg - 16)], s.LCM[2 * (reg - 16) + 1]);
    case GTE_C_LB3: return half(s.LCM[8]);
    case 21: case 22: case 23: return static_cast<uint32_t>(s.FC[reg - GTE_C_RFC]);
    case GTE_C_OFX: return static_cast<uint32_t>(s.OFX);
    case GTE_C_OFY: return static_cast<uint32_t>(s.OFY);
    // H is unsigned in the record yet reads back sign-extended, so a distance of 0x8000 is
    // returned as 0xFFFF8000. Arithmetic should use s.H, not this value.
    case GTE_C_H: return half(static_cast<int16_t>(s.H));
    case GTE_C_DQA: return half(s.DQA);
    case GTE_C_DQB: return static_cast<uint32_t>(s.DQB);
    case GTE_C_ZSF3: return half(s.ZSF3);
    case GTE_C_ZSF4: return half(s.ZSF4);
    case GTE_C_FLAG: return s.FLAG;
    default: return 0;
    }
}

// --- Unpacking and packing around a command ---

void gte_unpack(const CPUState& ctx, GTEState& s)
{
    // The host is little-endian like the console, so a register holding two
    // 16-bit halves is the pair of record fields byte for byte; whole-word
    // copies also spare the store-forwarding stalls of narrower writes.
    const uint32_t* d = ctx.cop2_data;
    const uint32_t* c = ctx.cop2_ctrl;
    for (int i = 0; i < 3; ++i) {
        // Four bytes from x also fill y, which relies on the two being adjacent in GTEVector.
        std::memcpy(&s.V[i].x, &d[2 * i], 4);
        s.V[i].z = lo16(d[2 * i + 1]);
    }
    std::memcpy(s.RGBC, &d[GTE_RGBC], 4);
    s.OTZ = static_cast<uint16_t>(d[GTE_OTZ]);
    for (int i = 0; i < 4; ++i) s.IR[i] = lo16(d[GTE_IR0 + i]);
    std::memcpy(s.SXY, &d[GTE_SXY0], 12);
    // The block's own SXYP word is ignored in favour of SXY2, so a stale mirror cannot enter the
    // record.
    s.SXY[3] = s.SXY[2];
    for (int i = 0; i < 4; ++i) s.SZ[i] = static_cast<uint16_t>(d[GTE_SZ0 + i]);
    std::memcpy(s.RGB, &d[GTE_RGB0], 12);
    s.RES1 = d[GTE_RES1];
    std::memcpy(s.MAC, &d[GTE_MAC0], 16);
    s.LZCS = d[GTE_LZCS];
    s.LZCR = gte_leading_count(s.LZCS);

    // The offsets 0, 8 and 16 put each matrix's ninth element at words 4, 12 and 20, which are
    // R33, L33 and LB3.
    unpack_matrix(c + 0, s.RT);
    unpack_matrix(c + 8, s.LLM);
    unpack_matrix(c + 16, s.LCM);
    std::memcpy(s.TR, &c[GTE_C_TRX], 12);
    std::memcpy(s.BK, &c[GTE_C_RBK], 12);
    std::memcpy(s.FC, &c[GTE_C_RFC], 12);
    s.OFX = static_cast<int32_t>(c[GTE_C_OFX]);
    s.OFY = static_cast<int32_t>(c[GTE_C_OFY]);
    s.H = static_cast<uint16_t>(c[GTE_C_H]);
    s.DQA = lo16(c[GTE_C_DQA]);
    s.DQB = static_cast<int32_t>(c[GTE_C_DQB]);
    s.ZSF3 = lo16(c[GTE_C_ZSF3]);
    s.ZSF4 = lo16(c[GTE_C_ZSF4]);
    // The summary bit is dropped here and gte_pack stores FLAG as it stands, so it must be
    // computed in between, as the commands do.
    s.FLAG = c[GTE_C_FLAG] & GTE_FLAG_STORED_MASK;
}

void gte_pack(const GTEState& s, CPUState& ctx)
{
    uint32_t* d = ctx.cop2_data;
    uint32_t* c = ctx.cop2_ctrl;
    for (int i = 0; i < 3; ++i) {
        std::memcpy(&d[2 * i], &s.V[i].x, 4);
        d[2 * i + 1] = sext16(static_cast<uint16_t>(s.V[i].z));
    }
    std::memcpy(&d[GTE_RGBC], s.RGBC, 4);
    d[GTE_OTZ] = s.OTZ;
    for (int i = 0; i < 4; ++i) d[GTE_IR0 + i] = static_cast<uint32_t>(static_cast<int32_t>(s.IR[i]));
    std::memcpy(&d[GTE_SXY0], s.SXY, 12);
    // The mirrors are written from their sources, so the packed block needs no canonicalizing
    // pass. LZCR is the exception: it is copied, and relies on the record having kept it in step
    // with LZCS.
    d[GTE_SXYP] = d[GTE_SXY2];
    for (int i = 0; i < 4; ++i) d[GTE_SZ0 + i] = s.SZ[i];
    std::memcpy(&d[GTE_RGB0], s.RGB, 12);
    d[GTE_RES1] = s.RES1;
    std::memcpy(&d[GTE_MAC0], s.MAC, 16);
    d[GTE_IRGB] = d[GTE_ORGB] = gte_orgb(s.IR[1], s.IR[2], s.IR[3]);
    d[GTE_LZCS] = s.LZCS;
    d[GTE_LZCR] = s.LZCR;

    pack_matrix(s.RT, c + 0);
    pack_matrix(s.LLM, c + 8);
    pack_matrix(s.LCM, c + 16);
    std::memcpy(&c[GTE_C_TRX], s.TR, 12);
    std::memcpy(&c[GTE_C_RBK], s.BK, 12);
    std::memcpy(&c[GTE_C_RFC], s.FC, 12);
    c[GTE_C_OFX] = static_cast<uint32_t>(s.OFX);
    c[GTE_C_OFY] = static_cast<uint32_t>(s.OFY);
    // Stored sign-extended like the signed halves; gte_unpack takes the low 16 bits, so the
    // unsigned distance survives the round trip.
    c[GTE_C_H] = sext16(s.H);
    c[GTE_C_DQA] = sext16(static_cast<uint16_t>(s.DQA));
    c[GTE_C_DQB] = static_cast<uint32_t>(s.DQB);
    c[GTE_C_ZSF3] = sext16(static_cast<uint16_t>(s.ZSF3));
    c[GTE_C_ZSF4] = sext16(static_cast<uint16_t>(s.ZSF4));
    c[GTE_C_FLAG] = s.FLAG;
}

}  // namespace Quarrin::GTE

using namespace Quarrin::GTE;

extern "C" {

// Narrowing and mirrors are worked out on each read, so the result is right even when the block is
// not canonical, and the block itself is left unchanged.
uint32_t gte_read_data(const CPUState* ctx, uint8_t reg)
{
    const uint32_t* d = ctx->cop2_data;
    switch (reg) {
    case GTE_VZ0: case GTE_VZ1: case GTE_VZ2:
    case GTE_IR0: case GTE_IR1: case GTE_IR2: case GTE_IR3:
        return sext16(d[reg]);
    case GTE_OTZ: case GTE_SZ0: case GTE_SZ1: case GTE_SZ2: case GTE_SZ3: return zext16(d[reg]);
    case GTE_SXYP: return d[GTE_SXY2];
    case GTE_IRGB: case GTE_ORGB: return gte_orgb(lo16(d[GTE_IR1]), lo16(d[GTE_IR2]), lo16(d[GTE_IR3]));
    case GTE_LZCR: return gte_leading_count(d[GTE_LZCS]);
    default: return reg < 32 ? d[reg] : 0;
    }
}

uint32_t gte_read_ctrl(const CPUState* ctx, uint8_t reg)
{
    if (reg >= 32) return 0;
    const uint32_t v = ctx->cop2_ctrl[reg];
    return ctrl_is_half(reg) ? sext16(v) : v;
}

void gte_write_data(CPUState* ctx, uint8_t reg, uint32_t value)
{
    if (reg >= 32) return;
    // The rest of the block is put in order first; each case then updates its register with the
    // mirrors that depend on it, so the data registers end canonical. An index above 31 returns
    // earlier and changes nothing.
    gte_cpu_canonicalize_backing(*ctx);
    uint32_t* d = ctx->cop2_data;
    switch (reg) {
    case GTE_VZ0: case GTE_VZ1: case GTE_VZ2: case GTE_IR0: d[reg] = sext16(value); break;
    case GTE_IR1: case GTE_IR2: case GTE_IR3:
        d[reg] = sext16(value);
        d[GTE_IRGB] = d[GTE_ORGB] = gte_orgb(lo16(d[GTE_IR1]), lo16(d[GTE_IR2]), lo16(d[GTE_IR3]));
        break;
    case GTE_OTZ: case GTE_SZ0: case GTE_SZ1: case GTE_SZ2: case GTE_SZ3: d[reg] = zext16(value); break;
    case GTE_SXY0: case GTE_SXY1:
        d[reg] = value;
        break;
    case GTE_SXY2: d[GTE_SXY2] = d[GTE_SXYP] = value; break;
    case GTE_SXYP:
        d[GTE_SXY0] = d[GTE_SXY1];
        d[GTE_SXY1] = d[GTE_SXY2];
        d[GTE_SXY2] = d[GTE_SXYP] = value;
        break;
    case GTE_IRGB:
        d[GTE_IR1] = (value & 0x1F) << 7;
        d[GTE_IR2] = ((value >> 5) & 0x1F) << 7;
        d[GTE_IR3] = ((value >> 10) & 0x1F) << 7;
        // No call to gte_orgb is needed: the components were just placed at bits 7 to 11 of the
        // IRs, so it would return these same 15 bits.
        d[GTE_IRGB] = d[GTE_ORGB] = value & 0x7FFF;
        break;
    // The written value is discarded; both colour words are derived again from the IRs.
    case GTE_ORGB: d[GTE_IRGB] = d[GTE_ORGB] = gte_orgb(lo16(d[GTE_IR1]), lo16(d[GTE_IR2]), lo16(d[GTE_IR3])); break;
    case GTE_LZCS:
        d[GTE_LZCS] = value;
        d[GTE_LZCR] = gte_leading_count(value);
        break;
    case GTE_LZCR: d[GTE_LZCR] = gte_leading_count(d[GTE_LZCS]); break;
    default: d[reg] = value; break;
    }
    // Only the screen registers 12 to 15 are reported, after the block holds the new value. During
    // a replay the report is withheld, so replayed writes leave no trace in the precision data.
    if (reg >= GTE_SXY0 && reg <= GTE_SXYP && !gte_replay_sandbox_active()) pgxp_gte_reg_written(reg, value);
}

void gte_write_ctrl(CPUState* ctx, uint8_t reg, uint32_t value)
{
    if (reg >= 32) return;
    gte_cpu_canonicalize_backing(*ctx);
    uint32_t& c = ctx->cop2_ctrl[reg];
    // FLAG is tested first because it needs masking and its summary bit, which the plain word
    // store below would not give it.
    if (reg == GTE_C_FLAG)
        c = gte_flag_store(value);
    else
        c = ctrl_is_half(reg) ? sext16(value) : value;
}

void gte_canonicalize_cpu_state(CPUState* ctx)
{
    // Unlike the register writes, this also discards the precision data kept beside the registers,
    // so use it when the block as a whole has changed, not after single moves.
    gte_cpu_canonicalize_backing(*ctx);
    pgxp_invalidate_all();
    gte_precision_timeline_invalidate();
}

}  // extern "C"
