// A small MIPS I encoder for tests and benchmarks that place guest code in RAM.
//
//   qasm::Code code(0x80100000);
//   code.emit(qasm::addiu(8, 0, 5));
//   const uint32_t loop = code.here();
//   code.emit(qasm::addiu(8, 8, -1));
//   code.emit(qasm::bne(8, 0, code.to(loop)));
//   code.emit(qasm::nop());
//   code.store();  // into guest RAM through the host writers
#pragma once
#include <cstdint>
#include <vector>

#include "runtime/memory.h"

namespace qasm {

constexpr uint32_t r_type(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa, uint32_t fn)
{
    return (rs & 31) << 21 | (rt & 31) << 16 | (rd & 31) << 11 | (sa & 31) << 6 | (fn & 63);
}
constexpr uint32_t i_type(uint32_t op, uint32_t rs, uint32_t rt, int32_t imm)
{
    return op << 26 | (rs & 31) << 21 | (rt & 31) << 16 | ((uint32_t)imm & 0xFFFF);
}

constexpr uint32_t nop() { return 0; }
constexpr uint32_t sll(uint32_t rd, uint32_t rt, uint32_t sa) { return r_type(0, rt, rd, sa, 0x00); }
constexpr uint32_t srl(uint32_t rd, uint32_t rt, uint32_t sa) { return r_type(0, rt, rd, sa, 0x02); }
constexpr uint32_t sra(uint32_t rd, uint32_t rt, uint32_t sa) { return r_type(0, rt, rd, sa, 0x03); }
constexpr uint32_t sllv(uint32_t rd, uint32_t rt, uint32_t rs) { return r_type(rs, rt, rd, 0, 0x04); }
constexpr uint32_t srlv(uint32_t rd, uint32_t rt, uint32_t rs) { return r_type(rs, rt, rd, 0, 0x06); }
constexpr uint32_t srav(uint32_t rd, uint32_t rt, uint32_t rs) { return r_type(rs, rt, rd, 0, 0x07); }
constexpr uint32_t jr(uint32_t rs) { return r_type(rs, 0, 0, 0, 0x08); }
constexpr uint32_t jalr(uint32_t rd, uint32_t rs) { return r_type(rs, 0, rd, 0, 0x09); }
constexpr uint32_t syscall() { return 0x0000000C; }
constexpr uint32_t mfhi(uint32_t rd) { return r_type(0, 0, rd, 0, 0x10); }
constexpr uint32_t mflo(uint32_t rd) { return r_type(0, 0, rd, 0, 0x12); }
constexpr uint32_t mult(uint32_t rs, uint32_t rt) { return r_type(rs, rt, 0, 0, 0x18); }
constexpr uint32_t div(uint32_t rs, uint32_t rt) { return r_type(rs, rt, 0, 0, 0x1A); }
constexpr uint32_t add(uint32_t rd, uint32_t rs, uint32_t rt) { return r_type(rs, rt, rd, 0, 0x20); }
constexpr uint32_t addu(uint32_t rd, uint32_t rs, uint32_t rt) { return r_type(rs, rt, rd, 0, 0x21); }
constexpr uint32_t sub(uint32_t rd, uint32_t rs, uint32_t rt) { return r_type(rs, rt, rd, 0, 0x22); }
constexpr uint32_t subu(uint32_t rd, uint32_t rs, uint32_t rt) { return r_type(rs, rt, rd, 0, 0x23); }
constexpr uint32_t and_(uint32_t rd, uint32_t rs, uint32_t rt) { return r_type(rs, rt, rd, 0, 0x24); }
constexpr uint32_t or_(uint32_t rd, uint32_t rs, uint32_t rt) { return r_type(rs, rt, rd, 0, 0x25); }
constexpr uint32_t xor_(uint32_t rd, uint32_t rs, uint32_t rt) { return r_type(rs, rt, rd, 0, 0x26); }
constexpr uint32_t nor(uint32_t rd, uint32_t rs, uint32_t rt) { return r_type(rs, rt, rd, 0, 0x27); }
constexpr uint32_t slt(uint32_t rd, uint32_t rs, uint32_t rt) { return r_type(rs, rt, rd, 0, 0x2A); }
constexpr uint32_t sltu(uint32_t rd, uint32_t rs, uint32_t rt) { return r_type(rs, rt, rd, 0, 0x2B); }
constexpr uint32_t bltz(uint32_t rs, int32_t off) { return i_type(1, rs, 0, off); }
constexpr uint32_t bgez(uint32_t rs, int32_t off) { return i_type(1, rs, 1, off); }
constexpr uint32_t j(uint32_t target) { return 2u << 26 | ((target >> 2) & 0x3FFFFFF); }
constexpr uint32_t jal(uint32_t target) { return 3u << 26 | ((target >> 2) & 0x3FFFFFF); }
constexpr uint32_t beq(uint32_t rs, uint32_t rt, int32_t off) { return i_type(4, rs, rt, off); }
constexpr uint32_t bne(uint32_t rs, uint32_t rt, int32_t off) { return i_type(5, rs, rt, off); }
constexpr uint32_t blez(uint32_t rs, int32_t off) { return i_type(6, rs, 0, off); }
constexpr uint32_t bgtz(uint32_t rs, int32_t off) { return i_type(7, rs, 0, off); }
constexpr uint32_t addi(uint32_t rt, uint32_t rs, int32_t imm) { return i_type(8, rs, rt, imm); }
constexpr uint32_t addiu(uint32_t rt, uint32_t rs, int32_t imm) { return i_type(9, rs, rt, imm); }
constexpr uint32_t slti(uint32_t rt, uint32_t rs, int32_t imm) { return i_type(10, rs, rt, imm); }
constexpr uint32_t sltiu(uint32_t rt, uint32_t rs, int32_t imm) { return i_type(11, rs, rt, imm); }
constexpr uint32_t andi(uint32_t rt, uint32_t rs, uint32_t imm) { return i_type(12, rs, rt, (int32_t)imm); }
constexpr uint32_t ori(uint32_t rt, uint32_t rs, uint32_t imm) { return i_type(13, rs, rt, (int32_t)imm); }
constexpr uint32_t xori(uint32_t rt, uint32_t rs, uint32_t imm) { return i_type(14, rs, rt, (int32_t)imm); }
constexpr uint32_t lui(uint32_t rt, uint32_t imm) { return i_type(15, 0, rt, (int32_t)imm); }
constexpr uint32_t mfc0(uint32_t rt, uint32_t rd) { return 0x10u << 26 | (rt & 31) << 16 | (rd & 31) << 11; }
constexpr uint32_t mtc0(uint32_t rt, uint32_t rd) { return 0x10u << 26 | 4u << 21 | (rt & 31) << 16 | (rd & 31) << 11; }
constexpr uint32_t rfe() { return 0x42000010; }
constexpr uint32_t lb(uint32_t rt, int32_t off, uint32_t base) { return i_type(0x20, base, rt, off); }
constexpr uint32_t lh(uint32_t rt, int32_t off, uint32_t base) { return i_type(0x21, base, rt, off); }
constexpr uint32_t lwl(uint32_t rt, int32_t off, uint32_t base) { return i_type(0x22, base, rt, off); }
constexpr uint32_t lw(uint32_t rt, int32_t off, uint32_t base) { return i_type(0x23, base, rt, off); }
constexpr uint32_t lbu(uint32_t rt, int32_t off, uint32_t base) { return i_type(0x24, base, rt, off); }
constexpr uint32_t lhu(uint32_t rt, int32_t off, uint32_t base) { return i_type(0x25, base, rt, off); }
constexpr uint32_t lwr(uint32_t rt, int32_t off, uint32_t base) { return i_type(0x26, base, rt, off); }
constexpr uint32_t sb(uint32_t rt, int32_t off, uint32_t base) { return i_type(0x28, base, rt, off); }
constexpr uint32_t sh(uint32_t rt, int32_t off, uint32_t base) { return i_type(0x29, base, rt, off); }
constexpr uint32_t sw(uint32_t rt, int32_t off, uint32_t base) { return i_type(0x2B, base, rt, off); }

// Code placed from a base address; branch offsets are computed from positions.
class Code {
public:
    explicit Code(uint32_t base) : base_(base) {}
    uint32_t here() const { return base_ + 4 * (uint32_t)words_.size(); }
    // The branch offset from the instruction about to be emitted to target.
    int32_t to(uint32_t target) const { return (int32_t)(target - (here() + 4)) / 4; }
    uint32_t emit(uint32_t w)
    {
        const uint32_t at = here();
        words_.push_back(w);
        return at;
    }
    // Loads a 32-bit constant into rt (two instructions).
    void li(uint32_t rt, uint32_t v)
    {
        emit(lui(rt, v >> 16));
        emit(ori(rt, rt, v & 0xFFFF));
    }
    const std::vector<uint32_t>& words() const { return words_; }
    uint32_t base() const { return base_; }
    // Writes the code into guest RAM through the host writers.
    void store() const
    {
        for (size_t i = 0; i < words_.size(); i++) psx_host_write_word(base_ + 4 * (uint32_t)i, words_[i]);
    }

private:
    uint32_t base_;
    std::vector<uint32_t> words_;
};

}  // namespace qasm
