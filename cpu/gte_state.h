// The geometry coprocessor's register file in its unpacked working form, and
// the register moves on it. The persistent home of the registers is the COP2
// block of CPUState (see cpu/gte.h); a command unpacks it into a GTEState,
// computes, and packs the result back in canonical form.
#pragma once
#include <cstdint>

struct CPUState;

namespace Quarrin::GTE {

struct GTEVector {
    int16_t x, y, z;
};

struct GTEScreenXY {
    int16_t x, y;
};

struct GTEState {
    GTEVector V[3];      // V0..V2
    GTEScreenXY SXY[4];  // SXY0, SXY1, SXY2, SXYP
    uint16_t SZ[4];      // SZ0..SZ3
    uint8_t RGBC[4];     // R, G, B, CODE
    uint32_t RGB[3];     // colour FIFO RGB0..RGB2
    uint32_t RES1;
    int16_t RT[9];       // R11 R12 R13 R21 R22 R23 R31 R32 R33
    int32_t TR[3];       // TRX, TRY, TRZ
    int16_t LLM[9];      // L11..L33
    int32_t BK[3];       // RBK, GBK, BBK
    int16_t LCM[9];      // LR1 LR2 LR3 LG1 LG2 LG3 LB1 LB2 LB3
    int32_t FC[3];       // RFC, GFC, BFC
    int32_t OFX, OFY;    // 16.16 screen offset
    uint16_t H;          // projection plane distance
    int16_t DQA;
    int32_t DQB;
    int16_t ZSF3, ZSF4;
    int16_t IR[4];       // IR0..IR3
    int32_t MAC[4];      // MAC0..MAC3
    uint16_t OTZ;
    uint32_t LZCS, LZCR;
    uint32_t FLAG;
};

// Data register numbers (MFC2/MTC2).
enum : unsigned {
    GTE_VXY0 = 0, GTE_VZ0 = 1, GTE_VXY1 = 2, GTE_VZ1 = 3, GTE_VXY2 = 4, GTE_VZ2 = 5,
    GTE_RGBC = 6, GTE_OTZ = 7, GTE_IR0 = 8, GTE_IR1 = 9, GTE_IR2 = 10, GTE_IR3 = 11,
    GTE_SXY0 = 12, GTE_SXY1 = 13, GTE_SXY2 = 14, GTE_SXYP = 15,
    GTE_SZ0 = 16, GTE_SZ1 = 17, GTE_SZ2 = 18, GTE_SZ3 = 19,
    GTE_RGB0 = 20, GTE_RGB1 = 21, GTE_RGB2 = 22, GTE_RES1 = 23,
    GTE_MAC0 = 24, GTE_MAC1 = 25, GTE_MAC2 = 26, GTE_MAC3 = 27,
    GTE_IRGB = 28, GTE_ORGB = 29, GTE_LZCS = 30, GTE_LZCR = 31,
};

// Control register numbers (CFC2/CTC2).
enum : unsigned {
    GTE_C_R33 = 4, GTE_C_TRX = 5, GTE_C_L33 = 12, GTE_C_RBK = 13, GTE_C_LB3 = 20, GTE_C_RFC = 21,
    GTE_C_OFX = 24, GTE_C_OFY = 25, GTE_C_H = 26, GTE_C_DQA = 27, GTE_C_DQB = 28,
    GTE_C_ZSF3 = 29, GTE_C_ZSF4 = 30, GTE_C_FLAG = 31,
};

// The seven 16-bit control registers, stored sign-extended (R33, L33, LB3, H, DQA, ZSF3, ZSF4).
constexpr uint32_t GTE_CTRL_HALF_MASK = 0x6C101010u;
// FLAG bits that feed the error summary in bit 31.
constexpr uint32_t GTE_FLAG_ERROR_MASK = 0x7F87E000u;
// FLAG bits that exist; bits 0..11 always read 0.
constexpr uint32_t GTE_FLAG_STORED_MASK = 0x7FFFF000u;

// The leading-bit count of LZCS: 32 for 0 and -1, else the number of leading
// bits equal to bit 31.
inline uint32_t gte_leading_count(uint32_t lzcs)
{
    const uint32_t x = (lzcs & 0x80000000u) ? ~lzcs : lzcs;
    return x == 0 ? 32u : static_cast<uint32_t>(__builtin_clz(x));
}

// IRGB/ORGB: five bits per component from IR1..IR3 (IR / 128, limited to 0..31).
inline uint32_t gte_orgb_field(int16_t ir)
{
    if (ir <= 0) return 0;
    const uint32_t v = static_cast<uint32_t>(ir) >> 7;
    return v > 31 ? 31 : v;
}
inline uint32_t gte_orgb(int16_t ir1, int16_t ir2, int16_t ir3)
{
    return gte_orgb_field(ir1) | (gte_orgb_field(ir2) << 5) | (gte_orgb_field(ir3) << 10);
}

// FLAG as stored: bits 12..30 kept, bit 31 the summary of the error bits.
inline uint32_t gte_flag_store(uint32_t value)
{
    value &= GTE_FLAG_STORED_MASK;
    return (value & GTE_FLAG_ERROR_MASK) ? (value | 0x80000000u) : value;
}

// Register moves on the unpacked record. Indices above 31 are ignored on
// write and read as 0.
void gte_mtc2(GTEState& s, uint32_t reg, uint32_t value);
uint32_t gte_mfc2(const GTEState& s, uint32_t reg);
void gte_ctc2(GTEState& s, uint32_t reg, uint32_t value);
uint32_t gte_cfc2(const GTEState& s, uint32_t reg);

// The straight copies around every command: CPUState's COP2 block into the
// record, and the record back in canonical form.
void gte_unpack(const CPUState& ctx, GTEState& s);
void gte_pack(const GTEState& s, CPUState& ctx);

}  // namespace Quarrin::GTE
