// Large zero-filled memory whose pages cost nothing until written: the
// diagnostic rings and the big tables a boot clears.
#pragma once
#include <cstddef>

namespace Quarrin {

// size zero bytes in a mapping of their own, never from the heap (calloc
// clears a block the heap already holds, which touches every page of a large
// ring the moment it is made). Blocks of two large pages or more start on a
// large page and are advised for large pages, so a ring that fills takes one
// fault per 2 MiB instead of one per 4 KiB. Never freed; null when the host
// refuses the memory.
void* alloc_zero_pages(size_t size);

// Zeroes [p, p + size) of writable private memory (static or from
// alloc_zero_pages): the whole pages inside become untouched zero pages again
// (a fresh mapping over them, so clearing a table nobody wrote faults nothing;
// two large pages or more keep the large-page advice), the partial pages at
// the ends are cleared in place. Small ranges are plain stores.
void zero_fill(void* p, size_t size);

}  // namespace Quarrin
