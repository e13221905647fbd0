// The geometry coprocessor (COP2) as translated code, the interpreter and
// overlay modules reach it: register moves for MFC2/CFC2/MTC2/CTC2/LWC2/SWC2
// and command execution.
//
// The registers live in CPUState (cop2_data, cop2_ctrl) in one canonical form
// that every writer and every command leaves behind, so that savestates, the
// debugger and direct readers see consistent words:
// - data: VZ0..VZ2 and IR0..IR3 sign-extended, OTZ and SZ0..SZ3 zero-extended,
//   SXYP equal to SXY2, IRGB and ORGB equal to the packing of IR1..IR3, LZCR the
//   leading-bit count of LZCS, everything else raw;
// - control: R33, L33, LB3, H, DQA, ZSF3, ZSF4 sign-extended from 16 bits (so H
//   reads back sign-extended although the commands use it unsigned), FLAG with
//   bits 0..11 clear and bit 31 the summary of its error bits, the rest raw.
#pragma once
#include <cstdint>

struct CPUState;

extern "C" {

// MFC2: data register reg (0..31; others read 0). Derived registers (SXYP,
// IRGB, ORGB, LZCR) are computed from the registers they follow.
uint32_t gte_read_data(const CPUState* ctx, uint8_t reg);
// CFC2: control register reg (0..31; others read 0).
uint32_t gte_read_ctrl(const CPUState* ctx, uint8_t reg);
// MTC2/LWC2: writes data register reg with its side effects (SXYP pushes the
// screen FIFO, IRGB expands into IR1..IR3, LZCS updates LZCR, ORGB and LZCR
// ignore the value). An index above 31 is ignored.
void gte_write_data(CPUState* ctx, uint8_t reg, uint32_t value);
// CTC2: writes control register reg. An index above 31 is ignored.
void gte_write_ctrl(CPUState* ctx, uint8_t reg, uint32_t value);

// Runs one COP2 command (the low 25 bits of the instruction: bits 0-5 the
// command number, 10 lm, 13-14 cv, 15-16 v, 17-18 mx, 19 sf) on the context's
// registers and marks the coprocessor busy for the command's latency.
// A number the coprocessor does not assign changes no register, as on the
// console; it is counted (gte_unassigned_command_count) and reported once on
// standard error.
void gte_execute(CPUState* ctx, uint32_t instruction);

// Commands met with a number the coprocessor does not assign.
uint64_t gte_unassigned_command_count(void);
// Every command run (the overlay loader's shadow check cannot replay them yet).
extern uint64_t g_gte_command_count;

// After a savestate has been loaded into CPUState: rewrites the COP2 block in
// canonical form and invalidates the precise-geometry shadows and the
// precision timeline that refer to the old registers.
void gte_canonicalize_cpu_state(CPUState* ctx);

// Projection capture hook: when set, called before every RTPS and RTPT with the
// context and the instruction word; it may change registers for this command.
// A non-zero result restores the rotation and translation registers (control
// 0..7) as they were before the call once the command has run.
typedef int (*PsxProjectionCommandHook)(CPUState* ctx, uint32_t instruction);
extern PsxProjectionCommandHook g_psx_projection_command;

}  // extern "C"
