// Large zero-filled memory whose pages cost nothing until written: the
// diagnostic rings and the big tables a boot clears.
#pragma once
#include <cstddef>

namespace Quarrin {

// size zero bytes in a mapping of their own, never from the heap (calloc
// clears a block the heap already holds, which touches every page of a large
// ring the moment it is made). Small pages only: a first touch costs in
// proportion to the bytes it brings in, and most rings are written a little at
// a time. Never freed; null when the host refuses the memory.
void* alloc_zero_pages(size_t size);

// Zeroes [p, p + size) of writable private memory (static or from
// alloc_zero_pages): the whole pages inside become untouched zero pages again
// (a fresh mapping over them, so clearing a table nobody wrote faults
// nothing), the partial pages at the ends are cleared in place. Small ranges
// are plain stores.
void zero_fill(void* p, size_t size);

}  // namespace Quarrin
