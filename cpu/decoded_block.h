// The interpreter's decoded blocks: straight-line code decoded once into the
// fields the mixed run needs, kept in a direct-mapped cache keyed by the
// block's physical address. An entry is derived from its instruction word
// alone (nothing from the segment it was fetched through or from the machine
// state), and the run compares every word it executes with its entry's word
// before using the entry. So no writer of RAM (a guest store, DMA, a loader,
// a restore) can leave a stale decode in effect: a word that changed is
// decoded again from RAM at the moment it runs. Not for use outside cpu/.
#pragma once
#include <cstdint>

namespace interp {

// What the mixed run does with a word.
enum class OpKind : uint8_t {
    Stop,     // anything the run leaves to the dispatch
    Alu,      // an ALU, shift or immediate instruction
    Mem,      // LB, LBU, LH, LHU, LW, SB, SH or SW (alignment is checked when it runs)
    Branch,   // BEQ, BNE, BLEZ, BGTZ, BLTZ, BGEZ
    Jump,     // J, JAL
    RegJump,  // JR, JALR
};

// The ALU operations, register and immediate forms apart.
enum AluOp : uint8_t {
    kSll, kSrl, kSra, kSllv, kSrlv, kSrav, kAdd, kSub, kAnd, kOr, kXor, kNor, kSlt, kSltu,
    kAddi, kSlti, kSltiu, kAndi, kOri, kXori, kLui,
};

// The handler the run takes for a word: the ALU operations share their AluOp
// numbers, each load and store width and each transfer has its own, so one
// jump on it replaces the chain of kind, opcode and operation tests.
enum Handler : uint8_t {
    kHLb = kLui + 1, kHLbu, kHLh, kHLhu, kHLw, kHSb, kHSh, kHSw,
    kHBranch, kHJump, kHRegJump, kHStop,
};

struct DecodedOp {
    uint32_t raw;     // the instruction word
    OpKind kind;
    uint8_t op;       // major opcode
    uint8_t rs, rt;
    uint8_t dest;     // ALU: the register written
    uint8_t touched;  // ALU: the operand register the timing step touches besides rt and dest;
                      // memory: 1 for a load into a register (r0 aside)
    uint8_t alu;      // ALU: the operation (AluOp); memory: the alignment mask of its width
    uint8_t fn;       // SPECIAL function
    uint32_t imm;     // ALU: the extended immediate or the shift amount; memory: the offset;
                      // branch: the offset in bytes; J, JAL: the target's low 28 bits
    uint8_t cleared[3];  // ALU: the credit slots its step clears (touched, rt, dest), an r0 among
                         // them replaced by another of the three; all 32 when all three are r0
    uint8_t handler;     // Handler
};

enum : uint32_t {
    kBlockMaxOps = 32,
    kBlockSlots = 2048,
};

enum : uint32_t {
    kStretchCommits = 3,  // byte loads a stretch summary holds
    kTimingBytes = 40,    // the load-delay state: CPUState from load_credit to load_commit_credit
};

// What the timing steps of a stretch of a block's plain words did from one
// load-delay state: the state they left and the cycles they charged, as
// charges to the open batch between the byte loads that commit it. Those
// steps depend on nothing but that state and the words (not on register
// values or the time), so from the same state the same stretch does the
// same again, wherever the batch and the deadline then allow it.
struct StretchSummary {
    uint8_t start;    // the stretch: ops [start, start + count); count 0: none
    uint8_t count;
    uint8_t commits;  // its byte loads, each committing the batch
    uint8_t entry[kTimingBytes];  // the state it began with
    uint8_t exit[kTimingBytes];   // and left
    uint32_t charge[kStretchCommits + 1];  // cycles into the batch before each commit and after the last
    uint32_t read[kStretchCommits];        // each commit's read cycles
};

// A quick block's transfer.
enum QuickTo : uint8_t { kQuickBranch, kQuickJ, kQuickJal, kQuickJr, kQuickJalrLink, kQuickJalr31 };

struct DecodedBlock {
    uint32_t key;    // physical address of ops[0] plus 1; 0 while the slot is free
    uint32_t count;  // ops decoded (at least 1)
    uint32_t lead;   // its first ops that are ALU instructions, loads or stores
    // ALU instructions up to a transfer (a conditional branch, J, JAL, JR or
    // JALR) whose slot is one too, none of those before it writing the
    // register a JR or JALR jumps through: run as a whole while no load
    // credit is left (see run_quick).
    bool quick;
    bool entry;      // the mixed run has work at its first op: quick, or lead >= 2
    uint8_t quick_to;  // a quick block's transfer (QuickTo)
    // The epoch in which a quick block's in-place call (JAL, JALR r31) to
    // call_to was last found to apply, while the dirty map's generation was
    // call_gen (0: none).
    uint32_t call_epoch, call_gen, call_to;
    uint32_t settled_epoch;  // the mixed run's epoch in which it was found settled (0: none)
    // The epoch in which a transfer out of it to its link's target last
    // stayed in the mixed run: no overlay candidate there, which only a call
    // out can change (0: none).
    uint32_t stay_epoch;
    // The block found where the last transfer out of it that stayed in the
    // mixed run went (itself until then): a hint the run takes only when its
    // key is the transfer's target and it was found settled in the current epoch.
    DecodedBlock* link;
    StretchSummary stretch;  // the last stretch the mixed run recorded in it
    DecodedOp ops[kBlockMaxOps];
};

extern DecodedBlock g_decoded_blocks[kBlockSlots];

// The mixed run's epochs: a new one begins at each run and whenever anything
// may have changed RAM, the cache tags or the execution record (a call out, a
// store to the run's page), so a block found settled in the current epoch is
// still settled. Never 0.
extern uint32_t g_settle_epoch;
inline uint32_t next_settle_epoch()
{
    uint32_t e = g_settle_epoch + 1;
    if (e == 0) e = 1;
    g_settle_epoch = e;
    return e;
}

// Slots by physical word address, folded so that code 8 KiB apart (the slot
// count's reach) does not always collide. Blocks less than 4 KiB apart on one
// page never share a slot.
inline uint32_t decoded_block_slot(uint32_t p) { return ((p >> 2) ^ (p >> 13)) & (kBlockSlots - 1); }

// Decodes one word.
DecodedOp decode_op(uint32_t w);

// Decodes the block at physical address p into b (see decoded_block).
DecodedBlock* decode_block(DecodedBlock& b, uint32_t p, const uint8_t* words, uint32_t room);

// The block at physical address p, whose words start at `words` (the page's
// bytes at p) with `room` words left on the page (at least 1): the cached one
// when its first word still matches, else decoded afresh from those words. A
// block ends after a transfer and its delay slot, after a word the run leaves
// to the dispatch, at the page's end or at kBlockMaxOps.
__attribute__((always_inline)) inline DecodedBlock* decoded_block(uint32_t p, const uint8_t* words, uint32_t room)
{
    DecodedBlock& b = g_decoded_blocks[decoded_block_slot(p)];
    uint32_t first;
    __builtin_memcpy(&first, words, 4);
    if (__builtin_expect(b.key == p + 1 && b.ops[0].raw == first, 1)) return &b;
    return decode_block(b, p, words, room);
}

// Counters for benchmarks and tests: blocks decoded, and words met that no
// longer matched their entry.
extern uint64_t g_decoded_blocks_built;
extern uint64_t g_decoded_words_stale;

}  // namespace interp
