#include "platform/zero_pages.h"

#include <cstdint>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace Quarrin {

namespace {

constexpr size_t kLarge = size_t(2) << 20;

size_t page_size()
{
    static const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    return page;
}

}  // namespace

void* alloc_zero_pages(size_t size)
{
    if (size == 0) size = 1;
    const size_t page = page_size();
    size = (size + page - 1) & ~(page - 1);
    if (size < 2 * kLarge) {
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : p;
    }
    // Over-map by one large page and give back the ends around an aligned start.
    void* raw = mmap(nullptr, size + kLarge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const uintptr_t from = (uintptr_t)raw, at = (from + kLarge - 1) & ~(uintptr_t)(kLarge - 1);
    if (at > from) munmap(raw, at - from);
    const uintptr_t end = at + size, raw_end = from + size + kLarge;
    if (raw_end > end) munmap((void*)end, raw_end - end);
    madvise((void*)at, size, MADV_HUGEPAGE);
    return (void*)at;
}

void zero_fill(void* p, size_t size)
{
    const size_t page = page_size();
    const uintptr_t lo = (uintptr_t)p, hi = lo + size;
    const uintptr_t from = (lo + page - 1) & ~(uintptr_t)(page - 1), to = hi & ~(uintptr_t)(page - 1);
    if (size < 16 * page || to <= from ||
        mmap((void*)from, to - from, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) ==
            MAP_FAILED) {
        std::memset(p, 0, size);
        return;
    }
    if (to - from >= 2 * kLarge) madvise((void*)from, to - from, MADV_HUGEPAGE);  // as alloc_zero_pages gave it
    std::memset(p, 0, from - lo);
    std::memset((void*)to, 0, hi - to);
}

}  // namespace Quarrin
