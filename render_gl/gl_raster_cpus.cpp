// Disjoint CPU sets for the driver's raster threads (see gl_raster_cpus.h).
#include "render_gl/gl_raster_cpus.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/thread_cpus.h"

std::vector<std::vector<int>> gl_raster_cpu_sets(const std::vector<int>& allowed, int threads, int calling_cpu)
{
    if (threads < 2 || (int)allowed.size() < threads) return {};
    std::vector<int> pool;
    for (const int c : allowed)
        if (c != calling_cpu) pool.push_back(c);
    // A thread held to the calling thread's CPU would take it from the frame
    // being built at each hand-over: then leave them as they are.
    if ((int)pool.size() < threads) return {};
    std::vector<std::vector<int>> sets((size_t)threads);
    const size_t base = pool.size() / (size_t)threads, extra = pool.size() % (size_t)threads;
    size_t next = 0;
    for (size_t i = 0; i < sets.size(); ++i) {
        const size_t n = base + (i < extra ? 1 : 0);
        sets[i].assign(pool.begin() + (std::ptrdiff_t)next, pool.begin() + (std::ptrdiff_t)(next + n));
        next += n;
    }
    return sets;
}

void gl_raster_threads_spread(void)
{
    // llvmpipe names its raster threads "llvmpipe-<n>".
    int64_t ids[64];
    const int threads = host_threads_named("llvmpipe-", ids, 64);
    if (threads < 2) return;
    std::vector<int> allowed(1024);
    allowed.resize((size_t)host_cpus_allowed(allowed.data(), (int)allowed.size()));
    const std::vector<std::vector<int>> sets = gl_raster_cpu_sets(allowed, threads, host_cpu_current());
    for (size_t i = 0; i < sets.size(); ++i) host_thread_limit_cpus(ids[i], sets[i].data(), (int)sets[i].size());
}
