// Counting the allocations of the program's own code. A binary that uses it
// links with -Wl,--wrap=malloc,--wrap=calloc,--wrap=realloc (the CMake
// helper quarrin_count_allocations does), which sends every such call made
// from the statically linked code through the counter; calls from shared
// libraries are not seen.
#pragma once
#include <cstdint>

namespace qtest {

// Counts while alive.
class AllocationCount {
public:
    AllocationCount();
    ~AllocationCount();
    AllocationCount(const AllocationCount&) = delete;
    AllocationCount& operator=(const AllocationCount&) = delete;
    uint64_t count() const;
};

}  // namespace qtest
