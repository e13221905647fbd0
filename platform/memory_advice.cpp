/*
 * Passes only the whole pages inside a buffer to madvise.
 */
#include "platform/memory_advice.h"

#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

namespace Quarrin {

void advise_huge_pages(void* p, size_t size)
{
    const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    // Start rounds up, end down: with 4096-byte pages, 5000 becomes 8192.
    const uintptr_t from = ((uintptr_t)p + page - 1) & ~(page - 1);
    const uintptr_t to = ((uintptr_t)p + size) & ~(page - 1);
    if (to > from) madvise((void*)from, to - from, MADV_HUGEPAGE);
}

}  // namespace Quarrin
