// Multiply/divide and GTE stall timing. Results are computed at once; the
// waits a later reader would see are charged through these, which keep the
// readiness stamps of the CPU context.
#pragma once
#include <cstdint>

struct CPUState;

extern "C" {

// MULT latency from the rt operand: 7 below magnitude 0x800, 10 below 0x100000, else 14.
uint32_t psx_mult_latency_s(int32_t x);
uint32_t psx_mult_latency_u(uint32_t x);
// At MULT/MULTU (their latency) and DIV/DIVU (37): HI/LO ready that many cycles from now.
void psx_muldiv_set(CPUState* ctx, uint32_t latency);
// At MFHI/MFLO: charge what is left of the wait.
void psx_muldiv_stall(CPUState* ctx);

// Busy cycles of a GTE command by its 6-bit function code (0 when unlisted).
uint32_t psx_gte_cmd_latency(uint32_t function);
// At a GTE command: waits for the previous one, then busy for `latency`.
void psx_gte_set(CPUState* ctx, uint32_t latency);
// Before a GTE register transfer that must wait.
void psx_gte_stall(CPUState* ctx);
// At MFC2/CFC2: the wait arrives through the load-delay slot of `target`.
void psx_gte_read(CPUState* ctx, uint8_t target);

}
