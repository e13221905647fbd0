// CPU sets for the software driver's raster threads: how the process's CPUs
// are split, and what a real context's threads end up with.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "platform/thread_cpus.h"
#include "render_gl/gl_raster_cpus.h"
#include "render_gl/gl_state.h"
#include "tests/render_gl/gl_test_kit.h"

namespace {

using Sets = std::vector<std::vector<int>>;

TEST(GlRasterCpus, TheProcessCpusSplitIntoDisjointRunsWithoutTheCallingCpu)
{
    const std::vector<int> all15 = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    // The expected result when every CPU gets a thread of its own: fifteen sets of one CPU each.
    Sets each15;
    for (int c : all15) each15.push_back({c});
    struct Case {
        const char* what;
        std::vector<int> allowed;
        int threads, calling;
        Sets want;
    };
    // The calling CPU is removed if it is in the list, and the rest is cut in order into one run
    // per thread. {0, 2, 4, 6, 9} without 4 leaves four CPUs for three threads, hence runs of 2, 1
    // and 1. The result is empty for a single thread or when fewer CPUs than threads remain.
    const Case cases[] = {
        {"three CPUs, calling on the first", {6, 7, 8}, 2, 6, {{7}, {8}}},
        {"three CPUs, calling in the middle", {6, 7, 8}, 2, 7, {{6}, {8}}},
        {"calling CPU unknown", {6, 7, 8}, 2, -1, {{6, 7}, {8}}},
        {"calling CPU outside the mask", {0, 1, 2, 3}, 2, 9, {{0, 1}, {2, 3}}},
        {"uneven runs, larger first, of CPUs far apart", {0, 2, 4, 6, 9}, 3, 4, {{0, 2}, {6}, {9}}},
        {"many CPUs, two threads", all15, 2, 14, {{0, 1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12, 13}}},
        {"as many threads as CPUs, the calling one unknown", all15, 15, -1, each15},
        {"as many threads as CPUs: one would share the calling CPU", all15, 15, 3, {}},
        {"two CPUs, two threads", {4, 5}, 2, 5, {}},
        {"two CPUs, two threads, calling elsewhere", {4, 5}, 2, 0, {{4}, {5}}},
        {"fewer CPUs than threads", {4, 5}, 3, -1, {}},
        {"one thread", {0, 1, 2}, 1, 0, {}},
        {"no CPUs known", {}, 2, -1, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(gl_raster_cpu_sets(c.allowed, c.threads, c.calling), c.want) << c.what;
}

// On a real context the driver's raster threads end with disjoint CPU sets
// inside the process's, where it has a CPU for each besides the calling one.
TEST(GlRasterCpus, TheDriversRasterThreadsShareNoCpu)
{
    qgl::Renderer r;
    QGL_START(r, 1);
    if (!s_reads_wait_for_raster) GTEST_SKIP() << "the driver draws on no threads of its own";
    int64_t ids[64];
    const int threads = host_threads_named("llvmpipe-", ids, 64);
    // Sized generously for the query, then cut to the number of CPUs it reports.
    std::vector<int> allowed(1024);
    allowed.resize((size_t)host_cpus_allowed(allowed.data(), (int)allowed.size()));
    // The extra one is the calling CPU, which the split sets aside. With fewer CPUs no disjoint
    // sets are promised, so there is nothing to check.
    if (threads < 2 || (int)allowed.size() < threads + 1)
        GTEST_SKIP() << threads << " raster threads, " << allowed.size() << " CPUs";
    const std::set<int> mask(allowed.begin(), allowed.end());
    std::set<int> taken;
    for (int i = 0; i < threads; ++i) {
        std::vector<int> cpus(1024);
        cpus.resize((size_t)host_thread_cpus(ids[i], cpus.data(), (int)cpus.size()));
        // Checked on its own because the loop below would pass without testing anything for an
        // empty set.
        EXPECT_FALSE(cpus.empty()) << "thread " << i;
        for (int c : cpus) {
            EXPECT_TRUE(mask.count(c)) << "thread " << i << " was given CPU " << c << " outside the process's";
            // insert() reports false for a CPU already in the set, which means an earlier thread
            // holds it too.
            EXPECT_TRUE(taken.insert(c).second) << "thread " << i << " shares CPU " << c;
        }
    }
}

}  // namespace
