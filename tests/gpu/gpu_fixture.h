// A GPU freshly powered on over the recording back end.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/gpu.h"
#include "tests/kit/recording_backend.h"

class GpuTest : public ::testing::Test {
protected:
    // The recorder must be installed before gpu_init so that the initialisation calls go to it.
    // Clearing afterwards leaves a test with only the calls it caused, which exact comparisons
    // such as an expected single init depend on.
    void SetUp() override
    {
        qtest::recording_backend_install();
        gpu_init();
        qtest::recorded_clear();
    }
    static void gp0(std::initializer_list<uint32_t> words)
    {
        for (uint32_t w : words) gpu_write_gp0(w);
    }
    static std::vector<std::string> draws() { return qtest::recorded_draws(); }
    static std::vector<std::string> calls(std::initializer_list<std::string> prefixes)
    {
        return qtest::recorded_matching(prefixes);
    }
};

using Calls = std::vector<std::string>;
