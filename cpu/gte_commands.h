// The coprocessor's 22 commands on the unpacked register file. Each takes the
// command word (lm bit 10, sf bit 19, MVMVA selectors in bits 13-18), clears
// FLAG first and leaves it with its summary bit computed. gte_execute (cpu/gte.h)
// runs them on CPUState.
#pragma once
#include <cstdint>

#include "cpu/gte_state.h"

namespace Quarrin::GTE {

// Command numbers (bits 0-5 of the command word).
enum : uint32_t {
    GTE_CMD_RTPS = 0x01, GTE_CMD_NCLIP = 0x06, GTE_CMD_OP = 0x0C, GTE_CMD_DPCS = 0x10,
    GTE_CMD_INTPL = 0x11, GTE_CMD_MVMVA = 0x12, GTE_CMD_NCDS = 0x13, GTE_CMD_CDP = 0x14,
    GTE_CMD_NCDT = 0x16, GTE_CMD_NCCS = 0x1B, GTE_CMD_CC = 0x1C, GTE_CMD_NCS = 0x1E,
    GTE_CMD_NCT = 0x20, GTE_CMD_SQR = 0x28, GTE_CMD_DPCL = 0x29, GTE_CMD_DPCT = 0x2A,
    GTE_CMD_AVSZ3 = 0x2D, GTE_CMD_AVSZ4 = 0x2E, GTE_CMD_RTPT = 0x30, GTE_CMD_GPF = 0x3D,
    GTE_CMD_GPL = 0x3E, GTE_CMD_NCCT = 0x3F,
};

// The name of an assigned command number ("RTPS"), or null.
const char* gte_command_name(uint32_t command);

void gte_rtps(GTEState& s, uint32_t instruction);
void gte_rtpt(GTEState& s, uint32_t instruction);
void gte_nclip(GTEState& s, uint32_t instruction);
void gte_op(GTEState& s, uint32_t instruction);
void gte_dpcs(GTEState& s, uint32_t instruction);
void gte_intpl(GTEState& s, uint32_t instruction);
void gte_mvmva(GTEState& s, uint32_t instruction);
void gte_ncds(GTEState& s, uint32_t instruction);
void gte_cdp(GTEState& s, uint32_t instruction);
void gte_ncdt(GTEState& s, uint32_t instruction);
void gte_nccs(GTEState& s, uint32_t instruction);
void gte_cc(GTEState& s, uint32_t instruction);
void gte_ncs(GTEState& s, uint32_t instruction);
void gte_nct(GTEState& s, uint32_t instruction);
void gte_sqr(GTEState& s, uint32_t instruction);
void gte_dpcl(GTEState& s, uint32_t instruction);
void gte_dpct(GTEState& s, uint32_t instruction);
void gte_avsz3(GTEState& s, uint32_t instruction);
void gte_avsz4(GTEState& s, uint32_t instruction);
void gte_gpf(GTEState& s, uint32_t instruction);
void gte_gpl(GTEState& s, uint32_t instruction);
void gte_ncct(GTEState& s, uint32_t instruction);

}  // namespace Quarrin::GTE
