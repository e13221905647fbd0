// The interpreter's rows of the widescreen hook table: where, per instruction,
// the engine's site predicates are consulted and how their answers replace
// results, branch decisions and loaded values. Called only while the engine
// has sites configured (g_ws_interp_hooks). Not for use outside cpu/.
#pragma once
#include <cstdint>

struct CPUState;

namespace interp {

// SLT, SLTU, SUB and SUBU: r is the plain result.
uint32_t ws_special_result(CPUState* c, uint32_t pc, uint32_t w, uint32_t r);
// ADDI, ADDIU, SLTI, SLTIU, ORI and LUI: r is the plain result.
uint32_t ws_immediate_result(CPUState* c, uint32_t pc, uint32_t w, uint32_t r);
// BEQ, BNE, BLEZ, BGTZ and the REGIMM branches: the final decision.
bool ws_branch_taken(CPUState* c, uint32_t pc, uint32_t w, bool taken);
// The value an LW at pc puts in its register.
uint32_t ws_load_word(uint32_t pc, uint32_t v);
// ADDU, OR, ADDI and ADDIU at a backdrop site: true when the instruction was
// replaced (its result written).
bool ws_backdrop_site(CPUState* c, uint32_t pc, uint32_t w);

}  // namespace interp
