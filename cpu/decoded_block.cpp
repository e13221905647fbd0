// The decoded-block cache: 2,048 direct-mapped blocks of up to 32 words.
#include "cpu/decoded_block.h"

#include <cstring>

namespace interp {

// Static storage starts zeroed and a key of 0 marks a free slot, so the cache needs no setup.
DecodedBlock g_decoded_blocks[kBlockSlots];
uint64_t g_decoded_blocks_built = 0;
uint64_t g_decoded_words_stale = 0;
uint32_t g_settle_epoch = 1;

namespace {

// The ALU operation of each SPECIAL function; 0xFF for the others.
struct SpecialAluTable {
    uint8_t op[64];
    constexpr SpecialAluTable() : op()
    {
        // 0xFF lies outside the AluOp values, which run from 0 to 20.
        for (uint8_t& o : op) o = 0xFF;
        op[0x00] = kSll;
        op[0x02] = kSrl;
        op[0x03] = kSra;
        op[0x04] = kSllv;
        op[0x06] = kSrlv;
        op[0x07] = kSrav;
        op[0x20] = op[0x21] = kAdd;
        op[0x22] = op[0x23] = kSub;
        op[0x24] = kAnd;
        op[0x25] = kOr;
        op[0x26] = kXor;
        op[0x27] = kNor;
        op[0x2A] = kSlt;
        op[0x2B] = kSltu;
    }
};
constexpr SpecialAluTable kSpecialAlu;

bool is_transfer(OpKind k) { return k == OpKind::Branch || k == OpKind::Jump || k == OpKind::RegJump; }

}  // namespace

DecodedOp decode_op(uint32_t w)
{
    DecodedOp d = {};
    d.raw = w;
    d.op = (uint8_t)(w >> 26);
    d.rs = (uint8_t)((w >> 21) & 31);
    d.rt = (uint8_t)((w >> 16) & 31);
    d.fn = (uint8_t)(w & 63);
    // The default: a word that no case below claims is left to the dispatch.
    d.kind = OpKind::Stop;
    const uint32_t op = d.op;
    if (op == 0) {
        const uint8_t a = kSpecialAlu.op[d.fn];
        if (a != 0xFF) {
            d.kind = OpKind::Alu;
            d.alu = a;
            d.dest = (uint8_t)((w >> 11) & 31);
            d.imm = (w >> 6) & 31;
            // Shifts by sa touch rt and rd only.
            d.touched = d.fn < 4 ? d.rt : d.rs;
        } else if (d.fn == 0x08 || d.fn == 0x09) {
            d.kind = OpKind::RegJump;
        }
    } else if (op >= 0x08 && op <= 0x0F) {
        d.kind = OpKind::Alu;
        static constexpr uint8_t kImmediateAlu[8] = {kAddi, kAddi, kSlti, kSltiu, kAndi, kOri, kXori, kLui};
        d.alu = kImmediateAlu[op - 0x08];
        // Opcodes from 0x0C up zero-extend, the lower ones sign-extend: 0xFFFF becomes 0x0000FFFF
        // for ORI but 0xFFFFFFFF for ADDIU.
        d.imm = op >= 0x0C ? (w & 0xFFFFu) : (uint32_t)(int32_t)(int16_t)w;
        if (op == 0x0F) d.imm = (w & 0xFFFFu) << 16;
        d.dest = d.rt;
        d.touched = op == 0x0F ? d.rt : d.rs;
    } else if (op >= 0x20 && op <= 0x2B && ((0xB3Bu >> (op - 0x20)) & 1)) {
        // The mask 0xB3B has one bit for each of these opcodes, counted from 0x20; 22, 26, 27 and
        // 2A stay Stop.
        d.kind = OpKind::Mem;  // 20 21 23 24 25 28 29 2B
        d.imm = (uint32_t)(int32_t)(int16_t)w;
        d.alu = (op & 3) == 3 ? 3 : ((op & 3) == 1 ? 1 : 0);
        d.touched = op < 0x28 && d.rt != 0 ? 1 : 0;
    } else if ((op >= 0x04 && op <= 0x07) || (op == 0x01 && d.rt <= 1)) {
        d.kind = OpKind::Branch;
        // The casts bind first, so the shift works on an unsigned value: 0xFFFF gives 0xFFFFFFFC,
        // which is -4 bytes.
        d.imm = (uint32_t)(int32_t)(int16_t)w << 2;
    } else if (op == 0x02 || op == 0x03) {
        d.kind = OpKind::Jump;
        d.imm = (w & 0x3FFFFFFu) << 2;
    }
    switch (d.kind) {
    case OpKind::Alu: d.handler = d.alu; break;
    case OpKind::Mem: {
        // 20 21 23 24 25 28 29 2B
        static constexpr uint8_t kMem[12] = {kHLb, kHLh, kHStop, kHLw, kHLbu, kHLhu, kHStop, kHStop,
                                             kHSb, kHSh, kHStop, kHSw};
        d.handler = kMem[op - 0x20];
        break;
    }
    case OpKind::Branch: d.handler = kHBranch; break;
    case OpKind::Jump: d.handler = kHJump; break;
    case OpKind::RegJump: d.handler = kHRegJump; break;
    default: d.handler = kHStop; break;
    }
    if (d.kind == OpKind::Alu) {
        const uint8_t regs[3] = {d.touched, d.rt, d.dest};
        const uint8_t any = regs[0] ? regs[0] : (regs[1] ? regs[1] : regs[2]);
        // ADDIU r5, r0, 1 has the registers 0, 5, 5 and yields 5, 5, 5. A NOP has only r0 and
        // yields 32 three times, a slot past the real registers.
        for (int i = 0; i < 3; i++) d.cleared[i] = any == 0 ? 32 : (regs[i] ? regs[i] : any);
    }
    return d;
}

DecodedBlock* decode_block(DecodedBlock& b, uint32_t p, const uint8_t* words, uint32_t room)
{
    g_decoded_blocks_built++;
    b.key = p + 1;
    // The slot may have held another block, so what was found out about that one is dropped; 0
    // matches no epoch, as epochs are never 0.
    b.settled_epoch = 0;
    b.stay_epoch = 0;
    b.link = &b;
    b.stretch.count = 0;
    uint32_t n = 0;
    const uint32_t limit = room < kBlockMaxOps ? room : kBlockMaxOps;
    bool slot_due = false;  // the word after a transfer, its delay slot, ends the block
    while (n < limit) {
        uint32_t w;
        std::memcpy(&w, words + 4 * n, 4);
        b.ops[n] = decode_op(w);
        const OpKind k = b.ops[n].kind;
        n++;
        // Tested before the word's own kind, so a transfer sitting in a delay slot still ends the
        // block instead of asking for a slot of its own.
        if (slot_due) break;
        if (k == OpKind::Stop) break;
        if (is_transfer(k)) slot_due = true;
    }
    b.count = n;
    uint32_t lead = 0;
    while (lead < n && (b.ops[lead].kind == OpKind::Alu || b.ops[lead].kind == OpKind::Mem)) lead++;
    b.lead = lead;
    // If the limit cut the block right after a transfer, that transfer is last rather than second
    // to last, and the block is not quick.
    bool quick = n >= 2 && is_transfer(b.ops[n - 2].kind) && b.ops[n - 1].kind == OpKind::Alu;
    // Covers only the ops before the transfer. The delay slot may write the jump register, because
    // JR and JALR read it before the slot runs.
    for (uint32_t i = 0; quick && i + 2 < n; i++)
        quick = b.ops[i].kind == OpKind::Alu &&
                !(b.ops[n - 2].kind == OpKind::RegJump && b.ops[i].dest == b.ops[n - 2].rs);
    b.quick = quick;
    b.call_epoch = 0;
    // quick_to is set only here; in other blocks it keeps whatever the slot held before, so test
    // quick first.
    if (quick) {
        const DecodedOp& t = b.ops[n - 2];
        const uint32_t rd = (t.raw >> 11) & 31;
        // A JALR with rd 0 keeps no return address and so counts as a plain JR.
        b.quick_to = t.kind == OpKind::Branch ? kQuickBranch
                     : t.kind == OpKind::Jump ? (t.op == 0x03 ? kQuickJal : kQuickJ)
                     : t.fn == 0x08 || rd == 0 ? kQuickJr
                     : rd == 31              ? kQuickJalr31
                                             : kQuickJalrLink;
    }
    b.entry = quick || lead >= 2;
    return &b;
}

}  // namespace interp
