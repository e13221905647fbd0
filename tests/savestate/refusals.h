// The images a load must refuse, one edit of a good image per row, each
// checked to change nothing; and the older or reduced forms it must accept.
// Run on whatever machine the caller has (a bare one, or the demo running);
// the machine is as it was afterwards.
#pragma once

#include "runtime/cpu_state.h"

namespace qstate {

void check_refusals(CPUState& cpu);
void check_accepted_forms(CPUState& cpu);

}  // namespace qstate
