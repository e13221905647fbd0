// Initialisation, publication and the savestate form of the CPU context.
#include "runtime/cpu_state.h"

#include <cstring>

#include "debug/debug_server.h"
#include "frontend/netplay.h"
#include "runtime/icache.h"
#include "runtime/interrupts.h"
#include "runtime/memory.h"
#include "savestate/selfcheck.h"

extern "C" {

// The accessors installed here are the psx_read and psx_write functions, so guest memory must be
// ready before translated code runs on this record, not before this call.
void psx_cpu_state_init(CPUState* ctx)
{
    std::memset(ctx, 0, sizeof *ctx);
    // The cleared record would name register 0 as pending; 32 means none. The memset left
    // load_credit_index at 0, so the load-timing invariant holds either way.
    ctx->load_pending_target = 32;
    psx_icache_reset();
    ctx->read32 = psx_read_word;
    ctx->write32 = psx_write_word;
    ctx->read16 = psx_read_half;
    ctx->write16 = psx_write_half;
    ctx->read8 = psx_read_byte;
    ctx->write8 = psx_write_byte;
    ctx->pc = 0xBFC00000u;
    ctx->cop0[PSX_COP0_SR] = 0x00400000u;
}

// Callees are handed addresses inside ctx, so initialise the record first and keep it alive for
// the run.
void psx_cpu_state_publish(CPUState* ctx, uint32_t bios_word_sum, uint32_t game_entry_pc)
{
    memory_set_sr_ptr(&ctx->cop0[PSX_COP0_SR]);
    psx_irq_set_cause_ptr(&ctx->cop0[PSX_COP0_CAUSE]);
    debug_server_set_cpu(ctx);
    psx_netplay_bind_cpu(ctx);
    psx_selfcheck_init(ctx, bios_word_sum, game_entry_pc);
}

uint32_t psx_cpu_snapshot_bytes(void) { return PSX_CPU_SECTION_BYTES; }

// The section's words in record order: gpr, pc, hi, lo, cop0, cop2 data, cop2 control.
static_assert(offsetof(CPUState, cop2_ctrl) + sizeof(uint32_t) * 32 == PSX_CPU_SECTION_BYTES);

void psx_cpu_snapshot_write(const CPUState* ctx, void* out)
{
    const uint32_t* w = ctx->gpr;  // the section is the record's leading words
    uint8_t* p = static_cast<uint8_t*>(out);
    for (uint32_t i = 0; i < PSX_CPU_SECTION_BYTES / 4; i++) {
        uint32_t v;
        // Copying through bytes lets the loop run past gpr into the fields behind it.
        std::memcpy(&v, reinterpret_cast<const uint8_t*>(w) + 4 * i, 4);
        // Shifting fixes the byte order whatever the host: 0xBFC00000 is stored as 00 00 C0 BF.
        for (int b = 0; b < 4; b++) p[4 * i + b] = (uint8_t)(v >> (8 * b));
    }
}

// Accessors, readiness stamps and load-timing fields keep the values ctx already holds.
int psx_cpu_snapshot_read(CPUState* ctx, const void* in, uint32_t size)
{
    if (!ctx || !in || size != PSX_CPU_SECTION_BYTES) return 0;
    const uint8_t* p = static_cast<const uint8_t*>(in);
    uint8_t* dst = reinterpret_cast<uint8_t*>(ctx);
    for (uint32_t i = 0; i < PSX_CPU_SECTION_BYTES / 4; i++) {
        const uint32_t v = p[4 * i] | p[4 * i + 1] << 8 | p[4 * i + 2] << 16 | (uint32_t)p[4 * i + 3] << 24;
        std::memcpy(dst + 4 * i, &v, 4);
    }
    return 1;
}

}  // extern "C"
