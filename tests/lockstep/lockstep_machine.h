// A booted core with the lockstep tests' game image placed and registered,
// interrupts off, the fetch-timing model off, and the data kSum works on.
#pragma once
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "cpu/ls_shadow.h"
#include "debug/debug_server.h"
#include "runtime/cpu_state.h"
#include "runtime/cycles.h"
#include "runtime/icache.h"
#include "runtime/interrupts.h"
#include "runtime/memory.h"
#include "tests/kit/guest_memory.h"
#include "tests/kit/json.h"
#include "tests/lockstep/fixture_game.h"

namespace qls {

constexpr uint32_t kWord0 = 0x11223344u, kWord1 = 5;
constexpr uint32_t kSumV0 = kWord0 + kWord1;

class Machine : public ::testing::Test {
protected:
    void SetUp() override
    {
        qtest::boot_memory(dir);
        psx_cycles_reset_for_boot();
        interrupts_init();
        psx_cpu_state_init(&c);
        psx_cpu_state_publish(&c, 0, 0);
        c.cop0[PSX_COP0_SR] = 0;
        c.gpr[29] = 0x801FFF00u;
        g_psx_icache_active = 0;
        place_game();
        psx_host_write_word(kData, kWord0);
        psx_host_write_word(kData + 4, kWord1);
        psx_host_write_word(kData + 8, 0x99);
        psx_host_write_word(kData + 12, 0);
        s_frame_count = 0;
    }
    // kSum once, called from kRet.
    void call_sum()
    {
        c.gpr[4] = kData;
        c.gpr[31] = kRet;
        EXPECT_EQ(run_from(&c, kSum, kRet), 1);
    }
    // kCaller to its end (three dispatches: caller, kSum, the caller's resume).
    void call_caller()
    {
        c.gpr[4] = kData;
        c.gpr[31] = 0;
        EXPECT_EQ(run_from(&c, kCaller), 3);
    }
    static qtest::Json parse(const std::string& text)
    {
        qtest::Json j;
        std::string err;
        EXPECT_TRUE(qtest::json_parse(text, &j, &err)) << err << "\n" << text;
        return j;
    }
    static std::string func_json(int size = 8192)
    {
        std::string buf((size_t)size, '\0');
        const int n = ls_get_func_json(buf.data(), size);
        buf.resize((size_t)n);
        return buf;
    }
    static std::string block_json(int size = 4096)
    {
        std::string buf((size_t)size, '\0');
        const int n = ls_get_diverge_json(buf.data(), size);
        buf.resize((size_t)n);
        return buf;
    }
    qtest::TempDir dir;
    CPUState c;
};

}  // namespace qls
