/*
 * Writes a JSON snapshot of the guest CPU in one pass: final registers, then the newest trace
 * entries from oldest to newest, then a window of stack memory. It reads the live context and the
 * shared trace ring.
 */
#include "frontend/exit_trace.h"

#include "runtime/cpu_state.h"
#include "runtime/fntrace.h"

void write_exit_trace(FILE* f, CPUState* ctx)
{
    const uint32_t sp = ctx->gpr[PSX_REG_SP];
    std::fprintf(f, "{\n");
    std::fprintf(f, "  \"final_pc\": \"0x%08X\",\n", ctx->pc);
    std::fprintf(f, "  \"final_ra\": \"0x%08X\",\n", ctx->gpr[PSX_REG_RA]);
    std::fprintf(f, "  \"final_sp\": \"0x%08X\",\n", sp);
    std::fprintf(f, "  \"fntrace_seq\": %llu,\n", (unsigned long long)g_fntrace_seq);
    std::fprintf(f, "  \"tail\": [\n");
    const uint64_t total = g_fntrace_seq;
    const uint64_t rows = total < 128 ? total : 128;
    // Sequence numbers count up without wrapping to the ring, and the modulo finds the slot. With
    // 1000 entries recorded this prints 872 to 999; with 5 it prints 0 to 4.
    for (uint64_t seq = total - rows; seq < total; ++seq) {
        const PsxFntraceRecord& r = g_fntrace_ring[seq % PSX_FNTRACE_RING_SIZE];
        std::fprintf(f,
                     "    {\"seq\":%llu,\"frame\":%u,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\","
                     "\"a0\":\"0x%08X\",\"a1\":\"0x%08X\"}%s\n",
                     (unsigned long long)seq, r.frame, r.pc, r.ra, r.sp, r.a0, r.a1, seq + 1 < total ? "," : "");
    }
    std::fprintf(f, "  ],\n  \"stack\": [\n");
    // Rounds sp down to a word boundary so each read32 is aligned.
    const uint32_t base = sp & ~3u;
    // Covers 40 words, from 64 bytes below the base to 92 above. The last one gets no comma, as
    // JSON requires.
    for (int off = -64; off <= 92; off += 4) {
        const uint32_t addr = base + (uint32_t)off;
        std::fprintf(f, "    {\"addr\":\"0x%08X\",\"val\":\"0x%08X\"}%s\n", addr, ctx->read32(addr),
                     off < 92 ? "," : "");
    }
    std::fprintf(f, "  ]\n}\n");
}

void write_exit_trace_file(CPUState* ctx)
{
    FILE* f = std::fopen("psx_cps_exit_trace.json", "wb");
    if (!f) return;
    write_exit_trace(f, ctx);
    std::fclose(f);
}
