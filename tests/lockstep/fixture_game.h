// The game image of the lockstep tests: fixture functions that keep the
// translated-function contract and call the block-leader hook at every block
// start (an instrumented translation), over guest code placed in game text.
//
// kSum (a0 = data):                      kCaller:
//   +00 lw    t0, 0(a0)                    +00 addiu sp, sp, -8
//   +04 lw    t1, 4(a0)                    +04 sw    ra, 0(sp)
//   +08 addu  v0, t0, t1                   +08 jal   kSum
//   +0C sw    v0, 8(a0)                    +0C nop
//   +10 beq   t1, zero, +20                +10 lw    ra, 0(sp)   (resume address)
//   +14 nop                                +14 addiu sp, sp, 8
//   +18 lbu   t2, 0(a0)                    +18 jr    ra
//   +1C sb    t2, 12(a0)                   +1C nop
//   +20 jr    ra
//   +24 addiu v1, v0, 1                  kPlain: jr ra; addiu v0, zero, 7
//                                        (native body without block leaders)
// kOdd: addiu v0, zero, 3; <odd word>; jr ra; nop
//       (the native body runs the odd word as a nop)
// The native body of kSum can be made to differ from its guest code (Flaw).
#pragma once
#include <cstdint>

#include "runtime/cpu_state.h"

namespace qls {

constexpr uint32_t kSum = 0x80020000u;
constexpr uint32_t kCaller = 0x80020100u;
constexpr uint32_t kCallerResume = 0x80020110u;
constexpr uint32_t kPlain = 0x80020200u;
constexpr uint32_t kOdd = 0x80020300u;
constexpr uint32_t kReservedWord = 0xFC000000u;  // primary opcode 0x3F
constexpr uint32_t kData = 0x80140000u;  // outside game text
constexpr uint32_t kRet = 0x80030000u;   // a return address in game text with no function

enum class Flaw {
    None,
    ReadAddr,      // the second load reads a0+8 instead of a0+4
    WriteValue,    // the first store writes v0 + 1
    Reg,           // v1 = v0 + 2 in the last delay slot
    ExtraRead,     // one more halfword read of a0+2 at the end
    ExtraEarly,    // the same read before the last block starts
    MissingWrite,  // the byte store is left out
    KusegReturn,   // leaves with the return address in KUSEG
    Flood,         // 65,537 extra reads
    Exception,     // an exception is delivered while it runs
    NestedShadow,  // tries to take shadow ownership while it runs
};

// The native body kSum runs from now on.
void set_flaw(Flaw f);
// What ls_shadow_record_begin and ls_shadow_replay_begin answered inside the
// NestedShadow body (-1 before it ran).
extern int g_nested_record_begin, g_nested_replay_begin;

// Places the guest code in RAM and registers the game text.
void place_game(uint32_t odd_word = kReservedWord);
// Dispatches from pc until the guest returns (pc 0) or reaches stop (in any
// segment), the way
// a back end without BIOS code does: every target through the dirty-RAM
// dispatch. Returns the number of dispatches.
int run_from(CPUState* c, uint32_t pc, uint32_t stop = 0);

}  // namespace qls
