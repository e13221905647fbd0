/*
 * Hands out and clears memory through private anonymous mappings, whose pages the kernel supplies
 * as zeros on first touch.
 */
#include "platform/zero_pages.h"

#include <cstdint>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace Quarrin {

namespace {

size_t page_size()
{
    static const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    return page;
}

}  // namespace

void* alloc_zero_pages(size_t size)
{
    // mmap rejects a length of 0, so an empty request still maps one page.
    void* p = mmap(nullptr, size ? size : 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void zero_fill(void* p, size_t size)
{
    const size_t page = page_size();
    const uintptr_t lo = (uintptr_t)p, hi = lo + size;
    // Rounds the start up and the end down to page boundaries: with 4096-byte pages, [0x10100,
    // 0x30200) gives from 0x11000 and to 0x30000.
    const uintptr_t from = (lo + page - 1) & ~(uintptr_t)(page - 1), to = hi & ~(uintptr_t)(page - 1);
    if (size < 16 * page || to <= from ||
        mmap((void*)from, to - from, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) ==
            MAP_FAILED) {
        std::memset(p, 0, size);
        return;
    }
    std::memset(p, 0, from - lo);
    std::memset((void*)to, 0, hi - to);
}

}  // namespace Quarrin
