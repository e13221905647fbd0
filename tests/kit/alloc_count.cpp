/*
 * Counts heap calls made while an AllocationCount object lives: each wrapped malloc, calloc or
 * realloc notes the call, then forwards it to the real allocator.
 */
#include "tests/kit/alloc_count.h"

#include <atomic>
#include <cstddef>

namespace {
std::atomic<int> s_counting{0};
std::atomic<uint64_t> s_count{0};

void note()
{
    if (s_counting.load(std::memory_order_relaxed)) s_count.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

namespace qtest {
AllocationCount::AllocationCount()
{
    // Zeroed before counting starts. Both variables are process-wide, so constructing a second
    // object restarts the first one's count.
    s_count = 0;
    s_counting = 1;
}
AllocationCount::~AllocationCount() { s_counting = 0; }
uint64_t AllocationCount::count() const { return s_count.load(); }
}  // namespace qtest

extern "C" {
void* __real_malloc(size_t n);
void* __real_calloc(size_t n, size_t size);
void* __real_realloc(void* p, size_t n);
void* __wrap_malloc(size_t n)
{
    note();
    return __real_malloc(n);
}
void* __wrap_calloc(size_t n, size_t size)
{
    note();
    return __real_calloc(n, size);
}
void* __wrap_realloc(void* p, size_t n)
{
    note();
    return __real_realloc(p, n);
}
}
