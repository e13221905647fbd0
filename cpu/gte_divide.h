// The coprocessor's unsigned divider for perspective projection: a reciprocal
// table and two Newton-Raphson steps, bit-exact with the console.
#pragma once
#include <cstdint>

namespace Quarrin::GTE {

// Entry i (0..256) of the divider's reciprocal table.
uint8_t gte_div_table_entry(unsigned i);

// The quotient of h * 0x20000 / z rounded, limited to 0x1FFFF. When h is not
// below 2 * z the result is 0x1FFFF and *overflow is set to 1 (else left).
uint32_t gte_divide(uint32_t h, uint32_t z, bool* overflow);

}  // namespace Quarrin::GTE
