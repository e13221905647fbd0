// Hints to the host's memory manager about large buffers.
#pragma once
#include <cstddef>

namespace Quarrin {

// Asks for large pages under the whole pages of [p, p + size) before they are
// first touched: a buffer of many megabytes is then faulted in a few steps
// instead of one per 4 KiB page. Only a hint; nothing changes when refused.
void advise_huge_pages(void* p, size_t size);

}  // namespace Quarrin
