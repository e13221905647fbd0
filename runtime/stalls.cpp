#include "runtime/stalls.h"

#include "runtime/cpu_state.h"
#include "runtime/cycles.h"

namespace {

// By the count of leading zero bits of the operand (bit 10 is always set).
constexpr uint8_t PSX_MULT_TAB24[32] = {14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 10, 10, 10, 10,
                                        10, 10, 10, 10, 10, 7,  7,  7,  0,  0,  0,  0,  0,  0,  0,  0};

constexpr uint8_t PSX_GTE_LAT_M1[64] = {
    //      0   1   2   3   4   5   6   7   8   9   A   B   C   D   E   F
    /*00*/ 14, 14, 0,  0,  0,  0,  7,  0,  0,  0,  0,  0,  5,  0,  0,  0,
    /*10*/ 7,  7,  7,  18, 12, 0,  43, 0,  0,  0,  7,  16, 10, 0,  13, 0,
    /*20*/ 29, 0,  0,  0,  0,  0,  0,  0,  4,  7,  16, 0,  0,  4,  4,  0,
    /*30*/ 22, 0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  4,  4,  38,
};

// Cycles until `ready`, after the batch has been committed.
uint64_t remaining(uint64_t ready)
{
    psx_cyc_batch_flush();
    return ready > psx_cycle_count ? ready - psx_cycle_count : 0;
}

}  // namespace

extern "C" {

uint32_t psx_mult_latency_s(int32_t x)
{
    const uint32_t m = ((uint32_t)x ^ (uint32_t)(x >> 31)) | 0x400;
    return PSX_MULT_TAB24[__builtin_clz(m)];
}

uint32_t psx_mult_latency_u(uint32_t x) { return PSX_MULT_TAB24[__builtin_clz(x | 0x400)]; }

void psx_muldiv_set(CPUState* ctx, uint32_t latency)
{
    psx_cyc_batch_flush();
    ctx->muldiv_ready_cycle = psx_cycle_count + latency;
}

void psx_muldiv_stall(CPUState* ctx)
{
    const uint64_t d = remaining(ctx->muldiv_ready_cycle);
    if (d == 0) return;
    if (d == 1) {
        ctx->muldiv_ready_cycle -= 1;
        return;
    }
    uint8_t& credit = ctx->load_credit[ctx->load_credit_index];
    credit = d >= credit ? 0 : (uint8_t)(credit - d);
    psx_advance_cycles((uint32_t)d);
}

uint32_t psx_gte_cmd_latency(uint32_t function) { return PSX_GTE_LAT_M1[function & 0x3F]; }

void psx_gte_set(CPUState* ctx, uint32_t latency)
{
    const uint64_t d = remaining(ctx->gte_ready_cycle);
    if (d) psx_advance_cycles((uint32_t)d);
    ctx->gte_ready_cycle = psx_cycle_count + latency;
}

void psx_gte_stall(CPUState* ctx)
{
    const uint64_t d = remaining(ctx->gte_ready_cycle);
    if (d) psx_advance_cycles((uint32_t)d);
}

void psx_gte_read(CPUState* ctx, uint8_t target)
{
    const uint64_t d = remaining(ctx->gte_ready_cycle);
    // The value arrives like a load: it ends the credits being spent, which
    // also keeps "a load is pending implies credit index 0" true.
    ctx->load_credit[ctx->load_credit_index] = 0;
    ctx->load_credit_index = 0;
    ctx->load_commit_credit = (uint32_t)d;
    if (d) psx_advance_cycles((uint32_t)d);
    ctx->load_pending_target = target;
}

}  // extern "C"
